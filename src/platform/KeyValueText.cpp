/*
 * Escapes and unescapes a key=value value so that it stays on one line, each escape being a
 * backslash and one character.
 */
#include "platform/KeyValueText.h"

namespace kivo::platform {

std::string EscapeKeyValue(const std::string& Value) {
  std::string out;
  for (char c : Value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

std::string UnescapeKeyValue(const std::string& Text) {
  std::string out;
  for (size_t i = 0; i < Text.size(); ++i) {
    // A backslash before any other character gives that character, so "\q" reads as "q"; a lone
    // backslash at the end is kept as it is.
    if (Text[i] == '\\' && i + 1 < Text.size()) {
      const char n = Text[++i];
      out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    } else {
      out += Text[i];
    }
  }
  return out;
}

}  // namespace kivo::platform
