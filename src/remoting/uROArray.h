#pragma once
// Arrays of the generated units: TROArray and the two templates every generated array derives
// from (scalar elements and record elements), with the growth rule, the index checks and the
// messages of the family. Generated arrays add only their class information.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "remoting/uROSerializer.h"
#include "remoting/uROTypes.h"

namespace kivo::remoting {

class TROArray : public TROComplexType {
 public:
  virtual int Count() const = 0;
  // Length of the item store; Count never exceeds it.
  virtual int Capacity() const = 0;
  // n equal to Count does nothing; record arrays free dropped elements and create empty new
  // ones, scalar arrays fill new elements with zero or empty text.
  virtual void Resize(int n) = 0;
  // Fails with "Invalid index %d" outside 0..Count-1 and then leaves the array unchanged.
  virtual void Delete(int Index) = 0;
  virtual void Clear() = 0;
  // First element from StartFrom whose field PropertyName equals PropertyValue (as text ignoring
  // case, or as variants); -1 when none. Scalar arrays always answer -1.
  virtual int GetIndex(std::string_view PropertyName, const TROVariant& PropertyValue,
                       bool IgnoreCase = false, int StartFrom = 0) const = 0;
  // Enlarges the store: by a quarter above 64, by 16 from 9 to 64, by 4 up to 8.
  virtual void Grow() = 0;

  // The body reader's entry: replaces the content with Count elements read from Serializer.
  // Count has been checked against the bytes left; elements are added as they are read, so
  // nothing is allocated ahead of the data.
  virtual void ReadElements(TROSerializer& Serializer, int Count) = 0;
  // The fewest bytes one element takes in the binary message (for the count check).
  virtual std::size_t MinElementWireSize() const = 0;

 protected:
  static int GrownCapacity(int capacity) {
    return capacity + (capacity > 64 ? capacity / 4 : capacity > 8 ? 16 : 4);
  }
  [[noreturn]] static void IndexOutOfBounds(int Index);  // "Array index out of bounds (%d)."
  [[noreturn]] static void InvalidIndex(int Index);      // "Invalid index %d"
};

// Element kinds of scalar arrays: how one element is stored, written and read.
#define RO_SCALAR_ELEMENT(NAME, TYPE, WIRE, WRITE, READ)                                         \
  struct NAME {                                                                                  \
    using Type = TYPE;                                                                           \
    static constexpr std::size_t WireSize = WIRE;                                                \
    static void Write(::kivo::remoting::TROSerializer& s, const Type& v) { s.WRITE("item", v); } \
    static Type Read(::kivo::remoting::TROSerializer& s) { return s.READ("item"); }              \
  };
RO_SCALAR_ELEMENT(TROIntegerElement, std::int32_t, 4, WriteInteger, ReadInteger)
RO_SCALAR_ELEMENT(TROInt64Element, std::int64_t, 8, WriteInt64, ReadInt64)
RO_SCALAR_ELEMENT(TROBooleanElement, bool, 4, WriteBoolean, ReadBoolean)
RO_SCALAR_ELEMENT(TRODoubleElement, double, 8, WriteDouble, ReadDouble)
RO_SCALAR_ELEMENT(TRODateTimeElement, double, 8, WriteDateTime, ReadDateTime)
RO_SCALAR_ELEMENT(TROCurrencyElement, std::int64_t, 8, WriteCurrency, ReadCurrency)
RO_SCALAR_ELEMENT(TROAnsiStringElement, std::string, 4, WriteAnsiString, ReadAnsiString)
RO_SCALAR_ELEMENT(TROUTF8StringElement, std::string, 4, WriteUTF8String, ReadUTF8String)
RO_SCALAR_ELEMENT(TROUnicodeStringElement, std::string, 4, WriteUnicodeString, ReadUnicodeString)
RO_SCALAR_ELEMENT(TROWideStringElement, std::string, 4, WriteWideString, ReadWideString)
#undef RO_SCALAR_ELEMENT

template <class E, const TROEnumInfo& Info>
struct TROEnumElement {
  using Type = E;
  static constexpr std::size_t WireSize = 4;
  static void Write(TROSerializer& s, const Type& v) {
    s.WriteEnumerated("item", Info, static_cast<std::int32_t>(v));
  }
  static Type Read(TROSerializer& s) { return static_cast<E>(s.ReadEnumerated("item", Info)); }
};

// The element store both array kinds share: a growable store (capacity = its length) and a count.
template <class Stored>
class TROArrayStore : public TROArray {
 public:
  int Count() const override { return count_; }
  int Capacity() const override { return static_cast<int>(items_.size()); }
  void Delete(int Index) override {
    if (Index < 0 || Index >= count_) InvalidIndex(Index);
    items_.erase(items_.begin() + Index);
    items_.resize(count_ - 1);
    --count_;
  }
  void Clear() override {
    items_.clear();
    count_ = 0;
  }
  void Grow() override { items_.resize(GrownCapacity(Capacity())); }

 protected:
  // Fails with "Array index out of bounds (%d)." outside 0..Count-1.
  void Check(int Index) const {
    if (Index < 0 || Index >= count_) IndexOutOfBounds(Index);
  }
  // Appends, growing the store when it is full; returns the new element's index.
  int Append(Stored Value) {
    if (count_ == Capacity()) Grow();
    items_[count_] = std::move(Value);
    return count_++;
  }

  std::vector<Stored> items_;
  int count_ = 0;
};

template <class Element>
class TROScalarArray : public TROArrayStore<typename Element::Type> {
  using Base = TROArrayStore<typename Element::Type>;
  using Base::Check;
  using Base::count_;
  using Base::IndexOutOfBounds;
  using Base::InvalidIndex;
  using Base::items_;

