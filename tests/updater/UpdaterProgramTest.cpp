// The real CVFaxClientUpd, installed under the local service manager in a temporary folder and
// started the way the fax client starts it: the hand-over from the stand-in server's offer to the
// running new build, refused updates, a kill at every step boundary followed by recovery, and
// the service registration it writes.
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>

#include "UpdaterTestSupport.h"
#include "channels/uROTCPChannel.h"
#include "common/OtherUser.h"
#include "common/ZipFiles.h"
#include "faxserver/uFaxServer.h"
#include "foundation/KIVO.Processes.Lib.h"
#include "foundation/KIVO.TempFile.Lib.h"
#include "foundation/uFaxClientInclude.h"
#include "foundation/uKIVOAppUpdateNames.h"
#include "foundation/uKIVOCompression.h"
#include "foundation/uKIVODigest.h"
#include "interfaces/FaxClientInterfaces.h"
#include "interfaces/KIVOServerClientUpdateLib_Intf.h"
#include "interfaces/KIVOServerFileTransferLib_Intf.h"
#include "platform/CommandLine.h"
#include "platform/SystemCall.h"
#include "platform/SystemdServiceManager.h"
#include "remoting/uROBinMessage.h"
#include "remoting/uROProxy.h"
#include "servicehost/ServiceHost.h"
#include "transfer/uKIVOAppUpdateHelper.h"
#include "updater/uServiceDataModule.h"

using namespace kivo;
using namespace kivo::transfer;
using namespace kivo::remoting;
using namespace kivo::channels;
using namespace kivo::interfaces;
using namespace kivo::foundation;
using namespace kivo::platform;

using namespace updatertest;

namespace {

const std::string kAppID(FaxClientConsts.Client.AppID);

// Each expected line must come, in this order, among the log's lines.
void ExpectInOrder(const std::vector<std::string>& lines,
                   const std::vector<std::string>& expected) {
  size_t at = 0;
  for (const auto& e : expected) {
    while (at < lines.size() && lines[at] != e) ++at;
    ASSERT_LT(at, lines.size()) << "missing or out of order: " << e;
    ++at;
  }
}

class UpdaterProgram : public UpdateFolder {
 protected:
  // The installation the tests update: the fax client (build 1 of the test service, named
  // CVFaxClient), a second service the manifests name, data files and the updater.
  void Install(bool secondService) {
    InstallService("CVFaxClient");
    if (secondService) InstallService("CVFaxTestSvc");
    testsupport::WriteFile(app_ / "data.txt", "old data");
    testsupport::WriteFile(app_ / "obsolete.txt", "obsolete");
    testsupport::WriteFile(app_ / "manifest.xml", MakeManifest({.Version = "1"}));
    InstallUpdater();
  }

  // A good update of one service: its build 2, a data file, one file deleted.
  void StageGood(const std::string& service) {
    Stage({{service, {testsupport::ReadFile(kServiceV2), fs::perms(0755)}},
           {"data.txt", {"new data", fs::perms(0644)}}},
          MakeManifest(
              {.Stop = {service}, .Delete = {"obsolete.txt"}, .RestartServices = {service}}));
  }
};

}  // namespace

// ---- the whole hand-over -----------------------------------------------------------------------

TEST_F(UpdaterProgram, AnOfferedUpdateIsStagedHandedOverAppliedAndTheNewBuildRuns) {
  Install(false);
  const auto oldPid = Marker("CVFaxClient")->first;
  const std::string v2 = testsupport::ReadFile(kServiceV2);
  const std::string manifest = MakeManifest({.Stop = {"CVFaxClient", "CVFaxClientUpd"},
                                             .Kill = {"CVFaxClientUpd"},
                                             .Delete = {"obsolete.txt", "never-there.txt"},
                                             .RestartServices = {"CVFaxClient"}});

  RegisterFaxClientInterfaces();
  kivo::faxserver::TFaxServerOptions options;
  options.HTTPPort = -1;
  options.SuperTCPPort = -1;
  kivo::faxserver::TFaxServer server(options);
  server.Start();
  server.OfferProductUpdate(kAppID, testsupport::MakeZip({{"CVFaxClient", v2, 0755},
                                                          {"data.txt", "new data", 0644},
                                                          {"manifest.xml", manifest, 0644}}));

  // The client's half, as its update check does it: stage, then start the updater service.
  TROBinMessage message;
  TROTCPChannel channel;
  channel.SetPort(server.TCPPort());
  TKIVOCompression compression;
  testsupport::TempDir temp;
  const std::string savedTemp = KIVOTempFileLib().DefaultTempPath();
  KIVOTempFileLib().SetDefaultTempPath(temp.path().string());
  // Bound under the names the controller binds them by.
  TKIVOAppUpdateHelper helper(
      std::make_shared<TKIVOClientUpdateSvc_Proxy>(message, channel, "ClientUpdateSvc"),
      std::make_shared<TKIVOUpdServerToClientFileTransferQueueSvc_Proxy>(
          message, channel, "UpdServerToClientFileTransferQueueSvc"),
      compression, nullptr);
  helper.SetAppDirectory(app_.string());
  const bool staged = helper.UpdateToProduct(kAppID, (app_ / "manifest.xml").string(), "", "");
  KIVOTempFileLib().SetDefaultTempPath(savedTemp);
  ASSERT_TRUE(staged);
  const auto stagedTime = fs::last_write_time(app_ / kStaging / "data.txt");

  ASSERT_TRUE(KIVOServicesLib::StartLocalService("CVFaxClientUpd"));
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return manager_->Query("CVFaxClientUpd")->State() == kp::TServiceState::Stopped; }));
  EXPECT_EQ(manager_->Query("CVFaxClientUpd")->Win32ExitCode, 0u);

  ASSERT_TRUE(RunsBuild("CVFaxClient", "2"));
  EXPECT_NE(Marker("CVFaxClient")->first, oldPid);
  EXPECT_EQ(testsupport::ReadFile(app_ / "CVFaxClient"), v2);
  EXPECT_EQ(testsupport::ReadFile(app_ / "data.txt"), "new data");
  EXPECT_EQ(fs::last_write_time(app_ / "data.txt"), stagedTime);
  EXPECT_EQ(fs::status(app_ / "CVFaxClient").permissions(), fs::perms(0755));
  EXPECT_FALSE(fs::exists(app_ / "obsolete.txt"));
  EXPECT_EQ(testsupport::ReadFile(app_ / "manifest.xml"), manifest);
  EXPECT_FALSE(fs::exists(app_ / kStaging));
  EXPECT_TRUE(NoLeftovers());
  EXPECT_FALSE(fs::exists(app_ / "$APPUPDATE$.refused"));

  const std::string a = app_.string() + "/", s = a + kStaging + "/";
  ExpectInOrder(LogLines(), {"BeginUpdate",
                             "InitVars",
                             "FSourceDir: " + s,
                             "FTargetDir: " + a,
                             "ReadXML",
                             "InternalStopServices",
                             "Stopping service: CVFaxClient",
                             "Stopping service: CVFaxClientUpd",
                             "Skipping the updater's own service: CVFaxClientUpd",
                             "InternalKillProcesses",
                             "Killing process: " + a + "CVFaxClientUpd",
                             "InternalDeleteFiles",
                             "Deleting file: " + a + "obsolete.txt",
                             "File found - deleting",
                             "Deleting file: " + a + "never-there.txt",
                             "File not found: " + a + "never-there.txt",
                             "InternalUpdateFiles",
                             "Checking if file is in use: " + a + "CVFaxClient",
                             "Copying file: " + s + "CVFaxClient",
                             "Checking if file is in use: " + a + "data.txt",
                             "Copying file: " + s + "data.txt",
                             "Copying manifest file: " + s + "manifest.xml",
                             "DeleteUpdateFiles",
                             "Preparing to remove source dir: " + s,
                             "InternalRestartServices",
                             "Restarting service: CVFaxClient",
                             "InternalRestartProcesses"});
  EXPECT_EQ(LastLogLine(), "InternalRestartProcesses");
  server.Stop();
}

// Nothing staged and no unfinished update: there is nothing to apply, which is no failure. By
// hand (a stray word changes nothing) and as a service alike, the updater says so, ends with 0
// and leaves no file beside itself: no crash report, no log, no refusal record.
TEST_F(UpdaterProgram, WithNothingStagedItSaysThereIsNothingToApplyAndEndsCleanly) {
  InstallUpdater();
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"/standalone"}, {"/standalone", "now"}}) {
    std::vector<std::string> argv{(app_ / "CVFaxClientUpd").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = kp::RunAndCapture(argv);
    EXPECT_EQ(r.ExitCode, 0) << args.back() << ": " << r.Output;
    EXPECT_NE(r.Output.find("nothing to apply"), std::string::npos) << r.Output;
  }
  EXPECT_EQ(RunUpdater().Win32ExitCode, 0u);
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(app_)) files.push_back(e.path().filename());
  EXPECT_EQ(files, std::vector<std::string>{"CVFaxClientUpd"});
}

