#pragma once
// Base of objects that implement interfaces but are freed explicitly by their owner.
//
// How the interface model maps to C++ in this project: an interface is an abstract class with a
// virtual destructor and no state (IKIVOEncryption, IKIVOCompressionCallbackIntf, ...). A
// reference-counted interfaced object is held through std::shared_ptr, whose count is the
// reference count. An object derived from this class is not counted: its owner holds it in a
// std::unique_ptr (or as a member), hands out raw interface pointers that borrow it, and frees it
// once no borrower uses them any more; releasing a borrowed pointer does nothing.
#include <cstdint>

namespace kivo::foundation {

class TKIVOInterfacedObjectNoRef {
 public:
  virtual ~TKIVOInterfacedObjectNoRef() = default;

  // The object as interface I when it implements it, else nullptr (QueryInterface answering
  // E_NOINTERFACE). The result borrows the object.
  template <class I>
  I* QueryInterface() {
    return dynamic_cast<I*>(this);
  }
  template <class I>
  const I* QueryInterface() const {
    return dynamic_cast<const I*>(this);
  }
  template <class I>
  bool Supports() const {
    return QueryInterface<I>() != nullptr;
  }

  // Reference counting is switched off: both answer -1 and change nothing.
  std::int32_t _AddRef() { return -1; }
  std::int32_t _Release() { return -1; }

 protected:
  TKIVOInterfacedObjectNoRef() = default;
};

}  // namespace kivo::foundation
