#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "common/OtherUser.h"
#include "common/TestSupport.h"
#include "foundation/KIVO.Processes.Lib.h"
#include "foundation/uKIVOAppUpdateNames.h"
#include "platform/ChildProcess.h"
#include "platform/Exception.h"

using namespace kivo;
using namespace kivo::foundation;
using namespace kivo::platform;

namespace fs = std::filesystem;
using kivo::platform::Spawn;
using kivo::platform::TSpawnOptions;
using kivo::platform::WaitForExit;
using testsupport::TempDir;
using testsupport::WaitFor;

namespace {

const fs::path kHelper = fs::path(CVFAX_BINARY_DIR) / "tests/helpers/cvfax_test_child";

// A copy of the helper under a name no other test uses: tests run side by side, and process
// lookups and terminations by name must only ever find this test's children.
fs::path HelperCopy(const fs::path& dir, const std::string& name) {
  fs::create_directories(dir);
  const fs::path p = dir / name;
  fs::copy_file(kHelper, p, fs::copy_options::overwrite_existing);
  return p;
}

std::string UniqueName(const std::string& stem) {
  return stem + "-" + std::to_string(getpid()) + "-" + std::to_string(std::rand());
}

pid_t Start(const std::vector<std::string>& argv) {
  TSpawnOptions o;
  o.Argv = argv;
  int error = 0;
  const auto pid = Spawn(o, error);
  EXPECT_TRUE(pid) << "spawn failed: " << error;
  return pid.value_or(-1);
}

// Ends a child that a failing test left running.
struct ChildGuard {
  pid_t pid;
  ~ChildGuard() {
    if (pid > 0 && kill(pid, SIGKILL) == 0) WaitForExit(pid);
  }
};

}  // namespace

