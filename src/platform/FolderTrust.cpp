#include "platform/FolderTrust.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <string_view>
#include <vector>

#include "platform/Exception.h"

namespace kivo {

namespace fs = std::filesystem;

namespace platform {
namespace {

[[noreturn]] void Refuse(const std::string& what, const fs::path& p, const std::string& why) {
  throw Exception(what + " " + p.string() + ": " + why);
}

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

}  // namespace

std::optional<std::string> UntrustedReason(const struct stat& st, bool folder) {
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    return folder ? "it is not a folder" : "it is not a regular file";
  if (st.st_uid != 0 && st.st_uid != ::geteuid())
    return "it belongs to user " + std::to_string(st.st_uid) + ", not to root";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "it is writable by group or others";
  return std::nullopt;
}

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

// The name as the system takes it for the folder itself: a trailing "/" or "." would follow a
// link in its place, so they are taken off.
fs::path NameItself(fs::path named) {
  while (named.has_relative_path() && (named.filename().empty() || named.filename() == "."))
    named = named.parent_path();
  return named;
}

}  // namespace

TFolderHandle OpenTrustedFolder(const fs::path& folder, const std::string& what) {
  constexpr int kMaxLinks = 40;  // as the system's own limit
  const auto failed = [&](const fs::path& where, int error) {
    // A missing folder anywhere on the way is told with the folder asked for.
    Refuse(what, error == ENOENT ? folder : where,
           error == ELOOP || error == ENOTDIR ? "it is not a folder" : std::strerror(error));
  };
  std::error_code ec;
  const fs::path absolute = fs::absolute(folder, ec);
  if (ec || folder.empty()) Refuse(what, folder, ec ? ec.message() : "no folder is named");
  std::deque<std::string> todo;
  PushParts(todo, absolute);
  TFolderHandle current;
  fs::path walked;
  struct stat st {};
  const auto fromRoot = [&] {
    current = TFolderHandle(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    walked = "/";
    if (current.Fd() < 0 || ::fstat(current.Fd(), &st) != 0) failed(walked, errno);
  };
  fromRoot();
  int links = 0;
  while (!todo.empty()) {
    const std::string part = todo.front();
    todo.pop_front();
    if (part == "..") {
      // Back to a folder already passed on the way from "/", so already judged.
      TFolderHandle up(::openat(current.Fd(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (up.Fd() < 0 || ::fstat(up.Fd(), &st) != 0) failed(walked, errno);
      current = std::move(up);
      walked = walked.parent_path();
      continue;
    }
    if (auto why = UnsafeParentReason(st)) Refuse(what, walked, *why);
    const fs::path next = walked / part;
    struct stat named {};
    if (::fstatat(current.Fd(), part.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
      failed(next, errno);
    if (S_ISLNK(named.st_mode)) {
      // A link is followed only when it is root's or this user's (its folder is judged above).
      if (auto why = UnsafeLinkReason(named)) Refuse(what, next, *why);
      if (++links > kMaxLinks) failed(next, ELOOP);
      std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
      const ssize_t n = ::readlinkat(current.Fd(), part.c_str(), target.data(), target.size());
      if (n < 0) failed(next, errno);
      target.resize(static_cast<std::size_t>(n));
      PushParts(todo, target);
      if (fs::path(target).is_absolute()) fromRoot();
      continue;
    }
    TFolderHandle opened(
        ::openat(current.Fd(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (opened.Fd() < 0 || ::fstat(opened.Fd(), &st) != 0) failed(next, errno);
    current = std::move(opened);
    walked = next;
  }
  if (auto why = UntrustedReason(st, true)) Refuse(what, walked, *why);
  TFolderHandle readable(::openat(current.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (readable.Fd() < 0) failed(walked, errno);
  return readable;
}

TFolderHandle OpenTrustedFolderItself(const fs::path& folder, const std::string& what) {
  TFolderHandle handle = OpenTrustedFolder(folder, what);
  const fs::path named = NameItself(folder);
  struct stat self {
  }, opened{};
  if (::lstat(named.c_str(), &self) != 0) Refuse(what, folder, std::strerror(errno));
  if (!S_ISDIR(self.st_mode)) Refuse(what, folder, "it is not a folder");
  if (::fstat(handle.Fd(), &opened) != 0) Refuse(what, folder, std::strerror(errno));
  if (self.st_dev != opened.st_dev || self.st_ino != opened.st_ino)
    Refuse(what, folder, "it names another folder than the one it leads to");
  return handle;
}

std::optional<std::string> ReadTrustedFile(const TFolderHandle& folder, const fs::path& folderPath,
                                           const std::string& name, const std::string& what) {
  const fs::path path = folderPath / name;
  TFolderHandle file(
      ::openat(folder.Fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.Fd() < 0) {
    if (errno == ENOENT) return std::nullopt;
    Refuse(what, path, errno == ELOOP ? "it is not a regular file" : std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(file.Fd(), &st) != 0) Refuse(what, path, std::strerror(errno));
  if (auto why = UntrustedReason(st, false)) Refuse(what, path, *why);
  // Read in one call when the file is as long as it said: a read that asks for more than the
  // size and gets less has met the end of a regular file.
  std::string text;
  std::size_t want = static_cast<std::size_t>(st.st_size) + 1;
  for (;;) {
    const std::size_t had = text.size();
    text.resize(had + want);
    const ssize_t n = ::read(file.Fd(), text.data() + had, want);
    if (n < 0 && errno == EINTR) {
      text.resize(had);
      continue;
    }
    if (n < 0) Refuse(what, path, std::strerror(errno));
    text.resize(had + static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < want) break;
    want = 8192;
  }
  return text;
}

bool IsSystemFolder(const fs::path& folder) {
  std::vector<std::string> parts;
  for (const auto& part : folder.lexically_normal().relative_path())
    if (!part.empty()) parts.push_back(part.string());
  if (parts.size() <= 1) return true;
  static constexpr std::array<std::string_view, 16> kSystemTrees = {
      "bin", "boot",  "dev",  "etc", "home", "lib", "lib32", "lib64",
      "mnt", "media", "proc", "run", "sbin", "sys", "usr",   "var"};
  if (parts.size() == 2)
    for (const auto tree : kSystemTrees)
      if (parts[0] == tree) return true;
  return false;
}

void MakeOrCheckOwnFolder(const fs::path& folder, const std::string& what) {
  std::error_code ec;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) Refuse(what, folder, std::strerror(errno));
    if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      Refuse(what, folder, std::strerror(errno));
  }
  if (::lstat(NameItself(folder).c_str(), &st) != 0) Refuse(what, folder, std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) Refuse(what, folder, "it is not a folder");
  if (st.st_uid != ::geteuid())
    Refuse(what, folder, "it belongs to user " + std::to_string(st.st_uid) + ", not to this one");
  // Judged as every trusted folder: no link in its own place, no folder on its way that others
  // can change.
  OpenTrustedFolderItself(folder, what);
  const fs::path resolved = fs::weakly_canonical(folder, ec);
  if (IsSystemFolder(ec ? folder : resolved))
    Refuse(what, folder, "it is a system folder, not a folder of a program's own");
}

}  // namespace platform

}  // namespace kivo
