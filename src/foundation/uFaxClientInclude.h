#pragma once
// Names of the fax client programs: settings lists and items, services, display names and
// executables. Immutable; read the fields of FaxClientConsts.
#include <cstdint>
#include <string_view>

namespace kivo::foundation {

// Item names of the settings list "Comms"; every field holds its own name.
struct TFaxClientCommsConsts {
  std::string_view ConfigName;
  std::string_view HTTPBinEnabled;
  std::string_view HTTPURL;
  std::string_view TCPEnabled;
  std::string_view TCPHost;
  std::string_view TCPPort;
  std::string_view SuperTCPEnabled;
  std::string_view Database;
  std::string_view Encryption;
  std::string_view EncryptionPassphrase;
};

// Item names of the settings list "Main".
struct TFaxClientConfigConsts {
  std::string_view ConfigName;
  std::string_view ConfigVersion;
  std::int32_t ConfigVersionValue;
  std::string_view ID;
  std::string_view Password;
  TFaxClientCommsConsts Comms;
};

struct TFaxClientConstsClient {
  std::string_view AppID;  // GUID text sent with every update check
  TFaxClientConfigConsts Config;
  std::string_view ServiceName;
  std::string_view DisplayName;
  std::string_view Description;
  std::string_view FileName;  // the executable in the program folder
};

struct TFaxClientConstsUpdater {
  std::string_view ServiceName;
  std::string_view DisplayName;
  std::string_view Description;
  std::string_view FileName;  // the executable in the program folder
};

struct TFaxClientConsts {
  TFaxClientConstsClient Client;
  TFaxClientConstsUpdater Updater;
};

inline constexpr TFaxClientConsts FaxClientConsts{
    {
        "9D41C7E2-6B3A-4F85-A2D9-51E8B07C3F64",
        {"Main",
         "Version",
         2,
         "ID",
         "Password",
         {"Comms", "HTTPBinEnabled", "HTTPURL", "TCPEnabled", "TCPHost", "TCPPort",
          "SuperTCPEnabled", "Database", "Encryption", "EncryptionPassphrase"}},
        "CVFaxClient",
        "Corvanta Fax Client",
        "",
        "CVFaxClient",
    },
    {"CVFaxClientUpd", "Corvanta Fax Client Updater", "", "CVFaxClientUpd"},
};

}  // namespace kivo::foundation
