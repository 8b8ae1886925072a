#include "platform/FolderWalk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <vector>

#include "platform/FolderTrust.h"

namespace kivo::platform {

namespace fs = std::filesystem;

TFolderHandle& TFolderHandle::operator=(TFolderHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

TFolderHandle::~TFolderHandle() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// A folder on the way to a trusted one: nobody but root and this user can rename or replace
// what is in it. A sticky folder writable by all (/tmp) lets each user move only their own.
std::optional<std::string> UnsafeParentReason(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return "it is not a folder";
  if (st.st_uid != 0 && st.st_uid != ::geteuid())
    return "it belongs to user " + std::to_string(st.st_uid) + ", not to root";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
    return "others can change it: it is writable by group or others";
  return std::nullopt;
}

std::optional<std::string> UnsafeLinkReason(const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid())
    return "it is a link of user " + std::to_string(st.st_uid) + ", not of root";
  return std::nullopt;
}

// The parts of a path as the system walks them: "" (a trailing "/") and "." name the folder
// they follow, so they are left out; ".." is kept, since after a link it is not what it seems.
void PushParts(std::deque<std::string>& todo, const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path())
    if (!part.empty() && part != ".") parts.push_back(part.string());
  todo.insert(todo.begin(), parts.begin(), parts.end());
}

}  // namespace

TFolderWalk WalkFolders(int Start, const fs::path& Path, const TFolderWalkRules& Rules) {
  constexpr int kMaxLinks = 40;  // as the system's own limit
  TFolderWalk walk;
  const bool fromRoot = Path.is_absolute();
  TFolderHandle current;
  fs::path walked;
  std::string name;
  struct stat st {};
  const auto fail = [&](const fs::path& where, int error, std::string reason = {},
                        bool making = false) {
    walk.Failure = TFolderWalkFailure{where, name, error, std::move(reason), making};
    return std::move(walk);
  };
  // Steps are opened for reading where a link needs no look first (one call a step, a link
  // answering ELOOP); a walk that may follow links looks at each name and opens only a path.
  const int stepFlags = (Rules.FollowOwnLinks ? O_PATH : O_RDONLY) | O_DIRECTORY | O_CLOEXEC;
  const auto restart = [&] {
    current = TFolderHandle(::open("/", stepFlags));
    walked = "/";
    return current.Fd() >= 0 && ::fstat(current.Fd(), &st) == 0;
  };
  if (fromRoot) {
    if (!restart()) return fail(walked, errno);
  } else {
    current = TFolderHandle(::fcntl(Start, F_DUPFD_CLOEXEC, 0));
    if (current.Fd() < 0 || ::fstat(current.Fd(), &st) != 0) return fail(walked, errno);
  }
  std::deque<std::string> todo;
  PushParts(todo, Path);
  int links = 0;
  while (!todo.empty()) {
    name = todo.front();
    todo.pop_front();
    if (name == "..") {
      if (!fromRoot) return fail(walked, EACCES, "it leads out of the folder");
      // Back to a folder already passed on the way from "/", so already judged.
      TFolderHandle up(::openat(current.Fd(), "..", stepFlags));
      if (up.Fd() < 0 || ::fstat(up.Fd(), &st) != 0) return fail(walked, errno);
      current = std::move(up);
      walked = walked.parent_path();
      continue;
    }
    if (Rules.Judge)
      if (auto why = UnsafeParentReason(st)) return fail(walked, 0, *why);
    const fs::path next = walked / name;
    const auto make = [&]() -> bool {
      if (::mkdirat(current.Fd(), name.c_str(), Rules.MakeMode) != 0) return errno == EEXIST;
      if (Rules.FlushMade) {
        // The new name is flushed in its parent before anything relies on the folder; a folder
        // opened only as a path is opened for reading to be flushed.
        TFolderHandle reopened;
        if (Rules.FollowOwnLinks)
          reopened = TFolderHandle(::openat(current.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const int parent = Rules.FollowOwnLinks ? reopened.Fd() : current.Fd();
        if (parent < 0 || ::fsync(parent) != 0) return false;
      }
      if (Rules.OnMade) Rules.OnMade(next);
      return true;
    };
    if (Rules.FollowOwnLinks) {
      struct stat named {};
      if (::fstatat(current.Fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT || !Rules.Make) return fail(next, errno);
        if (!make()) return fail(next, errno, {}, true);
        if (::fstatat(current.Fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
          return fail(next, errno);
      }
      if (S_ISLNK(named.st_mode)) {
        // A link is followed only when it is root's or this user's (its folder is judged above).
        if (auto why = UnsafeLinkReason(named)) return fail(next, 0, *why);
        if (++links > kMaxLinks) return fail(next, ELOOP);
        std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
        const ssize_t n = ::readlinkat(current.Fd(), name.c_str(), target.data(), target.size());
        if (n < 0) return fail(next, errno);
        target.resize(static_cast<std::size_t>(n));
        PushParts(todo, target);
        if (fs::path(target).is_absolute() && !restart()) return fail(walked, errno);
        continue;
      }
    }
    TFolderHandle opened(::openat(current.Fd(), name.c_str(), stepFlags | O_NOFOLLOW));
    if (opened.Fd() < 0 && errno == ENOENT && Rules.Make && !Rules.FollowOwnLinks) {
      if (!make()) return fail(next, errno, {}, true);
      opened = TFolderHandle(::openat(current.Fd(), name.c_str(), stepFlags | O_NOFOLLOW));
    }
    if (opened.Fd() < 0 || ::fstat(opened.Fd(), &st) != 0) return fail(next, errno);
    current = std::move(opened);
    walked = next;
  }
  name.clear();
  if (Rules.Judge)
    if (auto why = UntrustedReason(st, true)) return fail(walked, 0, *why);
  if (Rules.FollowOwnLinks) {
    // Opened as a path on the way: reopened for reading.
    TFolderHandle readable(::openat(current.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (readable.Fd() < 0) return fail(walked, errno);
    current = std::move(readable);
  }
  walk.Folder = std::move(current);
  return walk;
}

}  // namespace kivo::platform
