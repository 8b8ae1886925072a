#include "platform/LockFile.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/OtherUser.h"
#include "common/TestSupport.h"
#include "platform/Exception.h"

using namespace kivo;

namespace kivo::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testsupport::Scaled;
using testsupport::WaitFor;

constexpr const char* kName = "test.lock";

class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(dir_.path(), fs::perms(0755));  // others' to reach, not to write in
    folder_ = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder_, 0);
  }
  void TearDown() override { ::close(folder_); }

  TLockFile Take(milliseconds limit, std::vector<TLockHolder>& holders, int how = LOCK_EX,
                 const TLockFileOwner& owner = {}) {
    return TLockFile::Take(folder_, dir_.path(), kName, how, limit, holders, "test lock", owner);
  }
  fs::path File() const { return dir_ / kName; }

  // A new file at the lock's name, put there whole by a rename.
  void PutFile(mode_t mode, uid_t owner = ::geteuid()) {
    const std::string temporary = std::string(kName) + ".new";
    const int fd =
        ::openat(folder_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << errno;
    ASSERT_EQ(::fchmod(fd, mode), 0);
    if (owner != ::geteuid()) {
      ASSERT_EQ(::fchown(fd, owner, owner), 0);
    }
    ::close(fd);
    ASSERT_EQ(::renameat(folder_, temporary.c_str(), folder_, kName), 0);
  }

  testsupport::TempDir dir_;
  int folder_ = -1;
};

// Whether /proc/locks shows a process waiting for a lock on the file `st`.
bool SomeoneWaitsFor(const struct stat& st) {
  std::ifstream in("/proc/locks");
  std::string line;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  while (std::getline(in, line))
    if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
  return false;
}

// A wait for a held lock takes it as soon as its holder lets it go, and keeps its limit on a
// thread that blocks every signal (as threads started for a channel do): the held lock is not had
// and its holder is named.
TEST_F(LockFileTest, AWaitTakesTheLockWhenItIsFreeAndEndsAtItsLimit) {
  std::vector<TLockHolder> holders;
  auto held = Take(milliseconds(0), holders);
  ASSERT_TRUE(held);
  struct stat st {};
  ASSERT_EQ(::fstat(held.Fd(), &st), 0);

  std::atomic<bool> had{false};
  std::thread waiter([&] {
    std::vector<TLockHolder> theirs;
    had = static_cast<bool>(Take(Scaled(std::chrono::seconds(60)), theirs));
  });
  // Waiting in flock (listed in /proc/locks as a waiter), not polling.
  const bool waits = WaitFor([&] { return SomeoneWaitsFor(st); }, Scaled(std::chrono::seconds(5)));
  held = TLockFile();
  waiter.join();
  EXPECT_TRUE(waits) << "no waiter in flock";
  EXPECT_TRUE(had);

  held = Take(milliseconds(0), holders);
  ASSERT_TRUE(held);
  for (const bool blocksSignals : {false, true}) {
    SCOPED_TRACE(blocksSignals ? "every signal blocked" : "signals let through");
    std::vector<TLockHolder> theirs;
    bool got = true;
    std::thread limited([&] {
      if (blocksSignals) {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
      }
      got = static_cast<bool>(Take(milliseconds(200), theirs));
      if (blocksSignals) {
        sigset_t now;
        ::pthread_sigmask(SIG_BLOCK, nullptr, &now);
        EXPECT_EQ(sigismember(&now, SIGRTMIN + 6), 1) << "the mask is given back as it was";
      }
    });
    limited.join();
    EXPECT_FALSE(got);
    ASSERT_EQ(theirs.size(), 1u);
    EXPECT_EQ(theirs[0].Pid, ::getpid());
  }
}

