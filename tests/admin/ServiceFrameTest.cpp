// The service management frame with real programs: a stand-in for CVFaxClient and
// CVFaxClientUpd, run from a folder whose name a shell would split and expand, under the local
// service manager, and under systemd through a stub systemctl.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "admin/support/AdminTestEnv.h"
#include "admin/support/AdminTestSupport.h"
#include "admin/uKIVOServiceManagementFrame.h"
#include "admin/uMain.h"
#include "common/TestSupport.h"
#include "foundation/KIVO.Processes.Lib.h"
#include "foundation/uKIVOServicesLib.h"
#include "platform/ChildProcess.h"
#include "platform/LocalServiceManager.h"

using namespace kivo;

namespace fs = std::filesystem;
namespace kp = kivo::platform;
using namespace kivo::admin;
using namespace kivo::foundation;
using admintest::TCountingBusy;
using admintest::TScriptedDialogs;
using testsupport::ReadFile;
using testsupport::WaitFor;
using testsupport::WriteFile;

namespace {

// Path of the test program built with the tests. SetUp copies it into the folder under both
// service names, so both services run the same binary. What each copy does is chosen per service
// by a "<name>.mode" file written through Mode.
const fs::path kStandIn = CVFAX_BINARY_DIR "/tests/admin/cvfax_admin_standin";
const char* kClient = "CVFaxClient";
const char* kUpdater = "CVFaxClientUpd";

// The client entry comes first and the updater second; the two differ only in their first and last
// flags. The cases below show that the buttons follow the client's state, that Install and
// Uninstall act on both services, and that Start acts only on the client. A suffix such as
// "branch2" names the services CVFaxClient_branch2 and CVFaxClientUpd_branch2; an empty suffix
// keeps the plain names.
TKIVOServiceManagementServices TheSet(const std::string& suffix = "") {
  return {{true, kClient, suffix, kClient, true}, {false, kUpdater, suffix, kUpdater, false}};
}

// Queries the library directly rather than the frame, so each assertion checks the service
// manager's real state and not what the frame believes.
bool Installed(const std::string& name) {
  return KIVOServicesLib::IsLocalServiceInstalled(name);
}
bool Running(const std::string& name) {
  return KIVOServicesLib::IsLocalServiceRunning(name);
}

// Each test gets a fresh temporary root holding a folder whose name contains spaces, double quotes
// and a command substitution. The frame is wired to scripted dialogs and a busy counter, so
// nothing blocks on a user.
class ServiceFrameTest : public ::testing::Test {
 public:
  void SetUp() override {
    fs::create_directories(folder_);
    // fs::copy_file throws if the target exists, which is why each test needs a new TempDir. The
    // permissions give the owner full rights and the group read and execute, so both copies can be
    // run directly.
    for (const char* name : {kClient, kUpdater}) {
      fs::copy_file(kStandIn, folder_ / name);
      fs::permissions(folder_ / name,
                      fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }
  }
  void TearDown() override {
    // Nothing a shell would have run from the folder's name.
    EXPECT_FALSE(fs::exists(root_ / "x"));
    EXPECT_FALSE(fs::exists(folder_ / "x"));
    EXPECT_FALSE(fs::exists("x"));
    for (const char* name : {kClient, kUpdater})
      if (Running(name)) KIVOServicesLib::StopLocalService(name);
  }
  // Registers a stand-in by running it as the administration program would.
  void InstallByHand(const char* name) {
    // The path and the arguments go in as separate argv words. Both asserts fail inside the
    // prepare step, so a broken setup is reported there and not as a wrong button state later.
    auto r = kp::RunAndCapture({(folder_ / name).string(), "/INSTALL", "/SILENT"});
    ASSERT_EQ(r.ExitCode, 0) << r.Errors;
    ASSERT_TRUE(Installed(name));
  }
  void Mode(const char* name, const char* mode) {
    // Used in the cases with "exit3" (the program ends with exit code 3), "noregister" (it ends
    // without changing the registration) and "hang" (it does not end before the frame's time
    // limit).
    WriteFile(folder_ / (std::string(name) + ".mode"), mode);
  }
  TfraKIVOServiceManagement& Frame() {
    // Init runs on every call, and the tests call Frame only after preparing services and modes,
    // so the frame reads the state as prepared.
    frame_.Init(TheSet(), folder_.string());
    return frame_;
  }
  TServiceButtonStates Buttons(bool install, bool start, bool stop, bool uninstall) {
    // The argument order install, start, stop, uninstall matches the brace order used in the case
    // tables below.
    return {install, start, stop, uninstall};
  }

  admintest::TLocalServicesEnv env_;
  testsupport::TempDir root_;
  // In a shell, the spaces would split this name into several words, the quotes would be removed,
  // and $(touch x) would create a file named x.
  fs::path folder_ = root_ / "a b \"c\" $(touch x)";
  TScriptedDialogs dialogs_;
  TCountingBusy busy_;
  // Declared after dialogs_ and busy_ because it is constructed with references to them, and
  // members are initialised in declaration order.
  TfraKIVOServiceManagement frame_{dialogs_, busy_};
};

struct TStateCase {
  const char* name;
  std::function<void(ServiceFrameTest&)> prepare;
  // Button states expected right after Init, before the press.
  TServiceButtonStates before;
  // Pointer to the button handler the case presses.
  void (TfraKIVOServiceManagement::*press)();
  TServiceButtonStates after;
  // Expected states after the press. The updater is expected never to be running, so it has no
  // field of its own.
  bool clientInstalled, clientRunning, updaterInstalled;
};

std::ostream& operator<<(std::ostream& os, const TStateCase& c) {
  return os << c.name;
}

class ServiceStatesTest : public ServiceFrameTest,
                          public ::testing::WithParamInterface<TStateCase> {};

TEST_P(ServiceStatesTest, ButtonsFollowThePrimaryServiceAndEachButtonDoesItsPart) {
  const TStateCase& c = GetParam();
  // Preparation runs before Frame(), so Init sees the services already installed or running.
  c.prepare(*this);
  TfraKIVOServiceManagement& frame = Frame();
  EXPECT_EQ(frame.ButtonStates(), c.before);
  int refreshed = 0;
  // Counts the refresh notifications; the test requires at least one, whatever the number.
  frame.OnButtonStatesChanged = [&] { ++refreshed; };
  (frame.*c.press)();
  EXPECT_TRUE(dialogs_.Shown.empty()) << dialogs_.Texts()[0];
  EXPECT_EQ(frame.ButtonStates(), c.after);
  EXPECT_GT(refreshed, 0);
  EXPECT_EQ(Installed(kClient), c.clientInstalled);
  EXPECT_EQ(Running(kClient), c.clientRunning);
  EXPECT_EQ(Installed(kUpdater), c.updaterInstalled);
  EXPECT_FALSE(Running(kUpdater));
  // Depth back at 0 and Begun exactly 1 mean the press opened one busy section and closed it
  // again.
  EXPECT_EQ(busy_.Depth, 0);
  EXPECT_EQ(busy_.Begun, 1);
}

// A stand-in that ends with exit code 3 fails the operation if it is run: the frame must not
// run the program of a service that is already in the wanted state.
const TStateCase kStates[] = {
    {"NoneInstalled_InstallRunsBoth",
     [](auto&) {},
     {true, false, false, false},
     &TfraKIVOServiceManagement::bbnInstallSvcClick,
     {false, true, false, true},
     true,
     false,
     true},
    {"OnlyUpdater_InstallRunsOnlyTheClient",
     [](auto& t) {
       // The updater is already installed, and its program now fails if run. The install therefore
       // passes only if the frame skips the updater and runs the client's program alone.
       t.InstallByHand(kUpdater);
       t.Mode(kUpdater, "exit3");
     },
     {true, false, false, false},
     &TfraKIVOServiceManagement::bbnInstallSvcClick,
     {false, true, false, true},
     true,
     false,
     true},
    {"OnlyClient_UninstallRemovesOnlyIt",
     [](auto& t) {
       t.InstallByHand(kClient);
       // The updater is not installed and would fail if run, so the uninstall passes only if the
       // frame leaves the absent updater alone.
       t.Mode(kUpdater, "exit3");
     },
     {false, true, false, true},
     &TfraKIVOServiceManagement::bbnUninstallSvcClick,
     {true, false, false, false},
     false,
     false,
     false},
    {"Stopped_StartStartsOnlyTheClient",
     [](auto& t) {
       t.InstallByHand(kClient);
       // Both services are installed, and the expectations require the updater to stay stopped, so
       // Start must act on the client only.
       t.InstallByHand(kUpdater);
     },
     {false, true, false, true},
     &TfraKIVOServiceManagement::bbnStartSvcClick,
     {false, false, true, true},
     true,
     true,
     true},
    {"Running_StopStopsIt",
     [](auto& t) {
       t.InstallByHand(kClient);
       // Only the client is installed here, which is why updaterInstalled is expected false after
       // the stop.
       ASSERT_TRUE(KIVOServicesLib::StartLocalService(kClient));
     },
     {false, false, true, true},
     &TfraKIVOServiceManagement::bbnStopSvcClick,
     {false, true, false, true},
     true,
     false,
     false},
    {"Running_UninstallStopsItFirst",
     [](auto& t) {
       t.InstallByHand(kClient);
       t.InstallByHand(kUpdater);
       // The client is running, so the expected all-false end state shows that Uninstall stopped
       // it before unregistering it.
       ASSERT_TRUE(KIVOServicesLib::StartLocalService(kClient));
     },
     {false, false, true, true},
     &TfraKIVOServiceManagement::bbnUninstallSvcClick,
     {true, false, false, false},
     false,
     false,
     false},
};

// The case names become the test names, so each name must be unique and valid as a gtest
// identifier.
INSTANTIATE_TEST_SUITE_P(States, ServiceStatesTest, ::testing::ValuesIn(kStates),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceFrameTest, ProgramsAreRunFromTheFolderAsOneWord) {
  Frame().bbnInstallSvcClick();
  // Reads the registration from the state directory of the test environment, where the local
  // manager stores it.
  kp::TLocalServiceManager manager(env_.StateDir());
  auto reg = manager.Registration(kClient);
  ASSERT_TRUE(reg);
  // An exact match with the full path shows the program was registered as one unsplit, unexpanded
  // word.
  EXPECT_EQ(reg->Program, (folder_ / kClient).string());
  EXPECT_TRUE(dialogs_.Shown.empty());
}

TEST_F(ServiceFrameTest, AnInstanceSuffixNamesTheServices) {
  frame_.Init(TheSet("branch2"), folder_.string());
  frame_.bbnInstallSvcClick();
  EXPECT_TRUE(dialogs_.Shown.empty());
  EXPECT_TRUE(Installed("CVFaxClient_branch2"));
  EXPECT_TRUE(Installed("CVFaxClientUpd_branch2"));
  EXPECT_FALSE(Installed(kClient));
  kp::TLocalServiceManager manager(env_.StateDir());
  // The suffix reaches the program as the two arguments "/SERVICENAME" "branch2", while the names
  // carry it after an underscore.
  EXPECT_EQ(manager.Registration("CVFaxClient_branch2")->Arguments,
            (std::vector<std::string>{"/SERVICENAME", "branch2"}));
  EXPECT_EQ(frame_.ButtonStates(), Buttons(false, true, false, true));
}

TEST_F(ServiceFrameTest, InitRefusesWhatItCannotWorkWith) {
  struct {
    TKIVOServiceManagementServices set;
    std::string message;
  } cases[] = {
      {{}, "Services array has no elements"},
      {{{true, kClient, "", "CVFaxClientMissing", true}},
       "Service EXE does not exist: CVFaxClient"},
      {TheSet("two words"), "Invalid service name CVFaxClient_two words: "},
  };
  // Each Init must throw. Only the start of the message is compared, because the invalid-name
  // message continues after its ": ".
  for (auto& c : cases) {
    try {
      frame_.Init(c.set, folder_.string());
      ADD_FAILURE() << c.message;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message);
    }
  }
  // Nothing was taken over: the first press does nothing and leaves every button off.
  frame_.bbnInstallSvcClick();
  EXPECT_EQ(frame_.ButtonStates(), Buttons(false, false, false, false));
  EXPECT_FALSE(Installed(kClient));
  EXPECT_TRUE(dialogs_.Shown.empty());
}

struct TFailureCase {
  const char* name;
  // Runs after Init and receives the service folder, so a case can break a program after the frame
  // has accepted it.
  std::function<void(ServiceFrameTest&, const fs::path& folder)> prepare;
  void (TfraKIVOServiceManagement::*press)();
  // "%L" stands for the frame's program time limit.
  std::string message;  // "%F" stands for the folder
  // Whether the client should still be registered after the failed press.
  bool clientInstalled;
};

std::ostream& operator<<(std::ostream& os, const TFailureCase& c) {
  return os << c.name;
}

class ServiceFailureTest : public ServiceFrameTest,
                           public ::testing::WithParamInterface<TFailureCase> {};

TEST_P(ServiceFailureTest, IsToldByServiceNameAndTheButtonsAreRefreshed) {
  const TFailureCase& c = GetParam();
  // Init comes before prepare, because a program left only readable would otherwise make Init
  // throw instead of the press failing.
  TfraKIVOServiceManagement& frame = Frame();
  c.prepare(*this, folder_);
  // Bounds how long the frame waits for a program. The Hangs case waits this long, and its message
  // quotes the value.
  frame.ProgramTimeLimit = testsupport::Scaled(std::chrono::milliseconds(1500));
  (frame.*c.press)();
  ASSERT_EQ(dialogs_.Shown.size(), 1u);
  EXPECT_EQ(dialogs_.Shown[0].Caption, "Error");
  std::string expected = c.message;
  if (auto at = expected.find("%F"); at != std::string::npos)
    expected.replace(at, 2, folder_.string());
  // The limit as the frame tells it: whole seconds as seconds (a scaled limit can be), else ms.
  if (auto at = expected.find("%L"); at != std::string::npos) {
    // For example, 1500 ms gives "1500 ms", while a limit scaled to 3000 ms gives "3 seconds".
    const auto ms = frame.ProgramTimeLimit.count();
    expected.replace(
        at, 2,
        ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds" : std::to_string(ms) + " ms");
  }
  EXPECT_EQ(dialogs_.Shown[0].Text, expected);
  EXPECT_EQ(Installed(kClient), c.clientInstalled);
  EXPECT_FALSE(Installed(kUpdater));
  // The buttons are refreshed from the real state: Install alone when nothing is registered, Start
  // and Uninstall when the client still is.
  EXPECT_EQ(frame.ButtonStates(),
            Buttons(!c.clientInstalled, c.clientInstalled, false, c.clientInstalled));
  EXPECT_EQ(busy_.Depth, 0);
  // No stand-in is left running.
  EXPECT_FALSE(KIVOProcessesLib::IsProcessRunning((folder_ / kClient).string(), true));
}

const TFailureCase kFailures[] = {
    {"NotExecutable",
     [](auto&, const fs::path& f) { fs::permissions(f / kClient, fs::perms::owner_read); },
     &TfraKIVOServiceManagement::bbnInstallSvcClick,
     "Service CVFaxClient was not installed: the program \"%F/CVFaxClient\" could not be "
     "started (Permission denied).",
     false},
    {"EndsWithoutRegistering", [](auto& t, const fs::path&) { t.Mode(kClient, "noregister"); },
     &TfraKIVOServiceManagement::bbnInstallSvcClick,
     "Service CVFaxClient was not installed: the program \"%F/CVFaxClient\" ended, but the "
     "service is not registered.",
     false},
    {"EndsWithExitCode3", [](auto& t, const fs::path&) { t.Mode(kClient, "exit3"); },
     &TfraKIVOServiceManagement::bbnInstallSvcClick,
     "Service CVFaxClient was not installed: the program \"%F/CVFaxClient\" ended with exit "
     "code 3.",
     false},
    {"Hangs", [](auto& t, const fs::path&) { t.Mode(kClient, "hang"); },
     &TfraKIVOServiceManagement::bbnInstallSvcClick,
     "Service CVFaxClient was not installed: the program \"%F/CVFaxClient\" did not end within "
     "%L and was stopped.",
     false},
    {"UninstallThatLeavesTheRegistration",
     [](auto& t, const fs::path&) {
       t.InstallByHand(kClient);
       t.Mode(kClient, "noregister");
     },
     &TfraKIVOServiceManagement::bbnUninstallSvcClick,
     "Service CVFaxClient was not uninstalled: the program \"%F/CVFaxClient\" ended, but the "
     "service is still registered.",
     true},
    {"StartThatFails",
     [](auto& t, const fs::path& f) {
       t.InstallByHand(kClient);
       // The service is registered while the program can still run; removing execute afterwards
       // makes only the start fail.
       fs::permissions(f / kClient, fs::perms::owner_read);
     },
     &TfraKIVOServiceManagement::bbnStartSvcClick, "Service CVFaxClient did not start.", true},
};

INSTANTIATE_TEST_SUITE_P(Faults, ServiceFailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceFrameTest, StartFromTheMainWindowSavesFirstAndTheServiceSeesTheSavedFile) {
  // Both services are registered, and FormCreate shows one warning because SETTINGS.XML does not
  // exist yet.
  InstallByHand(kClient);
  InstallByHand(kUpdater);
  TFaxClientAdminMainForm form((folder_ / "SETTINGS.XML").string(), folder_.string(), dialogs_,
                               busy_);
  form.FormCreate();  // no settings file yet: one warning
  ASSERT_EQ(dialogs_.Shown.size(), 1u);
  form.SetEditText(TAdminEdit::edtDatabase, "practice-7");
  // Cancel at the save question must also cancel the start.
  dialogs_.Answers = {TModalResult::mrCancel};
  form.ServiceManbbnStartSvcClick();
  EXPECT_FALSE(Running(kClient));
  EXPECT_EQ(dialogs_.Shown.back().Text, TFaxClientAdminMainForm::kAskSaveOnStart);

  // A save that fails its checks starts nothing.
  form.SetEditText(TAdminEdit::edtPasswordVerify, "typo");
  dialogs_.Answers = {TModalResult::mrYes};
  form.ServiceManbbnStartSvcClick();
  EXPECT_EQ(dialogs_.Shown.back().Text, "Passwords do not match.");
  EXPECT_FALSE(Running(kClient));
  EXPECT_FALSE(fs::exists(folder_ / "SETTINGS.XML"));

  // Nor does a save whose write fails (a folder where the file should be).
  form.SetEditText(TAdminEdit::edtPasswordVerify, "");
  // A directory at the file's path makes the write fail after the checks pass. Two Yes answers are
  // queued for the dialogs of this attempt.
  fs::create_directory(folder_ / "SETTINGS.XML");
  dialogs_.Answers = {TModalResult::mrYes, TModalResult::mrYes};
  form.ServiceManbbnStartSvcClick();
  EXPECT_EQ(dialogs_.Shown.back().Caption, "Error");
  EXPECT_FALSE(Running(kClient));
  EXPECT_TRUE(form.Modified());
  fs::remove(folder_ / "SETTINGS.XML");

  dialogs_.Answers = {TModalResult::mrYes};
  form.ServiceManbbnStartSvcClick();
  // A save that succeeds is followed by the start. The program writes CVFaxClient.seen, and
  // finding "practice-7" in it shows the service read the file as just saved.
  EXPECT_TRUE(Running(kClient));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(folder_ / "CVFaxClient.seen"); }));
  EXPECT_NE(ReadFile(folder_ / "CVFaxClient.seen").find("practice-7"), std::string::npos);
  EXPECT_EQ(form.ServiceMan.ButtonStates(), Buttons(false, false, true, true));
}

