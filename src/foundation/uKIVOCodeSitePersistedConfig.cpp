/*
 * Defines the "Logging" settings list and applies it to the logging platform. InitDataList adds
 * the items with their defaults, and ReadConfig reads them back into a TKIVOCodeSiteConfig,
 * throwing if any item is missing. ApplySettings switches logging off, sets up the default
 * destination's log file and viewer, and switches logging back on only if one of them is active.
 */
#include "foundation/uKIVOCodeSitePersistedConfig.h"

#include <filesystem>

#include "foundation/uKIVOCodeSiteManager.h"
#include "foundation/uKIVOLogManager.h"
#include "platform/Exception.h"

namespace kivo::foundation {

using namespace kivo::platform;

namespace {

// Turns a missing item into an Exception that names both the list and the item.
const TKIVODataListItem& Item(const TKIVODataList& DataList, std::string_view name) {
  const TKIVODataListItem* item = DataList.LookUp(name);
  if (!item)
    throw Exception("The settings list \"" + DataList.ConfigName() + "\" has no item \"" +
                    std::string(name) + "\"");
  return *item;
}

}  // namespace

void KIVOCodeSitePersistedConfig::InitDataList(TKIVODataList& DataList) {
  KIVO_TRACE("KIVOCodeSitePersistedConfig.InitDataList");
  const auto& c = KIVOConfigCodeSiteConsts;
  DataList.AddConfigItem(c.FileLog, false);
  // By default the name is empty, and ApplySettings then sets both an empty folder and an empty
  // file name.
  DataList.AddConfigItem(c.FileLogFileName, std::string_view());
  DataList.AddConfigItem(c.LiveLog, false);
  DataList.AddConfigItem(c.TCPHost, std::string_view(TKIVOLogViewerDestination::kDefaultHost));
  DataList.AddConfigItem(c.TCPPort, std::int32_t{TKIVOLogViewerDestination::kDefaultPort});
}

TKIVOCodeSiteConfig KIVOCodeSitePersistedConfig::ReadConfig(const TKIVODataList& DataList) {
  const auto& c = KIVOConfigCodeSiteConsts;
  TKIVOCodeSiteConfig config;
  config.FileLogFileName = Item(DataList, c.FileLogFileName).AsString();
  config.FileLog = Item(DataList, c.FileLog).AsBoolean();
  config.LiveLog = Item(DataList, c.LiveLog).AsBoolean();
  config.TCPHost = Item(DataList, c.TCPHost).AsString();
  config.TCPPort = Item(DataList, c.TCPPort).AsInteger();
  return config;
}

void KIVOCodeSitePersistedConfig::ApplyConfig(const TKIVODataList& DataList) {
  // The platform's set-up is checked before the list is read, as a programming error comes first.
  TKIVOLogManager* manager = TKIVOLogManager::Instance();
  KIVO_ASSERT(manager != nullptr, "CodeSiteManager is nil!");
  KIVO_ASSERT(manager->DefaultDestination() != nullptr,
              "CodeSiteManager.DefaultDestination object needs to be set!");
  ApplySettings(ReadConfig(DataList));
}

void KIVOCodeSitePersistedConfig::ApplySettings(const TKIVOCodeSiteConfig& Config) {
  TKIVOLogManager* manager = TKIVOLogManager::Instance();
  KIVO_ASSERT(manager != nullptr, "CodeSiteManager is nil!");
  KIVO_ASSERT(manager->DefaultDestination() != nullptr,
              "CodeSiteManager.DefaultDestination object needs to be set!");
  TKIVOLogDefaultDestination& destination = *manager->DefaultDestination();

  // Nothing is sent while the destinations change.
  manager->SetEnabled(false);

  // The single setting is split into two: "/var/log/app/fax.log" gives the folder "/var/log/app"
  // and the name "fax.log".
  const std::filesystem::path path(Config.FileLogFileName);
  auto& file = destination.LogFile;
  file.SetActive(Config.FileLog);
  file.SetFilePath(path.parent_path().string());
  file.SetFileName(path.filename().string());
  // The per-day and size limits are fixed here; they are not read from the list.
  file.SetFilePerDay(true);
  file.SetMaxSize(kFileLogMaxSize);
  file.SetMaxParts(kFileLogMaxParts);
  file.SetMaxTotalSize(kFileLogMaxTotalSize);

  // The target first: a viewer switched on must not start with the previous target.
  KIVOCodeSiteManager().ConnectUsingTcp(Config.TCPHost, Config.TCPPort);
  destination.Viewer.SetActive(Config.LiveLog);

  // For example, FileLog false with LiveLog true enables logging for the viewer alone; with both
  // false, logging stays off.
  manager->SetEnabled(file.Active() || destination.Viewer.Active());
}

}  // namespace kivo::foundation
