#include "updater/uServiceDataModule.h"

#include "foundation/KIVO.Processes.Lib.h"
#include "foundation/uCorvanAllAppsInclude.h"
#include "foundation/uKIVOCrashReporter.h"
#include "foundation/uKIVOLogger.h"
#include "foundation/uKIVOServicesLib.h"
#include "updater/uKIVOAppUpdateService.h"
#include "updater/uKIVOColorLib.h"

namespace kivo::updater {

TServiceDataModule::TServiceDataModule(kivo::servicehost::TServiceHost& Host) : FHost(Host) {
  const auto& colors = CorvanAllAppsConsts.CodeSite.Colors.FaxClient;
  KIVOLog().SetCategory(std::string(CorvanAllAppsConsts.CodeSite.Categories.Updater));
  KIVOLog().SetCategoryColor(KIVOColorLib::MakeDarker(colors.Color));
  KIVOLog().SetCategoryFontColor(colors.FontColor);
  FHost.QueueAfter(TimerInterval, [this] { TimerTimer(); });
}

void TServiceDataModule::TimerTimer() {
  if (!FTimerEnabled.exchange(false)) return;
  std::uint32_t code = 0;
  try {
    // One run at a time: a second updater (a service and a hand-started one) would apply the
    // same update twice over.
    const auto running = KIVOProcessesLib::RegisterAppRunning(FHost.Name());
    TKIVOAppUpdateService service;
    service.SetOwnServiceName(FHost.Name());
    service.BeginUpdate("", nullptr);
  } catch (const std::exception& e) {
    KIVOCrashReporter().HandleException(e, "TServiceDataModule.TimerTimer");
    code = 1;
  }
  FHost.SetExitCode(code);
  if (IsService)
    KIVOServicesLib::StopService(FHost);
  else
    FHost.Terminate();
}

}  // namespace kivo::updater
