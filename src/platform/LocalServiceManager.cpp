#include "platform/LocalServiceManager.h"
#include "platform/KeyValueText.h"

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
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/AtomicFile.h"
#include "platform/ChildProcess.h"
#include "platform/Exception.h"
#include "platform/FolderTrust.h"
#include "platform/ServiceControlChannel.h"
#include "platform/SystemCall.h"

namespace kivo {

namespace fs = std::filesystem;

namespace platform {
namespace {

constexpr std::uint32_t kPendingWaitHintMs = 100;

std::string FileKey(const std::string& name) {
  std::string k = name;
  for (char& c : k)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return k;
}

void CheckName(const std::string& name) {
  if (auto reason = InvalidServiceNameReason(name))
    throw Exception("Invalid service name \"" + name + "\": " + *reason);
}

std::string Escape(const std::string& v) {
  return kivo::platform::EscapeKeyValue(v);
}

std::string Unescape(const std::string& v) {
  return kivo::platform::UnescapeKeyValue(v);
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

std::optional<TKeyValues> ReadKeyValues(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return ParseKeyValues(text.str());
}

// Writes a file whole: a temporary file beside it, flushed, then renamed over it. The temporary
// name adds 8 characters, which the longest service name leaves room for.
void WriteFileAtomically(const fs::path& p, const std::string& content) {
  ReplaceFileContents(p, content, 0644);
}

std::uint64_t MonotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

constexpr const char* kRefusedFolder = "Refusing the service state folder";
constexpr const char* kRefusedRegistration = "Refusing the service registration";

// Appends a line of the manager's own to a service's output file.
void NoteInOutput(const fs::path& out, const std::string& line) {
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

// The lock a service's status is read and written under.
class TStatusLock {
 public:
  // A status is never written without its lock. A reader that may not create the lock file (a
  // user other than the manager's) opens it to read, and where there is none reads unlocked:
  // nothing has written a status there under a lock either.
  TStatusLock(const fs::path& dir, const std::string& name, bool exclusive) {
    const fs::path p = dir / (FileKey(name) + ".lock");
    fd_ = open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0 && !exclusive && (errno == EACCES || errno == EROFS))
      fd_ = open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0 && !exclusive && (errno == ENOENT || errno == EACCES)) return;
    const std::string what = "Cannot lock the status of the service " + name;
    CheckedCall(fd_, "open", what);
    for (;;) {
      if (flock(fd_, exclusive ? LOCK_EX : LOCK_SH) == 0) break;
      if (errno == EINTR) continue;
      const int error = errno;
      close(fd_);
      throw ESystemCallFailed(what, "flock", error);
    }
  }
  ~TStatusLock() {
    if (fd_ >= 0) close(fd_);
  }
  TStatusLock(const TStatusLock&) = delete;
  TStatusLock& operator=(const TStatusLock&) = delete;

 private:
  int fd_ = -1;
};

std::uint32_t ToU32(const std::string& v) {
  try {
    return static_cast<std::uint32_t>(std::stoul(v));
  } catch (...) {
    return 0;
  }
}

std::optional<TLocalServiceStatusRecord> ReadStatusUnlocked(const fs::path& dir,
                                                            const std::string& name) {
  const auto kv = ReadKeyValues(dir / (FileKey(name) + ".status"));
  if (!kv) return std::nullopt;
  TLocalServiceStatusRecord r;
  for (const auto& [k, v] : *kv) {
    if (k == "State") r.Status.CurrentState = ToU32(v);
    if (k == "PID") r.Pid = static_cast<pid_t>(ToU32(v));
    if (k == "PIDStartTime") {
      try {
        r.PidStartTime = std::stoull(v);
      } catch (...) {
        r.PidStartTime = 0;
      }
    }
    if (k == "ServiceType") r.Status.ServiceType = ToU32(v);
    if (k == "ControlsAccepted") r.Status.ControlsAccepted = ToU32(v);
    if (k == "Win32ExitCode") r.Status.Win32ExitCode = ToU32(v);
    if (k == "ServiceSpecificExitCode") r.Status.ServiceSpecificExitCode = ToU32(v);
    if (k == "CheckPoint") r.Status.CheckPoint = ToU32(v);
    if (k == "WaitHint") r.Status.WaitHint = ToU32(v);
    if (k == "StopRequested") {
      try {
        r.StopRequestedMs = std::stoull(v);
      } catch (...) {
        r.StopRequestedMs = 0;
      }
    }
    if (k == "StopLimit") r.StopLimitMs = ToU32(v);
    if (k == "Killed") r.Killed = v == "1";
  }
  return r;
}

void WriteStatusUnlocked(const fs::path& dir, const std::string& name,
                         const TLocalServiceStatusRecord& r) {
  std::ostringstream s;
  s << "State=" << r.Status.CurrentState << "\nPID=" << r.Pid << "\nPIDStartTime=" << r.PidStartTime
    << "\nServiceType=" << r.Status.ServiceType
    << "\nControlsAccepted=" << r.Status.ControlsAccepted
    << "\nWin32ExitCode=" << r.Status.Win32ExitCode
    << "\nServiceSpecificExitCode=" << r.Status.ServiceSpecificExitCode
    << "\nCheckPoint=" << r.Status.CheckPoint << "\nWaitHint=" << r.Status.WaitHint
    << "\nStopRequested=" << r.StopRequestedMs << "\nStopLimit=" << r.StopLimitMs
    << "\nKilled=" << (r.Killed ? 1 : 0) << "\n";
  WriteFileAtomically(dir / (FileKey(name) + ".status"), s.str());
}

// The status as it really is: a process that has ended or been replaced reads as stopped.
TLocalServiceStatusRecord LiveStatus(const fs::path& dir, const std::string& name) {
  auto r = ReadStatusUnlocked(dir, name).value_or(TLocalServiceStatusRecord{});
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
void WatchServiceProcess(fs::path dir, std::string name, pid_t pid, std::uint64_t startTime) {
  std::thread([dir = std::move(dir), name = std::move(name), pid, startTime] {
    const int code = WaitForExit(pid);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return;
    try {
      TStatusLock lock(dir, name, true);
      auto r = ReadStatusUnlocked(dir, name);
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
      WriteStatusUnlocked(dir, name, *r);
    } catch (...) {
      // The state folder went away or cannot be written: the liveness check covers it.
    }
  }).detach();
}

}  // namespace

void WriteLocalServiceStatus(const fs::path& stateDir, const std::string& name,
                             const TLocalServiceStatusRecord& record) {
  CheckName(name);
  TStatusLock lock(stateDir, name, true);
  TLocalServiceStatusRecord r = record;
  // The host reports its states without knowing of a stop request: the request keeps its time,
  // so a hung stop is still escalated when due.
  if (r.StopRequestedMs == 0)
    if (const auto old = ReadStatusUnlocked(stateDir, name); old && old->Pid == r.Pid) {
      r.StopRequestedMs = old->StopRequestedMs;
      r.StopLimitMs = old->StopLimitMs;
      r.Killed = old->Killed;
    }
  WriteStatusUnlocked(stateDir, name, r);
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
                  "Cannot write this process's output to the new file " + outFile.string());
  }
  return true;
}

std::optional<TLocalServiceStatusRecord> ReadLocalServiceStatus(const fs::path& stateDir,
                                                                const std::string& name) {
  CheckName(name);
  TStatusLock lock(stateDir, name, false);
  return ReadStatusUnlocked(stateDir, name);
}

TLocalServiceManager::TLocalServiceManager(fs::path stateDir) : dir_(std::move(stateDir)) {}

std::optional<TServiceRegistration> TLocalServiceManager::Registration(const std::string& name) {
  if (InvalidServiceNameReason(name)) return std::nullopt;
  struct stat st {};
  if (::lstat(dir_.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  // What root starts is read through one descriptor of a folder that only root (or this user)
  // can change, from a file that is not a link: no one can swap either while it is read.
  const auto folder = OpenTrustedFolder(dir_, kRefusedFolder);
  const auto text = ReadTrustedFile(folder, dir_, FileKey(name) + ".service", kRefusedRegistration);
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
  if (!fs::exists(dir_)) {
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms(0755), fs::perm_options::replace);
  }
  OpenTrustedFolder(dir_, kRefusedFolder);
  if (Registration(r.Name)) throw Exception("The specified service already exists.");
  std::ostringstream s;
  s << "Name=" << Escape(r.Name) << "\nDisplayName=" << Escape(r.DisplayName)
    << "\nDescription=" << Escape(r.Description) << "\nProgram=" << Escape(r.Program) << "\n";
  for (const auto& a : r.Arguments) s << "Argument=" << Escape(a) << "\n";
  s << "StartType=" << StartTypeText(r.StartType) << "\n";
  for (const auto& d : r.Dependencies) s << "Dependency=" << Escape(d) << "\n";
  s << "Account=" << Escape(r.Account) << "\nLoadOrderGroup=" << Escape(r.LoadOrderGroup)
    << "\nInteractive=" << (r.Interactive ? 1 : 0) << "\n";
  WriteFileAtomically(dir_ / (FileKey(r.Name) + ".service"), s.str());
}

void TLocalServiceManager::Uninstall(const std::string& name) {
  CheckName(name);
  std::error_code ec;
  if (!fs::remove(dir_ / (FileKey(name) + ".service"), ec))
    throw Exception("The specified service does not exist as an installed service.");
}

std::vector<TServiceEntry> TLocalServiceManager::List(TServiceListFilter filter) {
  std::vector<TServiceEntry> out;
  std::error_code ec;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir_, ec))
    if (e.path().extension() == ".service") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::optional<TServiceRegistration> reg;
    try {
      reg = Registration(f.stem().string());
    } catch (const Exception&) {
      continue;  // an untrusted registration is not offered
    }
    if (!reg) continue;
    const auto status = Query(reg->Name);
    if (!status) continue;
    const bool stopped = status->State() == TServiceState::Stopped;
    if ((filter == TServiceListFilter::Active && stopped) ||
        (filter == TServiceListFilter::Inactive && !stopped))
      continue;
    out.push_back({reg->Name, reg->DisplayName, *status});
  }
  return out;
}

