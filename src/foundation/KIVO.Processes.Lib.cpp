#include "foundation/KIVO.Processes.Lib.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "foundation/uKIVOLogger.h"
#include "platform/AsciiText.h"
#include "platform/ChildProcess.h"
#include "platform/Exception.h"
#include "platform/FolderTrust.h"
#include "platform/LockFile.h"
#include "platform/SystemCall.h"

namespace kivo::foundation {

using namespace kivo::platform;

namespace fs = std::filesystem;
using kivo::platform::TFolderHandle;
using kivo::platform::TLockFile;
using kivo::platform::TLockHolder;
using kivo::platform::TProcessHandle;

namespace {

std::string FileNamePart(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A process's path is the resolved one (/proc/<pid>/exe); a file named through a symbolic link
// (a program folder that is a link to a versioned folder) is compared by its resolved path too.
struct TFileToMatch {
  std::string given;
  std::string resolved;
  explicit TFileToMatch(const std::string& fileName) : given(fileName) {
    std::error_code ec;
    if (!fileName.empty() && fileName[0] == '/') {
      const auto r = fs::weakly_canonical(fileName, ec);
      if (!ec) resolved = r.string();
    }
  }
};

bool Matches(const std::string& entry, const TFileToMatch& file, bool fullPathCheck) {
  if (!fullPathCheck)
    return platform::SameIgnoringAsciiCase(FileNamePart(entry), FileNamePart(file.given));
  return platform::SameIgnoringAsciiCase(entry, file.given) ||
         (!file.resolved.empty() && platform::SameIgnoringAsciiCase(entry, file.resolved));
}

// Reaps a child started without waiting, so it never lingers as a zombie.
void ReapInBackground(pid_t pid) {
  std::thread([pid] { platform::WaitForExit(pid); }).detach();
}

bool SpawnDetached(std::vector<std::string> argv, const std::string& startDir) {
  platform::TSpawnOptions o;
  o.Argv = std::move(argv);
  o.WorkDir = startDir;
  o.NewSession = true;
  int error = 0;
  const auto pid = platform::Spawn(o, error);
  if (!pid) {
    KIVOLog().SendValue("SpawnError", error);
    return false;
  }
  ReapInBackground(*pid);
  return true;
}

bool LooksLikeUrl(const std::string& s) {
  const auto colon = s.find(':');
  if (colon == std::string::npos || colon < 2) return false;  // "C:" is no scheme
  for (size_t i = 0; i < colon; ++i) {
    const char c = s[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

std::string LockFileName(const std::string& name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "cvfax-";
  for (unsigned char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out + ".lock";
}

// The lock folder's path (created when missing), not yet judged.
fs::path LockFolderPath() {
  fs::path dir;
  const bool root = geteuid() == 0;
  if (const char* d = std::getenv("CVFAX_LOCK_DIR"); d && *d)
    dir = d;
  else if (root)
    dir = "/run/cvfax";
  else if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run)
    dir = fs::path(run) / "cvfax";
  else
    dir = fs::temp_directory_path() / ("cvfax-" + std::to_string(geteuid()));
  // Created for this user alone to write in; one that anyone else could write in, or that lies
  // in a folder others can change, is refused (the state folder's rule), so no other user can
  // take a program's lock or put something in its place.
  if (mkdir(dir.c_str(), root ? 0755 : 0700) == 0) chmod(dir.c_str(), root ? 0755 : 0700);
  return dir;
}

// The lock folder, judged as SemaphoreDirectory judges it and held open: the lock file is opened
// through it.
TFolderHandle OpenLockFolder(fs::path& dir) {
  dir = LockFolderPath();
  return platform::OpenTrustedFolderItself(dir, "Refusing the lock folder");
}

constexpr const char* kLockNoun = "single-instance lock";

// The named lock taken (how: LOCK_EX or LOCK_SH) without waiting, or waiting up to `limit`,
// through a lock file only this user can open (platform/LockFile.h); an empty object when another
// process holds it, with the holders named. Any other failure raises naming the path.
TLockFile TakeNamedLock(const std::string& name, int how, std::vector<TLockHolder>& holders,
                        fs::path& path,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(0)) {
  fs::path dir;
  const auto folder = OpenLockFolder(dir);
  path = dir / LockFileName(name);
  return TLockFile::Take(folder.Fd(), dir, LockFileName(name), how, limit, holders, kLockNoun);
}

// How long a start waits for looks at its lock (IsAppRunning's shared holds, a moment each).
constexpr std::chrono::milliseconds kLookWait{1000};

}  // namespace

TKIVOProcessesLibSemaphore::~TKIVOProcessesLibSemaphore() {
  if (Handle >= 0) close(Handle);
}

std::vector<std::string> KIVOProcessesLib::SplitCommandLine(const std::string& CmdLine) {
  std::vector<std::string> words;
  std::string cur;
  bool inWord = false;
  bool quoted = false;
  size_t i = 0;
  while (i < CmdLine.size()) {
    const char c = CmdLine[i];
    if (c == '\\') {
      size_t n = 0;
      while (i < CmdLine.size() && CmdLine[i] == '\\') ++n, ++i;
      if (i < CmdLine.size() && CmdLine[i] == '"') {
        cur.append(n / 2, '\\');
        if (n % 2) {
          cur += '"';
          ++i;
        }
      } else {
        cur.append(n, '\\');
      }
      inWord = true;
      continue;
    }
    if (c == '"') {
      quoted = !quoted;
      inWord = true;
      ++i;
      continue;
    }
    if ((c == ' ' || c == '\t') && !quoted) {
      if (inWord) words.push_back(cur);
      cur.clear();
      inWord = false;
      ++i;
      continue;
    }
    cur += c;
    inWord = true;
    ++i;
  }
  if (inWord) words.push_back(cur);
  return words;
}

bool KIVOProcessesLib::CreateProcessAndWait(const std::string& CmdLine, int Visibility,
                                            std::uint32_t& RetVal) {
  return CreateProcessAndWait(SplitCommandLine(CmdLine), Visibility, RetVal);
}

// The process start of both waits: standard input from /dev/null, output discarded for
// SW_HIDE; std::nullopt with the system error in RetVal when it cannot be started.
std::optional<pid_t> KIVOProcessesLib::StartToWaitFor(const std::vector<std::string>& Argv,
                                                      int Visibility, std::uint32_t& RetVal) {
  platform::TSpawnOptions o;
  o.Argv = Argv;
  o.NullOutput = Visibility == SW_HIDE;
  int error = 0;
  const auto pid = platform::Spawn(o, error);
  if (!pid) RetVal = static_cast<std::uint32_t>(error);
  return pid;
}

bool KIVOProcessesLib::CreateProcessAndWait(const std::vector<std::string>& Argv, int Visibility,
                                            std::uint32_t& RetVal) {
  const auto pid = StartToWaitFor(Argv, Visibility, RetVal);
  if (!pid) return false;
  RetVal = static_cast<std::uint32_t>(platform::WaitForExit(*pid));
  return true;
}

bool KIVOProcessesLib::CreateProcessAndWait(const std::vector<std::string>& Argv, int Visibility,
                                            std::uint32_t& RetVal,
                                            std::chrono::milliseconds TimeLimit,
                                            const std::function<void()>& WhileWaiting,
                                            bool& TimedOut) {
  TimedOut = false;
  const auto pid = StartToWaitFor(Argv, Visibility, RetVal);
  if (!pid) return false;
  // The one bounded wait for a child: only its end (or a wait that fails: no child of ours) ends
  // it before the limit.
  auto code = platform::WaitForExitWithin(*pid, TimeLimit, WhileWaiting);
  if (!code) {
    // Killed and reaped within a bound: a child in an uninterruptible sleep (a hung disk) is left
    // to the reaper and the caller goes on; it ends by the kill it was sent.
    TimedOut = true;
    code = platform::KillChild(*pid).value_or(128 + SIGKILL);
  }
  RetVal = static_cast<std::uint32_t>(*code);
  return true;
}

bool KIVOProcessesLib::RunExecutable(int /*Handle*/, const std::string& ExeName,
                                     const std::string& Params, const std::string& StartDir,
                                     int /*ShowCmd*/) {
  if (ExeName.empty()) return false;
  if (LooksLikeUrl(ExeName)) return SpawnDetached({"xdg-open", ExeName}, StartDir);
  fs::path target = ExeName;
  if (target.is_relative() && !StartDir.empty()) target = fs::path(StartDir) / target;
  // A name starting with "-" must reach the program as a file, not an option.
  std::string arg = target.string();
  if (!arg.empty() && arg[0] == '-') arg = "./" + arg;
  std::error_code ec;
  if (fs::is_regular_file(target, ec) && access(target.c_str(), X_OK) == 0) {
    std::vector<std::string> argv{arg};
    for (auto& w : SplitCommandLine(Params)) argv.push_back(std::move(w));
    return SpawnDetached(std::move(argv), StartDir);
  }
  if (!fs::exists(target, ec)) return false;
  return SpawnDetached({"xdg-open", arg}, StartDir);
}

void KIVOProcessesLib::OpenWebsite(int Handle, const std::string& URL) {
  RunExecutable(Handle, URL, "", "", SW_SHOW);
}

void KIVOProcessesLib::OpenWebsite(const std::string& URL) {
  OpenWebsite(0, URL);
}

bool KIVOProcessesLib::GetProcessList(TKIVOProcessList& ResultList, bool FullPathCheck) {
  ResultList.clear();
  std::error_code ec;
  if (!fs::is_directory("/proc", ec)) return false;
  ResultList.push_back({"System Idle Process", 0});
  for (const pid_t pid : platform::ListProcessIds()) {
    const std::string path = platform::ProcessExePath(pid);
    if (path.empty()) continue;
    ResultList.push_back(
        {FullPathCheck ? path : FileNamePart(path), static_cast<std::uint32_t>(pid)});
  }
  return true;
}

bool KIVOProcessesLib::GetProcessListSpecific(const std::string& SpecificProcess,
                                              TKIVOProcessList& ResultList, bool FullPathCheck) {
  ResultList.clear();
  TKIVOProcessList all;
  const bool ok = GetProcessList(all, FullPathCheck);
  const TFileToMatch file(SpecificProcess);
  for (const auto& e : all)
    if (Matches(e.Name, file, FullPathCheck)) ResultList.push_back({e.Name, 0});
  return ok;
}

bool KIVOProcessesLib::IsProcessRunning(const std::string& FileName, bool FullPathCheck) {
  TKIVOProcessList all;
  GetProcessList(all, true);
  const TFileToMatch file(FileName);
  for (const auto& e : all)
    if (Matches(e.Name, file, FullPathCheck)) return true;
  return false;
}

bool KIVOProcessesLib::TerminateProcess(const std::string& FileName, bool FullPathCheck) {
  return TerminateProcess(FileName, FullPathCheck, TerminateGracePeriod);
}

bool KIVOProcessesLib::TerminateProcess(const std::string& FileName, bool FullPathCheck,
                                        std::chrono::milliseconds GracePeriod) {
  KIVO_TRACE("KIVOProcessesLib.TerminateProcess");
  auto& log = KIVOLog();
  log.SendValue("FileName", FileName);
  log.SendValue("FullPathCheck", FullPathCheck);
  try {
    TKIVOProcessList all;
    GetProcessList(all, true);
    const pid_t self = getpid();
    const pid_t parent = getppid();
    bool found = false;
    const TFileToMatch file(FileName);
    for (const auto& e : all) {
      if (e.ProcessID == 0 || !Matches(e.Name, file, FullPathCheck)) continue;
      const auto pid = static_cast<pid_t>(e.ProcessID);
      log.Send("Found process: " + e.Name);
      log.SendValue("ProcessID", e.ProcessID);
      if (pid == 1 || pid == self || pid == parent) {
        log.SendWarning("Not ending process " + std::to_string(pid) +
                        ": it is the init process, this process or its parent");
        continue;
      }
      int error = 0;
      auto handle = TProcessHandle::Open(pid, error);
      // The ID is checked again through the handle: a process that ended after the list was made
      // may have passed its ID on, and the newcomer is not ours to end.
      bool waitFailed = !handle || platform::ProcessExePath(pid) != e.Name;
      TProcessHandle::TWaitResult result = TProcessHandle::TWaitResult::Failed;
      if (!waitFailed) {
        if (!handle->Signal(SIGTERM, error)) {
          waitFailed = true;
        } else {
          const auto grace = std::min(GracePeriod, TerminateWaitLimit);
          result = handle->WaitForEnd(grace);
          if (result == TProcessHandle::TWaitResult::TimedOut) {
            handle->Signal(SIGKILL, error);
            result = handle->WaitForEnd(TerminateWaitLimit - grace);
          }
        }
      }
      if (waitFailed || result == TProcessHandle::TWaitResult::Failed) {
        log.Send("Received WAIT_FAILED - assuming process terminated quickly");
      } else if (result == TProcessHandle::TWaitResult::Ended) {
        log.Send("Received WAIT_OBJECT_0");
      } else {
        throw Exception("Received timeout waiting on TerminateProcess for " + FileName);
      }
      found = true;
    }
    return found;
  } catch (const std::exception& ex) {
    log.SendException(ex);
    throw;
  }
}

fs::path KIVOProcessesLib::SemaphoreDirectory() {
  fs::path dir = LockFolderPath();
  platform::OpenTrustedFolderItself(dir, "Refusing the lock folder");
  return dir;
}

std::unique_ptr<TKIVOProcessesLibSemaphore> KIVOProcessesLib::RegisterAppRunning(
    const std::string& SemaphoreName) {
  auto sem = std::make_unique<TKIVOProcessesLibSemaphore>();
  std::vector<TLockHolder> holders;
  fs::path path;
  auto lock = TakeNamedLock(SemaphoreName, LOCK_EX, holders, path);
  // Held only by this user's looks (or let go before its holders could be named): asked again,
  // waiting for the looks to end, up to a limit.
  if (!lock && std::all_of(holders.begin(), holders.end(),
                           [](const TLockHolder& h) { return h.Shared && h.Uid == geteuid(); }))
    lock = TakeNamedLock(SemaphoreName, LOCK_EX, holders, path, kLookWait);
  if (!lock) {
    // Only a process of this program's user is another instance; a lock of anyone else's is an
    // error that names them (a lock file only this user can open cannot normally be theirs).
    if (HeldByAnotherUser(holders))
      throw Exception("The " + std::string(kLockNoun) + " " + path.string() + " is held by " +
                      DescribeLockHolders(holders) + ", not by a process of user " +
                      std::to_string(geteuid()));
    throw ESemaphoreExists("Semaphore already exists: " + SemaphoreName);
  }
  sem->Handle = lock.Release();
  return sem;
}

bool KIVOProcessesLib::IsAppRunning(const std::string& SemaphoreName) {
  // Answers, never raises; RegisterAppRunning says what is wrong with the same lock.
  try {
    // A shared probe: two processes asking at once do not see each other as the holder. Only a
    // process of this user counts as running.
    std::vector<TLockHolder> holders;
    fs::path path;
    const auto lock = TakeNamedLock(SemaphoreName, LOCK_SH, holders, path);
    return !lock && !HeldByAnotherUser(holders);
  } catch (const Exception&) {
    return false;
  }
}

bool KIVOProcessesLib::HoldsAppRunning(const std::string& SemaphoreName, int Fd) {
  try {
    struct stat fdSt {
    }, pathSt{};
    fs::path dir;
    const auto folder = OpenLockFolder(dir);
    if (fstat(Fd, &fdSt) != 0 || fstatat(folder.Fd(), LockFileName(SemaphoreName).c_str(), &pathSt,
                                         AT_SYMLINK_NOFOLLOW) != 0)
      return false;
    if (!platform::IsPrivateLockFile(fdSt) || fdSt.st_dev != pathSt.st_dev ||
        fdSt.st_ino != pathSt.st_ino)
      return false;
    return flock(Fd, LOCK_EX | LOCK_NB) == 0;
  } catch (const Exception&) {
    return false;
  }
}

void KIVOProcessesLib::UnregisterAppRunning(TKIVOProcessesLibSemaphore& Semaphore) {
  if (Semaphore.Handle >= 0) close(Semaphore.Handle);
  Semaphore.Handle = -1;
}

bool KIVOProcessesLib::IsCurrentProcessRunAsAdmin() {
  return geteuid() == 0;
}

}  // namespace kivo::foundation
