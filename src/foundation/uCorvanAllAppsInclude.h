#pragma once
// Names shared by every program of the suite: product identity, the suite's old registry key and
// the logging colours of its programs. Immutable; read the fields of CorvanAllAppsConsts.
#include <cstdint>
#include <string_view>

#include "platform/Registry.h"

namespace kivo::foundation {

// A colour as $00BBGGRR (blue, green, red bytes).
using TColor = std::uint32_t;

struct TCorvanAllAppsConstsRegistry {
  platform::HKEY RootKey;
  std::string_view Key;
};

struct TCorvanAllAppsConstsCodeSiteOptClientColor {
  TColor Color;
  TColor FontColor;
};

struct TCorvanAllAppsConstsCodeSiteOptColors {
  TCorvanAllAppsConstsCodeSiteOptClientColor Client;
  TCorvanAllAppsConstsCodeSiteOptClientColor ClientSvc;
  TCorvanAllAppsConstsCodeSiteOptClientColor FaxClient;
  TCorvanAllAppsConstsCodeSiteOptClientColor EDIClient;
  TCorvanAllAppsConstsCodeSiteOptClientColor WebConnector;
  TCorvanAllAppsConstsCodeSiteOptClientColor Server;
  TCorvanAllAppsConstsCodeSiteOptClientColor Updater;
  TCorvanAllAppsConstsCodeSiteOptClientColor Cloud;
};

struct TCorvanAllAppsConstsCodeSiteOptCategories {
  std::string_view Updater;
};

struct TCorvanAllAppsConstsCodeSiteOpt {
  TCorvanAllAppsConstsCodeSiteOptColors Colors;
  TCorvanAllAppsConstsCodeSiteOptCategories Categories;
};

struct TCorvanAllAppsConsts {
  std::string_view ProductID;          // GUID text, 36 characters with dashes, no braces
  std::string_view ProductIDNoDashes;  // the same GUID as 32 hexadecimal digits
  std::string_view ProductName;
  TCorvanAllAppsConstsRegistry Registry;
  TCorvanAllAppsConstsCodeSiteOpt CodeSite;
};

inline constexpr TCorvanAllAppsConsts CorvanAllAppsConsts{
    "3B8F6A2C-5D1E-4C7B-9A0F-E4D2C6B81A53",
    "3B8F6A2C5D1E4C7B9A0FE4D2C6B81A53",
    "Corvanta",
    {platform::HKEY_LOCAL_MACHINE, "\\SOFTWARE\\Quentar\\Corvanta\\5.0\\"},
    {{
         {0x00C5FFC1, 0x00000000},  // Client
         {0x00F5DEB3, 0x00000000},  // ClientSvc
         {0x00A8FDFF, 0x00000000},  // FaxClient
         {0x00FFB0DF, 0x00000000},  // EDIClient
         {0x00C2C2C2, 0x00000000},  // WebConnector
         {0x00C2C1FF, 0x00000000},  // Server
         {0x0000FFFF, 0x00000000},  // Updater
         {0x00FF5050, 0x00000000},  // Cloud
     },
     {"Updater"}},
};

}  // namespace kivo::foundation
