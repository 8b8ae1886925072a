// The one folder walker: one name at a time below a folder or from "/", links refused unless the
// rules follow them, missing folders made only where the walk has reached.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "platform/FolderWalk.h"

using namespace kivo;

namespace fs = std::filesystem;
namespace kp = kivo::platform;

namespace {

struct TTree {
  testsupport::TempDir dir;
  fs::path start = dir / "start", outside = dir / "outside";
  kp::TFolderHandle startFd;
  TTree() {
    fs::create_directories(start / "a" / "b");
    fs::create_directory(outside);
    fs::create_directory_symlink(outside, start / "link");
    testsupport::WriteFile(start / "file", "x");
    startFd = kp::TFolderHandle(::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
};

}  // namespace

TEST(FolderWalk, BelowAFolderNoLinkNoFileAndNoWayOut) {
  TTree t;
  ASSERT_GE(t.startFd.Fd(), 0);
  struct TCase {
    std::string path;
    int error;  // 0: reached; ENOTDIR: not a folder (a link answers ELOOP or ENOTDIR)
  };
  for (const auto& c : std::vector<TCase>{{"", 0},
                                          {"a/b", 0},
                                          {"a/./b/", 0},
                                          {"link", ENOTDIR},
                                          {"link/x", ENOTDIR},
                                          {"file", ENOTDIR},
                                          {"a/..", EACCES},
                                          {"missing/x", ENOENT}}) {
    SCOPED_TRACE(c.path);
    const auto walk = kp::WalkFolders(t.startFd.Fd(), c.path, {});
    if (c.error == 0) {
      ASSERT_FALSE(walk.Failure) << walk.Failure->Where;
      struct stat reached {
      }, expected{};
      ASSERT_EQ(::fstat(walk.Folder.Fd(), &reached), 0);
      ASSERT_EQ(::stat((t.start / c.path).c_str(), &expected), 0);
      EXPECT_EQ(reached.st_ino, expected.st_ino);
      // Opened for reading: a folder the caller lists or makes files in.
      EXPECT_EQ(::fcntl(walk.Folder.Fd(), F_GETFL) & O_ACCMODE, O_RDONLY);
    } else {
      ASSERT_TRUE(walk.Failure);
      if (c.error == ENOTDIR)
        EXPECT_TRUE(walk.Failure->Error == ELOOP || walk.Failure->Error == ENOTDIR)
            << walk.Failure->Error;
      else
        EXPECT_EQ(walk.Failure->Error, c.error);
      EXPECT_EQ(walk.Folder.Fd(), -1);
    }
  }
}

TEST(FolderWalk, MakesMissingFoldersOnlyWhereItHasReached) {
  TTree t;
  std::vector<fs::path> made;
  kp::TFolderWalkRules rules;
  rules.Make = true;
  rules.MakeMode = 0700;
  rules.FlushMade = true;
  rules.OnMade = [&](const fs::path& p) { made.push_back(p); };
  const auto walk = kp::WalkFolders(t.startFd.Fd(), "a/new/deeper", rules);
  ASSERT_FALSE(walk.Failure);
  EXPECT_EQ(made, (std::vector<fs::path>{"a/new", "a/new/deeper"}));
  EXPECT_EQ(fs::status(t.start / "a" / "new" / "deeper").permissions() & fs::perms::all,
            fs::perms::owner_all);
  // Through a link nothing is made, not even the link's target's content.
  made.clear();
  const auto refused = kp::WalkFolders(t.startFd.Fd(), "link/x", rules);
  ASSERT_TRUE(refused.Failure);
  EXPECT_TRUE(refused.Failure->Error == ELOOP || refused.Failure->Error == ENOTDIR);
  EXPECT_EQ(refused.Failure->Name, "link");
  EXPECT_FALSE(refused.Failure->Making);
  EXPECT_TRUE(made.empty());
  EXPECT_TRUE(fs::is_empty(t.outside));
  // A name that cannot be made is told as a making failure, with its name.
  fs::permissions(t.start / "a" / "b", fs::perms(0500));
  const auto cannot = kp::WalkFolders(t.startFd.Fd(), "a/b/c", rules);
  fs::permissions(t.start / "a" / "b", fs::perms(0700));
  if (::geteuid() != 0) {
    ASSERT_TRUE(cannot.Failure);
    EXPECT_TRUE(cannot.Failure->Making);
    EXPECT_EQ(cannot.Failure->Name, "c");
    EXPECT_EQ(cannot.Failure->Error, EACCES);
  }
}

// From "/" with the trusted rules: an own link is followed, every folder on the way judged, and
// nothing is made in a folder others can change.
TEST(FolderWalk, FromTheRootEveryStepIsJudgedBeforeAnythingIsMade) {
  TTree t;
  fs::permissions(t.outside, fs::perms(0700));
  kp::TFolderWalkRules rules;
  rules.FollowOwnLinks = true;
  rules.Judge = true;
  rules.Make = true;
  rules.MakeMode = 0700;
  const auto followed = kp::WalkFolders(-1, t.start / "link" / "made", rules);
  ASSERT_FALSE(followed.Failure) << followed.Failure->Where << ": " << followed.Failure->Reason;
  EXPECT_TRUE(fs::is_directory(t.outside / "made"));
  fs::permissions(t.outside, fs::perms(0777));
  const auto judged = kp::WalkFolders(-1, t.start / "link" / "other", rules);
  ASSERT_TRUE(judged.Failure);
  EXPECT_EQ(judged.Failure->Error, 0);
  EXPECT_EQ(judged.Failure->Where.filename(), "outside");
  EXPECT_EQ(judged.Failure->Reason, "others can change it: it is writable by group or others");
  EXPECT_FALSE(fs::exists(t.outside / "other"));
  fs::permissions(t.outside, fs::perms(0700));
}
