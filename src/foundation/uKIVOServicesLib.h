#pragma once
// Service control: list the services of this machine by state, test whether one is installed or
// running, start or stop one and wait until it gets there, and let a running service stop itself.
// Works through the process-wide service manager (local or systemd back end, chosen from the
// settings and the environment on first use). Service names compare ignoring case and only with
// the key name, never the display name. Other machines cannot be reached: a machine name that is
// not empty, ".", "localhost" or this host's name fails.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/ServiceManager.h"
#include "platform/ServiceObject.h"

namespace kivo::foundation {

struct TKIVOService {
  std::string ServiceName;
  std::string DisplayName;
  platform::TServiceStatus ServiceStatus;
};

enum TKIVOServiceStateFilter { ssfActive = 0, ssfInactive = 1, ssfAll = 2 };

class KIVOServicesLib {
 public:
  // Fills ServiceList (emptied first). Throws Exception when the service manager cannot be asked
  // (another machine, systemctl missing).
  static void GetServices(const std::string& MachineName, TKIVOServiceStateFilter StateFilter,
                          std::vector<TKIVOService>& ServiceList);
  // Whether the service is among GetServices: raise as it does when the manager cannot be
  // asked, as a list that cannot be had tells nothing of the service.
  static bool IsRemoteServiceInstalled(const std::string& MachineName,
                                       const std::string& ServiceName);
  // Running means any state but stopped (start or stop pending, paused, ...).
  static bool IsRemoteServiceRunning(const std::string& MachineName,
                                     const std::string& ServiceName);
  static bool IsLocalServiceInstalled(const std::string& ServiceName);
  static bool IsLocalServiceRunning(const std::string& ServiceName);

  // Start or stop, then poll: sleep the service's wait hint, query again, while the state is not
  // the target, the checkpoint does not go back and the time limit has not passed. A start that
  // falls back to stopped ends the wait. True when the service ended up running (stopped). A
  // start of a running service is refused: False; a stop of a stopped service: True. Never
  // throws.
  static bool StartRemoteService(const std::string& MachineName, const std::string& ServiceName);
  static bool StopRemoteService(const std::string& MachineName, const std::string& ServiceName);
  static bool StartRemoteService(const std::string& MachineName, const std::string& ServiceName,
                                 std::chrono::milliseconds TimeLimit);
  static bool StopRemoteService(const std::string& MachineName, const std::string& ServiceName,
                                std::chrono::milliseconds TimeLimit);
  static bool StartLocalService(const std::string& ServiceName);
  static bool StopLocalService(const std::string& ServiceName);
  static constexpr std::chrono::milliseconds ServiceWaitLimit{120000};

  // Sends the stop control to the service's own handler, as if the service manager had asked.
  static void StopService(platform::TService& Service);

  // The manager these methods use; created on first use from ResolveServiceManagerSettings().
  static platform::IServiceManager& ServiceManager();
  // Replaces it (a program that read its settings, a test with its own state folder).
  static void SetServiceManager(std::shared_ptr<platform::IServiceManager> Manager);
  // True for the machine names that mean this machine.
  static bool IsLocalMachine(const std::string& MachineName);
};

}  // namespace kivo::foundation
