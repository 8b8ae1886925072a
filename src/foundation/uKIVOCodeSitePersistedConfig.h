#pragma once
// The "Logging" settings list and how it is applied to the logging platform.
#include <string>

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

  // Applies the values to the logging platform: logging off, log file and viewer set, logging
  // on again when either is active. Safe while other threads log. The default destination must
  // exist ("CodeSiteManager.DefaultDestination object needs to be set!" otherwise).
  static void ApplySettings(const TKIVOCodeSiteConfig& Config);

  // The log file's limits as the settings set them.
  static constexpr long kFileLogMaxSize = 102400;
  static constexpr int kFileLogMaxParts = 0;
};
