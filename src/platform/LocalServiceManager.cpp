#include "platform/LocalServiceManager.h"
#include "platform/KeyValueText.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <sstream>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "platform/AsciiText.h"
#include "platform/AtomicFile.h"
#include "platform/ChildProcess.h"
#include "platform/Exception.h"
#include "platform/FolderListing.h"
#include "platform/FolderTrust.h"
#include "platform/LockFile.h"
#include "platform/PathLook.h"
#include "platform/ServiceControlChannel.h"
#include "platform/SystemCall.h"

namespace kivo::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kPendingWaitHintMs = 100;

// The name of the service's files: the name in lower case, so that names that differ only in
// their case share one service.
std::string FileKey(const std::string& name) {
  return AsciiLower(name);
}

void CheckName(const std::string& name) {
  if (auto reason = InvalidServiceNameReason(name))
    throw Exception("Invalid service name \"" + name + "\": " + *reason);
}

std::string Escape(const std::string& v) {
  return platform::EscapeKeyValue(v);
}

std::string Unescape(const std::string& v) {
  return platform::UnescapeKeyValue(v);
}

using TKeyValues = std::vector<std::pair<std::string, std::string>>;

TKeyValues ParseKeyValues(const std::string& text) {
  std::istringstream in(text);
  TKeyValues kv;
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    kv.emplace_back(line.substr(0, eq), Unescape(line.substr(eq + 1)));
  }
  return kv;
}

std::uint64_t MonotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

constexpr const char* kRefusedFolder = "Refusing the service state folder";
constexpr const char* kRefusedRegistration = "Refusing the service registration";
constexpr const char* kRefusedStatus = "Refusing the service status";
constexpr const char* kManagerLine = "cvfax service manager: ";

// A file in a held folder, named through the descriptor (/proc/self/fd/N/<file>): a write by
// path goes into the very folder that was judged, whatever has been done to its path since.
fs::path At(const TFolderHandle& folder, const std::string& file) {
  return fs::path("/proc/self/fd") / std::to_string(folder.Fd()) / file;
}

// The folder's own path as the system knows it now (the resolved path the services are given).
fs::path PathOf(const TFolderHandle& folder, const fs::path& fallback) {
  std::error_code ec;
  auto path = fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(folder.Fd()), ec);
  return ec ? fs::absolute(fallback) : path;
}

// Whether `file` is in the held folder (PathLook.h): only "not there" (ENOENT) answers false; a
// name that cannot be looked at raises, naming it, and is never read as "not registered".
bool Exists(const TFolderHandle& folder, const fs::path& dir, const std::string& file) {
  return LookAtIn(folder.Fd(), file, dir / file, "the service file").has_value();
}

