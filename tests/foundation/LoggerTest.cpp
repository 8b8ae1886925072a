/*
 * Checks that a disabled logger never formats its values: the Probe formatter marks the object, so
 * an unset flag proves formatting was skipped.
 */
#include <gtest/gtest.h>

#include "foundation/uKIVOLogger.h"

using namespace kivo;
using namespace kivo::foundation;

namespace {
struct Probe {
  bool formatted = false;
};
}  // namespace

template <>
struct fmt::formatter<Probe> : fmt::formatter<std::string_view> {
  auto format(const Probe& p, fmt::format_context& ctx) const {
    // Marks the object, even though it is const, so the test can see whether formatting ran.
    const_cast<Probe&>(p).formatted = true;
    return fmt::formatter<std::string_view>::format("probe", ctx);
  }
};

TEST(Logger, NothingIsFormattedWhileLoggingIsOff) {
  TKIVOLogger::SetEnabled(false);
  Probe p;
  KIVOLog().SendValue("Probe", p);
  EXPECT_FALSE(p.formatted);
}
