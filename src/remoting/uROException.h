#pragma once
// Remote exceptions: EROException, the base of every exception class of the generated units,
// and the runtime's own classes for server exceptions.
#include <memory>
#include <string>
#include <string_view>

#include "platform/Exception.h"

namespace kivo::remoting {

class EROException;
class TROSerializer;

// What the runtime knows of an exception class: its wire name, its parent and how to make one
// with a message (fields empty).
struct TROExceptionInfo {
  const char* Name;
  const TROExceptionInfo* Parent;
  std::unique_ptr<EROException> (*Create)(const std::string& Message);
};

template <class T>
std::unique_ptr<EROException> TROCreateException(const std::string& Message) {
  return std::make_unique<T>(Message);
}

class EROException : public platform::Exception {
 public:
  explicit EROException(const std::string& Message) : platform::Exception(Message) {}
  static const TROExceptionInfo ClassInfo;
  virtual const TROExceptionInfo& ClassType() const { return ClassInfo; }
  std::string_view ClassName() const { return ClassType().Name; }

  // Fields in declared order (parent's first); exceptions without fields write nothing.
  virtual void ReadException(TROSerializer& Serializer) { (void)Serializer; }
  virtual void WriteException(TROSerializer& Serializer) const { (void)Serializer; }
  // Throws a copy of this object as its own class.
  [[noreturn]] virtual void Raise() const { throw *this; }
};

// A server exception whose class the client has not registered.
class EROUnregisteredServerException : public EROException {
 public:
  EROUnregisteredServerException(const std::string& ServerClassName,
                                 const std::string& ServerMessage);
  static const TROExceptionInfo ClassInfo;
  const TROExceptionInfo& ClassType() const override { return ClassInfo; }
  const std::string& ServerClassName() const { return serverClassName_; }
  [[noreturn]] void Raise() const override { throw *this; }

 private:
  std::string serverClassName_;
};

// The class by which a server refuses a call for want of a session; the runtime registers it.
class EROSessionNotFound : public EROException {
 public:
  using EROException::EROException;
  static const TROExceptionInfo ClassInfo;
  const TROExceptionInfo& ClassType() const override { return ClassInfo; }
  [[noreturn]] void Raise() const override { throw *this; }
};

}  // namespace kivo::remoting
