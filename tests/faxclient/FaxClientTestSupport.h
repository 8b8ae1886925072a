#pragma once
// A fax client controller against the real stand-in server and a real spool, in a temporary folder:
// the settings file written through the persisted configuration, the log written to a file the
// tests read, ticks and event polls fast enough for tests.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/MainThreadQueue.h"
#include "common/TestSupport.h"
#include "faxclient/uServiceDataModule.h"
#include "faxserver/uFaxServer.h"

namespace kivo {

namespace faxclienttest {

enum class Kind { HTTP, TCP, SuperTCP };
const char* Name(Kind k);

inline const std::string kClientID = "5F0C2A7E9B3D4C61A8E2F1D07B6C9A35";
inline const std::string kPassword = "s3cret pass";
inline const std::string kDatabase = "PRACTICE";
inline const std::string kPassphrase = "the shared passphrase";

// What goes into SETTINGS.XML.
struct TClientSettings {
  Kind Channel = Kind::TCP;
  bool HTTP = false, TCP = false, SuperTCP = false;  // set from Channel unless Explicit
  bool Explicit = false;
  std::string Host = "127.0.0.1";
  std::string Port;  // text, so that bad values can be written
  std::string URL;
  std::string ID = kClientID;
  std::string Password = kPassword;  // plain; written encrypted under the ID
  std::string StoredPassword;        // when set, written as it stands
  std::string Database = kDatabase;
  bool Encryption = false;
  std::string Passphrase;
  std::string LogFile;  // full path; empty: no log file
};

void WriteSettings(const std::string& path, const TClientSettings& s);

// The process-wide bits every controller test needs once: interface registration, logging set up.
void PrepareProcess();

// The concatenated text of the log files below folder (all parts).
std::string ReadLogs(const std::filesystem::path& folder);

using testsupport::MainThreadQueue;

class ControllerTest {
 public:
  ControllerTest();
  ~ControllerTest();

  void StartServer(const std::string& passphrase = {});
  // Settings for the running server's port of the kind.
  TClientSettings SettingsFor(Kind kind, bool aes) const;
  faxclient::TServiceDataModuleOptions Options() const;
  // Writes the settings and creates the controller.
  void StartClient(const TClientSettings& s);
  void StopClient() { client.reset(); }

  std::string Log() const { return ReadLogs(dir.path() / "log"); }
  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }
  // The number of log lines that hold both texts.
  std::size_t LogLines(const std::string& a, const std::string& b) const;
  std::size_t Calls(const std::string& op) const { return server->CallCount(op); }
  // The operations the server saw, "Operation:Outcome", in order.
  std::vector<std::string> CallLog() const;

  testsupport::TempDir dir;
  MainThreadQueue mainThread;
  std::unique_ptr<kivo::faxserver::TFaxServer> server;
  std::unique_ptr<faxclient::TServiceDataModule> client;
};

}  // namespace faxclienttest

}  // namespace kivo
