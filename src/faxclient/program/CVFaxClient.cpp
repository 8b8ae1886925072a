// CVFaxClient: the fax client service, or with the switch "standalone" (or no registered service)
// the same work beside a small test window. See docs/faxclient.md, "The program".
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "faxclient/uFaxClientProgram.h"
#include "faxclient/uFaxClientWindowHost.h"
#include "foundation/KIVO.Processes.Lib.h"
#include "foundation/uKIVOCrashReporter.h"
#include "foundation/uKIVOLogManager.h"
#include "foundation/uKIVOLogger.h"
#include "foundation/uKIVOMadExceptLib.h"
#include "interfaces/ServerInterfaces.h"
#include "platform/CommandLine.h"
#include "servicehost/ProgramStart.h"

using namespace kivo;
using namespace kivo::faxclient;
using namespace kivo::interfaces;
using namespace kivo::foundation;

using kivo::faxclient::TFaxClientInstance;
using kivo::servicehost::TServiceHost;

namespace {

const char* kUsage =
    "usage: CVFaxClient [/install | /uninstall] [/SILENT] [/standalone]\n"
    "\n"
    "The Corvanta fax client. Started by the service manager it runs as the service\n"
    "\"CVFaxClient\"; started by hand while that service is not registered, or with\n"
    "/standalone, it runs as an application with a test window (as root only).\n"
    "\n"
    "  /install      register the service (automatic, depends on \"Fax\")\n"
    "  /uninstall    remove the service\n"
    "  /SILENT       with /install or /uninstall: no confirmation\n"
    "  /standalone   application mode even when the service is registered\n"
    "  --help        this text\n"
    "  --version     the program's version\n"
    "\n"
    "Switches start with \"-\" or \"/\" (\"standalone\" also with \"\\\").\n";

bool HaveDisplay() {
  for (const char* v : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* s = std::getenv(v); s && *s) return true;
  return false;
}

void ReportCreateFailure(const std::exception& e) {
  // An expected refusal (another fax client runs) is no crash: its one line is all there is.
  if (dynamic_cast<const servicehost::EStartRefused*>(&e)) {
    KIVOLog().SendError(e.what());
    return;
  }
  KIVOCrashReporter().HandleException(e, "TServiceDataModule.DataModuleCreate");
}

// The controller of application mode, lent to the window module.
class TWindowHost final : public faxclient::IFaxClientWindowHost {
 public:
  bool IsAdministrator() override { return KIVOProcessesLib::IsCurrentProcessRunAsAdmin(); }
  std::string NotAdministratorText() override { return faxclient::NotAdministratorText(); }
  void CreateController(std::function<void(std::function<void()>)> queue) override {
    TServiceDataModuleOptions options;
    options.IsService = false;
    options.MainThreadQueue = std::move(queue);
    try {
      options.TickIntervalMs = faxclient::TickIntervalFromEnvironment();
      instance_.emplace(options);
    } catch (const std::exception& e) {
      ReportCreateFailure(e);
      throw;
    }
  }
  std::unique_ptr<IfrmMainActions> CreateWindowLogic(TfrmMainDialogs dialogs) override {
    return std::make_unique<TfrmMainLogic>(instance_->DataModule(), std::move(dialogs));
  }
  void DestroyController() override { instance_.reset(); }

 private:
  std::optional<TFaxClientInstance> instance_;
};

int RunApplication(int argc, char** argv) {
  KIVOMadExceptLib().InitComboService(false);
  // A window program ends on Ctrl-C as any other: the signals go to this thread again.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
  if (!HaveDisplay()) {
    std::fprintf(stderr, "%s\n", faxclient::kNoDisplayText);
    return 1;
  }
  // The window and the GUI libraries come only now, from the program's own folder.
  std::error_code ec;
  const std::filesystem::path module =
      std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() /
      faxclient::kWindowModuleFile;
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto* entry = handle ? reinterpret_cast<faxclient::TWindowModuleEntry>(
                             ::dlsym(handle, faxclient::kWindowModuleEntry))
                       : nullptr;
  if (!entry) {
    const char* why = ::dlerror();
    std::fprintf(stderr, "CVFaxClient: application mode cannot load its window (%s): %s\n",
                 module.c_str(), why ? why : "no entry point");
    return 1;
  }
  TWindowHost host;
  // The module stays loaded to the end of the process: the controller is gone when this returns,
  // but Qt's own exit handlers may still run.
  return entry(argc, argv, host);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: the stop signals are the service host's to take (ProgramStart.h).
  servicehost::StartServiceProgram();
  const platform::TProgramUsage usage{"CVFaxClient", kUsage};
  if (const auto code = platform::HandleStandardOptions(argc, argv, usage)) return *code;
  const std::vector<std::string> args(argv + 1, argv + argc);
  // The service's own switches start with "-", "/" or "\\"; a long option is a mistake.
  for (const auto& a : args)
    if (a.rfind("--", 0) == 0) return platform::UsageError(usage, "unknown option " + a);
  RegisterServerInterfaces();
  KIVOLogManager().SetupDefaultDestination();
  KIVOCrashReporter().Install(TKIVOCrashReporterSettings::FaxClientService());

  std::optional<TFaxClientInstance> instance;
  servicehost::TServiceHostCallbacks cb;
  TServiceHost* hostPtr = nullptr;
  cb.CreateService = [&] {
    KIVOMadExceptLib().InitComboService(true);
    TServiceDataModuleOptions options;
    options.IsService = true;
    options.TickIntervalMs = faxclient::TickIntervalFromEnvironment();
    options.MainThreadQueue = [&](std::function<void()> call) { hostPtr->Queue(std::move(call)); };
    instance.emplace(options);
  };
  cb.DestroyService = [&] { instance.reset(); };
  cb.RunApplication = [&] { return RunApplication(argc, argv); };
  cb.OnException = [](const std::exception& e) { ReportCreateFailure(e); };
  TServiceHost host(faxclient::FaxClientServiceDefinition(), cb);
  hostPtr = &host;
  servicehost::TServiceHostOptions hostOptions;
  hostOptions.CreateFailureExitCode = 1064;  // an exception in the service
  hostOptions.InstallFailureExitsNonZero = true;
  host.SetOptions(hostOptions);
  const int code = host.Run(args);
  instance.reset();
  // Only now, with the controller and its threads gone, may the interface units go.
  UnregisterServerInterfaces();
  return code;
}