// Appends a line of the manager's own, time-stamped, to a service's output file.
void NoteInOutput(const TFolderHandle& folder, const std::string& name, const std::string& line) {
  const int fd = ::openat(folder.Fd(), (FileKey(name) + ".out").c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return;
  const std::string text = StampedOutputLine(kManagerLine + line) + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

// The lock a service's status is written under: a read-modify-write of the status holds it
// exclusively. A status is always replaced whole (a new file renamed over it), so a plain read
// sees one whole status without the lock. The lock file is root's (or this user's) alone, mode
// 0600 (platform/LockFile.h): no other user can open it, so only the manager's programs and the
// services it started can hold it, and every wait for it has a limit. A lock not had within the
// limit names its holders (Refusal); the caller decides what goes on without it.
class TStatusLock {
 public:
  TStatusLock(const TFolderHandle& folder, const fs::path& dir, const std::string& name,
              std::chrono::milliseconds limit)
      : file_(dir / (FileKey(name) + ".lock")), limit_(limit) {
    lock_ = TLockFile::Take(folder.Fd(), dir, FileKey(name) + ".lock", LOCK_EX, limit, holders_,
                            "status lock of the service " + name);
  }
  bool Held() const { return static_cast<bool>(lock_); }
  const std::vector<TLockHolder>& Holders() const { return holders_; }
  // Whether every holder is the given process (the service's own, say).
  bool HeldOnlyBy(pid_t pid) const {
    return !holders_.empty() && std::all_of(holders_.begin(), holders_.end(),
                                            [pid](const TLockHolder& h) { return h.Pid == pid; });
  }
  // "its status lock F has been held by process P (X) of user U for more than N s"
  std::string Refusal() const {
    return fmt::format("its status lock {} has been held by {} for more than {:g} s",
                       file_.native(), DescribeLockHolders(holders_),
                       static_cast<double>(limit_.count()) / 1000.0);
  }

 private:
  fs::path file_;
  std::chrono::milliseconds limit_;
  std::vector<TLockHolder> holders_;
  TLockFile lock_;
};

std::uint32_t ToU32(const std::string& v) {
  try {
    return static_cast<std::uint32_t>(std::stoul(v));
  } catch (...) {
    return 0;
  }
}

std::uint64_t ToU64(const std::string& v) {
  try {
    return std::stoull(v);
  } catch (...) {
    return 0;
  }
}

// The status file, read through the held folder and never through a link; a status file that is
// not the manager's (another user's, writable by others) is refused.
std::optional<TLocalServiceStatusRecord> ReadStatus(const TFolderHandle& folder,
                                                    const fs::path& dir, const std::string& name) {
  const auto text = ReadTrustedFile(folder, dir, FileKey(name) + ".status", kRefusedStatus);
  if (!text) return std::nullopt;
  TLocalServiceStatusRecord r;
  for (const auto& [k, v] : ParseKeyValues(*text)) {
    if (k == "State") r.Status.CurrentState = ToU32(v);
    if (k == "PID") r.Pid = static_cast<pid_t>(ToU32(v));
    if (k == "PIDStartTime") r.PidStartTime = ToU64(v);
    if (k == "ServiceType") r.Status.ServiceType = ToU32(v);
    if (k == "ControlsAccepted") r.Status.ControlsAccepted = ToU32(v);
    if (k == "Win32ExitCode") r.Status.Win32ExitCode = ToU32(v);
    if (k == "ServiceSpecificExitCode") r.Status.ServiceSpecificExitCode = ToU32(v);
    if (k == "CheckPoint") r.Status.CheckPoint = ToU32(v);
    if (k == "WaitHint") r.Status.WaitHint = ToU32(v);
    if (k == "StopRequested") r.StopRequestedMs = ToU64(v);
    if (k == "StopLimit") r.StopLimitMs = ToU32(v);
    if (k == "Killed") r.Killed = v == "1";
    if (k == "Program") r.Program = v;
    if (k == "Reason") r.Reason = v;
  }
  return r;
}

void WriteStatus(const TFolderHandle& folder, const std::string& name,
                 const TLocalServiceStatusRecord& r) {
  std::ostringstream s;
  s << "State=" << r.Status.CurrentState << "\nPID=" << r.Pid << "\nPIDStartTime=" << r.PidStartTime
    << "\nServiceType=" << r.Status.ServiceType
    << "\nControlsAccepted=" << r.Status.ControlsAccepted
    << "\nWin32ExitCode=" << r.Status.Win32ExitCode
    << "\nServiceSpecificExitCode=" << r.Status.ServiceSpecificExitCode
    << "\nCheckPoint=" << r.Status.CheckPoint << "\nWaitHint=" << r.Status.WaitHint
    << "\nStopRequested=" << r.StopRequestedMs << "\nStopLimit=" << r.StopLimitMs
    << "\nKilled=" << (r.Killed ? 1 : 0) << "\nProgram=" << Escape(r.Program)
    << "\nReason=" << Escape(r.Reason) << "\n";
  // Written whole: a temporary file beside it, flushed, then renamed over it. The temporary name
  // adds 8 characters, which the longest service name leaves room for.
  ReplaceFileContents(At(folder, FileKey(name) + ".status"), s.str(), 0644);
}

// The status as it really is: a process that has ended or been replaced reads as stopped.
TLocalServiceStatusRecord Live(TLocalServiceStatusRecord r) {
  if (r.Status.State() != TServiceState::Stopped &&
      !IsProcessAlive(r.Pid, r.PidStartTime ? std::optional(r.PidStartTime) : std::nullopt)) {
    const bool wasStopping = r.Status.State() == TServiceState::StopPending;
    r.Status.CurrentState = static_cast<std::uint32_t>(TServiceState::Stopped);
    r.Status.ControlsAccepted = 0;
    r.Status.CheckPoint = 0;
    r.Status.WaitHint = 0;
    if ((!wasStopping || r.Killed) && r.Status.Win32ExitCode == 0)
      r.Status.Win32ExitCode = kErrorProcessAborted;
  }
  return r;
}

TLocalServiceStatusRecord LiveStatus(const TFolderHandle& folder, const fs::path& dir,
                                     const std::string& name) {
  return Live(ReadStatus(folder, dir, name).value_or(TLocalServiceStatusRecord{}));
}

bool StopIsDue(const TLocalServiceStatusRecord& r) {
  return r.Status.State() == TServiceState::StopPending && r.StopRequestedMs && !r.Killed &&
         r.StopLimitMs && MonotonicMs() - r.StopRequestedMs >= r.StopLimitMs;
}

// Why the process a status names may not be signalled as the service's: it must be the process
// the manager started for the service, told by its ID and its start time (field 22 of
// /proc/<pid>/stat), both recorded at the start in the status that only root (or this user) can
// write beside the registration. An exec keeps both, so a service whose program execs another
// (a wrapper that execs its daemon) is still its own; a later process that got the same ID has
// another start time. std::nullopt when it is the service's own.
std::optional<std::string> NotOwnReason(const TLocalServiceStatusRecord& r) {
  if (r.Pid <= 0 || r.PidStartTime == 0 || !IsProcessAlive(r.Pid, r.PidStartTime))
    return fmt::format("process {} is not the one the service started", r.Pid);
  return std::nullopt;
}

TServiceRequestResult Refused(std::uint32_t error, const TServiceStatus& status = {}) {
  TServiceRequestResult r;
  r.Accepted = false;
  r.Error = error;
  r.Status = status;
  return r;
}

std::string StartTypeText(TServiceStartType t) {
  switch (t) {
    case TServiceStartType::Automatic:
      return "auto";
    case TServiceStartType::Disabled:
      return "disabled";
    default:
      return "demand";
  }
}

TServiceStartType StartTypeFromText(const std::string& t) {
  if (t == "auto") return TServiceStartType::Automatic;
  if (t == "disabled") return TServiceStartType::Disabled;
  return TServiceStartType::Manual;
}

// Reaps a service process this process started, and records an end the service did not report.
// The folder stays held until then.
void WatchServiceProcess(std::shared_ptr<const TFolderHandle> folder, fs::path dir,
                         std::string name, pid_t pid, std::uint64_t startTime,
                         std::chrono::milliseconds lockWait) {
  std::thread([folder = std::move(folder), dir = std::move(dir), name = std::move(name), pid,
               startTime, lockWait] {
    const int code = WaitForExit(pid);
    try {
      // A lock held past its limit leaves the end to the liveness check.
      TStatusLock lock(*folder, dir, name, lockWait);
      if (!lock.Held()) return;
      auto r = ReadStatus(*folder, dir, name);
      if (!r || r->Pid != pid || r->PidStartTime != startTime ||
          r->Status.State() == TServiceState::Stopped)
        return;
      const bool wasStopping = r->Status.State() == TServiceState::StopPending;
      r->Status.CurrentState = static_cast<std::uint32_t>(TServiceState::Stopped);
      r->Status.ControlsAccepted = 0;
      r->Status.CheckPoint = 0;
      r->Status.WaitHint = 0;
      if (!wasStopping || code != 0) {
        r->Status.Win32ExitCode = kErrorProcessAborted;
        r->Status.ServiceSpecificExitCode = static_cast<std::uint32_t>(code);
      }
      WriteStatus(*folder, name, *r);
    } catch (...) {
      // The state folder went away or cannot be written: the liveness check covers it.
    }
  }).detach();
}

}  // namespace

std::string StampedOutputLine(const std::string& text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local);
  return stamp + text;
}

