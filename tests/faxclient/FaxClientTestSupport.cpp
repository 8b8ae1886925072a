/*
 * Helpers for fax client controller tests. WriteSettings fills SETTINGS.XML through the persisted
 * configuration, and ReadLogs joins the log files in name order. ControllerTest owns a temporary
 * folder, the test fax server and the client module. StartServer must run before SettingsFor,
 * Calls or CallLog, since they dereference the server. StartClient writes the settings, then
 * builds the module from Options.
 */
#include "FaxClientTestSupport.h"

#include <filesystem>
#include <mutex>
#include <sstream>

#include "foundation/uCorvanEncryption.h"
#include "foundation/uFaxClientInclude.h"
#include "foundation/uKIVOConfigCodeSiteConsts.h"
#include "foundation/uKIVOLib.h"
#include "foundation/uKIVOLogManager.h"
#include "interfaces/FaxClientInterfaces.h"
#include "platform/FaxSpool.h"

namespace kivo {

using namespace kivo::faxclient;
using namespace kivo::faxconfig;
using namespace kivo::interfaces;
using namespace kivo::foundation;

namespace fs = std::filesystem;

namespace faxclienttest {

const char* Name(Kind k) {
  // Any value other than HTTP or TCP gives "SuperTCP".
  return k == Kind::HTTP ? "HTTP" : k == Kind::TCP ? "TCP" : "SuperTCP";
}

void PrepareProcess() {
  // Each fixture calls this, but call_once lets registration and the default log destination
  // happen once per process.
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterFaxClientInterfaces();
    KIVOLogManager().SetupDefaultDestination();
  });
}

void WriteSettings(const std::string& path, const TClientSettings& s) {
  TCorvanEncryption encryption;
  TFaxClientPersistedConfig config(encryption, path);
  const auto& names = FaxClientConsts.Client.Config;
  auto& main = *config.ConfigList.FindByConfigName(names.ConfigName);
  main.LookUp(names.ID)->SetAsString(s.ID);
  std::string stored = s.StoredPassword;
  // Encrypts only when no StoredPassword is given and the plain password is non-empty; both empty
  // writes an empty password. The ID is the key, and both are converted from UTF-8 to ANSI.
  if (stored.empty() && !s.Password.empty())
    stored = encryption.EncryptString(KIVOLib::UTF8ToAnsi(s.Password), KIVOLib::UTF8ToAnsi(s.ID));
  main.LookUp(names.Password)->SetAsString(stored);
  auto& comms = *config.ConfigList.FindByConfigName(names.Comms.ConfigName);
  // With Explicit, the three flags are written as they stand, so several or none may be enabled;
  // otherwise only the one matching Channel is true.
  const bool http = s.Explicit ? s.HTTP : s.Channel == Kind::HTTP;
  const bool tcp = s.Explicit ? s.TCP : s.Channel == Kind::TCP;
  const bool super = s.Explicit ? s.SuperTCP : s.Channel == Kind::SuperTCP;
  comms.LookUp(names.Comms.HTTPBinEnabled)->SetAsBoolean(http);
  comms.LookUp(names.Comms.TCPEnabled)->SetAsBoolean(tcp);
  comms.LookUp(names.Comms.SuperTCPEnabled)->SetAsBoolean(super);
  // URL and port are written only when non-empty, so the configuration's existing values stay
  // otherwise.
  if (!s.URL.empty()) comms.LookUp(names.Comms.HTTPURL)->SetAsString(s.URL);
  comms.LookUp(names.Comms.TCPHost)->SetAsString(s.Host);
  if (!s.Port.empty()) comms.LookUp(names.Comms.TCPPort)->SetAsString(s.Port);
  comms.LookUp(names.Comms.Database)->SetAsString(s.Database);
  comms.LookUp(names.Comms.Encryption)->SetAsBoolean(s.Encryption);
  comms.LookUp(names.Comms.EncryptionPassphrase)->SetAsString(s.Passphrase);
  auto& logging = *config.ConfigList.FindByConfigName(KIVOConfigCodeSiteConsts.ConfigName);
  // File logging is on exactly when a log file path is given.
  logging.LookUp(KIVOConfigCodeSiteConsts.FileLog)->SetAsBoolean(!s.LogFile.empty());
  logging.LookUp(KIVOConfigCodeSiteConsts.FileLogFileName)->SetAsString(s.LogFile);
  config.WriteAll();
}

std::string ReadLogs(const fs::path& folder) {
  // Flushing first puts the client's pending lines on disk before the files are read.
  KIVOLogManager().Flush();
  std::vector<fs::path> files;
  std::error_code ec;
  // With the error_code form, a missing folder yields no entries and an empty result instead of an
  // exception.
  for (const auto& e : fs::directory_iterator(folder, ec)) files.push_back(e.path());
  // Sorting by path keeps the parts in name order.
  std::sort(files.begin(), files.end());
  std::string all;
  for (const auto& f : files) all += testsupport::ReadFile(f);
  return all;
}

ControllerTest::ControllerTest() {
  PrepareProcess();
  kivo::platform::TFaxSpool::Install(dir / "spool", {});
  fs::create_directories(dir / "app");
  fs::create_directories(dir / "log");
}

ControllerTest::~ControllerTest() {
  // The client goes first, while the server it talks to is still up.
  client.reset();
  if (server) server->Stop();
}

void ControllerTest::StartServer(const std::string& passphrase) {
  kivo::faxserver::TFaxServerOptions options;
  options.Passphrase = passphrase;
  server = std::make_unique<kivo::faxserver::TFaxServer>(options);
  // Uses the same constants as the TClientSettings defaults, so default settings are accepted.
  server->AddClient({kClientID, kPassword, kDatabase, true, {}});
  server->Start();
}

TClientSettings ControllerTest::SettingsFor(Kind kind, bool aes) const {
  TClientSettings s;
  s.Channel = kind;
  if (kind == Kind::HTTP) s.URL = server->HTTPURL();
  // A port is set for every kind, HTTP included; SuperTCP has its own port.
  s.Port = std::to_string(kind == Kind::SuperTCP ? server->SuperTCPPort() : server->TCPPort());
  s.Encryption = aes;
  if (aes) s.Passphrase = kPassphrase;
  s.LogFile = (dir / "log" / "client.log").string();
  return s;
}

TServiceDataModuleOptions ControllerTest::Options() const {
  TServiceDataModuleOptions o;
  o.IsService = false;
  o.SettingsFilePath = (dir / "SETTINGS.XML").string();
  o.AppDirectory = (dir / "app").string();
  o.FaxService.SpoolRoot = dir / "spool";
  o.TickIntervalMs = 50;
  o.EventInterval = std::chrono::milliseconds(50);
  // Options is const, but the callback must queue onto mainThread; the captured pointer needs the
  // fixture to outlive the client.
  auto* queue = const_cast<MainThreadQueue*>(&mainThread);
  o.MainThreadQueue = [queue](std::function<void()> call) { queue->Queue(std::move(call)); };
  return o;
}

void ControllerTest::StartClient(const TClientSettings& s) {
  WriteSettings((dir / "SETTINGS.XML").string(), s);
  client = std::make_unique<TServiceDataModule>(Options());
}

std::size_t ControllerTest::LogLines(const std::string& a, const std::string& b) const {
  std::istringstream in(Log());
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) ++n;
  return n;
}

std::vector<std::string> ControllerTest::CallLog() const {
  std::vector<std::string> out;
  for (const auto& e : server->Journal()) out.push_back(e.Operation + ":" + e.Outcome);
  return out;
}

}  // namespace faxclienttest

}  // namespace kivo