TEST(ProcessesLibTest, SplitCommandLineFollowsThePlatformQuotingRules) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"", {}},
      {"  a   b\tc ", {"a", "b", "c"}},
      {"\"/opt/my dir/prog\" /INSTALL /SILENT", {"/opt/my dir/prog", "/INSTALL", "/SILENT"}},
      {"a\"b c\"d", {"ab cd"}},
      {"\"\"", {""}},
      {R"(a\\b)", {R"(a\\b)"}},
      {R"(\"x\")", {"\"x\""}},
      {R"("a\\" b)", {R"(a\)", "b"}},
      {R"(a\\\"b)", {R"(a\"b)"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(KIVOProcessesLib::SplitCommandLine(c.line), c.words) << c.line;
}

TEST(ProcessesLibTest, CreateProcessAndWaitReturnsTheExitCode) {
  TempDir dir;
  const fs::path prog = HelperCopy(dir / "with blank", "child");
  for (const int code : {0, 3, 255}) {
    std::uint32_t ret = 12345;
    ASSERT_TRUE(KIVOProcessesLib::CreateProcessAndWait(
        "\"" + prog.string() + "\" exit " + std::to_string(code), KIVOProcessesLib::SW_HIDE, ret));
    EXPECT_EQ(ret, static_cast<std::uint32_t>(code));
  }
  std::uint32_t ret = 0;
  ASSERT_TRUE(KIVOProcessesLib::CreateProcessAndWait({prog.string(), "exit", "7"},
                                                     KIVOProcessesLib::SW_HIDE, ret));
  EXPECT_EQ(ret, 7u);
}

TEST(ProcessesLibTest, CreateProcessAndWaitWithATimeLimitServesTheCallerAndKillsWhatHangs) {
  TempDir dir;
  const fs::path prog = HelperCopy(dir / "with blank", "child");
  int served = 0;
  std::uint32_t ret = 12345;
  bool timedOut = true;
  ASSERT_TRUE(KIVOProcessesLib::CreateProcessAndWait(
      {prog.string(), "sleep", "300"}, KIVOProcessesLib::SW_HIDE, ret, std::chrono::seconds(20),
      [&] { ++served; }, timedOut));
  EXPECT_EQ(ret, 0u);
  EXPECT_FALSE(timedOut);
  EXPECT_GT(served, 0);

  ASSERT_TRUE(KIVOProcessesLib::CreateProcessAndWait(
      {prog.string(), "ignore-term", (dir / "ready").string()}, KIVOProcessesLib::SW_HIDE, ret,
      testsupport::Scaled(std::chrono::milliseconds(300)), {}, timedOut));
  EXPECT_TRUE(timedOut);
  EXPECT_EQ(ret, 128u + SIGKILL);
  EXPECT_FALSE(KIVOProcessesLib::IsProcessRunning(prog.string(), true));

  EXPECT_FALSE(KIVOProcessesLib::CreateProcessAndWait({(dir / "missing").string()},
                                                      KIVOProcessesLib::SW_HIDE, ret,
                                                      std::chrono::seconds(1), {}, timedOut));
  EXPECT_EQ(ret, 2u);
}

TEST(ProcessesLibTest, CreateProcessAndWaitOfAMissingProgramGivesError2) {
  TempDir dir;
  std::uint32_t ret = 0;
  EXPECT_FALSE(KIVOProcessesLib::CreateProcessAndWait((dir / "nothing here").string() + " /INSTALL",
                                                      KIVOProcessesLib::SW_HIDE, ret));
  EXPECT_EQ(ret, 2u);
  EXPECT_FALSE(KIVOProcessesLib::CreateProcessAndWait("", KIVOProcessesLib::SW_HIDE, ret));
  EXPECT_EQ(ret, 2u);
  // An unquoted path with a blank is two words: the first half is run (or not), never guessed.
  const fs::path prog = HelperCopy(dir / "two words", "child");
  EXPECT_FALSE(KIVOProcessesLib::CreateProcessAndWait(prog.string() + " exit 0",
                                                      KIVOProcessesLib::SW_HIDE, ret));
  EXPECT_EQ(ret, 2u);
}

TEST(ProcessesLibTest, ProcessListsAndRunningTestsByNameAndFullPath) {
  TempDir dir;
  const std::string name = UniqueName("cvfaxProc");
  const fs::path prog = HelperCopy(dir / "a", name);
  ChildGuard child{Start({prog.string(), "sleep", "600000"})};

  TKIVOProcessList list;
  ASSERT_TRUE(KIVOProcessesLib::GetProcessList(list, false));
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0].Name, "System Idle Process");
  EXPECT_EQ(list[0].ProcessID, 0u);
  bool seen = false;
  for (const auto& e : list)
    seen |= e.Name == name && e.ProcessID == static_cast<unsigned>(child.pid);
  EXPECT_TRUE(seen);

  ASSERT_TRUE(KIVOProcessesLib::GetProcessList(list, true));
  seen = false;
  for (const auto& e : list)
    seen |= e.Name == prog.string() && e.ProcessID == static_cast<unsigned>(child.pid);
  EXPECT_TRUE(seen);

  ASSERT_TRUE(KIVOProcessesLib::GetProcessListSpecific(prog.string(), list, true));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, prog.string());
  EXPECT_EQ(list[0].ProcessID, 0u);

  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const fs::path elsewhere = dir / "b" / name;  // same file name, another folder
  struct Case {
    std::string file;
    bool full;
    bool running;
  };
  const Case cases[] = {
      {prog.string(), true, true},
      {prog.string(), false, true},
      {elsewhere.string(), false, true},
      {elsewhere.string(), true, false},
      {name, false, true},
      {upper, false, true},
      {(dir / "a" / upper).string(), true, true},
      {name + "x", false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(KIVOProcessesLib::IsProcessRunning(c.file, c.full), c.running)
        << c.file << " full=" << c.full;

  // A program folder reached through a symbolic link names the same program.
  fs::create_directory_symlink(dir / "a", dir / "link");
  EXPECT_TRUE(KIVOProcessesLib::IsProcessRunning((dir / "link" / name).string(), true));
  EXPECT_TRUE(KIVOProcessesLib::TerminateProcess((dir / "link" / name).string(), true));
  EXPECT_EQ(WaitForExit(child.pid), 128 + SIGTERM);
  child.pid = -1;
}

TEST(ProcessesLibTest, TerminateProcessEndsEveryProcessOfTheFile) {
  TempDir dir;
  const fs::path prog = HelperCopy(dir.path(), UniqueName("cvfaxTerm"));
  ChildGuard a{Start({prog.string(), "sleep", "600000"})};
  ChildGuard b{Start({prog.string(), "sleep", "600000"})};
  EXPECT_TRUE(KIVOProcessesLib::TerminateProcess(prog.string(), true));
  EXPECT_EQ(WaitForExit(a.pid), 128 + SIGTERM);
  EXPECT_EQ(WaitForExit(b.pid), 128 + SIGTERM);
  a.pid = b.pid = -1;
  EXPECT_FALSE(KIVOProcessesLib::IsProcessRunning(prog.string(), true));
  // Nothing runs any more: False, nothing raised.
  EXPECT_FALSE(KIVOProcessesLib::TerminateProcess(prog.string(), true));
  EXPECT_FALSE(KIVOProcessesLib::TerminateProcess((dir / "never-ran").string(), false));
}

TEST(ProcessesLibTest, TerminateProcessKillsAProgramThatIgnoresSigterm) {
  TempDir dir;
  const fs::path prog = HelperCopy(dir.path(), UniqueName("cvfaxStubborn"));
  const fs::path ready = dir / "ready";
  ChildGuard child{Start({prog.string(), "ignore-term", ready.string()})};
  ASSERT_TRUE(WaitFor([&] { return fs::exists(ready); }));
  EXPECT_TRUE(KIVOProcessesLib::TerminateProcess(prog.filename().string(), false,
                                                 std::chrono::milliseconds(200)));
  EXPECT_EQ(WaitForExit(child.pid), 128 + SIGKILL);
  child.pid = -1;
}

TEST(ProcessesLibTest, TerminateProcessSparesItsOwnProcessAndItsParent) {
  // The parent runs the same file as the child, which asks to end every process of that file:
  // both must survive, and with nothing ended the answer is False.
  TempDir dir;
  const fs::path prog = HelperCopy(dir.path(), UniqueName("cvfaxSelf"));
  const fs::path result = dir / "result";
  std::uint32_t code = 1;
  ASSERT_TRUE(KIVOProcessesLib::CreateProcessAndWait(
      {prog.string(), "parent-of", prog.string(), "terminate", prog.string(), result.string()},
      KIVOProcessesLib::SW_HIDE, code));
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(testsupport::ReadFile(result), "False");
}

class SemaphoreTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("CVFAX_LOCK_DIR", locks_.path().c_str(), 1); }
  void TearDown() override { unsetenv("CVFAX_LOCK_DIR"); }
  TempDir locks_;
};