// Another user's process that, told through a pipe, opens the lock file anew and holds LOCK_SH on
// it (letting go the one it held before): a reader of an old lock file that others could open.
class TheirSharedHold {
 public:
  explicit TheirSharedHold(const fs::path& file) {
    int to[2], from[2];
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to[1]);
      ::close(from[0]);
      if (::setgid(testsupport::kOtherUser) != 0 || ::setuid(testsupport::kOtherUser) != 0)
        ::_exit(1);
      int held = -1;
      char c = 0;
      while (::read(to[0], &c, 1) == 1) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        const bool ok = fd >= 0 && ::flock(fd, LOCK_SH) == 0;
        if (held >= 0) ::close(held);
        held = fd;
        if (::write(from[1], ok ? "k" : "e", 1) != 1) ::_exit(1);
      }
      ::_exit(0);
    }
    ::close(to[0]);
    ::close(from[1]);
    to_ = to[1];
    from_ = from[0];
  }
  ~TheirSharedHold() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool Renew() {
    char c = 0;
    return pid_ > 0 && ::write(to_, "L", 1) == 1 && ::read(from_, &c, 1) == 1 && c == 'k';
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

// Takers started together on an old lock file (0644) that another user holds shared replace it
// in turns: never do two of them hold the lock at once, and one of them holds it.
TEST_F(LockFileTest, TakersOfAnOldFileAnotherUserHoldsReplaceItInTurns) {
  if (::geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
  constexpr int kTakers = 4;
  constexpr int kRounds = 1000;
  PutFile(0644);
  TheirSharedHold theirs(File());
  std::barrier<> together(kTakers + 1);
  std::atomic<int> holding{0};
  std::mutex failures;
  std::vector<std::string> errors;
  std::vector<std::thread> takers;
  for (int t = 0; t < kTakers; ++t) {
    takers.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        together.arrive_and_wait();  // released together
        TLockFile lock;
        try {
          std::vector<TLockHolder> holders;
          lock = Take(milliseconds(0), holders);
        } catch (const Exception& e) {
          std::lock_guard<std::mutex> hold(failures);
          errors.push_back(e.Message());
        }
        if (lock) ++holding;
        together.arrive_and_wait();  // every taker has had its answer
        together.arrive_and_wait();  // counted: the lock is let go
        if (lock) --holding;
      }
    });
  }
  int doubled = 0, none = 0;
  for (int round = 0; round < kRounds; ++round) {
    PutFile(0644);
    if (!theirs.Renew()) {
      ADD_FAILURE() << "the other user cannot hold the old file";
      break;
    }
    together.arrive_and_wait();
    together.arrive_and_wait();
    const int held = holding.load();
    doubled += held > 1;
    none += held == 0;
    together.arrive_and_wait();
  }
  for (auto& t : takers) t.join();
  EXPECT_EQ(doubled, 0) << "rounds with two holders of " << kRounds;
  EXPECT_EQ(none, 0) << "rounds without a holder of " << kRounds;
  EXPECT_TRUE(errors.empty()) << errors.front();
  struct stat st {};
  ASSERT_EQ(::lstat(File().c_str(), &st), 0);
  EXPECT_TRUE(IsPrivateLockFile(st));
}

// A writer of the folder that keeps putting new files in the lock's place (renamed over its name)
// never holds a taker past its limit: the taker that found the name leading elsewhere tries again
// only within its limit, whether the files are its own user's or made in another owner's name.
TEST_F(LockFileTest, ANameReplacedAgainAndAgainHoldsNoTakerPastItsLimit) {
  std::vector<uid_t> owners{::geteuid()};
  if (::geteuid() == 0) owners.push_back(testsupport::kOtherUser);
  for (const uid_t owner : owners) {
    SCOPED_TRACE(owner);
    PutFile(0600, owner);
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
      writers.emplace_back([&, w] {
        const std::string temporary = std::string(kName) + ".w" + std::to_string(w);
        while (!done) {
          const int fd =
              ::openat(folder_, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
          if (fd < 0) continue;
          if (owner != ::geteuid()) (void)!::fchown(fd, owner, owner);
          ::close(fd);
          ::renameat(folder_, temporary.c_str(), folder_, kName);
        }
      });
    }
    const milliseconds limit(50);
    milliseconds longest(0);
    for (int i = 0; i < 200; ++i) {
      const auto start = std::chrono::steady_clock::now();
      std::vector<TLockHolder> holders;
      try {
        (void)Take(limit, holders, LOCK_EX, TLockFileOwner{owner, false});
      } catch (const Exception& e) {
        ADD_FAILURE() << e.Message();
      }
      longest = std::max(longest, std::chrono::duration_cast<milliseconds>(
                                      std::chrono::steady_clock::now() - start));
    }
    done = true;
    for (auto& t : writers) t.join();
    EXPECT_LT(longest, limit + Scaled(std::chrono::seconds(2)));
  }
}

}  // namespace
}  // namespace kivo::platform
