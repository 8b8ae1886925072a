// The program CVFaxClient as real processes: installed and started by the local service manager
// with the fax simulator as the service "Fax", against the stand-in server; under systemd with a
// stand-in systemctl and a notification socket.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <sstream>

#include "FaxClientTestSupport.h"
#include "FaxTestImages.h"
#include "common/LocalServices.h"
#include "common/NotifySocket.h"
#include "common/OtherUser.h"
#include "common/ServerConsole.h"
#include "faxsimd/FaxSimulator.h"
#include "foundation/KIVO.Processes.Lib.h"
#include "foundation/uKIVOServicesLib.h"
#include "platform/ChildProcess.h"
#include "platform/LocalServiceManager.h"
#include "platform/SystemdServiceManager.h"

using namespace kivo;
using namespace kivo::foundation;

using namespace faxclienttest;
using testsupport::WaitFor;
namespace fs = std::filesystem;
namespace kp = kivo::platform;

namespace {

const std::string kProgram = CVFAX_CLIENT_PROGRAM;
const std::string kFaxSim = CVFAX_FAXSIM_PROGRAM;
const std::string kWindowModule = CVFAX_CLIENT_WINDOW_MODULE;
const std::string kSvc = CVFAX_SVC_PROGRAM;

// The shared objects a process has mapped, one path a line.
std::string Mapped(pid_t pid) {
  return testsupport::ReadFile("/proc/" + std::to_string(pid) + "/maps");
}
// Starting, registering and fetching take a few ticks of a second each; slow under sanitizers.
constexpr auto kLimit = std::chrono::seconds(90);

// The program's folder is its executable's: each test runs its own copy beside its settings.
class ProgramTest : public testing::Test, public ControllerTest {
 protected:
  ProgramTest() {
    exe_ = dir / "app" / "CVFaxClient";
    fs::copy_file(kProgram, exe_);
    fs::permissions(exe_, fs::perms::owner_all);
    fs::copy_file(kWindowModule, dir / "app" / fs::path(kWindowModule).filename());
    fs::create_directories(dir / "lock");
    for (const auto& [k, v] : Env()) setenv(k.c_str(), v.c_str(), 1);
    manager_ = std::make_shared<kp::TLocalServiceManager>(dir / "services");
    KIVOServicesLib::SetServiceManager(manager_);
  }
  ~ProgramTest() override {
    KIVOServicesLib::StopLocalService("CVFaxClient");
    KIVOServicesLib::StopLocalService("Fax");
    testsupport::EndLocalServices(*manager_);
    KIVOServicesLib::SetServiceManager(nullptr);
    for (const auto& [k, v] : Env()) unsetenv(k.c_str());
  }
  std::vector<std::pair<std::string, std::string>> Env() const {
    return {{"CVFAX_SERVICE_MANAGER", "local"},
            {"CVFAX_SERVICE_DIR", (dir / "services").string()},
            {"CVFAX_FAX_SPOOL", (dir / "spool").string()},
            {"CVFAX_LOCK_DIR", (dir / "lock").string()}};
  }
  // Starts the program's copy with the arguments, its output in run.out.
  auto Start(std::vector<std::string> args, std::vector<std::string> env, int& error) {
    kp::TSpawnOptions o;
    o.Argv = {exe_.string()};
    o.Argv.insert(o.Argv.end(), args.begin(), args.end());
    o.Env = std::move(env);
    o.OutputFile = dir / "run.out";
    return kp::Spawn(o, error);
  }
  // Runs the program's copy with the arguments and answers its exit code.
  int Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    int error = 0;
    const auto pid = Start(std::move(args), std::move(env), error);
    EXPECT_TRUE(pid) << error;
    return pid ? kp::WaitForExit(*pid) : -1;
  }
  std::string RunOutput() const { return testsupport::ReadFile(dir / "run.out"); }
  void InstallFax() {
    kp::TSpawnOptions o;
    o.Argv = {kFaxSim, "--spool", (dir / "spool").string(), "/install", "/SILENT"};
    int error = 0;
    const auto pid = kp::Spawn(o, error);
    ASSERT_TRUE(pid);
    ASSERT_EQ(kp::WaitForExit(*pid), 0);
  }
  void WriteAppSettings(const TClientSettings& s) {
    WriteSettings((dir / "app" / "SETTINGS.XML").string(), s);
  }
  std::optional<kp::TServiceStatus> Status(const std::string& name) {
    return manager_->Query(name);
  }

