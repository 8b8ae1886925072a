/*
 * Implements the GUID's generation, text form and emptiness test, the Boolean enumeration, variant
 * text and equality, byte-stream construction, record cloning and ASCII case-insensitive name
 * comparison. GUID text uses the Windows layout, so the first three groups print their bytes
 * reversed and FromString undoes exactly that order. Variant equality separates empty and null,
 * text, integral and other numeric kinds, in that order of precedence.
 */
#include "remoting/uROTypes.h"

#include <algorithm>
#include <cstring>
#include <random>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "platform/AsciiText.h"

namespace kivo::remoting {

TROGuid TROGuid::NewGuid() {
  TROGuid g;
  // RAND_bytes returns 1 on success; otherwise std::random_device fills the bytes.
  if (RAND_bytes(g.Bytes.data(), static_cast<int>(g.Bytes.size())) != 1) {
    std::random_device rd;
    for (auto& b : g.Bytes) b = static_cast<std::uint8_t>(rd());
  }
  // Byte 7 is the high byte of the little-endian Data3, so the version 4 nibble becomes the first
  // digit of the third group; byte 8 gets the variant bits 10.
  g.Bytes[7] = static_cast<std::uint8_t>((g.Bytes[7] & 0x0F) | 0x40);  // Data3 is little-endian
  g.Bytes[8] = static_cast<std::uint8_t>((g.Bytes[8] & 0x3F) | 0x80);
  return g;
}

// Windows layout: Data1 (4 bytes), Data2 and Data3 (2 each) little-endian, then 8 bytes in order.
std::string TROGuid::ToString() const {
  // Example: bytes 00..0F print as {03020100-0504-0706-0809-0A0B0C0D0E0F}.
  const auto& b = Bytes;
  return fmt::format(
      "{{{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:"
      "02X}{:02X}}}",
      b[3], b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

std::optional<TROGuid> TROGuid::FromString(std::string_view text) {
  // Braces are stripped only as a pair; a single brace leaves 37 characters and fails.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36) return std::nullopt;
  std::uint8_t raw[16];
  int n = 0;
  for (std::size_t i = 0; i < text.size();) {
    // Dash positions of the 36-character form; each group between them has an even length, so
    // text[i + 1] stays in range.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hex(text[i]), lo = hex(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    raw[n++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  TROGuid g;
  // Inverse of ToString's byte order, so FromString(g.ToString()) equals g.
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) g.Bytes[order[i]] = raw[i];
  return g;
}

bool TROGuid::IsEmpty() const {
  return std::all_of(Bytes.begin(), Bytes.end(), [](std::uint8_t b) { return b == 0; });
}

const TROEnumInfo& TROBooleanInfo() {
  // Ordinal 0 is False and 1 is True, matching ReadBoolean and WriteBoolean.
  static const char* const values[] = {"False", "True"};
  static const TROEnumInfo info{"Boolean", values};
  return info;
}

std::string TROVariant::ToString() const {
  switch (kind_) {
    case TKind::Empty:
    case TKind::Null:
      return {};
    case TKind::Integer:
    case TKind::Int64:
      return std::to_string(int_);
    case TKind::Currency:
      // Currency is stored scaled by 10000: scaled 12345 prints as 1.2345.
      return fmt::format("{}", static_cast<double>(int_) / 10000.0);
    case TKind::Double:
    case TKind::DateTime:
      return fmt::format("{}", double_);
    case TKind::Boolean:
      return int_ ? "True" : "False";
    case TKind::Text:
      return text_;
  }
  return {};
}

namespace {
bool IsIntegral(TROVariant::TKind k) {
  return k == TROVariant::TKind::Integer || k == TROVariant::TKind::Int64 ||
         k == TROVariant::TKind::Boolean;
}
double NumericValue(const TROVariant& v) {
  switch (v.Kind()) {
    case TROVariant::TKind::Double:
    case TROVariant::TKind::DateTime:
      return v.AsDouble();
    case TROVariant::TKind::Currency:
      return static_cast<double>(v.AsInt64()) / 10000.0;
    default:
      return static_cast<double>(v.AsInt64());
  }
}
}  // namespace

bool operator==(const TROVariant& a, const TROVariant& b) {
  using K = TROVariant::TKind;
  // Empty equals only Empty and Null only Null.
  if (a.kind_ == K::Empty || a.kind_ == K::Null || b.kind_ == K::Empty || b.kind_ == K::Null)
    return a.kind_ == b.kind_;
  // Text against any kind compares text forms: Text "True" equals Boolean true.
  if (a.kind_ == K::Text || b.kind_ == K::Text) return a.ToString() == b.ToString();
  // Integral kinds compare as 64-bit integers, avoiding the loss of a double for large Int64
  // values; Boolean true equals Integer 1.
  if (IsIntegral(a.kind_) && IsIntegral(b.kind_)) return a.int_ == b.int_;
  // Remaining numeric mixes compare as doubles: Currency scaled 10000 equals Double 1.0.
  return NumericValue(a) == NumericValue(b);
}

TROBinaryMemoryStream::TROBinaryMemoryStream(const void* data, std::size_t size)
    : bytes_(static_cast<const std::uint8_t*>(data),
             static_cast<const std::uint8_t*>(data) + size) {}

std::unique_ptr<TROComplexType> TROClone(const TROComplexType& Source) {
  // Created from the source's own class, so a derived record clones as that derived class before
  // Assign copies its fields.
  auto copy = Source.ClassType().Create();
  copy->Assign(Source);
  return copy;
}

// Only ASCII letters fold; other bytes must match exactly.
bool ROSameText(std::string_view a, std::string_view b) {
  return platform::SameIgnoringAsciiCase(a, b);
}

bool ROTextLess(std::string_view a, std::string_view b) {
  return platform::LessIgnoringAsciiCase(a, b);
}

}  // namespace kivo::remoting
