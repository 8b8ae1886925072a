// Checked system calls and assertions that show the values they compared.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "platform/Assert.h"
#include "platform/ChildProcess.h"
#include "platform/SystemCall.h"

using namespace kivo;
using namespace kivo::platform;

namespace kp = kivo::platform;

TEST(SystemCall, AFailedCallRaisesWithItsNameErrnoAndWhatWasBeingDone) {
  EXPECT_EQ(kp::CheckedCall(::dup(0) >= 0 ? 7 : -1, "dup", "unused"), 7);
  try {
    kp::CheckedCall(::open("/nonexistent/cvfax", O_RDONLY), "open", "Cannot read the settings");
    FAIL() << "no exception";
  } catch (const kp::ESystemCallFailed& e) {
    EXPECT_EQ(e.Call(), "open");
    EXPECT_EQ(e.Errno(), ENOENT);
    EXPECT_STREQ(e.what(),
                 "Cannot read the settings: open failed: No such file or directory (errno 2)");
  }
  // Calls that answer an error number instead of setting errno.
  EXPECT_NO_THROW(kp::CheckedErrorNumber(0, "posix_spawn", "Cannot start"));
  try {
    kp::CheckedErrorNumber(EBADF, "posix_spawn_file_actions_adddup2", "Cannot start");
    FAIL() << "no exception";
  } catch (const kp::ESystemCallFailed& e) {
    EXPECT_EQ(e.Errno(), EBADF);
    EXPECT_EQ(e.Call(), "posix_spawn_file_actions_adddup2");
  }
}

namespace kivo::testsupport {
// A value whose formatting changes errno, as building a message (allocating, logging) may.
struct TErrnoClobber {};
}  // namespace kivo::testsupport
template <>
struct fmt::formatter<kivo::testsupport::TErrnoClobber> : fmt::formatter<std::string_view> {
  auto format(kivo::testsupport::TErrnoClobber, fmt::format_context& ctx) const {
    errno = EBADF;
    return fmt::formatter<std::string_view>::format("settings.xml", ctx);
  }
};

// The errno reported is the failed call's own, whatever building the message does to errno
// afterwards; every form reads it before the message is made.
TEST(SystemCall, TheErrnoIsReadBeforeTheMessageIsBuilt) {
  const auto openMissing = [] { return ::open("/nonexistent/cvfax", O_RDONLY); };
  try {
    kp::CheckedCall(openMissing(), "open", "Cannot read {} of {}", testsupport::TErrnoClobber{}, 3);
    FAIL() << "no exception";
  } catch (const kp::ESystemCallFailed& e) {
    EXPECT_EQ(e.Errno(), ENOENT);
    EXPECT_STREQ(e.what(),
                 "Cannot read settings.xml of 3: open failed: No such file or directory (errno 2)");
  }
  try {
    kp::CheckedCall(openMissing(), [](int error) {
      errno = EBADF;
      return Exception("Cannot read: " + kp::ErrorText(error));
    });
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Cannot read: No such file or directory");
  }
  // Success passes the result through untouched, whatever errno held before.
  errno = EBADF;
  EXPECT_EQ(kp::CheckedCall(5, [](int) { return Exception("unused"); }), 5);
  EXPECT_EQ(kp::CheckedCall(0, "open", "unused {}", 1), 0);
  EXPECT_EQ(kp::CallError(0), 0);
  EXPECT_EQ(kp::CallError(openMissing()), ENOENT);
  EXPECT_EQ(kp::ErrorText(ENOSPC), "No space left on device");
  EXPECT_EQ(kp::ErrorText(100000), "Unknown error 100000");
}

// A child's standard descriptors that cannot be set up (here: a descriptor limit below them)
// stop the start with an error, instead of a child that writes into the caller's output.
TEST(SystemCall, ASpawnWhoseDescriptorsCannotBeSetUpRaisesAndStartsNothing) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer's runtime changes what a descriptor limit of one allows";
#endif
  const int code = testsupport::RunInChild([] {
    const rlimit one{1, 1};  // descriptor 0 only: output and error cannot be redirected
    if (::setrlimit(RLIMIT_NOFILE, &one) != 0) return 10;
    kp::TSpawnOptions o;
    o.Argv = {"/bin/true"};
    o.NullOutput = true;
    int error = 0;
    try {
      const auto pid = kp::Spawn(o, error);
      return pid ? 1 : 2;
    } catch (const kp::ESystemCallFailed& e) {
      return e.Call() == "posix_spawn_file_actions_addopen" && e.Errno() == EBADF ? 0 : 3;
    }
  });
  EXPECT_EQ(code, 0);
}