void WriteLocalServiceStatus(const fs::path& stateDir, const std::string& name,
                             const TLocalServiceStatusRecord& record,
                             std::chrono::milliseconds lockWait) {
  CheckName(name);
  const auto folder = OpenTrustedFolder(stateDir, kRefusedFolder);
  TStatusLock lock(folder, stateDir, name, lockWait);
  if (!lock.Held())
    throw Exception(
        fmt::format("The status of the service {} was not written: {}", name, lock.Refusal()));
  TLocalServiceStatusRecord r = record;
  // The host reports its states without knowing of a stop request: the request keeps its time,
  // so a hung stop is still escalated when due; the program recorded at the start is kept.
  if (const auto old = ReadStatus(folder, stateDir, name); old && old->Pid == r.Pid) {
    if (r.StopRequestedMs == 0) {
      r.StopRequestedMs = old->StopRequestedMs;
      r.StopLimitMs = old->StopLimitMs;
      r.Killed = old->Killed;
    }
    if (r.Program.empty() && r.PidStartTime == old->PidStartTime) r.Program = old->Program;
  }
  WriteStatus(folder, name, r);
}

fs::path LocalServiceOutputFile(const fs::path& stateDir, const std::string& name) {
  return stateDir / (FileKey(name) + ".out");
}

