/*
 * Parses and writes the registry editor's text format and holds the parsed tree. Hive::Parse first
 * decodes the file bytes to UTF-8: UTF-16LE after its byte order mark, valid UTF-8 as it is, and
 * anything else byte by byte as Windows-1252. It then walks the lines, creating keys for section
 * headers and setting values for name=data lines. Hive::Serialize writes the tree back in the same
 * format. Keys own their subkeys through unique_ptr, kept sorted ignoring ASCII case, and keep
 * their values in insertion order. String data is stored as NUL-terminated UTF-16LE bytes, which
 * the encoding helpers at the end convert to and from UTF-8.
 */
#include "platform/RegistryHive.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/AsciiText.h"

namespace kivo::platform {

namespace {

// Uses 1 to 4 bytes depending on the code point's size; for example, U+00E9 becomes C3 A9. Callers
// pass at most 0x10FFFF.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i]; advances i. Invalid or overlong sequences give U+FFFD and
// consume one byte; `valid` is cleared.
char32_t NextUtf8(std::string_view s, std::size_t& i, bool& valid) {
  // The caller guarantees i < s.size(); only the bytes that follow are bounds-checked.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    valid = false;
    ++i;
    return kReplacement;
  }
  // A sequence cut off by the end of the text is invalid.
  if (i + len > s.size()) {
    valid = false;
    ++i;
    return kReplacement;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      valid = false;
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, which is below min 0x80), values beyond Unicode
  // and UTF-16 surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    valid = false;
    ++i;
    return kReplacement;
  }
  i += len;
  return cp;
}

// Stops at the first invalid sequence; an empty text is valid.
bool IsValidUtf8(std::string_view s) {
  bool valid = true;
  for (std::size_t i = 0; i < s.size() && valid;) NextUtf8(s, i, valid);
  return valid;
}

// Windows-1252 for the bytes 0x80..0x9F; the rest of the upper half is Latin-1.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};

// Every byte maps to exactly one code point, so this conversion cannot fail. Bytes from A0 upward
// keep their own value as the code point.
std::string Cp1252ToUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80)
      out += c;
    else if (b < 0xA0)
      AppendUtf8(out, kCp1252High[b - 0x80]);
    else
      AppendUtf8(out, b);
  }
  return out;
}

// The checks run in order: UTF-16LE mark, refusal of big-endian, removal of a three-byte prefix,
// then UTF-8 validity. A file that is valid UTF-8 is therefore never read as Windows-1252.
std::string DecodeFileText(std::string_view bytes, std::string_view source) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    if (bytes.size() % 2 != 0)
      throw ERegistryException(
          fmt::format("{}: UTF-16 registry file has an odd number of bytes", source));
    // Skips the two mark bytes.
    return Utf16LeToUtf8(reinterpret_cast<const std::uint8_t*>(bytes.data()) + 2, bytes.size() - 2);
  }
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
      static_cast<unsigned char>(bytes[1]) == 0xFF)
    throw ERegistryException(
        fmt::format("{}: big-endian UTF-16 registry files are not supported", source));
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  if (IsValidUtf8(bytes)) return std::string(bytes);
  return Cp1252ToUtf8(bytes);
}

// '\r' is stripped only at the end, so lines from CRLF files come out clean.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

bool StartsWithIgnoringCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && NamesEqual(s.substr(0, prefix.size()), prefix);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = AsciiLower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads a quoted text starting at s[0] == '"' with the escapes \\ and \"; returns the text and
// sets `rest` to what follows the closing quote. A backslash before any other character stays.
bool ReadQuoted(std::string_view s, std::string& text, std::string_view& rest) {
  text.clear();
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) {
      text += s[++i];
    } else if (c == '"') {
      rest = s.substr(i + 1);
      return true;
    } else {
      text += c;
    }
  }
  return false;
}