TEST_F(SemaphoreTest, TwiceInOneProcess) {
  const std::string name = "Global\\CVFaxClient/one";  // separators stay inside the lock's name
  EXPECT_FALSE(KIVOProcessesLib::IsAppRunning(name));
  auto first = KIVOProcessesLib::RegisterAppRunning(name);
  ASSERT_GE(first->Handle, 0);
  EXPECT_TRUE(KIVOProcessesLib::IsAppRunning(name));
  try {
    KIVOProcessesLib::RegisterAppRunning(name);
    FAIL() << "second registration succeeded";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Semaphore already exists: " + name);
  }
  EXPECT_TRUE(KIVOProcessesLib::IsAppRunning(name));
  KIVOProcessesLib::UnregisterAppRunning(*first);
  EXPECT_FALSE(KIVOProcessesLib::IsAppRunning(name));
  auto again = KIVOProcessesLib::RegisterAppRunning(name);
  EXPECT_GE(again->Handle, 0);
  // The lock file stays inside the lock folder whatever the name holds.
  for (const auto& e : fs::directory_iterator(locks_.path()))
    EXPECT_EQ(e.path().parent_path(), locks_.path());
}

// A look at a program's lock (IsAppRunning, a shared hold of a moment) on another thread never
// makes a start fail as "already running": a start that meets only this user's looks waits for
// them to end.
TEST_F(SemaphoreTest, ALookAtTheLockNeverRefusesAStart) {
  const std::string name = "CVFaxClient";
  std::atomic<bool> done{false};
  std::atomic<long> looks{0};
  std::thread looker([&] {
    while (!done) {
      (void)KIVOProcessesLib::IsAppRunning(name);
      ++looks;
    }
  });
  int refused = 0;
  for (int i = 0; i < 2000; ++i) {
    try {
      auto sem = KIVOProcessesLib::RegisterAppRunning(name);
      KIVOProcessesLib::UnregisterAppRunning(*sem);
    } catch (const Exception& e) {
      if (++refused == 1) ADD_FAILURE() << "start " << i << ": " << e.what();
    }
  }
  done = true;
  looker.join();
  EXPECT_EQ(refused, 0);
  EXPECT_GT(looks.load(), 0);
}