bool RotateLocalServiceOutput(const fs::path& outFile, std::uint64_t limit) {
  struct stat st {};
  if (::lstat(outFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) <= limit)
    return false;
  const fs::path old = outFile.string() + ".1";
  if (::rename(outFile.c_str(), old.c_str()) != 0) return false;
  const int fd =
      ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return true;
  struct TClose {
    int fd;
    ~TClose() { ::close(fd); }
  } closeAtEnd{fd};
  for (const int target : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat t {};
    if (::fstat(target, &t) == 0 && t.st_dev == st.st_dev && t.st_ino == st.st_ino)
      CheckedCall(::dup2(fd, target), "dup2",
                  "Cannot write this process's output to the new file {}", outFile.native());
  }
  return true;
}

std::optional<TLocalServiceStatusRecord> ReadLocalServiceStatus(const fs::path& stateDir,
                                                                const std::string& name) {
  CheckName(name);
  const auto folder = OpenTrustedFolder(stateDir, kRefusedFolder);
  return ReadStatus(folder, stateDir, name);
}

TLocalServiceManager::TLocalServiceManager(fs::path stateDir) : dir_(std::move(stateDir)) {}

TLocalServiceManager::TFolder TLocalServiceManager::Folder() {
  std::lock_guard lock(folderMutex_);
  struct stat st {};
  if (folder_) {
    // A folder removed since is let go (and a new one at the path judged anew); one whose own
    // owner or mode has changed is refused from now on.
    if (::fstat(folder_->Fd(), &st) == 0 && st.st_nlink > 0) {
      if (auto why = UntrustedReason(st, true))
        throw Exception(std::string(kRefusedFolder) + " " + dir_.string() + ": " + *why);
      return folder_;
    }
    folder_.reset();
  }
  if (::lstat(dir_.c_str(), &st) != 0 && errno == ENOENT) return nullptr;
  folder_ = std::make_shared<TFolderHandle>(OpenTrustedFolder(dir_, kRefusedFolder));
  return folder_;
}

TLocalServiceManager::TFolder TLocalServiceManager::FolderOrCreate() {
  {
    std::lock_guard lock(folderMutex_);
    if (!folder_ && !IsThere(dir_, "service state folder")) {
      fs::create_directories(dir_);
      fs::permissions(dir_, fs::perms(0755), fs::perm_options::replace);
    }
  }
  return Folder();
}

std::optional<TServiceRegistration> TLocalServiceManager::Registration(const std::string& name) {
  if (InvalidServiceNameReason(name)) return std::nullopt;
  return RegistrationIn(Folder(), name);
}

std::optional<TServiceRegistration> TLocalServiceManager::RegistrationIn(const TFolder& folder,
                                                                         const std::string& name) {
  if (!folder || InvalidServiceNameReason(name)) return std::nullopt;
  // What root starts is read through the descriptor of a folder that only root (or this user)
  // can change, from a file that is not a link: no one can swap either while it is read.
  const auto text =
      ReadTrustedFile(*folder, dir_, FileKey(name) + ".service", kRefusedRegistration);
  if (!text) return std::nullopt;
  TServiceRegistration r;
  for (const auto& [k, v] : ParseKeyValues(*text)) {
    if (k == "Name") r.Name = v;
    if (k == "DisplayName") r.DisplayName = v;
    if (k == "Description") r.Description = v;
    if (k == "Program") r.Program = v;
    if (k == "Argument") r.Arguments.push_back(v);
    if (k == "StartType") r.StartType = StartTypeFromText(v);
    if (k == "Dependency") r.Dependencies.push_back(v);
    if (k == "Account") r.Account = v;
    if (k == "LoadOrderGroup") r.LoadOrderGroup = v;
    if (k == "Interactive") r.Interactive = v == "1";
  }
  if (r.Name.empty()) r.Name = name;
  return r;
}