  fs::path exe_;
  std::shared_ptr<kp::TLocalServiceManager> manager_;
};

}  // namespace

TEST_F(ProgramTest, InstallsWithItsRegistrationValuesAndFailuresExitNonZero) {
  ASSERT_EQ(Run({"/INSTALL", "/SILENT"}), 0) << RunOutput();
  const auto r = manager_->Registration("CVFaxClient");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Name, "CVFaxClient");
  EXPECT_EQ(r->DisplayName, "Corvanta Fax Client");
  EXPECT_EQ(r->Description, "");
  EXPECT_EQ(r->Program, exe_.string());
  EXPECT_TRUE(r->Arguments.empty());
  EXPECT_EQ(r->StartType, kp::TServiceStartType::Automatic);
  EXPECT_EQ(r->Dependencies, std::vector<std::string>{"Fax"});
  EXPECT_EQ(r->LoadOrderGroup, "---");
  EXPECT_TRUE(r->Interactive);
  EXPECT_EQ(r->Account, "");
  // Installed twice: the failure ends with a non-zero exit code.
  EXPECT_EQ(Run({"-install", "-silent"}), 1);
  // Started by hand while registered: no work, exit code 1.
  EXPECT_EQ(Run({}), 1);
  EXPECT_EQ(Run({"-UNINSTALL", "/SILENT"}), 0);
  EXPECT_FALSE(manager_->Registration("CVFaxClient"));
  EXPECT_EQ(Run({"/uninstall", "/silent"}), 1);
}

TEST_F(ProgramTest, StartsAfterFaxWorksAndStopsUnregistered) {
  StartServer();
  InstallFax();
  WriteAppSettings(SettingsFor(Kind::TCP, false));
  ASSERT_EQ(Run({"/INSTALL", "/SILENT"}), 0) << RunOutput();
  ASSERT_TRUE(KIVOServicesLib::StartLocalService("CVFaxClient"));
  EXPECT_TRUE(KIVOServicesLib::IsLocalServiceRunning("Fax"));
  ASSERT_TRUE(WaitFor([&] { return server->HasSession(kClientID) && Calls("StillAlive") >= 3; }));
  // The service maps no GUI library (the test window's module is application mode's alone), and
  // on TCP no libcurl either (loaded by the HTTP channel's first call).
  const auto pid = kp::ReadLocalServiceStatus(dir / "services", "CVFaxClient")->Pid;
  const std::string maps = Mapped(pid);
  EXPECT_NE(maps.find("/CVFaxClient"), std::string::npos) << maps;
  for (const char* unused : {"libQt6", "CVFaxClientWindow", "libX11", "libxcb", "libcurl"})
    EXPECT_EQ(maps.find(unused), std::string::npos) << unused;
  ASSERT_TRUE(KIVOServicesLib::StopLocalService("CVFaxClient"));
  const auto s = Status("CVFaxClient");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->State(), kp::TServiceState::Stopped);
  EXPECT_EQ(s->Win32ExitCode, 0u);
  EXPECT_EQ(Calls("UnregisterClient"), 1u)
      << testsupport::ReadFile(dir / "services" / "cvfaxclient.out");
  EXPECT_FALSE(server->HasSession(kClientID));
}

// A shutdown sends SIGTERM to each service's process itself: each must stop in order (the host
// reports stop pending and stopped, exit code 0), never die of the signal in another thread.
TEST_F(ProgramTest, SigtermStopsTheClientAndTheFaxServiceInOrder) {
  StartServer();
  InstallFax();
  WriteAppSettings(SettingsFor(Kind::TCP, false));
  ASSERT_EQ(Run({"/INSTALL", "/SILENT"}), 0) << RunOutput();
  ASSERT_TRUE(KIVOServicesLib::StartLocalService("CVFaxClient"));
  ASSERT_TRUE(WaitFor([&] { return server->HasSession(kClientID) && Calls("StillAlive") >= 1; }));
  for (const auto& [name, out] :
       {std::pair{"CVFaxClient", "cvfaxclient.out"}, std::pair{"Fax", "fax.out"}}) {
    SCOPED_TRACE(name);
    const auto before = kp::ReadLocalServiceStatus(dir / "services", name);
    ASSERT_TRUE(before && before->Pid > 0);
    ASSERT_EQ(kill(before->Pid, SIGTERM), 0);
    ASSERT_TRUE(WaitFor([&] { return !kp::IsProcessAlive(before->Pid); }));
    const auto after = kp::ReadLocalServiceStatus(dir / "services", name);
    ASSERT_TRUE(after);
    // Reported by the program itself: an end it did not report reads as 1067.
    EXPECT_EQ(after->Status.State(), kp::TServiceState::Stopped);
    EXPECT_EQ(Status(name)->Win32ExitCode, 0u) << testsupport::ReadFile(dir / "services" / out);
  }
  EXPECT_EQ(Calls("UnregisterClient"), 1u);
}

