#include "platform/AtomicFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <fmt/format.h>

#include "platform/Exception.h"

namespace kivo::platform {

void ReplaceFileContents(const std::filesystem::path& file, std::string_view content,
                         std::optional<mode_t> mode) {
  const auto fail = [&](std::string_view step, int err) {
    return Exception(
        fmt::format("Cannot write {}: {} ({})", file.string(), step, std::strerror(err)));
  };
  std::string tmp = file.string() + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // created with mode 0600
  if (fd < 0) throw fail("cannot create a temporary file", errno);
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
  if (mode && ::fchmod(fd, *mode) != 0) throw fail("cannot set the file mode", errno);

  for (std::size_t off = 0; off < content.size();) {
    const ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fail("write failed", errno);
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) throw fail("flush failed", errno);
  open = false;
  if (::close(fd) != 0) throw fail("close failed", errno);
  if (::rename(tmp.c_str(), file.c_str()) != 0) throw fail("rename failed", errno);
  renamed = true;

  const auto dir = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace kivo::platform