std::optional<TServiceStatus> TLocalServiceManager::Query(const std::string& name) {
  if (InvalidServiceNameReason(name)) return std::nullopt;
  std::error_code ec;
  if (!fs::exists(dir_ / (FileKey(name) + ".service"), ec) &&
      !fs::exists(dir_ / (FileKey(name) + ".status"), ec))
    return std::nullopt;
  TServiceStatus status;
  {
    TStatusLock lock(dir_, name, false);
    const auto live = LiveStatus(dir_, name);
    status = live.Status;
    if (status.State() == TServiceState::StopPending && live.StopRequestedMs && !live.Killed &&
        live.StopLimitMs && MonotonicMs() - live.StopRequestedMs >= live.StopLimitMs)
      status.CurrentState = 0;  // escalation due: done below, under the exclusive lock
  }
  if (status.CurrentState == 0) {
    EscalateStop(name);
    TStatusLock lock(dir_, name, false);
    status = LiveStatus(dir_, name).Status;
  }
  if (!fs::exists(dir_ / (FileKey(name) + ".service"), ec) &&
      status.State() == TServiceState::Stopped)
    return std::nullopt;  // removed while it ran, and now ended
  return status;
}

TServiceRequestResult TLocalServiceManager::Start(const std::string& name) {
  std::set<std::string> starting;
  return StartGuarded(name, starting);
}

