#include "faxclient/uRefusedUpdateRecord.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <sstream>

#include "platform/Exception.h"
#include "platform/SystemCall.h"

namespace kivo::faxclient {

namespace {

std::optional<std::chrono::system_clock::time_point> ParseUTC(const std::string& text) {
  std::tm tm{};
  char z = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &z) != 7 ||
      z != 'Z')
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const time_t t = timegm(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

}  // namespace

std::optional<TRefusedUpdateRecord> ReadRefusedUpdateRecord(const std::filesystem::path& file) {
  const std::string shown = file.string();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    platform::CheckedCall(-1, "open", "Cannot read the refused-update record {}", shown);
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      platform::CheckedErrorNumber(error, "read", "Cannot read the refused-update record " + shown);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::istringstream in(text);
  TRefusedUpdateRecord r;
  bool haveTime = false;
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "Digest") {
      r.Digest = value;
    } else if (key == "Time") {
      const auto t = ParseUTC(value);
      if (!t) return std::nullopt;
      r.Time = *t;
      haveTime = true;
    } else if (key == "Reason") {
      r.Reason = value;
    } else if (key == "Refusals") {
      int n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec == std::errc() && end == value.data() + value.size() && n > 0) r.Refusals = n;
    }
  }
  // An empty digest: the refused folder had no readable manifest (docs/updater.md).
  if (!haveTime || (r.Digest.size() != 64 && !r.Digest.empty())) return std::nullopt;
  return r;
}

}  // namespace kivo::faxclient
