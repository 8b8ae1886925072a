#include "platform/WholeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "platform/SystemCall.h"

namespace kivo::platform {

namespace {

std::string Named(std::string_view what, const std::filesystem::path& path) {
  return fmt::format("{} {}", what, path.native());
}

// A descriptor closed at the end of its scope.
struct TClosed {
  int Fd;
  ~TClosed() { ::close(Fd); }
};

// Reads `fd` to its end, at most `limit` bytes and one more (so that a longer file shows).
// Ends at the end of the file (a read that answers 0); only an interrupted read is tried again,
// and any other failed read raises: it is never the end of the file.
std::string ReadAll(int fd, std::string_view what, const std::filesystem::path& path,
                    std::size_t limit) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const std::size_t room = limit - std::min(limit, text.size()) + 1;
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, room));
    const int error = CallError(n);
    if (error == EINTR) continue;
    if (error != 0) CheckedErrorNumber(error, "read", Named(what, path));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > limit) break;
  }
  return text;
}

// Opens `path` with `flags`; -1 for ENOENT when `absentIsNone`; any other failure raises.
int Open(const std::filesystem::path& path, std::string_view what, int flags, bool absentIsNone) {
  const int fd = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC);
  if (const int error = CallError(fd)) {
    if (error == ENOENT && absentIsNone) return -1;
    if (error == ELOOP && (flags & O_NOFOLLOW) != 0)
      throw EFileRefused(what, path, "it is a symbolic link");
    CheckedErrorNumber(error, "open", Named(what, path));
  }
  return fd;
}

// Reads `path`; std::nullopt for ENOENT when `absentIsNone`.
std::optional<std::string> Read(const std::filesystem::path& path, std::string_view what,
                                bool absentIsNone) {
  const int fd = Open(path, what, 0, absentIsNone);
  if (fd < 0) return std::nullopt;
  const TClosed closed{fd};
  return ReadAll(fd, what, path, std::string().max_size() - 1);
}

}  // namespace

std::optional<std::string> ReadWholeFileIfThere(const std::filesystem::path& path,
                                                std::string_view what) {
  return Read(path, what, true);
}

std::string ReadWholeFile(const std::filesystem::path& path, std::string_view what) {
  return *Read(path, what, false);
}

EFileRefused::EFileRefused(std::string_view what, const std::filesystem::path& path,
                           std::string reason)
    : Exception(fmt::format("{}: {}", Named(what, path), reason)), reason_(std::move(reason)) {}

std::optional<std::string> ReadOwnFileIfThere(const std::filesystem::path& path,
                                              std::string_view what, const TOwnFileRule& rule) {
  const int fd = Open(path, what, O_NOFOLLOW | O_NONBLOCK, true);
  if (fd < 0) return std::nullopt;
  const TClosed closed{fd};
  struct stat st {};
  CheckedCall(::fstat(fd, &st), "fstat", "Cannot read {} {}", what, path.native());
  const uid_t owner = rule.Owner.value_or(::geteuid());
  if (!S_ISREG(st.st_mode)) throw EFileRefused(what, path, "it is not a regular file");
  if (st.st_uid != owner && !(rule.RootMayOwn && st.st_uid == 0))
    throw EFileRefused(what, path,
                       fmt::format("it belongs to user {}, not to user {}", st.st_uid, owner));
  if (rule.OnlyOwnerWrites && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    throw EFileRefused(what, path, "it is writable by group or others");
  const auto tooLong = [&] {
    return EFileRefused(what, path, fmt::format("it holds more than {} bytes", rule.MaxBytes));
  };
  if (std::cmp_greater(st.st_size, rule.MaxBytes)) throw tooLong();
  std::string text = ReadAll(fd, what, path, rule.MaxBytes);
  if (text.size() > rule.MaxBytes) throw tooLong();  // grown since it was looked at
  return text;
}

}  // namespace kivo::platform