TEST_F(SemaphoreTest, AcrossProcessesAndReleasedWhenTheHolderDies) {
  const std::string name = "CVFaxClientUpd";
  const fs::path ready = locks_ / "ready";
  ChildGuard holder{Start({kHelper.string(), "hold-lock", name, ready.string()})};
  ASSERT_TRUE(WaitFor([&] { return fs::exists(ready); }));
  EXPECT_TRUE(KIVOProcessesLib::IsAppRunning(name));
  EXPECT_THROW(KIVOProcessesLib::RegisterAppRunning(name), Exception);
  kill(holder.pid, SIGKILL);
  WaitForExit(holder.pid);
  holder.pid = -1;
  EXPECT_FALSE(KIVOProcessesLib::IsAppRunning(name));
  EXPECT_NO_THROW(KIVOProcessesLib::RegisterAppRunning(name));
}

// A process whose main thread has ended while another still runs is a zombie to /proc, yet it
// still holds its files, and its lock with them: it counts as alive until its last thread ends,
// and only then can the lock be taken (a service restarted at once after a SIGKILL found its
// lock held when a zombie counted as ended).
TEST_F(SemaphoreTest, AProcessCountsAsEndedOnlyWhenItsLastThreadHasEnded) {
  const std::string name = "CVFaxClient";
  const fs::path ready = locks_ / "ready";
  ChildGuard holder{Start({kHelper.string(), "leader-leaves", name, ready.string()})};
  ASSERT_TRUE(WaitFor([&] { return fs::exists(ready); }));
  const auto stateOf = [&] {
    const std::string stat = testsupport::ReadFile("/proc/" + std::to_string(holder.pid) + "/stat");
    return stat.substr(stat.rfind(')') + 2, 1);
  };
  ASSERT_TRUE(WaitFor([&] { return stateOf() == "Z"; }));
  const auto started = ProcessStartTime(holder.pid);
  ASSERT_TRUE(started);
  EXPECT_TRUE(IsProcessAlive(holder.pid));
  EXPECT_TRUE(IsProcessAlive(holder.pid, started));
  EXPECT_TRUE(KIVOProcessesLib::IsAppRunning(name));
  EXPECT_THROW(KIVOProcessesLib::RegisterAppRunning(name), Exception);

  ASSERT_EQ(kill(holder.pid, SIGUSR1), 0);
  ASSERT_TRUE(WaitFor([&] { return !IsProcessAlive(holder.pid, started); }));
  // Ended, not yet reaped: the lock is free.
  EXPECT_FALSE(KIVOProcessesLib::IsAppRunning(name));
  EXPECT_NO_THROW(KIVOProcessesLib::RegisterAppRunning(name));
  WaitForExit(holder.pid);
  holder.pid = -1;
}