TEST(Assertion, ComparisonsShowBothValuesTheFileAndTheLine) {
  const std::string name = "Fax";
  struct TCase {
    const char* Name;
    std::function<void()> Assert;
    std::string Shown;  // expected start of the message
  };
  const std::vector<TCase> cases = {
      {"numbers", [] { KIVO_ASSERT_EQ(2 + 2, 5, "Sums differ"); },
       "Sums differ (2 + 2 == 5: 4 vs 5) ("},
      {"text in quotes", [&] { KIVO_ASSERT_EQ(name, "CVFaxClient", "Wrong service"); },
       "Wrong service (name == \"CVFaxClient\": \"Fax\" vs \"CVFaxClient\") ("},
      {"ordering", [] { KIVO_ASSERT_LE(3u, 2u, "Too many pages"); },
       "Too many pages (3u <= 2u: 3 vs 2) ("},
      {"inequality", [] { KIVO_ASSERT_NE(true, true, "Flag must change"); },
       "Flag must change (true != true: true vs true) ("},
      {"null pointer",
       [] {
         const int* p = nullptr;
         KIVO_ASSERT_NE(p, nullptr, "No list given");
       },
       "No list given (p != nullptr: 0x0 vs nullptr) ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    try {
      c.Assert();
      ADD_FAILURE() << "no exception";
    } catch (const EAssertionFailed& e) {
      const std::string m = e.what();
      EXPECT_EQ(m.rfind(c.Shown, 0), 0u) << m;
      EXPECT_NE(m.find("SystemCallTest.cpp, line "), std::string::npos) << m;
    }
  }
  // A comparison that holds raises nothing and evaluates each side once.
  int calls = 0;
  KIVO_ASSERT_GE(++calls, 1, "unused");
  KIVO_ASSERT_GT(3, 2, "unused");
  KIVO_ASSERT_LT(2, 3, "unused");
  EXPECT_EQ(calls, 1);
}

TEST(Assertion, SignedAndUnsignedOperandsCompareByTheirValues) {
  // The usual conversions would turn -1 into the largest unsigned value; the values as written
  // are compared instead. Other operands (floating point, characters, text) compare as before.
  struct TCase {
    const char* Name;
    std::function<void()> Assert;
    const char* Shown;  // nullptr: the comparison holds
  };
  const std::uint32_t largest = 0xffffffffu;
  const std::size_t none = 0;
  const std::vector<TCase> cases = {
      {"negative below unsigned", [] { KIVO_ASSERT_LT(-1, 2u, "unused"); }, nullptr},
      {"negative at most zero", [] { KIVO_ASSERT_LE(-1, 0u, "unused"); }, nullptr},
      {"unsigned above negative", [] { KIVO_ASSERT_GT(1u, -1, "unused"); }, nullptr},
      {"size at least negative", [&] { KIVO_ASSERT_GE(none, -1, "unused"); }, nullptr},
      {"negative is not the largest", [&] { KIVO_ASSERT_NE(-1, largest, "unused"); }, nullptr},
      {"wide negative is not the largest",
       [] { KIVO_ASSERT_NE(std::int64_t{-1}, UINT64_MAX, "unused"); }, nullptr},
      {"negative above unsigned", [] { KIVO_ASSERT_GT(-1, 2u, "Order"); },
       "Order (-1 > 2u: -1 vs 2) ("},
      {"negative equal to the largest", [&] { KIVO_ASSERT_EQ(-1, largest, "Same"); },
       "Same (-1 == largest: -1 vs 4294967295) ("},
      {"unsigned below negative", [&] { KIVO_ASSERT_LT(none, -1, "Below"); },
       "Below (none < -1: 0 vs -1) ("},
      {"floating point", [] { KIVO_ASSERT_LT(0.5, 1, "unused"); }, nullptr},
      {"characters", [] { KIVO_ASSERT_EQ('a', 'b', "Letter"); }, "Letter ('a' == 'b': a vs b) ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    try {
      c.Assert();
      EXPECT_EQ(c.Shown, nullptr) << "no exception";
    } catch (const EAssertionFailed& e) {
      const std::string m = e.what();
      if (c.Shown == nullptr)
        ADD_FAILURE() << m;
      else
        EXPECT_EQ(m.rfind(c.Shown, 0), 0u) << m;
    }
  }
}
