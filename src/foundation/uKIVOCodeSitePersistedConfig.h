#pragma once
// The "Logging" settings list and how it is applied to the logging platform.
//
// Items, in this order (names from TKIVOConfigCodeSiteConsts):
//   FileLog          Boolean (idtInteger)  "0"          write a log file
//   FileLogFileName  text                  ""           full path of the log file
//   LiveLog          Boolean (idtInteger)  "0"          send to the live viewer
//   TCPHost          text                  "localhost"  host of the live viewer
//   TCPPort          Integer               "3434"       TCP port of the live viewer
#include <cstdint>
#include <string>

#include "foundation/uKIVOConfigCodeSiteConsts.h"
#include "foundation/uKIVODataList.h"

namespace kivo::foundation {

// The values of the "Logging" list.
struct TKIVOCodeSiteConfig {
  bool FileLog = false;
  std::string FileLogFileName;  // full path: folder and file name
  bool LiveLog = false;
  std::string TCPHost = "localhost";
  int TCPPort = 3434;
};

class KIVOCodeSitePersistedConfig {
 public:
  KIVOCodeSitePersistedConfig() = delete;

  // A copy of the names of the "Logging" list.
  static TKIVOConfigCodeSiteConsts Consts() { return KIVOConfigCodeSiteConsts; }

  // Adds the five items with their defaults, in the order above.
  static void InitDataList(TKIVODataList& DataList);

  // Reads the five items and applies them (ApplySettings). Assertion failures when the logging
  // platform was not set up ("CodeSiteManager is nil!", "CodeSiteManager.DefaultDestination
  // object needs to be set!"); an Exception naming the item when the list lacks one of the five.
  static void ApplyConfig(const TKIVODataList& DataList);

  // The values read from a list built by InitDataList (same Exception for a missing item).
  static TKIVOCodeSiteConfig ReadConfig(const TKIVODataList& DataList);

  // Applies the values to the logging platform: logging off, log file and viewer set, logging
  // on again when either is active, else it stays off. Safe while other threads log. Asserts as
  // ApplyConfig does.
  static void ApplySettings(const TKIVOCodeSiteConfig& Config);

  // The log file's limits as the settings set them (0 parts: no limit on the number of parts).
  static constexpr long kFileLogMaxSize = 102400;
  static constexpr int kFileLogMaxParts = 0;
  // What all log files of one program may take together (every date, every part): 1 GiB; the
  // oldest files go first. Without it a log left switched on would fill the disk that the fax
  // client's journal and temporary files need.
  static constexpr std::int64_t kFileLogMaxTotalSize = std::int64_t{1} << 30;
};

}  // namespace kivo::foundation