TEST_F(SemaphoreTest, ALockPathThatIsNotARegularFileIsRefused) {
  // Something else in the lock file's place would void the guard: the lock is refused instead.
  const std::string name = "CVFaxClientAdmin";
  const fs::path lock = locks_ / "cvfax-CVFaxClientAdmin.lock";
  fs::create_directory(lock);
  EXPECT_THROW(KIVOProcessesLib::RegisterAppRunning(name), Exception);
  EXPECT_FALSE(KIVOProcessesLib::IsAppRunning(name));
  fs::remove(lock);
  fs::create_symlink(locks_ / "elsewhere", lock);
  EXPECT_THROW(KIVOProcessesLib::RegisterAppRunning(name), Exception);
  EXPECT_FALSE(fs::exists(locks_ / "elsewhere"));
  fs::remove(lock);
  EXPECT_NO_THROW(KIVOProcessesLib::RegisterAppRunning(name));
}

TEST_F(SemaphoreTest, ALockFolderOthersCanWriteInIsRefusedAndANewOneIsClosed) {
  fs::permissions(locks_.path(), fs::perms(01777));  // as /run/lock is
  try {
    KIVOProcessesLib::RegisterAppRunning("CVFaxClient");
    FAIL() << "a world-writable lock folder was used";
  } catch (const Exception& e) {
    EXPECT_NE(e.Message().find("writable by group or others"), std::string::npos) << e.Message();
  }
  fs::permissions(locks_.path(), fs::perms(0700));
  const fs::path fresh = locks_ / "fresh";
  setenv("CVFAX_LOCK_DIR", fresh.c_str(), 1);
  EXPECT_EQ(KIVOProcessesLib::SemaphoreDirectory(), fresh);
  EXPECT_EQ(fs::status(fresh).permissions(), fs::perms(geteuid() == 0 ? 0755 : 0700));
  EXPECT_NO_THROW(KIVOProcessesLib::RegisterAppRunning("CVFaxClient"));
}

// The lock folder follows the state folder's rule: nothing on its way that others can change,
// and no link in its place, however it is named.
TEST_F(SemaphoreTest, ALockFolderInAFolderOthersCanChangeOrBehindALinkIsRefused) {
  const fs::path shared = locks_ / "shared";
  fs::create_directories(shared / "locks");
  fs::permissions(shared / "locks", fs::perms(0700));
  fs::create_directory_symlink(shared / "locks", locks_ / "link");
  struct TCase {
    std::string what;
    fs::path dir;
    fs::perms sharedMode;
    std::string reason;
  };
  for (const auto& c :
       {TCase{"a parent all can write in", shared / "locks", fs::perms(0777),
              "others can change it"},
        TCase{"a link", locks_ / "link", fs::perms(0700), "not a folder"},
        TCase{"a link named with a trailing slash", fs::path((locks_ / "link").string() + "/"),
              fs::perms(0700), "not a folder"}}) {
    SCOPED_TRACE(c.what);
    fs::permissions(shared, c.sharedMode);
    setenv("CVFAX_LOCK_DIR", c.dir.c_str(), 1);
    try {
      KIVOProcessesLib::RegisterAppRunning("CVFaxClient");
      ADD_FAILURE() << "a lock was taken in " << c.dir;
    } catch (const Exception& e) {
      EXPECT_NE(e.Message().find("Refusing the lock folder"), std::string::npos) << e.Message();
      EXPECT_NE(e.Message().find(c.reason), std::string::npos) << e.Message();
    }
  }
  fs::permissions(shared, fs::perms(0700));
  setenv("CVFAX_LOCK_DIR", (shared / "locks").c_str(), 1);
  EXPECT_NO_THROW(KIVOProcessesLib::RegisterAppRunning("CVFaxClient"));
}

