// A process that cannot be looked at (its /proc/<pid>/stat cannot be opened for want of a
// descriptor) is not an ended one: the look raises, and the local service manager neither reads a
// running service as stopped nor starts one it could not record.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "CallFaults.h"
#include "common/TestSupport.h"
#include "foundation/uKIVOLib.h"
#include "platform/ChildProcess.h"
#include "platform/LocalServiceManager.h"
#include "platform/SystemCall.h"

namespace {

using namespace kivo;
using namespace kivo::platform;
namespace fs = std::filesystem;

constexpr const char* kStatFiles = "/proc/*/stat";

// Processes whose command line holds `word`.
int CountProcessesWith(const std::string& word) {
  int count = 0;
  for (const pid_t pid : ListProcessIds()) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    const std::string line{std::istreambuf_iterator<char>(in), {}};
    if (line.find(word) != std::string::npos && IsProcessAlive(pid)) ++count;
  }
  return count;
}

TEST(ProcessLook, OnlyAProcessThatIsNotThereReadsAsEnded) {
  const pid_t self = ::getpid();
  for (const int error : {EMFILE, ENFILE, EACCES, EIO}) {
    SCOPED_TRACE(ErrorText(error));
    callfaults::FailOpensOf(kStatFiles, error);
    try {
      IsProcessAlive(self);
      ADD_FAILURE() << "a process that could not be looked at read as alive or ended";
    } catch (const ESystemCallFailed& e) {
      EXPECT_EQ(e.Call(), "open");
      EXPECT_EQ(e.Errno(), error);
      EXPECT_NE(std::string(e.what()).find("Cannot look at process " + std::to_string(self)),
                std::string::npos)
          << e.what();
    }
    callfaults::FailOpensOf(kStatFiles, error);
    EXPECT_THROW(ProcessStartTime(self), ESystemCallFailed);
  }
  callfaults::FailOpensOf(kStatFiles, ENOENT);
  EXPECT_FALSE(IsProcessAlive(self));
  callfaults::FailOpensOf(kStatFiles, ENOENT);
  EXPECT_FALSE(ProcessStartTime(self));
  callfaults::ClearFaults();
  EXPECT_TRUE(IsProcessAlive(self));
}

TEST(ProcessLook, TheServiceManagerNeverTakesALookThatFailedForAnEnd) {
  testsupport::TempDir dir;
  TLocalServiceManager manager(dir / "state");
  // A word no other process's command line holds: the sleep's length in seconds.
  const std::string word = std::to_string(86000 + ::getpid() % 399);
  for (const char* name : {"Running", "Fresh"}) {
    TServiceRegistration r;
    r.Name = name;
    r.Program = "/bin/sleep";
    r.Arguments = {word};
    manager.Install(r);
  }
  ASSERT_TRUE(manager.Start("Running").Accepted);
  const auto running = manager.LiveRecord("Running");
  ASSERT_TRUE(running);
  ASSERT_NE(running->Status.State(), TServiceState::Stopped);

  {
    SCOPED_TRACE("a query and a stop raise, and the service runs on as recorded");
    callfaults::FailOpensOf(kStatFiles, EMFILE);
    EXPECT_THROW(manager.Query("Running"), ESystemCallFailed);
    callfaults::FailOpensOf(kStatFiles, EMFILE);
    EXPECT_THROW(manager.Stop("Running"), ESystemCallFailed);
    callfaults::FailOpensOf(kStatFiles, EMFILE);
    EXPECT_THROW(manager.List(TServiceListFilter::All), ESystemCallFailed);
    callfaults::ClearFaults();
    EXPECT_TRUE(IsProcessAlive(running->Pid, running->PidStartTime));
    const auto after = ReadLocalServiceStatus(dir / "state", "Running");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->Status.CurrentState, running->Status.CurrentState);
    EXPECT_EQ(after->StopRequestedMs, 0u);
  }
  {
    SCOPED_TRACE("a start that cannot look at its new process ends it and fails");
    callfaults::FailOpensOf(kStatFiles, EMFILE);
    EXPECT_THROW(manager.Start("Fresh"), ESystemCallFailed);
    callfaults::ClearFaults();
    EXPECT_EQ(manager.Query("Fresh")->State(), TServiceState::Stopped);
    EXPECT_EQ(CountProcessesWith(word), 1) << "only the first service's process runs";
  }
  ASSERT_TRUE(manager.Stop("Running").Accepted);
  EXPECT_TRUE(testsupport::WaitFor(
      [&] { return manager.Query("Running")->State() == TServiceState::Stopped; }));
}

// Whether a file is in use is asked before an update replaces it: a process that could not be
// looked into (its descriptors or its mappings not to be opened or read, for want of a descriptor,
// an I/O error, no memory) may hold it, so the look raises; only a process that has ended
// meanwhile (ENOENT, ESRCH) or that this user may not look into at all (EACCES, EPERM) is passed
// over.
TEST(ProcessLook, AProcessThatCannotBeLookedIntoIsNoProofThatAFileIsFree) {
  testsupport::TempDir dir;
  const std::string file = (dir / "program").string();
  testsupport::WriteFile(file, "data");
  struct TCase {
    const char* Name;
    std::function<void(int)> Arm;
  };
  const std::vector<TCase> cases = {
      {"the descriptors not opened",
       [](int error) { callfaults::FailOpensOf("/proc/*/fd", error); }},
      {"the mappings not opened",
       [](int error) { callfaults::FailOpensOf("/proc/*/maps", error); }},
      {"the mappings not read", [](int error) { callfaults::FailReadsOf("/proc/*/maps", error); }},
  };
  for (const auto& c : cases) {
    for (const int error : {EMFILE, EIO, ENOMEM}) {
      SCOPED_TRACE(std::string(c.Name) + ": " + ErrorText(error));
      c.Arm(error);
      try {
        foundation::KIVOLib::IsFileInUse(file);
        ADD_FAILURE() << "a process that could not be looked into read as not using the file";
      } catch (const ESystemCallFailed& e) {
        EXPECT_EQ(e.Errno(), error) << e.what();
      }
      callfaults::ClearFaults();
    }
    for (const int error : {ENOENT, ESRCH, EACCES}) {
      SCOPED_TRACE(std::string(c.Name) + ", passed over: " + ErrorText(error));
      c.Arm(error);
      EXPECT_FALSE(foundation::KIVOLib::IsFileInUse(file));
      callfaults::ClearFaults();
    }
  }
}

}  // namespace
