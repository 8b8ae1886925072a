#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "common/OtherUser.h"
#include "common/TestSupport.h"
#include "foundation/uKIVOServicesLib.h"
#include "platform/ChildProcess.h"
#include "platform/Exception.h"
#include "platform/LocalServiceManager.h"
#include "platform/SystemCall.h"
#include "servicehost/ServiceHost.h"

using namespace kivo;
using namespace kivo::foundation;
using namespace kivo::platform;

namespace fs = std::filesystem;
namespace kp = kivo::platform;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitFor;

namespace {

const std::string kService = CVFAX_BINARY_DIR "/tests/helpers/cvfax_test_service";
const std::string kChild = CVFAX_BINARY_DIR "/tests/helpers/cvfax_test_child";

class LocalServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(markers_);
    manager_ = std::make_shared<kp::TLocalServiceManager>(state_);
    manager_->SetDependencyWaitLimit(std::chrono::seconds(30));
    KIVOServicesLib::SetServiceManager(manager_);
    // The service programs started from the tests find the same state folder.
    setenv("CVFAX_SERVICE_MANAGER", "local", 1);
    setenv("CVFAX_SERVICE_DIR", state_.c_str(), 1);
  }
  void TearDown() override {
    for (const auto& e : manager_->List(kp::TServiceListFilter::Active)) {
      const auto r = kp::ReadLocalServiceStatus(state_, e.Name);
      if (r && r->Pid > 0 && kp::IsProcessAlive(r->Pid, r->PidStartTime)) kill(r->Pid, SIGKILL);
    }
    KIVOServicesLib::SetServiceManager(nullptr);
    unsetenv("CVFAX_SERVICE_MANAGER");
    unsetenv("CVFAX_SERVICE_DIR");
  }

  kp::TCaptureResult RunService(std::vector<std::string> args) {
    args.insert(args.begin(), kService);
    return kp::RunAndCapture(args);
  }
  void Install(const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--name", name, "--marker-dir", markers_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"/INSTALL", "/SILENT"});
    const auto r = RunService(args);
    ASSERT_EQ(r.ExitCode, 0) << r.Errors;
    ASSERT_EQ(r.Errors, "");
  }
  fs::path Marker(const std::string& name, const std::string& kind) const {
    return markers_ / (name + "." + kind);
  }
  // A query without an answer (not registered, no state folder) is no state: it fails the test
  // instead of reading as stopped.
  kp::TServiceState State(const std::string& name) {
    const auto status = manager_->Query(name);
    EXPECT_TRUE(status) << "no answer for " << name;
    return status ? status->State() : kp::TServiceState::StartPending;
  }

  TempDir dir_;
  fs::path state_ = dir_ / "state";
  fs::path markers_ = dir_ / "marker folder";  // a blank: arguments travel as a list
  std::shared_ptr<kp::TLocalServiceManager> manager_;
};

}  // namespace

TEST_F(LocalServicesTest, InstallStartQueryStopUninstallWithADependency) {
  Install("TestFax");
  Install("FaxClient", {"--depends", "TestFax", "--auto"});

  const auto reg = manager_->Registration("faxclient");
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->Name, "FaxClient");
  EXPECT_EQ(reg->DisplayName, "Test service FaxClient");
  EXPECT_EQ(reg->Program, fs::canonical(kService).string());
  EXPECT_EQ(reg->Arguments,
            (std::vector<std::string>{"--name", "FaxClient", "--marker-dir", markers_.string(),
                                      "--depends", "TestFax", "--auto"}));
  EXPECT_EQ(reg->Dependencies, std::vector<std::string>{"TestFax"});
  EXPECT_EQ(reg->StartType, kp::TServiceStartType::Automatic);

  EXPECT_TRUE(KIVOServicesLib::IsLocalServiceInstalled("FAXCLIENT"));
  EXPECT_FALSE(KIVOServicesLib::IsLocalServiceInstalled("Test service FaxClient"));
  EXPECT_FALSE(KIVOServicesLib::IsLocalServiceRunning("FaxClient"));

  ASSERT_TRUE(KIVOServicesLib::StartLocalService("faxclient"));
  EXPECT_EQ(ReadFile(Marker("FaxClient", "created")), "dep-ready");  // the dependency came first
  EXPECT_TRUE(KIVOServicesLib::IsLocalServiceRunning("TestFax"));
  // A call handed over from another thread ran on the service's main thread.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(Marker("FaxClient", "queued")); }));
  EXPECT_EQ(ReadFile(Marker("FaxClient", "queued")), "1");

  std::vector<TKIVOService> list;
  KIVOServicesLib::GetServices("", ssfActive, list);
  EXPECT_EQ(list.size(), 2u);
  KIVOServicesLib::GetServices("", ssfInactive, list);
  EXPECT_TRUE(list.empty());
  EXPECT_THROW(KIVOServicesLib::GetServices("faraway", ssfAll, list), Exception);

  EXPECT_FALSE(KIVOServicesLib::StartLocalService("FaxClient"));  // running: refused
  EXPECT_FALSE(KIVOServicesLib::StopLocalService("TestFax"));     // a dependent still runs
  ASSERT_TRUE(KIVOServicesLib::StopLocalService("FaxClient"));
  EXPECT_EQ(ReadFile(Marker("FaxClient", "destroyed")), "done");
  EXPECT_EQ(manager_->Query("FaxClient")->Win32ExitCode, 0u);
  EXPECT_TRUE(KIVOServicesLib::StopLocalService("FaxClient"));  // stopped: True
  EXPECT_TRUE(KIVOServicesLib::StopLocalService("TestFax"));
  EXPECT_FALSE(KIVOServicesLib::StartLocalService("NoSuchService"));
  EXPECT_FALSE(KIVOServicesLib::StopLocalService("NoSuchService"));

  // Without "SILENT" the confirmation is shown; the exit code is 0 either way.
  const auto un = RunService({"--name", "FaxClient", "-UNINSTALL"});
  EXPECT_EQ(un.ExitCode, 0);
  EXPECT_NE(un.Errors.find(kivo::servicehost::TServiceHost::kUninstalledText), std::string::npos);
  EXPECT_FALSE(KIVOServicesLib::IsLocalServiceInstalled("FaxClient"));
  const auto again = RunService({"--name", "FaxClient", "/uninstall", "/silent"});
  EXPECT_EQ(again.ExitCode, 0);
  EXPECT_EQ(again.Errors, "");
}

