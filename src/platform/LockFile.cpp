#include "platform/LockFile.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "platform/ChildProcess.h"
#include "platform/Exception.h"
#include "platform/FolderListing.h"
#include "platform/SystemCall.h"

namespace kivo::platform {

namespace fs = std::filesystem;

namespace {

std::optional<uid_t> ProcessUid(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    unsigned long real = 0, effective = 0;
    if (fields >> real >> effective) return static_cast<uid_t>(effective);
  }
  return std::nullopt;
}

std::string ProcessProgram(pid_t pid) {
  std::string program = ProcessExePath(pid);
  if (!program.empty()) return program;
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::getline(in, program);
  return program;
}

// The signal that ends a wait for a lock at its limit: a timer of the waiting thread sends it to
// that thread alone, and its handler, installed without SA_RESTART, does nothing, so the wait
// ends with EINTR.
int WakeSignal() {
  return SIGRTMIN + 6;
}

void IgnoreWake(int) {}

void InstallWakeHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = IgnoreWake;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    CheckedCall(::sigaction(WakeSignal(), &sa, nullptr), "sigaction",
                "Cannot set up the limited wait for a lock");
  });
}

// flock(fd, how) waiting until `deadline` at most: a blocking flock, so the lock is had the moment
// its holder lets it go, cut short at the deadline by a timer of this thread. The timer fires at
// the deadline and every 5 ms after it, so a signal that comes just before the flock starts is
// followed by one that ends it. 0 when had, EWOULDBLOCK when still held at the deadline, or the
// error.
int FlockUntil(int fd, int how, std::chrono::steady_clock::time_point deadline) {
  int error = CallError(::flock(fd, how | LOCK_NB));
  if (error != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return error;
  InstallWakeHandler();
  const int signal = WakeSignal();
  sigset_t wake, old;
  sigemptyset(&wake);
  sigaddset(&wake, signal);
  // A thread that blocks every signal (as threads started for a channel do) takes it for the wait.
  if (const int e = ::pthread_sigmask(SIG_UNBLOCK, &wake, &old)) return e;
  struct sigevent event {};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = signal;
  event._sigev_un._tid = static_cast<pid_t>(::gettid());
  timer_t timer{};
  if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) {
    error = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return error;
  }
  const auto since = deadline.time_since_epoch();  // steady_clock is CLOCK_MONOTONIC
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  struct itimerspec at {};
  at.it_value.tv_sec = static_cast<time_t>(seconds.count());
  at.it_value.tv_nsec = static_cast<long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
  at.it_interval.tv_nsec = 5'000'000;
  if (::timer_settime(timer, TIMER_ABSTIME, &at, nullptr) != 0) {
    error = errno;
  } else {
    for (;;) {
      error = CallError(::flock(fd, how));
      if (error != EINTR) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        error = CallError(::flock(fd, how | LOCK_NB));  // one last look, let go just now or not
        break;
      }
    }
  }
  ::timer_delete(timer);
  // A signal of the timer's not yet handled is handled here, while it is still let through.
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return error;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the process `pid` has the file `st` open. The pid /proc/locks names is the process that
// took the lock, which may have ended while a child it forked keeps the descriptor (and a new
// process may have its number). A list of descriptors that may not be read (another user's
// process, for a taker that is not root) does not disprove it; a process that is gone does.
bool HasFileOpen(pid_t pid, const struct stat& st) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  std::optional<std::vector<TFolderEntry>> fds;
  try {
    fds = FolderEntriesAt(AT_FDCWD, folder);
  } catch (const ESystemCallFailed&) {
    return true;  // not to be read (another user's process): no proof that it holds nothing
  }
  if (!fds) return false;  // the process has ended
  for (const auto& entry : *fds) {
    struct stat open {};
    if (::stat((folder + "/" + entry.Name).c_str(), &open) == 0 && SameFile(open, st)) return true;
  }
  return false;
}

