// Whole-file replacement: a writer killed before its rename leaves a temporary copy (of the
// settings file, with the client password in it); the next save removes it, never one that is
// still being written or a file of the user's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "common/TestSupport.h"
#include "platform/AtomicFile.h"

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
