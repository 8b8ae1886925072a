#pragma once
// The body codec of the binary message: no names, no separators, no type tags, little-endian
// numbers, records in the order of their field names ignoring case. docs/wire.md gives every
// encoding. The reader is a trust boundary: every count is checked against the bytes left
// before anything is allocated, and nesting is bounded.
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "remoting/uROSerializer.h"
#include "remoting/uROTransport.h"

namespace kivo::remoting {

struct TROReaderLimits {
  std::size_t MaxMessageSize = 64u * 1024 * 1024;  // whole message, also after decompression
  int MaxDepth = 64;                               // nested records and arrays
  std::size_t MaxClassNameLength = 256;            // record class names
  std::size_t MaxNameLength = 256;                 // library, service and operation names
};

// Appends a body to a byte buffer that the caller owns (and must keep alive while writing).
// Records and arrays nested deeper than MaxDepth are refused, as the reader refuses them: an
// object tree that reaches itself (a patient moved into its own insured party) would otherwise
// be written without end.
class TROBinaryWriter final : public TROSerializer {
 public:
  explicit TROBinaryWriter(TROBytes& Buffer, int MaxDepth = TROReaderLimits{}.MaxDepth)
      : buf_(Buffer), maxDepth_(MaxDepth) {}

  bool RecordStrictOrder() const override { return false; }

  void WriteInteger(std::string_view, std::int32_t Value) override { PutInt32(Value); }
  void WriteInt64(std::string_view, std::int64_t Value) override { Put(&Value, 8); }
  void WriteEnumerated(std::string_view, const TROEnumInfo&, std::int32_t Ordinal) override {
    PutInt32(Ordinal);
  }
  void WriteDouble(std::string_view, double Value) override { Put(&Value, 8); }
  void WriteDateTime(std::string_view, double Value) override { Put(&Value, 8); }
  void WriteCurrency(std::string_view, std::int64_t Scaled) override { Put(&Scaled, 8); }
  void WriteAnsiString(std::string_view, std::string_view Utf8) override;
  void WriteUTF8String(std::string_view, std::string_view Utf8) override;
  void WriteUnicodeString(std::string_view, std::string_view Utf8) override;
  void WriteVariant(std::string_view, const TROVariant& Value) override;
  void WriteBinary(std::string_view, const TROBinaryMemoryStream* Value) override;
  void WriteStruct(std::string_view, const TROComplexType* Value, const TROTypeInfo&) override;
  void WriteArray(std::string_view, const TROArray* Value, const TROTypeInfo&) override;

  std::int32_t ReadInteger(std::string_view) override { return WriteOnly(); }
  std::int64_t ReadInt64(std::string_view) override { return WriteOnly(); }
  std::int32_t ReadEnumerated(std::string_view, const TROEnumInfo&) override { return WriteOnly(); }
  double ReadDouble(std::string_view) override { return WriteOnly(); }
  double ReadDateTime(std::string_view) override { return WriteOnly(); }
  std::int64_t ReadCurrency(std::string_view) override { return WriteOnly(); }
  std::string ReadAnsiString(std::string_view) override { WriteOnly(); }
  std::string ReadUTF8String(std::string_view) override { WriteOnly(); }
  std::string ReadUnicodeString(std::string_view) override { WriteOnly(); }
  TROVariant ReadVariant(std::string_view) override { WriteOnly(); }
  std::unique_ptr<TROBinaryMemoryStream> ReadBinary(std::string_view) override { WriteOnly(); }
  std::unique_ptr<TROComplexType> ReadStruct(std::string_view, const TROTypeInfo&) override {
    WriteOnly();
  }
  std::unique_ptr<TROArray> ReadArray(std::string_view, const TROTypeInfo&,
                                      std::unique_ptr<TROArray>) override {
    WriteOnly();
  }

  // Raw pieces the envelope uses.
  void PutByte(std::uint8_t b) { buf_.push_back(b); }
  void PutInt32(std::int32_t v) { Put(&v, 4); }
  void Put(const void* data, std::size_t size);