// The journal is acted on as root: one that names anything outside the program folder (planted,
// say, by an archive) is set aside untouched and nothing of it is done.
TEST_F(UpdaterProgram, AJournalNamingAnythingOutsideTheFolderIsSetAsideAndNothingDone) {
  InstallUpdater();
  fs::create_directories(app_ / "state");
  testsupport::WriteFile(app_ / "state" / "faxclient.journal", "faxes");
  const std::string journal = app_ / kivo::updater::kJournalName;
  for (const std::string& line : std::vector<std::string>{
           "Create=../sentinel.txt", "Create=state/faxclient.journal", "Staging=../../sentinel.txt",
           "StartedProcess=" + (root_ / "sentinel.txt").string(), "RestartProcess=/bin/sh"}) {
    SCOPED_TRACE(line);
    const std::string text = "CVFaxUpdateJournal=1\nPhase=RollBack\nDigest=\n" + line + "\n";
    testsupport::WriteFile(journal, text);
    EXPECT_EQ(RunUpdater().Win32ExitCode, 0u) << LastLogLine();
    EXPECT_EQ(testsupport::ReadFile(root_ / "sentinel.txt"), "outside the program folder");
    EXPECT_EQ(testsupport::ReadFile(app_ / "state" / "faxclient.journal"), "faxes");
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(testsupport::ReadFile(journal + ".refused"), text);
    const auto lines = LogLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("Update journal refused: ", 0) == 0;
    }));
  }
}

// A stop (SIGTERM from the service manager or a shutdown) in the middle of an update: the updater
// is not killed mid-step; it ends the run in order and stops with exit code 0, and the folder is
// wholly the new version.
TEST_F(UpdaterProgram, SigtermStopsTheUpdaterInOrder) {
  InstallService("CVFaxClient", /*holdStop=*/true);
  InstallUpdater();
  testsupport::WriteFile(app_ / "obsolete.txt", "obsolete");
  StageGood("CVFaxClient");
  ASSERT_TRUE(KIVOServicesLib::StartLocalService("CVFaxClientUpd"));
  // The updater now waits for the fax client, which holds its stop.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    const auto l = LogLines();
    return std::find(l.begin(), l.end(), "Stopping service: CVFaxClient") != l.end();
  }));
  const auto updater = kp::ReadLocalServiceStatus(state_, "CVFaxClientUpd");
  ASSERT_TRUE(updater && updater->Pid > 0);
  ASSERT_EQ(kill(updater->Pid, SIGTERM), 0);
  testsupport::WriteFile(markers_ / "CVFaxClient.release", "");
  ASSERT_TRUE(testsupport::WaitFor([&] { return !kp::IsProcessAlive(updater->Pid); }));
  const auto s = manager_->Query("CVFaxClientUpd");
  EXPECT_EQ(s->State(), kp::TServiceState::Stopped);
  EXPECT_EQ(s->Win32ExitCode, 0u) << testsupport::ReadFile(state_ / "cvfaxclientupd.out");
  EXPECT_TRUE(RunsBuild("CVFaxClient", "2"));
  EXPECT_EQ(testsupport::ReadFile(app_ / "data.txt"), "new data");
  EXPECT_TRUE(NoLeftovers());
}

// ---- refused updates ---------------------------------------------------------------------------

namespace {

struct BadInput {
  const char* Name;
  std::function<void(UpdaterProgram&, const fs::path& app, const fs::path& root)> Arrange;
  std::string Expected;  // part of the "EXCEPTION: " line
};
void PrintTo(const BadInput& b, std::ostream* os) {
  *os << b.Name;
}

class BadUpdate : public UpdaterProgram, public testing::WithParamInterface<BadInput> {
 public:
  using UpdateFolder::Stage;
};

// A staged update of CVFaxTestSvc whose manifest carries Extra.
BadInput WithManifest(const char* name, TManifestSpec extra, std::string expected) {
  return {name,
          [extra](UpdaterProgram&, const fs::path& app, const fs::path&) {
            TManifestSpec m = extra;
            m.Stop.insert(m.Stop.begin(), "CVFaxTestSvc");
            m.RestartServices.push_back("CVFaxTestSvc");
            fs::create_directories(app / kStaging);
            fs::permissions(app / kStaging, fs::perms(0700));
            testsupport::WriteFile(app / kStaging / "data.txt", "new data");
            testsupport::WriteFile(app / kStaging / "manifest.xml", MakeManifest(m));
          },
          std::move(expected)};
}

BadInput WithManifestText(const char* name, std::string text, std::string expected) {
  return {name,
          [text](UpdaterProgram&, const fs::path& app, const fs::path&) {
            fs::create_directories(app / kStaging);
            fs::permissions(app / kStaging, fs::perms(0700));
            testsupport::WriteFile(app / kStaging / "data.txt", "new data");
            testsupport::WriteFile(app / kStaging / "manifest.xml", text);
          },
          std::move(expected)};
}

// A good manifest with something wrong in the staging folder.
BadInput WithStaging(const char* name,
                     std::function<void(const fs::path& staging, const fs::path& root)> spoil,
                     std::string expected) {
  return {name,
          [spoil](UpdaterProgram&, const fs::path& app, const fs::path& root) {
            const fs::path s = app / kStaging;
            fs::create_directories(s);
            fs::permissions(s, fs::perms(0700));
            testsupport::WriteFile(
                s / "manifest.xml",
                MakeManifest({.Stop = {"CVFaxTestSvc"}, .RestartServices = {"CVFaxTestSvc"}}));
            spoil(s, root);
          },
          std::move(expected)};
}

const std::string kGood = MakeManifest({.Stop = {"CVFaxTestSvc"}});

}  // namespace

