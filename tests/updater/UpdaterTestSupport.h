/*
 * Sets up a gtest fixture that builds a throwaway program folder, points the local service manager
 * at a state folder beside it, and installs real test services and the updater there. A test
 * installs services with InstallService, stages files and a manifest from MakeManifest with Stage,
 * then calls RunUpdater. It judges the outcome through Marker and RunsBuild, FolderImage, LogLines
 * and NoLeftovers. SetUp must run before any helper, because it sets the environment that started
 * programs inherit and hands manager_ to KIVOServicesLib. TearDown releases held services, ends
 * every local service and withdraws that manager.
 */
#pragma once
// A program folder in a temporary folder, with the local service manager's state folder beside
// it: test services (two builds of one small service program) installed and started for real, a
// staged update written by hand, and the checks the update tests share.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/LocalServices.h"
#include "common/TestSupport.h"
#include "foundation/uKIVOServicesLib.h"
#include "platform/ChildProcess.h"
#include "platform/LocalServiceManager.h"
#include "updater/uKIVOAppUpdateService.h"

namespace kivo {

namespace updatertest {

namespace fs = std::filesystem;
namespace kp = kivo::platform;

// Program paths come from compile definitions. Copy reads them as files, so each one must name a
// built program.
inline const std::string kUpdater = CVFAX_UPDATER;
inline const std::string kServiceV1 = CVFAX_UPDATE_SERVICE_V1;
inline const std::string kServiceV2 = CVFAX_UPDATE_SERVICE_V2;
inline const std::string kKillHelper = CVFAX_UPDATE_KILL_HELPER;
// Name of the staging folder inside the program folder, which Stage fills and the updater reads.
inline const std::string kStaging = "$APPUPDATE$";

// One list for each manifest section MakeManifest writes; Version becomes the AppVersion element's
// text.
struct TManifestSpec {
  std::vector<std::string> Stop{}, Kill{}, Delete{}, RestartProcesses{}, RestartServices{};
  std::string Version = "2";
};

// Escapes only '&' and '<', which is all element text needs; '>' and quotes pass unchanged.
// Example: "a<b&c" becomes "a&lt;b&amp;c".
inline std::string XmlText(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else
      out += c;
  }
  return out;
}

// Version is always 1 and AppVersion comes from the spec. Sections follow in a fixed order, and an
// empty list still writes its element, e.g. "<StopServices></StopServices>".
inline std::string MakeManifest(const TManifestSpec& m) {
  std::string x = "<?xml version=\"1.0\"?>\n<ManifestData><Version>1</Version><AppVersion>" +
                  m.Version + "</AppVersion>\n";
  // Appends to x by reference, so the calls below build the document in call order.
  const auto section = [&](const char* name, const char* item,
                           const std::vector<std::string>& values) {
    x += std::string("<") + name + ">";
    for (const auto& v : values)
      x += std::string("<") + item + ">" + XmlText(v) + "</" + item + ">";
    x += std::string("</") + name + ">\n";
  };
  section("StopServices", "ServiceName", m.Stop);
  section("KillProcesses", "ProcName", m.Kill);
  section("DeleteFiles", "FileName", m.Delete);
  section("RestartServices", "ServiceName", m.RestartServices);
  section("RestartProcesses", "ProcName", m.RestartProcesses);
  return x + "</ManifestData>\n";
}

class UpdateFolder : public testing::Test {
 protected:
  void SetUp() override {
    // The mode is set explicitly after creation because create_directories applies the process
    // umask.
    for (const auto& d : {app_, state_, markers_, locks_}) fs::create_directories(d);
    fs::permissions(app_, fs::perms(0755));
    fs::permissions(state_, fs::perms(0755));
    // Programs the tests start inherit these variables, so they use the same local manager, state
    // folder and lock folder as manager_.
    setenv("CVFAX_SERVICE_MANAGER", "local", 1);
    setenv("CVFAX_SERVICE_DIR", state_.c_str(), 1);
    setenv("CVFAX_LOCK_DIR", locks_.c_str(), 1);
    manager_ = std::make_shared<kp::TLocalServiceManager>(state_);
    foundation::KIVOServicesLib::SetServiceManager(manager_);
    // Lies in root_, beside app_, where FolderImage does not look.
    testsupport::WriteFile(root_ / "sentinel.txt", "outside the program folder");
  }