 private:
  [[noreturn]] static int WriteOnly();
  class TNesting;
  TROBytes& buf_;
  std::string scratch_;
  int maxDepth_;
  int depth_ = 0;
};

// Reads a body from bytes that the caller keeps alive while reading.
class TROBinaryReader final : public TROSerializer {
 public:
  explicit TROBinaryReader(std::span<const std::uint8_t> Data, TROReaderLimits Limits = {})
      : data_(Data), limits_(Limits) {}

  bool RecordStrictOrder() const override { return false; }

  std::int32_t ReadInteger(std::string_view) override { return GetInt32(); }
  std::int64_t ReadInt64(std::string_view) override { return Get<std::int64_t>(); }
  std::int32_t ReadEnumerated(std::string_view, const TROEnumInfo&) override { return GetInt32(); }
  double ReadDouble(std::string_view) override { return Get<double>(); }
  double ReadDateTime(std::string_view) override { return Get<double>(); }
  std::int64_t ReadCurrency(std::string_view) override { return Get<std::int64_t>(); }
  std::string ReadAnsiString(std::string_view) override;
  std::string ReadUTF8String(std::string_view) override;
  std::string ReadUnicodeString(std::string_view) override;
  TROVariant ReadVariant(std::string_view) override;
  std::unique_ptr<TROBinaryMemoryStream> ReadBinary(std::string_view) override;
  std::unique_ptr<TROComplexType> ReadStruct(std::string_view,
                                             const TROTypeInfo& Declared) override;
  std::unique_ptr<TROArray> ReadArray(std::string_view, const TROTypeInfo& Declared,
                                      std::unique_ptr<TROArray> Current) override;

  void WriteInteger(std::string_view, std::int32_t) override { ReadOnly(); }
  void WriteInt64(std::string_view, std::int64_t) override { ReadOnly(); }
  void WriteEnumerated(std::string_view, const TROEnumInfo&, std::int32_t) override { ReadOnly(); }
  void WriteDouble(std::string_view, double) override { ReadOnly(); }
  void WriteDateTime(std::string_view, double) override { ReadOnly(); }
  void WriteCurrency(std::string_view, std::int64_t) override { ReadOnly(); }
  void WriteAnsiString(std::string_view, std::string_view) override { ReadOnly(); }
  void WriteUTF8String(std::string_view, std::string_view) override { ReadOnly(); }
  void WriteUnicodeString(std::string_view, std::string_view) override { ReadOnly(); }
  void WriteVariant(std::string_view, const TROVariant&) override { ReadOnly(); }
  void WriteBinary(std::string_view, const TROBinaryMemoryStream*) override { ReadOnly(); }
  void WriteStruct(std::string_view, const TROComplexType*, const TROTypeInfo&) override {
    ReadOnly();
  }
  void WriteArray(std::string_view, const TROArray*, const TROTypeInfo&) override { ReadOnly(); }

  std::size_t Remaining() const { return data_.size() - pos_; }
  std::size_t Position() const { return pos_; }
  // Raw pieces the envelope uses.
  std::uint8_t GetByte();
  std::int32_t GetInt32() { return Get<std::int32_t>(); }
  // A counted 8-bit text no longer than MaxLength bytes ("Invalid string length" otherwise).
  std::string GetCountedBytes(std::size_t MaxLength);

 private:
  template <class T>
  T Get() {
    T v;
    Take(&v, sizeof v);
    return v;
  }
  void Take(void* out, std::size_t size);
  void Need(std::size_t size) const;
  [[noreturn]] static void ReadOnly();
  [[noreturn]] static void InvalidLength(std::int64_t count);
  void Enter();
  void Leave() { --depth_; }

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  TROReaderLimits limits_;
  int depth_ = 0;
  // The last class name looked up and its class: arrays repeat one name many times.
  std::string lastName_;
  const TROTypeInfo* lastClass_ = nullptr;
};

}  // namespace kivo::remoting