TEST_F(LocalServicesTest, AServiceStopsItselfThroughStopService) {
  Install("Updater", {"--stop-self"});
  KIVOServicesLib::StartLocalService("Updater");  // may already be gone when the wait looks
  ASSERT_TRUE(WaitFor([&] { return fs::exists(Marker("Updater", "destroyed")); }));
  ASSERT_TRUE(WaitFor([&] { return State("Updater") == kp::TServiceState::Stopped; }));
  EXPECT_EQ(manager_->Query("Updater")->Win32ExitCode, 0u);
}

TEST_F(LocalServicesTest, ADeadOrReusedProcessReadsAsStopped) {
  Install("Crashy");
  ASSERT_TRUE(KIVOServicesLib::StartLocalService("Crashy"));
  const auto rec = kp::ReadLocalServiceStatus(state_, "Crashy");
  ASSERT_TRUE(rec);
  kill(rec->Pid, SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return State("Crashy") == kp::TServiceState::Stopped; }));
  EXPECT_EQ(manager_->Query("Crashy")->Win32ExitCode, kp::kErrorProcessAborted);

  // A status naming a live process that started at another time is someone else's process.
  kp::TLocalServiceStatusRecord stale;
  stale.Status.CurrentState = static_cast<std::uint32_t>(kp::TServiceState::Running);
  stale.Pid = getpid();
  stale.PidStartTime = kp::ProcessStartTime(getpid()).value() + 1;
  kp::WriteLocalServiceStatus(state_, "Crashy", stale);
  EXPECT_EQ(State("Crashy"), kp::TServiceState::Stopped);
  EXPECT_FALSE(KIVOServicesLib::IsLocalServiceRunning("Crashy"));
}

// A service killed while its threads are busy is not stopped until every thread has ended: its
// threads hold its single-instance lock for some milliseconds after the main one is gone, and a
// start at once must find the lock free.
TEST_F(LocalServicesTest, AServiceKilledWhileItsThreadsAreBusyStartsAgainAtOnce) {
  const fs::path locks = dir_ / "locks";
  fs::create_directories(locks);
  fs::permissions(locks, fs::perms::owner_all);
  setenv("CVFAX_LOCK_DIR", locks.c_str(), 1);
  Install("Busy", {"--lock", "CVFaxClient", "--busy", "8"});
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(KIVOServicesLib::StartLocalService("Busy"));
    const auto rec = kp::ReadLocalServiceStatus(state_, "Busy");
    ASSERT_TRUE(rec);
    ASSERT_TRUE(WaitFor([&] {
      return fs::exists(Marker("Busy", "lockfailed")) ||
             (fs::exists(Marker("Busy", "locked")) &&
              ReadFile(Marker("Busy", "locked")) == std::to_string(rec->Pid));
    }));
    ASSERT_FALSE(fs::exists(Marker("Busy", "lockfailed")))
        << ReadFile(Marker("Busy", "lockfailed"));
    ASSERT_EQ(kill(rec->Pid, SIGKILL), 0);
    // Ended (every thread), and so read by the manager, before the next start.
    ASSERT_TRUE(WaitFor([&] { return !kp::IsProcessAlive(rec->Pid, rec->PidStartTime); }));
    ASSERT_TRUE(WaitFor([&] { return State("Busy") == kp::TServiceState::Stopped; }));
  }
  unsetenv("CVFAX_LOCK_DIR");
}

TEST_F(LocalServicesTest, StartedByHandWhileRegisteredItEndsWithoutWorking) {
  Install("ByHand");
  const auto r = RunService({"--name", "ByHand", "--marker-dir", markers_.string()});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_NE(r.Errors.find(kivo::servicehost::TServiceHost::kNoControllerText), std::string::npos);
  EXPECT_FALSE(fs::exists(Marker("ByHand", "created")));

  const auto app =
      RunService({"--name", "ByHand", "--marker-dir", markers_.string(), "\\standalone"});
  EXPECT_EQ(app.ExitCode, 0);
  EXPECT_TRUE(fs::exists(Marker("ByHand", "app")));
  fs::remove(Marker("ByHand", "app"));
  // Not registered: application mode.
  const auto other = RunService({"--name", "Unregistered", "--marker-dir", markers_.string()});
  EXPECT_EQ(other.ExitCode, 0);
  EXPECT_TRUE(fs::exists(Marker("Unregistered", "app")));
}

TEST_F(LocalServicesTest, AServiceThatNeverMovesEndsTheWaitAtTheTimeLimit) {
  // A program without a host: it never reports running and ignores SIGTERM.
  kp::TServiceRegistration r;
  r.Name = "Stuck";
  r.Program = kChild;
  r.Arguments = {"ignore-term", (dir_ / "ready").string()};
  manager_->Install(r);
  const auto limit = std::chrono::milliseconds(300);
  EXPECT_FALSE(KIVOServicesLib::StartRemoteService("", "Stuck", limit));
  EXPECT_EQ(State("Stuck"), kp::TServiceState::StartPending);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(dir_ / "ready"); }));
  EXPECT_FALSE(KIVOServicesLib::StopRemoteService("", "Stuck", limit));
  EXPECT_EQ(State("Stuck"), kp::TServiceState::StopPending);
}

TEST_F(LocalServicesTest, NamesThatCouldBecomeOptionsOrPathsAreRefused) {
  for (const std::string name : {"", "-h", "--all", "a b", "..", "a/b", "..\\x", "x\ny"}) {
    kp::TServiceRegistration r;
    r.Name = name;
    r.Program = kChild;
    EXPECT_THROW(manager_->Install(r), Exception) << name;
    EXPECT_FALSE(manager_->Start(name).Accepted) << name;
    EXPECT_FALSE(manager_->Query(name)) << name;
  }
  EXPECT_TRUE(!fs::exists(state_) || fs::is_empty(state_));
  kp::TServiceRegistration relative;
  relative.Name = "Relative";
  relative.Program = "cvfax_test_child";
  EXPECT_THROW(manager_->Install(relative), Exception);
  Install("Twice");
  kp::TServiceRegistration twice;
  twice.Name = "TWICE";
  twice.Program = kChild;
  EXPECT_THROW(manager_->Install(twice), Exception);
}