// A stop while the server has stopped answering (the real cvfax-server, SIGSTOPped) with a fax
// under way: the call in flight is cut off early enough that the client still tries to
// unregister, with a limit of its own, and ends with exit code 0 before the service manager's
// limit (else it is killed: 1067). Started again against the server, the fax is reported once
// and was dialled once.
TEST_F(ProgramTest, AStopWhileTheServerHangsEndsCleanlyAndTheFaxGoesOnce) {
  faxtest::WriteTiff(dir / "fax.tif", {faxtest::TPage{}});
  testsupport::WriteFile(dir / "clients", kClientID + "\t" + kPassword + "\t" + kDatabase + "\n");
  testsupport::TServerConsole console(
      CVFAX_SERVER_PROGRAM,
      {"--clients-file", (dir / "clients").string(), "--state-dir", (dir / "server").string(),
       "--http-port", "-1", "--supertcp-port", "-1", "--queue",
       "5551234=" + (dir / "fax.tif").string()},
      dir / "server.out");
  const auto count = [&](const std::string& name) {
    std::istringstream in(console.Counts());
    std::string word;
    int n = 0;
    while (in >> word >> n)
      if (word == name) return n;
    return -1;
  };
  InstallFax();
  TClientSettings settings;
  settings.Channel = Kind::TCP;
  settings.Port = std::to_string(console.Port("TCP"));
  settings.LogFile = (dir / "log" / "client.log").string();
  WriteAppSettings(settings);
  ASSERT_EQ(Run({"/INSTALL", "/SILENT"}), 0) << RunOutput();
  ASSERT_TRUE(KIVOServicesLib::StartLocalService("CVFaxClient"));
  ASSERT_TRUE(WaitFor([&] { return count("handed-out") + count("sent") >= 1; }, kLimit));

  ASSERT_EQ(kill(console.Pid(), SIGSTOP), 0);
  // A step of the tick waits for an answer that does not come.
  const bool hung = WaitFor(
      [&] {
        for (const char* step : {"StillAlive", "CheckForIncoming", "CheckOutgoingArchive",
                                 "CheckOutgoingQueue", "CheckForOutgoing", "RegisterWithServer"})
          if (LogLines("ENTER", step) > LogLines("EXIT ", step)) return true;
        return false;
      },
      kLimit);
  const bool stopped = KIVOServicesLib::StopLocalService("CVFaxClient");
  const auto s = Status("CVFaxClient");
  kill(console.Pid(), SIGCONT);
  ASSERT_TRUE(hung) << Log();
  EXPECT_TRUE(stopped);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->State(), kp::TServiceState::Stopped);
  EXPECT_EQ(s->Win32ExitCode, 0u) << testsupport::ReadFile(dir / "services" / "cvfaxclient.out");
  EXPECT_EQ(LogLines("ENTER", "UnregisterClient"), 1u) << Log();

  ASSERT_TRUE(KIVOServicesLib::StartLocalService("CVFaxClient"));
  ASSERT_TRUE(WaitFor([&] { return count("sent") + count("failed") == 1; }, kLimit));
  // A few more ticks of the new process: nothing further happens to the fax.
  const std::size_t ticks = LogLines("ENTER", "StillAlive");
  ASSERT_TRUE(WaitFor([&] { return LogLines("ENTER", "StillAlive") >= ticks + 3; }, kLimit));
  EXPECT_EQ(count("sent"), 1);
  EXPECT_EQ(count("repeated-sent"), 0);
  std::istringstream calls(testsupport::ReadFile(TFaxSimulator::CallLogPath(dir / "spool")));
  std::size_t dialled = 0;
  for (std::string line; std::getline(calls, line);) ++dialled;
  EXPECT_EQ(dialled, 1u);
}