TEST_P(BadUpdate, IsRefusedBeforeAnythingStopsAndTheNextHandOverStillWorks) {
  Install(true);
  testsupport::WriteFile(app_ / "Data.TXT", "mixed case");
  fs::create_directories(root_ / "outside");
  testsupport::WriteFile(root_ / "outside" / "victim.txt", "victim");
  fs::create_directory_symlink(root_ / "outside", app_ / "linkdir");
  GetParam().Arrange(*this, app_, root_.path());
  const auto namedPid = Marker("CVFaxTestSvc")->first;
  const auto clientPid = Marker("CVFaxClient")->first;
  const std::string before = FolderImage();

  const auto status = RunUpdater();
  EXPECT_EQ(status.Win32ExitCode, kivo::servicehost::TServiceHost::kErrorServiceSpecificError);
  EXPECT_EQ(status.ServiceSpecificExitCode, 1u);
  EXPECT_EQ(Marker("CVFaxTestSvc")->first, namedPid);
  EXPECT_EQ(FolderImage(), before);
  EXPECT_EQ(testsupport::ReadFile(root_ / "sentinel.txt"), "outside the program folder");
  EXPECT_EQ(testsupport::ReadFile(root_ / "outside" / "victim.txt"), "victim");
  const std::string last = LastLogLine();
  EXPECT_EQ(last.rfind("EXCEPTION: Exception - ", 0), 0u) << last;
  EXPECT_NE(last.find(GetParam().Expected), std::string::npos) << last;
  EXPECT_TRUE(NoLeftovers());
  // The fax client ended its main loop at the hand-over: it runs again, in a new process.
  EXPECT_TRUE(testsupport::WaitFor([&] {
    const auto m = Marker("CVFaxClient");
    return m && m->first != clientPid;
  }));

  // The next hand-over of a good update works.
  fs::remove_all(app_ / kStaging);
  StageGood("CVFaxTestSvc");
  EXPECT_EQ(RunUpdater().Win32ExitCode, 0u);
  EXPECT_TRUE(RunsBuild("CVFaxTestSvc", "2"));
  EXPECT_EQ(testsupport::ReadFile(app_ / "data.txt"), "new data");
  EXPECT_TRUE(NoLeftovers());
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadUpdate,
    testing::Values(
        WithManifestText("NotWellFormed", "<ManifestData><StopServices></ManifestData>",
                         "Manifest refused: mismatched tag at line 1"),
        WithManifestText("Truncated", kGood.substr(0, kGood.size() / 2), "Manifest refused: "),
        WithManifestText("Doctype",
                         "<!DOCTYPE M [<!ENTITY e \"x\">]><ManifestData>&e;</ManifestData>",
                         "Manifest refused: a DOCTYPE is not allowed"),
        WithManifestText("TooLarge",
                         "<ManifestData>" + std::string(1024 * 1024, ' ') + "</ManifestData>",
                         "Manifest refused: larger than 1048576 bytes"),
        WithStaging(
            "ManifestMissing",
            [](const fs::path& s, const fs::path&) { fs::remove(s / "manifest.xml"); },
            "Source manifest file missing"),
        WithManifest("EmptyName", {.Kill = {"a.exe,,b.exe"}}, "the name is empty"),
        WithManifest("AbsoluteName", {.Delete = {"/etc/hostname"}}, "the name is absolute"),
        WithManifest("DriveName", {.Delete = {"C:\\Windows\\x.dll"}}, "the name is absolute"),
        WithManifest("DotDot", {.Delete = {"..\\sentinel.txt"}}, "\"..\" segment"),
        WithManifest("DotSegment", {.Delete = {"./data.txt"}}, "\"..\" segment"),
        WithManifest("EmptySegment", {.Delete = {"sub//data.txt"}}, "an empty segment"),
        WithManifest("ControlCharacter", {.RestartProcesses = {"evil\tname"}},
                     "evil\\x09name\" in RestartProcesses: the name holds a control character"),
        WithManifest("ThroughALink", {.Delete = {"linkdir/victim.txt"}},
                     "the name passes through a link"),
        WithManifest("JournalName", {.Delete = {"$APPUPDATE$.journal"}},
                     "the name is one the updater keeps for itself"),
        WithManifest("StagingName", {.Kill = {"$appupdate$/x"}},
                     "the name is one the updater keeps for itself"),
        WithManifest("CaseOnlyMatch", {.Delete = {"data.TXT"}},
                     "matches \"Data.TXT\" only when case is ignored"),
        WithManifest("RestartOfAFile", {.RestartProcesses = {"obsolete.txt"}},
                     "the name is not an executable file"),
        WithManifest("BadServiceName", {.Stop = {"two words"}}, "StopServices"),
        WithStaging(
            "StagingIsALink",
            [](const fs::path& s, const fs::path& root) {
              fs::rename(s, root / "elsewhere");
              fs::create_directory_symlink(root / "elsewhere", s);
            },
            "is a link"),
        WithStaging(
            "StagingOfAnotherOwner",
            [](const fs::path& s, const fs::path&) { (void)::chown(s.c_str(), 4242, 4242); },
            "belongs to another user"),
        WithStaging(
            "StagingWritableByOthers",
            [](const fs::path& s, const fs::path&) { fs::permissions(s, fs::perms(0777)); },
            "is writable by group or others"),
        WithStaging(
            "StagedLink",
            [](const fs::path& s, const fs::path& root) {
              fs::create_symlink(root / "sentinel.txt", s / "data.txt");
            },
            "holds a link: data.txt"),
        WithStaging(
            "StagedFifo",
            [](const fs::path& s, const fs::path&) { ::mkfifo((s / "pipe").c_str(), 0600); },
            "holds something that is not a file: pipe"),
        WithStaging(
            "StagedCaseTwins",
            [](const fs::path& s, const fs::path&) {
              testsupport::WriteFile(s / "a.txt", "1");
              testsupport::WriteFile(s / "A.TXT", "2");
            },
            "differ only in case")),
    [](const testing::TestParamInfo<BadInput>& i) { return std::string(i.param.Name); });

// ---- a kill at every step, then recovery -------------------------------------------------------

namespace {

// The steps of the kill scenario below, one per boundary between two durable steps; the first
// test holds the count to what the update service really does.
constexpr int kKillSteps = 26;

class KilledUpdate : public UpdaterProgram, public testing::WithParamInterface<int> {
 protected:
  void Arrange() {
    Install(false);
    Stage({{"CVFaxClient", {testsupport::ReadFile(kServiceV2), fs::perms(0755)}},
           {"data.txt", {"new data", fs::perms(0644)}},
           {"new.txt", {"created", fs::perms(0644)}}},
          MakeManifest({.Stop = {"CVFaxClient"},
                        .Delete = {"obsolete.txt"},
                        .RestartServices = {"CVFaxClient"}}));
  }
  int RunHelper(int killAt) {
    return kp::RunAndCapture(
               {kKillHelper, "--app-dir", app_.string(), "--kill-at", std::to_string(killAt)})
        .ExitCode;
  }
  void ExpectApplied() {
    EXPECT_TRUE(RunsBuild("CVFaxClient", "2"));
    EXPECT_EQ(testsupport::ReadFile(app_ / "CVFaxClient"), testsupport::ReadFile(kServiceV2));
    EXPECT_EQ(testsupport::ReadFile(app_ / "data.txt"), "new data");
    EXPECT_EQ(testsupport::ReadFile(app_ / "new.txt"), "created");
    EXPECT_FALSE(fs::exists(app_ / "obsolete.txt"));
    EXPECT_NE(testsupport::ReadFile(app_ / "manifest.xml").find("obsolete.txt"), std::string::npos);
    EXPECT_FALSE(fs::exists(app_ / kStaging));
    EXPECT_TRUE(NoLeftovers());
    for (const auto& e : fs::directory_iterator(app_))
      EXPECT_NE(e.path().filename().string()[0], '.') << "left behind: " << e.path();
  }
};

}  // namespace

TEST_F(KilledUpdate, AnUnkilledRunTakesEverySteps) {
  Arrange();
  const auto r = kp::RunAndCapture({kKillHelper, "--app-dir", app_.string()});
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_EQ(r.Output, "steps=" + std::to_string(kKillSteps) + "\n");
  ExpectApplied();
}

TEST_P(KilledUpdate, TheRealUpdaterRecoversAndAppliesTheUpdate) {
  Arrange();
  ASSERT_EQ(RunHelper(GetParam()), 128 + SIGKILL);
  // After the last step there is nothing left to recover (and no staged update to start for).
  if (GetParam() < kKillSteps) {
    EXPECT_EQ(RunUpdater().Win32ExitCode, 0u) << LastLogLine();
  }
  ExpectApplied();
}

INSTANTIATE_TEST_SUITE_P(AtStep, KilledUpdate, testing::Range(1, kKillSteps + 1),
                         [](const testing::TestParamInfo<int>& i) {
                           return "Step" + std::to_string(i.param);
                         });

// A kill in the middle of the replacement, then kills at each step of the recovery.
class KilledRecovery : public KilledUpdate {};

TEST_P(KilledRecovery, AKillDuringRecoveryAlsoRecovers) {
  Arrange();
  ASSERT_EQ(RunHelper(12), 128 + SIGKILL);
  const int second = RunHelper(GetParam());
  EXPECT_TRUE(second == 128 + SIGKILL || second == 0) << second;
  EXPECT_EQ(RunUpdater().Win32ExitCode, 0u) << LastLogLine();
  ExpectApplied();
}

INSTANTIATE_TEST_SUITE_P(AtStep, KilledRecovery, testing::Range(1, 9),
                         [](const testing::TestParamInfo<int>& i) {
                           return "Step" + std::to_string(i.param);
                         });

// A roll-back that cannot open its backup folder (a process out of descriptors, a failing disk;
// only a missing backup means nothing was kept) stops with the reason and changes no file: the
// kept originals, the backup and the journal stay for the next try, which rolls back and applies
// the update.
TEST_F(KilledUpdate, ARollBackThatCannotOpenItsBackupStopsAndKeepsEverything) {
  Arrange();
  ASSERT_EQ(RunHelper(12), 128 + SIGKILL);
  // Every entry of the program folder with its content's hash, but the updater's own records.
  const auto image = [&] {
    std::map<std::string, std::size_t> files;
    for (const auto& e : fs::recursive_directory_iterator(app_)) {
      const std::string rel = fs::relative(e.path(), app_).string();
      if (rel == updater::kUpdateLogName || rel == updater::kJournalName ||
          rel == updater::kRefusedRecordName)
        continue;
      files[rel] =
          e.is_regular_file() ? std::hash<std::string>{}(testsupport::ReadFile(e.path())) : 0;
    }
    return files;
  };
  const auto before = image();
  const fs::path backup = app_ / updater::kBackupDirName;
  ASSERT_TRUE(fs::is_directory(backup));
  const auto expectStopped = [&](const kp::TCaptureResult& r, int error) {
    EXPECT_EQ(r.ExitCode, 1) << r.Output << r.Errors;
    EXPECT_NE(r.Output.find("Cannot open the backup folder " + backup.string() +
                            ": open failed: " + kp::ErrorText(error)),
              std::string::npos)
        << r.Output << r.Errors;
    EXPECT_TRUE(fs::exists(app_ / updater::kJournalName));
    EXPECT_EQ(image(), before);
  };
  // A backup the updater may not read: mode 0000, and the run without the power to pass over a
  // folder's mode that root has (EACCES).
  fs::permissions(backup, fs::perms::none);
  std::vector<std::string> unprivileged;
  if (::geteuid() == 0)
    unprivileged = {"setpriv", "--bounding-set=-dac_override,-dac_read_search",
                    "--inh-caps=-dac_override,-dac_read_search"};
  unprivileged.insert(unprivileged.end(), {kKillHelper, "--app-dir", app_.string()});
  expectStopped(kp::RunAndCapture(unprivileged), EACCES);
  fs::permissions(backup, fs::perms::owner_all);
#ifndef __SANITIZE_ADDRESS__
  // Out of descriptors from the start of the roll-back on: the open of the backup is the first
  // to fail (EMFILE, as the kernel answers a full table). Not under the address sanitizer, whose
  // undefined-behaviour checks need descriptors of their own to look at an object's type.
  expectStopped(kp::RunAndCapture(
                    {kKillHelper, "--app-dir", app_.string(), "--no-descriptors-at", "rollback"}),
                EMFILE);
#endif
  EXPECT_EQ(RunUpdater().Win32ExitCode, 0u) << LastLogLine();
  ExpectApplied();
}