TEST_F(LocalServicesTest, TheSvcCommandListsStartsAndStopsAndBoots) {
  Install("Base", {"--auto"});
  Install("Top", {"--depends", "Base", "--auto"});
  Install("Manual");
  auto svc = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {CVFAX_SVC_TOOL, "--state-dir", state_.string()});
    return kp::RunAndCapture(args);
  };
  const auto boot = svc({"boot"});
  EXPECT_EQ(boot.ExitCode, 0) << boot.Errors;
  ASSERT_TRUE(WaitFor([&] { return State("Top") == kp::TServiceState::Running; }));
  EXPECT_EQ(State("Base"), kp::TServiceState::Running);
  EXPECT_EQ(State("Manual"), kp::TServiceState::Stopped);
  EXPECT_EQ(ReadFile(Marker("Top", "created")), "dep-ready");

  const auto list = svc({"list"});
  EXPECT_EQ(list.Output,
            "Base\trunning\tTest service Base\nManual\tstopped\tTest service Manual\n"
            "Top\trunning\tTest service Top\n");
  EXPECT_EQ(svc({"stop", "Top"}).ExitCode, 0);
  EXPECT_EQ(svc({"status", "top"}).Output, "top\tstopped\texit=0\n");
  EXPECT_EQ(svc({"start", "Manual"}).ExitCode, 0);
  EXPECT_EQ(State("Manual"), kp::TServiceState::Running);
  EXPECT_EQ(svc({"start", "-h"}).ExitCode, 1);  // a name, never an option
  EXPECT_EQ(svc({"status", "nothing"}).ExitCode, 1);
  EXPECT_EQ(svc({}).ExitCode, 2);
}

TEST_F(LocalServicesTest, AStopThatOutlastsItsLimitEndsWithSigkillAndSaysSo) {
  kp::TServiceRegistration r;
  r.Name = "Hung";
  r.Program = kChild;
  r.Arguments = {"ignore-term", (dir_ / "ready").string()};
  manager_->Install(r);
  manager_->SetStopTimeLimit(std::chrono::milliseconds(300));
  ASSERT_TRUE(manager_->Start("Hung").Accepted);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(dir_ / "ready"); }));
  const auto pid = kp::ReadLocalServiceStatus(state_, "Hung")->Pid;
  // The stop waits; its own polls kill the process once the limit has passed.
  EXPECT_TRUE(KIVOServicesLib::StopLocalService("Hung"));
  EXPECT_FALSE(kp::IsProcessAlive(pid));
  const auto rec = kp::ReadLocalServiceStatus(state_, "Hung");
  EXPECT_TRUE(rec->Killed);
  EXPECT_EQ(manager_->Query("Hung")->Win32ExitCode, kp::kErrorProcessAborted);
  EXPECT_NE(ReadFile(kp::LocalServiceOutputFile(state_, "Hung"))
                .find("Hung did not stop within 0.3 s of SIGTERM; sent SIGKILL"),
            std::string::npos);
}

// The look that finds a stop overdue and kills the process answers with the end it brought about:
// stopped, and killed. (It used to read the status again while SIGKILL was still on its way, and
// answered "stop-pending" for a process about to end.) The process holds memory it has written,
// so that the kernel takes a while to end it after SIGKILL.
TEST_F(LocalServicesTest, TheLookThatKillsAnOverdueStopAnswersStopped) {
  kp::TServiceRegistration r;
  r.Name = "Hung";
  r.Program = kChild;
  r.Arguments = {"ignore-term", (dir_ / "ready").string(), "64"};
  manager_->Install(r);
  const auto limit = std::chrono::milliseconds(50);
  manager_->SetStopTimeLimit(limit);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    fs::remove(dir_ / "ready");
    ASSERT_TRUE(manager_->Start("Hung").Accepted);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(dir_ / "ready"); }));
    const auto rec = kp::ReadLocalServiceStatus(state_, "Hung");
    ASSERT_TRUE(manager_->Stop("Hung").Accepted);
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor([&] { return std::chrono::steady_clock::now() - asked > 2 * limit; }));
    const auto status = manager_->Query("Hung");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->State(), kp::TServiceState::Stopped);
    EXPECT_EQ(status->Win32ExitCode, kp::kErrorProcessAborted);
    EXPECT_FALSE(kp::IsProcessAlive(rec->Pid, rec->PidStartTime));
  }
}

TEST_F(LocalServicesTest, TheOutputFileIsCappedWithOneOldCopy) {
  {
    SCOPED_TRACE("at the start");
    const fs::path out = kp::LocalServiceOutputFile(state_, "Quiet");
    Install("Quiet");
    // Left from earlier runs: past the cap, so the start sets it aside.
    testsupport::WriteFile(out, std::string(kp::kLocalServiceOutputLimit + 1, 'o'));
    testsupport::WriteFile(out.string() + ".1", "older still");
    ASSERT_TRUE(KIVOServicesLib::StartLocalService("Quiet"));
    EXPECT_EQ(fs::file_size(out.string() + ".1"), kp::kLocalServiceOutputLimit + 1);
    EXPECT_LT(fs::file_size(out), kp::kLocalServiceOutputLimit);
    ASSERT_TRUE(KIVOServicesLib::StopLocalService("Quiet"));
  }
  const fs::path out = kp::LocalServiceOutputFile(state_, "Talker");
  Install("Talker", {"--chatter", "1500"});
  ASSERT_TRUE(KIVOServicesLib::StartLocalService("Talker"));
  // The running service's 1.5 MiB go past the cap: its host moves them aside while it runs.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(Marker("Talker", "chattered")); }));
  ASSERT_TRUE(WaitFor([&] {
    std::error_code ec;
    const auto size = fs::file_size(out, ec);
    return !ec && size < kp::kLocalServiceOutputLimit;
  }));
  EXPECT_GT(fs::file_size(out.string() + ".1"), kp::kLocalServiceOutputLimit);
  ASSERT_TRUE(KIVOServicesLib::StopLocalService("Talker"));
  EXPECT_NE(ReadFile(out).find("goodbye"), std::string::npos);  // writes went on in the new file
  EXPECT_FALSE(fs::exists(out.string() + ".2"));
}

