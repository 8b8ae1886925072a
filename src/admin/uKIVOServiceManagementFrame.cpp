/*
 * Carries out the service management frame's operations. Init checks the service set and folder
 * before keeping them. Each operation runs under a busy scope, walks the set in order and throws
 * on the first failure; TRefreshOnExit then asks the service manager again, so the buttons match
 * the real state. Install and uninstall go through RunServiceProgram, which starts the service's
 * own program, waits for it and checks its result. Start and stop call the service manager
 * directly. The click handlers wrap each operation in Click, which shows any thrown std::exception
 * in the error box.
 */
#include "admin/uKIVOServiceManagementFrame.h"

#include <system_error>

#include <fmt/format.h>

#include "foundation/KIVO.Processes.Lib.h"
#include "foundation/uKIVOLogger.h"
#include "foundation/uKIVOServicesLib.h"
#include "platform/Exception.h"
#include "platform/ServiceManager.h"
#include "platform/SystemCall.h"

namespace kivo::admin {

using namespace kivo::foundation;
using namespace kivo::platform;

namespace {

// Appends "/" unless the text already ends with one, so the folder can be joined directly with a
// bare file name; an empty text becomes "/".
std::string WithSlash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

// Whole seconds read better in the timeout message: 60000 ms gives "60 seconds", while 1500 ms
// stays "1500 ms".
std::string Duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} seconds", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// Refreshes the buttons when the operation ends, however it ends.
template <class Frame>
struct TRefreshOnExit {
  Frame& frame;
  // Runs while the operation's scope unwinds, both on a normal return and while an exception
  // passes through. A throw escaping a destructor during unwinding would end the program, so it is
  // caught and logged here.
  ~TRefreshOnExit() {
    try {
      frame.UpdateButtonStates();
    } catch (const std::exception& e) {
      // The operation's own error, if any, is the one the user needs to see; the failed
      // refresh left every button disabled.
      KIVOLog().SendException("TfraKIVOServiceManagement.UpdateButtonStates", e);
    }
  }
};

}  // namespace

TfraKIVOServiceManagement::TfraKIVOServiceManagement(IAdminDialogs& Dialogs, IAdminBusy& Busy)
    : FDialogs(Dialogs), FBusy(Busy) {}

std::string TfraKIVOServiceManagement::FullServiceName(const std::string& ServiceName,
                                                       const std::string& ServiceNameDist) {
  // An empty suffix keeps the plain key name; suffix "B" on "Svc" gives "Svc_B".
  return ServiceNameDist.empty() ? ServiceName : ServiceName + "_" + ServiceNameDist;
}

void TfraKIVOServiceManagement::Init(const TKIVOServiceManagementServices& Services,
                                     const std::string& BaseDir) {
  KIVO_TRACE("TfraKIVOServiceManagement.Init");
  if (Services.empty()) throw Exception("Services array has no elements");
  const std::string dir = WithSlash(BaseDir);
  // Every service is checked before anything is stored, so a failure leaves the previous set and
  // folder untouched.
  for (const auto& s : Services) {
    const std::string name = FullServiceName(s.ServiceName, s.ServiceNameDist);
    if (auto reason = platform::InvalidServiceNameReason(name))
      throw Exception("Invalid service name " + name + ": " + *reason);
    std::error_code ec;
    // The error-code overload keeps a filesystem error from throwing; such an error counts as a
    // missing program.
    if (!std::filesystem::is_regular_file(dir + s.FileNameNoPath, ec))
      throw Exception("Service EXE does not exist: " + s.ServiceName);
  }
  FServices = Services;
  FBaseDir = dir;
  UpdateButtonStates();
}

void TfraKIVOServiceManagement::SetButtons(const TServiceButtonStates& States) {
  FButtons = States;
  // The widget's hook runs on every set, also when the states did not change; UpdateButtonStates
  // therefore fires it twice.
  if (OnButtonStatesChanged) OnButtonStatesChanged();
}

void TfraKIVOServiceManagement::UpdateButtonStates() {
  KIVO_TRACE("TfraKIVOServiceManagement.UpdateButtonStates");
  const TKIVOServiceManagementService* primary = nullptr;
  // Only the first service marked Primary counts; any later ones are ignored.
  for (const auto& s : FServices)
    if (s.Primary) {
      primary = &s;
      break;
    }
  // Disabled until the manager has answered: a state it cannot tell offers no operation.
  SetButtons({false, false, false, false});
  // Without a primary service the buttons stay all disabled. If a query below throws, they also
  // stay disabled.
  if (!primary) return;
  const std::string name = FullServiceName(primary->ServiceName, primary->ServiceNameDist);
  const bool installed = KIVOServicesLib::IsLocalServiceInstalled(name);
  // Whether it is running is asked only of an installed service.
  const bool running = installed && KIVOServicesLib::IsLocalServiceRunning(name);
  KIVOLog().SendValue("Installed", installed);
  KIVOLog().SendValue("Running", running);
  // Install when not installed, Start when installed but stopped, Stop when running, Uninstall
  // whenever installed. For example, an installed but stopped service gives {false, true, false,
  // true}.
  SetButtons({!installed, installed && !running, installed && running, installed});
}

