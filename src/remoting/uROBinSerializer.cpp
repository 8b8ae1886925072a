/*
 * Reads and writes the body of a binary message. TROBinaryWriter appends little-endian numbers,
 * counted strings, variants tagged with a 32-bit type code, and binaries, records and arrays
 * marked by a leading presence byte; TROBinaryReader reads the same layout from a byte view and a
 * position, checking each length against the bytes left and its limits. On both sides records and
 * arrays pass through a nesting counter that refuses depth beyond a maximum. The reader remembers
 * the last class name it resolved.
 */
#include "remoting/uROBinSerializer.h"

#include <bit>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "remoting/uROArray.h"
#include "remoting/uRORegistry.h"
#include "remoting/uROTextCodec.h"

namespace kivo::remoting {

// Numbers go on the wire by copying their memory, which matches the little-endian wire format only
// on little-endian hosts.
static_assert(std::endian::native == std::endian::little,
              "the body codec copies little-endian numbers as they are in memory");

namespace {
// Variant type codes of the binary message.
enum : std::int32_t {
  // The codes written before each variant's value; ReadVariant raises on any other code.
  kVarEmpty = 0,
  kVarNull = 1,
  kVarInteger = 3,
  kVarDouble = 5,
  kVarCurrency = 6,
  kVarDate = 7,
  kVarText = 8,
  kVarBoolean = 11,
  kVarInt64 = 20,
};
}  // namespace

// ---- writer

void TROBinaryWriter::Put(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  buf_.insert(buf_.end(), p, p + size);
}

int TROBinaryWriter::WriteOnly() {
  throw EROStreamError("The body writer cannot read");
}

void TROBinaryWriter::WriteAnsiString(std::string_view, std::string_view Utf8) {
  // The text is converted to ANSI first, so the count is the converted byte length, not the UTF-8
  // length.
  scratch_.clear();
  remoting::Utf8ToAnsi(Utf8, scratch_);
  PutInt32(static_cast<std::int32_t>(scratch_.size()));
  Put(scratch_.data(), scratch_.size());
}

void TROBinaryWriter::WriteUTF8String(std::string_view, std::string_view Utf8) {
  // UTF-8 text goes out unchanged: a 32-bit byte count, then the bytes.
  PutInt32(static_cast<std::int32_t>(Utf8.size()));
  Put(Utf8.data(), Utf8.size());
}

void TROBinaryWriter::WriteUnicodeString(std::string_view, std::string_view Utf8) {
  scratch_.clear();
  // The count written is the number of UTF-16 code units, the form ReadUnicodeString expects when
  // it takes twice that many bytes.
  const std::size_t units = remoting::Utf8ToUtf16Le(Utf8, scratch_);
  PutInt32(static_cast<std::int32_t>(units));
  Put(scratch_.data(), scratch_.size());
}

void TROBinaryWriter::WriteVariant(std::string_view Name, const TROVariant& Value) {
  using K = TROVariant::TKind;
  switch (Value.Kind()) {
    case K::Empty:
      PutInt32(kVarEmpty);
      break;
    case K::Null:
      PutInt32(kVarNull);
      break;
    case K::Integer:
      PutInt32(kVarInteger);
      // An Integer variant is written as 32 bits, whatever AsInt64 holds.
      PutInt32(static_cast<std::int32_t>(Value.AsInt64()));
      break;
    case K::Int64: {
      PutInt32(kVarInt64);
      const std::int64_t v = Value.AsInt64();
      Put(&v, 8);
      break;
    }
    case K::Currency: {
      PutInt32(kVarCurrency);
      const std::int64_t v = Value.AsInt64();
      Put(&v, 8);
      break;
    }
    case K::Double:
    case K::DateTime: {
      PutInt32(Value.Kind() == K::Double ? kVarDouble : kVarDate);
      const double v = Value.AsDouble();
      Put(&v, 8);
      break;
    }
    case K::Boolean:
      PutInt32(kVarBoolean);
      PutInt32(Value.AsInt64() ? 1 : 0);
      break;
    case K::Text:
      PutInt32(kVarText);
      // Text variants are always sent as UTF-16, whatever string kind the caller used.
      WriteUnicodeString(Name, Value.AsText());
      break;
  }
}

void TROBinaryWriter::WriteBinary(std::string_view, const TROBinaryMemoryStream* Value) {
  // A presence byte of 0 stands for no stream; 1 is followed by the length and the bytes.
  if (!Value) {
    PutByte(0);
    return;
  }
  PutByte(1);
  const auto& bytes = Value->Bytes();
  PutInt32(static_cast<std::int32_t>(bytes.size()));
  Put(bytes.data(), bytes.size());
}

// One level of record or array nesting while it is written; refused past the limit.
class TROBinaryWriter::TNesting {
 public:
  // Checked before incrementing, so with a maximum of 2 the third nested level raises; the
  // destructor undoes the increment even when writing throws.
  explicit TNesting(TROBinaryWriter& w) : w_(w) {
    if (w_.depth_ >= w_.maxDepth_)
      throw EROStreamError(
          fmt::format("Stream write error: Nesting deeper than {} levels", w_.maxDepth_));
    ++w_.depth_;
  }
  ~TNesting() { --w_.depth_; }
  TNesting(const TNesting&) = delete;
  TNesting& operator=(const TNesting&) = delete;