TEST_F(LocalServicesTest, RegistrationsFromAnUntrustedFolderOrFileAreRefused) {
  Install("Guarded");
  EXPECT_EQ(fs::status(state_).permissions(), fs::perms(0755));  // created so by the manager
  const fs::path file = state_ / "guarded.service";
  struct TCase {
    std::string what;
    std::function<void()> spoil, mend;
  };
  const std::vector<TCase> cases = {
      {"a group-writable folder", [&] { fs::permissions(state_, fs::perms(0775)); },
       [&] { fs::permissions(state_, fs::perms(0755)); }},
      {"a world-writable registration", [&] { fs::permissions(file, fs::perms(0666)); },
       [&] { fs::permissions(file, fs::perms(0644)); }},
      {"a registration of another user", [&] { ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0); },
       [&] { ASSERT_EQ(::chown(file.c_str(), geteuid(), getegid()), 0); }},
      // Another user could move the state folder aside and put their own in its place.
      {"a parent folder all can write in", [&] { fs::permissions(dir_.path(), fs::perms(0777)); },
       [&] { fs::permissions(dir_.path(), fs::perms(0700)); }},
      {"a parent folder its group can write in",
       [&] { fs::permissions(dir_.path(), fs::perms(0770)); },
       [&] { fs::permissions(dir_.path(), fs::perms(0700)); }},
      {"a parent folder of another user",
       [&] { ASSERT_EQ(::chown(dir_.path().c_str(), 65534, 65534), 0); },
       [&] { ASSERT_EQ(::chown(dir_.path().c_str(), geteuid(), getegid()), 0); }},
      {"a registration that is a link",
       [&] {
         fs::rename(file, state_ / "real.data");
         fs::create_symlink(state_ / "real.data", file);
       },
       [&] {
         fs::remove(file);
         fs::rename(state_ / "real.data", file);
       }},
  };
  // A listing of a folder others can change raises (saying why); one of a trusted folder leaves
  // an untrusted registration out.
  auto listsNothing = [](kp::TLocalServiceManager& m) {
    try {
      return m.List(kp::TServiceListFilter::All).empty();
    } catch (const Exception&) {
      return true;
    }
  };
  for (const auto& c : cases) {
    if (c.what.find("of another user") != std::string::npos && geteuid() != 0) continue;
    c.spoil();
    // A manager judges the folder's way from "/" when it first opens it (as every program does
    // at its start), and the folder itself and each file at every use.
    kp::TLocalServiceManager fresh(state_);
    for (kp::TLocalServiceManager* m : {&fresh, manager_.get()}) {
      if (m == manager_.get() && c.what.find("parent") != std::string::npos) continue;
      EXPECT_THROW(m->Registration("Guarded"), Exception) << c.what;
      const auto started = m->Start("Guarded");
      EXPECT_FALSE(started.Accepted) << c.what;
      EXPECT_EQ(started.Error, kp::kErrorAccessDenied) << c.what;
      EXPECT_TRUE(listsNothing(*m)) << c.what;
    }
    c.mend();
    EXPECT_TRUE(manager_->Registration("Guarded")) << c.what;
  }
  const auto svc =
      kp::RunAndCapture({CVFAX_SVC_TOOL, "--state-dir", state_.string(), "start", "Guarded"}, {});
  EXPECT_EQ(svc.ExitCode, 0) << svc.Errors;
  fs::permissions(state_, fs::perms(0777));
  const auto refused =
      kp::RunAndCapture({CVFAX_SVC_TOOL, "--state-dir", state_.string(), "start", "Guarded"}, {});
  EXPECT_EQ(refused.ExitCode, 1);
  EXPECT_NE(refused.Errors.find("it is writable by group or others"), std::string::npos)
      << refused.Errors;
  fs::permissions(state_, fs::perms(0755));
}

// Whether a service is installed or running is asked of the list: a list that cannot be had (a
// state folder others can write in) raises instead of answering "not installed", "not running".
TEST_F(LocalServicesTest, AListThatCannotBeHadIsNoAnswer) {
  Install("Asked");
  ASSERT_TRUE(KIVOServicesLib::StartLocalService("Asked"));
  fs::permissions(state_, fs::perms(0777));
  EXPECT_THROW(KIVOServicesLib::IsLocalServiceInstalled("Asked"), Exception);
  EXPECT_THROW(KIVOServicesLib::IsLocalServiceRunning("Asked"), Exception);
  fs::permissions(state_, fs::perms(0755));
  EXPECT_TRUE(KIVOServicesLib::IsLocalServiceInstalled("Asked"));
  EXPECT_TRUE(KIVOServicesLib::IsLocalServiceRunning("Asked"));
  EXPECT_TRUE(KIVOServicesLib::StopLocalService("Asked"));
}

TEST_F(LocalServicesTest, TheLongestNameFitsEveryFileAndLongerOnesAreRefused) {
  const std::string longest(kp::kMaxServiceNameLength, 'n');
  kp::TServiceRegistration r;
  r.Name = longest;
  r.Program = kChild;
  r.Arguments = {"ignore-term", (dir_ / "ready").string()};
  manager_->Install(r);
  manager_->SetStopTimeLimit(std::chrono::milliseconds(300));
  ASSERT_TRUE(manager_->Start(longest).Accepted);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(dir_ / "ready"); }));
  const auto pid = kp::ReadLocalServiceStatus(state_, longest)->Pid;
  // The program ignores SIGTERM: the stop ends it with SIGKILL, so that no process outlives the
  // test once the service is uninstalled.
  EXPECT_TRUE(KIVOServicesLib::StopLocalService(longest));
  EXPECT_FALSE(kp::IsProcessAlive(pid));
  manager_->Uninstall(longest);
  for (const std::size_t size : {std::size_t{240}, std::size_t{248}, std::size_t{256}}) {
    r.Name = std::string(size, 'n');
    EXPECT_TRUE(kp::InvalidServiceNameReason(r.Name)) << size;
    EXPECT_THROW(manager_->Install(r), Exception) << size;
  }
}

// The output file is rotated under a process whose standard output cannot be moved to the new
// file (here: a descriptor limit below it): the rotation raises, naming dup2 and the file, and
// nothing is lost: the output goes on into the renamed file.
TEST(LocalServiceOutput, ARotationThatCannotMoveTheOutputRaisesAndLosesNothing) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer's runtime changes what a lowered descriptor limit allows";
#endif
  TempDir dir;
  const fs::path out = dir / "svc.out";
  const int code = testsupport::RunInChild([&] {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) return 10;
    ::close(fd);
    if (::write(STDOUT_FILENO, "old\n", 4) != 4) return 11;
    // Descriptor 0 only: the new file opens as 0, and 1 is beyond the limit for dup2.
    ::close(STDIN_FILENO);
    const rlimit one{1, 1};
    if (::setrlimit(RLIMIT_NOFILE, &one) != 0) return 12;
    try {
      kp::RotateLocalServiceOutput(out, 1);
      return 1;  // went on as if the output had moved
    } catch (const kp::ESystemCallFailed& e) {
      const std::string what = e.what();
      if (e.Call() != "dup2" || e.Errno() != EBADF || what.find(out.string()) == std::string::npos)
        return 2;
    }
    return ::write(STDOUT_FILENO, "after\n", 6) == 6 ? 0 : 13;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadFile(out.string() + ".1"), "old\nafter\n");
  EXPECT_EQ(ReadFile(out), "");
}

