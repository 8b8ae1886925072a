#pragma once
// A file read whole through one descriptor, where a failure is never an empty file: only a file
// that is not there (ENOENT) reads as none; any other failure to open or read it (no right, a
// folder in its place, no descriptor left, a read error) raises ESystemCallFailed, `what` and the
// path first: "Cannot read the fax client journal /x/faxclient.journal: open failed: Is a
// directory (errno 21)". It reads what it is given and judges no owner or link: its callers read
// files of folders already judged their own (the fax client's state folder, the program folder,
// the stand-in server's state folder) or a file a person named on the command line.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Exception.h"

namespace kivo::platform {

// What a file of the program's own state must be to be read.
struct TOwnFileRule {
  // The most bytes it may hold.
  std::size_t MaxBytes = 0;
  // The user it must belong to; this process's effective user when none is given.
  std::optional<uid_t> Owner;
  // A file of root's is taken too (root could have written anything anyway).
  bool RootMayOwn = true;
  // A file that group or others may write is refused.
  bool OnlyOwnerWrites = false;
};

// A file refused as not the program's own: "<what> <path>: <reason>".
class EFileRefused : public Exception {
 public:
  EFileRefused(std::string_view what, const std::filesystem::path& path, std::string reason);
  // Why, as "it is a symbolic link".
  const std::string& Reason() const { return reason_; }

 private:
  std::string reason_;
};

// The file's bytes; std::nullopt when it does not exist.
std::optional<std::string> ReadWholeFileIfThere(const std::filesystem::path& path,
                                                std::string_view what);

// The same for a file that must be there: its absence raises too.
std::string ReadWholeFile(const std::filesystem::path& path, std::string_view what);

// A file of the program's own state by `rule`; std::nullopt when it does not exist (ENOENT). A file
// that is not its own raises EFileRefused ("<what> <path>: <reason>", as "Cannot read the registry
// file /x/HKLM.reg: it is a symbolic link"); a failed call ESystemCallFailed, as
// ReadWholeFileIfThere.
std::optional<std::string> ReadOwnFileIfThere(const std::filesystem::path& path,
                                              std::string_view what, const TOwnFileRule& rule);

}  // namespace kivo::platform