 private:
  TROBinaryWriter& w_;
};

void TROBinaryWriter::WriteStruct(std::string_view Name, const TROComplexType* Value,
                                  const TROTypeInfo&) {
  if (!Value) {
    PutByte(0);
    return;
  }
  TNesting nesting(*this);
  PutByte(1);
  // The object's class name goes before its fields, so the reader can create the right subclass.
  WriteUTF8String(Name, Value->ClassName());
  Value->WriteComplex(*this);
}

void TROBinaryWriter::WriteArray(std::string_view, const TROArray* Value, const TROTypeInfo&) {
  if (!Value) {
    PutByte(0);
    return;
  }
  TNesting nesting(*this);
  PutByte(1);
  PutInt32(Value->Count());
  Value->WriteComplex(*this);
}

// ---- reader

void TROBinaryReader::ReadOnly() {
  throw EROStreamError("The body reader cannot write");
}

void TROBinaryReader::InvalidLength(std::int64_t count) {
  throw EROStreamError(fmt::format("Stream read error: Invalid string length \"{}\"", count));
}

void TROBinaryReader::Need(std::size_t size) const {
  // Every fixed-size read goes through here, so running off the end raises instead of reading past
  // the view.
  if (size > Remaining()) throw EROStreamError("Stream read error");
}

void TROBinaryReader::Take(void* out, std::size_t size) {
  Need(size);
  std::memcpy(out, data_.data() + pos_, size);
  pos_ += size;
}

std::uint8_t TROBinaryReader::GetByte() {
  Need(1);
  return data_[pos_++];
}

void TROBinaryReader::Enter() {
  // The depth is restored before raising, so a refused level leaves the counter as it was.
  if (++depth_ > limits_.MaxDepth) {
    --depth_;
    throw EROStreamError(
        fmt::format("Stream read error: Nesting deeper than {} levels", limits_.MaxDepth));
  }
}

std::string TROBinaryReader::GetCountedBytes(std::size_t MaxLength) {
  const std::int32_t count = GetInt32();
  // A zero or negative count reads as empty text and consumes only the four count bytes.
  if (count <= 0) return {};
  if (static_cast<std::size_t>(count) > Remaining() || static_cast<std::size_t>(count) > MaxLength)
    InvalidLength(count);
  std::string out(reinterpret_cast<const char*>(data_.data() + pos_), count);
  pos_ += count;
  return out;
}

std::string TROBinaryReader::ReadAnsiString(std::string_view) {
  const std::int32_t count = GetInt32();
  if (count <= 0) return {};
  if (static_cast<std::size_t>(count) > Remaining()) InvalidLength(count);
  std::string out = remoting::AnsiToUtf8(
      std::string_view(reinterpret_cast<const char*>(data_.data() + pos_), count));
  pos_ += count;
  return out;
}

std::string TROBinaryReader::ReadUTF8String(std::string_view) {
  return GetCountedBytes(std::numeric_limits<std::size_t>::max());
}

std::string TROBinaryReader::ReadUnicodeString(std::string_view) {
  const std::int32_t units = GetInt32();
  if (units <= 0) return {};
  // Units fit in 31 bits, so doubling them in size_t cannot overflow; 5 units need 10 bytes left.
  if (static_cast<std::size_t>(units) * 2 > Remaining()) InvalidLength(units);
  std::string out = remoting::Utf16LeToUtf8(data_.data() + pos_, units);
  pos_ += static_cast<std::size_t>(units) * 2;
  return out;
}

TROVariant TROBinaryReader::ReadVariant(std::string_view Name) {
  const std::int32_t code = GetInt32();
  switch (code) {
    case kVarEmpty:
      return {};
    case kVarNull:
      return TROVariant::Null();
    case kVarInteger:
      return TROVariant::FromInteger(GetInt32());
    case kVarInt64:
      return TROVariant::FromInt64(Get<std::int64_t>());
    case kVarCurrency:
      return TROVariant::FromCurrency(Get<std::int64_t>());
    case kVarDouble:
      return TROVariant::FromDouble(Get<double>());
    case kVarDate:
      return TROVariant::FromDateTime(Get<double>());
    case kVarBoolean:
      return TROVariant::FromBoolean(GetInt32() != 0);
    case kVarText:
      return TROVariant::FromText(ReadUnicodeString(Name));
    default:
      throw EROStreamError(fmt::format("Unsupported variant type {}", code));
  }
}

std::unique_ptr<TROBinaryMemoryStream> TROBinaryReader::ReadBinary(std::string_view) {
  if (GetByte() == 0) return nullptr;
  const std::int32_t count = GetInt32();
  auto stream = std::make_unique<TROBinaryMemoryStream>();
  // A present stream with a count of zero or less comes back empty, not null.
  if (count <= 0) return stream;
  if (static_cast<std::size_t>(count) > Remaining()) InvalidLength(count);
  stream->Bytes().assign(data_.data() + pos_, data_.data() + pos_ + count);
  pos_ += count;
  return stream;
}

std::unique_ptr<TROComplexType> TROBinaryReader::ReadStruct(std::string_view,
                                                            const TROTypeInfo& Declared) {
  if (GetByte() == 0) return nullptr;
  std::string name = GetCountedBytes(limits_.MaxClassNameLength);
  const TROTypeInfo* cls;
  // Reuses the last lookup when consecutive records share a class name.
  if (lastClass_ && name == lastName_) {
    cls = lastClass_;
  } else {
    cls = FindROClass(name);
    if (!cls) throw EROStreamError(fmt::format("Unknown class \"{}\" found in stream.", name));
    lastName_ = name;
    lastClass_ = cls;
  }
  // The class must descend from the declared type before any object is created, so a stream cannot
  // place an unrelated class in a field.
  if (!cls->InheritsFrom(Declared))
    throw EROStreamError(
        fmt::format("Unexpected class found in stream; class \"{}\" does not descend from \"{}\".",
                    name, Declared.Name));
  // Enter and Leave bracket the fields, so a record inside a record counts one level deeper.
  Enter();
  auto obj = cls->Create();
  obj->ReadComplex(*this);
  Leave();
  return obj;
}

std::unique_ptr<TROArray> TROBinaryReader::ReadArray(std::string_view, const TROTypeInfo& Declared,
                                                     std::unique_ptr<TROArray> Current) {
  if (GetByte() == 0) return nullptr;
  const std::int32_t count = GetInt32();
  // Without a current array the declared type makes one; its element kind gives the minimum wire
  // size used below.
  if (!Current) Current.reset(static_cast<TROArray*>(Declared.Create().release()));
  // No count may promise more elements than the remaining bytes could hold: with 100 bytes left
  // and 8-byte elements, 12 is the most accepted, and record elements count 1 byte each.
  if (count < 0 || static_cast<std::size_t>(count) > Remaining() / Current->MinElementWireSize())
    throw EROStreamError(fmt::format("Stream read error: Invalid array length \"{}\"", count));
  Enter();
  Current->ReadElements(*this, count);
  Leave();
  return Current;
}

}  // namespace kivo::remoting
