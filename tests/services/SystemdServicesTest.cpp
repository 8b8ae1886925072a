#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/NotifySocket.h"
#include "common/TestSupport.h"
#include "foundation/uKIVOServicesLib.h"
#include "platform/ChildProcess.h"
#include "platform/Exception.h"
#include "platform/ServiceControlChannel.h"
#include "platform/SystemdServiceManager.h"

using namespace kivo;
using namespace kivo::foundation;
using namespace kivo::platform;

namespace fs = std::filesystem;
namespace kp = kivo::platform;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitFor;

namespace {

// A test program built with the tests; its folder is fixed at build time through CVFAX_BINARY_DIR.
const std::string kService = CVFAX_BINARY_DIR "/tests/helpers/cvfax_test_service";

// A stand-in systemctl: records every call's arguments (each in brackets, one call a line) and
// answers from small files: <unit>.active holds the unit's state, <unit>.enabled marks it
// enabled. A start is seen as "activating" once and then as "active"; a stop likewise. A reload
// forgets stopped units whose file is gone.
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
      echo "Id=$unit"
      echo "Description=$(sed -n 's/^Description=//p' "$u/$unit" 2>/dev/null)"
      echo "LoadState=loaded"
      echo "ActiveState=$a"
      echo "SubState=whatever"
      echo "ExecMainStatus=0"
      if [ -f "$d/$unit.enabled" ]; then echo UnitFileState=enabled; else echo UnitFileState=disabled; fi
      echo "Requires=$(sed -n 's/^Requires=//p' "$u/$unit" 2>/dev/null | tr '\n' ' ')"
    else
      echo "Id=$unit"; echo "LoadState=not-found"; echo "ActiveState=inactive"
    fi ;;
  list-units)
    for f in "$d"/*.active; do
      [ -f "$f" ] || continue
      n=$(basename "$f" .active)
      echo "$n loaded $(cat "$f") whatever Stub unit $n"
    done ;;
  list-unit-files)
    for f in "$u"/*.service; do [ -f "$f" ] && echo "$(basename "$f") disabled enabled"; done ;;
  start) echo activating > "$d/$4.active" ;;
  stop) echo deactivating > "$d/$4.active" ;;
  enable) touch "$d/$3.enabled" ;;
  disable) rm -f "$d/$3.enabled" ;;
  daemon-reload)
    for f in "$d"/*.active; do
      n=$(basename "$f" .active)
      [ -f "$u/$n" ] || [ "$(cat "$f")" != inactive ] || rm -f "$f"
    done ;;
  *) exit 1 ;;
esac
)STUB";

class SystemdServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    fs::create_directories(stub_);
    fs::create_directories(units_);
    testsupport::WriteFile(bin_ / "systemctl", kStub);
    chmod((bin_ / "systemctl").c_str(), 0755);
    // An unset PATH is saved as an empty string.
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (bin_.string() + ":" + oldPath_).c_str(), 1);
    setenv("STUB_DIR", stub_.c_str(), 1);
    setenv("UNIT_DIR", units_.c_str(), 1);
    setenv("CVFAX_SERVICE_MANAGER", "systemd", 1);
    setenv("CVFAX_SYSTEMD_UNIT_DIR", units_.c_str(), 1);
    // The fax service is there and running, as on a prepared machine.
    testsupport::WriteFile(stub_ / "Fax.service.active", "active\n");
    manager_ = std::make_shared<kp::TSystemdServiceManager>(units_, (bin_ / "systemctl").string());
    KIVOServicesLib::SetServiceManager(manager_);
  }
  void TearDown() override {
    // Detached first, so later tests do not reach this fixture's manager.
    KIVOServicesLib::SetServiceManager(nullptr);
    setenv("PATH", oldPath_.c_str(), 1);
    for (const char* v :
         {"STUB_DIR", "UNIT_DIR", "CVFAX_SERVICE_MANAGER", "CVFAX_SYSTEMD_UNIT_DIR"})
      unsetenv(v);
  }
  std::string Calls() {
    return fs::exists(stub_ / "calls") ? ReadFile(stub_ / "calls") : std::string();
  }
  kp::TServiceRegistration ClientRegistration() {
    kp::TServiceRegistration r;
    r.Name = "CVFaxClient";
    r.DisplayName = "Corvanta Fax Client";
    r.Program = "/opt/cv fax/CVFaxClient";
    // The arguments hold a quote, a dollar sign, a percent sign and a backslash, each of which has
    // a meaning in unit file syntax. The program path holds a blank.
    r.Arguments = {"/servicename", "Branch \"2\"", "$HOME", "100%", "back\\slash"};
    r.StartType = kp::TServiceStartType::Automatic;
    r.Dependencies = {"Fax"};
    return r;
  }

  TempDir dir_;
  fs::path bin_ = dir_ / "bin";
  fs::path stub_ = dir_ / "stub";
  fs::path units_ = dir_ / "units";
  std::string oldPath_;
  std::shared_ptr<kp::TSystemdServiceManager> manager_;
};

}  // namespace

TEST_F(SystemdServicesTest, TheUnitFileCarriesEveryArgumentAsOneWord) {
  // Each word is quoted. Inside the quotes, quotes and backslashes get a backslash, and $ and %
  // are doubled so systemd does not expand them: $HOME becomes $$HOME and 100% becomes 100%%. Each
  // dependency appears in both Requires and After, with .service added.
  EXPECT_EQ(
      kp::TSystemdServiceManager::UnitFileText(ClientRegistration()),
      "# Written when the service was installed; removed when it is uninstalled.\n"
      "[Unit]\n"
      "Description=Corvanta Fax Client\n"
      "Requires=Fax.service\n"
      "After=Fax.service\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "NotifyAccess=main\n"
      R"(ExecStart="/opt/cv fax/CVFaxClient" "/servicename" "Branch \"2\"" "$$HOME" "100%%" "back\\slash")"
      "\n"
      "Restart=on-abnormal\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n");
  // A newline in an argument or in the display name would start a new unit file line, so
  // UnitFileText throws instead of writing the text.
  auto bad = ClientRegistration();
  bad.Arguments = {"one\nExecStartPre=/bin/sh"};
  EXPECT_THROW(kp::TSystemdServiceManager::UnitFileText(bad), Exception);
  bad = ClientRegistration();
  bad.DisplayName = "x\n[Service]";
  EXPECT_THROW(kp::TSystemdServiceManager::UnitFileText(bad), Exception);
}

TEST_F(SystemdServicesTest, InstallStartQueryStopUninstall) {
  manager_->Install(ClientRegistration());
  EXPECT_EQ(ReadFile(units_ / "CVFaxClient.service"),
            kp::TSystemdServiceManager::UnitFileText(ClientRegistration()));
  // Install reloads systemd before enabling the new unit. The -- keeps the unit name from being
  // read as an option.
  EXPECT_EQ(
      Calls().find("[daemon-reload]\n[enable][--][CVFaxClient.service]\n") != std::string::npos,
      true)
      << Calls();
  // A second install of the same name throws instead of overwriting the unit.
  EXPECT_THROW(manager_->Install(ClientRegistration()), Exception);

  // Lookups ignore case in the service name but never match on the display name.
  EXPECT_TRUE(KIVOServicesLib::IsLocalServiceInstalled("cvfaxclient"));
  EXPECT_FALSE(KIVOServicesLib::IsLocalServiceInstalled("Corvanta Fax Client"));
  EXPECT_FALSE(KIVOServicesLib::IsLocalServiceRunning("CVFaxClient"));
  EXPECT_TRUE(KIVOServicesLib::IsLocalServiceRunning("fax"));
  const auto reg = manager_->Registration("CVFaxClient");
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->DisplayName, "Corvanta Fax Client");
  EXPECT_EQ(reg->StartType, kp::TServiceStartType::Automatic);
  EXPECT_EQ(reg->Dependencies, std::vector<std::string>{"Fax"});

  ASSERT_TRUE(KIVOServicesLib::StartLocalService("cvfaxclient"));
  EXPECT_NE(Calls().find("[start][--no-block][--][CVFaxClient.service]\n"), std::string::npos);
  EXPECT_TRUE(KIVOServicesLib::IsLocalServiceRunning("CVFaxClient"));
  EXPECT_FALSE(KIVOServicesLib::StartLocalService("CVFaxClient"));
  ASSERT_TRUE(KIVOServicesLib::StopLocalService("CVFaxClient"));
  EXPECT_NE(Calls().find("[stop][--no-block][--][CVFaxClient.service]\n"), std::string::npos);
  // A second stop still returns true, while starting an unknown name returns false.
  EXPECT_TRUE(KIVOServicesLib::StopLocalService("CVFaxClient"));
  EXPECT_FALSE(KIVOServicesLib::StartLocalService("NoSuchService"));

  // Uninstall removes the unit file, disables the unit and then reloads. A second uninstall throws
  // because the unit is no longer known.
  manager_->Uninstall("CVFaxClient");
  EXPECT_FALSE(fs::exists(units_ / "CVFaxClient.service"));
  EXPECT_NE(Calls().find("[disable][--][CVFaxClient.service]\n[daemon-reload]\n"),
            std::string::npos);
  EXPECT_FALSE(KIVOServicesLib::IsLocalServiceInstalled("CVFaxClient"));
  EXPECT_THROW(manager_->Uninstall("CVFaxClient"), Exception);
}

// A unit name already taken by a link, even one that leads nowhere, is not the manager's to write
// over: the install is refused and the link stays.
TEST_F(SystemdServicesTest, AUnitNameTakenByALinkIsNotWrittenOver) {
  const fs::path unit = units_ / "CVFaxClient.service";
  // The link's target does not exist, so only a check on the link itself finds the name taken. The
  // install must not create the target through the link.
  fs::create_symlink(dir_ / "nowhere", unit);
  EXPECT_THROW(manager_->Install(ClientRegistration()), Exception);
  EXPECT_TRUE(fs::is_symlink(unit));
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

TEST_F(SystemdServicesTest, NamesNeverReachSystemctlAsOptions) {
  // These names look like options, or hold blanks, an instance separator, shell characters or path
  // steps. Each is rejected before systemctl sees it: install and uninstall throw, and start and
  // stop return false.
  for (const std::string name : {"-h", "--root=/", "a b", "x@y", "a;reboot", "../etc"}) {
    auto r = ClientRegistration();
    r.Name = name;
    EXPECT_THROW(manager_->Install(r), Exception) << name;
    EXPECT_FALSE(KIVOServicesLib::StartLocalService(name)) << name;
    EXPECT_FALSE(KIVOServicesLib::StopLocalService(name)) << name;
    EXPECT_THROW(manager_->Uninstall(name), Exception) << name;
  }
  // Only the listings ran; no call carried any of the names.
  for (const std::string bad : {"[-h]", "--root", "a b", "x@y", "reboot", "../etc"})
    EXPECT_EQ(Calls().find(bad), std::string::npos) << bad;
  // No unit file was written for any of the names.
  EXPECT_TRUE(fs::is_empty(units_));
}

// Runs the test service the way systemd runs a Type=notify unit. NOTIFY_SOCKET names a socket the
// test reads, and the service must report starting, then readiness with Running, and on SIGTERM
// its stopping message, before it exits with 0.
TEST_F(SystemdServicesTest, TheHostReportsReadinessAndStopsOnSigterm) {
  const fs::path markers = dir_ / "markers";
  fs::create_directories(markers);
  auto r = ClientRegistration();
  r.Name = "NotifyTest";
  r.Program = kService;
  r.Arguments = {};
  manager_->Install(r);

  testsupport::TNotifySocket notify(dir_ / "notify");
  kp::TSpawnOptions o;
  o.Argv = {kService, "--name", "NotifyTest", "--marker-dir", markers.string()};
  o.Env = {"NOTIFY_SOCKET=" + (dir_ / "notify").string()};
  int error = 0;
  const auto pid = kp::Spawn(o, error);
  ASSERT_TRUE(pid);
  EXPECT_EQ(notify.Next(), "STATUS=Starting");
  EXPECT_EQ(notify.Next(), "READY=1\nSTATUS=Running");
  // Readiness comes after the program's start-up.
  EXPECT_TRUE(fs::exists(markers / "NotifyTest.created"));
  // SIGTERM is systemd's stop. The destroyed marker shows that the program's shutdown step ran
  // before the exit.
  kill(*pid, SIGTERM);
  EXPECT_EQ(notify.Next(), "STOPPING=1\nSTATUS=Stopping");
  EXPECT_EQ(kp::WaitForExit(*pid), 0);
  EXPECT_EQ(ReadFile(markers / "NotifyTest.destroyed"), "done");
}
