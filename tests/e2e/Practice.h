#pragma once
// A practice's machine in a temporary folder, every part a real process on 127.0.0.1: cvfax-server
// with a state folder, and a program folder filled by the install step (cmake --install) as a
// technician fills one: the fax simulator installed as the service "Fax", CVFaxClient installed
// under the local service manager (not started), its SETTINGS.XML written by cvfax-settings.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "FaxTestImages.h"
#include "common/ServerConsole.h"
#include "common/TestSupport.h"
#include "platform/ChildProcess.h"
#include "platform/FaxSpool.h"

namespace kivo::e2etest {

namespace fs = std::filesystem;
namespace kp = kivo::platform;
namespace kf = kivo::platform;

inline const std::string kServer = CVFAX_SERVER_PROGRAM;
inline const std::string kClientID = "0E2E5A7E9B3D4C61A8E2F1D07B6C9A35";
// Slow enough under the sanitizer presets, where every program starts and ticks slower.
inline constexpr auto kLimit = std::chrono::seconds(90);

// "queued 0 handed-out 0 sent 1 ..." as name -> count.
inline std::map<std::string, int> ParseCounts(const std::string& line) {
  std::map<std::string, int> out;
  std::istringstream in(line);
  std::string name;
  int n = 0;
  while (in >> name >> n) out[name] = n;
  return out;
}

// How the client reaches the server: the channel named in its settings, and whether every message
// travels in the AES envelope.
struct TRoute {
  const char* Channel;  // as the server's journal names it
  const char* Setting;  // cvfax-settings --channel
  bool Sealed;
};

inline void PrintTo(const TRoute& r, std::ostream* os) {
  *os << r.Channel << (r.Sealed ? " sealed" : "");
}

class Practice : public testing::Test {
 protected:
  // Installs the practice; the server starts with the faxes "NUMBER=FILE" of Queue queued.
  void SetUpPractice(const TRoute& route, const std::vector<std::string>& Queue) {
    // The program folder as the install step leaves it.
    const auto installed = kp::RunAndCapture(
        {CVFAX_CMAKE_COMMAND, "--install", CVFAX_BINARY_DIR, "--prefix", (dir / "app").string()});
    ASSERT_EQ(installed.ExitCode, 0) << installed.Output << installed.Errors;
    faxSim_ = (dir / "app" / "cvfax-faxsimd").string();
    svc_ = (dir / "app" / "cvfax-svc").string();
    settings_ = (dir / "app" / "cvfax-settings").string();
    fs::create_directories(dir / "lock");
    env_ = {"CVFAX_SERVICE_MANAGER=local", "CVFAX_SERVICE_DIR=" + (dir / "services").string(),
            "CVFAX_FAX_SPOOL=" + Spool().string(), "CVFAX_LOCK_DIR=" + (dir / "lock").string(),
            "CVFAX_REGISTRY_DIR=" + (dir / "registry").string()};

    // The document to send is not a fax page yet; the one received is, so that its upload is the
    // archived file byte for byte.
    faxtest::WriteTiff(dir / "letter.tif", {faxtest::LetterPage()});
    faxtest::TPage page;
    page.Ink = faxtest::Pattern;
    faxtest::WriteTiff(dir / "incoming.tif", {page});

    Must({faxSim_, "--spool", Spool().string(), "--init", "--level", "accounts"});
    Must({faxSim_, "--spool", Spool().string(), "--interval", "100", "/INSTALL", "/SILENT"});

    testsupport::WriteFile(dir / "password", "e2e password\n");
    testsupport::WriteFile(dir / "passphrase", "an e2e passphrase\n");
    testsupport::WriteFile(dir / "clients", kClientID + "\te2e password\tPRACTICE\tStationID=E2E" +
                                                "\tLocalAreaCode=316\tLocalPrefixes=262\n");
    std::vector<std::string> serverArgs{"--clients-file", (dir / "clients").string(), "--state-dir",
                                        (dir / "server").string()};
    for (const auto& fax : Queue) serverArgs.insert(serverArgs.end(), {"--queue", fax});
    if (route.Sealed)
      serverArgs.insert(serverArgs.end(), {"--passphrase-file", (dir / "passphrase").string()});
    server_ =
        std::make_unique<testsupport::TServerConsole>(kServer, serverArgs, dir / "server.out");
    const std::string port = std::to_string(server_->Port(route.Channel));

    std::vector<std::string> settings{settings_, "--file", (dir / "app" / "SETTINGS.XML").string()};
    settings.insert(settings.end(), {"--id", kClientID, "--password-file",
                                     (dir / "password").string(), "--database", "PRACTICE"});
    settings.insert(settings.end(),
                    {"--channel", route.Setting, "--url", "http://127.0.0.1:" + port + "/BIN",
                     "--host", "127.0.0.1", "--port", port});
    settings.insert(settings.end(),
                    {"--log-file", (dir / "app" / "log" / "CVFaxClient.log").string()});
    if (route.Sealed)
      settings.insert(settings.end(),
                      {"--encryption", "on", "--passphrase-file", (dir / "passphrase").string()});
    Must(settings);
    Must({App().string(), "/INSTALL", "/SILENT"});
  }