void TLocalServiceManager::Install(const TServiceRegistration& r) {
  CheckName(r.Name);
  for (const auto& d : r.Dependencies) CheckName(d);
  if (!fs::path(r.Program).is_absolute())
    throw Exception("The program of a service must be given with its full path: " + r.Program);
  const auto folder = FolderOrCreate();
  if (RegistrationIn(folder, r.Name)) throw Exception("The specified service already exists.");
  std::ostringstream s;
  s << "Name=" << Escape(r.Name) << "\nDisplayName=" << Escape(r.DisplayName)
    << "\nDescription=" << Escape(r.Description) << "\nProgram=" << Escape(r.Program) << "\n";
  for (const auto& a : r.Arguments) s << "Argument=" << Escape(a) << "\n";
  s << "StartType=" << StartTypeText(r.StartType) << "\n";
  for (const auto& d : r.Dependencies) s << "Dependency=" << Escape(d) << "\n";
  s << "Account=" << Escape(r.Account) << "\nLoadOrderGroup=" << Escape(r.LoadOrderGroup)
    << "\nInteractive=" << (r.Interactive ? 1 : 0) << "\n";
  ReplaceFileContents(At(*folder, FileKey(r.Name) + ".service"), s.str(), 0644);
}

void TLocalServiceManager::Uninstall(const std::string& name) {
  CheckName(name);
  const auto folder = Folder();
  if (!folder || ::unlinkat(folder->Fd(), (FileKey(name) + ".service").c_str(), 0) != 0)
    throw Exception("The specified service does not exist as an installed service.");
}

