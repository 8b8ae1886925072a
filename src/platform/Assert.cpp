/*
 * Builds the failed comparison's message from the texts CheckComparison passes and raises
 * EAssertionFailed; it never returns.
 */
#include "platform/Assert.h"

namespace kivo::platform {

void ComparisonFailed(const char* message, const char* comparison, const std::string& left,
                      const std::string& right, const char* file, int line) {
  throw EAssertionFailed(
      fmt::format("{} ({}: {} vs {}) ({}, line {})", message, comparison, left, right, file, line));
}

}  // namespace kivo::platform
