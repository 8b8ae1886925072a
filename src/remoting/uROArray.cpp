/*
 * Raises the EROListError of the array family; both helpers are declared noreturn and never
 * return.
 */
#include "remoting/uROArray.h"

#include <fmt/format.h>

namespace kivo::remoting {

void TROArray::IndexOutOfBounds(int Index) {
  throw EROListError(fmt::format("Array index out of bounds ({}).", Index));
}

void TROArray::InvalidIndex(int Index) {
  throw EROListError(fmt::format("Invalid index {}", Index));
}

}  // namespace kivo::remoting
