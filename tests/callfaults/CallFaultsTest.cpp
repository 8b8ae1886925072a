// The stand-ins for the system's calls (CallFaults.h), and a check that each passes through what
// it is not asked to fail.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "CallFaults.h"
#include "common/TestSupport.h"
#include "platform/FolderListing.h"

namespace {

struct TFaults {
  int ListingError = 0, ListingCount = 0, ListingPassed = 0;
  bool ListWithoutTypes = false;
  std::string StatAtPattern;
  int StatAtError = 0, StatAtCount = 0;
  std::string ReadPattern;
  int ReadError = 0, ReadCount = 0, ReadPassed = 0;
  int PollError = 0;
  std::string AppendPath;
  int AppendError = 0, AppendCount = 0;
  std::string OpenPattern;
  int OpenError = 0, OpenCount = 0;
  std::string LstatPattern;
  int LstatError = 0, LstatCount = 0, LstatPassed = 0;
  std::string StatPattern;
  int StatError = 0, StatCount = 0;
  int DroppedSignal = 0, DropCount = 0;
  std::string RenamePath;
  int RenameError = 0, RenameCount = 0, RenamesTried = 0;
  std::string MovedPattern;
  int MovedCount = 0;
};
// Each thread has its own copy, so faults armed by a test reach only calls made on that test's
// thread.
thread_local TFaults tFaults;

template <typename T>
T Next(const char* name) {
  return reinterpret_cast<T>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t getdents64(int fd, void* buffer, size_t length) noexcept {
  // Being static, the lookup runs once, on the first call.
  static const auto next = Next<ssize_t (*)(int, void*, size_t)>("getdents64");
  auto& f = tFaults;
  // `Passed` is only spent while faults remain. For example, FailListings(EIO, 1, 2) lets two
  // calls work, fails the third, and after that passes every call.
  if (f.ListingCount > 0) {
    if (f.ListingPassed > 0) {
      --f.ListingPassed;
    } else {
      --f.ListingCount;
      errno = f.ListingError;
      return -1;
    }
  }
  const ssize_t n = next(fd, buffer, length);
  // Types are erased only after a real read that returned records: 0 means the end of the folder
  // and -1 is an error.
  if (f.ListWithoutTypes && n > 0) {
    // struct linux_dirent64: d_ino (8), d_off (8), d_reclen (2), d_type (1), d_name.
    auto* bytes = static_cast<unsigned char*>(buffer);
    for (ssize_t at = 0; at < n;) {
      unsigned short length = 0;
      // Each record's length is at offset 16 and is used to step to the next record. memcpy reads
      // it because a record need not be aligned for an unsigned short.
      std::memcpy(&length, bytes + at + 16, sizeof length);
      bytes[at + 18] = DT_UNKNOWN;
      at += length;
    }
  }
  return n;
}

extern "C" int fstatat(int folder, const char* name, struct stat* st, int flags) noexcept {
  static const auto next = Next<int (*)(int, const char*, struct stat*, int)>("fstatat");
  auto& f = tFaults;
  // With FNM_PATHNAME, `*` and `?` never match a slash. The match is against the name as the
  // caller passed it, and a matching call fails before the real call is made.
  if (f.StatAtCount > 0 && ::fnmatch(f.StatAtPattern.c_str(), name, FNM_PATHNAME) == 0) {
    --f.StatAtCount;
    errno = f.StatAtError;
    return -1;
  }
  const int result = next(folder, name, st, flags);
  // A look at a moved name answers another inode than the file's.
  if (result == 0 && f.MovedCount > 0 && (flags & AT_SYMLINK_NOFOLLOW) != 0 &&
      ::fnmatch(f.MovedPattern.c_str(), name, FNM_PATHNAME) == 0) {
    --f.MovedCount;
    st->st_ino ^= 0x5a5a5a;
  }
  return result;
}

extern "C" ssize_t read(int fd, void* buffer, size_t length) {
  static const auto next = Next<ssize_t (*)(int, void*, size_t)>("read");
  auto& f = tFaults;
  // The path is looked up only while faults are armed. readlink does not end the text with a zero,
  // hence the room left for one. If the lookup fails, the read passes through.
  if (f.ReadCount > 0) {
    char path[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t size = ::readlink(link.c_str(), path, sizeof path - 1);
    if (size > 0) {
      path[size] = 0;
      if (::fnmatch(f.ReadPattern.c_str(), path, FNM_PATHNAME) == 0) {
        if (f.ReadPassed > 0) {
          --f.ReadPassed;
        } else {
          --f.ReadCount;
          errno = f.ReadError;
          return -1;
        }
      }
    }
  }
  return next(fd, buffer, length);
}

extern "C" int poll(struct pollfd* fds, nfds_t count, int timeoutMs) {
  static const auto next = Next<int (*)(struct pollfd*, nfds_t, int)>("poll");
  if (const int error = tFaults.PollError) {
    // This fault fires once: it is disarmed before the failure is returned.
    tFaults.PollError = 0;
    errno = error;
    return -1;
  }
  return next(fds, count, timeoutMs);
}

extern "C" int open(const char* path, int flags, ...) {
  static const auto next = Next<int (*)(const char*, int, ...)>("open");
  mode_t mode = 0;
  // The mode argument exists only when O_CREAT or O_TMPFILE is given, so it is read only then, and
  // as int because of variadic promotion. O_TMPFILE has more than one bit, so all of its bits are
  // compared.
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  auto& f = tFaults;
  // The append rule compares the exact path, not a pattern. It is checked first, so an open that
  // matches both rules uses up only the append count.
  if (f.AppendCount > 0 && (flags & O_APPEND) != 0 && f.AppendPath == path) {
    --f.AppendCount;
    errno = f.AppendError;
    return -1;
  }
  if (f.OpenCount > 0 && ::fnmatch(f.OpenPattern.c_str(), path, FNM_PATHNAME) == 0) {
    --f.OpenCount;
    errno = f.OpenError;
    return -1;
  }
  return next(path, flags, mode);
}

extern "C" int lstat(const char* path, struct stat* st) noexcept {
  static const auto next = Next<int (*)(const char*, struct stat*)>("lstat");
  auto& f = tFaults;
  // Only matching calls use up `Passed`. Calls on other paths never count.
  if (f.LstatCount > 0 && ::fnmatch(f.LstatPattern.c_str(), path, FNM_PATHNAME) == 0) {
    if (f.LstatPassed > 0) {
      --f.LstatPassed;
      return next(path, st);
    }
    --f.LstatCount;
    errno = f.LstatError;
    return -1;
  }
  return next(path, st);
}

extern "C" int stat(const char* path, struct stat* st) noexcept {
  static const auto next = Next<int (*)(const char*, struct stat*)>("stat");
  auto& f = tFaults;
  if (f.StatCount > 0 && ::fnmatch(f.StatPattern.c_str(), path, FNM_PATHNAME) == 0) {
    --f.StatCount;
    errno = f.StatError;
    return -1;
  }
  return next(path, st);
}

extern "C" int kill(pid_t pid, int signal) noexcept {
  static const auto next = Next<int (*)(pid_t, int)>("kill");
  auto& f = tFaults;
  // A dropped signal answers 0 without being sent. Other signals, including probes with 0, pass
  // through.
  if (f.DropCount > 0 && signal == f.DroppedSignal) {
    --f.DropCount;
    return 0;
  }
  return next(pid, signal);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  static const auto next = Next<int (*)(const char*, const char*)>("rename");
  auto& f = tFaults;
  // A negative count fails without end, a positive one counts down to 0, and 0 disarms. Every
  // failed attempt is added to `RenamesTried`.
  if (f.RenameCount != 0 && f.RenamePath == to) {
    ++f.RenamesTried;
    if (f.RenameCount > 0) --f.RenameCount;
    errno = f.RenameError;
    return -1;
  }
  return next(from, to);
}

namespace kivo::callfaults {

// Each setter replaces any earlier arming of its own kind, so only one pattern per kind is armed
// at a time.
void FailListings(int error, int count, int passed) {
  tFaults.ListingError = error;
  tFaults.ListingCount = count;
  tFaults.ListingPassed = passed;
}
void ListWithoutTypes(bool without) {
  tFaults.ListWithoutTypes = without;
}
void FailStatsAtOf(const std::string& pattern, int error, int count) {
  tFaults.StatAtPattern = pattern;
  tFaults.StatAtError = error;
  tFaults.StatAtCount = count;
}
void FailReadsOf(const std::string& pattern, int error, int count, int passed) {
  tFaults.ReadPattern = pattern;
  tFaults.ReadError = error;
  tFaults.ReadCount = count;
  tFaults.ReadPassed = passed;
}
void FailNextPoll(int error) {
  tFaults.PollError = error;
}
void FailAppendOpens(const std::filesystem::path& path, int error, int count) {
  tFaults.AppendPath = path.string();
  tFaults.AppendError = error;
  tFaults.AppendCount = count;
}
void FailOpensOf(const std::string& pattern, int error, int count) {
  tFaults.OpenPattern = pattern;
  tFaults.OpenError = error;
  tFaults.OpenCount = count;
}
void FailLstatsOf(const std::string& pattern, int error, int count, int passed) {
  tFaults.LstatPattern = pattern;
  tFaults.LstatError = error;
  tFaults.LstatCount = count;
  tFaults.LstatPassed = passed;
}
void FailStatsOf(const std::string& pattern, int error, int count) {
  tFaults.StatPattern = pattern;
  tFaults.StatError = error;
  tFaults.StatCount = count;
}
void DropKills(int signal, int count) {
  tFaults.DroppedSignal = signal;
  tFaults.DropCount = count;
}
void FailRenamesOnto(const std::filesystem::path& path, int error, int count) {
  tFaults.RenamePath = path.string();
  tFaults.RenameError = error;
  tFaults.RenameCount = count;
  // The tally of attempts starts again with each arming.
  tFaults.RenamesTried = 0;
}
int RenamesTriedOnto() {
  return tFaults.RenamesTried;
}
void MoveNamesOf(const std::string& pattern, int count) {
  tFaults.MovedPattern = pattern;
  tFaults.MovedCount = count;
}
void ClearFaults() {
  // Assigning a default-built value disarms every kind at once and zeroes the rename tally.
  tFaults = TFaults{};
}

}  // namespace kivo::callfaults

namespace {

using namespace kivo;

TEST(CallFaults, EachStandInFailsOnlyWhatItIsAskedTo) {
  testsupport::TempDir dir;
  const auto file = dir.path() / "f";
  testsupport::WriteFile(file, "x");
  callfaults::FailAppendOpens(file, EIO);
  const int plain = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(plain, 0);
  ::close(plain);
  EXPECT_EQ(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC), -1);
  EXPECT_EQ(errno, EIO);
  const int again = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  EXPECT_GE(again, 0) << "once only";
  ::close(again);

  // The pattern `?` matches exactly the one-character name `f` in the folder, and with
  // FNM_PATHNAME it cannot match across a slash.
  callfaults::FailOpensOf((dir.path() / "?").string(), EMFILE);
  EXPECT_EQ(::open(file.c_str(), O_RDONLY | O_CLOEXEC), -1);
  EXPECT_EQ(errno, EMFILE);
  const int after = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(after, 0) << "once only";
  ::close(after);

  struct stat st {};
  callfaults::FailLstatsOf(file.string(), EIO);
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << "lstat only";
  EXPECT_EQ(::lstat(file.c_str(), &st), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(::lstat(file.c_str(), &st), 0) << "once only";
  callfaults::FailLstatsOf(file.string(), EIO, 1, 1);
  EXPECT_EQ(::lstat(file.c_str(), &st), 0) << "the first passes";
  EXPECT_EQ(::lstat(file.c_str(), &st), -1);
  callfaults::FailStatsOf(file.string(), ENOMEM);
  EXPECT_EQ(::lstat(file.c_str(), &st), 0) << "stat only";
  EXPECT_EQ(::stat(file.c_str(), &st), -1);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << "once only";

  callfaults::FailStatsAtOf("?", ENOMEM);
  EXPECT_EQ(::lstat(file.c_str(), &st), 0) << "fstatat only";
  const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  EXPECT_EQ(::fstatat(folder, "f", &st, AT_SYMLINK_NOFOLLOW), -1);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(::fstatat(folder, "f", &st, AT_SYMLINK_NOFOLLOW), 0) << "once only";

  callfaults::ListWithoutTypes();
  const auto entries = platform::FolderEntries(folder, "the test folder");
  ::close(folder);
  // Types are switched back on before the assertion, because a failed ASSERT returns at once and
  // would leave this thread's listings without types.
  callfaults::ListWithoutTypes(false);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Type, DT_UNKNOWN);

  char byte = 0;
  const int reader = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  callfaults::FailReadsOf(file.string(), EIO, 1, 1);
  EXPECT_EQ(::pread(reader, &byte, 1, 0), 1) << "read only";
  EXPECT_EQ(::read(reader, &byte, 1), 1) << "the first passes";
  EXPECT_EQ(::read(reader, &byte, 1), -1);
  EXPECT_EQ(errno, EIO);
  // The failed read did not move the offset, so this read starts at offset 1 of the one-byte file
  // and meets the end of the file.
  EXPECT_EQ(::read(reader, &byte, 1), 0) << "once only";
  ::close(reader);

  callfaults::DropKills(SIGKILL);
  EXPECT_EQ(::kill(::getpid(), 0), 0) << "other signals pass";
  EXPECT_EQ(::kill(::getpid(), SIGKILL), 0);
  callfaults::ClearFaults();

  callfaults::FailRenamesOnto(dir.path() / "g", ENOSPC, 1);
  EXPECT_EQ(std::rename(file.c_str(), (dir.path() / "g").c_str()), -1);
  EXPECT_EQ(callfaults::RenamesTriedOnto(), 1);
  EXPECT_EQ(std::rename(file.c_str(), (dir.path() / "g").c_str()), 0);
  callfaults::ClearFaults();
}

}  // namespace
