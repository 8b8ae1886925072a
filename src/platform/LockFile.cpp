#include "platform/LockFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/ChildProcess.h"
#include "platform/Exception.h"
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

// A new private lock file of `owner` put in the place of `name`: made under a name of its own
// beside it (given to `owner` before it has a name others look for), then linked in where there
// is none (`replacing` null: never over a file that appeared meanwhile), or renamed over the file
// `replacing` describes, so that the name always names a lock file. A name that no longer leads
// to that file is left alone: another taker replaced it first.
void PutLockFile(int folderFd, const fs::path& folderPath, const std::string& name,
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
      if (error == EEXIST) return;
    } else {
      struct stat now {};
      if (::fstatat(folderFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
          now.st_dev != replacing->st_dev || now.st_ino != replacing->st_ino) {
        ::unlinkat(folderFd, temporary.c_str(), 0);
        return;
      }
      error = CallError(::renameat(folderFd, temporary.c_str(), folderFd, name.c_str()));
      if (error) ::unlinkat(folderFd, temporary.c_str(), 0);
    }
    if (error) throw failed(error);
    return;
  }
  throw Exception(fmt::format("Cannot {} the {} {}: no free name", replacing ? "replace" : "make",
                              noun, shown.native()));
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
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(2);
  const uid_t self = ::geteuid();
  // Whose hold on a file others could open is a writer's, waited for as any lock.
  const auto writer = [&](const TLockHolder& h) {
    return h.Uid && (*h.Uid == self || *h.Uid == owner.Uid || (owner.RootWrites && *h.Uid == 0));
  };
  // A replaced file is opened anew; a file replaced again and again (never by this user's own
  // programs, which replace it once) ends the attempt.
  int replaced = 0;
  for (;;) {
    // Never through a link, never waiting on a pipe or device someone put in its place. A file of
    // another owner is made whole beside its name first, so no one ever opens one of the wrong
    // owner.
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    const int fd = owner.Uid == self ? ::openat(folderFd, name.c_str(), flags | O_CREAT, 0600)
                                     : ::openat(folderFd, name.c_str(), flags);
    const int openError = CallError(fd);
    TLockFile lock(fd);
    if (openError) {
      if (openError == EISDIR || openError == ELOOP || openError == ENXIO)
        throw Exception(fmt::format("The {} {} is not a regular file", noun, shown.native()));
      if (openError == ENOENT && owner.Uid != self) {
        PutLockFile(folderFd, folderPath, name, noun, owner.Uid, nullptr);
        continue;
      }
      throw Exception(
          fmt::format("Cannot open the {} {}: {}", noun, shown.native(), ErrorText(openError)));
    }
    struct stat st {};
    if (::fstat(lock.fd_, &st) != 0 || !S_ISREG(st.st_mode))
      throw Exception(fmt::format("The {} {} is not a regular file", noun, shown.native()));
    if (!IsPrivateLockFile(st, owner.Uid)) {
      // Others may have opened it: a new one takes its place, unless a writer holds it (then it
      // is waited for as any lock; its holder replaces it next time). The file is replaced while
      // it is held here, so no other taker replaces it at the same time.
      bool replace = ::flock(lock.fd_, LOCK_EX | LOCK_NB) == 0;
      if (!replace) {
        const auto others = LockHolders(lock.fd_);
        replace = !others.empty() && std::all_of(others.begin(), others.end(), [&](const auto& h) {
          return h.Uid && !writer(h);
        });
      }
      if (replace) {
        if (++replaced > 10)
          throw Exception(fmt::format("Cannot take the {} {}: it is replaced again and again", noun,
                                      shown.native()));
        PutLockFile(folderFd, folderPath, name, noun, owner.Uid, &st);
        continue;
      }
    }
    const int error = CallError(::flock(lock.fd_, how | LOCK_NB));
    if (error == 0) {
      // The name must still lead to the file locked: one replaced meanwhile is opened anew.
      struct stat now {};
      if (::fstatat(folderFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
          now.st_dev == st.st_dev && now.st_ino == st.st_ino)
        return lock;
      continue;
    }
    if (error == EINTR) continue;
    if (error != EWOULDBLOCK)
      throw Exception(
          fmt::format("Cannot take the {} {}: {}", noun, shown.native(), ErrorText(error)));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      holders = LockHolders(lock.fd_);
      return TLockFile();
    }
    lock = TLockFile();
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace kivo::platform
