// cvfax-settings: writes the fax client's SETTINGS.XML from the command line, through the same
// settings class the service and the administration program use, for deployments without a
// desktop. Secrets are read from files, never from the command line (which every user sees).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "faxconfig/uFaxClientPersistedConfig.h"
#include "foundation/uCorvanEncryption.h"
#include "foundation/uFaxClientInclude.h"
#include "foundation/uKIVOConfigCodeSiteConsts.h"
#include "foundation/uKIVOLib.h"
#include "platform/AsciiText.h"
#include "platform/CommandLine.h"

using namespace kivo;
using namespace kivo::faxconfig;
using namespace kivo::foundation;

namespace {

const platform::TProgramUsage kUsage{
    "cvfax-settings",
    "usage: cvfax-settings [--file PATH] [options]\n"
    "       cvfax-settings [--file PATH] --show\n"
    "\n"
    "Reads the fax client's settings (default: SETTINGS.XML beside CVFaxClient, that is in\n"
    "this program's folder), changes what the options say and writes the file again.\n"
    "\n"
    "  --file PATH              the settings file\n"
    "  --id ID                  the client ID (the password is encrypted under it)\n"
    "  --password-file F        the client password: the first line of F\n"
    "  --database NAME          the database name sent at registration\n"
    "  --channel http|tcp|supertcp   the transport (the others are switched off)\n"
    "  --url URL                the HTTP channel's target (http:// or https://)\n"
    "  --host HOST              the TCP and SuperTCP server host\n"
    "  --port N                 the TCP and SuperTCP server port (1 to 65535)\n"
    "  --encryption on|off      the AES envelope\n"
    "  --passphrase-file F      the envelope's passphrase: the first line of F\n"
    "  --log-file PATH          write a log file there (empty: no log file)\n"
    "  --live-log on|off        send the log to the live viewer\n"
    "  --show                   print the settings (secrets masked) and change nothing\n"
    "  --help, --version\n"};

struct TUsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Only the first line is used, and a trailing CR is dropped, so a secret saved with Windows line
// endings reads the same: "abc\r\nxyz" yields "abc". An unreadable file or an empty first line
// throws runtime_error, not TUsageError, so main exits with 1 and not through the usage path.
std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) throw std::runtime_error(path + " holds no secret on its first line");
  return line;
}

// The match is exact and case-sensitive: "ON" or "yes" throws a TUsageError that names the option.
bool OnOff(const std::string& option, const std::string& v) {
  if (v == "on") return true;
  if (v == "off") return false;
  throw TUsageError(option + " takes on or off");
}

// Each section prints as a bracketed header with one indented line per item. A password or
// passphrase shows as ******** when set and as nothing when unset, so you can see whether a secret
// exists without printing it.
void Show(TFaxClientPersistedConfig& config) {
  const auto& names = FaxClientConsts.Client.Config;
  for (int i = 0; i < config.ConfigList.Count(); ++i) {
    TKIVODataList& list = *config.ConfigList[i];
    std::cout << "[" << list.ConfigName() << "]\n";
    for (const auto& item : list.Items) {
      const bool secret =
          item.ItemName == names.Password || item.ItemName == names.Comms.EncryptionPassphrase;
      std::cout << "  " << item.ItemName << " = "
                << (secret ? (item.AsString().empty() ? "" : "********") : item.AsString()) << "\n";
    }
  }
}

}  // namespace

