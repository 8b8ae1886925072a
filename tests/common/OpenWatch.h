#pragma once
// Counts the opens of the entries of a few folders, whoever opens them, through inotify
// (IN_OPEN): what a test of "read once" needs without a counter in the code under test. A
// folder's own open (a listing of it) counts under its name in the folder above it, so watching
// a spool's root counts both the opens of service.conf and the listings of outqueue/.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kivo {

namespace testsupport {

class TOpenWatch {
 public:
  // Watches the entries of each folder from now on.
  explicit TOpenWatch(const std::vector<std::filesystem::path>& folders);
  ~TOpenWatch();
  TOpenWatch(const TOpenWatch&) = delete;
  TOpenWatch& operator=(const TOpenWatch&) = delete;

  // Opens since the last call, by entry name (the folder's path / name). The kernel merges two
  // identical events only while the first is unread; an open is always followed by its close
  // event, so no two opens of one file merge.
  std::map<std::filesystem::path, int> Take();

 private:
  int fd_ = -1;
  std::map<int, std::filesystem::path> folders_;
};

}  // namespace testsupport

}  // namespace kivo
