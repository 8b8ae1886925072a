/*
 * Builds the "Cannot look at" messages and the forms of the look that raise ESystemCallFailed.
 * LookAt passes the template a failure callback that names the call really made, stat or lstat.
 */
#include "platform/PathLook.h"

#include <fmt/format.h>

namespace kivo::platform {

namespace {

ESystemCallFailed LookFailed(std::string_view what, const std::filesystem::path& shown,
                             std::string_view call, int error) {
  // For an empty `what` this gives "Cannot look at /x", otherwise "Cannot look at the spool /x".
  return ESystemCallFailed(what.empty() ? fmt::format("Cannot look at {}", shown.native())
                                        : fmt::format("Cannot look at {} {}", what, shown.native()),
                           call, error);
}

}  // namespace

std::optional<struct stat> LookAt(const std::filesystem::path& path, std::string_view what,
                                  TPathLook how) {
  return LookAt(
      path, [&](int error) { return LookFailed(what, path, how.Follow ? "stat" : "lstat", error); },
      how);
}

std::optional<struct stat> LookAtIn(int folderFd, const std::string& name,
                                    const std::filesystem::path& shown, std::string_view what,
                                    TPathLook how) {
  struct stat st {};
  // Always AT_SYMLINK_NOFOLLOW: how.Follow is not read here, and only the absence rule of `how`
  // applies.
  const int result = ::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (const int error = CallError(result)) {
    if (IsAbsence(error, how)) return std::nullopt;
    throw LookFailed(what, shown, "fstatat", error);
  }
  return st;
}

bool IsThere(const std::filesystem::path& path, std::string_view what, TPathLook how) {
  // False only for a name that is not there; any other failure raises rather than answering.
  return LookAt(path, what, how).has_value();
}

}  // namespace kivo::platform