// Escapes exactly the two characters ReadQuoted unescapes, so ReadQuoted(Quote(t)) gives back t,
// including a t that ends in a backslash.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// A string value that a quoted line reproduces exactly.
bool FitsQuotedLine(const Value& v) {
  // Needs whole UTF-16 units that end in a zero terminator unit.
  if (v.data.size() < 2 || v.data.size() % 2 != 0) return false;
  if (v.data[v.data.size() - 1] != 0 || v.data[v.data.size() - 2] != 0) return false;
  const std::string text = Utf16LeToUtf8(v.data.data(), v.data.size() - 2);
  // A CR, LF or NUL cannot sit inside one quoted line.
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return false;
  // Re-encoding must reproduce the exact bytes; embedded zero units or lone surrogates fail this,
  // and such values are then written as hex so no byte is lost.
  return EncodeStringData(text) == v.data;
}

// The column counts the prefix, and a break follows a comma once the column passes 76. With the
// 11-character prefix "Data"=hex:, the first line holds 22 bytes (11 + 3·22 = 77), and each
// continuation line after it holds 25.
void AppendHex(std::string& out, std::string_view prefix, const std::vector<std::uint8_t>& data) {
  // Lines stay under 80 columns, continued with "\" as the registry editor writes them.
  std::size_t column = prefix.size();
  out += prefix;
  for (std::size_t i = 0; i < data.size(); ++i) {
    out += fmt::format("{:02x}", data[i]);
    column += 2;
    if (i + 1 < data.size()) {
      out += ',';
      ++column;
      if (column > 76) {
        out += "\\\n  ";
        column = 2;
      }
    }
  }
}

// An empty name is allowed; it is the default value, written as "@".
void ValidateValueName(std::string_view name) {
  for (char c : name)
    if (c == '\r' || c == '\n' || c == '\0')
      throw ERegistryException(fmt::format("Invalid registry value name '{}'", name));
}

// A key name needs 1 to 255 bytes, no backslash (the path separator) and no control characters.
void ValidateKeyName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.find('\\') != std::string_view::npos)
    throw ERegistryException(fmt::format("Invalid registry key name '{}'", name));
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20)
      throw ERegistryException(fmt::format("Invalid registry key name '{}'", name));
}

// The root gets a section only when it has values, while any other key always gets one, so an
// empty key survives a round trip. Subkeys follow depth-first, in their sorted order, each under
// its full path.
void WriteKey(std::string& out, const Key& key, const std::string& path, bool isRoot) {
  if (!isRoot || !key.Values().empty()) {
    out += '[' + path + "]\n";
    for (const Value& v : key.Values()) {
      const std::string name = v.name.empty() ? std::string("@") : Quote(v.name);
      if (v.type == ValueType::String && FitsQuotedLine(v)) {
        out += name + '=' + Quote(DecodeStringData(v.data));
      } else if (v.type == ValueType::DWord && v.data.size() == 4) {
        const std::uint32_t n = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) |
                                (static_cast<std::uint32_t>(v.data[3]) << 24);
        out += fmt::format("{}=dword:{:08x}", name, n);
      } else if (v.type == ValueType::Binary) {
        AppendHex(out, name + "=hex:", v.data);
      } else {
        AppendHex(out, fmt::format("{}=hex({:x}):", name, static_cast<std::uint32_t>(v.type)),
                  v.data);
      }
      out += '\n';
    }
    out += '\n';
  }
  for (const auto& sub : key.Subkeys()) WriteKey(out, *sub, path + '\\' + sub->Name(), false);
}

}  // namespace

bool NamesEqual(std::string_view a, std::string_view b) noexcept {
  return SameIgnoringAsciiCase(a, b);
}

// A linear search, matched ignoring case.
Key* Key::FindSubkey(std::string_view name) const {
  for (const auto& k : subkeys_)
    if (NamesEqual(k->Name(), name)) return k.get();
  return nullptr;
}

