#include "remoting/uROArray.h"

#include <fmt/format.h>

namespace kivo {

void TROArray::IndexOutOfBounds(int Index) {
  throw EROListError(fmt::format("Array index out of bounds ({}).", Index));
}

void TROArray::InvalidIndex(int Index) {
  throw EROListError(fmt::format("Invalid index {}", Index));
}

}  // namespace kivo