namespace {

// A process of the test's own (SIGTERM ends it) that a status file names: a root process that
// must never be signalled on another user's word. Ended at the end of the test.
class TVictim {
 public:
  TVictim() {
    kp::TSpawnOptions o;
    o.Argv = {kChild, "sleep", "600000"};
    int error = 0;
    pid_ = kp::Spawn(o, error).value_or(0);
    startTime_ = kp::ProcessStartTime(pid_).value_or(0);
  }
  ~TVictim() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      kp::WaitForExit(pid_);
    }
  }
  bool Alive() const { return kp::IsProcessAlive(pid_, startTime_); }
  // A status naming the process as the running service, its start time and program right.
  std::string Status(const std::string& program) const {
    return "State=4\nPID=" + std::to_string(pid_) + "\nPIDStartTime=" + std::to_string(startTime_) +
           "\nServiceType=16\nControlsAccepted=1\nProgram=" + program + "\n";
  }
  std::string Program() const { return kp::ProcessExePath(pid_); }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
  std::uint64_t startTime_ = 0;
};

kp::TCaptureResult Svc(const fs::path& state, std::vector<std::string> args) {
  args.insert(args.begin(), {CVFAX_SVC_TOOL, "--state-dir", state.string()});
  return kp::RunAndCapture(args);
}

void ChownTree(const fs::path& p, uid_t uid) {
  ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0) << p;
  if (fs::is_directory(fs::symlink_status(p)))
    for (const auto& e : fs::directory_iterator(p)) ChownTree(e.path(), uid);
}

}  // namespace

