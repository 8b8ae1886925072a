// The hand-over of a staged update to the updater service, with a stub updater registered as
// "CVFaxClientUpd" under a local service manager in the test's folder.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>

#include "FaxClientTestSupport.h"
#include "common/LocalServices.h"
#include "common/ZipFiles.h"
#include "foundation/KIVO.Processes.Lib.h"
#include "foundation/uFaxClientInclude.h"
#include "foundation/uKIVOAppUpdateNames.h"
#include "foundation/uKIVODigest.h"
#include "foundation/uKIVOServicesLib.h"
#include "platform/LocalServiceManager.h"
#include "platform/SystemdServiceManager.h"

using namespace kivo;
using namespace kivo::faxclient;
using namespace kivo::foundation;

using namespace faxclienttest;
using testsupport::WaitFor;
namespace fs = std::filesystem;
namespace kp = kivo::platform;

namespace {

const std::string kUpdater = "CVFaxClientUpd";
const std::string kStub = CVFAX_BINARY_DIR "/tests/helpers/cvfax_test_service";

class HandOverTest : public testing::Test, public ControllerTest {
 protected:
  HandOverTest() {
    // The stub updater asks its own manager whether it is registered: the same state folder.
    setenv("CVFAX_SERVICE_MANAGER", "local", 1);
    setenv("CVFAX_SERVICE_DIR", (dir / "services").c_str(), 1);
    manager_ = std::make_shared<kp::TLocalServiceManager>(dir / "services");
    KIVOServicesLib::SetServiceManager(manager_);
    fs::create_directories(dir / "markers");
    StartServer();
  }
  ~HandOverTest() override {
    client.reset();
    KIVOServicesLib::StopLocalService(kUpdater);
    testsupport::EndLocalServices(*manager_);
    KIVOServicesLib::SetServiceManager(nullptr);
    unsetenv("CVFAX_SERVICE_MANAGER");
    unsetenv("CVFAX_SERVICE_DIR");
  }
  // A client started with an update offered, which it hands over to the stub updater, resuming
  // after `limit` at the most.
  void StartWithAnUpdateOffered(std::chrono::milliseconds limit) {
    InstallStubUpdater();
    InstalledManifest();
    OfferUpdate();
    auto options = Options();
    options.UpdaterHandOverLimit = limit;
    WriteSettings((dir / "SETTINGS.XML").string(), SettingsFor(Kind::TCP, false));
    client = std::make_unique<TServiceDataModule>(options);
  }
  void InstallStubUpdater() {
    kp::TServiceRegistration r;
    r.Name = kUpdater;
    r.Program = kStub;
    r.Arguments = {"--name", kUpdater, "--marker-dir", (dir / "markers").string()};
    manager_->Install(r);
  }
  void OfferUpdate() {
    server->OfferProductUpdate(
        std::string(FaxClientConsts.Client.AppID),
        testsupport::MakeZip({{"manifest.xml", "<ManifestData Version=\"2\"/>"},
                              {"CVFaxClient", "the new program"}}));
  }
  void InstalledManifest() {
    testsupport::WriteFile(dir / "app" / "manifest.xml", "<ManifestData Version=\"1\"/>");
  }
  fs::path Staged() const { return dir / "app" / "$APPUPDATE$"; }
  std::size_t Ticks() const { return LogLines("ENTER", "OnTimer"); }

  std::shared_ptr<kp::TLocalServiceManager> manager_;
};

}  // namespace

