#pragma once
// Conversions between the UTF-8 text held in memory and the wire's encodings: Windows-1252 for
// AnsiString (characters outside it become '?') and UTF-16 for UnicodeString (invalid input
// becomes U+FFFD).
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo::remoting {

// Appends the Windows-1252 bytes of utf8 to out.
void Utf8ToAnsi(std::string_view utf8, std::string& out);
std::string AnsiToUtf8(std::string_view ansi);

// Appends UTF-16LE code units (2 bytes each) to out and returns how many units were appended.
std::size_t Utf8ToUtf16Le(std::string_view utf8, std::string& out);
// units: count code units at data (little-endian).
std::string Utf16LeToUtf8(const std::uint8_t* data, std::size_t units);

}  // namespace kivo::remoting
