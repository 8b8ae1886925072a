// Checked system calls and assertions that show the values they compared.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "platform/Assert.h"
#include "platform/ChildProcess.h"
#include "platform/SystemCall.h"

using namespace kivo;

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
