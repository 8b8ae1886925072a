#pragma once
// Follows changes of the logging settings while the service runs: every interval it compares the
// settings file's last-write time with the last one it saw and, when the file is newer, reads the
// list "Logging" again and applies it. Only logging follows the file; the other lists take effect
// at the next start.
#include <cstdint>
#include <filesystem>
#include <string>

#include "foundation/uKIVODataList.h"
#include "foundation/uKIVOThread.h"

namespace kivo::faxconfig {

class TMonitorCodeSiteConfigThread : public foundation::TKIVOTimerThread {
 public:
  // CodeSiteDataList is the configuration's "Logging" list, borrowed: it must outlive the thread,
  // and after start-up only this thread uses it. Start with KIVONewThread; stop with Kill before
  // freeing.
  TMonitorCodeSiteConfigThread(std::string ConfigFileName,
                               foundation::TKIVODataList* CodeSiteDataList,
                               std::uint32_t IntervalInMS, bool CreateSuspended, std::string AName,
                               bool FireImmediate);

 protected:
  // A missing or unreadable file changes nothing; an error while reading or applying the list
  // ends the thread (the service keeps the logging it has).
  void OnTimer() override;

 private:
  foundation::TKIVODataList* FCodeSiteDataList;
  std::string FConfigFileName;
  // The file's last-write time when it was last seen changed; the epoch when it could not be read.
  std::filesystem::file_time_type FLastFileModifiedTime{};
};

}  // namespace kivo::faxconfig