// An existing name returns that key, so validation applies only to new names. The new key goes
// before the first greater name, keeping the order: "beta" goes between "Alpha" and "Gamma".
Key& Key::AddSubkey(std::string_view name) {
  if (Key* k = FindSubkey(name)) return *k;
  ValidateKeyName(name);
  auto pos = std::find_if(subkeys_.begin(), subkeys_.end(),
                          [&](const auto& k) { return LessIgnoringAsciiCase(name, k->Name()); });
  return **subkeys_.insert(pos, std::make_unique<Key>(std::string(name)));
}

bool Key::RemoveSubkey(std::string_view name) {
  auto it = std::find_if(subkeys_.begin(), subkeys_.end(),
                         [&](const auto& k) { return NamesEqual(k->Name(), name); });
  if (it == subkeys_.end()) return false;
  subkeys_.erase(it);
  return true;
}

const Value* Key::FindValue(std::string_view name) const {
  for (const Value& v : values_)
    if (NamesEqual(v.name, name)) return &v;
  return nullptr;
}

// Replacing keeps the value's position and its stored name's spelling; a new name is appended at
// the end.
void Key::SetValue(std::string_view name, ValueType type, std::vector<std::uint8_t> data) {
  ValidateValueName(name);
  for (Value& v : values_) {
    if (NamesEqual(v.name, name)) {
      v.type = type;
      v.data = std::move(data);
      return;
    }
  }
  values_.push_back(Value{std::string(name), type, std::move(data)});
}

bool Key::RemoveValue(std::string_view name) {
  auto it = std::find_if(values_.begin(), values_.end(),
                         [&](const Value& v) { return NamesEqual(v.name, name); });
  if (it == values_.end()) return false;
  values_.erase(it);
  return true;
}

