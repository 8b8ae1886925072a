#include "platform/FolderTrust.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <vector>

#include "platform/Exception.h"
#include "platform/SystemCall.h"

namespace kivo::platform {

namespace fs = std::filesystem;

namespace {

Exception Refusal(const std::string& what, const fs::path& p, const std::string& why) {
  return Exception(what + " " + p.string() + ": " + why);
}

[[noreturn]] void Refuse(const std::string& what, const fs::path& p, const std::string& why) {
  throw Refusal(what, p, why);
}

// A failed call refused in the same words, the system's text for its errno as the reason.
auto RefusedCall(const std::string& what, const fs::path& p) {
  return [&what, &p](int error) { return Refusal(what, p, ErrorText(error)); };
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

namespace {

// The name as the system takes it for the folder itself: a trailing "/" or "." would follow a
// link in its place, so they are taken off.
fs::path NameItself(fs::path named) {
  while (named.has_relative_path() && (named.filename().empty() || named.filename() == "."))
    named = named.parent_path();
  return named;
}

// A walk that stopped, told as "<what> <folder>: <reason>".
[[noreturn]] void RefuseWalk(const std::string& what, const fs::path& folder,
                             const TFolderWalkFailure& failure) {
  if (failure.Error == 0) Refuse(what, failure.Where, failure.Reason);
  // A missing folder anywhere on the way is told with the folder asked for.
  Refuse(what, failure.Error == ENOENT ? folder : failure.Where,
         failure.Error == ELOOP || failure.Error == ENOTDIR ? "it is not a folder"
                                                            : ErrorText(failure.Error));
}

// The rules of a trusted folder's way (OpenTrustedFolder).
TFolderWalkRules TrustedWay() {
  TFolderWalkRules rules;
  rules.FollowOwnLinks = true;
  rules.Judge = true;
  return rules;
}

fs::path Absolute(const fs::path& folder, const std::string& what) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(folder, ec);
  if (ec || folder.empty()) Refuse(what, folder, ec ? ec.message() : "no folder is named");
  return absolute;
}

}  // namespace

TFolderHandle OpenTrustedFolder(const fs::path& folder, const std::string& what) {
  auto walk = WalkFolders(-1, Absolute(folder, what), TrustedWay());
  if (walk.Failure) RefuseWalk(what, folder, *walk.Failure);
  return std::move(walk.Folder);
}

TFolderHandle OpenOrMakeTrustedFolder(const fs::path& folder, const std::string& what,
                                      mode_t mode) {
  TFolderWalkRules rules = TrustedWay();
  rules.Make = true;
  rules.MakeMode = mode;
  auto walk = WalkFolders(-1, Absolute(folder, what), rules);
  if (walk.Failure) RefuseWalk(what, folder, *walk.Failure);
  return std::move(walk.Folder);
}

TFolderHandle OpenTrustedFolderItself(const fs::path& folder, const std::string& what) {
  TFolderHandle handle = OpenTrustedFolder(folder, what);
  const fs::path named = NameItself(folder);
  struct stat self {
  }, opened{};
  CheckedCall(::lstat(named.c_str(), &self), RefusedCall(what, folder));
  if (!S_ISDIR(self.st_mode)) Refuse(what, folder, "it is not a folder");
  CheckedCall(::fstat(handle.Fd(), &opened), RefusedCall(what, folder));
  if (self.st_dev != opened.st_dev || self.st_ino != opened.st_ino)
    Refuse(what, folder, "it names another folder than the one it leads to");
  return handle;
}

std::optional<std::string> ReadTrustedFile(const TFolderHandle& folder, const fs::path& folderPath,
                                           const std::string& name, const std::string& what) {
  const fs::path path = folderPath / name;
  TFolderHandle file(
      ::openat(folder.Fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (const int error = CallError(file.Fd())) {
    if (error == ENOENT) return std::nullopt;
    Refuse(what, path, error == ELOOP ? "it is not a regular file" : ErrorText(error));
  }
  struct stat st {};
  CheckedCall(::fstat(file.Fd(), &st), RefusedCall(what, path));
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
    CheckedCall(n, RefusedCall(what, path));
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
  if (const int error = CallError(::stat(folder.c_str(), &st))) {
    if (error != ENOENT) Refuse(what, folder, ErrorText(error));
    // Made one folder at a time from "/", each folder on the way judged before anything is made
    // in it, the missing parents as private as the folder.
    TFolderWalkRules rules = TrustedWay();
    rules.Make = true;
    rules.MakeMode = 0700;
    const auto made = WalkFolders(-1, Absolute(folder, what), rules);
    if (made.Failure) RefuseWalk(what, folder, *made.Failure);
  }
  CheckedCall(::lstat(NameItself(folder).c_str(), &st), RefusedCall(what, folder));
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

}  // namespace kivo::platform
