// A child's time limit bounds the whole run: the reading of its output and the wait for its end.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "CallFaults.h"
#include "common/TestSupport.h"
#include "foundation/KIVO.Processes.Lib.h"
#include "platform/ChildProcess.h"
#include "platform/SystemCall.h"

namespace {

using namespace kivo;
using namespace kivo::platform;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child that outlives any limit below by far unless it is killed.
std::string LongSleep() {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(testsupport::Scaled(60s)).count());
}

TEST(RunAndCapture, TheLimitBoundsAChildThatClosedItsOutput) {
  const auto limit = testsupport::Scaled(1000ms);
  const auto start = Clock::now();
  const auto r = RunAndCapture(
      {"/bin/sh", "-c", "echo said; exec >&- 2>&-; exec sleep " + LongSleep()}, {}, limit);
  const auto took = Clock::now() - start;
  EXPECT_TRUE(r.TimedOut);
  EXPECT_FALSE(r.Unreaped);
  EXPECT_EQ(r.ExitCode, 128 + SIGKILL);
  EXPECT_EQ(r.Output, "said\n");
  EXPECT_LT(took, testsupport::Scaled(30s)) << "the child's sleep was waited out";
}

TEST(RunAndCapture, AChildThatEndsInTimeIsNotCutOff) {
  const auto r = RunAndCapture({"/bin/sh", "-c", "exec >&-; echo err >&2; exit 3"}, {},
                               testsupport::Scaled(20s));
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, 3);
  EXPECT_EQ(r.Errors, "err\n");
}

TEST(RunAndCapture, AFailedWaitForTheOutputIsAnErrorAndTheLimitStillHolds) {
  const auto start = Clock::now();
  callfaults::FailNextPoll(ENOMEM);
  try {
    RunAndCapture({"/bin/sh", "-c", "exec sleep " + LongSleep()}, {}, testsupport::Scaled(1000ms));
    ADD_FAILURE() << "a run whose output could not be read read as a finished one";
  } catch (const ESystemCallFailed& e) {
    EXPECT_EQ(e.Call(), "poll");
    EXPECT_EQ(e.Errno(), ENOMEM);
    EXPECT_NE(std::string(e.what()).find("Cannot read the output of /bin/sh"), std::string::npos)
        << e.what();
  }
  callfaults::ClearFaults();
  EXPECT_LT(Clock::now() - start, testsupport::Scaled(30s)) << "the child's sleep was waited out";
}

// A child that does not end by the kill at the time limit (in an uninterruptible sleep: here the
// kill is dropped) holds the caller no longer than the bounded reap after it.
TEST(CreateProcessAndWait, AChildThatOutlivesItsKillDoesNotHoldTheCaller) {
  using foundation::KIVOProcessesLib;
  testsupport::TempDir dir;
  const auto pidFile = dir / "pid";
  std::uint32_t ret = 0;
  bool timedOut = false;
  const auto start = Clock::now();
  callfaults::DropKills(SIGKILL);
  ASSERT_TRUE(KIVOProcessesLib::CreateProcessAndWait(
      {"/bin/sh", "-c", "echo $$ > '" + pidFile.string() + "'; exec sleep " + LongSleep()},
      KIVOProcessesLib::SW_HIDE, ret, testsupport::Scaled(500ms), {}, timedOut));
  const auto took = Clock::now() - start;
  callfaults::ClearFaults();
  EXPECT_TRUE(timedOut);
  EXPECT_EQ(ret, 128u + SIGKILL);
  EXPECT_LT(took, testsupport::Scaled(30s)) << "the child's sleep was waited out";
  // The kill that got through ends it, and the reap left behind takes it.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    return std::filesystem::exists(pidFile) &&
           testsupport::ReadFile(pidFile).find('\n') != std::string::npos;
  }));
  const pid_t pid = std::stoi(testsupport::ReadFile(pidFile));
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(testsupport::WaitFor([&] { return ::kill(pid, 0) != 0; }));
}

}  // namespace
