#pragma once
// Another local user for the tests that run as root: user and group 65534 (nobody), reached
// through setpriv without supplementary groups, as any unprivileged account on the machine.
#include <sys/types.h>

#include <filesystem>

namespace kivo {

namespace testsupport {

inline constexpr uid_t kOtherUser = 65534;

// A process of the other user that holds a flock on `file` (flock(1), which opens it for reading
// only, as any user may open a file others can read) until the object ends it with its whole
// session. The file must be reachable by that user. Holds() waits until the lock is held, or the
// process has given up (the file is not theirs to open, or it is locked): then false.
// With `takerGone`, once the lock is held the process that took it ends (SIGKILL) while the
// child it forked keeps the locked descriptor: the lock stays held, and the holder /proc/locks
// names is a process that has ended. Pid() is then that ended process's number.
class TOtherUsersLock {
 public:
  explicit TOtherUsersLock(const std::filesystem::path& file, bool takerGone = false);
  ~TOtherUsersLock();
  TOtherUsersLock(const TOtherUsersLock&) = delete;
  TOtherUsersLock& operator=(const TOtherUsersLock&) = delete;
  bool Holds();
  pid_t Pid() const { return pid_ > 0 ? pid_ : gone_; }

 private:
  std::filesystem::path markers_;
  bool takerGone_ = false;
  pid_t pid_ = -1;
  pid_t gone_ = -1;  // the taker that has ended; its process group holds the lock
};

// A process of this test's own user (root in CI) that holds a flock on `file` the same way: a
// program of the same user frozen while it held a lock. Holds() as above.
class TOwnUsersLock {
 public:
  explicit TOwnUsersLock(const std::filesystem::path& file);
  ~TOwnUsersLock();
  TOwnUsersLock(const TOwnUsersLock&) = delete;
  TOwnUsersLock& operator=(const TOwnUsersLock&) = delete;
  bool Holds();
  pid_t Pid() const { return pid_; }

 private:
  std::filesystem::path markers_;
  pid_t pid_ = -1;
};

}  // namespace testsupport

}  // namespace kivo
