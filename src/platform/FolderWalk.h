#pragma once
// One way down to a folder: one name at a time, each opened relative to the folder before it, so
// that no one can swap a folder on the way between a check and its use; a link is refused unless
// the rules follow it, and every step is judged when the rules ask.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kivo::platform {

// An open folder descriptor, closed with the object.
class TFolderHandle {
 public:
  explicit TFolderHandle(int fd = -1) : fd_(fd) {}
  TFolderHandle(TFolderHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TFolderHandle& operator=(TFolderHandle&& other) noexcept;
  TFolderHandle(const TFolderHandle&) = delete;
  TFolderHandle& operator=(const TFolderHandle&) = delete;
  ~TFolderHandle();
  int Fd() const { return fd_; }
  // The descriptor, now the caller's to close.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// What WalkFolders does at each step.
struct TFolderWalkRules {
  // A link on the way is refused (ELOOP or ENOTDIR, as O_NOFOLLOW answers) unless this is set:
  // then it is followed when it belongs to root or this user, at most 40, as the system would.
  bool FollowOwnLinks = false;
  // Every folder passed must be one that only root and this user can change (a sticky folder
  // writable by all, as /tmp, lets each user move only their own), and the folder reached must
  // be trusted (UntrustedReason in platform/FolderTrust.h).
  bool Judge = false;
  // A missing folder is made (mode MakeMode, less the umask); with FlushMade its name is flushed
  // in its parent before the walk goes on, so that a power cut cannot lose it; OnMade hears the
  // path of each one made, as walked.
  bool Make = false;
  mode_t MakeMode = 0755;
  bool FlushMade = false;
  std::function<void(const std::filesystem::path&)> OnMade;
};

// Why a walk stopped.
struct TFolderWalkFailure {
  std::filesystem::path Where;  // the folder or name it stopped at, as walked
  std::string Name;             // the name of the step that failed ("" before the first)
  int Error = 0;                // errno of the call that failed; 0 when a rule refused the step
  std::string Reason;           // the rule's reason, when a rule refused it
  bool Making = false;          // the call that failed made the folder or flushed its name
};

struct TFolderWalk {
  TFolderHandle Folder;  // open for reading, when the walk reached it
  std::optional<TFolderWalkFailure> Failure;
};

// Walks down to Path: an absolute one from "/", a relative one below the folder Start, which the
// walk never leaves (".." is refused there; from "/" it goes back up to a folder already passed).
// An empty part (a trailing "/") and "." name the folder before them.
TFolderWalk WalkFolders(int Start, const std::filesystem::path& Path,
                        const TFolderWalkRules& Rules);

}  // namespace kivo::platform
