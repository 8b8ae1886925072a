// Whole-file replacement: a writer killed before its rename leaves a temporary copy (of the
// settings file, with the client password in it); the next save removes it, never one that is
// still being written or a file of the user's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "platform/AtomicFile.h"

using namespace kivo;

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

TEST(AtomicFile, TheNextSaveRemovesTemporaryCopiesOfKilledWritersOnly) {
  testsupport::TempDir dir;
  const fs::path file = dir / "SETTINGS.XML";
  WriteFile(dir / "SETTINGS.XML.~a1B2c3", "<Password>left by a killed writer</Password>");
  WriteFile(dir / "SETTINGS.XML.~Zz9Zz9", "another");
  WriteFile(dir / "SETTINGS.XML.backup", "the user's own copy");
  WriteFile(dir / "OTHER.XML.~a1B2c3", "another file's");
  // A writer that is still at work holds the lock of its temporary file.
  WriteFile(dir / "SETTINGS.XML.~livewr", "being written");
  const int live = ::open((dir / "SETTINGS.XML.~livewr").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX | LOCK_NB), 0);

  kivo::platform::ReplaceFileContents(file, "<FaxClientSettings/>", 0600);
  EXPECT_EQ(ReadFile(file), "<FaxClientSettings/>");
  EXPECT_FALSE(fs::exists(dir / "SETTINGS.XML.~a1B2c3"));
  EXPECT_FALSE(fs::exists(dir / "SETTINGS.XML.~Zz9Zz9"));
  EXPECT_TRUE(fs::exists(dir / "SETTINGS.XML.backup"));
  EXPECT_TRUE(fs::exists(dir / "OTHER.XML.~a1B2c3"));
  EXPECT_TRUE(fs::exists(dir / "SETTINGS.XML.~livewr"));
  ::close(live);
  kivo::platform::ReplaceFileContents(file, "<FaxClientSettings/>", 0600);
  EXPECT_FALSE(fs::exists(dir / "SETTINGS.XML.~livewr"));
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 3u);  // the file, the user's copy, the other file's temporary
}

// Two processes replace one file thousands of times each, as the administration program and the
// client both save the settings: every write succeeds (each one's sweep of killed writers'
// temporaries never takes the other's file), and a reader only ever sees a whole written version.
TEST(AtomicFile, TwoWritingProcessesNeverFailAndReadersSeeOnlyWholeVersions) {
  // Thousands of flushes: a memory file system where there is one.
  std::error_code ec;
  const bool shm = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0;
  std::string base =
      ((shm ? fs::path("/dev/shm") : fs::temp_directory_path()) / "cvfax-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(base.data()), nullptr);
  struct TRemove {
    fs::path p;
    ~TRemove() {
      std::error_code e;
      fs::remove_all(p, e);
    }
  } remove{base};
  const fs::path file = fs::path(base) / "SETTINGS.XML";
  constexpr int kWrites = 2000;
  // A version is "<writer> <n>" padded to a size of its own, so a torn or mixed file shows.
  const auto version = [](char writer, int n) {
    const std::string head = std::string(1, writer) + " " + std::to_string(n) + " ";
    return head + std::string(100 + n % 900, writer);
  };
  const auto isVersion = [&](const std::string& text) {
    if (text.size() < 3 || (text[0] != 'A' && text[0] != 'B') || text[1] != ' ') return false;
    const int n = std::atoi(text.c_str() + 2);
    return n >= 0 && n < kWrites && text == version(text[0], n);
  };
  kivo::platform::ReplaceFileContents(file, version('A', 0));

  std::vector<pid_t> writers;
  for (const char writer : {'A', 'B'}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int n = 0; n < kWrites; ++n) {
        try {
          kivo::platform::ReplaceFileContents(file, version(writer, n));
        } catch (const std::exception&) {
          ++failures;
        }
      }
      ::_exit(std::min(failures, 100));
    }
    writers.push_back(pid);
  }
  int torn = 0, reads = 0;
  std::string example;
  std::vector<int> failures;
  while (failures.size() < writers.size()) {
    const std::string text = ReadFile(file);
    ++reads;
    if (!isVersion(text)) {
      ++torn;
      example = text.substr(0, 40);
    }
    for (const pid_t pid : writers) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid)
        failures.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
  }
  EXPECT_EQ(failures, (std::vector<int>{0, 0}));
  EXPECT_EQ(torn, 0) << "of " << reads << " reads, for example \"" << example << "\"";
  EXPECT_TRUE(isVersion(ReadFile(file)));
  for (const auto& e : fs::directory_iterator(base))
    EXPECT_EQ(e.path().filename(), "SETTINGS.XML") << "left behind";
}
