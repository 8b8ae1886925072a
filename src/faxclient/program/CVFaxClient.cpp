// CVFaxClient: the fax client service, or with the switch "standalone" (or no registered service)
// the same work beside a small test window. See docs/faxclient.md, "The program".
#include <pthread.h>
#include <signal.h>
#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QScreen>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "faxclient/gui/uMain.h"
#include "faxclient/uFaxClientProgram.h"
#include "foundation/KIVO.Processes.Lib.h"
#include "foundation/uKIVOCrashReporter.h"
#include "foundation/uKIVOLogManager.h"
#include "foundation/uKIVOMadExceptLib.h"
#include "interfaces/ServerInterfaces.h"
#include "platform/CommandLine.h"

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

// An error of application mode: on standard error always, and in a message box where someone
// can see one (the offscreen platform of tests and headless runs has nobody to close it).
void ShowError(const std::string& text) {
  std::fprintf(stderr, "CVFaxClient: %s\n", text.c_str());
  const QString platform = QGuiApplication::platformName();
  if (platform != "offscreen" && platform != "minimal")
    QMessageBox::critical(nullptr, "Error", QString::fromStdString(text));
}

void ReportCreateFailure(const std::exception& e) {
  KIVOCrashReporter().HandleException(e, "TServiceDataModule.DataModuleCreate");
}

int RunApplication(int argc, char** argv) {
  KIVOMadExceptLib().InitComboService(false);
  // A window program ends on Ctrl-C as any other: the signals go to this thread again.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
  if (!HaveDisplay()) {
    std::fprintf(stderr,
                 "CVFaxClient: application mode needs a display (DISPLAY, WAYLAND_DISPLAY or "
                 "QT_QPA_PLATFORM); to run as a service, install it with /install\n");
    return 1;
  }
  QApplication app(argc, argv);
  if (!KIVOProcessesLib::IsCurrentProcessRunAsAdmin()) {
    ShowError(kivo::faxclient::NotAdministratorText());
    return 1;
  }
  app.setApplicationDisplayName("Corvanta Fax Client");
  TServiceDataModuleOptions options;
  options.IsService = false;
  options.MainThreadQueue = [](std::function<void()> call) {
    QMetaObject::invokeMethod(qApp, std::move(call), Qt::QueuedConnection);
  };
  std::optional<TFaxClientInstance> instance;
  try {
    options.TickIntervalMs = kivo::faxclient::TickIntervalFromEnvironment();
    instance.emplace(options);
  } catch (const std::exception& e) {
    ReportCreateFailure(e);
    ShowError(e.what());
    return 1;
  }
  int code = 0;
  {
    TfrmMain window(instance->DataModule());
    if (QScreen* screen = window.screen())
      window.move(screen->geometry().center() - window.rect().center());
    window.show();
    code = app.exec();
  }
  instance.reset();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  const kivo::platform::TProgramUsage usage{"CVFaxClient", kUsage};
  if (const auto code = kivo::platform::HandleStandardOptions(argc, argv, usage)) return *code;
  const std::vector<std::string> args(argv + 1, argv + argc);
  // The stop signals are the service host's to take, on its own thread; every thread started from
  // here on (the logger's among the first) inherits them blocked, or a SIGTERM would end the
  // process in whatever thread it landed, before the controller is freed.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // The service's own switches start with "-", "/" or "\\"; a long option is a mistake.
  for (const auto& a : args)
    if (a.rfind("--", 0) == 0) return kivo::platform::UsageError(usage, "unknown option " + a);
  RegisterServerInterfaces();
  KIVOLogManager().SetupDefaultDestination();
  KIVOCrashReporter().Install(TKIVOCrashReporterSettings::FaxClientService());

  std::optional<TFaxClientInstance> instance;
  kivo::servicehost::TServiceHostCallbacks cb;
  TServiceHost* hostPtr = nullptr;
  cb.CreateService = [&] {
    KIVOMadExceptLib().InitComboService(true);
    TServiceDataModuleOptions options;
    options.IsService = true;
    options.TickIntervalMs = kivo::faxclient::TickIntervalFromEnvironment();
    options.MainThreadQueue = [&](std::function<void()> call) { hostPtr->Queue(std::move(call)); };
    instance.emplace(options);
  };
  cb.DestroyService = [&] { instance.reset(); };
  cb.RunApplication = [&] { return RunApplication(argc, argv); };
  cb.OnException = [](const std::exception& e) { ReportCreateFailure(e); };
  TServiceHost host(kivo::faxclient::FaxClientServiceDefinition(), cb);
  hostPtr = &host;
  kivo::servicehost::TServiceHostOptions hostOptions;
  hostOptions.CreateFailureExitCode = 1064;  // an exception in the service
  hostOptions.InstallFailureExitsNonZero = true;
  host.SetOptions(hostOptions);
  const int code = host.Run(args);
  instance.reset();
  // Only now, with the controller and its threads gone, may the interface units go.
  UnregisterServerInterfaces();
  return code;
}
