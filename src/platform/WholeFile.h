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

namespace kivo::platform {

// The file's bytes; std::nullopt when it does not exist.
std::optional<std::string> ReadWholeFileIfThere(const std::filesystem::path& path,
                                                std::string_view what);

// The same for a file that must be there: its absence raises too.
std::string ReadWholeFile(const std::filesystem::path& path, std::string_view what);

}  // namespace kivo::platform
