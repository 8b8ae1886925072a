/*
 * Parses the updater's refused-update record, a file of key=value lines, into a
 * TRefusedUpdateRecord whose Time is read as UTC. A missing file, a bad Time or a digest of the
 * wrong length gives nothing.
 */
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
#include "platform/WholeFile.h"

namespace kivo::faxclient {

namespace {

// Takes only YYYY-MM-DDTHH:MM:SS followed by Z; fewer than seven fields, or another seventh
// character, gives nothing.
std::optional<std::chrono::system_clock::time_point> ParseUTC(const std::string& text) {
  std::tm tm{};
  char z = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &z) != 7 ||
      z != 'Z')
    return std::nullopt;
  // struct tm counts years from 1900 and months from 0, so a written month 3 becomes 2.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC; mktime would apply the local zone.
  const time_t t = timegm(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

}  // namespace

std::optional<TRefusedUpdateRecord> ReadRefusedUpdateRecord(const std::filesystem::path& file) {
  const auto read = platform::ReadWholeFileIfThere(file, "Cannot read the refused-update record");
  if (!read) return std::nullopt;
  const std::string& text = *read;
  std::istringstream in(text);
  TRefusedUpdateRecord r;
  bool haveTime = false;
  // Lines without '=' and unknown keys are skipped; a key given twice keeps its last value.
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
      // Anything but a whole positive decimal leaves the default of one refusal.
      if (ec == std::errc() && end == value.data() + value.size() && n > 0) r.Refusals = n;
    }
  }
  // An empty digest: the refused folder had no readable manifest (docs/updater.md).
  if (!haveTime || (r.Digest.size() != 64 && !r.Digest.empty())) return std::nullopt;
  return r;
}

}  // namespace kivo::faxclient