// ---- the updater killed at random moments ------------------------------------------------------

// Updates back and forth between two builds of the fax client (the test service in its place), the
// real updater's attempt SIGKILLed at a random moment of each (once its log has a random number of
// lines): every time, with nobody's help, the client runs again within a minute on a folder that is
// wholly one build: its program, its data file and the installed manifest agree, and nothing of the
// run is left. CVFAX_UPDATE_KILL_RUNS sets the number of updates (5 here; 30 by hand), and
// CVFAX_UPDATE_KILL_SEED the random seed (printed, to repeat a run).
TEST_F(UpdaterProgram, KilledAtRandomMomentsTheClientRunsAgainOnAWholeVersion) {
  const char* runsText = std::getenv("CVFAX_UPDATE_KILL_RUNS");
  const char* seedText = std::getenv("CVFAX_UPDATE_KILL_SEED");
  const int runs = runsText ? std::atoi(runsText) : 5;
  const unsigned seed =
      seedText ? static_cast<unsigned>(std::atol(seedText)) : std::random_device{}();
  std::printf("CVFAX_UPDATE_KILL_SEED=%u\n", seed);
  std::mt19937 random(seed);
  setenv("CVFAX_UPDATE_PAUSE_MS", "100", 1);
  struct TUnset {
    ~TUnset() { unsetenv("CVFAX_UPDATE_PAUSE_MS"); }
  } unset;
  const auto manifestOf = [](const std::string& build) {
    return MakeManifest(
        {.Stop = {"CVFaxClient"}, .RestartServices = {"CVFaxClient"}, .Version = build});
  };
  Install(false);
  testsupport::WriteFile(app_ / "data.txt", "data 1");
  testsupport::WriteFile(app_ / "manifest.xml", manifestOf("1"));
  const std::map<std::string, std::string> programs{{"1", testsupport::ReadFile(kServiceV1)},
                                                    {"2", testsupport::ReadFile(kServiceV2)}};
  // The build the whole folder is, with that build running, or nothing.
  const auto wholeBuild = [&]() -> std::optional<std::string> {
    try {
      const auto running = Marker("CVFaxClient");
      for (const auto& [build, program] : programs)
        if (running && running->second == build &&
            testsupport::ReadFile(app_ / "CVFaxClient") == program &&
            testsupport::ReadFile(app_ / "data.txt") == "data " + build &&
            testsupport::ReadFile(app_ / "manifest.xml") == manifestOf(build))
          return build;
    } catch (const std::exception&) {
      // a file missing for now
    }
    return std::nullopt;
  };
  std::string build = "1";
  int killed = 0;
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("update " + std::to_string(run + 1));
    const std::string next = build == "1" ? "2" : "1";
    fs::remove_all(app_ / kStaging);  // a run killed before its journal leaves its staging folder
    Stage({{"CVFaxClient", {programs.at(next), fs::perms(0755)}},
           {"data.txt", {"data " + next, fs::perms(0644)}}},
          manifestOf(next));
    const std::size_t logLines = LogLines().size();
    const std::size_t killAfter = logLines + 1 + random() % 40;
    ASSERT_TRUE(KIVOServicesLib::StartLocalService("CVFaxClientUpd"));
    const auto updater = kp::ReadLocalServiceStatus(state_, "CVFaxClientUpd");
    ASSERT_TRUE(updater && updater->Pid > 0);
    testsupport::WaitFor(
        [&] { return LogLines().size() >= killAfter || !kp::IsProcessAlive(updater->Pid); });
    // The attempt at work is the supervising service process's child: that is the process an
    // update can kill; its supervisor rolls it back and tries again.
    const std::string children = [&] {
      try {
        return testsupport::ReadFile("/proc/" + std::to_string(updater->Pid) + "/task/" +
                                     std::to_string(updater->Pid) + "/children");
      } catch (const std::exception&) {
        return std::string();
      }
    }();
    if (const int attempt = std::atoi(children.c_str());
        attempt > 0 && ::kill(attempt, SIGKILL) == 0)
      ++killed;
    std::optional<std::string> now;
    EXPECT_TRUE(testsupport::WaitFor(
        [&] {
          // The run has ended: its journal and lock are gone and its service process too (it
          // ends some moments after it let go of its lock), so the next update can start it.
          return !fs::exists(app_ / kivo::updater::kJournalName) &&
                 !KIVOProcessesLib::IsAppRunning(
                     kivo::foundation::UpdaterLockName(app_.string())) &&
                 !KIVOServicesLib::IsLocalServiceRunning("CVFaxClientUpd") &&
                 (now = wholeBuild()).has_value();
        },
        std::chrono::minutes(1)))
        << "killed after log line " << killAfter << "\n"
        << testsupport::ReadFile(app_ / kivo::updater::kUpdateLogName);
    if (!now) return;
    build = *now;
  }
  std::printf("%d of %d updates killed\n", killed, runs);
}

// ---- every attempt bounded -------------------------------------------------------------------

namespace {

// Runs a program as a user without the right to read past file modes (root loses
// CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH from its bounding set, so its children lack them
// too): a file of mode 000 cannot be read. Its exit code.
int RunWithoutReadOverride(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls between fork and exec: the test process has threads.
    ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
    ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid < 0 ? -1 : kp::WaitForExit(pid);
}

// The supervising updater with short limits (the deployed ones are minutes), set through the
// environment it inherits from the local service manager's caller.
// A test that arms the updater's fault points (CVFAX_UPDATE_FAULT_AT) skips in builds without
// them: they are compiled in Debug builds only.
#ifdef CVFAX_UPDATE_FAULTS
#define NEEDS_UPDATE_FAULT_POINTS()
#else
#define NEEDS_UPDATE_FAULT_POINTS() \
  GTEST_SKIP() << "the updater's fault points are compiled in Debug builds only"
#endif

class BoundedRun : public UpdaterProgram {
 protected:
  void SetLimits(int attempts, std::chrono::milliseconds attemptLimit) {
    limits_ = {attempts, attemptLimit, testsupport::Scaled(std::chrono::seconds(20)),
               testsupport::Scaled(std::chrono::milliseconds(500))};
    setenv("CVFAX_UPDATE_ATTEMPTS", std::to_string(attempts).c_str(), 1);
    setenv("CVFAX_UPDATE_ATTEMPT_LIMIT_MS", std::to_string(limits_.AttemptLimit.count()).c_str(),
           1);
    setenv("CVFAX_UPDATE_ROLLBACK_LIMIT_MS", std::to_string(limits_.RollBackLimit.count()).c_str(),
           1);
    setenv("CVFAX_UPDATE_PAUSE_MS", std::to_string(limits_.Pause.count()).c_str(), 1);
  }
  void Fault(const std::string& step, const std::string& how) {
    setenv("CVFAX_UPDATE_FAULT_AT", step.c_str(), 1);
    setenv("CVFAX_UPDATE_FAULT", how.c_str(), 1);
  }
  void TearDown() override {
    for (const char* v : {"CVFAX_UPDATE_ATTEMPTS", "CVFAX_UPDATE_ATTEMPT_LIMIT_MS",
                          "CVFAX_UPDATE_ROLLBACK_LIMIT_MS", "CVFAX_UPDATE_PAUSE_MS",
                          "CVFAX_UPDATE_FAULT_AT", "CVFAX_UPDATE_FAULT"})
      unsetenv(v);
    UpdaterProgram::TearDown();
  }
  // The longest a run can take (docs/updater.md): every attempt to its limit, a roll-back after
  // each but the last, the pauses, and the refusal's two roll-backs.
  std::chrono::milliseconds Bound() const {
    const auto& l = limits_;
    return l.Attempts * l.AttemptLimit + (l.Attempts - 1) * (l.RollBackLimit + l.Pause) +
           2 * l.RollBackLimit;
  }
  // Starts the updater as the fax client does; the update ends refused within the bound, and the
  // client runs the old build, in a new process, on a folder that is wholly the old version.
  void ExpectRefusedWithinTheBound(const std::string& why) {
    Install(false);
    StageGood("CVFaxClient");
    const std::string digest =
        kivo::foundation::Sha256Hex(testsupport::ReadFile(app_ / kStaging / "manifest.xml"));
    const auto clientPid = Marker("CVFaxClient")->first;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(KIVOServicesLib::StartLocalService("CVFaxClientUpd"));
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return manager_->Query("CVFaxClientUpd")->State() == kp::TServiceState::Stopped; },
        Bound() + testsupport::Scaled(std::chrono::seconds(10))));
    EXPECT_LE(std::chrono::steady_clock::now() - start, Bound());
    const auto status = *manager_->Query("CVFaxClientUpd");
    EXPECT_EQ(status.ServiceSpecificExitCode, 1u);
    const std::string record = testsupport::ReadFile(app_ / kivo::updater::kRefusedRecordName);
    EXPECT_EQ(record.rfind("Digest=" + digest + "\n", 0), 0u) << record;
    EXPECT_NE(record.find(why), std::string::npos) << record;
    EXPECT_TRUE(RunsBuild("CVFaxClient", "1"));
    EXPECT_NE(Marker("CVFaxClient")->first, clientPid);
    EXPECT_EQ(testsupport::ReadFile(app_ / "CVFaxClient"), testsupport::ReadFile(kServiceV1));
    EXPECT_EQ(testsupport::ReadFile(app_ / "data.txt"), "old data");
    EXPECT_TRUE(fs::exists(app_ / "obsolete.txt"));
    EXPECT_EQ(testsupport::ReadFile(app_ / "manifest.xml"), MakeManifest({.Version = "1"}));
    EXPECT_TRUE(NoLeftovers());
    const auto lines = LogLines();
    const auto attempts = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("Update attempt: ", 0) == 0;
    });
    EXPECT_EQ(attempts, limits_.Attempts);
    EXPECT_EQ(LastLogLine().rfind("EXCEPTION: Exception - ", 0), 0u) << LastLogLine();
  }

  kivo::updater::TSupervisorLimits limits_;
};

}  // namespace

