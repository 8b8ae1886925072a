#include "foundation/uKIVOLogText.h"

#include <cstring>

#include "platform/AsciiText.h"

namespace kivo::foundation {
namespace {

bool EndsAuthority(char c) {
  return c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' ||
         c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsC1Lead(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]) == 0xC2 && i + 1 < s.size() &&
         static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}

bool NeedsEscape(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == '\n' || c == '\t') return false;
  if (c == '\r') return !(i + 1 < s.size() && s[i + 1] == '\n');
  return platform::IsControlByte(s[i]) || IsC1Lead(s, i);
}

void AppendHex(unsigned value, int digits, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(value >> shift) & 15]);
}

}  // namespace

std::string MaskUrlPasswords(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t from = 0;;) {
    const std::size_t scheme = text.find("://", from);
    if (scheme == std::string_view::npos) break;
    const std::size_t start = scheme + 3;
    std::size_t end = start;
    while (end < text.size() && !EndsAuthority(text[end])) ++end;
    from = end;
    const std::string_view authority = text.substr(start, end - start);
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) continue;
    const std::size_t colon = authority.find(':');
    if (colon == std::string_view::npos || colon > at || colon + 1 == at) continue;
    out.append(text.substr(copied, start + colon + 1 - copied));
    out.append(kPasswordMask);
    copied = start + at;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

std::string_view SafeLogText(std::string_view text, std::string& scratch) {
  bool controls = false;
  for (std::size_t i = 0; i < text.size() && !controls; ++i) controls = NeedsEscape(text, i);
  const bool url = text.find("://") != std::string_view::npos;
  if (!controls && !url) return text;
  std::string masked = url ? MaskUrlPasswords(text) : std::string();
  const std::string_view source = url ? std::string_view(masked) : text;
  if (!controls) {
    if (source == text) return text;
    scratch = std::move(masked);
    return scratch;
  }
  scratch.clear();
  scratch.reserve(source.size() + 16);
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (!NeedsEscape(source, i)) {
      scratch.push_back(source[i]);
    } else if (static_cast<unsigned char>(source[i]) == 0xC2) {
      scratch.append("\\u00");
      AppendHex(static_cast<unsigned char>(source[++i]), 2, scratch);
    } else {
      scratch.append("\\x");
      AppendHex(static_cast<unsigned char>(source[i]), 2, scratch);
    }
  }
  return scratch;
}

}  // namespace kivo::foundation
