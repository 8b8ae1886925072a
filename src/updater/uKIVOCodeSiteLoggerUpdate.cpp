#include "updater/uKIVOCodeSiteLoggerUpdate.h"

#include "foundation/uKIVOCodeSiteManager.h"

namespace kivo::updater {

using namespace kivo::foundation;

TKIVOLogger& KIVOUpdateLog() {
  static TKIVOLogger* logger = [] {
    auto* l = new TKIVOLogger("Update");  // never freed: loggers may log until the process ends
    KIVOCodeSiteManager().Add(*l);
    l->SetCategoryColor(0x00FFFFFF);
    l->SetCategoryFontColor(0x00000000);
    return l;
  }();
  return *logger;
}

}  // namespace kivo::updater