  void TearDown() override {
    // Services installed with holdStop wait for their ".release" file before stopping. Writing it
    // first keeps EndLocalServices from waiting up to the test service's 60-second limit.
    for (const auto& e : fs::directory_iterator(markers_))
      if (e.path().extension() == ".running")
        testsupport::WriteFile(markers_ / (e.path().stem().string() + ".release"), "");
    testsupport::EndLocalServices(*manager_);
    // Clears the library's manager so no later test reaches this fixture's manager_, whose folders
    // go with root_.
    foundation::KIVOServicesLib::SetServiceManager(nullptr);
  }

  static void Copy(const std::string& from, const fs::path& to, fs::perms mode = fs::perms(0755)) {
    // overwrite_existing lets a test install over a file already there. The mode is set after the
    // copy because copy_file keeps the source's permissions.
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, mode);
  }

  // Installs build 1 of the test service as app/<name>, registered under <name>, and starts it.
  void InstallService(const std::string& name, bool holdStop = false) {
    Copy(kServiceV1, app_ / name);
    std::vector<std::string> argv{(app_ / name).string(), "--name",   name,     "--marker-dir",
                                  markers_.string(),      "/install", "/silent"};
    // Index 5 is just after the marker folder and before "/install", so the switch stays among the
    // test service's own options and is saved into its registered parameters.
    if (holdStop) argv.insert(argv.begin() + 5, "--hold-stop");
    ASSERT_EQ(kp::RunAndCapture(argv).ExitCode, 0);
    ASSERT_TRUE(
        foundation::KIVOServicesLib::StartRemoteService("", name, std::chrono::seconds(20)));
    // A successful start alone does not prove the service wrote its marker yet, so this polls
    // until Marker sees it.
    ASSERT_TRUE(testsupport::WaitFor([&] { return Marker(name).has_value(); }));
  }

  // The "<pid> <build>" a running test service wrote; nothing while it is not running.
  std::optional<std::pair<std::string, std::string>> Marker(const std::string& name) const {
    // A marker counts only if the manager reports Running, the file exists, holds a blank and
    // names a live pid. A file left by a stopped or killed build is therefore ignored. Example:
    // "4711 2" gives ("4711", "2").
    const auto s = manager_->Query(name);
    if (!s || s->State() != kp::TServiceState::Running) return std::nullopt;
    std::error_code ec;
    if (!fs::exists(markers_ / (name + ".running"), ec)) return std::nullopt;
    const std::string text = testsupport::ReadFile(markers_ / (name + ".running"));
    const auto blank = text.find(' ');
    if (blank == std::string::npos) return std::nullopt;
    const std::string pid = text.substr(0, blank);
    if (!kp::IsProcessAlive(std::stoi(pid))) return std::nullopt;
    return std::make_pair(pid, text.substr(blank + 1));
  }
  // Polls through WaitFor, so a service that is still restarting gets time. It returns false if
  // WaitFor gives up first.
  bool RunsBuild(const std::string& name, const std::string& build) const {
    return testsupport::WaitFor([&] {
      const auto m = Marker(name);
      return m && m->second == build;
    });
  }

  void InstallUpdater() {
    // Installed under the service name that RunUpdater starts and queries.
    Copy(kUpdater, app_ / "CVFaxClientUpd");
    ASSERT_EQ(
        kp::RunAndCapture({(app_ / "CVFaxClientUpd").string(), "/install", "/silent"}).ExitCode, 0);
  }

