#pragma once
// Names of the settings list "Logging". Immutable; read the fields of KIVOConfigCodeSiteConsts.
#include <string_view>

namespace kivo::foundation {

struct TKIVOConfigCodeSiteConsts {
  std::string_view ConfigName;
  std::string_view FileLog;
  std::string_view FileLogFileName;
  std::string_view LiveLog;
  std::string_view TCPHost;
  std::string_view TCPPort;
  std::string_view LogVerbosity;  // declared; no list holds an item of this name
};

inline constexpr TKIVOConfigCodeSiteConsts KIVOConfigCodeSiteConsts{
    "Logging", "FileLog", "FileLogFileName", "LiveLog", "TCPHost", "TCPPort", "LogVerbosity",
};

}  // namespace kivo::foundation
