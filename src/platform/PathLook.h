#pragma once
// One look at a name: what the system tells of it (lstat, or stat through a link), where only a
// name that is not there reads as none. "Not there" is ENOENT, and, where the caller says so,
// ENOTDIR (a file stands where a folder on the way should be: nothing can be under it). Any other
// failure (no right to search a folder on the way, a loop of links, a name too long, an I/O error,
// no memory) is no proof that there is nothing: the look raises, naming the file, and the step
// that asked stops with its reason.
//   LookAt(path, what)         raises ESystemCallFailed: "Cannot look at <what> <path>: lstat
//                              failed: Permission denied (errno 13)" ("Cannot look at <path>"
//                              where `what` is empty);
//   LookAt(path, failure)      raises what `failure(error)` answers (an exception type of the
//                              caller's own, as the fax spool's);
//   LookAtIn(folder, name, ..) the same for a name in an open folder (fstatat, never following a
//                              link), the message naming it as `shown`;
//   IsThere(path, what)        whether the name is there, by the same rule.
#include <fcntl.h>
#include <sys/stat.h>

#include <concepts>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/SystemCall.h"

namespace kivo::platform {

struct TPathLook {
  // stat through a link in the last step of the name, where lstat looks at the link itself.
  bool Follow = false;
  // ENOTDIR reads as absence too.
  bool NotAFolderOnTheWayIsAbsence = false;
};

// Whether the errno of a failed look means "not there", by `how`.
inline bool IsAbsence(int error, TPathLook how) {
  return error == ENOENT || (error == ENOTDIR && how.NotAFolderOnTheWayIsAbsence);
}

// What the system tells of `path`; std::nullopt only when it is not there. Any other failure
// raises what `failure(error)` answers.
template <typename F>
requires std::invocable<F&, int> std::optional<struct stat> LookAt(
    const std::filesystem::path& path, F&& failure, TPathLook how = {}) {
  struct stat st {};
  const int result = how.Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (const int error = CallError(result)) {
    if (IsAbsence(error, how)) return std::nullopt;
    throw failure(error);
  }
  return st;
}

// The same, raising ESystemCallFailed "Cannot look at <what> <path>".
std::optional<struct stat> LookAt(const std::filesystem::path& path, std::string_view what,
                                  TPathLook how = {});

// What the system tells of `name` in the open folder `folderFd`, without following a link;
// std::nullopt only when it is not there. Any other failure raises ESystemCallFailed "Cannot look
// at <what> <shown>".
std::optional<struct stat> LookAtIn(int folderFd, const std::string& name,
                                    const std::filesystem::path& shown, std::string_view what,
                                    TPathLook how = {});

// Whether `path` is there (LookAt's rule: only "not there" answers false, anything else raises).
bool IsThere(const std::filesystem::path& path, std::string_view what, TPathLook how = {});

}  // namespace kivo::platform
