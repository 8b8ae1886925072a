/*
 * Checks the platform exceptions: a failed KIVO_ASSERT throws EAssertionFailed whose message names
 * this source file and line, and an Exception returns the message it was built with.
 */
#include <gtest/gtest.h>

#include "platform/Exception.h"

using namespace kivo;
using namespace kivo::platform;

TEST(Exception, AssertionNamesFileAndLine) {
  try {
    KIVO_ASSERT(1 + 1 == 3, "CodeSiteManager is nil!");
    FAIL() << "no exception";
  } catch (const EAssertionFailed& e) {
    const std::string m = e.what();
    // rfind at position 0 returns 0 only when the message begins with the assertion text and " (".
    EXPECT_EQ(m.rfind("CodeSiteManager is nil! (", 0), 0u) << m;
    EXPECT_NE(m.find("ExceptionTest.cpp, line "), std::string::npos) << m;
  }
}

TEST(Exception, HoldsItsMessage) {
  const Exception e("Invalid file format");
  EXPECT_EQ(e.Message(), "Invalid file format");
}