// The loop also runs once with start == size so that the last part is taken. Empty parts are
// skipped: "A\\\\B\\" gives {"A","B"}, and "" gives {}.
std::vector<std::string> SplitKeyPath(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// An empty path finds the root key.
const Key* Hive::Find(const std::vector<std::string>& path) const {
  const Key* k = &root_;
  for (const auto& part : path) {
    k = k->FindSubkey(part);
    if (!k) return nullptr;
  }
  return k;
}

Key* Hive::Find(const std::vector<std::string>& path) {
  return const_cast<Key*>(static_cast<const Hive*>(this)->Find(path));
}

// If a later name is invalid, ValidateKeyName throws after the earlier parts were already added to
// this in-memory hive.
Key& Hive::Create(const std::vector<std::string>& path) {
  Key* k = &root_;
  for (const auto& part : path) k = &k->AddSubkey(part);
  return *k;
}

// An empty path answers false, so the root is never removed.
bool Hive::Remove(const std::vector<std::string>& path) {
  if (path.empty()) return false;
  Key* parent = Find(std::vector<std::string>(path.begin(), path.end() - 1));
  return parent && parent->RemoveSubkey(path.back());
}

Hive Hive::Parse(std::string_view bytes, std::string rootName, std::string_view source) {
  const std::string text = DecodeFileText(bytes, source);
  Hive hive(std::move(rootName));

  // The text is split on '\n' only; Trim later drops a trailing '\r'. A final newline adds no
  // empty line.
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(std::string_view(text).substr(start, end - start));
    start = end + 1;
  }

  // Line numbers are 1-based so they match the file in error messages.
  std::size_t lineNo = 0;
  auto fail = [&](std::string_view what) -> ERegistryException {
    return ERegistryException(fmt::format("{} line {}: {}", source, lineNo, what));
  };

  bool headerSeen = false;
  Key* current = nullptr;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    lineNo = i + 1;
    const std::string_view line = Trim(lines[i]);
    if (line.empty() || line.front() == ';') continue;
    // The first line that is not blank and not a comment must be one of the two accepted headers.
    if (!headerSeen) {
      if (!NamesEqual(line, "Windows Registry Editor Version 5.00") &&
          !NamesEqual(line, "REGEDIT4"))
        throw fail(
            "not a registry file: the first line must be "
            "\"Windows Registry Editor Version 5.00\"");
      headerSeen = true;
      continue;
    }

    if (line.front() == '[') {
      if (line.back() != ']') throw fail("a key section must end with ']'");
      std::string_view inner = line.substr(1, line.size() - 2);
      // "[-path]" deletes the key, as in the registry editor's format.
      const bool remove = !inner.empty() && inner.front() == '-';
      if (remove) inner.remove_prefix(1);
      std::vector<std::string> path = SplitKeyPath(inner);
      // The first part must be the hive's own root name. With root "HKEY_LOCAL_MACHINE",
      // "[HKEY_LOCAL_MACHINE\SOFTWARE\X]" gives {"SOFTWARE","X"}, and "[HKEY_LOCAL_MACHINE]" gives
      // the root key itself.
      if (path.empty() || !NamesEqual(path.front(), hive.RootName()))
        throw fail(fmt::format("key [{}] does not belong to {}", inner, hive.RootName()));
      path.erase(path.begin());
      if (remove) {
        hive.Remove(path);
        // After a deletion section, value lines fail until the next section opens a key.
        current = nullptr;
      } else {
        try {
          current = &hive.Create(path);
        } catch (const ERegistryException& e) {
          throw fail(e.what());
        }
      }
      continue;
    }

    if (line.front() != '"' && line.front() != '@') throw fail("unexpected text");
    if (!current) throw fail("a value must follow a key section");

    std::string name;
    std::string_view rest;
    if (line.front() == '@') {
      // "@" names the default value, whose name stays empty.
      rest = line.substr(1);
    } else if (!ReadQuoted(line, name, rest)) {
      throw fail("unterminated value name");
    }
    rest = Trim(rest);
    if (rest.empty() || rest.front() != '=') throw fail("'=' expected after the value name");
    std::string data(Trim(rest.substr(1)));

    if (StartsWithIgnoringCase(data, "hex")) {
      // Long binary data continues over lines ending in a backslash.
      while (!data.empty() && data.back() == '\\') {
        data.pop_back();
        // At the end of the file, the data is kept without its trailing backslash.
        if (i + 1 >= lines.size()) break;
        data += Trim(lines[++i]);
      }
    }

    // "-" as the data deletes the value; an absent value is no error.
    if (data == "-") {
      current->RemoveValue(name);
    } else if (!data.empty() && data.front() == '"') {
      std::string value;
      std::string_view after;
      if (!ReadQuoted(data, value, after)) throw fail("unterminated string value");
      if (!Trim(after).empty()) throw fail("unexpected text after a string value");
      current->SetValue(name, ValueType::String, EncodeStringData(value));
    } else if (StartsWithIgnoringCase(data, "dword:")) {
      // Takes 1 to 8 hex digits, big-endian in the text and stored little-endian: "dword:1"
      // becomes 01 00 00 00.
      const std::string_view digits = std::string_view(data).substr(6);
      if (digits.empty() || digits.size() > 8) throw fail("a dword needs 1 to 8 hex digits");
      std::uint32_t n = 0;
      for (char c : digits) {
        const int d = HexDigit(c);
        if (d < 0) throw fail("a dword needs 1 to 8 hex digits");
        n = (n << 4) | static_cast<std::uint32_t>(d);
      }
      current->SetValue(name, ValueType::DWord,
                        {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                         static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)});
    } else if (StartsWithIgnoringCase(data, "hex")) {
      std::string_view typeText = std::string_view(data).substr(3);
      std::uint32_t type = static_cast<std::uint32_t>(ValueType::Binary);
      if (!typeText.empty() && typeText.front() == '(') {
        const std::size_t close = typeText.find(')');
        // "()" has close == 1, and close > 9 would mean more than 8 digits, which cannot fit a
        // 32-bit type.
        if (close == std::string_view::npos || close == 1 || close > 9)
          throw fail("bad value type in hex(...)");
        type = 0;
        for (char c : typeText.substr(1, close - 1)) {
          const int d = HexDigit(c);
          if (d < 0) throw fail("bad value type in hex(...)");
          type = (type << 4) | static_cast<std::uint32_t>(d);
        }
        typeText.remove_prefix(close + 1);
      }
      if (typeText.empty() || typeText.front() != ':') throw fail("':' expected after hex");
      typeText.remove_prefix(1);
      std::vector<std::uint8_t> bytesOut;
      std::size_t start = 0;
      // Splits on commas. An empty piece is allowed only as the last one, so "hex:01,ff," gives
      // {01, ff} and "hex:" gives no bytes. A single digit is a whole byte: "a" gives 0x0a.
      while (start <= typeText.size()) {
        std::size_t end = typeText.find(',', start);
        if (end == std::string_view::npos) end = typeText.size();
        const std::string_view piece = Trim(typeText.substr(start, end - start));
        const bool last = end == typeText.size();
        if (piece.empty()) {
          if (!last) throw fail("empty byte in hex data");
        } else {
          const int hi = HexDigit(piece[0]);
          const int lo = piece.size() == 2 ? HexDigit(piece[1]) : 0;
          if (piece.size() > 2 || hi < 0 || lo < 0) throw fail("bad byte in hex data");
          bytesOut.push_back(static_cast<std::uint8_t>(piece.size() == 2 ? (hi << 4) | lo : hi));
        }
        start = end + 1;
      }
      // Any number given in hex(...) becomes the value's type, even one outside the named
      // ValueType constants.
      current->SetValue(name, static_cast<ValueType>(type), std::move(bytesOut));
    } else {
      throw fail("unknown value data");
    }
  }
  return hive;
}