// Another user who can change the state folder writes a registration and a status naming a
// process of root's: root's status and stop refuse, say why, and never signal it.
TEST_F(LocalServicesTest, RootNeverSignalsAProcessAStatusOfAnotherUserNames) {
  if (geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
  const uid_t nobody = 65534;
  TVictim victim;
  ASSERT_TRUE(victim.Alive());
  // Their files, as they would write them.
  auto plant = [&](const fs::path& folder) {
    fs::create_directories(folder);
    testsupport::WriteFile(folder / "victim.service", "Name=Victim\nProgram=" + kChild + "\n");
    testsupport::WriteFile(folder / "victim.status", victim.Status(victim.Program()));
  };
  struct TCase {
    std::string what;
    std::function<fs::path()> make;  // answers the state folder as root would name it
    std::string reason;
  };
  const std::vector<TCase> cases = {
      {"a folder all can write in",
       [&] {
         plant(dir_ / "open");
         ChownTree(dir_ / "open" / "victim.service", nobody);
         ChownTree(dir_ / "open" / "victim.status", nobody);
         fs::permissions(dir_ / "open", fs::perms(01777));
         return dir_ / "open";
       },
       "it is writable by group or others"},
      {"their own folder",
       [&] {
         plant(dir_ / "theirs");
         ChownTree(dir_ / "theirs", nobody);
         return dir_ / "theirs";
       },
       "it belongs to user 65534, not to root"},
      {"a root folder inside a folder all can write in",
       [&] {
         plant(dir_ / "shared" / "services");
         fs::permissions(dir_ / "shared", fs::perms(0777));
         return dir_ / "shared" / "services";
       },
       "others can change it"},
      {"a link of theirs",
       [&] {
         plant(dir_ / "target");
         fs::create_directory_symlink(dir_ / "target", dir_ / "link");
         ChownTree(dir_ / "link", nobody);
         return dir_ / "link";
       },
       "it is a link of user 65534, not of root"},
      {"a link of theirs named with a trailing slash",
       [&] { return fs::path((dir_ / "link").string() + "/"); },
       "it is a link of user 65534, not of root"},
      {"their status in root's folder",
       [&] {
         plant(dir_ / "rootfolder");
         ChownTree(dir_ / "rootfolder" / "victim.status", nobody);
         return dir_ / "rootfolder";
       },
       "it belongs to user 65534, not to root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path state = c.make();
    for (const char* command : {"status", "stop", "start"}) {
      const auto r = Svc(state, {command, "Victim"});
      EXPECT_EQ(r.ExitCode, 1) << command << ": " << r.Output;
      EXPECT_NE(r.Errors.find("Refusing the service"), std::string::npos) << command << r.Errors;
      EXPECT_NE(r.Errors.find(c.reason), std::string::npos) << command << ": " << r.Errors;
      EXPECT_TRUE(victim.Alive()) << command;
    }
  }
}

// In the manager's own folder too, a process is signalled only when it is the service's own: the
// process started, told by its ID and its start time. A process that got the ID later is not.
TEST_F(LocalServicesTest, AStopSignalsOnlyTheProcessTheServiceStarted) {
  TVictim victim;
  kp::TServiceRegistration r;
  r.Name = "Other";
  r.Program = kChild;
  manager_->Install(r);
  const auto recycled = [&](const std::string& more) {
    std::string status = victim.Status(victim.Program()) + more;
    const auto at = status.find("PIDStartTime=") + 13;
    const auto end = status.find('\n', at);
    status.replace(at, end - at, std::to_string(std::stoull(status.substr(at, end - at)) - 1));
    testsupport::WriteFile(state_ / "other.status", status);
  };
  recycled("");
  const auto stop = Svc(state_, {"stop", "Other"});
  EXPECT_EQ(stop.ExitCode, 0) << stop.Errors;  // the service's own process has ended
  EXPECT_EQ(stop.Output, "Other\tstopped\n");
  EXPECT_TRUE(victim.Alive());
  // Killing an overdue stop takes the same proof.
  recycled("State=3\nStopRequested=1\nStopLimit=1\n");
  EXPECT_EQ(State("Other"), kp::TServiceState::Stopped);
  EXPECT_TRUE(victim.Alive());
  // A status without a start time proves nothing.
  testsupport::WriteFile(state_ / "other.status",
                         victim.Status(victim.Program()) + "PIDStartTime=0\n");
  const auto unproven = Svc(state_, {"stop", "Other"});
  EXPECT_EQ(unproven.ExitCode, 1);
  EXPECT_NE(unproven.Errors.find("process " + std::to_string(victim.Pid()) +
                                 " is not the one the service started"),
            std::string::npos)
      << unproven.Errors;
  EXPECT_TRUE(victim.Alive());
}

// The manager's own start failures are told as a service's are: the reason on start's standard
// error, the number and the reason in status, a time-stamped line in the output file.
TEST_F(LocalServicesTest, AStartTheManagerCannotMakeSaysWhy) {
  kp::TServiceRegistration moved;
  moved.Name = "Moved";
  moved.Program = (dir_ / "old program folder" / "program").string();
  manager_->Install(moved);
  kp::TServiceRegistration client;
  client.Name = "Client";
  client.Program = kChild;
  client.Dependencies = {"Fax"};
  manager_->Install(client);
  struct TCase {
    std::string name, exit, reason;
  };
  for (const TCase& c :
       {TCase{"Moved", "exit=2",
              "its program " + moved.Program + " could not be started: No such file or directory"},
        TCase{"Client", "exit=1068", "the service Fax it depends on is not installed"}}) {
    SCOPED_TRACE(c.name);
    const auto start = Svc(state_, {"start", c.name});
    EXPECT_EQ(start.ExitCode, 1);
    EXPECT_EQ(start.Output, c.name + "\tstopped\n");
    EXPECT_NE(start.Errors.find(c.name + " could not start: " + c.reason), std::string::npos)
        << start.Errors;
    EXPECT_EQ(Svc(state_, {"status", c.name}).Output,
              c.name + "\tstopped\t" + c.exit + "\t" + c.reason + "\n");
    const std::string out = ReadFile(kp::LocalServiceOutputFile(state_, c.name));
    EXPECT_TRUE(std::regex_search(out, std::regex("(^|\n)\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "
                                                  "cvfax service manager: " +
                                                  c.name + " could not start: ")))
        << out;
  }
  // A dependency that cannot start is named with its own reason.
  kp::TServiceRegistration fax;
  fax.Name = "Fax";
  fax.Program = moved.Program;
  manager_->Install(fax);
  const auto start = Svc(state_, {"start", "Client"});
  EXPECT_NE(start.Errors.find("the service Fax it depends on could not start (error 2): its "
                              "program " +
                              moved.Program),
            std::string::npos)
      << start.Errors;
}

TEST_F(LocalServicesTest, AServiceUninstalledWhileItRanIsStoppedAndSaysSo) {
  Install("Leaving");
  ASSERT_TRUE(KIVOServicesLib::StartLocalService("Leaving"));
  const auto pid = kp::ReadLocalServiceStatus(state_, "Leaving")->Pid;
  manager_->Uninstall("Leaving");
  EXPECT_EQ(State("Leaving"), kp::TServiceState::Running);
  const auto stop = Svc(state_, {"stop", "Leaving"});
  EXPECT_EQ(stop.ExitCode, 0) << stop.Errors;
  EXPECT_EQ(stop.Output, "Leaving\tstopped\tuninstalled while it ran\n");
  EXPECT_TRUE(WaitFor([&] { return !kp::IsProcessAlive(pid); }));
  EXPECT_FALSE(manager_->Query("Leaving"));
  EXPECT_EQ(ReadFile(Marker("Leaving", "destroyed")), "done");  // it stopped as a service does
}

namespace {

// A lock file in the place of <name>.lock as older versions made them, which any user may open
// and lock.
void PlantOpenLockFile(const fs::path& lock) {
  fs::remove(lock);
  testsupport::WriteFile(lock, "");
  fs::permissions(lock, fs::perms(0644));
}

// cvfax-svc with a time limit far beyond any of its own: a command that waits for ever fails the
// test instead of hanging it.
kp::TCaptureResult BoundedSvc(const fs::path& state, std::vector<std::string> args) {
  args.insert(args.begin(), {CVFAX_SVC_TOOL, "--state-dir", state.string()});
  return kp::RunAndCapture(args, {}, testsupport::Scaled(std::chrono::seconds(180)));
}

// A process of root's that holds a flock on a file until the object ends it with its session: a
// program frozen while it held a lock.
class TRootLockHolder {
 public:
  TRootLockHolder(const fs::path& file, const fs::path& ready) {
    kp::TSpawnOptions o;
    o.Argv = {"flock", file.string(), "sh", "-c", "touch \"$0\" && exec sleep 600", ready.string()};
    o.NewSession = true;
    int error = 0;
    pid_ = kp::Spawn(o, error).value_or(-1);
    held_ = WaitFor([&] { return fs::exists(ready); });
  }
  ~TRootLockHolder() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      kp::WaitForExit(pid_);
    }
  }
  bool Held() const { return held_; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

}  // namespace

// No other local user can keep the manager waiting: a status lock file that they could open is
// replaced while they hold it (or while a child keeps the descriptor of theirs that took it and
// has ended), every command ends, and the new file is root's alone.
TEST_F(LocalServicesTest, AnotherUsersLockOnAServiceStatusKeepsNothingWaiting) {
  if (geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
  fs::permissions(dir_.path(), fs::perms(0755));  // theirs to reach, not to write in
  Install("Held", {"--auto"});
  const fs::path lock = state_ / "held.lock";
  auto step = [&](const char* what, std::vector<std::string> args, bool takerGone = false) {
    SCOPED_TRACE(what);
    PlantOpenLockFile(lock);
    testsupport::TOtherUsersLock theirs(lock, takerGone);
    EXPECT_TRUE(theirs.Holds());
    const auto r = BoundedSvc(state_, std::move(args));
    EXPECT_FALSE(r.TimedOut);
    EXPECT_EQ(r.ExitCode, 0) << r.Errors;
    struct stat st {};
    EXPECT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(testsupport::TOtherUsersLock(lock).Holds());
  };
  step("boot", {"boot"});
  ASSERT_TRUE(WaitFor([&] { return State("Held") == kp::TServiceState::Running; }));
  step("stop", {"stop", "Held"});
  EXPECT_EQ(State("Held"), kp::TServiceState::Stopped);
  step("start", {"start", "Held"});
  EXPECT_EQ(State("Held"), kp::TServiceState::Running);
  step("stop, the taker gone", {"stop", "Held"}, true);
  EXPECT_EQ(State("Held"), kp::TServiceState::Stopped);
  step("start, the taker gone", {"start", "Held"}, true);
  EXPECT_EQ(State("Held"), kp::TServiceState::Running);

  // The service itself, given SIGTERM, writes its stop report and ends.
  const auto rec = kp::ReadLocalServiceStatus(state_, "Held");
  {
    PlantOpenLockFile(lock);
    testsupport::TOtherUsersLock theirs(lock);
    ASSERT_TRUE(theirs.Holds());
    ASSERT_EQ(::kill(rec->Pid, SIGTERM), 0);
    EXPECT_TRUE(WaitFor([&] { return !kp::IsProcessAlive(rec->Pid, rec->PidStartTime); }));
  }
  EXPECT_EQ(Svc(state_, {"status", "Held"}).Output, "Held\tstopped\texit=0\n");

  // Status and list kill an overdue stop without waiting for their lock.
  kp::TServiceRegistration deaf;
  deaf.Name = "Deaf";
  deaf.Program = kChild;
  deaf.Arguments = {"ignore-term", (dir_ / "ready").string()};
  manager_->Install(deaf);
  const auto limit = std::chrono::milliseconds(100);
  manager_->SetStopTimeLimit(limit);
  ASSERT_TRUE(manager_->Start("Deaf").Accepted);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(dir_ / "ready"); }));
  ASSERT_TRUE(manager_->Stop("Deaf").Accepted);
  const auto deafPid = kp::ReadLocalServiceStatus(state_, "Deaf")->Pid;
  const auto asked = std::chrono::steady_clock::now();
  PlantOpenLockFile(state_ / "deaf.lock");
  testsupport::TOtherUsersLock theirs(state_ / "deaf.lock");
  ASSERT_TRUE(theirs.Holds());
  ASSERT_TRUE(WaitFor([&] { return std::chrono::steady_clock::now() - asked > 2 * limit; }));
  const auto list = BoundedSvc(state_, {"list"});
  EXPECT_FALSE(list.TimedOut);
  EXPECT_NE(list.Output.find("Deaf\tstopped\t\n"), std::string::npos) << list.Output;
  EXPECT_FALSE(kp::IsProcessAlive(deafPid));
  EXPECT_EQ(BoundedSvc(state_, {"status", "Deaf"}).Output,
            "Deaf\tstopped\texit=1067\tit did not stop in time and was killed\n");
}

