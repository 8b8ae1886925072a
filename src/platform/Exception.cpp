/*
 * Raises each failed assertion as EAssertionFailed, whose message names the source file and line.
 */
#include "platform/Exception.h"

#include <fmt/format.h>

namespace kivo::platform {

void AssertionFailed(const char* message, const char* file, int line) {
  throw EAssertionFailed(fmt::format("{} ({}, line {})", message, file, line));
}

}  // namespace kivo::platform