std::vector<TServiceEntry> TLocalServiceManager::List(TServiceListFilter filter) {
  std::vector<TServiceEntry> out;
  const auto folder = Folder();
  if (!folder) return out;
  std::vector<std::string> names;
  {
    // A listing of the held folder through a descriptor of its own, so that listings on other
    // threads do not move each other's place; a read that fails part-way raises.
    const auto entries = FolderEntriesAt(folder->Fd(), ".");
    if (!entries) throw ESystemCallFailed("Cannot list the service state folder", "open", ENOENT);
    for (const auto& e : *entries) {
      const std::string& file = e.Name;
      constexpr std::string_view kSuffix = ".service";
      if (file.size() > kSuffix.size() &&
          file.compare(file.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
        names.push_back(file.substr(0, file.size() - kSuffix.size()));
    }
  }
  std::sort(names.begin(), names.end());
  for (const auto& file : names) {
    std::optional<TServiceRegistration> reg;
    try {
      reg = RegistrationIn(folder, file);
    } catch (const Exception&) {
      continue;  // an untrusted registration is not offered
    }
    if (!reg) continue;
    const auto live = LiveRecordIn(folder, reg->Name);
    if (!live) continue;
    const bool stopped = live->Status.State() == TServiceState::Stopped;
    if ((filter == TServiceListFilter::Active && stopped) ||
        (filter == TServiceListFilter::Inactive && !stopped))
      continue;
    out.push_back({reg->Name, reg->DisplayName, live->Status});
  }
  return out;
}

std::optional<TServiceStatus> TLocalServiceManager::Query(const std::string& name) {
  if (InvalidServiceNameReason(name)) return std::nullopt;
  const auto live = LiveRecordIn(Folder(), name);
  if (!live) return std::nullopt;
  return live->Status;
}

std::optional<TLocalServiceStatusRecord> TLocalServiceManager::LiveRecord(const std::string& name) {
  if (InvalidServiceNameReason(name)) return std::nullopt;
  return LiveRecordIn(Folder(), name);
}

// One look at a service: whether it is registered, its status file, and its process's
// /proc/<pid>/stat, each read once.
std::optional<TLocalServiceStatusRecord> TLocalServiceManager::LiveRecordIn(
    const TFolder& folder, const std::string& name) {
  if (!folder) return std::nullopt;
  const bool registered = Exists(*folder, dir_, FileKey(name) + ".service");
  auto status = ReadStatus(*folder, dir_, name);
  if (!registered && !status) return std::nullopt;
  auto live = Live(status.value_or(TLocalServiceStatusRecord{}));
  if (StopIsDue(live)) {
    EscalateStop(folder, name);
    live = LiveStatus(*folder, dir_, name);
  }
  if (!registered && live.Status.State() == TServiceState::Stopped)
    return std::nullopt;  // removed while it ran, and now ended
  return live;
}

TServiceRequestResult TLocalServiceManager::Start(const std::string& name) {
  std::set<std::string> starting;
  return StartGuarded(name, starting);
}

TServiceRequestResult TLocalServiceManager::StartFailed(const TFolder& folder,
                                                        const std::string& name,
                                                        std::uint32_t error,
                                                        const std::string& reason) {
  TServiceStatus status;
  try {
    TStatusLock lock(*folder, dir_, name, statusLockWait_);
    auto live = LiveStatus(*folder, dir_, name);
    status = live.Status;
    if (live.Status.State() != TServiceState::Stopped) return Refused(error, status);
    if (!lock.Held()) throw Exception(lock.Refusal());
    live.Status.Win32ExitCode = error;
    live.Status.ServiceSpecificExitCode = 0;
    live.Reason = reason;
    WriteStatus(*folder, name, live);
    status = live.Status;
  } catch (const Exception&) {
    // A status that cannot be written: the refusal and the output line still tell it.
  }
  NoteInOutput(*folder, name,
               fmt::format("{} could not start: {} (error {})", name, reason, error));
  return Refused(error, status);
}

TServiceRequestResult TLocalServiceManager::StartGuarded(const std::string& name,
                                                         std::set<std::string>& starting) {
  std::optional<TServiceRegistration> reg;
  TFolder folder;
  try {
    folder = Folder();
    reg = RegistrationIn(folder, name);
  } catch (const Exception&) {
    return Refused(kErrorAccessDenied);  // Registration says why
  }
  if (!reg) return Refused(kErrorServiceDoesNotExist);
  if (reg->StartType == TServiceStartType::Disabled) return Refused(kErrorServiceDisabled);
  if (!starting.insert(FileKey(name)).second) return Refused(kErrorServiceDependencyFail);
  {
    const auto live = LiveStatus(*folder, dir_, name);
    if (live.Status.State() != TServiceState::Stopped)
      return Refused(kErrorServiceAlreadyRunning, live.Status);
  }
  // Dependencies run before the service: each is started when it is not running and waited for.
  for (const auto& dep : reg->Dependencies) {
    const auto depends = fmt::format("the service {} it depends on", dep);
    auto st = LiveRecordIn(folder, dep);
    if (!st)
      return StartFailed(folder, name, kErrorServiceDependencyFail, depends + " is not installed");
    if (st->Status.State() == TServiceState::Stopped) {
      const auto r = StartGuarded(dep, starting);
      if (!r.Accepted && r.Error != kErrorServiceAlreadyRunning) {
        const auto depState = LiveRecordIn(folder, dep);
        const std::string why =
            depState && !depState->Reason.empty() ? ": " + depState->Reason : std::string();
        return StartFailed(folder, name, kErrorServiceDependencyFail,
                           fmt::format("{} could not start (error {}){}", depends, r.Error, why));
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + dependencyWait_;
    for (;;) {
      st = LiveRecordIn(folder, dep);
      if (st && st->Status.State() == TServiceState::Running) break;
      if (!st || st->Status.State() == TServiceState::Stopped)
        return StartFailed(folder, name, kErrorServiceDependencyFail,
                           fmt::format("{} stopped before it ran (error {})", depends,
                                       st ? st->Status.Win32ExitCode : kErrorServiceDoesNotExist));
      if (std::chrono::steady_clock::now() >= deadline)
        return StartFailed(folder, name, kErrorServiceDependencyFail,
                           fmt::format("{} did not report running within {:g} s", depends,
                                       static_cast<double>(dependencyWait_.count()) / 1000.0));
      const auto hint = st->Status.WaitHint ? st->Status.WaitHint : 50;
      std::this_thread::sleep_for(std::chrono::milliseconds(hint));
    }
  }

  std::optional<pid_t> pid;
  int error = 0;
  TLocalServiceStatusRecord rec;
  {
    TStatusLock lock(*folder, dir_, name, statusLockWait_);
    auto live = LiveStatus(*folder, dir_, name);
    if (live.Status.State() != TServiceState::Stopped)
      return Refused(kErrorServiceAlreadyRunning, live.Status);
    // Never two starts at once: without the lock there is no start.
    if (!lock.Held()) {
      NoteInOutput(*folder, name, fmt::format("{} could not start: {}", name, lock.Refusal()));
      return Refused(kErrorServiceRequestTimeout, live.Status);
    }
    TSpawnOptions o;
    o.Argv.push_back(reg->Program);
    o.Argv.insert(o.Argv.end(), reg->Arguments.begin(), reg->Arguments.end());
    o.WorkDir = "/";
    o.NewSession = true;
    o.OutputFile = At(*folder, FileKey(name) + ".out");
    RotateLocalServiceOutput(o.OutputFile);
    o.Env = {std::string(kLocalServiceControlVar) + "=" + PathOf(*folder, dir_).string(),
             std::string(kLocalServiceNameVar) + "=" + reg->Name};
    pid = Spawn(o, error);
    if (pid) {
      try {
        // The process has its program by now (the spawn returns after the exec). Its ID and when
        // it started are what later proves it the service's own, whatever it execs; the program
        // is recorded for people.
        rec.Pid = *pid;
        rec.PidStartTime = ProcessStartTime(*pid).value_or(0);
        rec.Program = ProcessExePath(*pid);
        if (rec.Program.empty()) {
          std::error_code ec;
          rec.Program = fs::canonical(reg->Program, ec).string();
        }
        rec.Status.CurrentState = static_cast<std::uint32_t>(TServiceState::StartPending);
        rec.Status.WaitHint = kPendingWaitHintMs;
        WriteStatus(*folder, name, rec);
      } catch (...) {
        // A start that cannot be recorded (its process cannot be looked at, the disk is full)
        // would leave a process no stop could prove the service's own: the process, this
        // process's own child and not yet reaped, is ended before the start fails.
        KillChild(*pid);
        throw;
      }
    }
  }
  if (!pid)
    return StartFailed(
        folder, name, static_cast<std::uint32_t>(error),
        fmt::format("its program {} could not be started: {}", reg->Program, ErrorText(error)));
  WatchServiceProcess(folder, dir_, name, *pid, rec.PidStartTime, statusLockWait_);
  TServiceRequestResult ok;
  ok.Accepted = true;
  ok.Status = rec.Status;
  return ok;
}

TServiceRequestResult TLocalServiceManager::Stop(const std::string& name) {
  const auto folder = Folder();
  if (!LiveRecordIn(folder, name)) return Refused(kErrorServiceDoesNotExist);
  // A service that others depend on keeps running while they run.
  for (const auto& other : List(TServiceListFilter::Active)) {
    const auto reg = RegistrationIn(folder, other.Name);
    if (!reg) continue;
    for (const auto& dep : reg->Dependencies)
      if (SameServiceName(dep, name)) {
        const auto st = LiveRecordIn(folder, name);
        return Refused(kErrorDependentServicesRunning, st ? st->Status : TServiceStatus{});
      }
  }
  TStatusLock lock(*folder, dir_, name, statusLockWait_);
  auto live = LiveStatus(*folder, dir_, name);
  if (live.Status.State() == TServiceState::Stopped) {
    if (lock.Held()) WriteStatus(*folder, name, live);
    return Refused(kErrorServiceNotActive, live.Status);
  }
  // Only the service's own process is signalled.
  if (const auto notOwn = NotOwnReason(live)) {
    NoteInOutput(*folder, name, fmt::format("{} was not stopped: {}", name, *notOwn));
    return Refused(kErrorAccessDenied, live.Status);
  }
  if (!lock.Held()) {
    // The service's own process holding its status lock (frozen while it reported) does not
    // keep it from being stopped; a lock anyone else holds past the limit refuses the stop.
    if (!lock.HeldOnlyBy(live.Pid)) {
      NoteInOutput(*folder, name, fmt::format("{} was not stopped: {}", name, lock.Refusal()));
      return Refused(kErrorServiceRequestTimeout, live.Status);
    }
    NoteInOutput(*folder, name,
                 fmt::format("{}: {}; it is stopped without the lock", name, lock.Refusal()));
  }
  int error = 0;
  auto handle = TProcessHandle::Open(live.Pid, error);
  // The ID must still be the service's process when the handle is taken.
  if (handle && IsProcessAlive(live.Pid, live.PidStartTime) && handle->Signal(SIGTERM, error)) {
    live.Status.CurrentState = static_cast<std::uint32_t>(TServiceState::StopPending);
    live.Status.CheckPoint += 1;
    live.Status.WaitHint = kPendingWaitHintMs;
    if (live.StopRequestedMs == 0) {  // a repeated request does not put the escalation off
      live.StopRequestedMs = MonotonicMs();
      live.StopLimitMs = static_cast<std::uint32_t>(stopLimit_.count());
    }
  } else {
    live.Status.CurrentState = static_cast<std::uint32_t>(TServiceState::Stopped);
    live.Status.WaitHint = 0;
    live.Status.CheckPoint = 0;
  }
  WriteStatus(*folder, name, live);
  TServiceRequestResult ok;
  ok.Accepted = true;
  ok.Status = live.Status;
  return ok;
}

void TLocalServiceManager::EscalateStop(const TFolder& folder, const std::string& name) {
  auto r = ReadStatus(*folder, dir_, name);
  if (!r || !StopIsDue(*r)) return;
  // The overdue process may hold the lock itself (frozen while it reported): it is not waited
  // for. Anyone else is waited for up to the limit; the kill does not wait longer than that.
  std::optional<TStatusLock> lock;
  lock.emplace(*folder, dir_, name, std::chrono::milliseconds(0));
  if (!lock->Held() && !lock->HeldOnlyBy(r->Pid))
    lock.emplace(*folder, dir_, name, statusLockWait_);
  if (lock->Held()) {
    r = ReadStatus(*folder, dir_, name);
    if (!r || !StopIsDue(*r)) return;
  }
  // The ID must still be the service's process when the handle is taken, and its own.
  int error = 0;
  auto handle = TProcessHandle::Open(r->Pid, error);
  if (!handle || NotOwnReason(*r)) return;
  handle->Signal(SIGKILL, error);
  const std::string held = lock->Held()               ? std::string()
                           : lock->HeldOnlyBy(r->Pid) ? std::string(", which held its status lock")
                                                      : " (" + lock->Refusal() + ")";
  // The end is waited for (the kernel takes a while to end a process with much memory), so that
  // whoever looked finds the service stopped, not a stop still pending.
  handle->WaitForEnd(statusLockWait_);
  if (!lock->Held()) {
    // A lock of the killed process's own went with it: the kill is recorded under the lock, after
    // whatever the process's watcher records of its end. A lock another process holds was waited
    // for once already: it is only tried again, so the look ends within that one wait.
    const bool itsOwn = lock->HeldOnlyBy(r->Pid);
    lock.emplace(*folder, dir_, name, itsOwn ? statusLockWait_ : std::chrono::milliseconds(0));
    if (lock->Held())
      if (auto now = ReadStatus(*folder, dir_, name);
          now && now->Pid == r->Pid && now->PidStartTime == r->PidStartTime)
        r = std::move(now);
  }
  r->Killed = true;
  WriteStatus(*folder, name, *r);
  NoteInOutput(*folder, name,
               fmt::format("{} did not stop within {:g} s of SIGTERM; sent SIGKILL to process {}{}",
                           name, r->StopLimitMs / 1000.0, r->Pid, held));
}

std::vector<std::pair<std::string, TServiceRequestResult>> TLocalServiceManager::StartAutomatic() {
  std::vector<std::pair<std::string, TServiceRequestResult>> out;
  for (const auto& e : List(TServiceListFilter::Inactive)) {
    const auto reg = Registration(e.Name);
    if (!reg || reg->StartType != TServiceStartType::Automatic) continue;
    const auto st = Query(e.Name);
    if (!st || st->State() != TServiceState::Stopped) continue;  // started as a dependency
    out.emplace_back(e.Name, Start(e.Name));
  }
  return out;
}

}  // namespace kivo::platform