TEST_F(HandOverTest, AStagedUpdateStartsTheUpdaterAndTheClientStopsWorking) {
  InstallStubUpdater();
  InstalledManifest();
  OfferUpdate();
  StartClient(SettingsFor(Kind::TCP, false));
  ASSERT_TRUE(WaitFor([&] { return KIVOServicesLib::IsLocalServiceRunning(kUpdater); }));
  EXPECT_EQ(testsupport::ReadFile(Staged() / "manifest.xml"), "<ManifestData Version=\"2\"/>");
  EXPECT_EQ(testsupport::ReadFile(Staged() / "CVFaxClient"), "the new program");
  EXPECT_TRUE(WaitFor([&] { return LogHas("Starting updater service"); }));
  // The ticks go on, doing nothing: no registration, no call at all.
  const auto calls = server->Journal().size();
  const auto ticks = Ticks();
  ASSERT_TRUE(WaitFor([&] { return Ticks() >= ticks + 10; }));
  EXPECT_EQ(server->Journal().size(), calls);
  EXPECT_EQ(Calls("RegisterClient"), 0u);
}

TEST_F(HandOverTest, AClientTheUpdaterNeverStopsResumesAfterTheLimit) {
  StartWithAnUpdateOffered(std::chrono::milliseconds(300));
  ASSERT_TRUE(WaitFor([&] { return Calls("RegisterClient") > 0; }));
  EXPECT_TRUE(LogHas("The updater did not stop the fax client"));
  // While the updater runs no further update is checked for.
  EXPECT_EQ(Calls("UpdateToProduct"), 1u);
  EXPECT_TRUE(WaitFor([&] { return server->HasSession(kClientID); }));
}

// A hand-over is never silent: the client says when it hands over and for how long at most, how
// long it has waited while it waits, and when it resumes.
TEST_F(HandOverTest, TheClientSaysWhenItHandsOverWhatItWaitsForAndWhenItResumes) {
  StartWithAnUpdateOffered(testsupport::Scaled(std::chrono::milliseconds(3000)));
  ASSERT_TRUE(WaitFor([&] { return Calls("RegisterClient") > 0; }));
  const std::string log = Log();
  const auto handed = log.find(
      "Handed over to the updater to apply the staged update: no fax "
      "work until the updater has ended (at most");
  const auto waiting = log.find("Waiting for the updater to end: ", handed);
  const auto resumed = log.find("The updater did not stop the fax client", waiting);
  EXPECT_NE(handed, std::string::npos) << log;
  EXPECT_NE(waiting, std::string::npos) << log;
  EXPECT_NE(resumed, std::string::npos) << log;
}

TEST_F(HandOverTest, AnUpdaterThatDoesNotStartLeavesTheClientWorking) {
  // No updater service is installed.
  InstalledManifest();
  OfferUpdate();
  StartClient(SettingsFor(Kind::TCP, false));
  ASSERT_TRUE(WaitFor([&] { return server->HasSession(kClientID); }));
  EXPECT_TRUE(LogHas("could not be started"));
  EXPECT_TRUE(fs::exists(Staged() / "manifest.xml"));
}

TEST_F(HandOverTest, UpdatesUnavailableMeanARegistration) {
  InstallStubUpdater();
  InstalledManifest();
  server->FailNext("UpdateToServiceUpdater", "EKIVOClientUpdateUnavailable", "no updates today");
  OfferUpdate();
  StartClient(SettingsFor(Kind::TCP, false));
  ASSERT_TRUE(WaitFor([&] { return server->HasSession(kClientID); }));
  EXPECT_FALSE(KIVOServicesLib::IsLocalServiceRunning(kUpdater));
  EXPECT_FALSE(fs::exists(Staged()));
}

namespace {

// The updater's refusal record, written Age ago.
void WriteRefusal(const fs::path& app, const std::string& digest, std::chrono::seconds age,
                  int refusals, const std::string& reason) {
  const std::time_t then = std::time(nullptr) - age.count();
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&then));
  testsupport::WriteFile(app / "$APPUPDATE$.refused",
                         "Digest=" + digest + "\nTime=" + when + "\nReason=" + reason +
                             "\nRefusals=" + std::to_string(refusals) + "\n");
}

}  // namespace

