// An update that fails in the middle is rolled back: afterwards the program folder is as before
// (byte for byte, staging folder included), the services run, the installed manifest is the old
// one, no journal or backup is left, and the update is recorded as refused. The update service
// runs in the test process against real services of the local service manager.
#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include "UpdaterTestSupport.h"
#include "platform/Exception.h"

using namespace kivo;
using namespace kivo::platform;

using namespace updatertest;
using kivo::updater::TKIVOAppUpdateService;

namespace {

// The new manifest stops CVFaxTest, deletes obsolete.txt and restarts CVFaxTest, so a roll-back
// has to bring back a deleted file, undo a replaced and a created one, and restart the old
// service.
const std::string kOldManifest = MakeManifest({.Version = "1"});
const std::string kNewManifest = MakeManifest(
    {.Stop = {"CVFaxTest"}, .Delete = {"obsolete.txt"}, .RestartServices = {"CVFaxTest"}});

// Arrange is applied to the service before BeginUpdate; Expected may hold "<app>", which stands
// for the program folder; SamePid means the service must never have been stopped, so its first
// process still runs.
struct FailureCase {
  const char* Name;
  bool HoldStop = false;   // the service will not stop
  std::string NewService;  // staged program; empty: build 2
  std::function<void(TKIVOAppUpdateService&)> Arrange;
  std::string Expected;  // the reason in the "EXCEPTION: " line
  bool SamePid = false;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.Name;
}

// Fails the update at exactly one step: the step hook throws when it is given that step's name,
// e.g. "backup data1.txt".
std::function<void(TKIVOAppUpdateService&)> FailAt(const std::string& step) {
  return [step](TKIVOAppUpdateService& s) {
    s.SetStepHook([step](const std::string& at) {
      if (at == step) throw Exception("disk full at " + at);
    });
  };
}

class UpdateFailure : public UpdateFolder, public testing::WithParamInterface<FailureCase> {};

}  // namespace

TEST_P(UpdateFailure, RollsBackToTheOldInstallationWithItsServicesRunning) {
  const FailureCase& c = GetParam();
  InstallService("CVFaxTest", c.HoldStop);
  testsupport::WriteFile(app_ / "data1.txt", "old 1");
  testsupport::WriteFile(app_ / "obsolete.txt", "obsolete");
  testsupport::WriteFile(app_ / "manifest.xml", kOldManifest);
  const std::string newService =
      c.NewService.empty() ? testsupport::ReadFile(kServiceV2) : c.NewService;
  Stage({{"CVFaxTest", {newService, fs::perms(0755)}},
         {"data1.txt", {"new 1", fs::perms(0644)}},
         {"data3.txt", {"new 3", fs::perms(0644)}}},
        kNewManifest);
  // The pid of the running service, to tell afterwards whether the same process is still running.
  const auto pid = Marker("CVFaxTest")->first;
  // Taken after staging, so the comparison takes in the staging folder as well.
  const std::string before = FolderImage();

  int held = -1;
  TKIVOAppUpdateService service(app_.string());
  // A service that will not stop is given 1500 ms, scaled by testsupport::Scaled, so that case
  // fails quickly; the others have up to 20000 ms.
  service.SetServiceWaitLimit(
      testsupport::Scaled(std::chrono::milliseconds(c.HoldStop ? 1500 : 20000)));
  service.SetLockedFileWait(2, std::chrono::milliseconds(10));
  if (c.Arrange) c.Arrange(service);
  // Only FileHeldOpen keeps data1.txt open for reading during the whole update; the descriptor is
  // closed after it.
  if (std::string(c.Name) == "FileHeldOpen") held = ::open((app_ / "data1.txt").c_str(), O_RDONLY);
  EXPECT_THROW(service.BeginUpdate("", nullptr), std::exception);
  if (held >= 0) ::close(held);

  EXPECT_EQ(FolderImage(), before);
  EXPECT_EQ(testsupport::ReadFile(app_ / "manifest.xml"), kOldManifest);
  EXPECT_TRUE(NoLeftovers());
  std::string expected = c.Expected;
  // "<app>" has 5 characters and is replaced with the folder path, e.g. giving "File is still
  // locked and cannot be updated: /tmp/d/app/data1.txt".
  if (const auto at = expected.find("<app>"); at != std::string::npos)
    expected.replace(at, 5, app_.string());
  EXPECT_EQ(LastLogLine(), "EXCEPTION: Exception - " + expected);
  const std::string record = testsupport::ReadFile(app_ / "$APPUPDATE$.refused");
  EXPECT_NE(record.find("Digest="), std::string::npos);
  EXPECT_NE(record.find("Reason=" + expected), std::string::npos);
  // When the stop failed, the first process must still run and still be in the running marker; in
  // every other case the service was stopped and must run build 1 again after the roll-back.
  if (c.SamePid) {
    EXPECT_TRUE(manager_->Query("CVFaxTest")->State() != kp::TServiceState::Stopped);
    EXPECT_EQ(testsupport::ReadFile(markers_ / "CVFaxTest.running").substr(0, pid.size()), pid);
  } else {
    EXPECT_TRUE(RunsBuild("CVFaxTest", "1"));
  }
}

// RestartFails stages a program that exits with 3, so the files are installed but the restart
// fails and all of it is rolled back.
INSTANTIATE_TEST_SUITE_P(
    Table, UpdateFailure,
    testing::Values(
        FailureCase{"ServiceWillNotStop", true, {}, {}, "Could not stop service: CVFaxTest", true},
        FailureCase{"FileHeldOpen",
                    false,
                    {},
                    {},
                    "File is still locked and cannot be updated: <app>/data1.txt"},
        FailureCase{"CopyFailsAtFile0",
                    false,
                    {},
                    FailAt("copied CVFaxTest"),
                    "disk full at copied CVFaxTest"},
        FailureCase{"CopyFailsAtFile1",
                    false,
                    {},
                    FailAt("backup data1.txt"),
                    "disk full at backup data1.txt"},
        FailureCase{"CopyFailsAtFile2",
                    false,
                    {},
                    FailAt("copied data3.txt"),
                    "disk full at copied data3.txt"},
        FailureCase{"CopyFailsAtTheManifest",
                    false,
                    {},
                    FailAt("copied manifest.xml"),
                    "disk full at copied manifest.xml"},
        FailureCase{
            "RestartFails", false, "#!/bin/sh\nexit 3\n", {}, "Could not start service: CVFaxTest"},
        FailureCase{"FailsAfterTheRestart",
                    false,
                    {},
                    FailAt("started CVFaxTest"),
                    "disk full at started CVFaxTest"}),
    [](const testing::TestParamInfo<FailureCase>& i) { return std::string(i.param.Name); });
