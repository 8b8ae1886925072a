#pragma once
// One way to list a folder: every name it holds, or the reason it could not be listed. A listing
// that fails part-way is a failure, never a shorter folder: only a folder that does not exist
// (ENOENT) may be read as "nothing there", and only where the caller says so.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::platform {

// A name of a folder and its type: a DT_ value of <dirent.h>, DT_UNKNOWN where the file system
// gives none (the caller then asks lstat).
struct TFolderEntry {
  std::string Name;
  unsigned char Type = 0;
};

// The names of an open folder (read from its start) but "." and "..", in the order read. On
// failure `Entries` is emptied and the errno of the failed read is answered; 0 when the listing
// is whole.
[[nodiscard]] int ReadFolderEntries(int folderFd, std::vector<TFolderEntry>& entries);

// The same, raising ESystemCallFailed ("<what>: getdents64 failed: ...") on failure.
std::vector<TFolderEntry> FolderEntries(int folderFd, std::string_view what);

// The names of the folder at Path (relative to the folder Start, or AT_FDCWD), opened without
// following a link in its last step when NoFollow is set. std::nullopt when it does not exist
// (ENOENT); any other failure to open or read it raises ESystemCallFailed naming the folder.
std::optional<std::vector<TFolderEntry>> FolderEntriesAt(int start,
                                                         const std::filesystem::path& path,
                                                         bool noFollow = false);

}  // namespace kivo::platform