void TfraKIVOServiceManagement::RunServiceProgram(const TKIVOServiceManagementService& Service,
                                                  TProgramAction Action) {
  const bool install = Action == TProgramAction::Install;
  const std::string name = FullServiceName(Service.ServiceName, Service.ServiceNameDist);
  const std::string program = FBaseDir + Service.FileNameNoPath;
  // The program gets its arguments as a list, not as a command line; for suffix "B" the list is
  // program, "/INSTALL", "/SILENT", "/SERVICENAME", "B".
  std::vector<std::string> argv{program, install ? "/INSTALL" : "/UNINSTALL", "/SILENT"};
  if (!Service.ServiceNameDist.empty()) {
    argv.push_back("/SERVICENAME");
    argv.push_back(Service.ServiceNameDist);
  }
  KIVOLog().SendValue("Program", program);
  const std::string failed =
      fmt::format("Service {} was not {}: ", name, install ? "installed" : "uninstalled");
  std::uint32_t exitCode = 0;
  bool timedOut = false;
  // FBusy.KeepPainting is called while the program runs. timedOut tells a run that hit
  // ProgramTimeLimit apart from one that ended on its own.
  if (!KIVOProcessesLib::CreateProcessAndWait(
          argv, KIVOProcessesLib::SW_HIDE, exitCode, ProgramTimeLimit,
          [this] { FBusy.KeepPainting(); }, timedOut))
    throw Exception(failed + fmt::format("the program \"{}\" could not be started ({}).", program,
                                         ErrorText(static_cast<int>(exitCode))));
  if (timedOut)
    throw Exception(failed +
                    fmt::format("the program \"{}\" did not end within {} and was stopped.",
                                program, Duration(ProgramTimeLimit)));
  if (exitCode != 0)
    throw Exception(failed +
                    fmt::format("the program \"{}\" ended with exit code {}.", program, exitCode));
  // Exit code 0 is not taken on its own: the registration must match the action, present after an
  // install and absent after an uninstall.
  if (KIVOServicesLib::IsLocalServiceInstalled(name) != install)
    throw Exception(failed + fmt::format("the program \"{}\" ended, but the service is {}.",
                                         program, install ? "not registered" : "still registered"));
}

void TfraKIVOServiceManagement::InstallServices() {
  KIVO_TRACE("TfraKIVOServiceManagement.InstallServices");
  TBusyScope busy(FBusy);
  // Declared after busy, so it is destroyed first: the buttons are refreshed while the window is
  // still busy, and only then does the busy state end.
  TRefreshOnExit<TfraKIVOServiceManagement> refresh{*this};
  // Services that are already registered are skipped, so repeating an install after a partial
  // failure runs only the missing programs.
  for (const auto& s : FServices)
    if (!KIVOServicesLib::IsLocalServiceInstalled(
            FullServiceName(s.ServiceName, s.ServiceNameDist)))
      RunServiceProgram(s, TProgramAction::Install);
}

void TfraKIVOServiceManagement::UninstallServices() {
  KIVO_TRACE("TfraKIVOServiceManagement.UninstallServices");
  TBusyScope busy(FBusy);
  TRefreshOnExit<TfraKIVOServiceManagement> refresh{*this};
  for (const auto& s : FServices) {
    const std::string name = FullServiceName(s.ServiceName, s.ServiceNameDist);
    if (!KIVOServicesLib::IsLocalServiceInstalled(name)) continue;
    // A running service is stopped first; if the stop fails, its registration is left in place and
    // the operation ends there.
    if (KIVOServicesLib::IsLocalServiceRunning(name) && !KIVOServicesLib::StopLocalService(name))
      throw Exception("Service " + name + " did not stop.");
    RunServiceProgram(s, TProgramAction::Uninstall);
  }
}

void TfraKIVOServiceManagement::StartServices() {
  KIVO_TRACE("TfraKIVOServiceManagement.StartServices");
  TBusyScope busy(FBusy);
  TRefreshOnExit<TfraKIVOServiceManagement> refresh{*this};
  for (const auto& s : FServices) {
    // Services not marked IncludeInStart are left alone, and a service that is already running is
    // not started again.
    if (!s.IncludeInStart) continue;
    const std::string name = FullServiceName(s.ServiceName, s.ServiceNameDist);
    if (KIVOServicesLib::IsLocalServiceRunning(name)) continue;
    if (!KIVOServicesLib::StartLocalService(name))
      throw Exception("Service " + name + " did not start.");
  }
}

void TfraKIVOServiceManagement::StopServices() {
  KIVO_TRACE("TfraKIVOServiceManagement.StopServices");
  TBusyScope busy(FBusy);
  TRefreshOnExit<TfraKIVOServiceManagement> refresh{*this};
  for (const auto& s : FServices) {
    if (!s.IncludeInStart) continue;
    const std::string name = FullServiceName(s.ServiceName, s.ServiceNameDist);
    // Only running services marked IncludeInStart are stopped; a stopped one is skipped.
    if (!KIVOServicesLib::IsLocalServiceRunning(name)) continue;
    if (!KIVOServicesLib::StopLocalService(name))
      throw Exception("Service " + name + " did not stop.");
  }
}

// op is a pointer to one of the operation members. It is called on this frame, and any
// std::exception it throws is shown in the error box instead of escaping the click handler.
template <class Operation>
void TfraKIVOServiceManagement::Click(Operation op) {
  try {
    (this->*op)();
  } catch (const std::exception& e) {
    ShowException(FDialogs, e);
  }
}

void TfraKIVOServiceManagement::bbnInstallSvcClick() {
  Click(&TfraKIVOServiceManagement::InstallServices);
}
void TfraKIVOServiceManagement::bbnUninstallSvcClick() {
  Click(&TfraKIVOServiceManagement::UninstallServices);
}
void TfraKIVOServiceManagement::bbnStartSvcClick() {
  Click(&TfraKIVOServiceManagement::StartServices);
}
void TfraKIVOServiceManagement::bbnStopSvcClick() {
  Click(&TfraKIVOServiceManagement::StopServices);
}

}  // namespace kivo::admin
