// The client's state folder and temporary folder: only a folder of the client's own is taken,
// and at start only files of the client's own names are removed from the temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "RoadRig.h"
#include "common/TestSupport.h"
#include "platform/FaxSpool.h"

using namespace kivo;
using namespace kivo::platform;

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

// SetUp installs a spool so that each rig's fax engine has one to open. Building a rig is enough
// to run the state-folder checks and the start-up cleanup. The tests never tick it.
class StateFolderTest : public ::testing::Test {
 protected:
  void SetUp() override { kivo::platform::TFaxSpool::Install(dir / "spool", {}); }
  std::unique_ptr<roadtest::TRoadRig> Rig(const fs::path& state) {
    return std::make_unique<roadtest::TRoadRig>(9, dir / "spool", state);
  }
  testsupport::TempDir dir;
};

}  // namespace

// Only exact forms of the client's names are removed. These are "tmp" + four uppercase hex digits
// + ".TMP", and three companions of such a name. One is ".NAME." plus six characters, another is
// "NAME." plus six characters. The last is ".NAME." plus sixteen lowercase hex digits plus ".tmp".
TEST_F(StateFolderTest, AtStartOnlyTheClientsOwnTemporaryFilesAreRemoved) {
  const fs::path tmp = dir / "state" / "tmp";
  fs::create_directories(tmp);
  WriteFile(tmp / "tmp00A1.TMP", "a killed fetch's download");
  WriteFile(tmp / ".tmp00A1.TMP.x1Y2z3", "a killed copy beside it");
  WriteFile(tmp / "tmp00A1.TMP.Ab12Cd", "a killed archive being written beside it");
  WriteFile(tmp / ".tmp00A1.TMP.7d19e1be3706b036.tmp", "a killed copy out of the fax spool");
  // Each of these misses a removed form by one detail. Examples are lowercase hex, five digits, a
  // lowercase extension, a five-character suffix, ".txt", uppercase hex, or fifteen hex digits.
  const std::vector<std::string> others = {"keep.txt",
                                           "tmp00a1.TMP",
                                           "tmp12345.TMP",
                                           "tmp0001.tmp",
                                           ".tmp00A1.TMP.short",
                                           ".tmp00A1.TMP.7d19e1be3706b036.txt",
                                           ".tmp00A1.TMP.7D19E1BE3706B036.tmp",
                                           ".tmp00A1.TMP.7d19e1be3706b03.tmp"};
  for (const auto& name : others) WriteFile(tmp / name, "not the client's");
  fs::create_directory(tmp / "tmpBEEF.TMP");  // a folder of such a name is someone else's
  WriteFile(tmp / "tmpBEEF.TMP" / "inside", "kept");
  WriteFile(dir / "elsewhere", "a file a link points to");
  // A link carrying a client-style name is removed as a link. The file it points to is not
  // touched.
  fs::create_symlink(dir / "elsewhere", tmp / "tmp0002.TMP");

  auto rig = Rig(dir / "state");
  EXPECT_FALSE(fs::exists(tmp / "tmp00A1.TMP"));
  EXPECT_FALSE(fs::exists(tmp / ".tmp00A1.TMP.x1Y2z3"));
  EXPECT_FALSE(fs::exists(tmp / "tmp00A1.TMP.Ab12Cd"));
  EXPECT_FALSE(fs::exists(tmp / ".tmp00A1.TMP.7d19e1be3706b036.tmp"));
  // symlink_status checks the link itself. fs::exists on the plain path would follow the link to
  // "elsewhere", which still exists.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "tmp0002.TMP")));  // the link itself
  EXPECT_EQ(ReadFile(dir / "elsewhere"), "a file a link points to");
  for (const auto& name : others) EXPECT_TRUE(fs::exists(tmp / name)) << name;
  EXPECT_EQ(ReadFile(tmp / "tmpBEEF.TMP" / "inside"), "kept");
}

// A folder that is not the client's is refused before anything in it is read or removed.
TEST_F(StateFolderTest, AFolderThatIsNotTheClientsOwnIsRefusedAndLeftAlone) {
  const fs::path state = dir / "state";
  // Spoil breaks one property of a fresh 0700 layout. NeedsRoot marks the chown cases, since only
  // root may give a folder to another owner.
  struct TCase {
    const char* Name;
    std::function<void()> Spoil;
    bool NeedsRoot;
  };
  const std::vector<TCase> cases = {
      {"state folder of another user", [&] { ASSERT_EQ(::chown(state.c_str(), 65534, 65534), 0); },
       true},
      {"temporary folder of another user",
       [&] { ASSERT_EQ(::chown((state / "tmp").c_str(), 65534, 65534), 0); }, true},
      {"state folder writable by others", [&] { fs::permissions(state, fs::perms(0777)); }, false},
      {"temporary folder writable by its group",
       [&] { fs::permissions(state / "tmp", fs::perms(0770)); }, false},
      {"temporary folder is a link to another folder",
       [&] {
         fs::create_directories(dir / "other");
         WriteFile(dir / "other" / "tmp0003.TMP", "someone else's");
         fs::remove_all(state / "tmp");
         fs::create_directory_symlink(dir / "other", state / "tmp");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // When not run as root, the chown cases are skipped without a failure.
    if (c.NeedsRoot && ::geteuid() != 0) continue;
    // Each case starts from a fresh layout, so one case's spoil cannot carry into the next. The
    // modes are set explicitly so they do not depend on the umask.
    fs::remove_all(state);
    fs::remove_all(dir / "other");
    fs::create_directories(state / "tmp");
    fs::permissions(state, fs::perms(0700));
    fs::permissions(state / "tmp", fs::perms(0700));
    // This marker file shows that a refused folder was not cleaned.
    WriteFile(state / "tmp" / "tmp0001.TMP", "kept while refused");
    c.Spoil();
    try {
      // The constructor must throw. If it returned, the rig would be destroyed at once and the
      // case reported as taken.
      Rig(state);
      ADD_FAILURE() << "taken";
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find("Refusing the fax client's"), std::string::npos)
          << e.what();
    }
    // For the link case, the file that must survive is in the folder the link points to.
    if (fs::is_symlink(state / "tmp"))
      EXPECT_TRUE(fs::exists(dir / "other" / "tmp0003.TMP"));
    else
      EXPECT_TRUE(fs::exists(state / "tmp" / "tmp0001.TMP"));
  }
  // A missing folder is made, for the client alone.
  fs::remove_all(state);
  // With the state folder gone, construction creates it and its tmp folder, each with mode 0700.
  auto rig = Rig(state);
  EXPECT_EQ(fs::status(state).permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(state / "tmp").permissions(), fs::perms(0700));
}
