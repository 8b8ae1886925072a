/*
 * Whole-text forms of the single-byte ASCII folds: each copies the text and folds it byte by byte,
 * or compares folded bytes pairwise, so bytes outside A to Z pass unchanged.
 */
#include "platform/AsciiText.h"

#include <algorithm>

namespace kivo::platform {

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

bool SameIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

bool LessIgnoringAsciiCase(std::string_view a, std::string_view b) {
  // A text that folds equal to the start of a longer one sorts first: "ab" before "AbC".
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return AsciiLower(x) < AsciiLower(y); });
}

}  // namespace kivo::platform