std::string Hive::Serialize() const {
  // The header and a blank line come first, as Parse requires.
  std::string out = "Windows Registry Editor Version 5.00\n\n";
  WriteKey(out, root_, root_.Name(), true);
  return out;
}

// Surrogate pairs are combined, so D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. A lone
// surrogate or an odd trailing byte becomes U+FFFD.
std::string Utf16LeToUtf8(const std::uint8_t* data, std::size_t size) {
  std::string out;
  out.reserve(size / 2);
  const std::size_t units = size / 2;
  for (std::size_t i = 0; i < units; ++i) {
    const char32_t u = data[2 * i] | (data[2 * i + 1] << 8);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char32_t lo = data[2 * i + 2] | (data[2 * i + 3] << 8);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    AppendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
  }
  if (size % 2 != 0) AppendUtf8(out, kReplacement);
  return out;
}

// Each invalid UTF-8 byte becomes U+FFFD, since NextUtf8 consumes one byte per failure; the
// validity flag is never checked here. Code points above 0xFFFF are split into a surrogate pair,
// the inverse of the combination above.
std::vector<std::uint8_t> Utf8ToUtf16Le(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 2);
  auto put = [&](char32_t u) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  };
  bool valid = true;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = NextUtf8(text, i, valid);
    if (cp >= 0x10000) {
      put(0xD800 + ((cp - 0x10000) >> 10));
      put(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

std::string DecodeStringData(const std::vector<std::uint8_t>& data) {
  // Decoding stops at the first zero unit, which drops the terminator and anything after it; an
  // odd trailing byte is ignored because units = size / 2.
  std::size_t units = data.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    if (data[2 * i] == 0 && data[2 * i + 1] == 0) {
      units = i;
      break;
    }
  }
  return Utf16LeToUtf8(data.data(), units * 2);
}

// Appends the zero terminator unit: "ab" becomes 61 00 62 00 00 00.
std::vector<std::uint8_t> EncodeStringData(std::string_view text) {
  std::vector<std::uint8_t> out = Utf8ToUtf16Le(text);
  out.push_back(0);
  out.push_back(0);
  return out;
}

}  // namespace kivo::platform