// A start that fails says why where a technician looks: one line on the service's output (what
// cvfax-svc start shows), the same in the log the settings switch on, and a crash report unless
// it is an expected refusal. Either before the controller has read its settings (the lock, an
// expected refusal: no crash report) or after (no channel).
TEST_F(ProgramTest, AFailedStartEndsStoppedWithAnErrorCodeAndSaysWhy) {
  InstallFax();
  ASSERT_EQ(Run({"/INSTALL", "/SILENT"}), 0) << RunOutput();
  struct Case {
    const char* name;
    bool holdLock;
    const char* reason;
    bool crashReport;
  };
  for (const Case c : {Case{"no channel", false, "No channel selected!", true},
                       Case{"lock held", true, "Another fax client is already running", false}}) {
    SCOPED_TRACE(c.name);
    auto s = TClientSettings{};  // TCP to a port where nothing listens
    s.Explicit = !c.holdLock;    // explicit and none set: no channel
    s.Port = "9";
    s.LogFile = (dir / "app" / "log" / "CVFaxClient.log").string();
    WriteAppSettings(s);
    fs::remove_all(dir / "app" / "log");
    std::unique_ptr<TKIVOProcessesLibSemaphore> lock;
    if (c.holdLock) lock = KIVOProcessesLib::RegisterAppRunning("CVFaxClient");

    const auto r = kp::RunAndCapture(
        {kSvc, "--state-dir", (dir / "services").string(), "start", "CVFaxClient"}, {});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Output, "CVFaxClient\tstopped\n");
    const std::string line = std::string("CVFaxClient: the service could not start: ") + c.reason;
    EXPECT_NE(r.Errors.find(line), std::string::npos) << r.Errors;
    EXPECT_EQ(Status("CVFaxClient")->Win32ExitCode, 1064u);
    EXPECT_NE(testsupport::ReadFile(dir / "services" / "cvfaxclient.out").find(line),
              std::string::npos);
    EXPECT_NE(ReadLogs(dir / "app" / "log").find(line), std::string::npos)
        << ReadLogs(dir / "app" / "log");
    EXPECT_EQ(
        testsupport::ReadFile(dir / "app" / "bugreport.txt").find(c.reason) != std::string::npos,
        c.crashReport);
    if (lock) KIVOProcessesLib::UnregisterAppRunning(*lock);
  }
}

