// The installer core that both kinds of update use: the journal's text form, the backup of a
// file before it changes, and the roll-back in reverse order that never enters a link.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/ScarceDescriptors.h"
#include "common/TestSupport.h"
#include "foundation/uKIVOJournaledInstall.h"
#include "platform/Exception.h"
#include "platform/SystemCall.h"

using namespace kivo;
using namespace kivo::platform;

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using TKind = foundation::TFileChangeKind;

ino_t Inode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

}  // namespace

TEST(JournaledInstall, JournalTextKeepsEveryValueOnOneLineAndTellsACutShortText) {
  const std::vector<foundation::TJournalLine> lines{{"Replace", "a\\b"}, {"Create", "new\nline\r"}};
  const std::string text = foundation::JournalText("CVFaxUpdaterUpdateJournal", lines);
  EXPECT_EQ(text, "CVFaxUpdaterUpdateJournal=1\nReplace=a\\\\b\nCreate=new\\nline\\r\n");
  const auto read = foundation::ReadJournalText(text, "CVFaxUpdaterUpdateJournal");
  EXPECT_TRUE(read.Whole);
  ASSERT_EQ(read.Lines.size(), 2u);
  EXPECT_EQ(read.Lines[1].Value, "new\nline\r");
  EXPECT_FALSE(
      foundation::ReadJournalText(text.substr(0, text.size() - 1), "CVFaxUpdaterUpdateJournal")
          .Whole);
  // The other kind's journal, another version, a line without "=", nothing at all.
  for (const std::string& bad :
       {foundation::JournalText("CVFaxUpdateJournal", lines),
        std::string("CVFaxUpdaterUpdateJournal=2\n"),
        std::string("CVFaxUpdaterUpdateJournal=1\nReplace\n"), std::string()})
    EXPECT_THROW(foundation::ReadJournalText(bad, "CVFaxUpdaterUpdateJournal"), Exception) << bad;
}

// A file is kept once, by a link (or a move), in new backup subfolders of the installer's own.
TEST(JournaledInstall, KeepInBackupKeepsTheFirstOriginalOnly) {
  TempDir dir;
  const fs::path app = dir / "app", backup = app / "backup";
  fs::create_directories(app / "sub" / "deep");
  fs::create_directory(backup);
  WriteFile(app / "sub" / "deep" / "f", "old");
  WriteFile(app / "gone", "to delete");
  const auto root = foundation::OpenFolder(app.string(), false);
  const auto kept = foundation::OpenFolder(backup.string(), true);
  ASSERT_TRUE(
      foundation::KeepInBackup(root.Fd(), kept.Fd(), "sub/deep/f", false, app.string() + "/"));
  EXPECT_EQ(Inode(backup / "sub" / "deep" / "f"), Inode(app / "sub" / "deep" / "f"));
  EXPECT_EQ(fs::status(backup / "sub").permissions() & fs::perms::all, fs::perms::owner_all);
  fs::remove(app / "sub" / "deep" / "f");
  WriteFile(app / "sub" / "deep" / "f", "new");
  ASSERT_TRUE(
      foundation::KeepInBackup(root.Fd(), kept.Fd(), "sub/deep/f", false, app.string() + "/"));
  EXPECT_EQ(ReadFile(backup / "sub" / "deep" / "f"), "old");
  ASSERT_TRUE(foundation::KeepInBackup(root.Fd(), kept.Fd(), "gone", true, app.string() + "/"));
  EXPECT_FALSE(fs::exists(app / "gone"));
  EXPECT_EQ(ReadFile(backup / "gone"), "to delete");
}

// Every change undone, latest first; a change below a folder that a link has taken the place of
// is passed over, so nothing outside the program folder is removed or restored into.
TEST(JournaledInstall, RollBackUndoesInReverseOrderAndNeverEntersALink) {
  TempDir dir;
  const fs::path app = dir / "app", backup = dir / "backup", outside = dir / "outside";
  fs::create_directories(app / "sub");
  fs::create_directories(backup / "sub");
  fs::create_directories(backup / "linked");
  fs::create_directory(outside);
  WriteFile(app / "sub" / "f", "new f");
  WriteFile(backup / "sub" / "f", "old f");
  WriteFile(backup / "deleted", "deleted one");
  fs::create_directories(app / "added" / "inner");
  WriteFile(app / "added" / "inner" / "x", "added");
  WriteFile(outside / "victim", "victim");
  WriteFile(backup / "linked" / "victim", "must stay kept");
  fs::create_directory_symlink(outside, app / "linked");
  const std::vector<foundation::TFileChange> changes{
      {TKind::Delete, "deleted"},       {TKind::Replace, "sub/f"},
      {TKind::Folder, "added"},         {TKind::Folder, "added/inner"},
      {TKind::Create, "added/inner/x"}, {TKind::Create, "linked/victim"},
      {TKind::Replace, "linked/victim"}};
  std::vector<std::string> restored;
  const auto root = foundation::OpenFolder(app.string(), false);
  const auto kept = foundation::OpenFolder(backup.string(), true);
  foundation::RollBackFileChanges(
      root.Fd(), kept.Fd(), changes, app.string() + "/",
      [&](const foundation::TFileChange& c) { restored.push_back(c.Name); });
  EXPECT_EQ(restored, (std::vector<std::string>{"sub/f", "deleted"}));
  EXPECT_EQ(ReadFile(app / "sub" / "f"), "old f");
  EXPECT_EQ(ReadFile(app / "deleted"), "deleted one");
  EXPECT_FALSE(fs::exists(app / "added"));
  EXPECT_EQ(ReadFile(outside / "victim"), "victim");
  EXPECT_EQ(ReadFile(backup / "linked" / "victim"), "must stay kept");

  // Without a backup (it was refused and set aside) nothing is restored; the rest is undone.
  WriteFile(app / "made", "x");
  foundation::RollBackFileChanges(
      root.Fd(), -1, {{TKind::Replace, "sub/f"}, {TKind::Create, "made"}}, app.string() + "/");
  EXPECT_FALSE(fs::exists(app / "made"));
  EXPECT_EQ(ReadFile(app / "sub" / "f"), "old f");
}

// The folders a roll-back touched are flushed before it reports success (and its journal goes):
// one that cannot be opened for any reason but its absence fails the roll-back with the reason.
TEST(JournaledInstall, RollBackFailsWhenAFolderCannotBeFlushed) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer's undefined-behaviour checks need descriptors of their "
                  "own to look at an object's type, and none is free here";
#endif
  TempDir dir;
  const fs::path app = dir / "app";
  fs::create_directory(app);
  const auto root = foundation::OpenFolder(app.string(), false);
  try {
    const testsupport::TScarceDescriptors full(0);
    foundation::RollBackFileChanges(root.Fd(), -1, {}, app.string() + "/");
    ADD_FAILURE() << "a roll-back whose folder could not be flushed read as done";
  } catch (const ESystemCallFailed& e) {
    EXPECT_EQ(e.Errno(), EMFILE);
    EXPECT_NE(std::string(e.what()).find("Cannot open folder " + app.string() + "/"),
              std::string::npos)
        << e.what();
  }
  foundation::RollBackFileChanges(root.Fd(), -1, {}, app.string() + "/");
}
