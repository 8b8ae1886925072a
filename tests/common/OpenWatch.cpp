/*
 * Keeps one nonblocking inotify descriptor that watches each folder for opens and closes. The
 * constructor maps each watch descriptor to its folder. Take drains every queued event and counts
 * the opens under folder / name.
 */
#include "common/OpenWatch.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace kivo {

namespace testsupport {

TOpenWatch::TOpenWatch(const std::vector<std::filesystem::path>& folders) {
  fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  EXPECT_GE(fd_, 0) << "inotify_init1: errno " << errno;
  for (const auto& folder : folders) {
    // The close events are asked for so that every open is followed by an event of another kind.
    const int wd = inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_CLOSE | IN_ONLYDIR);
    EXPECT_GE(wd, 0) << folder << ": errno " << errno;
    if (wd >= 0) folders_[wd] = folder;
  }
}

TOpenWatch::~TOpenWatch() {
  if (fd_ >= 0) close(fd_);
}

std::map<std::filesystem::path, int> TOpenWatch::Take() {
  std::map<std::filesystem::path, int> opens;
  alignas(inotify_event) char buf[65536];
  for (;;) {
    const ssize_t n = read(fd_, buf, sizeof buf);
    // Because the descriptor is nonblocking, read ends with -1 (EAGAIN) once the queue is drained,
    // instead of waiting for new events.
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      // Each record is the fixed header plus len bytes of padded name, so the next record starts
      // right after it.
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      EXPECT_FALSE(e->mask & IN_Q_OVERFLOW) << "inotify's queue overflowed: opens were lost";
      const auto folder = folders_.find(e->wd);
      // Events without a name, which concern the watched folder itself, are not counted, and
      // neither are events of descriptors missing from the map.
      if ((e->mask & IN_OPEN) && e->len && folder != folders_.end())
        ++opens[folder->second / e->name];
    }
  }
  return opens;
}

}  // namespace testsupport

}  // namespace kivo