// A service frozen (SIGSTOP) while it held its status lock is still stopped: its own lock does
// not hold the stop up, the stop limit kills it, and the output says who held what.
TEST_F(LocalServicesTest, AFrozenServiceHoldingItsStatusLockIsStoppedWithinTheLimits) {
  kp::TServiceRegistration r;
  r.Name = "Frozen";
  r.Program =
      "/usr/bin/flock";  // the service's process itself holds the lock ("-o": not its child)
  r.Arguments = {"-o", (state_ / "frozen.lock").string(), kChild, "sleep", "600000"};
  manager_->Install(r);
  ASSERT_TRUE(manager_->Start("Frozen").Accepted);
  const auto pid = kp::ReadLocalServiceStatus(state_, "Frozen")->Pid;
  struct TGroup {
    pid_t pid;
    ~TGroup() { ::kill(-pid, SIGKILL); }  // the sleeping child too
  } group{pid};
  ASSERT_TRUE(WaitFor([&] {
    return kp::RunAndCapture({"flock", "-n", (state_ / "frozen.lock").string(), "true"}).ExitCode ==
           1;
  }));
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  EXPECT_EQ(BoundedSvc(state_, {"status", "Frozen"}).Output, "Frozen\tstart-pending\texit=0\n");
  manager_->SetStatusLockWaitLimit(std::chrono::milliseconds(300));
  manager_->SetStopTimeLimit(std::chrono::milliseconds(300));
  EXPECT_TRUE(KIVOServicesLib::StopLocalService("Frozen"));
  EXPECT_FALSE(kp::IsProcessAlive(pid));
  const auto out = ReadFile(kp::LocalServiceOutputFile(state_, "Frozen"));
  EXPECT_NE(
      out.find("Frozen: its status lock " + (state_ / "frozen.lock").string() +
               " has been held by process " + std::to_string(pid) + " (/usr/bin/flock) of user " +
               std::to_string(geteuid()) + " for more than 0.3 s; it is stopped without the lock"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("Frozen did not stop within 0.3 s of SIGTERM; sent SIGKILL to process " +
                     std::to_string(pid)),
            std::string::npos)
      << out;
  EXPECT_TRUE(kp::ReadLocalServiceStatus(state_, "Frozen")->Killed);
}

// The same through cvfax-svc with the documented limits: the stop ends within its 120 s.
TEST_F(LocalServicesTest, TheSvcCommandStopsAFrozenServiceWithinItsDocumentedLimit) {
  kp::TServiceRegistration r;
  r.Name = "Frozen";
  r.Program = "/usr/bin/flock";
  r.Arguments = {"-o", (state_ / "frozen.lock").string(), kChild, "sleep", "600000"};
  manager_->Install(r);
  ASSERT_TRUE(manager_->Start("Frozen").Accepted);
  const auto pid = kp::ReadLocalServiceStatus(state_, "Frozen")->Pid;
  struct TGroup {
    pid_t pid;
    ~TGroup() { ::kill(-pid, SIGKILL); }
  } group{pid};
  ASSERT_TRUE(WaitFor([&] {
    return kp::RunAndCapture({"flock", "-n", (state_ / "frozen.lock").string(), "true"}).ExitCode ==
           1;
  }));
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  const auto started = std::chrono::steady_clock::now();
  const auto stop = BoundedSvc(state_, {"stop", "Frozen"});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(stop.TimedOut);
  EXPECT_EQ(stop.ExitCode, 0) << stop.Errors;
  EXPECT_EQ(stop.Output, "Frozen\tstopped\n");
  EXPECT_LT(took, testsupport::Scaled(std::chrono::seconds(120)));
  EXPECT_NE(
      stop.Errors.find("has been held by process " + std::to_string(pid) + " (/usr/bin/flock)"),
      std::string::npos)
      << stop.Errors;
  EXPECT_NE(stop.Errors.find("Frozen: did not stop within 30000 ms of SIGTERM and was killed"),
            std::string::npos)
      << stop.Errors;
  EXPECT_FALSE(kp::IsProcessAlive(pid));
}

// A start whose program never reports running (hung before it could, or no service program at
// all) ends at the 120 s of the wait and says so; the state alone said nothing of why.
TEST_F(LocalServicesTest, TheSvcCommandSaysWhenAServiceDidNotReachItsStateWithinTheLimit) {
  kp::TServiceRegistration r;
  r.Name = "Mute";
  r.Program = kChild;
  r.Arguments = {"sleep", "600000"};
  manager_->Install(r);
  const auto start = BoundedSvc(state_, {"start", "Mute"});
  const auto pid = kp::ReadLocalServiceStatus(state_, "Mute")->Pid;
  struct TGroup {
    pid_t pid;
    ~TGroup() { ::kill(-pid, SIGKILL); }
  } group{pid};
  EXPECT_FALSE(start.TimedOut);
  EXPECT_EQ(start.ExitCode, 1);
  EXPECT_EQ(start.Output, "Mute\tstart-pending\n");
  EXPECT_NE(start.Errors.find("Mute: did not report running within 120 s"), std::string::npos)
      << start.Errors;
}

// A status lock that another process of root's holds past the limit (a program frozen while it
// held it) is named; neither a stop nor the service's own reports wait for it for longer.
TEST_F(LocalServicesTest, AStatusLockHeldByAnotherProcessIsWaitedForOnlyUpToItsLimit) {
  Install("Busy");
  ASSERT_TRUE(KIVOServicesLib::StartLocalService("Busy"));
  const auto rec = kp::ReadLocalServiceStatus(state_, "Busy");
  TRootLockHolder holder(state_ / "busy.lock", dir_ / "held");
  ASSERT_TRUE(holder.Held());
  manager_->SetStatusLockWaitLimit(std::chrono::milliseconds(300));
  const auto stop = manager_->Stop("Busy");
  EXPECT_FALSE(stop.Accepted);
  EXPECT_EQ(stop.Error, kp::kErrorServiceRequestTimeout);
  const std::string held = "its status lock " + (state_ / "busy.lock").string() +
                           " has been held by process " + std::to_string(holder.Pid()) +
                           " (/usr/bin/flock) of user " + std::to_string(geteuid());
  const fs::path outFile = kp::LocalServiceOutputFile(state_, "Busy");
  EXPECT_NE(ReadFile(outFile).find("Busy was not stopped: " + held + " for more than 0.3 s"),
            std::string::npos)
      << ReadFile(outFile);
  // Nor does boot wait for it longer than its limit: the start refused says why.
  Install("Later", {"--auto"});
  {
    TRootLockHolder later(state_ / "later.lock", dir_ / "later-held");
    ASSERT_TRUE(later.Held());
    const auto boot = BoundedSvc(state_, {"boot"});
    EXPECT_FALSE(boot.TimedOut);
    EXPECT_EQ(boot.ExitCode, 1);
    EXPECT_EQ(boot.Output, "Later\trefused\n");
    EXPECT_NE(boot.Errors.find("Later could not start: its status lock " +
                               (state_ / "later.lock").string() + " has been held by process " +
                               std::to_string(later.Pid()) + " (/usr/bin/flock) of user " +
                               std::to_string(geteuid()) + " for more than 5 s"),
              std::string::npos)
        << boot.Errors;
  }
  // Given SIGTERM, the service gives up its reports after their limit and ends.
  ASSERT_EQ(::kill(rec->Pid, SIGTERM), 0);
  EXPECT_TRUE(WaitFor([&] { return !kp::IsProcessAlive(rec->Pid, rec->PidStartTime); },
                      testsupport::Scaled(std::chrono::seconds(60))));
  EXPECT_EQ(ReadFile(Marker("Busy", "destroyed")), "done");
  EXPECT_NE(ReadFile(outFile).find("The status of the service Busy was not written: " + held +
                                   " for more than 5 s"),
            std::string::npos)
      << ReadFile(outFile);
}

// A look that kills an overdue stop waits for a lock another process holds once, up to its limit,
// and not again to record the kill: the look ends within that limit and the end of the process.
TEST_F(LocalServicesTest, AnOverdueStopIsKilledAfterOneWaitForALockAnotherProcessHolds) {
  kp::TServiceRegistration deaf;
  deaf.Name = "Deaf";
  deaf.Program = kChild;
  deaf.Arguments = {"ignore-term", (dir_ / "ready").string()};
  manager_->Install(deaf);
  manager_->SetStopTimeLimit(std::chrono::milliseconds(100));
  ASSERT_TRUE(manager_->Start("Deaf").Accepted);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(dir_ / "ready"); }));
  ASSERT_TRUE(manager_->Stop("Deaf").Accepted);
  const auto pid = kp::ReadLocalServiceStatus(state_, "Deaf")->Pid;
  TRootLockHolder holder(state_ / "deaf.lock", dir_ / "held");
  ASSERT_TRUE(holder.Held());
  const auto lockWait = std::chrono::seconds(3);
  manager_->SetStatusLockWaitLimit(lockWait);
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor(
      [&] { return std::chrono::steady_clock::now() - asked > std::chrono::milliseconds(300); }));
  const auto began = std::chrono::steady_clock::now();
  const auto st = manager_->Query("Deaf");
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(st);
  EXPECT_EQ(st->State(), kp::TServiceState::Stopped);
  EXPECT_FALSE(kp::IsProcessAlive(pid));
  // One wait of 3 s and the end of a killed process (milliseconds); a second wait made it 6 s.
  EXPECT_LT(took, lockWait + std::chrono::milliseconds(2500));
  EXPECT_NE(ReadFile(kp::LocalServiceOutputFile(state_, "Deaf"))
                .find("sent SIGKILL to process " + std::to_string(pid) + " (its status lock " +
                      (state_ / "deaf.lock").string() + " has been held by process " +
                      std::to_string(holder.Pid())),
            std::string::npos)
      << ReadFile(kp::LocalServiceOutputFile(state_, "Deaf"));
}

