// One look at a name (PathLook.h): only a name that is not there reads as none; a name that cannot
// be looked at raises with its reason and its path, never as "not there".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "platform/PathLook.h"

using namespace kivo;
using namespace kivo::platform;

namespace fs = std::filesystem;

namespace {

// Each case gives a path, how to look at it and what the look must end in; LookAt and IsThere must
// agree on every case.
TEST(PathLook, OnlyANameThatIsNotThereReadsAsNone) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "file", "x");
  // The link names itself, so following it loops and the system answers ELOOP.
  fs::create_symlink("loop", dir / "loop");
  fs::create_symlink("file", dir / "link");
  // 300 bytes is longer than one name may be on common Linux file systems (255), so the look fails
  // with ENAMETOOLONG rather than reading as not there.
  const std::string tooLong(300, 'n');
  struct TCase {
    const char* Name;
    fs::path Path;
    TPathLook How;
    // Any positive value is the errno that the look must raise.
    int Error;  // 0: found; -1: not there
  };
  const std::vector<TCase> cases = {
      {"a file", dir / "file", {}, 0},
      {"a link, not followed", dir / "link", {}, 0},
      {"a name not there", dir / "none", {}, -1},
      {"a file on the way, by default", dir / "file" / "x", {}, ENOTDIR},
      {"a file on the way, where the caller says so", dir / "file" / "x", {false, true}, -1},
      {"a loop of links on the way", dir / "loop" / "x", {}, ELOOP},
      {"a loop of links followed", dir / "loop", {true, true}, ELOOP},
      {"a name too long", dir / tooLong, {}, ENAMETOOLONG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto look = [&] { return LookAt(c.Path, "the test file", c.How); };
    // A real errno must raise ESystemCallFailed carrying the call, the errno and the described
    // path; an answer of found or not found fails the case.
    if (c.Error > 0) {
      try {
        look();
        ADD_FAILURE() << "a name that could not be looked at read as there or not there";
      } catch (const ESystemCallFailed& e) {
        EXPECT_EQ(e.Errno(), c.Error);
        // The failing call shows how the name was looked at: stat when How.Follow is set,
        // otherwise lstat.
        EXPECT_EQ(e.Call(), c.How.Follow ? "stat" : "lstat");
        EXPECT_NE(std::string(e.what()).find("Cannot look at the test file " + c.Path.string()),
                  std::string::npos)
            << e.what();
      }
      // IsThere must raise as well, never quietly answer false.
      EXPECT_THROW(IsThere(c.Path, "the test file", c.How), ESystemCallFailed);
      continue;
    }
    // 0 must give a value and true; -1 must give no value and false.
    EXPECT_EQ(look().has_value(), c.Error == 0);
    EXPECT_EQ(IsThere(c.Path, "the test file", c.How), c.Error == 0);
  }
}

TEST(PathLook, ANameInAHeldFolderByTheSameRule) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "file", "x");
  const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  // The name is looked up in the open folder, and the path given alongside it is the one the error
  // message names.
  EXPECT_TRUE(LookAtIn(folder, "file", dir / "file", "the test file"));
  EXPECT_FALSE(LookAtIn(folder, "none", dir / "none", "the test file"));
  try {
    LookAtIn(folder, std::string(300, 'n'), dir / "long", "the test file");
    ADD_FAILURE() << "a name too long read as not there";
  } catch (const ESystemCallFailed& e) {
    EXPECT_EQ(e.Errno(), ENAMETOOLONG);
    // A look inside a held folder goes through fstatat, so fstatat is the call reported.
    EXPECT_EQ(e.Call(), "fstatat");
    EXPECT_NE(std::string(e.what()).find("Cannot look at the test file " + (dir / "long").string()),
              std::string::npos)
        << e.what();
  }
  ::close(folder);
}

}  // namespace
