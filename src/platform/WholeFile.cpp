#include "platform/WholeFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/SystemCall.h"

namespace kivo::platform {

namespace {

// Reads `path`; std::nullopt for ENOENT when `absentIsNone`.
std::optional<std::string> Read(const std::filesystem::path& path, std::string_view what,
                                bool absentIsNone) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (const int error = CallError(fd)) {
    if (error == ENOENT && absentIsNone) return std::nullopt;
    CheckedErrorNumber(error, "open", fmt::format("{} {}", what, path.native()));
  }
  std::string text;
  char buffer[65536];
  // Ends at the end of the file (a read that answers 0); only an interrupted read is tried again.
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    const int error = CallError(n);
    if (error == EINTR) continue;
    if (error != 0) {
      ::close(fd);
      CheckedErrorNumber(error, "read", fmt::format("{} {}", what, path.native()));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

std::optional<std::string> ReadWholeFileIfThere(const std::filesystem::path& path,
                                                std::string_view what) {
  return Read(path, what, true);
}

std::string ReadWholeFile(const std::filesystem::path& path, std::string_view what) {
  return *Read(path, what, false);
}

}  // namespace kivo::platform
