/*
 * Encodes and decodes record fields with %XX escapes. EscapeField writes "%" and each control byte
 * as "%" followed by two uppercase hex digits. UnescapeField reverses this, and HexValue accepts
 * digits in either case.
 */
#include "platform/FieldText.h"

#include "platform/AsciiText.h"
#include "platform/Exception.h"

namespace kivo::platform {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string EscapeField(std::string_view Text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(Text.size());
  for (const char ch : Text) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsControlByte(ch) || c == '%') {
      out += '%';
      // For example, a tab (0x09) gives c >> 4 = 0 and c & 15 = 9, so it is written "%09", and "%"
      // itself (0x25) is written "%25".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string UnescapeField(std::string_view Text) {
  std::string out;
  out.reserve(Text.size());
  for (std::size_t i = 0; i < Text.size(); ++i) {
    if (Text[i] != '%') {
      out += Text[i];
      continue;
    }
    // Both digits must lie inside the text: for "ab%4", i + 2 equals the size, so hi and lo stay
    // -1 and the call throws instead of reading past the end.
    const int hi = i + 2 < Text.size() ? HexValue(Text[i + 1]) : -1;
    const int lo = i + 2 < Text.size() ? HexValue(Text[i + 2]) : -1;
    if (hi < 0 || lo < 0) throw Exception("bad escape");
    out += static_cast<char>(hi * 16 + lo);
    // Together with the loop's ++i, this moves past both digits.
    i += 2;
  }
  return out;
}

}  // namespace kivo::platform