// Only another holder gives "Semaphore already exists"; a lock that cannot be taken at all is an
// error naming its path and the reason, and the program never goes on without its guard.
TEST_F(SemaphoreTest, ALockThatCannotBeTakenIsAnErrorNamingItsPath) {
  // A lock folder whose parent is missing.
  const fs::path missing = locks_ / "gone" / "locks";
  setenv("CVFAX_LOCK_DIR", missing.c_str(), 1);
  try {
    KIVOProcessesLib::RegisterAppRunning("CVFaxClient");
    FAIL() << "registered without a lock";
  } catch (const ESemaphoreExists& e) {
    FAIL() << "taken for a held lock: " << e.what();
  } catch (const Exception& e) {
    EXPECT_NE(e.Message().find(missing.string()), std::string::npos) << e.Message();
    EXPECT_NE(e.Message().find("No such file or directory"), std::string::npos) << e.Message();
  }

  // A user who may not open the lock file (left by root in the user's own lock folder).
  if (geteuid() != 0) GTEST_SKIP() << "changing to another user needs root";
  fs::permissions(locks_.path(), fs::perms(0711));
  const fs::path own = locks_ / "nobody";
  fs::create_directory(own);
  const uid_t nobody = 65534;
  ASSERT_EQ(::chown(own.c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chmod(own.c_str(), 0700), 0);
  testsupport::WriteFile(own / "cvfax-CVFaxClient.lock", "");
  const std::string lockFile = (own / "cvfax-CVFaxClient.lock").string();
  const int code = testsupport::RunInChild([&] {
    setenv("CVFAX_LOCK_DIR", own.c_str(), 1);
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) return 10;
    try {
      KIVOProcessesLib::RegisterAppRunning("CVFaxClient");
      return 1;  // went on without the guard
    } catch (const ESemaphoreExists&) {
      return 2;
    } catch (const Exception& e) {
      const std::string m = e.Message();
      return m.find(lockFile) != std::string::npos &&
                     m.find("Permission denied") != std::string::npos
                 ? 0
                 : 3;
    }
  });
  EXPECT_EQ(code, 0);
}

