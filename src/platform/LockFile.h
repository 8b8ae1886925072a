#pragma once
// Lock files that only this program's user can open. flock needs no more than a descriptor open
// for reading, so a lock file that others can read is a lock anyone can hold, and hold for ever.
// A lock file here is a regular file of this process's effective user with mode 0600, in a folder
// that only root and this user can write in (the caller judges the folder, FolderTrust.h); a file
// in its place that others may have opened (another user's, or one that group or others may read
// or write, as older versions made them: 0644, the spool's 0640) is replaced by a new one, unless a
// live process of this user (or of the owner the caller names) provably holds it: one that still
// runs and has the file open. A holder whose process has ended (it forked, and a child keeps the
// descriptor) or that runs as another user holds nothing. Such a file is replaced in turns, under a
// private sibling lock file (`<name>.turn`), so two takers never both replace it.
// Every wait for a lock has a limit: a blocking flock, so the lock is had the moment its holder
// lets it go, cut short at the limit (a timer signal of the waiting thread's, SIGRTMIN+6, whose
// handler does nothing). A lock that is not had within it names its holders.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kivo::platform {

// A process that holds a lock on a file.
struct TLockHolder {
  pid_t Pid = 0;
  std::optional<uid_t> Uid;  // its effective user, when it can be read
  std::string Program;       // its executable (or its command name), when it can be read
  bool Shared = false;       // a shared hold (LOCK_SH), as a look at a lock takes
};

// The processes that hold a lock on the open file `fd` (/proc/locks); empty when none can be
// named (the list cannot be read, or the lock is gone).
std::vector<TLockHolder> LockHolders(int fd);

// "process 123 (/usr/bin/flock) of user 65534", holders joined by ", "; "a process that cannot
// be named" for none.
std::string DescribeLockHolders(const std::vector<TLockHolder>& holders);

// True when one of the holders is known to run as another user than this process's effective
// user.
bool HeldByAnotherUser(const std::vector<TLockHolder>& holders);

// Whose a lock file is. By default this process's effective user's, and only a hold of that user's
// is waited for on a lock file others could open.
struct TLockFileOwner {
  uid_t Uid = ::geteuid();  // the lock file belongs to this user, mode 0600
  bool RootWrites = false;  // root's programs write the folder too: a hold of root's is waited for
};

// A held lock: the open lock file, closed (and so released) with the object.
class TLockFile {
 public:
  TLockFile() = default;
  TLockFile(TLockFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TLockFile& operator=(TLockFile&& other) noexcept;
  TLockFile(const TLockFile&) = delete;
  TLockFile& operator=(const TLockFile&) = delete;
  ~TLockFile();

  int Fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // The descriptor, now the caller's to close.
  int Release();

  // Takes the lock file `name` in the open folder `folderFd` (`folderPath` names it in messages),
  // made 0600 when missing, with flock `how` (LOCK_EX or LOCK_SH): at once, or waiting for at
  // most `limit` (the one try after this taker made or replaced the file aside; a name that others
  // keep replacing is tried again only within the limit). An empty object when others hold it past
  // the limit, with `holders` named.
  // Raises Exception for a lock that cannot be taken at all, naming `noun` and the path: "Cannot
  // open the <noun> <path>: <reason>", "The <noun> <path> is not a regular file", "Cannot take the
  // <noun> <path>: <reason>".
  // With `owner`, the lock file belongs to owner.Uid (made by root in that user's name, root's
  // programs being the only others that can open it), and a live hold by owner.Uid, by this
  // process's user or, with owner.RootWrites, by root is waited for; any other hold on a file
  // others could open is no lock, and the file is replaced.
  static TLockFile Take(int folderFd, const std::filesystem::path& folderPath,
                        const std::string& name, int how, std::chrono::milliseconds limit,
                        std::vector<TLockHolder>& holders, const std::string& noun,
                        const TLockFileOwner& owner = {});

 private:
  explicit TLockFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Whether a lock file with this status is one that only this process's user can open: a regular
// file of its effective user that group and others may neither read nor write.
bool IsPrivateLockFile(const struct stat& st);
// The same for a lock file of the user `owner`.
bool IsPrivateLockFile(const struct stat& st, uid_t owner);

}  // namespace kivo::platform