// An update that kills the updater at the same step every time (an OOM kill, a resource limit):
// each attempt is rolled back and the client works on the old version during the pause; after
// the last attempt the update is refused with a record, and the client stays on the old version.
TEST_F(BoundedRun, AnUpdateThatKillsEveryAttemptIsRefusedAndTheClientKeepsTheOldVersion) {
  NEEDS_UPDATE_FAULT_POINTS();
  SetLimits(3, testsupport::Scaled(std::chrono::seconds(20)));
  Fault("copied data.txt", "kill");
  ExpectRefusedWithinTheBound("3 times; it is refused");
}

// An attempt that hangs after stopping the client is ended at its time limit, like one that died.
TEST_F(BoundedRun, AHungAttemptIsEndedAtItsLimitAndTheUpdateRefused) {
  NEEDS_UPDATE_FAULT_POINTS();
  SetLimits(2, testsupport::Scaled(std::chrono::seconds(2)));
  Fault("copied data.txt", "hang");
  ExpectRefusedWithinTheBound("was ended after");
}

// A journal that is there but cannot be read (no access for this process here; an I/O error
// alike) may be the updater's own, so it is not set aside at the first failure: each attempt
// that cannot read it fails and is counted like one that died, and after the last attempt the
// update is refused and the journal set aside, so no updater is started for it again. The client
// is never left without its service meanwhile.
TEST_F(BoundedRun, AJournalThatCannotBeReadFailsCountedAttemptsThenTheUpdateIsRefused) {
  SetLimits(3, testsupport::Scaled(std::chrono::seconds(20)));
  Install(false);
  StageGood("CVFaxClient");
  const std::string digest =
      kivo::foundation::Sha256Hex(testsupport::ReadFile(app_ / kStaging / "manifest.xml"));
  const fs::path journal = app_ / kivo::updater::kJournalName;
  testsupport::WriteFile(journal, "CVFaxUpdateJournal=1\nPhase=Stop\nDigest=" + digest + "\n");
  fs::permissions(journal, fs::perms::none);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunWithoutReadOverride({(app_ / "CVFaxClientUpd").string(), "/standalone"}), 1)
      << testsupport::ReadFile(app_ / kivo::updater::kUpdateLogName);
  EXPECT_LE(std::chrono::steady_clock::now() - start, Bound());
  const auto lines = LogLines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("Update attempt: ", 0) == 0; }),
            3)
      << testsupport::ReadFile(app_ / kivo::updater::kUpdateLogName);
  const std::string record = testsupport::ReadFile(app_ / kivo::updater::kRefusedRecordName);
  EXPECT_EQ(record.rfind("Digest=" + digest + "\n", 0), 0u) << record;
  EXPECT_NE(record.find("failed and left its journal, 3 times"), std::string::npos) << record;
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_TRUE(fs::exists(app_ / (std::string(kivo::updater::kJournalName) + ".refused")));
  // Nothing of the update was applied; the client runs the old build.
  EXPECT_TRUE(RunsBuild("CVFaxClient", "1"));
  EXPECT_EQ(testsupport::ReadFile(app_ / "data.txt"), "old data");
  EXPECT_TRUE(fs::exists(app_ / "obsolete.txt"));
}

// Two updaters installed in one program folder, the plain one and an instance, never work on its
// journal at once: whichever comes second finds the folder's lock held, says another updater is
// at work and changes nothing, while the first goes on to its end.
class TwoUpdaters : public BoundedRun, public testing::WithParamInterface<bool> {};

TEST_P(TwoUpdaters, OnOneFolderTheSecondSaysAnotherIsAtWork) {
  NEEDS_UPDATE_FAULT_POINTS();
  const bool instanceFirst = GetParam();
  SetLimits(1, testsupport::Scaled(std::chrono::seconds(3)));
  Fault("copied data.txt", "hang");
  Install(false);
  StageGood("CVFaxClient");
  const auto updater = [&](bool instance) {
    std::vector<std::string> argv{(app_ / "CVFaxClientUpd").string(), "/standalone"};
    if (instance) argv.insert(argv.end(), {"/servicename", "B2"});
    return argv;
  };
  kp::TSpawnOptions first;
  first.Argv = updater(instanceFirst);
  first.NullOutput = true;
  int error = 0;
  const auto pid = kp::Spawn(first, error);
  ASSERT_TRUE(pid) << std::strerror(error);
  // The first is at work: its attempt hangs with the client stopped and the journal written.
  ASSERT_TRUE(testsupport::WaitFor([&] { return fs::exists(app_ / kivo::updater::kJournalName); }));
  const auto second = kp::RunAndCapture(updater(!instanceFirst));
  EXPECT_EQ(second.ExitCode, 0) << second.Output << second.Errors;
  EXPECT_NE(second.Output.find("another updater is at work"), std::string::npos) << second.Output;
  EXPECT_TRUE(kp::IsProcessAlive(*pid));
  EXPECT_TRUE(fs::exists(app_ / kivo::updater::kJournalName));
  // The first ends its run alone: the hung attempt ended at its limit, the update refused.
  EXPECT_EQ(kp::WaitForExit(*pid), 1);
  EXPECT_TRUE(RunsBuild("CVFaxClient", "1"));
  EXPECT_EQ(testsupport::ReadFile(app_ / "data.txt"), "old data");
  EXPECT_TRUE(NoLeftovers());
}

INSTANTIATE_TEST_SUITE_P(EitherFirst, TwoUpdaters, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("InstanceFirst")
                                             : std::string("PlainFirst");
                         });

// ---- the bounds of a practice's updates --------------------------------------------------------