// A new private lock file of `owner` put in the place of `name`: made under a name of its own
// beside it (given to `owner` before it has a name others look for), then linked in where there
// is none (`replacing` null: never over a file that appeared meanwhile), or renamed over the file
// `replacing` describes, so that the name always names a lock file. A name that no longer leads
// to that file is left alone: another taker replaced it first. True when this call put the file
// in place.
bool PutLockFile(int folderFd, const fs::path& folderPath, const std::string& name,
                 const std::string& noun, uid_t owner, const struct stat* replacing) {
  static thread_local std::mt19937 random{std::random_device{}()};
  const fs::path shown = folderPath / name;
  const auto failed = [&](int error) {
    return Exception(fmt::format("Cannot {} the {} {}{}: {}", replacing ? "replace" : "make", noun,
                                 shown.native(), replacing ? ", which others could open" : "",
                                 ErrorText(error)));
  };
  for (int tries = 0; tries < 100; ++tries) {
    const std::string temporary = fmt::format("{}.{:06x}", name, random() & 0xffffff);
    const int fd = ::openat(folderFd, temporary.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (const int error = CallError(fd)) {
      if (error == EEXIST) continue;
      throw failed(error);
    }
    if (owner != ::geteuid()) {
      if (const int error = CallError(::fchown(fd, owner, static_cast<gid_t>(-1)))) {
        ::close(fd);
        ::unlinkat(folderFd, temporary.c_str(), 0);
        throw failed(error);
      }
    }
    ::close(fd);
    int error = 0;
    if (!replacing) {
      error = CallError(::linkat(folderFd, temporary.c_str(), folderFd, name.c_str(), 0));
      ::unlinkat(folderFd, temporary.c_str(), 0);
      if (error == EEXIST) return false;
    } else {
      struct stat now {};
      if (::fstatat(folderFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
          now.st_dev != replacing->st_dev || now.st_ino != replacing->st_ino) {
        ::unlinkat(folderFd, temporary.c_str(), 0);
        return false;
      }
      error = CallError(::renameat(folderFd, temporary.c_str(), folderFd, name.c_str()));
      if (error) ::unlinkat(folderFd, temporary.c_str(), 0);
    }
    if (error) throw failed(error);
    return true;
  }
  throw Exception(fmt::format("Cannot {} the {} {}: no free name", replacing ? "replace" : "make",
                              noun, shown.native()));
}

// Whether `name` in the folder still leads to the file `st`.
bool NameLeadsTo(int folderFd, const std::string& name, const struct stat& st) {
  struct stat now {};
  return ::fstatat(folderFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(now, st);
}

// Opens the lock file `name` (made 0600 for `owner` when missing): never through a link, never
// waiting on a pipe or device someone put in its place. A file of another owner is made whole
// beside its name first, so no one ever opens one of the wrong owner. -1 when it had to be made
// by another owner's file put in place (`made` tells whether this call made it): open it again.
int OpenLockFile(int folderFd, const fs::path& folderPath, const std::string& name,
                 const std::string& noun, uid_t owner, bool& made) {
  const fs::path shown = folderPath / name;
  made = false;
  const uid_t self = ::geteuid();
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  const int fd = owner == self ? ::openat(folderFd, name.c_str(), flags | O_CREAT, 0600)
                               : ::openat(folderFd, name.c_str(), flags);
  const int openError = CallError(fd);
  if (!openError) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      throw Exception(fmt::format("The {} {} is not a regular file", noun, shown.native()));
    }
    return fd;
  }
  if (openError == EISDIR || openError == ELOOP || openError == ENXIO)
    throw Exception(fmt::format("The {} {} is not a regular file", noun, shown.native()));
  if (openError == ENOENT && owner != self) {
    made = PutLockFile(folderFd, folderPath, name, noun, owner, nullptr);
    return -1;
  }
  throw Exception(
      fmt::format("Cannot open the {} {}: {}", noun, shown.native(), ErrorText(openError)));
}

// The processes that hold the lock file `name` now, for a taker that gives up without it open.
std::vector<TLockHolder> HoldersOfName(int folderFd, const std::string& name) {
  const int fd = ::openat(folderFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {};
  auto holders = LockHolders(fd);
  ::close(fd);
  return holders;
}

}  // namespace

bool IsPrivateLockFile(const struct stat& st) {
  return IsPrivateLockFile(st, ::geteuid());
}

bool IsPrivateLockFile(const struct stat& st, uid_t owner) {
  return S_ISREG(st.st_mode) && st.st_uid == owner && (st.st_mode & 077) == 0;
}

std::vector<TLockHolder> LockHolders(int fd) {
  std::vector<TLockHolder> holders;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return holders;
  const std::string file = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev),
                                       static_cast<unsigned long long>(st.st_ino));
  // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:10953185 0 EOF"; a waiter's line has "->" after the
  // number and holds nothing.
  std::ifstream in("/proc/locks");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string number, type, kind, access, pid, where;
    if (!(words >> number >> type) || type == "->") continue;
    if (!(words >> kind >> access >> pid >> where) || where != file) continue;
    TLockHolder h;
    try {
      h.Pid = static_cast<pid_t>(std::stol(pid));
    } catch (...) {
      continue;
    }
    if (h.Pid <= 0 || std::any_of(holders.begin(), holders.end(),
                                  [&](const TLockHolder& o) { return o.Pid == h.Pid; }))
      continue;
    h.Shared = access == "READ";
    h.Uid = ProcessUid(h.Pid);
    h.Program = ProcessProgram(h.Pid);
    holders.push_back(std::move(h));
  }
  return holders;
}

