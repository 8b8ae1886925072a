#include "platform/AtomicFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/Exception.h"
#include "platform/FolderListing.h"
#include "platform/SystemCall.h"

namespace kivo::platform {
namespace {

// Temporary files are "<file>.~" and 6 random letters or digits: a pattern that no file of a
// user's own ("SETTINGS.XML.backup") takes, so the sweep below only ever removes ours.
constexpr std::string_view kTempMark = ".~";

}  // namespace

// A temporary file of an earlier write of `file` that nobody writes any more: its name is the
// file's name, the mark and 6 letters or digits, and no writer holds its lock (a writer holds a
// flock on its temporary file until the rename; the system drops it when the writer dies).
void RemoveStaleTemporaries(const std::filesystem::path& file) {
  const auto dir = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  const std::string prefix = file.filename().string() + std::string(kTempMark);
  // A folder that does not exist holds none; one that cannot be listed raises.
  const auto entries = FolderEntriesAt(AT_FDCWD, dir);
  for (const auto& entry : entries.value_or(std::vector<TFolderEntry>{})) {
    const std::string& name = entry.Name;
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!std::all_of(name.begin() + prefix.size(), name.end(),
                     [](unsigned char c) { return std::isalnum(c); }))
      continue;
    const auto path = dir / name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {
    }, named{};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 &&
        S_ISREG(opened.st_mode) && ::lstat(path.c_str(), &named) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino)
      ::unlink(path.c_str());
    ::close(fd);
  }
}

namespace {

// A new temporary file of `file`, locked (a flock held until the rename tells other writers'
// sweeps that it is still being written). Between its creation and the lock another writer's
// sweep may take it for a killed writer's and remove it: such a file is given up and another one
// made, so a write never goes on with a file that has lost its name.
template <typename TFail>
int CreateLockedTemporary(const std::filesystem::path& file, std::string& tmp, const TFail& fail) {
  constexpr int kAttempts = 1000;  // each lost attempt means another writer made progress
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    tmp = file.string() + std::string(kTempMark) + "XXXXXX";
    const int fd =
        CheckedCall(::mkostemp(tmp.data(), O_CLOEXEC),  // created with mode 0600
                    [&](int err) { return fail("cannot create a temporary file", err); });
    struct stat opened {
    }, named{};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 &&
        ::lstat(tmp.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
        opened.st_ino == named.st_ino)
      return fd;
    // A sweep holds it and removes it, or already has: its name is not ours to remove.
    ::close(fd);
  }
  throw fail("cannot keep a temporary file against other writers", EAGAIN);
}

}  // namespace

void ReplaceFileContents(const std::filesystem::path& file, std::string_view content,
                         std::optional<mode_t> mode) {
  const auto fail = [&](std::string_view step, int err) {
    return Exception(fmt::format("Cannot write {}: {} ({})", file.string(), step, ErrorText(err)));
  };
  const auto failure = [&](std::string_view step) {
    return [&fail, step](int err) { return fail(step, err); };
  };
  // A writer killed before its rename left its temporary file, perhaps with secrets in it.
  RemoveStaleTemporaries(file);
  std::string tmp;
  const int fd = CreateLockedTemporary(file, tmp, fail);
  bool renamed = false;
  bool open = true;
  struct Cleanup {
    int fd;
    const std::string& path;
    const bool& open;
    const bool& renamed;
    ~Cleanup() {
      if (open) ::close(fd);
      if (!renamed) ::unlink(path.c_str());
    }
  } cleanup{fd, tmp, open, renamed};

  if (!mode) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) mode = st.st_mode & 07777;
  }
  if (mode) CheckedCall(::fchmod(fd, *mode), failure("cannot set the file mode"));

  for (std::size_t off = 0; off < content.size();) {
    const ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (const int err = CallError(n)) {
      if (err == EINTR) continue;
      throw fail("write failed", err);
    }
    off += static_cast<std::size_t>(n);
  }
  CheckedCall(::fsync(fd), failure("flush failed"));
  CheckedCall(::rename(tmp.c_str(), file.c_str()), failure("rename failed"));
  renamed = true;
  open = false;
  ::close(fd);  // the data is flushed and in place: nothing a failed close could lose

  const auto dir = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace kivo::platform
