#pragma once
// The file-based service manager. Under its state folder each installed service has
//   <name>.service  its registration values, one "Key=value" per line (Argument and Dependency
//                   repeat, in order; "\" escapes "\", line feed and carriage return)
//   <name>.status   its status record with the PID and the PID's start time
//   <name>.lock     what the status is written under (flock)
//   <name>.out      standard output and error of the service process
// where <name> is the key name in small letters. A start spawns the program in a session of its
// own with CVFAX_SERVICE_CONTROL (the state folder) and CVFAX_SERVICE_NAME in its environment;
// the program's host reports its states into the status file. A stop sends SIGTERM. A status
// whose process has ended, or whose PID now belongs to another process, reads as stopped.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/ServiceManager.h"

namespace kivo::platform {

class TLocalServiceManager final : public IServiceManager {
 public:
  explicit TLocalServiceManager(std::filesystem::path stateDir);

  std::vector<TServiceEntry> List(TServiceListFilter filter) override;
  std::optional<TServiceStatus> Query(const std::string& name) override;
  std::optional<TServiceRegistration> Registration(const std::string& name) override;
  void Install(const TServiceRegistration& registration) override;
  void Uninstall(const std::string& name) override;
  TServiceRequestResult Start(const std::string& name) override;
  TServiceRequestResult Stop(const std::string& name) override;
  std::string BackEndName() const override { return "local"; }

  // Starts every automatic service that is not running, each after its dependencies.
  std::vector<std::pair<std::string, TServiceRequestResult>> StartAutomatic();

  const std::filesystem::path& StateDir() const { return dir_; }
  // How long a start waits for each dependency to report running (default 60 s).
  void SetDependencyWaitLimit(std::chrono::milliseconds limit) { dependencyWait_ = limit; }

 private:
  TServiceRequestResult StartGuarded(const std::string& name, std::set<std::string>& starting);

  std::filesystem::path dir_;
  std::chrono::milliseconds dependencyWait_{60000};
};

// The status record kept in the status file, with the process it belongs to.
struct TLocalServiceStatusRecord {
  TServiceStatus Status;
  pid_t Pid = 0;
  std::uint64_t PidStartTime = 0;
};

// Writes a service's status file under its lock (used by the manager and by the service's host).
void WriteLocalServiceStatus(const std::filesystem::path& stateDir, const std::string& name,
                             const TLocalServiceStatusRecord& record);
// Reads the status file as written, without the liveness check.
std::optional<TLocalServiceStatusRecord> ReadLocalServiceStatus(
    const std::filesystem::path& stateDir, const std::string& name);

}  // namespace kivo::platform