TEST_F(ProgramTest, ASecondInstanceBesideTheServiceDoesNothing) {
  StartServer();
  InstallFax();
  WriteAppSettings(SettingsFor(Kind::TCP, false));
  ASSERT_EQ(Run({"/INSTALL", "/SILENT"}), 0);
  ASSERT_TRUE(KIVOServicesLib::StartLocalService("CVFaxClient"));
  ASSERT_TRUE(WaitFor([&] { return server->HasSession(kClientID); }));
  // An expected refusal, not a crash: its one line, exit code 1, no crash report.
  EXPECT_EQ(Run({"/standalone"}, {"QT_QPA_PLATFORM=offscreen"}), 1);
  const std::string out = RunOutput();  // Qt may add a note of its own about the environment
  EXPECT_NE(out.find("CVFaxClient: Another fax client is already running on this computer\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("CVFaxClient"), out.rfind("CVFaxClient")) << "one line of its own: " << out;
  EXPECT_EQ(out.find("report"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(dir / "app" / "bugreport.txt"))
      << testsupport::ReadFile(dir / "app" / "bugreport.txt");
}

// No other local user can keep the client from starting: a lock file that they could open (as
// older versions made them, 0644) is replaced while they hold it, or while a child keeps the
// descriptor of theirs that took it and has ended, and the client runs.
TEST_F(ProgramTest, AnotherUsersLockKeepsTheClientFromNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
  StartServer();
  InstallFax();
  WriteAppSettings(SettingsFor(Kind::TCP, false));
  ASSERT_EQ(Run({"/INSTALL", "/SILENT"}), 0) << RunOutput();
  fs::permissions(dir.path(), fs::perms(0755));  // theirs to reach, not to write in
  fs::permissions(dir / "lock", fs::perms(0755));
  const fs::path lock = dir / "lock" / "cvfax-CVFaxClient.lock";
  for (const bool takerGone : {false, true}) {
    SCOPED_TRACE(takerGone ? "the taker has ended" : "the taker holds it");
    testsupport::WriteFile(lock, "");
    fs::permissions(lock, fs::perms(0644));
    testsupport::TOtherUsersLock theirs(lock, takerGone);
    ASSERT_TRUE(theirs.Holds());
    ASSERT_TRUE(KIVOServicesLib::StartLocalService("CVFaxClient"))
        << testsupport::ReadFile(dir / "services" / "cvfaxclient.out");
    EXPECT_TRUE(WaitFor([&] { return server->HasSession(kClientID); }));
    EXPECT_FALSE(testsupport::TOtherUsersLock(lock).Holds());
    ASSERT_TRUE(KIVOServicesLib::StopLocalService("CVFaxClient"));
    EXPECT_TRUE(WaitFor([&] { return !server->HasSession(kClientID); }));
  }
  // Application mode the same way.
  testsupport::WriteFile(lock, "");
  fs::permissions(lock, fs::perms(0644));
  testsupport::TOtherUsersLock theirs(lock, true);
  ASSERT_TRUE(theirs.Holds());
  int error = 0;
  const auto pid = Start({"/standalone"}, {"QT_QPA_PLATFORM=offscreen"}, error);
  ASSERT_TRUE(pid) << error;
  EXPECT_TRUE(WaitFor([&] { return server->HasSession(kClientID); })) << RunOutput();
  kill(*pid, SIGTERM);
  kp::WaitForExit(*pid);
}

TEST_F(ProgramTest, ApplicationModeLoadsItsWindowModuleAndWorks) {
  StartServer();
  InstallFax();
  WriteAppSettings(SettingsFor(Kind::TCP, false));
  int error = 0;
  const auto pid = Start({"/standalone"}, {"QT_QPA_PLATFORM=offscreen"}, error);
  ASSERT_TRUE(pid) << error;
  EXPECT_TRUE(WaitFor([&] { return server->HasSession(kClientID); })) << RunOutput();
  const std::string maps = Mapped(*pid);
  EXPECT_NE(maps.find("/app/libCVFaxClientWindow.so"), std::string::npos) << maps;
  EXPECT_NE(maps.find("libQt6Widgets"), std::string::npos) << maps;
  kill(*pid, SIGTERM);
  kp::WaitForExit(*pid);

  // Without its module, application mode says what is missing; the service never needs it.
  fs::remove(dir / "app" / "libCVFaxClientWindow.so");
  EXPECT_EQ(Run({"/standalone"}, {"QT_QPA_PLATFORM=offscreen"}), 1);
  EXPECT_NE(RunOutput().find("cannot load its window"), std::string::npos) << RunOutput();
  EXPECT_NE(RunOutput().find("libCVFaxClientWindow.so"), std::string::npos) << RunOutput();
}

// Only a lock held by another process is "already running"; a lock that cannot be taken at all
// ends the start with the lock's own error, which names its path.
TEST_F(ProgramTest, ALockThatCannotBeTakenSaysWhyInsteadOfAlreadyRunning) {
  const fs::path missing = dir / "gone" / "lock";
  EXPECT_EQ(
      Run({"/standalone"}, {"QT_QPA_PLATFORM=offscreen", "CVFAX_LOCK_DIR=" + missing.string()}), 1);
  EXPECT_EQ(RunOutput().find("Another fax client is already running"), std::string::npos)
      << RunOutput();
  EXPECT_NE(RunOutput().find(missing.string()), std::string::npos) << RunOutput();
}

// Without a display (none named, one named that cannot be reached, no such platform): the reason
// on standard error, exit code 1, and no crash report.
TEST_F(ProgramTest, ApplicationModeWithoutADisplayExplainsAndFails) {
  for (const std::vector<std::string>& with : {std::vector<std::string>{},
                                               {"DISPLAY=:93", "XAUTHORITY=/nonexistent"},
                                               {"QT_QPA_PLATFORM=nosuchplatform"}}) {
    SCOPED_TRACE(testing::PrintToString(with));
    kp::TSpawnOptions o;
    o.Argv = {"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM"};
    o.Argv.insert(o.Argv.end(), with.begin(), with.end());
    o.Argv.insert(o.Argv.end(), {exe_.string(), "\\standalone"});
    o.OutputFile = dir / "run.out";
    int error = 0;
    const auto pid = kp::Spawn(o, error);
    ASSERT_TRUE(pid);
    EXPECT_EQ(kp::WaitForExit(*pid), 1);
    EXPECT_NE(RunOutput().find("needs a display"), std::string::npos) << RunOutput();
    EXPECT_FALSE(fs::exists(dir / "app" / "bugreport.txt"))
        << testsupport::ReadFile(dir / "app" / "bugreport.txt");
  }
}

namespace {

// A systemctl that knows one unit, CVFaxClient.service, as installed.
const char* kSystemctl = R"(#!/bin/sh
case "$1" in
  show) echo "Id=$4"; echo "LoadState=loaded"; echo "ActiveState=activating" ;;
  *) exit 0 ;;
esac
)";

}  // namespace