std::string DescribeLockHolders(const std::vector<TLockHolder>& holders) {
  if (holders.empty()) return "a process that cannot be named";
  std::string text;
  for (const auto& h : holders) {
    if (!text.empty()) text += ", ";
    text += fmt::format("process {}", h.Pid);
    if (!h.Program.empty()) text += fmt::format(" ({})", h.Program);
    if (h.Uid) text += fmt::format(" of user {}", *h.Uid);
  }
  return text;
}

bool HeldByAnotherUser(const std::vector<TLockHolder>& holders) {
  return std::any_of(holders.begin(), holders.end(),
                     [](const TLockHolder& h) { return h.Uid && *h.Uid != ::geteuid(); });
}

TLockFile& TLockFile::operator=(TLockFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

TLockFile::~TLockFile() {
  if (fd_ >= 0) ::close(fd_);
}

int TLockFile::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

TLockFile TLockFile::Take(int folderFd, const fs::path& folderPath, const std::string& name,
                          int how, std::chrono::milliseconds limit,
                          std::vector<TLockHolder>& holders, const std::string& noun,
                          const TLockFileOwner& owner) {
  holders.clear();
  const fs::path shown = folderPath / name;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + limit;
  const uid_t self = ::geteuid();
  // A hold on a file others could open is a writer's, and waited for as any lock, when a live
  // process of this user, of the owner or (owner.RootWrites) of root provably holds it: it still
  // runs and has the file open. Any other hold (another user's, or one whose taker has ended
  // while a child keeps its descriptor) is no lock, and the file is replaced.
  const auto heldByWriter = [&](int fd, const struct stat& st) {
    const auto others = LockHolders(fd);
    return std::any_of(others.begin(), others.end(), [&](const TLockHolder& h) {
      return h.Uid &&
             (*h.Uid == self || *h.Uid == owner.Uid || (owner.RootWrites && *h.Uid == 0)) &&
             HasFileOpen(h.Pid, st);
    });
  };
  // Such a file is judged, replaced, or taken as held, only by the taker whose turn it is: a
  // private lock file of the owner's beside it (`<name>.turn`, flock LOCK_EX, kept for the next
  // time), so that two takers never both replace it, nor one take the old file while another
  // puts a new one in its place. The turn is held for a few system calls; it is waited for up to
  // the limit, or for one second when the limit is shorter, and the end of its holder lets it go.
  const std::string turnName = name + ".turn";
  const auto turnDeadline = std::max(deadline, start + std::chrono::seconds(1));
  const auto takeTurn = [&]() -> TLockFile {
    for (int tries = 0; tries < 3; ++tries) {
      bool made = false;
      TLockFile turn(OpenLockFile(folderFd, folderPath, turnName, noun, owner.Uid, made));
      if (!turn) continue;
      struct stat st {};
      if (::fstat(turn.fd_, &st) != 0 || !IsPrivateLockFile(st, owner.Uid))
        throw Exception(fmt::format("Cannot take the {} {}: {} is not a private lock file", noun,
                                    shown.native(), (folderPath / turnName).native()));
      const int error = FlockUntil(turn.fd_, LOCK_EX, turnDeadline);
      if (error == EWOULDBLOCK) {
        holders = LockHolders(turn.fd_);
        return TLockFile();
      }
      if (error)
        throw Exception(fmt::format("Cannot take the {} {}: {}", noun,
                                    (folderPath / turnName).native(), ErrorText(error)));
      return turn;
    }
    throw Exception(fmt::format("Cannot take the {} {}: it is removed again and again", noun,
                                (folderPath / turnName).native()));
  };
  // The lock on `fd` waited for within the limit: true when had, false (its holders named) when
  // others still hold it at the limit.
  const auto waitForLock = [&](int fd) {
    const int error = FlockUntil(fd, how, deadline);
    if (error == EWOULDBLOCK) {
      holders = LockHolders(fd);
      return false;
    }
    if (error)
      throw Exception(
          fmt::format("Cannot take the {} {}: {}", noun, shown.native(), ErrorText(error)));
    return true;
  };
  // Every try after the first is made within the limit, but for the one that follows this
  // taker's own making or replacing of the file (a limit of 0 still takes the file it just put in
  // place); a file replaced again and again ends the attempt.
  int replaced = 0;
  bool owed = false;
  for (bool first = true;; first = false) {
    if (!first && !owed && std::chrono::steady_clock::now() >= deadline) {
      holders = HoldersOfName(folderFd, name);
      return TLockFile();
    }
    owed = false;
    bool made = false;
    TLockFile lock(OpenLockFile(folderFd, folderPath, name, noun, owner.Uid, made));
    if (!lock) {
      owed = made;
      continue;
    }
    struct stat st {};
    if (::fstat(lock.fd_, &st) != 0)
      throw Exception(fmt::format("The {} {} is not a regular file", noun, shown.native()));
    if (IsPrivateLockFile(st, owner.Uid)) {
      if (!waitForLock(lock.fd_)) return TLockFile();
      // The name must still lead to the file locked: one replaced meanwhile is opened anew.
      if (NameLeadsTo(folderFd, name, st)) return lock;
      continue;
    }
    // Others may have opened it.
    {
      const TLockFile turn = takeTurn();
      if (!turn) return TLockFile();
      if (!NameLeadsTo(folderFd, name, st)) continue;  // replaced by the taker before
      // Replaced while held here when free, so no one takes it meanwhile.
      if (::flock(lock.fd_, LOCK_EX | LOCK_NB) == 0 || !heldByWriter(lock.fd_, st)) {
        if (++replaced > 10)
          throw Exception(fmt::format("Cannot take the {} {}: it is replaced again and again", noun,
                                      shown.native()));
        owed = PutLockFile(folderFd, folderPath, name, noun, owner.Uid, &st);
        continue;
      }
    }
    // A writer holds it: waited for as any lock (its holder replaces it next time), and once had,
    // kept only if it is still the file the name leads to, judged in turn.
    if (!waitForLock(lock.fd_)) return TLockFile();
    const TLockFile turn = takeTurn();
    if (!turn) return TLockFile();
    if (NameLeadsTo(folderFd, name, st)) return lock;
  }
}

}  // namespace kivo::platform
