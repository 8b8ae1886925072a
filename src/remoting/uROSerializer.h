#pragma once
// The serializer that records, arrays and exceptions write themselves to and read themselves
// from. The binary message's body writer and reader implement it (uROBinSerializer.h); the
// operations take the value's name because other message formats write names, the binary one
// does not.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "remoting/uROException.h"
#include "remoting/uROTypes.h"

namespace kivo::remoting {

class TROArray;

class TROSerializer {
 public:
  virtual ~TROSerializer() = default;

  // True for serializers that write a record parent first, then each class's own fields in
  // declared order; the binary message answers False (all fields sorted by name, ignoring case).
  virtual bool RecordStrictOrder() const = 0;
  // Strict-order serializers are told when a record's fields switch to the next class.
  virtual void ChangeClass(const TROTypeInfo& Class) { (void)Class; }
  // The same for an exception's fields (WriteException).
  virtual void ChangeExceptionClass(const TROExceptionInfo& Class) { (void)Class; }

  virtual void WriteInteger(std::string_view Name, std::int32_t Value) = 0;
  virtual void WriteInt64(std::string_view Name, std::int64_t Value) = 0;
  virtual void WriteEnumerated(std::string_view Name, const TROEnumInfo& Type,
                               std::int32_t Ordinal) = 0;
  virtual void WriteDouble(std::string_view Name, double Value) = 0;
  virtual void WriteDateTime(std::string_view Name, double Value) = 0;
  virtual void WriteCurrency(std::string_view Name, std::int64_t Scaled) = 0;
  virtual void WriteAnsiString(std::string_view Name, std::string_view Utf8) = 0;
  virtual void WriteUTF8String(std::string_view Name, std::string_view Utf8) = 0;
  virtual void WriteUnicodeString(std::string_view Name, std::string_view Utf8) = 0;
  void WriteWideString(std::string_view Name, std::string_view Utf8) {
    WriteUnicodeString(Name, Utf8);
  }
  virtual void WriteVariant(std::string_view Name, const TROVariant& Value) = 0;
  // Value may be null (none).
  virtual void WriteBinary(std::string_view Name, const TROBinaryMemoryStream* Value) = 0;
  // Value may be null; it travels as its own class, which is Declared or derived from it.
  virtual void WriteStruct(std::string_view Name, const TROComplexType* Value,
                           const TROTypeInfo& Declared) = 0;
  virtual void WriteArray(std::string_view Name, const TROArray* Value,
                          const TROTypeInfo& Declared) = 0;

  virtual std::int32_t ReadInteger(std::string_view Name) = 0;
  virtual std::int64_t ReadInt64(std::string_view Name) = 0;
  virtual std::int32_t ReadEnumerated(std::string_view Name, const TROEnumInfo& Type) = 0;
  virtual double ReadDouble(std::string_view Name) = 0;
  virtual double ReadDateTime(std::string_view Name) = 0;
  virtual std::int64_t ReadCurrency(std::string_view Name) = 0;
  virtual std::string ReadAnsiString(std::string_view Name) = 0;
  virtual std::string ReadUTF8String(std::string_view Name) = 0;
  virtual std::string ReadUnicodeString(std::string_view Name) = 0;
  std::string ReadWideString(std::string_view Name) { return ReadUnicodeString(Name); }
  virtual TROVariant ReadVariant(std::string_view Name) = 0;
  // nullptr for none.
  virtual std::unique_ptr<TROBinaryMemoryStream> ReadBinary(std::string_view Name) = 0;
  // A new object of the class named in the stream (Declared or a descendant), or nullptr.
  virtual std::unique_ptr<TROComplexType> ReadStruct(std::string_view Name,
                                                     const TROTypeInfo& Declared) = 0;
  // Reuses Current when there is one (a new object of Declared otherwise); nullptr for none.
  virtual std::unique_ptr<TROArray> ReadArray(std::string_view Name, const TROTypeInfo& Declared,
                                              std::unique_ptr<TROArray> Current) = 0;

  // Helpers for generated code: reads typed to the declared class.
  template <class T>
  std::unique_ptr<T> ReadStructAs(std::string_view Name) {
    return std::unique_ptr<T>(static_cast<T*>(ReadStruct(Name, T::ClassInfo).release()));
  }
  template <class T>
  std::unique_ptr<T> ReadArrayAs(std::string_view Name, std::unique_ptr<T> Current = nullptr) {
    return std::unique_ptr<T>(
        static_cast<T*>(ReadArray(Name, T::ClassInfo, std::move(Current)).release()));
  }
  bool ReadBoolean(std::string_view Name) { return ReadEnumerated(Name, TROBooleanInfo()) != 0; }
  void WriteBoolean(std::string_view Name, bool Value) {
    WriteEnumerated(Name, TROBooleanInfo(), Value ? 1 : 0);
  }
};

}  // namespace kivo::remoting