  // Starts the installed updater through the service manager, as the fax client does, and waits
  // until it has stopped itself. Its exit status as the manager saw it.
  kp::TServiceStatus RunUpdater() {
    // A start reporting failure still passes when the updater is already Stopped, as one that
    // finishes quickly can be. EXPECT is used instead of ASSERT because gtest's ASSERT needs a
    // void function.
    EXPECT_TRUE(foundation::KIVOServicesLib::StartRemoteService("", "CVFaxClientUpd",
                                                                std::chrono::seconds(20)) ||
                manager_->Query("CVFaxClientUpd")->State() == kp::TServiceState::Stopped);
    EXPECT_TRUE(testsupport::WaitFor(
        [&] { return manager_->Query("CVFaxClientUpd")->State() == kp::TServiceState::Stopped; }));
    return *manager_->Query("CVFaxClientUpd");
  }

  // Writes the staging folder as the fax client leaves it (0700, ours).
  void Stage(const std::map<std::string, std::pair<std::string, fs::perms>>& files,
             const std::optional<std::string>& manifest) {
    // Each map entry is name to (content, mode). With no manifest, no manifest.xml is written.
    const fs::path s = app_ / kStaging;
    fs::create_directories(s);
    fs::permissions(s, fs::perms(0700));
    for (const auto& [name, content] : files) {
      testsupport::WriteFile(s / name, content.first);
      fs::permissions(s / name, content.second);
    }
    if (manifest) testsupport::WriteFile(s / "manifest.xml", *manifest);
  }

  // Every entry below the program folder with its kind, mode and content, except what a refused
  // update writes: the updater's log, its refusal record and the crash report.
  std::string FolderImage() const {
    std::vector<std::string> lines;
    // Each line holds path, st_mode, mtime seconds and, for a regular file, a content hash or, for
    // a link, its target. Lines are sorted because the iteration order is unspecified, so two
    // images of an unchanged folder compare equal.
    for (auto it = fs::recursive_directory_iterator(app_); it != fs::recursive_directory_iterator();
         ++it) {
      const std::string rel = fs::relative(it->path(), app_).string();
      if (rel == kivo::updater::kUpdateLogName || rel == kivo::updater::kRefusedRecordName ||
          rel == "bugreport.txt")
        continue;
      struct stat st {};
      ::lstat(it->path().c_str(), &st);
      std::string line =
          rel + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + " ";
      if (S_ISREG(st.st_mode))
        line += std::to_string(std::hash<std::string>{}(testsupport::ReadFile(it->path())));
      if (S_ISLNK(st.st_mode)) line += fs::read_symlink(it->path()).string();
      lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }

  // The log's lines without their date and time.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::exists(app_ / kivo::updater::kUpdateLogName, ec)) return out;
    const std::string text = testsupport::ReadFile(app_ / kivo::updater::kUpdateLogName);
    size_t start = 0;
    // Only text ended by CRLF counts; a last line without it is dropped.
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
      std::string line = text.substr(start, end - start);
      const auto dash = line.find(" - ");
      // Everything up to the first " - " is cut, e.g. "<date> <time> - Stopping" gives "Stopping".
      // A line without " - " stays whole.
      out.push_back(dash == std::string::npos ? line : line.substr(dash + 3));
    }
    return out;
  }
  std::string LastLogLine() const {
    const auto l = LogLines();
    // An empty string when the log is missing or has no complete line.
    return l.empty() ? std::string() : l.back();
  }

  bool NoLeftovers() const {
    // Neither the journal nor the backup folder may remain after a finished or undone update.
    return !fs::exists(app_ / kivo::updater::kJournalName) &&
           !fs::exists(app_ / kivo::updater::kBackupDirName);
  }

  // Declared before the paths, so it is initialized first and the path initializers below can use
  // it.
  testsupport::TempDir root_;
  fs::path app_ = root_ / "app", state_ = root_ / "state", markers_ = root_ / "markers",
           locks_ = root_ / "locks";
  // Shared with KIVOServicesLib from SetUp until TearDown.
  std::shared_ptr<kp::TLocalServiceManager> manager_;
};

}  // namespace updatertest

}  // namespace kivo