TEST_F(ProgramTest, UnderSystemdReadinessComesOnlyOnceTheControllerExists) {
  StartServer();
  fs::create_directories(dir / "bin");
  testsupport::WriteFile(dir / "bin" / "systemctl", kSystemctl);
  fs::permissions(dir / "bin" / "systemctl", fs::perms::owner_all);
  const std::string path = (dir / "bin").string() + ":" + std::getenv("PATH");
  const std::vector<std::string> env = {
      "CVFAX_SERVICE_MANAGER=systemd", "CVFAX_SYSTEMD_UNIT_DIR=" + (dir / "units").string(),
      "PATH=" + path, "NOTIFY_SOCKET=" + (dir / "notify").string()};
  {
    SCOPED_TRACE("a good start");
    WriteAppSettings(SettingsFor(Kind::TCP, false));
    testsupport::TNotifySocket notify(dir / "notify");
    kp::TSpawnOptions o;
    o.Argv = {exe_.string()};
    o.Env = env;
    o.OutputFile = dir / "run.out";
    int error = 0;
    const auto pid = kp::Spawn(o, error);
    ASSERT_TRUE(pid);
    EXPECT_EQ(notify.Next(), "STATUS=Starting");
    EXPECT_EQ(notify.Next(), "READY=1\nSTATUS=Running");
    EXPECT_TRUE(WaitFor([&] { return server->HasSession(kClientID); }));
    kill(*pid, SIGTERM);
    EXPECT_EQ(notify.Next(), "STOPPING=1\nSTATUS=Stopping");
    EXPECT_EQ(kp::WaitForExit(*pid), 0) << RunOutput();
    fs::remove(dir / "notify");
  }
  {
    SCOPED_TRACE("a failed creation");
    auto s = TClientSettings{};
    s.Explicit = true;
    WriteAppSettings(s);
    testsupport::TNotifySocket notify(dir / "notify");
    kp::TSpawnOptions o;
    o.Argv = {exe_.string()};
    o.Env = env;
    int error = 0;
    const auto pid = kp::Spawn(o, error);
    ASSERT_TRUE(pid);
    EXPECT_EQ(notify.Next(), "STATUS=Starting");
    EXPECT_EQ(notify.Next(), "STOPPING=1\nSTATUS=Stopping");
    EXPECT_EQ(notify.Next(), "ERRNO=1064");
    EXPECT_EQ(kp::WaitForExit(*pid), 1);
  }
}

TEST(ProgramUnitTest, TheSystemdUnitRestartsTheClientOnFailureBoundedly) {
  kp::TServiceRegistration r;
  r.Name = "CVFaxClient";
  r.DisplayName = "Corvanta Fax Client";
  r.Program = "/opt/cvfax/CVFaxClient";
  r.Dependencies = {"Fax"};
  r.RestartOnFailure = true;
  const std::string unit = kp::TSystemdServiceManager::UnitFileText(r);
  EXPECT_NE(unit.find("Restart=on-failure\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("StartLimitBurst=5\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("StartLimitIntervalSec=600\n"), std::string::npos) << unit;
  EXPECT_EQ(unit.find("on-abnormal"), std::string::npos) << unit;
}
