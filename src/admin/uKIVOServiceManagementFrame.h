#pragma once
// The service management frame: four buttons that install, uninstall, start and stop a small set
// of services whose programs lie in one folder. The owner hands it the set once (Init); the
// buttons are enabled from the state of the set's primary service and refreshed after every
// operation, also a failed one.
//
// Installing and uninstalling run each service's own program with "/INSTALL /SILENT" or
// "/UNINSTALL /SILENT" (and "/SERVICENAME <suffix>" for an instance) from an argument list, and
// check that it ended within the time limit with exit code 0 and that the registration really
// appeared or went; the first service for which that fails stops the operation with an error
// naming it. A running service is stopped before its registration is removed: afterwards no
// service manager could reach its process. Starting and stopping go through the service manager
// (KIVOServicesLib) and touch only the services marked IncludeInStart.
//
// This is the frame's logic; the buttons are a widget over it (src/admin/ui). The click
// handlers catch every failure and show it in the error box.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "admin/uAdminUI.h"

namespace kivo::admin {

struct TKIVOServiceManagementService {
  bool Primary = false;         // the first primary service decides the buttons
  std::string ServiceName;      // the service's key name
  std::string ServiceNameDist;  // instance suffix: the service is ServiceName + "_" + suffix
  std::string FileNameNoPath;   // the service's program in the folder given to Init
  bool IncludeInStart = false;  // started and stopped by the frame
};
using TKIVOServiceManagementServices = std::vector<TKIVOServiceManagementService>;

struct TServiceButtonStates {
  bool Install = true;
  bool Start = true;
  bool Stop = true;
  bool Uninstall = true;
  bool operator==(const TServiceButtonStates&) const = default;
};

class TfraKIVOServiceManagement {
 public:
  // Both borrowed; they must outlive the frame.
  TfraKIVOServiceManagement(IAdminDialogs& Dialogs, IAdminBusy& Busy);

  // Checks the set and keeps it with the folder, then refreshes the buttons. Throws, keeping
  // nothing: "Services array has no elements"; "Service EXE does not exist: <ServiceName>" for
  // the first program missing in BaseDir; "Invalid service name <name>: <reason>" for a suffix
  // that makes no valid service name.
  void Init(const TKIVOServiceManagementServices& Services, const std::string& BaseDir);

  // The button handlers: never throw; a failure is shown in the error box.
  void bbnInstallSvcClick();
  void bbnUninstallSvcClick();
  void bbnStartSvcClick();
  void bbnStopSvcClick();

  // The operations behind them; they throw the error that stopped them. The buttons are
  // refreshed on every path.
  void InstallServices();
  void UninstallServices();
  void StartServices();
  void StopServices();

  // Asks the service manager for the primary service's state and sets the buttons: all disabled
  // without a primary service, or when the manager cannot be asked (then it throws).
  void UpdateButtonStates();
  const TServiceButtonStates& ButtonStates() const { return FButtons; }
  // Runs whenever the button states were set.
  std::function<void()> OnButtonStatesChanged;

  static std::string FullServiceName(const std::string& ServiceName,
                                     const std::string& ServiceNameDist);

  const TKIVOServiceManagementServices& Services() const { return FServices; }
  const std::string& BaseDir() const { return FBaseDir; }

  // How long an install or uninstall program may run before it is stopped and counted failed.
  std::chrono::milliseconds ProgramTimeLimit{60000};

 private:
  enum class TProgramAction { Install, Uninstall };
  void RunServiceProgram(const TKIVOServiceManagementService& Service, TProgramAction Action);
  void SetButtons(const TServiceButtonStates& States);
  template <class Operation>
  void Click(Operation op);

  IAdminDialogs& FDialogs;
  IAdminBusy& FBusy;
  TKIVOServiceManagementServices FServices;
  std::string FBaseDir;  // with a trailing "/"
  TServiceButtonStates FButtons;
};

}  // namespace kivo::admin
