/*
 * Keeps the process's list of logger pointers behind one mutex. It pushes the stored category
 * colours into each logger when it joins and whenever they change, and it connects the shared
 * viewer. KIVOCodeSiteManager creates the single manager on first use; its constructor adds the
 * process logger, and a hook removes each destroyed logger from the list.
 */
#include "foundation/uKIVOCodeSiteManager.h"

#include <algorithm>

#include "foundation/uKIVOLogManager.h"

namespace kivo::foundation {

namespace {
// Read by the logger-gone hook; set only by KIVOCodeSiteManager.
TKIVOCodeSiteManager* gManager = nullptr;
}

TKIVOCodeSiteManager::TKIVOCodeSiteManager() {
  Add(KIVOLog());
}

TKIVOCodeSiteManager::~TKIVOCodeSiteManager() = default;

int TKIVOCodeSiteManager::Add(TKIVOLogger& CS) {
  std::lock_guard lk(mu_);
  auto it = std::find(loggers_.begin(), loggers_.end(), &CS);
  if (it == loggers_.end()) it = loggers_.insert(loggers_.end(), &CS);
  // The colours are applied on a repeated Add too, overwriting any colour set on that logger
  // directly in the meantime.
  CS.SetCategoryColor(categoryColor_);
  CS.SetCategoryFontColor(categoryFontColor_);
  return static_cast<int>(it - loggers_.begin());
}

void TKIVOCodeSiteManager::Remove(TKIVOLogger& CS) {
  std::lock_guard lk(mu_);
  loggers_.erase(std::remove(loggers_.begin(), loggers_.end(), &CS), loggers_.end());
}

int TKIVOCodeSiteManager::Count() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(loggers_.size());
}

TKIVOLogger* TKIVOCodeSiteManager::Items(int index) const {
  std::lock_guard lk(mu_);
  // An out-of-range index gives null instead of throwing.
  if (index < 0 || index >= static_cast<int>(loggers_.size())) return nullptr;
  return loggers_[static_cast<std::size_t>(index)];
}

std::uint32_t TKIVOCodeSiteManager::CategoryColor() const {
  std::lock_guard lk(mu_);
  return categoryColor_;
}

std::uint32_t TKIVOCodeSiteManager::CategoryFontColor() const {
  std::lock_guard lk(mu_);
  return categoryFontColor_;
}

void TKIVOCodeSiteManager::SetCategoryColor(std::uint32_t color) {
  std::lock_guard lk(mu_);
  categoryColor_ = color;
  // This runs under the same lock as Add, so a logger added concurrently always ends up with the
  // new colour.
  for (auto* l : loggers_) l->SetCategoryColor(color);
}

void TKIVOCodeSiteManager::SetCategoryFontColor(std::uint32_t color) {
  std::lock_guard lk(mu_);
  categoryFontColor_ = color;
  for (auto* l : loggers_) l->SetCategoryFontColor(color);
}

void TKIVOCodeSiteManager::ConnectUsingTcp(const std::string& TCPHost, int TCPPort) {
  // Every logger of the list sends through the one viewer connection of the default
  // destination, so connecting it connects them all.
  if (auto* d = KIVOLogManager().DefaultDestination()) d->Viewer.Connect(TCPHost, TCPPort);
}

void TKIVOCodeSiteManager::ConnectUsingTcp() {
  ConnectUsingTcp(TKIVOLogViewerDestination::kDefaultHost, TKIVOLogViewerDestination::kDefaultPort);
}

TKIVOCodeSiteManager& KIVOCodeSiteManager() {
  // Static local initialisation runs the lambda once, so the hook is registered only once.
  static TKIVOCodeSiteManager* const manager = [] {
    gManager = new TKIVOCodeSiteManager();  // never freed: loggers may go away at exit
    // Removing the logger here keeps a destroyed logger's pointer out of the list.
    KIVOLogManager().SetLoggerGoneHook([](TKIVOLogger* l) {
      if (gManager) gManager->Remove(*l);
    });
    return gManager;
  }();
  return *manager;
}

}  // namespace kivo::foundation
