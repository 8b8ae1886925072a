/*
 * Kills the process with SIGKILL at the point CVFAX_CRASH_AT names, on its first pass or the
 * numbered one.
 */
#include "faxclient/uFaxClientCrashPoint.h"

#ifdef CVFAX_CRASH_POINTS
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace kivo::faxclient {

void CrashPoint(const char* Name) {
  static const std::string target = [] {
    const char* env = std::getenv("CVFAX_CRASH_AT");
    return std::string(env ? env : "");
  }();
  if (target.empty()) return;
  const std::size_t hash = target.find('#');
  // Only the text before '#' is compared, and against all of Name, so "after-submit#2" matches
  // "after-submit" and nothing longer.
  if (target.compare(0, hash, Name) != 0) return;
  static std::atomic<int> passes{0};
  const int pass = ++passes;
  const int wanted = hash == std::string::npos ? 1 : std::atoi(target.c_str() + hash + 1);
  if (pass == wanted) ::raise(SIGKILL);
}

}  // namespace kivo::faxclient
#endif