TEST_F(HandOverTest, AnUpdateTheUpdaterRolledBackIsNotHandedOverAgainForAWhile) {
  InstallStubUpdater();
  InstalledManifest();
  OfferUpdate();
  // The record the updater leaves after a roll-back of the offered update, a minute ago.
  testsupport::WriteFile(dir / "manifest.copy", "<ManifestData Version=\"2\"/>");
  WriteRefusal(dir / "app", kivo::foundation::FileSha256Hex(dir / "manifest.copy"),
               std::chrono::seconds(60), 1, "RestartServices failed");
  StartClient(SettingsFor(Kind::TCP, false));
  ASSERT_TRUE(WaitFor([&] { return server->HasSession(kClientID); }));
  // Not even downloaded again.
  EXPECT_EQ(Calls("UpdateToProduct"), 0u);
  EXPECT_FALSE(KIVOServicesLib::IsLocalServiceRunning(kUpdater));
  EXPECT_FALSE(fs::exists(Staged()));
  EXPECT_TRUE(WaitFor([&] { return LogHas("RestartServices failed"); }));
}

// The hold after a refusal is the practice's, whatever update the server offers next: a new one
// after every refusal would otherwise keep the practice in a cycle of broken updates. After two
// refusals in a row the hold is longer (a person may end it by removing the record).
namespace {

struct HoldCase {
  const char* Name;
  std::chrono::seconds Age;
  int Refusals;
  bool Held;
};
class RefusalHold : public HandOverTest, public testing::WithParamInterface<HoldCase> {};

}  // namespace