namespace {

const std::string kAttemptsFile = "$APPUPDATE$.attempts";

std::size_t CountLines(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// The children of a process, from /proc.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  const std::string text = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/task/" +
                                                 std::to_string(pid) + "/children");
  for (size_t at = 0; at < text.size();) {
    const auto end = text.find(' ', at);
    out.push_back(std::stoi(text.substr(at, end - at)));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// The session a process leads or belongs to (the fifth number after the name in its stat line).
pid_t SessionOf(pid_t pid) {
  const std::string stat = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string state;
  pid_t ppid = 0, pgrp = 0, session = 0;
  in >> state >> ppid >> pgrp >> session;
  return session;
}

}  // namespace

// A refusal ends the count it led to, and holds the practice's updates back: the same update
// offered again after the hold is tried afresh, never refused at once for ever; the second
// refusal in a row is held back longer, and the log says so.
TEST_F(BoundedRun, ARefusalEndsItsCountAndTheNextRefusalInARowHoldsLonger) {
  NEEDS_UPDATE_FAULT_POINTS();
  SetLimits(2, testsupport::Scaled(std::chrono::seconds(20)));
  Fault("copied data.txt", "kill");
  ExpectRefusedWithinTheBound("2 times; it is refused");
  EXPECT_FALSE(fs::exists(app_ / kAttemptsFile));
  EXPECT_NE(testsupport::ReadFile(app_ / kivo::updater::kRefusedRecordName).find("\nRefusals=1\n"),
            std::string::npos);
  EXPECT_EQ(CountLines(LogLines(),
                       "Updates held back: refusal 1 in a row; the fax client takes "
                       "no update for 1 hour(s)"),
            1u);
  // The same update, offered again after the hold.
  ASSERT_TRUE(fs::exists(app_ / kStaging / "manifest.xml"));
  const auto status = RunUpdater();
  EXPECT_EQ(status.ServiceSpecificExitCode, 1u);
  const auto lines = LogLines();
  EXPECT_EQ(CountLines(lines, "Update attempt: "), 4u);
  EXPECT_EQ(CountLines(lines,
                       "Updates held back: refusal 2 in a row; the fax client takes no "
                       "update for 24 hour(s)"),
            1u);
  EXPECT_TRUE(RunsBuild("CVFaxClient", "1"));
  // An update installed in between does not end the count: a server that offers a good and a
  // broken update by turns gets no more refused runs a day than one that offers broken ones.
  Fault("", "kill");
  const auto good = RunUpdater();
  EXPECT_EQ(good.Win32ExitCode, 0u);
  EXPECT_TRUE(RunsBuild("CVFaxClient", "2"));
  EXPECT_TRUE(fs::exists(app_ / kivo::updater::kRefusedRecordName));
  StageGood("CVFaxClient");
  Fault("copied data.txt", "kill");
  EXPECT_EQ(RunUpdater().ServiceSpecificExitCode, 1u);
  EXPECT_EQ(CountLines(LogLines(),
                       "Updates held back: refusal 3 in a row; the fax client takes no "
                       "update for 24 hour(s)"),
            1u)
      << testsupport::ReadFile(app_ / kivo::updater::kUpdateLogName);
  // A refusal a day after the last one starts the count afresh.
  const fs::path record = app_ / kivo::updater::kRefusedRecordName;
  std::string text = testsupport::ReadFile(record);
  const auto time = text.find("\nTime=") + 6;
  text.replace(time, 4, "2000");
  testsupport::WriteFile(record, text);
  StageGood("CVFaxClient");
  EXPECT_EQ(RunUpdater().ServiceSpecificExitCode, 1u);
  EXPECT_EQ(CountLines(LogLines(),
                       "Updates held back: refusal 1 in a row; the fax client takes "
                       "no update for 1 hour(s)"),
            2u);
}

// Only a small non-negative count in a regular file of the updater's own user counts; anything
// else there is no count, and looking at it never blocks.
struct PlantedCount {
  const char* Name;
  std::function<void(const fs::path& file, const std::string& digest)> Plant;
};
void PrintTo(const PlantedCount& c, std::ostream* os) {
  *os << c.Name;
}
class PlantedCounts : public BoundedRun, public testing::WithParamInterface<PlantedCount> {};

TEST_P(PlantedCounts, AreNoCountAndNeverHoldTheRun) {
  SetLimits(3, testsupport::Scaled(std::chrono::seconds(20)));
  Install(false);
  StageGood("CVFaxClient");
  const std::string digest =
      kivo::foundation::Sha256Hex(testsupport::ReadFile(app_ / kStaging / "manifest.xml"));
  GetParam().Plant(app_ / kAttemptsFile, digest);
  ASSERT_TRUE(KIVOServicesLib::StartLocalService("CVFaxClientUpd"));
  ASSERT_TRUE(testsupport::WaitFor([&] {
    return manager_->Query("CVFaxClientUpd")->State() == kp::TServiceState::Stopped;
  })) << testsupport::ReadFile(app_ / kivo::updater::kUpdateLogName);
  EXPECT_EQ(manager_->Query("CVFaxClientUpd")->Win32ExitCode, 0u);
  ExpectInOrder(LogLines(), {"Update attempt: 1 of 3"});
  EXPECT_TRUE(RunsBuild("CVFaxClient", "2"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlantedCounts,
    testing::Values(PlantedCount{"Negative",
                                 [](const fs::path& f, const std::string& d) {
                                   testsupport::WriteFile(f, "Digest=" + d + "\nAttempts=-40\n");
                                 }},
                    PlantedCount{"OutOfRange",
                                 [](const fs::path& f, const std::string& d) {
                                   testsupport::WriteFile(
                                       f, "Digest=" + d + "\nAttempts=99999999999\n");
                                 }},
                    PlantedCount{"AnotherUsersFile",
                                 [](const fs::path& f, const std::string& d) {
                                   testsupport::WriteFile(f, "Digest=" + d + "\nAttempts=2\n");
                                   ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
                                 }},
                    PlantedCount{"Fifo",
                                 [](const fs::path& f, const std::string&) {
                                   ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
                                 }},
                    PlantedCount{"LinkToACount",
                                 [](const fs::path& f, const std::string& d) {
                                   testsupport::WriteFile(f.string() + ".real",
                                                          "Digest=" + d + "\nAttempts=2\n");
                                   fs::create_symlink(f.string() + ".real", f);
                                 }}),
    [](const testing::TestParamInfo<PlantedCount>& info) { return std::string(info.param.Name); });

// The attempts are counted per update, by the digest of its manifest (or journal). A manifest that
// is there but cannot be read (mode 000, the updater without root's power to read past it) tells
// no update: no attempt is made and the count stays as it stands, never a count of no update
// written over it; once it can be read again the next run counts on.
TEST_F(BoundedRun, AManifestThatCannotBeReadMakesNoAttemptAndKeepsTheCount) {
  SetLimits(3, testsupport::Scaled(std::chrono::seconds(20)));
  Install(false);
  StageGood("CVFaxClient");
  const fs::path manifest = app_ / kStaging / "manifest.xml";
  const std::string digest = kivo::foundation::Sha256Hex(testsupport::ReadFile(manifest));
  const std::string count = "Digest=" + digest + "\nAttempts=2\n";
  testsupport::WriteFile(app_ / kAttemptsFile, count);
  fs::permissions(manifest, fs::perms::none);
  EXPECT_EQ(RunWithoutReadOverride({(app_ / "CVFaxClientUpd").string(), "/standalone"}), 1)
      << testsupport::ReadFile(app_ / kivo::updater::kUpdateLogName);
  EXPECT_EQ(testsupport::ReadFile(app_ / kAttemptsFile), count);
  EXPECT_EQ(CountLines(LogLines(), "Update attempt: "), 0u);
  EXPECT_NE(LastLogLine().find("no attempt is made and its count is kept: Cannot open " +
                               manifest.string() + ": open failed: Permission denied"),
            std::string::npos)
      << LastLogLine();
  EXPECT_FALSE(fs::exists(app_ / kivo::updater::kRefusedRecordName));
  EXPECT_TRUE(RunsBuild("CVFaxClient", "1"));
  fs::permissions(manifest, fs::perms(0644));
  EXPECT_EQ(RunUpdater().Win32ExitCode, 0u) << LastLogLine();
  ExpectInOrder(LogLines(), {"Update attempt: 3 of 3"});
  EXPECT_TRUE(RunsBuild("CVFaxClient", "2"));
}

// An update whose run can never start (its lock cannot be taken: a folder in the lock file's
// place) is counted like attempts that died, and refused after the same bound with its reason:
// the fax client then holds it back instead of starting the updater once a minute for ever.
TEST_F(BoundedRun, AnUpdateWhoseLockCannotBeTakenIsRefusedAfterTheBound) {
  SetLimits(2, testsupport::Scaled(std::chrono::seconds(20)));
  Install(false);
  StageGood("CVFaxClient");
  const auto clientPid = Marker("CVFaxClient")->first;
  fs::create_directory(locks_ /
                       ("cvfax-" + kivo::foundation::UpdaterLockName(app_.string()) + ".lock"));
  EXPECT_EQ(RunUpdater().ServiceSpecificExitCode, 1u);
  EXPECT_FALSE(fs::exists(app_ / kivo::updater::kRefusedRecordName));
  EXPECT_EQ(RunUpdater().ServiceSpecificExitCode, 1u);
  const std::string record = testsupport::ReadFile(app_ / kivo::updater::kRefusedRecordName);
  EXPECT_NE(record.find("lock could not be taken, 2 times; the update is refused"),
            std::string::npos)
      << record;
  EXPECT_EQ(LastLogLine().rfind("EXCEPTION: Exception - The updater's lock could not be taken", 0),
            0u)
      << LastLogLine();
  EXPECT_FALSE(fs::exists(app_ / kAttemptsFile));
  // Nothing was stopped or changed.
  EXPECT_EQ(Marker("CVFaxClient")->first, clientPid);
  EXPECT_EQ(testsupport::ReadFile(app_ / "data.txt"), "old data");
}

// Nothing outside the supervisor is needed to end its attempt: with the supervisor killed (a
// stop that ended in SIGKILL) the hung attempt ends itself at its limit, rolls back and brings
// the client back; with the attempt killed too, the run's guard brings the client back, and the
// next updater (which that client starts) rolls the journal back.
class SupervisorKilled : public BoundedRun, public testing::WithParamInterface<bool> {};

TEST_P(SupervisorKilled, TheClientRunsAgainOnTheOldVersion) {
  NEEDS_UPDATE_FAULT_POINTS();
  const bool attemptToo = GetParam();
  SetLimits(3, testsupport::Scaled(std::chrono::seconds(3)));
  setenv("CVFAX_UPDATE_GRACE_MS", "1000", 1);
  Fault("copied data.txt", "hang");
  Install(false);
  StageGood("CVFaxClient");
  ASSERT_TRUE(KIVOServicesLib::StartLocalService("CVFaxClientUpd"));
  // The attempt hangs with the client stopped and the folder half-replaced.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    return testsupport::ReadFile(app_ / "data.txt") == "new data" && !Marker("CVFaxClient");
  }));
  const auto status = kp::ReadLocalServiceStatus(state_, "CVFaxClientUpd");
  ASSERT_TRUE(status && status->Pid > 0);
  const pid_t supervisor = status->Pid;
  pid_t attempt = 0;
  for (const pid_t child : ChildrenOf(supervisor))
    if (SessionOf(child) != child) attempt = child;
  ASSERT_NE(attempt, 0);
  ASSERT_EQ(::kill(supervisor, SIGKILL), 0);
  if (attemptToo) {
    ASSERT_EQ(::kill(attempt, SIGKILL), 0);
  }
  unsetenv("CVFAX_UPDATE_GRACE_MS");
  // Whoever is left brings the client back: the attempt on the old build, the guard on what the
  // half-replaced folder holds.
  ASSERT_TRUE(testsupport::WaitFor([&] { return Marker("CVFaxClient").has_value(); },
                                   testsupport::Scaled(std::chrono::seconds(30))))
      << testsupport::ReadFile(app_ / kivo::updater::kUpdateLogName);
  if (!attemptToo) {
    EXPECT_TRUE(RunsBuild("CVFaxClient", "1"));
  } else {
    // The journal is left for the next updater, which the fax client starts at its next tick:
    // it rolls the journal back and applies the update.
    EXPECT_TRUE(fs::exists(app_ / kivo::updater::kJournalName));
    Fault("", "kill");
    RunUpdater();
  }
  ASSERT_TRUE(testsupport::WaitFor([&] { return NoLeftovers(); }));
  EXPECT_TRUE(RunsBuild("CVFaxClient", attemptToo ? "2" : "1"));
}

