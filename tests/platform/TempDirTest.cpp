// The tests' temporary folders: each is gone when its owner is, whatever was still writing into it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

#include "common/TestSupport.h"

using namespace kivo;

namespace fs = std::filesystem;

// A thread that goes on making a folder in it while it is removed (as a reaper thread records a
// service's end as the test finishes) fills the folder again after the removal emptied it: the
// folder is gone all the same.
TEST(TempDir, IsRemovedWhileSomethingStillWritesIntoIt) {
  fs::path path;
  std::atomic<bool> writing{false};
  std::jthread writer;
  {
    testsupport::TempDir dir;
    path = dir.path();
    writer = std::jthread([state = dir / "state", &writing](std::stop_token stop) {
      // Made again each time the removal takes it, a few hundred times at most.
      for (int made = 0; made < 300 && !stop.stop_requested();) {
        if (::mkdir(state.c_str(), 0700) == 0) {
          ++made;
          writing = true;
        } else if (errno == ENOENT) {
          return;  // the folder is gone
        }
      }
    });
    ASSERT_TRUE(testsupport::WaitFor([&] { return writing.load(); }));
  }
  EXPECT_FALSE(fs::exists(path));
  writer.request_stop();
  writer.join();
  std::error_code ec;
  fs::remove_all(path, ec);
}
