#pragma once
// Rows of the logging settings grid that show a Boolean as one of two texts.
#include <string>

namespace kivo::admin {

struct TTextCheckRow {
  std::string Text;
  std::string CheckedText = "True";
  std::string UncheckedText = "False";
};

class KIVOInspectorLib {
 public:
  KIVOInspectorLib() = delete;
  // True exactly when the row's text equals its checked text (case counts).
  static bool GetTextCheckRowValue(const TTextCheckRow& Row);
  // The checked text for true, the unchecked text for false.
  static void SetTextCheckRowValue(TTextCheckRow& Row, bool Value);
};

}  // namespace kivo::admin