TEST_P(RefusalHold, HoldsBackEveryUpdateForItsTime) {
  InstallStubUpdater();
  InstalledManifest();
  OfferUpdate();
  // A refusal of another update than the one offered now.
  WriteRefusal(dir / "app", std::string(64, 'a'), GetParam().Age, GetParam().Refusals,
               "The update attempt died of signal 9, 3 times; it is refused");
  StartClient(SettingsFor(Kind::TCP, false));
  if (GetParam().Held) {
    ASSERT_TRUE(WaitFor([&] { return server->HasSession(kClientID); }));
    EXPECT_EQ(Calls("UpdateToProduct"), 0u);
    EXPECT_FALSE(KIVOServicesLib::IsLocalServiceRunning(kUpdater));
    EXPECT_TRUE(LogHas("no update is taken for"));
  } else {
    ASSERT_TRUE(WaitFor([&] { return KIVOServicesLib::IsLocalServiceRunning(kUpdater); }));
    EXPECT_EQ(Calls("UpdateToProduct"), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusalHold,
    testing::Values(HoldCase{"OneRefusalAMinuteAgo", std::chrono::seconds(60), 1, true},
                    HoldCase{"OneRefusalTwoHoursAgo", std::chrono::seconds(7200), 1, false},
                    HoldCase{"TwoInARowTwoHoursAgo", std::chrono::seconds(7200), 2, true},
                    HoldCase{"TwoInARowTwoDaysAgo", std::chrono::seconds(2 * 86400), 2, false}),
    [](const testing::TestParamInfo<HoldCase>& info) { return std::string(info.param.Name); });

// What stands at the record's name is read the way the updater reads it: only a regular file of
// the client's own user, not a link, opened without blocking, of at most the record's limit. What
// is not the updater's record (another user's, a FIFO, a link to /dev/zero) holds nothing back,
// and looking at it never blocks nor reads it whole; the updater's own that cannot be used (over
// the limit: an earlier version's long reason, a 256 MiB file) counts as the long hold.
namespace {

struct FoundCase {
  const char* Name;
  std::function<void(const fs::path& record)> Plant;
  bool Held;
  const char* Said;  // in the log
};
void PrintTo(const FoundCase& c, std::ostream* os) {
  *os << c.Name;
}
class FoundRecord : public HandOverTest, public testing::WithParamInterface<FoundCase> {};

}  // namespace

TEST_P(FoundRecord, HoldsUpdatesBackByItsRule) {
  InstallStubUpdater();
  InstalledManifest();
  OfferUpdate();
  const fs::path record = dir / "app" / "$APPUPDATE$.refused";
  GetParam().Plant(record);
  // A reader blocked on the FIFO (as before) is let go, so that the client can stop.
  struct TUnblock {
    fs::path Fifo;
    ~TUnblock() {
      const int fd = ::open(Fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  } unblock{record};
  StartClient(SettingsFor(Kind::TCP, false));
  if (GetParam().Held) {
    ASSERT_TRUE(WaitFor([&] { return server->HasSession(kClientID); })) << Log();
    EXPECT_EQ(Calls("UpdateToProduct"), 0u);
    EXPECT_FALSE(KIVOServicesLib::IsLocalServiceRunning(kUpdater));
  } else {
    ASSERT_TRUE(WaitFor([&] { return KIVOServicesLib::IsLocalServiceRunning(kUpdater); })) << Log();
    EXPECT_EQ(Calls("UpdateToProduct"), 1u);
  }
  EXPECT_TRUE(WaitFor([&] { return LogHas(GetParam().Said); })) << Log();
  client.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Table, FoundRecord,
    testing::Values(
        FoundCase{"AnotherUsersRecord",
                  [](const fs::path& f) {
                    WriteRefusal(f.parent_path(), std::string(64, 'a'), std::chrono::seconds(60), 2,
                                 "planted");
                    ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
                  },
                  false, "it belongs to user 65534; it is not the updater's record"},
        FoundCase{"AFifo", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0); },
                  false, "it is not a regular file; it is not the updater's record"},
        FoundCase{"ALinkToDevZero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); },
                  false, "it is a symbolic link; it is not the updater's record"},
        FoundCase{"AnEarlierVersionsLongRecord",
                  [](const fs::path& f) {
                    WriteRefusal(f.parent_path(), std::string(64, 'a'), std::chrono::seconds(7200),
                                 1, std::string(5000, 'r'));
                  },
                  true,
                  "holds more than 4096 bytes; it counts as the long hold: no update is taken for "
                  "14"},
        FoundCase{"ABigFile",
                  [](const fs::path& f) {
                    testsupport::WriteFile(f, "");
                    fs::resize_file(f, 256u << 20);
                  },
                  true, "holds more than 4096 bytes; it counts as the long hold"},
        FoundCase{"Damaged",
                  [](const fs::path& f) { testsupport::WriteFile(f, "Digest=\nTime=soon\n"); },
                  true, "it is damaged; it counts as the long hold"}),
    [](const testing::TestParamInfo<FoundCase>& info) { return std::string(info.param.Name); });

// A record stamped ahead of the clock (the clock set back since) holds no longer than the hold
// from now: 23 hours ahead with two refusals in a row, a day at most, where it held 47 hours.
TEST_F(HandOverTest, ARecordStampedAheadHoldsNoLongerThanTheHoldFromNow) {
  InstallStubUpdater();
  InstalledManifest();
  OfferUpdate();
  WriteRefusal(dir / "app", std::string(64, 'a'), -std::chrono::hours(23), 2, "ahead");
  StartClient(SettingsFor(Kind::TCP, false));
  ASSERT_TRUE(WaitFor([&] { return LogHas("no update is taken for "); }));
  const std::string log = Log();
  const auto at = log.find("no update is taken for ") + 23;
  const int minutes = std::stoi(log.substr(at));
  EXPECT_LE(minutes, 24 * 60) << log.substr(at, 40);
  EXPECT_GE(minutes, 24 * 60 - 2) << log.substr(at, 40);
  EXPECT_EQ(Calls("UpdateToProduct"), 0u);
}

// The refusal's end state is a client working on the old version, journal or not: a journal the
// refusal left (its roll-back failed) is not handed over again at once by a new client process,
// which would be refused at once and restarted, for ever; the client works.
TEST_F(HandOverTest, AJournalARefusalLeftIsNotHandedOverDuringTheHold) {
  InstallStubUpdater();
  InstalledManifest();
  testsupport::WriteFile(dir / "app" / "$APPUPDATE$.journal", "CVFaxUpdateJournal=1\n");
  WriteRefusal(dir / "app", std::string(64, 'a'), std::chrono::seconds(5), 1,
               "The update attempt failed and left its journal, 3 times; it is refused");
  StartClient(SettingsFor(Kind::TCP, false));
  ASSERT_TRUE(WaitFor([&] { return server->HasSession(kClientID); }));
  const auto ticks = Ticks();
  ASSERT_TRUE(WaitFor([&] { return Ticks() >= ticks + 3; }));
  EXPECT_FALSE(KIVOServicesLib::IsLocalServiceRunning(kUpdater));
  EXPECT_FALSE(LogHas("An unfinished update was found"));
  EXPECT_GT(Calls("StillAlive"), 0u);
  EXPECT_TRUE(fs::exists(dir / "app" / "$APPUPDATE$.journal"));
}

// The recovery rule at the client: an unfinished update (its journal) found at start means the
// program folder may be half-replaced: the client starts the updater and does no work until it
// has run; then it works.
TEST_F(HandOverTest, AtStartAnUnfinishedUpdateStartsTheUpdaterAndTheClientWaitsForIt) {
  InstallStubUpdater();
  InstalledManifest();
  testsupport::WriteFile(dir / "app" / "$APPUPDATE$.journal", "CVFaxUpdateJournal=1\n");
  StartClient(SettingsFor(Kind::TCP, false));
  ASSERT_TRUE(WaitFor([&] { return KIVOServicesLib::IsLocalServiceRunning(kUpdater); }));
  EXPECT_TRUE(LogHas("An unfinished update was found"));
  const auto ticks = Ticks();
  ASSERT_TRUE(WaitFor([&] { return Ticks() >= ticks + 5; }));
  EXPECT_EQ(Calls("StillAlive") + Calls("RegisterClient") + Calls("UpdateToProduct"), 0u);
  // The updater finishes (journal gone) and ends without restarting the client: it works.
  fs::remove(dir / "app" / "$APPUPDATE$.journal");
  ASSERT_TRUE(KIVOServicesLib::StopLocalService(kUpdater));
  ASSERT_TRUE(WaitFor([&] { return server->HasSession(kClientID); }));
  EXPECT_TRUE(LogHas("The updater ended without restarting the fax client"));
}

// An updater at work on a journal this client did not hand over to (an attempt that kept the
// updater's lock after its supervisor was killed: no updater service runs) means a folder that may
// be half-replaced: the client does no fax work while it runs and says what it waits for, and
// after the hand-over limit works beside it, without waiting again for the same updater.
TEST_F(HandOverTest, BesideAnOrphanedAttemptTheClientWaitsForItWithinTheLimit) {
  InstalledManifest();
  testsupport::WriteFile(dir / "app" / "$APPUPDATE$.journal",
                         "CVFaxUpdateJournal=1\nPhase=Replace\n");
  auto attempt = KIVOProcessesLib::RegisterAppRunning(UpdaterLockName((dir / "app").string()));
  auto options = Options();
  options.UpdaterHandOverLimit = testsupport::Scaled(std::chrono::milliseconds(2000));
  WriteSettings((dir / "SETTINGS.XML").string(), SettingsFor(Kind::TCP, false));
  const auto start = std::chrono::steady_clock::now();
  client = std::make_unique<TServiceDataModule>(options);
  ASSERT_TRUE(WaitFor([&] {
    return LogHas(
        "An updater is at work on an unfinished update (its journal is there): no fax work until "
        "the updater has ended (at most");
  })) << Log();
  ASSERT_TRUE(WaitFor([&] { return Calls("RegisterClient") > 0; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, options.UpdaterHandOverLimit);
  const std::string log = Log();
  const auto waits = log.find("An updater is at work on an unfinished update");
  const auto resumes = log.find("resuming work beside it", waits);
  EXPECT_NE(resumes, std::string::npos) << log;
  EXPECT_EQ(log.find("An updater is at work on an unfinished update", waits + 1), std::string::npos)
      << log;
  EXPECT_TRUE(WaitFor([&] { return server->HasSession(kClientID); }));
  KIVOProcessesLib::UnregisterAppRunning(*attempt);
}

// A service manager that cannot tell whether the updater runs (here it refuses its folder, made
// writable by others; a systemctl cut off at its limit alike) is no answer that the updater has
// ended: the client neither resumes nor starts an updater on it, says why, and resumes at the
// hand-over limit.
TEST_F(HandOverTest, AServiceManagerThatCannotTellIsNoEndOfTheUpdater) {
  StartWithAnUpdateOffered(testsupport::Scaled(std::chrono::milliseconds(3000)));
  ASSERT_TRUE(
      WaitFor([&] { return LogHas("Handed over to the updater to apply the staged update"); }));
  fs::permissions(dir / "services", fs::perms(0777));
  struct TRestore {
    fs::path Dir;
    ~TRestore() { fs::permissions(Dir, fs::perms(0755)); }
  } restore{dir / "services"};
  ASSERT_TRUE(WaitFor([&] { return Calls("RegisterClient") > 0; })) << Log();
  const std::string log = Log();
  const auto unknown = log.find("Cannot tell whether the updater runs: ");
  const auto resumes = log.find("Whether the updater has ended still cannot be told after");
  EXPECT_NE(unknown, std::string::npos) << log;
  EXPECT_NE(resumes, std::string::npos) << log;
  EXPECT_LT(unknown, resumes) << log;
  EXPECT_EQ(log.find("The updater ended"), std::string::npos) << log;
  EXPECT_EQ(log.find("An unfinished update was found"), std::string::npos) << log;
  EXPECT_EQ(Calls("UpdateToProduct"), 1u);
}

// After a hand-over the client notices at once that the updater died (here killed before it
// stopped the client) and starts it again, instead of waiting out the hand-over limit.
TEST_F(HandOverTest, AnUpdaterThatDiesAfterTheHandOverIsStartedAgainAtOnce) {
  InstallStubUpdater();
  InstalledManifest();
  OfferUpdate();
  StartClient(SettingsFor(Kind::TCP, false));
  ASSERT_TRUE(WaitFor([&] { return KIVOServicesLib::IsLocalServiceRunning(kUpdater); }));
  ASSERT_TRUE(WaitFor([&] { return LogHas("Starting updater service"); }));
  // The tick of the hand-over has ended once the next one began.
  const auto ticks = Ticks();
  ASSERT_TRUE(WaitFor([&] { return Ticks() >= ticks + 1; }));
  ASSERT_EQ(Calls("RegisterClient"), 0u);
  const auto first = kp::ReadLocalServiceStatus(dir / "services", kUpdater);
  ASSERT_TRUE(first && first->Pid > 0);
  ASSERT_EQ(kill(first->Pid, SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] {
    const auto now = kp::ReadLocalServiceStatus(dir / "services", kUpdater);
    return now && now->Pid != first->Pid && KIVOServicesLib::IsLocalServiceRunning(kUpdater);
  }));
  EXPECT_TRUE(LogHas("The updater ended before it finished the update"));
  EXPECT_EQ(Calls("RegisterClient"), 0u);
}

// A staged folder the updater refused for want of a manifest (its record's digest is empty) is
// not an unfinished update: handing it over at every start would refuse and restart for ever.
TEST_F(HandOverTest, AStagedFolderTheUpdaterRefusedIsNotHandedOverAgainAtStart) {
  InstallStubUpdater();
  InstalledManifest();
  fs::create_directories(Staged());
  testsupport::WriteFile(Staged() / "CVFaxClient", "no manifest beside it");
  const std::time_t now = std::time(nullptr);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
  testsupport::WriteFile(
      dir / "app" / "$APPUPDATE$.refused",
      std::string("Digest=\nTime=") + when + "\nReason=Source manifest file missing\n");
  StartClient(SettingsFor(Kind::TCP, false));
  ASSERT_TRUE(WaitFor([&] { return server->HasSession(kClientID); }));
  EXPECT_FALSE(KIVOServicesLib::IsLocalServiceRunning(kUpdater));
  EXPECT_FALSE(LogHas("An unfinished update was found"));
  EXPECT_FALSE(fs::exists(Staged()));
}

// A refused-update record that is there but cannot be read (here a folder in its place) holds
// the updates back as long as it cannot be read: nothing is downloaded, handed over or removed,
// and the client works; the reason is in the log.
TEST_F(HandOverTest, ARefusedUpdateRecordThatCannotBeReadTakesNoUpdateAndRemovesNothing) {
  InstallStubUpdater();
  InstalledManifest();
  OfferUpdate();
  fs::create_directories(Staged());
  testsupport::WriteFile(Staged() / "manifest.xml", "<ManifestData Version=\"2\"/>");
  fs::create_directories(dir / "app" / "$APPUPDATE$.refused" / "in-its-place");
  StartClient(SettingsFor(Kind::TCP, false));
  ASSERT_TRUE(WaitFor([&] { return server->HasSession(kClientID); }));
  const auto ticks = Ticks();
  ASSERT_TRUE(WaitFor([&] { return Ticks() >= ticks + 3; }));
  EXPECT_EQ(Calls("UpdateToProduct"), 0u);
  EXPECT_FALSE(KIVOServicesLib::IsLocalServiceRunning(kUpdater));
  EXPECT_FALSE(LogHas("An unfinished update was found"));
  EXPECT_TRUE(fs::exists(Staged() / "manifest.xml"));
  EXPECT_TRUE(LogHas("Cannot read the refused-update record"));
  EXPECT_GT(Calls("StillAlive"), 0u);
}

// A journal the updater cannot finish (here an updater that ends at once, as one does that
// refuses its journal or cannot take its lock) does not stop the fax work: the client starts the
// updater once, and when it ends without finishing, works, and starts it again only after a pause.
TEST_F(HandOverTest, AnUpdaterThatEndsWithoutFinishingLeavesTheClientWorking) {
  kp::TServiceRegistration r;
  r.Name = kUpdater;
  r.Program = kStub;
  r.Arguments = {"--name", kUpdater, "--marker-dir", (dir / "markers").string(), "--stop-self"};
  manager_->Install(r);
  InstalledManifest();
  testsupport::WriteFile(dir / "app" / "$APPUPDATE$.journal", "garbage\n");
  StartClient(SettingsFor(Kind::TCP, false));
  ASSERT_TRUE(WaitFor([&] { return server->HasSession(kClientID); }));
  const auto ticks = Ticks();
  ASSERT_TRUE(WaitFor([&] { return Ticks() >= ticks + 5; }));
  EXPECT_EQ(LogLines("An unfinished update was found", ""), 1u);
  EXPECT_GT(Calls("StillAlive"), 0u);
}

// An idle client (nothing staged, no journal, no hand-over) asks no service manager at any tick:
// under systemd a stand-in systemctl counts the calls, and there are none.
TEST_F(HandOverTest, IdleTicksAskNoServiceManager) {
  const fs::path bin = dir / "bin", calls = dir / "calls";
  fs::create_directories(bin);
  testsupport::WriteFile(bin / "systemctl", "#!/bin/sh\necho \"$@\" >> " + calls.string() +
                                                "\necho LoadState=not-found\nexit 0\n");
  fs::permissions(bin / "systemctl", fs::perms(0755));
  KIVOServicesLib::SetServiceManager(
      std::make_shared<kp::TSystemdServiceManager>(dir / "units", (bin / "systemctl").string()));
  InstalledManifest();
  StartClient(SettingsFor(Kind::TCP, false));
  ASSERT_TRUE(WaitFor([&] { return server->HasSession(kClientID); }));
  const auto ticks = Ticks();
  ASSERT_TRUE(WaitFor([&] { return Ticks() >= ticks + 5; }));
  std::error_code ec;
  EXPECT_FALSE(fs::exists(calls, ec)) << testsupport::ReadFile(calls);
  KIVOServicesLib::SetServiceManager(manager_);
}