TServiceRequestResult TLocalServiceManager::StartGuarded(const std::string& name,
                                                         std::set<std::string>& starting) {
  std::optional<TServiceRegistration> reg;
  try {
    reg = Registration(name);
  } catch (const Exception&) {
    return Refused(kErrorAccessDenied);  // Registration says why
  }
  if (!reg) return Refused(kErrorServiceDoesNotExist);
  if (reg->StartType == TServiceStartType::Disabled) return Refused(kErrorServiceDisabled);
  if (!starting.insert(FileKey(name)).second) return Refused(kErrorServiceDependencyFail);
  {
    TStatusLock lock(dir_, name, false);
    const auto live = LiveStatus(dir_, name);
    if (live.Status.State() != TServiceState::Stopped)
      return Refused(kErrorServiceAlreadyRunning, live.Status);
  }
  // Dependencies run before the service: each is started when it is not running and waited for.
  for (const auto& dep : reg->Dependencies) {
    auto st = Query(dep);
    if (!st) return Refused(kErrorServiceDependencyFail);
    if (st->State() == TServiceState::Stopped) {
      const auto r = StartGuarded(dep, starting);
      if (!r.Accepted && r.Error != kErrorServiceAlreadyRunning)
        return Refused(kErrorServiceDependencyFail);
    }
    const auto deadline = std::chrono::steady_clock::now() + dependencyWait_;
    for (;;) {
      st = Query(dep);
      if (st && st->State() == TServiceState::Running) break;
      if (!st || st->State() == TServiceState::Stopped ||
          std::chrono::steady_clock::now() >= deadline)
        return Refused(kErrorServiceDependencyFail);
      std::this_thread::sleep_for(std::chrono::milliseconds(st->WaitHint ? st->WaitHint : 50));
    }
  }

  TStatusLock lock(dir_, name, true);
  auto live = LiveStatus(dir_, name);
  if (live.Status.State() != TServiceState::Stopped)
    return Refused(kErrorServiceAlreadyRunning, live.Status);
  TSpawnOptions o;
  o.Argv.push_back(reg->Program);
  o.Argv.insert(o.Argv.end(), reg->Arguments.begin(), reg->Arguments.end());
  o.WorkDir = "/";
  o.NewSession = true;
  o.OutputFile = LocalServiceOutputFile(dir_, name);
  RotateLocalServiceOutput(o.OutputFile);
  o.Env = {std::string(kLocalServiceControlVar) + "=" + fs::absolute(dir_).string(),
           std::string(kLocalServiceNameVar) + "=" + reg->Name};
  int error = 0;
  const auto pid = Spawn(o, error);
  TLocalServiceStatusRecord rec;
  if (!pid) {
    rec.Status.Win32ExitCode = static_cast<std::uint32_t>(error);
    WriteStatusUnlocked(dir_, name, rec);
    return Refused(static_cast<std::uint32_t>(error), rec.Status);
  }
  rec.Pid = *pid;
  rec.PidStartTime = ProcessStartTime(*pid).value_or(0);
  rec.Status.CurrentState = static_cast<std::uint32_t>(TServiceState::StartPending);
  rec.Status.WaitHint = kPendingWaitHintMs;
  WriteStatusUnlocked(dir_, name, rec);
  WatchServiceProcess(dir_, name, *pid, rec.PidStartTime);
  TServiceRequestResult ok;
  ok.Accepted = true;
  ok.Status = rec.Status;
  return ok;
}

