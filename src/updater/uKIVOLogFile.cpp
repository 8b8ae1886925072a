/*
 * Builds each log line in memory (blank lines, prefix, timestamp, text, suffix, CR LF), converts
 * it with UTF8ToAnsi, then opens the file for appending, writes the bytes and closes it again. Any
 * open, write or close failure raises an Exception with the system's reason.
 */
#include "updater/uKIVOLogFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/uKIVOLib.h"
#include "platform/Exception.h"
#include "platform/SystemCall.h"

namespace kivo::updater {

using namespace kivo::foundation;
using namespace kivo::platform;

TKIVOLogFile::TKIVOLogFile(std::string FileName) : FLogFileName(std::move(FileName)) {}

std::string TKIVOLogFile::FormatDateTime(const std::string& Format, const std::tm& Local) {
  char buffer[256];
  if (Format.empty() || Format == "c") {
    // A time of exactly 00:00:00 prints the date alone, with no clock part.
    const bool midnight = Local.tm_hour == 0 && Local.tm_min == 0 && Local.tm_sec == 0;
    const size_t n =
        std::strftime(buffer, sizeof buffer, midnight ? "%Y-%m-%d" : "%Y-%m-%d %H:%M:%S", &Local);
    return std::string(buffer, n);
  }
  // strftime returns 0 when the result does not fit in 256 bytes, so an overlong format yields an
  // empty string.
  const size_t n = std::strftime(buffer, sizeof buffer, Format.c_str(), &Local);
  return std::string(buffer, n);
}

void TKIVOLogFile::WriteToLogFile(const std::string& NewText, int SpaceBefore, int SpaceAfter) {
  KIVO_ASSERT(!FLogFileName.empty(), "No log file name given!");
  std::string line;
  for (int i = 0; i < SpaceBefore; ++i) line += "\r\n";
  if (IncPrefix) line += Prefix;
  if (IncDateTime) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    line += FormatDateTime(DateTimeFormatStr, local) + " - ";
  }
  line += NewText;
  if (IncSuffix) line += Suffix;
  line += "\r\n";
  for (int i = 0; i < SpaceAfter; ++i) line += "\r\n";
  const std::string bytes = KIVOLib::UTF8ToAnsi(line);

  const int fd = platform::CheckedCall(
      ::open(FLogFileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644),
      [this](int error) {
        return Exception("Cannot open the log file " + FLogFileName + ": " +
                         platform::ErrorText(error));
      });
  int error = 0;
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted write is retried without advancing.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 makes no progress, so it is reported as ENOSPC instead of looping.
      error = n < 0 ? platform::CallError(n) : ENOSPC;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The descriptor is closed on every path; a close error is reported only when the writes
  // succeeded.
  if (const int closed = platform::CallError(::close(fd)); error == 0) error = closed;
  if (error != 0)
    throw Exception("Cannot write the log file " + FLogFileName + ": " +
                    platform::ErrorText(error));
}

}  // namespace kivo::updater