 public:
  using Base::Capacity;
  using Base::ClassType;
  using Base::Clear;
  using Base::Grow;
  using TValue = typename Element::Type;

  // Fail with "Array index out of bounds (%d)." outside 0..Count-1.
  TValue Items(int Index) const {
    Check(Index);
    return items_[Index];
  }
  void SetItems(int Index, TValue Value) {
    Check(Index);
    items_[Index] = std::move(Value);
  }
  // Returns the new element's index.
  int Add(TValue Value) { return this->Append(std::move(Value)); }

  void Resize(int n) override {
    if (n == count_) return;
    if (n < 0) InvalidIndex(n);
    items_.resize(n);
    for (int i = count_; i < n; ++i) items_[i] = TValue{};
    count_ = n;
  }
  int GetIndex(std::string_view, const TROVariant&, bool = false, int = 0) const override {
    return -1;
  }

  void Assign(const TROComplexType& Source) override {
    if (!Source.ClassType().InheritsFrom(ClassType())) return;
    const auto& src = static_cast<const TROScalarArray&>(Source);
    if (&src == this) return;  // clearing first would empty an array assigned from itself
    Clear();
    Resize(src.count_);
    std::copy(src.items_.begin(), src.items_.begin() + src.count_, items_.begin());
  }
  void WriteComplex(TROSerializer& Serializer) const override {
    for (int i = 0; i < count_; ++i) Element::Write(Serializer, items_[i]);
  }
  void ReadComplex(TROSerializer& Serializer) override {
    for (int i = 0; i < count_; ++i) items_[i] = Element::Read(Serializer);
  }
  void ReadElements(TROSerializer& Serializer, int n) override {
    Clear();
    for (int i = 0; i < n; ++i) items_.push_back(Element::Read(Serializer));
    items_.shrink_to_fit();
    count_ = n;
  }
  std::size_t MinElementWireSize() const override { return Element::WireSize; }
};

// An array of records: owns its element objects; an element may be none.
template <class T>
class TRORecordArray : public TROArrayStore<std::unique_ptr<T>> {
  using Base = TROArrayStore<std::unique_ptr<T>>;
  using Base::Check;
  using Base::count_;
  using Base::IndexOutOfBounds;
  using Base::InvalidIndex;
  using Base::items_;

 public:
  using Base::Capacity;
  using Base::ClassType;
  using Base::Clear;
  using Base::Grow;
  // The element (nullptr for none); fails with "Array index out of bounds (%d)." outside
  // 0..Count-1.
  T* Items(int Index) const {
    Check(Index);
    return items_[Index].get();
  }
  // Stores Value (which the array then owns), freeing the current element.
  void SetItems(int Index, std::unique_ptr<T> Value) {
    Check(Index);
    if (Value.get() == items_[Index].get()) {
      (void)Value.release();  // the same object: nothing changes
      return;
    }
    items_[Index] = std::move(Value);
  }
  // Appends an empty element and returns it.
  T& Add() {
    auto item = std::make_unique<T>();
    T& ref = *item;
    Add(std::move(item));
    return ref;
  }
  // Appends Value (none allowed) and returns its index.
  int Add(std::unique_ptr<T> Value) { return this->Append(std::move(Value)); }

  void Resize(int n) override {
    if (n == count_) return;
    if (n < 0) InvalidIndex(n);
    items_.resize(n);  // frees the elements from n on when shrinking
    for (int i = count_; i < n; ++i) items_[i] = std::make_unique<T>();
    count_ = n;
  }
  int GetIndex(std::string_view PropertyName, const TROVariant& PropertyValue,
               bool IgnoreCase = false, int StartFrom = 0) const override {
    for (int i = std::max(StartFrom, 0); i < count_; ++i) {
      if (!items_[i]) continue;
      auto value = items_[i]->GetFieldValue(PropertyName);
      if (!value) continue;
      if (IgnoreCase ? ROSameText(value->ToString(), PropertyValue.ToString())
                     : *value == PropertyValue)
        return i;
    }
    return -1;
  }

  void Assign(const TROComplexType& Source) override {
    if (!Source.ClassType().InheritsFrom(ClassType())) return;
    const auto& src = static_cast<const TRORecordArray&>(Source);
    if (&src == this) return;
    Clear();
    for (int i = 0; i < src.count_; ++i) {
      const T* item = src.items_[i].get();
      Add(item ? std::unique_ptr<T>(static_cast<T*>(TROClone(*item).release())) : nullptr);
    }
  }
  void WriteComplex(TROSerializer& Serializer) const override {
    for (int i = 0; i < count_; ++i) Serializer.WriteStruct("item", items_[i].get(), T::ClassInfo);
  }
  void ReadComplex(TROSerializer& Serializer) override {
    for (int i = 0; i < count_; ++i) SetItems(i, Serializer.ReadStructAs<T>("item"));
  }
  void ReadElements(TROSerializer& Serializer, int n) override {
    Clear();
    for (int i = 0; i < n; ++i) items_.push_back(Serializer.ReadStructAs<T>("item"));
    items_.shrink_to_fit();
    count_ = n;
  }
  std::size_t MinElementWireSize() const override { return 1; }
};

// A collection holds records of one class; collections are never registered nor sent.
template <class T>
class TROCollection {
 public:
  T& Add() { return *items_.emplace_back(std::make_unique<T>()); }
  int Count() const { return static_cast<int>(items_.size()); }
  T& Items(int Index) const { return *items_.at(Index); }

 private:
  std::vector<std::unique_ptr<T>> items_;
};

}  // namespace kivo::remoting