TServiceRequestResult TLocalServiceManager::Stop(const std::string& name) {
  if (!Query(name)) return Refused(kErrorServiceDoesNotExist);
  // A service that others depend on keeps running while they run.
  for (const auto& other : List(TServiceListFilter::Active)) {
    const auto reg = Registration(other.Name);
    if (!reg) continue;
    for (const auto& dep : reg->Dependencies)
      if (SameServiceName(dep, name)) {
        auto st = Query(name).value_or(TServiceStatus{});
        return Refused(kErrorDependentServicesRunning, st);
      }
  }
  TStatusLock lock(dir_, name, true);
  auto live = LiveStatus(dir_, name);
  if (live.Status.State() == TServiceState::Stopped) {
    WriteStatusUnlocked(dir_, name, live);
    return Refused(kErrorServiceNotActive, live.Status);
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
  WriteStatusUnlocked(dir_, name, live);
  TServiceRequestResult ok;
  ok.Accepted = true;
  ok.Status = live.Status;
  return ok;
}

void TLocalServiceManager::EscalateStop(const std::string& name) {
  TStatusLock lock(dir_, name, true);
  auto r = ReadStatusUnlocked(dir_, name);
  if (!r || r->Status.State() != TServiceState::StopPending || !r->StopRequestedMs || r->Killed ||
      !r->StopLimitMs || MonotonicMs() - r->StopRequestedMs < r->StopLimitMs)
    return;
  int error = 0;
  auto handle = TProcessHandle::Open(r->Pid, error);
  // The ID must still be the service's process when the handle is taken.
  if (!handle || !IsProcessAlive(r->Pid, r->PidStartTime)) return;
  handle->Signal(SIGKILL, error);
  r->Killed = true;
  WriteStatusUnlocked(dir_, name, *r);
  NoteInOutput(LocalServiceOutputFile(dir_, name),
               fmt::format("cvfax service manager: {} did not stop within {:g} s of SIGTERM; sent "
                           "SIGKILL to process {}",
                           name, r->StopLimitMs / 1000.0, r->Pid));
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

}  // namespace platform

}  // namespace kivo
