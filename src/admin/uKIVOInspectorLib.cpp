/*
 * Reads and writes a row's Boolean: the checked text means true, any other text means false.
 */
#include "admin/uKIVOInspectorLib.h"

namespace kivo::admin {

bool KIVOInspectorLib::GetTextCheckRowValue(const TTextCheckRow& Row) {
  return Row.Text == Row.CheckedText;
}

void KIVOInspectorLib::SetTextCheckRowValue(TTextCheckRow& Row, bool Value) {
  Row.Text = Value ? Row.CheckedText : Row.UncheckedText;
}

}  // namespace kivo::admin