INSTANTIATE_TEST_SUITE_P(AloneOrWithItsAttempt, SupervisorKilled, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("WithItsAttempt") : std::string("Alone");
                         });

// Every end of an update run leaves the client running: one stopped during a pause between
// attempts (it stays stopped through the later attempts, which find it not running) is started
// again by the run.
TEST_F(BoundedRun, AClientStoppedDuringAPauseRunsAgainAfterTheRun) {
  NEEDS_UPDATE_FAULT_POINTS();
  SetLimits(2, testsupport::Scaled(std::chrono::seconds(20)));
  limits_.Pause = testsupport::Scaled(std::chrono::seconds(3));
  setenv("CVFAX_UPDATE_PAUSE_MS", std::to_string(limits_.Pause.count()).c_str(), 1);
  Fault("copied data.txt", "kill");
  Install(false);
  StageGood("CVFaxClient");
  ASSERT_TRUE(KIVOServicesLib::StartLocalService("CVFaxClientUpd"));
  ASSERT_TRUE(testsupport::WaitFor([&] {
    const auto l = LogLines();
    return std::any_of(l.begin(), l.end(), [](const std::string& line) {
      return line.rfind("Next update attempt in", 0) == 0;
    });
  }));
  ASSERT_TRUE(KIVOServicesLib::StopRemoteService("", "CVFaxClient", std::chrono::seconds(20)));
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return manager_->Query("CVFaxClientUpd")->State() == kp::TServiceState::Stopped; },
      Bound() + testsupport::Scaled(std::chrono::seconds(10))));
  EXPECT_TRUE(RunsBuild("CVFaxClient", "1"));
  EXPECT_TRUE(NoLeftovers());
}

// Only a lock held by another process means another updater is at work. A lock that cannot be
// taken (a lock folder others may write in) fails the run with its reason in the log and exit
// code 1; nothing is stopped, and the update stays staged.
TEST_F(UpdaterProgram, ALockThatCannotBeTakenFailsTheRunWithItsReason) {
  Install(false);
  StageGood("CVFaxClient");
  const auto clientPid = Marker("CVFaxClient")->first;
  fs::permissions(locks_, fs::perms(0775));
  const auto status = RunUpdater();
  fs::permissions(locks_, fs::perms(0700));
  EXPECT_EQ(status.ServiceSpecificExitCode, 1u);
  const std::string last = LastLogLine();
  EXPECT_EQ(last.rfind("EXCEPTION: ", 0), 0u) << last;
  EXPECT_NE(last.find("Refusing the lock folder"), std::string::npos) << last;
  EXPECT_EQ(Marker("CVFaxClient")->first, clientPid);
  EXPECT_TRUE(fs::exists(app_ / kStaging / "manifest.xml"));
}

// No other local user can make the updater stand aside: a lock file of the folder's that they
// could open (as older versions made them, 0644) is replaced while they hold it, or while a child
// keeps the descriptor of theirs that took it and has ended (the parameter), and the update runs.
class AnotherUsersLock : public UpdaterProgram, public testing::WithParamInterface<bool> {};

TEST_P(AnotherUsersLock, KeepsNoUpdateFromRunning) {
  if (::geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
  Install(false);
  StageGood("CVFaxClient");
  fs::permissions(root_.path(), fs::perms(0755));  // theirs to reach, not to write in
  fs::permissions(locks_, fs::perms(0755));
  const fs::path lock =
      locks_ / ("cvfax-" + kivo::foundation::UpdaterLockName(app_.string()) + ".lock");
  testsupport::WriteFile(lock, "");
  fs::permissions(lock, fs::perms(0644));
  testsupport::TOtherUsersLock theirs(lock, GetParam());
  ASSERT_TRUE(theirs.Holds());
  EXPECT_EQ(RunUpdater().Win32ExitCode, 0u) << LastLogLine();
  EXPECT_TRUE(RunsBuild("CVFaxClient", "2"));
  EXPECT_EQ(LastLogLine(), "InternalRestartProcesses");
}

INSTANTIATE_TEST_SUITE_P(UpdaterProgram, AnotherUsersLock, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "TakerGone" : "TakerHolds");
                         });

// What is left beside the program files and was not provably made by this updater is never
// followed, started or counted as a failure: the run sets it aside (or removes its own leftover)
// and ends with 0.
namespace {

struct Leftover {
  const char* Name;
  std::function<void(const fs::path& app, const fs::path& outside)> Arrange;
};
void PrintTo(const Leftover& l, std::ostream* os) {
  *os << l.Name;
}
class Leftovers : public UpdaterProgram, public testing::WithParamInterface<Leftover> {};

const std::string kJournalHead = "CVFaxUpdateJournal=1\nPhase=Replace\nDigest=\n";

}  // namespace