  void TearDown() override {
    if (svc_.empty()) return;
    Run({svc_, "stop", "CVFaxClient"});
    Run({svc_, "stop", "Fax"});
    server_.reset();
  }

  fs::path Spool() const { return dir / "spool"; }
  fs::path App() const { return dir / "app" / "CVFaxClient"; }
  fs::path Letter() const { return dir / "letter.tif"; }

  kp::TCaptureResult Run(const std::vector<std::string>& argv) {
    return kp::RunAndCapture(argv, env_);
  }
  // Runs a program that must succeed; a failure ends the test at once.
  void Must(const std::vector<std::string>& argv) {
    const auto r = Run(argv);
    if (r.ExitCode != 0)
      throw std::runtime_error(argv[0] + " " + argv[1] + " ended with " +
                               std::to_string(r.ExitCode) + ": " + r.Output + r.Errors);
  }

  std::map<std::string, int> Counts() { return ParseCounts(server_->Counts()); }
  std::vector<kf::TSpoolEntry> Jobs() const {
    return kf::TFaxSpool::List(Spool() / "outqueue", ".job");
  }
  // Messages in the archives of either direction.
  std::size_t Archived() const {
    std::size_t n = 0;
    const kf::TFaxSpool spool(Spool());
    for (const auto kind : {kf::TArchiveKind::Incoming, kf::TArchiveKind::Outgoing})
      for (const auto& d : spool.AllArchiveDirs(kind)) n += kf::TFaxSpool::List(d, ".msg").size();
    return n;
  }
  // The fax simulator's calls, as "FAXID\tNUMBER\tOUTCOME", in the order dialled.
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    if (!fs::exists(Spool() / "calls.log")) return calls;
    for (const auto& line : testsupport::Lines(testsupport::ReadFile(Spool() / "calls.log")))
      calls.push_back(line.substr(line.find('\t') + 1));
    return calls;
  }
  // What the client wrote down while it ran, for failure messages.
  std::string ClientOutput() const {
    std::string out;
    std::vector<fs::path> files{dir / "services" / "cvfaxclient.out"};
    if (fs::exists(dir / "app" / "log"))
      for (const auto& e : fs::directory_iterator(dir / "app" / "log")) files.push_back(e.path());
    for (const auto& p : files)
      if (fs::exists(p)) out += "--- " + p.filename().string() + "\n" + testsupport::ReadFile(p);
    return out;
  }

  testsupport::TempDir dir;
  std::string faxSim_, svc_, settings_;  // the installed tools
  std::vector<std::string> env_;
  std::unique_ptr<testsupport::TServerConsole> server_;
};

}  // namespace kivo::e2etest
