/*
 * Lists a folder with raw getdents64 reads. ReadFolderEntries loops over the reads and reports an
 * errno, FolderEntries turns that errno into ESystemCallFailed, and FolderEntriesAt opens a path
 * itself and maps ENOENT to std::nullopt. A listing that fails part-way is never returned as a
 * success.
 */
#include "platform/FolderListing.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/SystemCall.h"

namespace kivo::platform {

int ReadFolderEntries(int folderFd, std::vector<TFolderEntry>& entries) {
  entries.clear();
  // From the start, whatever an earlier listing of the same descriptor read.
  if (const int error = CallError(::lseek(folderFd, 0, SEEK_SET))) return error;
  // The buffer is aligned for dirent64 so that each record in it can be cast in place, and one
  // call may fill it with many records.
  alignas(dirent64) char buffer[16384];
  for (;;) {
    const ssize_t n = ::getdents64(folderFd, buffer, sizeof buffer);
    if (n == 0) return 0;  // the end, and only the end
    if (const int error = CallError(n)) {
      // An interrupted read is retried, and the entries collected by earlier reads are kept.
      if (error == EINTR) continue;
      entries.clear();
      return error;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* d = reinterpret_cast<const dirent64*>(buffer + at);
      // The next record starts d_reclen bytes on, because records vary in length with their names.
      at += d->d_reclen;
      const std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      entries.push_back({std::string(name), d->d_type});
    }
  }
}

std::vector<TFolderEntry> FolderEntries(int folderFd, std::string_view what) {
  std::vector<TFolderEntry> entries;
  if (const int error = ReadFolderEntries(folderFd, entries))
    throw ESystemCallFailed(what, "getdents64", error);
  return entries;
}

std::optional<std::vector<TFolderEntry>> FolderEntriesAt(int start,
                                                         const std::filesystem::path& path,
                                                         bool noFollow) {
  // An empty path lists the folder Start itself.
  const int fd = ::openat(start, path.empty() ? "." : path.c_str(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
  if (const int error = CallError(fd)) {
    if (error == ENOENT) return std::nullopt;
    throw ESystemCallFailed(fmt::format("Cannot list the folder {}", path.string()), "open", error);
  }
  std::vector<TFolderEntry> entries;
  const int error = ReadFolderEntries(fd, entries);
  ::close(fd);
  if (error != 0)
    throw ESystemCallFailed(fmt::format("Cannot list the folder {}", path.string()), "getdents64",
                            error);
  return entries;
}

}  // namespace kivo::platform
