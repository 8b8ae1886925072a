#include "platform/FolderTrust.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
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

TFolderHandle OpenTrustedFolder(const fs::path& folder, const std::string& what) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(folder, ec);
  if (ec) Refuse(what, folder, ec.message());
  TFolderHandle current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (current.Fd() < 0) Refuse(what, folder, std::strerror(errno));
  fs::path walked = "/";
  struct stat st {};
  if (::fstat(current.Fd(), &st) != 0) Refuse(what, walked, std::strerror(errno));
  std::vector<std::string> parts;
  for (const auto& part : resolved.relative_path()) parts.push_back(part.string());
  for (std::size_t i = 0; i <= parts.size(); ++i) {
    const bool last = i == parts.size();
    if (last) {
      if (auto why = UntrustedReason(st, true)) Refuse(what, walked, *why);
      break;
    }
    if (auto why = UnsafeParentReason(st)) Refuse(what, walked, *why);
    walked /= parts[i];
    const int flags =
        (i + 1 == parts.size() ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    TFolderHandle next(::openat(current.Fd(), parts[i].c_str(), flags));
    if (next.Fd() < 0)
      Refuse(what, walked,
             errno == ELOOP || errno == ENOTDIR ? "it is not a folder" : std::strerror(errno));
    if (::fstat(next.Fd(), &st) != 0) Refuse(what, walked, std::strerror(errno));
    current = std::move(next);
  }
  if (parts.empty()) {  // "/" itself, opened for reading
    TFolderHandle root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.Fd() < 0) Refuse(what, walked, std::strerror(errno));
    return root;
  }
  return current;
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
  std::string text;
  std::array<char, 8192> buffer{};
  for (;;) {
    const ssize_t n = ::read(file.Fd(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Refuse(what, path, std::strerror(errno));
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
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
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) Refuse(what, folder, std::strerror(errno));
    if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      Refuse(what, folder, std::strerror(errno));
    if (::lstat(folder.c_str(), &st) != 0) Refuse(what, folder, std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) Refuse(what, folder, "it is not a folder");
  if (st.st_uid != ::geteuid())
    Refuse(what, folder, "it belongs to user " + std::to_string(st.st_uid) + ", not to this one");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) Refuse(what, folder, "it is writable by group or others");
  const fs::path resolved = fs::weakly_canonical(folder, ec);
  if (IsSystemFolder(ec ? folder : resolved))
    Refuse(what, folder, "it is a system folder, not a folder of a program's own");
}

}  // namespace platform

}  // namespace kivo