// A service whose program execs another (a wrapper that execs its daemon) is still its own: it
// is stopped, and killed after the stop limit.
TEST_F(LocalServicesTest, AServiceWhoseProgramExecsAnotherIsStopped) {
  const fs::path go = dir_ / "go";
  for (const char* mode : {"sleep", "ignore-term"}) {
    SCOPED_TRACE(mode);
    const std::string name = std::string("Wrapped-") + mode;
    fs::remove(go);
    kp::TServiceRegistration r;
    r.Name = name;
    r.Program = "/bin/sh";
    // It execs once the manager has seen it start.
    r.Arguments = {"-c",   "while [ ! -e \"$1\" ]; do sleep 0.01; done; exec \"$0\" \"$2\" \"$3\"",
                   kChild, go.string(),
                   mode,   mode == std::string("sleep") ? "600000" : (dir_ / "ready").string()};
    manager_->Install(r);
    ASSERT_TRUE(manager_->Start(name).Accepted);
    const auto rec = kp::ReadLocalServiceStatus(state_, name);
    testsupport::WriteFile(go, "");
    ASSERT_TRUE(WaitFor([&] { return kp::ProcessExePath(rec->Pid) == fs::canonical(kChild); }));
    if (mode == std::string("sleep")) {
      const auto stop = BoundedSvc(state_, {"stop", name});
      EXPECT_EQ(stop.ExitCode, 0) << stop.Errors;
      EXPECT_EQ(stop.Output, name + "\tstopped\n");
    } else {
      ASSERT_TRUE(WaitFor([&] { return fs::exists(dir_ / "ready"); }));
      manager_->SetStopTimeLimit(std::chrono::milliseconds(300));
      EXPECT_TRUE(KIVOServicesLib::StopLocalService(name));
      EXPECT_TRUE(kp::ReadLocalServiceStatus(state_, name)->Killed);
    }
    EXPECT_FALSE(kp::IsProcessAlive(rec->Pid, rec->PidStartTime));
  }
}
