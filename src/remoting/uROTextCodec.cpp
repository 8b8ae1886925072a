/*
 * Converts text between UTF-8 and Windows-1252 or UTF-16LE. Next decodes one UTF-8 code point and
 * reports any broken, truncated, overlong, surrogate or out-of-range sequence as U+FFFD after
 * consuming one byte; Put encodes one code point as UTF-8. The Windows-1252 direction maps
 * U+00A0..U+00FF straight to bytes and uses kHigh for bytes 0x80..0x9F; the UTF-16 direction
 * splits and joins surrogate pairs.
 */
#include "remoting/uROTextCodec.h"

namespace kivo::remoting {
namespace {

// Unicode code points of Windows-1252 bytes 0x80..0x9F; 0 where the byte is undefined.
constexpr char16_t kHigh[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Decodes one code point at s[i]; advances i. Invalid sequences give U+FFFD and consume 1 byte.
char32_t Next(std::string_view s, std::size_t& i) {
  // Requires i < s.size().
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // The lead byte gives the sequence length; min is the smallest code point that needs that
  // length, so an overlong form such as C0 80, which decodes to 0, is rejected.
  int len = 0;
  char32_t cp = 0, min = 0;
  if ((b0 & 0xE0) == 0xC0)
    len = 2, cp = b0 & 0x1F, min = 0x80;
  else if ((b0 & 0xF0) == 0xE0)
    len = 3, cp = b0 & 0x0F, min = 0x800;
  else if ((b0 & 0xF8) == 0xF0)
    len = 4, cp = b0 & 0x07, min = 0x10000;
  else {
    ++i;
    return 0xFFFD;
  }
  // A sequence running past the end of s is invalid.
  if (i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      // Only the lead byte is consumed, so the byte that broke the sequence is read again as a
      // possible new start.
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // For example ED A0 80 decodes to 0xD800, a surrogate, and yields U+FFFD.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

// Callers pass at most U+10FFFF. Example: U+00E9 gives 0xC0|(0xE9>>6) = C3, then 0x80|(0xE9&0x3F)
// = A9.
void Put(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

void Utf8ToAnsi(std::string_view utf8, std::string& out) {
  // Each code point yields one byte, so the output never grows beyond the input's size.
  out.reserve(out.size() + utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<std::uint8_t>(utf8[i]);
    if (b < 0x80) {  // fast path for ASCII
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const char32_t cp = Next(utf8, i);
    // Code points U+00A0..U+00FF have the same value as their Windows-1252 byte.
    if (cp >= 0xA0 && cp <= 0xFF) {
      out.push_back(static_cast<char>(cp));
      continue;
    }
    // A code point found in kHigh becomes 0x80 plus its index; anything else becomes '?'.
    char byte = '?';
    for (int k = 0; k < 32; ++k)
      if (kHigh[k] != 0 && kHigh[k] == cp) byte = static_cast<char>(0x80 + k);
    out.push_back(byte);
  }
}

std::string AnsiToUtf8(std::string_view ansi) {
  std::string out;
  out.reserve(ansi.size());
  for (char c : ansi) {
    const auto b = static_cast<std::uint8_t>(c);
    if (b < 0x80)
      out.push_back(c);
    else if (b >= 0xA0)
      Put(b, out);
    else
      Put(kHigh[b - 0x80] ? kHigh[b - 0x80] : 0xFFFD, out);
  }
  return out;
}

std::size_t Utf8ToUtf16Le(std::string_view utf8, std::string& out) {
  std::size_t units = 0;
  out.reserve(out.size() + utf8.size() * 2);
  auto unit = [&](char16_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
    ++units;
  };
  for (std::size_t i = 0; i < utf8.size();) {
    const char32_t cp = Next(utf8, i);
    if (cp >= 0x10000) {
      // Example: U+1F600 gives 0xF600 after subtracting 0x10000, so 0xD800+0x3D = D83D and
      // 0xDC00+0x200 = DE00.
      unit(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      unit(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      unit(static_cast<char16_t>(cp));
    }
  }
  return units;
}

// data must hold 2 * units bytes.
std::string Utf16LeToUtf8(const std::uint8_t* data, std::size_t units) {
  std::string out;
  out.reserve(units);
  auto at = [&](std::size_t k) -> char16_t {
    return static_cast<char16_t>(data[2 * k] | (data[2 * k + 1] << 8));
  };
  for (std::size_t k = 0; k < units; ++k) {
    const char16_t u = at(k);
    // A high surrogate followed by a low one joins into one code point, the reverse of
    // Utf8ToUtf16Le; a surrogate without its partner becomes U+FFFD.
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units && at(k + 1) >= 0xDC00 && at(k + 1) <= 0xDFFF) {
      Put(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (at(k + 1) - 0xDC00), out);
      ++k;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      Put(0xFFFD, out);
    } else {
      Put(u, out);
    }
  }
  return out;
}

}  // namespace kivo::remoting
