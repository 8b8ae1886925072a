// CVFaxClientUpd: the updater service. Applies the update the fax client staged in "$APPUPDATE$"
// once and stops (docs/updater.md); installs and removes its own service with /INSTALL and
// /UNINSTALL.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "foundation/uFaxClientInclude.h"
#include "foundation/uKIVOCrashReporter.h"
#include "foundation/uKIVOLib.h"
#include "foundation/uKIVOLogManager.h"
#include "foundation/uKIVOMadExceptLib.h"
#include "platform/CommandLine.h"
#include "servicehost/ProgramStart.h"
#include "servicehost/ServiceHost.h"
#include "updater/uKIVOCodeSiteLoggerUpdate.h"
#include "updater/uServiceDataModule.h"

using namespace kivo;
using namespace kivo::foundation;

namespace {

// The usage text is handed to the standard option handling and to UsageError through usage below.
const char* kUsage = R"(usage: CVFaxClientUpd [switches]

The updater of the Corvanta fax client: applies the update staged in the folder "$APPUPDATE$"
beside this program once, then ends (as a service, it stops its service). Its log is
"AUTOUPDATE.LOG" in the same folder.

Switches ("-" or "/", any case):
  /INSTALL              register the service "CVFaxClientUpd" (manual start)
  /UNINSTALL            remove it
  /SILENT               no confirmation or failure message
  /standalone           run as an application even when the service is registered
  /servicename NAME     the instance NAME: service "CVFaxClientUpd_NAME"
  --help                this text
  --version             the program's version
)";

}  // namespace

int main(int argc, char** argv) {
  using namespace kivo::updater;
  using namespace kivo::servicehost;
  // Before any thread (the logger's): a stop signal must reach the host, never end the root
  // updater half-way through a step.
  StartServiceProgram();
  // Taken once, before any option handling, and captured by reference in both callbacks, so
  // service mode and application mode build the data module from the same value.
  const TUpdaterWorker worker = TakeUpdaterWorkerEnvironment();
  const platform::TProgramUsage usage{"CVFaxClientUpd", kUsage};
  // A set code, as for --help or --version, ends the program here without touching the log or the
  // service host.
  if (const auto code = platform::HandleStandardOptions(argc, argv, usage)) return *code;
  // Only switches with a single "-" or "/" pass on to ParamVal and the host; "--silent" is refused
  // as an unknown option while "/SILENT" passes.
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (const auto& a : args)
    if (a.rfind("--", 0) == 0) return platform::UsageError(usage, "unknown option " + a);

  KIVOLogManager().SetupDefaultDestination();  // logging stays off: AUTOUPDATE.LOG is the record
  KIVOUpdateLog();
  KIVOCrashReporter().Install(TKIVOCrashReporterSettings::Updater());

  // With "/servicename A" the service becomes Name + "_A" and its display name gets " - A". The
  // pair {"/servicename", "A"} is also handed to the data module. An empty instance leaves the
  // plain names and no parameters.
  const std::string instance = KIVOLib::ParamVal("servicename", "-/\\", true, args);
  TServiceDefinition def;
  def.Name = std::string(FaxClientConsts.Updater.ServiceName);
  def.DisplayName = std::string(FaxClientConsts.Updater.DisplayName);
  def.Description = std::string(FaxClientConsts.Updater.Description);
  if (!instance.empty()) {
    def.Name += "_" + instance;
    def.DisplayName += " - " + instance;
    def.Parameters = {"/servicename", instance};
  }
  def.StartType = platform::TServiceStartType::Manual;
  def.Interactive = true;
  def.LoadOrderGroup = "---";
  def.StopMainProcessOnly = true;

  std::unique_ptr<TServiceDataModule> dataModule;
  // The host stays null until its address is taken below. The callbacks dereference it, so they
  // may only run from inside serviceHost.Run.
  TServiceHost* host = nullptr;
  TServiceHostCallbacks cb;
  // In service mode the host later tears the module down through DestroyService. RunApplication
  // instead owns the whole lifetime: it runs the loop itself and resets the module before reading
  // the exit code.
  cb.CreateService = [&] {
    KIVOMadExceptLib().InitComboService(true);
    dataModule = std::make_unique<TServiceDataModule>(*host, def.Parameters, worker);
    dataModule->IsService = true;
  };
  cb.DestroyService = [&] { dataModule.reset(); };
  cb.RunApplication = [&] {
    KIVOMadExceptLib().InitComboService(false);
    dataModule = std::make_unique<TServiceDataModule>(*host, def.Parameters, worker);
    dataModule->IsService = false;
    host->RunLoopUntilStopped();
    dataModule.reset();
    return static_cast<int>(host->ExitCode());
  };
  // Exceptions reported by the host go to the crash reporter under the program's name.
  cb.OnException = [](const std::exception& e) {
    KIVOCrashReporter().HandleException(e, "CVFaxClientUpd");
  };
  TServiceHost serviceHost(def, cb);
  host = &serviceHost;
  // Run decides from the arguments whether CreateService or RunApplication is called, and its
  // result becomes the process's exit code.
  return serviceHost.Run(args);
}