// All options are parsed first. Then the file is read, each option is checked and applied, and the
// file is written once at the end. Any exception before WriteAll leaves the file as it was.
int main(int argc, char** argv) {
  if (const auto rc = platform::HandleStandardOptions(argc, argv, kUsage)) return *rc;
  try {
    // This default applies only when --file is absent; if an option repeats, its last value wins.
    std::string file = KIVOLib::AppDirectory() + "SETTINGS.XML";
    std::string id, passwordFile, database, channel, url, host, port, encryption, passphraseFile,
        logFile, liveLog;
    // These flags exist because an empty value means something for these two options: --log-file
    // "" turns file logging off and --database "" clears the name. For every other option an empty
    // string means "not given", so those options cannot be set to empty.
    bool haveLogFile = false, show = false, haveDatabase = false;
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      // The value is the next argument, and advancing i makes the loop skip it. An option given
      // last with no value throws.
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw TUsageError(a + " needs a value");
        return argv[++i];
      };
      if (a == "--file")
        file = value();
      else if (a == "--id")
        id = value();
      else if (a == "--password-file")
        passwordFile = value();
      else if (a == "--database")
        database = value(), haveDatabase = true;
      else if (a == "--channel")
        channel = value();
      else if (a == "--url")
        url = value();
      else if (a == "--host")
        host = value();
      else if (a == "--port")
        port = value();
      else if (a == "--encryption")
        encryption = value();
      else if (a == "--passphrase-file")
        passphraseFile = value();
      else if (a == "--log-file")
        logFile = value(), haveLogFile = true;
      else if (a == "--live-log")
        liveLog = value();
      else if (a == "--show")
        show = true;
      else
        throw TUsageError("unknown option " + a);
    }
    // The config and the password step both use this same object.
    TCorvanEncryption encryptionObject;
    TFaxClientPersistedConfig config(encryptionObject, file);
    std::error_code ec;
    // Existence is checked before ReadAll, and the result also decides at the later step whether
    // read warnings are printed; warnings from reading a missing file are not shown.
    const bool existed = std::filesystem::exists(file, ec);
    // Without a file there is nothing to show: the defaults would show a client ID that no start
    // of the client ever uses (and reading would take the old registry settings over).
    if (show && !existed)
      throw std::runtime_error("cannot show the settings file " + file + ": " +
                               (ec ? ec.message() : std::string("No such file or directory")));
    config.ReadAll();
    // A file that exists but does not parse as settings stops the run here, before WriteAll could
    // replace it with defaults.
    if (!config.FileProblem().empty())
      throw std::runtime_error("the settings file " + file +
                               " is not a settings file: " + config.FileProblem());
    if (existed)
      for (const auto& warning : config.ReadWarnings())
        std::cerr << "cvfax-settings: warning: " << warning << "\n";
    if (show) {
      Show(config);
      return 0;
    }
    const auto& names = FaxClientConsts.Client.Config;
    // These are the three sections the options change: main holds the ID and password, comms holds
    // the transport, and logging holds the log settings.
    TKIVODataList& main = *config.ConfigList.FindByConfigName(names.ConfigName);
    TKIVODataList& comms = *config.ConfigList.FindByConfigName(names.Comms.ConfigName);
    TKIVODataList& logging =
        *config.ConfigList.FindByConfigName(KIVOConfigCodeSiteConsts.ConfigName);
    // This helper is shorthand for looking up an item by name in one of these sections.
    auto item = [](TKIVODataList& list, std::string_view name) -> TKIVODataListItem& {
      return *list.LookUp(name);
    };
    // The stored password is encrypted under the ID: a new ID needs the password again.
    if (!id.empty() && id != item(main, names.ID).AsString() && passwordFile.empty() &&
        !item(main, names.Password).AsString().empty())
      throw TUsageError("a new --id needs --password-file: the password is encrypted under the ID");
    // Each byte is checked. The ID is stored before the password step runs, so a password given
    // together with --id is encrypted under the new ID.
    if (!id.empty()) {
      for (const unsigned char c : id)
        if (c == ' ' || platform::IsControlByte(c))
          throw TUsageError("--id holds a blank or control character");
      item(main, names.ID).SetAsString(id);
    }
    // The ID is read back from the item, whether it is the new or the stored one. Both the
    // password and the ID go through UTF8ToAnsi before encryption.
    if (!passwordFile.empty()) {
      const std::string clientID = item(main, names.ID).AsString();
      item(main, names.Password)
          .SetAsString(encryptionObject.EncryptString(KIVOLib::UTF8ToAnsi(FirstLine(passwordFile)),
                                                      KIVOLib::UTF8ToAnsi(clientID)));
    }
    if (haveDatabase) item(comms, names.Comms.Database).SetAsString(database);
    // Exactly one of the three enable flags ends up true; "tcp", for example, turns HTTP and
    // SuperTCP off.
    if (!channel.empty()) {
      if (channel != "http" && channel != "tcp" && channel != "supertcp")
        throw TUsageError("--channel takes http, tcp or supertcp");
      item(comms, names.Comms.HTTPBinEnabled).SetAsBoolean(channel == "http");
      item(comms, names.Comms.TCPEnabled).SetAsBoolean(channel == "tcp");
      item(comms, names.Comms.SuperTCPEnabled).SetAsBoolean(channel == "supertcp");
    }
    if (!url.empty()) {
      if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
        throw TUsageError("--url must start with http:// or https://");
      item(comms, names.Comms.HTTPURL).SetAsString(url);
    }
    if (!host.empty()) item(comms, names.Comms.TCPHost).SetAsString(host);
    // For "80x", stoi stops after 2 characters, so used is 2, not 3, and the value is rejected.
    // For "abc", or a number too large for int, stoi throws, used is set to 0 and the value is
    // rejected. For "70000", parsing succeeds but the range test fails.
    if (!port.empty()) {
      std::size_t used = 0;
      int n = 0;
      try {
        n = std::stoi(port, &used);
      } catch (const std::exception&) {
        used = 0;
      }
      if (used != port.size() || n < 1 || n > 65535)
        throw TUsageError("--port takes a number from 1 to 65535");
      item(comms, names.Comms.TCPPort).SetAsInteger(n);
    }
    if (!encryption.empty())
      item(comms, names.Comms.Encryption).SetAsBoolean(OnOff("--encryption", encryption));
    if (!passphraseFile.empty())
      item(comms, names.Comms.EncryptionPassphrase).SetAsString(FirstLine(passphraseFile));
    // This is checked after both options are applied, against the resulting values. It therefore
    // also fails a run that changes something else when the file already has encryption on and no
    // passphrase.
    if (item(comms, names.Comms.Encryption).AsBoolean() &&
        item(comms, names.Comms.EncryptionPassphrase).AsString().empty())
      throw TUsageError("--encryption on needs --passphrase-file");
    // Given an empty path, file logging is switched off and the file name is cleared.
    if (haveLogFile) {
      item(logging, KIVOConfigCodeSiteConsts.FileLog).SetAsBoolean(!logFile.empty());
      item(logging, KIVOConfigCodeSiteConsts.FileLogFileName).SetAsString(logFile);
    }
    if (!liveLog.empty())
      item(logging, KIVOConfigCodeSiteConsts.LiveLog).SetAsBoolean(OnOff("--live-log", liveLog));
    // Every check has passed by this point, so a rejected option never leaves a half-changed file.
    config.WriteAll();
    std::cout << "cvfax-settings: wrote " << file << "\n";
    return 0;
  } catch (const TUsageError& e) {
    return platform::UsageError(kUsage, e.what());
  } catch (const std::exception& e) {
    std::cerr << "cvfax-settings: " << e.what() << "\n";
    return 1;
  }
}
