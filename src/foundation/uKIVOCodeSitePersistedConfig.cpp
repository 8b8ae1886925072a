#include "uKIVOCodeSitePersistedConfig.h"

#include <filesystem>

#include "Exception.h"
#include "uKIVOCodeSiteManager.h"
#include "uKIVOLogManager.h"

void KIVOCodeSitePersistedConfig::ApplySettings(const TKIVOCodeSiteConfig& Config) {
  TKIVOLogManager* manager = TKIVOLogManager::Instance();
  KIVO_ASSERT(manager != nullptr, "CodeSiteManager is nil!");
  KIVO_ASSERT(manager->DefaultDestination() != nullptr,
              "CodeSiteManager.DefaultDestination object needs to be set!");
  TKIVOLogDefaultDestination& destination = *manager->DefaultDestination();

  // Nothing is sent while the destinations change.
  manager->SetEnabled(false);

  const std::filesystem::path path(Config.FileLogFileName);
  auto& file = destination.LogFile;
  file.SetActive(Config.FileLog);
  file.SetFilePath(path.parent_path().string());
  file.SetFileName(path.filename().string());
  file.SetFilePerDay(true);
  file.SetMaxSize(kFileLogMaxSize);
  file.SetMaxParts(kFileLogMaxParts);

  // The target first: a viewer switched on must not start with the previous target.
  KIVOCodeSiteManager().ConnectUsingTcp(Config.TCPHost, Config.TCPPort);
  destination.Viewer.SetActive(Config.LiveLog);

  manager->SetEnabled(file.Active() || destination.Viewer.Active());
}
