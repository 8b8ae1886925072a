#include "platform/LocalServiceManager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/ChildProcess.h"
#include "platform/Exception.h"
#include "platform/ServiceControlChannel.h"

namespace fs = std::filesystem;

namespace kivo::platform {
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
  std::string out;
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

std::string Unescape(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      const char n = v[++i];
      out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    } else {
      out += v[i];
    }
  }
  return out;
}

using TKeyValues = std::vector<std::pair<std::string, std::string>>;

std::optional<TKeyValues> ReadKeyValues(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  TKeyValues kv;
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    kv.emplace_back(line.substr(0, eq), Unescape(line.substr(eq + 1)));
  }
  return kv;
}

// Writes a file whole: a temporary file beside it, flushed, then renamed over it.
void WriteFileAtomically(const fs::path& p, const std::string& content) {
  const fs::path tmp = p.string() + ".tmp" + std::to_string(getpid());
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw Exception("Cannot write " + p.string() + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      close(fd);
      unlink(tmp.c_str());
      throw Exception("Cannot write " + p.string() + ": " + std::strerror(e));
    }
    done += static_cast<size_t>(n);
  }
  fsync(fd);
  close(fd);
  if (rename(tmp.c_str(), p.c_str()) != 0) {
    const int e = errno;
    unlink(tmp.c_str());
    throw Exception("Cannot write " + p.string() + ": " + std::strerror(e));
  }
}

// The lock a service's status is read and written under.
class TStatusLock {
 public:
  TStatusLock(const fs::path& dir, const std::string& name, bool exclusive) {
    const fs::path p = dir / (FileKey(name) + ".lock");
    fd_ = open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ >= 0)
      while (flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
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
    << "\nCheckPoint=" << r.Status.CheckPoint << "\nWaitHint=" << r.Status.WaitHint << "\n";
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
    if (!wasStopping && r.Status.Win32ExitCode == 0) r.Status.Win32ExitCode = kErrorProcessAborted;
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
  WriteStatusUnlocked(stateDir, name, record);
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
  const auto kv = ReadKeyValues(dir_ / (FileKey(name) + ".service"));
  if (!kv) return std::nullopt;
  TServiceRegistration r;
  for (const auto& [k, v] : *kv) {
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
  fs::create_directories(dir_);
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
    const auto reg = Registration(f.stem().string());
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
  TStatusLock lock(dir_, name, false);
  auto status = LiveStatus(dir_, name).Status;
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
  const auto reg = Registration(name);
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
  o.OutputFile = dir_ / (FileKey(name) + ".out");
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
