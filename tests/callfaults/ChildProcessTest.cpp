// A child's time limit bounds the whole run: the reading of its output and the wait for its end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// A look for the child's end that fails is no end: the time limit still holds, and the child is
// killed at it.
TEST(CreateProcessAndWait, AFailedLookForTheEndIsNoEnd) {
  using foundation::KIVOProcessesLib;
  std::uint32_t ret = 0;
  bool timedOut = false;
  const auto start = Clock::now();
  callfaults::FailNextPoll(ENOMEM);
  ASSERT_TRUE(KIVOProcessesLib::CreateProcessAndWait({"/bin/sh", "-c", "exec sleep " + LongSleep()},
                                                     KIVOProcessesLib::SW_HIDE, ret,
                                                     testsupport::Scaled(500ms), {}, timedOut));
  const auto took = Clock::now() - start;
  callfaults::ClearFaults();
  EXPECT_TRUE(timedOut);
  EXPECT_EQ(ret, 128u + SIGKILL);
  EXPECT_LT(took, testsupport::Scaled(30s)) << "the child's sleep was waited out";
}

// The threads of this process ("Threads:" of /proc/self/status).
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Children that outlive their kill (here the kills are dropped, as to children in an
// uninterruptible sleep) wait for one reaper thread, at most kMaxPendingReaps of them: one more is
// left unreaped, and the notes say so. Once they end, the reaper reaps its own and none other.
TEST(KillChild, ChildrenThatOutliveTheKillWaitForOneReaperUpToItsCap) {
  std::mutex notesMutex;
  std::vector<std::string> notes;
  SetChildProcessNotes([&](const std::string& text) {
    std::lock_guard lock(notesMutex);
    notes.push_back(text);
  });
  ASSERT_TRUE(testsupport::WaitFor([] { return PendingReaps() == 0; }));
  std::vector<pid_t> pids;
  for (std::size_t i = 0; i < kMaxPendingReaps + 1; ++i) {
    TSpawnOptions o;
    o.Argv = {"sleep", LongSleep()};
    int error = 0;
    const auto pid = Spawn(o, error);
    ASSERT_TRUE(pid) << ErrorText(error);
    pids.push_back(*pid);
  }
  // Killed side by side, so their 2 s waits pass together.
  std::atomic<int> unreaped{0};
  std::vector<std::thread> killers;
  for (const pid_t pid : pids)
    killers.emplace_back([&unreaped, pid] {
      callfaults::DropKills(SIGKILL);
      if (!KillChild(pid)) ++unreaped;
    });
  for (auto& t : killers) t.join();
  const int threads = ThreadCount();
  EXPECT_EQ(unreaped, static_cast<int>(pids.size()));
  EXPECT_EQ(PendingReaps(), kMaxPendingReaps);
  {
    std::lock_guard lock(notesMutex);
    EXPECT_EQ(notes.size(), pids.size());
    const auto left = std::count_if(notes.begin(), notes.end(), [](const std::string& n) {
      return n.find(
                 "wait to be reaped already (the most there may be): it is left unreaped "
                 "until this process ends") != std::string::npos;
    });
    EXPECT_EQ(left, 1) << ::testing::PrintToString(notes);
  }

  // The kills get through now: the reaper reaps the children on its list and ends.
  for (const pid_t pid : pids) ::kill(pid, SIGKILL);
  ASSERT_TRUE(testsupport::WaitFor([] { return PendingReaps() == 0; }));
  EXPECT_TRUE(testsupport::WaitFor([&] { return ThreadCount() == threads - 1; }))
      << "one reaper for them all, ended with its list";
  // The one left over is still this process's child, unreaped: the test reaps it.
  int leftOver = 0;
  for (const pid_t pid : pids) {
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid) ++leftOver;
  }
  EXPECT_EQ(leftOver, 1);
  SetChildProcessNotes(nullptr);
}

}  // namespace