TEST_P(Leftovers, AreNeverFollowedOrStartedAndFailNoRun) {
  Install(true);
  ASSERT_TRUE(KIVOServicesLib::StopRemoteService("", "CVFaxTestSvc", std::chrono::seconds(20)));
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  testsupport::WriteFile(outside / "data.txt", "victim");
  testsupport::WriteFile(outside / "other.txt", "other");
  GetParam().Arrange(app_, outside);
  EXPECT_EQ(RunUpdater().Win32ExitCode, 0u) << LastLogLine();
  EXPECT_EQ(testsupport::ReadFile(outside / "data.txt"), "victim");
  EXPECT_EQ(testsupport::ReadFile(outside / "other.txt"), "other");
  EXPECT_EQ(testsupport::ReadFile(app_ / "data.txt"), "old data");
  EXPECT_FALSE(Marker("CVFaxTestSvc").has_value());
  struct stat st {};
  EXPECT_NE(::lstat((app_ / kivo::updater::kJournalName).c_str(), &st), 0);
  EXPECT_NE(::lstat((app_ / kivo::updater::kBackupDirName).c_str(), &st), 0);
  EXPECT_FALSE(fs::exists(app_ / "bugreport.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Leftovers,
    testing::Values(
        Leftover{"GarbageJournal",
                 [](const fs::path& app, const fs::path&) {
                   testsupport::WriteFile(app / kivo::updater::kJournalName, "garbage\n");
                 }},
        Leftover{"JournalLink",
                 [](const fs::path& app, const fs::path& outside) {
                   fs::create_symlink(outside / "data.txt", app / kivo::updater::kJournalName);
                 }},
        Leftover{"BackupLink",
                 [](const fs::path& app, const fs::path& outside) {
                   testsupport::WriteFile(app / kivo::updater::kJournalName,
                                          kJournalHead + "Replace=data.txt\nCreate=other.txt\n");
                   fs::create_directory_symlink(outside, app / kivo::updater::kBackupDirName);
                 }},
        Leftover{"StoppedServiceTheUpdateDoesNotName",
                 [](const fs::path& app, const fs::path&) {
                   testsupport::WriteFile(app / kivo::updater::kJournalName,
                                          kJournalHead + "StoppedService=CVFaxTestSvc\n");
                 }},
        Leftover{"BackupWithNothingStaged",
                 [](const fs::path& app, const fs::path&) {
                   fs::create_directories(app / kivo::updater::kBackupDirName);
                   fs::permissions(app / kivo::updater::kBackupDirName, fs::perms(0700));
                   testsupport::WriteFile(app / kivo::updater::kBackupDirName / "data.txt", "x");
                 }}),
    [](const testing::TestParamInfo<Leftover>& i) { return std::string(i.param.Name); });

// A systemctl that hangs is cut off at the manager's limit: a query answers (nothing known), it
// does not hold the caller.
TEST_F(UpdaterProgram, AHangingSystemctlIsCutOffAtItsLimit) {
  const fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  testsupport::WriteFile(bin / "systemctl", "#!/bin/sh\nexec sleep 1000\n");
  fs::permissions(bin / "systemctl", fs::perms(0755));
  kp::TSystemdServiceManager systemd(root_ / "units", (bin / "systemctl").string(),
                                     testsupport::Scaled(std::chrono::milliseconds(300)));
  const auto start = std::chrono::steady_clock::now();
  try {
    EXPECT_FALSE(systemd.Query("CVFaxClientUpd").has_value());
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("systemctl did not answer within"), std::string::npos)
        << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::Scaled(std::chrono::seconds(5)));
}

// ---- registration ------------------------------------------------------------------------------

TEST_F(UpdaterProgram, RegistersItselfWithItsInstanceNameAndValues) {
  Copy(kUpdater, app_ / "CVFaxClientUpd");
  const std::string exe = (app_ / "CVFaxClientUpd").string();
  ASSERT_EQ(kp::RunAndCapture({exe, "/servicename", "B 2", "-INSTALL", "/SILENT"}).ExitCode, 0);
  const auto r = manager_->Registration("CVFaxClientUpd_B_2");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->DisplayName, "Corvanta Fax Client Updater - B 2");
  EXPECT_EQ(r->Description, "");
  EXPECT_EQ(r->Arguments, (std::vector<std::string>{"/servicename", "B 2"}));
  EXPECT_EQ(r->StartType, kp::TServiceStartType::Manual);
  EXPECT_EQ(r->LoadOrderGroup, "---");
  EXPECT_TRUE(r->Interactive);
  EXPECT_TRUE(r->Dependencies.empty());
  EXPECT_EQ(r->Program, exe);
  ASSERT_EQ(kp::RunAndCapture({exe, "/servicename", "B 2", "/uninstall", "/silent"}).ExitCode, 0);
  EXPECT_FALSE(manager_->IsRegistered("CVFaxClientUpd_B_2"));

  EXPECT_EQ(kp::RunAndCapture({exe, "--help"}).ExitCode, 0);
  EXPECT_EQ(kp::RunAndCapture({exe, "--version"}).Output,
            "CVFaxClientUpd " + std::string(kp::ProjectVersion()) + "\n");
  const auto bad = kp::RunAndCapture({exe, "--frobnicate"});
  EXPECT_EQ(bad.ExitCode, 2);
  EXPECT_NE(bad.Errors.find("usage: CVFaxClientUpd"), std::string::npos);
}

TEST_F(UpdaterProgram, AnInstanceUsesTheManifestsServiceNamesAsTheyStand) {
  InstallService("CVFaxTestSvc");
  testsupport::WriteFile(app_ / "obsolete.txt", "obsolete");
  Copy(kUpdater, app_ / "CVFaxClientUpd");
  const std::string exe = (app_ / "CVFaxClientUpd").string();
  ASSERT_EQ(kp::RunAndCapture({exe, "/servicename", "B2", "/install", "/silent"}).ExitCode, 0);
  StageGood("CVFaxTestSvc");
  ASSERT_TRUE(
      KIVOServicesLib::StartRemoteService("", "CVFaxClientUpd_B2", std::chrono::seconds(20)));
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return manager_->Query("CVFaxClientUpd_B2")->State() == kp::TServiceState::Stopped; }));
  EXPECT_EQ(manager_->Query("CVFaxClientUpd_B2")->Win32ExitCode, 0u) << LastLogLine();
  EXPECT_TRUE(RunsBuild("CVFaxTestSvc", "2"));
  EXPECT_FALSE(fs::exists(app_ / "obsolete.txt"));
}

TEST_F(UpdaterProgram, UnderSystemdTheUnitKeepsStartedProgramsAndStartIsOneSystemctlCall) {
  const fs::path bin = root_ / "bin", units = root_ / "units", calls = root_ / "calls";
  fs::create_directories(bin);
  fs::create_directories(units);
  // A stand-in systemctl that records its arguments, one call a line; a unit is loaded when its
  // file exists, and never active.
  testsupport::WriteFile(
      bin / "systemctl",
      "#!/bin/sh\n{ for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; } >> " + calls.string() +
          "\ncase \"$1\" in show) echo \"Id=$4\"; if [ -f " + units.string() +
          "/$4 ]; then echo LoadState=loaded; else echo LoadState=not-found; fi;"
          " echo ActiveState=inactive; echo SubState=dead;;\nesac\nexit 0\n");
  fs::permissions(bin / "systemctl", fs::perms(0755));
  Copy(kUpdater, app_ / "CVFaxClientUpd");
  const std::string exe = (app_ / "CVFaxClientUpd").string();
  const std::vector<std::string> env{"CVFAX_SERVICE_MANAGER=systemd",
                                     "CVFAX_SYSTEMD_UNIT_DIR=" + units.string(),
                                     "PATH=" + bin.string() + ":" + std::getenv("PATH")};
  ASSERT_EQ(kp::RunAndCapture({exe, "/install", "/silent"}, env).ExitCode, 0);
  const std::string unit = testsupport::ReadFile(units / "CVFaxClientUpd.service");
  EXPECT_NE(unit.find("Description=Corvanta Fax Client Updater\n"), std::string::npos);
  EXPECT_NE(unit.find("ExecStart=\"" + exe + "\"\n"), std::string::npos);
  EXPECT_NE(unit.find("\nKillMode=process\n"), std::string::npos);
  // The updater's own process supervises its attempts: systemd restarts nothing, as the local
  // service manager does not.
  EXPECT_EQ(unit.find("Restart="), std::string::npos) << unit;
  EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
  const std::string installCalls = testsupport::ReadFile(calls);
  EXPECT_NE(installCalls.find("[daemon-reload]"), std::string::npos);
  EXPECT_EQ(installCalls.find("[enable]"), std::string::npos);  // started on demand only

  // The fax client's start of the updater is one non-blocking start of the unit.
  fs::remove(calls);
  KIVOServicesLib::SetServiceManager(
      std::make_shared<kp::TSystemdServiceManager>(units, (bin / "systemctl").string()));
  KIVOServicesLib::StartRemoteService("", "CVFaxClientUpd", std::chrono::milliseconds(300));
  EXPECT_NE(testsupport::ReadFile(calls).find("[start][--no-block][--][CVFaxClientUpd.service]"),
            std::string::npos)
      << testsupport::ReadFile(calls);
  KIVOServicesLib::SetServiceManager(manager_);
}
