#pragma once
// The byte tests and case folding that names, records and logs share: ASCII only, whatever the
// locale, so a name compares and a text is judged the same way in every layer.
#include <string>
#include <string_view>

namespace kivo::platform {

// A C0 control byte or DEL: a byte that may move a reader's cursor, end a line or a record, or
// change what a terminal shows.
constexpr bool IsControlByte(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

// True when the text holds a control byte (IsControlByte).
constexpr bool HasControlByte(std::string_view text) {
  for (const char c : text)
    if (IsControlByte(c)) return true;
  return false;
}

// "A" to "Z" as "a" to "z"; every other byte as it is (UTF-8 sequences included).
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string AsciiLower(std::string_view text);

// "a" to "z" as "A" to "Z"; every other byte as it is.
constexpr char AsciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
std::string AsciiUpper(std::string_view text);

// The two texts equal, or ordered, with ASCII letters compared without their case.
bool SameIgnoringAsciiCase(std::string_view a, std::string_view b);
bool LessIgnoringAsciiCase(std::string_view a, std::string_view b);

}  // namespace kivo::platform