// --- systemd ---------------------------------------------------------------------------------

// A stand-in systemctl: records each call, answers from small files (<unit>.active holds the
// state; a start is "activating" once, then "active"; a stop likewise).
const char* kStub = R"STUB(#!/bin/sh
d="$STUB_DIR"; u="$UNIT_DIR"
{ for a in "$@"; do printf '[%s]' "$a"; done; echo; } >> "$d/calls"
state() { if [ -f "$d/$1.active" ]; then cat "$d/$1.active"; else echo inactive; fi; }
known() { [ -f "$u/$1" ] || [ -f "$d/$1.active" ]; }
case "$1" in
  show)
    unit="$4"
    if known "$unit"; then
      a=$(state "$unit")
      [ "$a" = activating ] && echo active > "$d/$unit.active"
      [ "$a" = deactivating ] && echo inactive > "$d/$unit.active"
      echo "Id=$unit"; echo "Description="; echo "LoadState=loaded"; echo "ActiveState=$a"
      echo "SubState=x"; echo "ExecMainStatus=0"; echo "UnitFileState=disabled"; echo "Requires="
    else
      echo "Id=$unit"; echo "LoadState=not-found"; echo "ActiveState=inactive"
    fi ;;
  list-units)
    for f in "$d"/*.active; do
      [ -f "$f" ] || continue
      n=$(basename "$f" .active)
      echo "$n loaded $(cat "$f") x Stub unit $n"
    done ;;
  list-unit-files)
    for f in "$u"/*.service; do [ -f "$f" ] && echo "$(basename "$f") disabled enabled"; done ;;
  start) echo activating > "$d/$4.active" ;;
  stop) echo deactivating > "$d/$4.active" ;;
  enable|disable) ;;
  daemon-reload)
    for f in "$d"/*.active; do
      [ -f "$f" ] || continue
      n=$(basename "$f" .active)
      [ -f "$u/$n" ] || [ "$(cat "$f")" != inactive ] || rm -f "$f"
    done ;;
  *) exit 1 ;;
esac
)STUB";

// Puts the systemctl script first on PATH and tells it where to keep its state and unit files. It
// sets CVFAX_SERVICE_MANAGER and CVFAX_SYSTEMD_UNIT_DIR so the library works through systemd on
// the same unit folder. SetServiceManager(nullptr) runs after the environment is set, and again in
// TearDown after it is reset.
class SystemdServiceFrameTest : public ServiceFrameTest {
 protected:
  void SetUp() override {
    ServiceFrameTest::SetUp();
    for (const fs::path& d : {bin_, stub_, units_}) fs::create_directories(d);
    WriteFile(bin_ / "systemctl", kStub);
    fs::permissions(bin_ / "systemctl", fs::perms::owner_all);
    // getenv may return null, so an unset PATH is kept as an empty string and restored that way.
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (bin_.string() + ":" + oldPath_).c_str(), 1);
    setenv("STUB_DIR", stub_.c_str(), 1);
    setenv("UNIT_DIR", units_.c_str(), 1);
    setenv("CVFAX_SERVICE_MANAGER", "systemd", 1);
    setenv("CVFAX_SYSTEMD_UNIT_DIR", units_.c_str(), 1);
    KIVOServicesLib::SetServiceManager(nullptr);
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    for (const char* v : {"STUB_DIR", "UNIT_DIR", "CVFAX_SYSTEMD_UNIT_DIR"}) unsetenv(v);
    setenv("CVFAX_SERVICE_MANAGER", "local", 1);
    KIVOServicesLib::SetServiceManager(nullptr);
  }
  testsupport::TempDir sys_;
  fs::path bin_ = sys_ / "bin", stub_ = sys_ / "stub", units_ = sys_ / "units";
  std::string oldPath_;
};

TEST_F(SystemdServiceFrameTest, EachButtonWorksThroughSystemctl) {
  // Each press is followed by a state query, which the script answers with "activating" or
  // "deactivating" once and then switches to the final state. The expected buttons therefore come
  // from the state after that switch.
  TfraKIVOServiceManagement& frame = Frame();
  EXPECT_EQ(frame.ButtonStates(), Buttons(true, false, false, false));
  struct {
    void (TfraKIVOServiceManagement::*press)();
    TServiceButtonStates after;
  } steps[] = {
      {&TfraKIVOServiceManagement::bbnInstallSvcClick, Buttons(false, true, false, true)},
      {&TfraKIVOServiceManagement::bbnStartSvcClick, Buttons(false, false, true, true)},
      {&TfraKIVOServiceManagement::bbnStopSvcClick, Buttons(false, true, false, true)},
      {&TfraKIVOServiceManagement::bbnStartSvcClick, Buttons(false, false, true, true)},
      {&TfraKIVOServiceManagement::bbnUninstallSvcClick, Buttons(true, false, false, false)},
  };
  for (auto& s : steps) {
    (frame.*s.press)();
    EXPECT_TRUE(dialogs_.Shown.empty()) << dialogs_.Texts()[0];
    EXPECT_EQ(frame.ButtonStates(), s.after);
  }
  // The script writes one line per call, each argument in brackets, for example
  // "[start][--no-block][--][CVFaxClient.service]".
  const std::string calls = ReadFile(stub_ / "calls");
  // Uninstall stopped the running service before its unit file went.
  const auto stop = calls.rfind("[stop]");
  const auto disable = calls.rfind("[disable]");
  ASSERT_NE(stop, std::string::npos);
  ASSERT_NE(disable, std::string::npos);
  EXPECT_LT(stop, disable);
  EXPECT_FALSE(fs::exists(units_ / "CVFaxClient.service"));
  EXPECT_NE(calls.find("[start][--no-block][--][CVFaxClient.service]"), std::string::npos);
  EXPECT_EQ(calls.find("CVFaxClientUpd.service]\n[start"), std::string::npos);
}

// In ExecStart, systemd expands $, so the unit must write $$ for a literal dollar. Each inner
// double quote is escaped with a backslash inside the quoted path.
TEST_F(SystemdServiceFrameTest, TheUnitNamesTheProgramAsOneQuotedWord) {
  Frame().bbnInstallSvcClick();
  const std::string unit = ReadFile(units_ / "CVFaxClient.service");
  EXPECT_NE(unit.find("ExecStart=\"" + root_.path().string() +
                      "/a b \\\"c\\\" $$(touch x)/CVFaxClient\""),
            std::string::npos)
      << unit;
}

}  // namespace
