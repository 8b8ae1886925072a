#pragma once
// The file-based service manager. Under its state folder each installed service has
//   <name>.service  its registration values, one "Key=value" per line (Argument and Dependency
//                   repeat, in order; "\" escapes "\", line feed and carriage return)
//   <name>.status   its status record with the PID and the PID's start time
//   <name>.lock     what the status is written under (flock)
//   <name>.out      standard output and error of the service process
// where <name> is the key name in small letters. A start spawns the program in a session of its
// own with CVFAX_SERVICE_CONTROL (the state folder) and CVFAX_SERVICE_NAME in its environment;
// the program's host reports its states into the status file. A stop sends SIGTERM; a service
// still running when the stop time limit has passed is ended with SIGKILL by the next status
// query, and a line in <name>.out says so. A status whose process has ended, or whose PID now
// belongs to another process, reads as stopped.
//
// Registrations name programs that are started as root, so the state folder and every
// registration file must belong to root (or to the user running the manager) and must not be
// writable by group or others, as sshd's strict modes require of its files, and no other user
// may be able to change a folder on the state folder's path (FolderTrust.h); anything else is
// refused. A registration is read through one descriptor of the checked folder, never through a
// link. The folder is created 0755. <name>.out is capped: past 1 MiB it becomes
// <name>.out.1 (one old copy) and a new file starts.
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
  // How long a stopping service may take before its process is killed (default 30 s, well inside
  // the 120 s a stop is waited for). Taken into the status at the stop request, so every
  // process that queries the service escalates at the same moment.
  void SetStopTimeLimit(std::chrono::milliseconds limit) { stopLimit_ = limit; }

 private:
  TServiceRequestResult StartGuarded(const std::string& name, std::set<std::string>& starting);
  // Kills a service whose stop has outlasted its limit.
  void EscalateStop(const std::string& name);

  std::filesystem::path dir_;
  std::chrono::milliseconds dependencyWait_{60000};
  std::chrono::milliseconds stopLimit_{30000};
};

// The status record kept in the status file, with the process it belongs to.
struct TLocalServiceStatusRecord {
  TServiceStatus Status;
  pid_t Pid = 0;
  std::uint64_t PidStartTime = 0;
  // The first stop request (CLOCK_MONOTONIC milliseconds, 0 for none), its time limit, and
  // whether the process had to be killed.
  std::uint64_t StopRequestedMs = 0;
  std::uint32_t StopLimitMs = 0;
  bool Killed = false;
};

// The cap of a service's output file.
inline constexpr std::uint64_t kLocalServiceOutputLimit = 1024 * 1024;

// <state folder>/<name in small letters>.out
std::filesystem::path LocalServiceOutputFile(const std::filesystem::path& stateDir,
                                             const std::string& name);
// When the file is larger than limit: renames it to <file>.1 (replacing an older copy) and starts
// a new one; this process's standard output and error, where they wrote to the old file, write to
// the new one from then on. True when it rotated. Raises ESystemCallFailed when the output cannot
// be moved to the new file; it then goes on into <file>.1, so nothing written is lost.
bool RotateLocalServiceOutput(const std::filesystem::path& outFile,
                              std::uint64_t limit = kLocalServiceOutputLimit);

// Writes a service's status file under its lock (used by the manager and by the service's host).
// A stop request recorded for the same process is kept.
void WriteLocalServiceStatus(const std::filesystem::path& stateDir, const std::string& name,
                             const TLocalServiceStatusRecord& record);
// Reads the status file as written, without the liveness check.
std::optional<TLocalServiceStatusRecord> ReadLocalServiceStatus(
    const std::filesystem::path& stateDir, const std::string& name);

}  // namespace kivo::platform
