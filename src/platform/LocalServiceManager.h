#pragma once
// The file-based service manager. Under its state folder each installed service has
//   <name>.service  its registration values, one "Key=value" per line (Argument and Dependency
//                   repeat, in order; "\" escapes "\", line feed and carriage return)
//   <name>.status   its status record with the PID and the PID's start time
//   <name>.lock     what the status is written under (flock; mode 0600, root's or this user's
//                   alone, every wait for it limited)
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
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/FolderTrust.h"
#include "platform/ServiceManager.h"

namespace kivo::platform {

struct TLocalServiceStatusRecord;

// How long a service's status lock is waited for, by the manager and by a service reporting its
// state: the lock is held only while a status is read, changed and written.
inline constexpr std::chrono::milliseconds kLocalServiceStatusLockWait{5000};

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
  // The status record as it really is (a process that has ended reads as stopped), with the
  // reason of the last failed start; std::nullopt when the service is not installed.
  std::optional<TLocalServiceStatusRecord> LiveRecord(const std::string& name);
  // How long a start waits for each dependency to report running (default 60 s).
  void SetDependencyWaitLimit(std::chrono::milliseconds limit) { dependencyWait_ = limit; }
  // How long a stopping service may take before its process is killed (default 30 s, well inside
  // the 120 s a stop is waited for). Taken into the status at the stop request, so every
  // process that queries the service escalates at the same moment.
  void SetStopTimeLimit(std::chrono::milliseconds limit) { stopLimit_ = limit; }
  // How long a request waits for a service's status lock (default 5 s); a lock that another
  // process holds longer names it (its holder is frozen or hung: the lock is held only while a
  // status is read, changed and written). A lock held by the service's own process past the limit
  // does not keep the service from being stopped or killed.
  void SetStatusLockWaitLimit(std::chrono::milliseconds limit) { statusLockWait_ = limit; }

 private:
  using TFolder = std::shared_ptr<const TFolderHandle>;
  // The state folder, opened and judged once (OpenTrustedFolder) and kept: every later call
  // judges the folder itself again through the descriptor (one fstat), opens it anew only when it
  // has been removed, and throws Exception "Refusing the service state folder ..." for a folder
  // others can change. nullptr when there is no state folder (nothing is installed).
  TFolder Folder();
  TFolder FolderOrCreate();
  std::optional<TServiceRegistration> RegistrationIn(const TFolder& folder,
                                                     const std::string& name);
  std::optional<TLocalServiceStatusRecord> LiveRecordIn(const TFolder& folder,
                                                        const std::string& name);
  TServiceRequestResult StartGuarded(const std::string& name, std::set<std::string>& starting);
  // Kills a service whose stop has outlasted its limit.
  void EscalateStop(const TFolder& folder, const std::string& name);
  // Records a start the manager itself could not make: the error and its reason in the status
  // (when the service is stopped) and a line in the service's output file.
  TServiceRequestResult StartFailed(const TFolder& folder, const std::string& name,
                                    std::uint32_t error, const std::string& reason);

  std::filesystem::path dir_;
  std::mutex folderMutex_;
  std::shared_ptr<TFolderHandle> folder_;
  std::chrono::milliseconds dependencyWait_{60000};
  std::chrono::milliseconds stopLimit_{30000};
  std::chrono::milliseconds statusLockWait_{kLocalServiceStatusLockWait};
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
  // The program the process ran when the manager started it (/proc/<pid>/exe), for people: what
  // proves a process the service's own is its ID with its start time, which an exec keeps.
  std::string Program;
  // Why the last start failed, when the manager itself could not start it (empty otherwise).
  std::string Reason;
};

// A line for a service's output file: the local time stamp "YYYY-MM-DD HH:MM:SS ", then text.
std::string StampedOutputLine(const std::string& text);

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

// Writes a service's status file under its lock (used by the manager and by the service's host),
// through the state folder judged as the manager judges it (OpenTrustedFolder). A stop request,
// the program and the reason recorded for the same process are kept. Waits for the lock at most
// `lockWait`, then raises Exception "The status of the service N was not written: its status
// lock F has been held by <holders> for more than S s".
void WriteLocalServiceStatus(const std::filesystem::path& stateDir, const std::string& name,
                             const TLocalServiceStatusRecord& record,
                             std::chrono::milliseconds lockWait = kLocalServiceStatusLockWait);
// Reads the status file as written, without the liveness check, through the judged folder.
std::optional<TLocalServiceStatusRecord> ReadLocalServiceStatus(
    const std::filesystem::path& stateDir, const std::string& name);

}  // namespace kivo::platform
