/*
 * Polls the settings file's last-write time on each timer tick, and when that time has moved past
 * the last one seen, rereads the logging list and applies it. The constructor records the starting
 * time, so a file that has not changed is not reread on the first tick.
 */
#include "faxconfig/uMonitorCodeSiteConfigThread.h"

#include <optional>
#include <system_error>

#include "foundation/uCorvanAllAppsInclude.h"
#include "foundation/uKIVOCodeSitePersistedConfig.h"
#include "foundation/uKIVOLogger.h"
#include "platform/Exception.h"

namespace kivo::faxconfig {

using namespace kivo::foundation;

namespace {

// Empty when the time cannot be read (a missing file, no access), and callers then treat it as no
// change.
std::optional<std::filesystem::file_time_type> LastWriteTime(const std::string& path) {
  std::error_code ec;
  const auto t = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return t;
}

}  // namespace

TMonitorCodeSiteConfigThread::TMonitorCodeSiteConfigThread(std::string ConfigFileName,
                                                           TKIVODataList* CodeSiteDataList,
                                                           std::uint32_t IntervalInMS,
                                                           bool CreateSuspended, std::string AName,
                                                           bool FireImmediate)
    : TKIVOTimerThread(IntervalInMS, CreateSuspended, std::move(AName), FireImmediate),
      FCodeSiteDataList(CodeSiteDataList),
      FConfigFileName(std::move(ConfigFileName)) {
  KIVO_TRACE("Create");
  KIVO_ASSERT(FCodeSiteDataList != nullptr && !FConfigFileName.empty(), "Assertion failure");
  KIVOLog().Send("Configuration file: " + FConfigFileName);
  // When the time cannot be read now, the recorded time stays at its epoch default, so the first
  // readable time counts as a change.
  if (const auto t = LastWriteTime(FConfigFileName)) FLastFileModifiedTime = *t;
}

void TMonitorCodeSiteConfigThread::OnTimer() {
  KIVO_TRACE("OnTimer");
  const auto modified = LastWriteTime(FConfigFileName);
  // Only a strictly newer time triggers a reread; a file set back to an older time is ignored
  // until it passes the recorded one.
  if (!modified || *modified <= FLastFileModifiedTime) return;
  FLastFileModifiedTime = *modified;
  FCodeSiteDataList->ReadConfigFromStorage();
  // The category colours are set before ApplyConfig applies the reread list.
  KIVOLog().SetCategoryColor(CorvanAllAppsConsts.CodeSite.Colors.FaxClient.Color);
  KIVOLog().SetCategoryFontColor(CorvanAllAppsConsts.CodeSite.Colors.FaxClient.FontColor);
  KIVOCodeSitePersistedConfig::ApplyConfig(*FCodeSiteDataList);
}

}  // namespace kivo::faxconfig