// No other local user can hold a program's lock: a lock file that they could open, as older
// versions made them (0644), is replaced while they hold it (and while a child keeps the
// descriptor of theirs that took it and has ended), the client and the updater take their locks,
// and the new file is root's alone.
TEST_F(SemaphoreTest, AnotherUserCannotHoldAProgramsLock) {
  if (geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
  fs::permissions(locks_.path(), fs::perms(0755));  // theirs to reach, not to write in
  for (const std::string& name : {std::string("CVFaxClient"), UpdaterLockName("/opt/cvfax")}) {
    SCOPED_TRACE(name);
    const fs::path file = KIVOProcessesLib::SemaphoreDirectory() / ("cvfax-" + name + ".lock");
    for (const bool takerGone : {false, true}) {
      SCOPED_TRACE(takerGone ? "the taker has ended" : "the taker holds it");
      testsupport::WriteFile(file, "");
      fs::permissions(file, fs::perms(0644));
      testsupport::TOtherUsersLock theirs(file, takerGone);
      ASSERT_TRUE(theirs.Holds());
      EXPECT_FALSE(KIVOProcessesLib::IsAppRunning(name));
      std::unique_ptr<TKIVOProcessesLibSemaphore> ours;
      try {
        ours = KIVOProcessesLib::RegisterAppRunning(name);
      } catch (const Exception& e) {
        FAIL() << "another user's lock kept the program from starting: " << e.what();
      }
      EXPECT_TRUE(KIVOProcessesLib::IsAppRunning(name));
      struct stat st {};
      ASSERT_EQ(::lstat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(st.st_uid, 0u);
      // Nor can they take the new one, while it is held or after.
      EXPECT_FALSE(testsupport::TOtherUsersLock(file).Holds());
      KIVOProcessesLib::UnregisterAppRunning(*ours);
      EXPECT_FALSE(testsupport::TOtherUsersLock(file).Holds());
    }
    // A lock of root's that a process of another user holds (a root process took it, then
    // became that user) is never taken for another instance: the error names the holder.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      auto sem = KIVOProcessesLib::RegisterAppRunning(name);
      if (::setgid(testsupport::kOtherUser) != 0 || ::setuid(testsupport::kOtherUser) != 0)
        ::_exit(1);
      (void)!::write(ready[1], "x", 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    ChildGuard holder{child};
    char mark = 0;
    ASSERT_EQ(::read(ready[0], &mark, 1), 1);
    ::close(ready[0]);
    EXPECT_FALSE(KIVOProcessesLib::IsAppRunning(name));
    try {
      KIVOProcessesLib::RegisterAppRunning(name);
      ADD_FAILURE() << "took a lock another user holds";
    } catch (const ESemaphoreExists& e) {
      ADD_FAILURE() << "taken for another instance: " << e.what();
    } catch (const Exception& e) {
      EXPECT_NE(e.Message().find(file.string() + " is held by process " + std::to_string(child)),
                std::string::npos)
          << e.Message();
      EXPECT_NE(e.Message().find("of user 65534"), std::string::npos) << e.Message();
    }
  }
}

class RunExecutableTest : public ::testing::Test {
 protected:
  // A stand-in xdg-open first on PATH that records what it was asked to open.
  void SetUp() override {
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    testsupport::WriteFile(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" +
                                                 (dir_ / "opened.tmp").string() + "\"\nmv \"" +
                                                 (dir_ / "opened.tmp").string() + "\" \"" +
                                                 opened().string() + "\"\n");
    chmod((bin / "xdg-open").c_str(), 0755);
    setenv("PATH", (bin.string() + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", oldPath_.c_str(), 1); }
  fs::path opened() const { return dir_ / "opened"; }
  TempDir dir_;
  std::string oldPath_;
};

TEST_F(RunExecutableTest, StartsAProgramWithItsParametersInTheStartFolder) {
  const fs::path prog = HelperCopy(dir_ / "prog", "child");
  const fs::path out = dir_ / "args";
  ASSERT_TRUE(KIVOProcessesLib::RunExecutable(0, prog.string(),
                                              "write-args \"" + out.string() + "\" \"a b\" -c",
                                              dir_.path().string(), KIVOProcessesLib::SW_SHOW));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(out); }));
  EXPECT_EQ(testsupport::ReadFile(out),
            "arg:a b\narg:-c\ncwd:" + fs::canonical(dir_.path()).string() + "\n");
}

TEST_F(RunExecutableTest, DocumentsAndUrlsGoToXdgOpen) {
  const fs::path doc = dir_ / "-report.html";
  testsupport::WriteFile(doc, "<p>help</p>");
  ASSERT_TRUE(KIVOProcessesLib::RunExecutable(0, "-report.html", "", dir_.path().string(),
                                              KIVOProcessesLib::SW_SHOW));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(opened()); }));
  EXPECT_EQ(testsupport::ReadFile(opened()), (dir_.path() / "-report.html").string() + "\n");
  fs::remove(opened());

  KIVOProcessesLib::OpenWebsite("https://127.0.0.1:8099/BIN?a=1&b=2");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(opened()); }));
  EXPECT_EQ(testsupport::ReadFile(opened()), "https://127.0.0.1:8099/BIN?a=1&b=2\n");

  EXPECT_FALSE(KIVOProcessesLib::RunExecutable(0, (dir_ / "missing.pdf").string(), "", "",
                                               KIVOProcessesLib::SW_SHOW));
}
