// The look for an update the updater has not finished, shared by the fax client and the updater:
// a journal or staged folder that cannot be looked at (an I/O error, no right to look, a loop of
// links) counts as there, with the reason, never as no unfinished update.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "CallFaults.h"
#include "common/TestSupport.h"
#include "foundation/uKIVOAppUpdateNames.h"
#include "platform/SystemCall.h"

namespace {

using namespace kivo;
namespace fs = std::filesystem;

struct LookCase {
  const char* Name;
  const char* Failing;  // the name whose lstat fails
  int Error;
  bool Journal, Staged;
};

class UnfinishedUpdateLook : public ::testing::TestWithParam<LookCase> {
 protected:
  void TearDown() override { callfaults::ClearFaults(); }
  testsupport::TempDir dir;
};

TEST_P(UnfinishedUpdateLook, ANameThatCannotBeLookedAtCountsAsThere) {
  const auto& c = GetParam();
  EXPECT_FALSE(foundation::LookForUnfinishedUpdate(dir.path().string()).Journal);
  callfaults::FailLstatsOf((dir.path() / c.Failing).string(), c.Error);
  const auto look = foundation::LookForUnfinishedUpdate(dir.path().string());
  callfaults::ClearFaults();
  EXPECT_EQ(look.Journal, c.Journal);
  EXPECT_EQ(look.Staged, c.Staged);
  EXPECT_NE(look.Unknown.find("Cannot look at " + (dir.path() / c.Failing).string() +
                              ": lstat failed: " + platform::ErrorText(c.Error)),
            std::string::npos)
      << look.Unknown;
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnfinishedUpdateLook,
    ::testing::Values(LookCase{"JournalIoError", "$APPUPDATE$.journal", EIO, true, false},
                      LookCase{"JournalNoAccess", "$APPUPDATE$.journal", EACCES, true, false},
                      LookCase{"StagedLoop", "$APPUPDATE$", ELOOP, false, true}),
    [](const ::testing::TestParamInfo<LookCase>& info) { return std::string(info.param.Name); });

// Only "does not exist" is absence; what is there is seen.
TEST(UnfinishedUpdateLookPlain, SeesWhatIsThereAndNothingElse) {
  testsupport::TempDir dir;
  auto look = foundation::LookForUnfinishedUpdate(dir.path().string());
  EXPECT_FALSE(look.Journal || look.Staged);
  EXPECT_TRUE(look.Unknown.empty());
  testsupport::WriteFile(dir.path() / "$APPUPDATE$.journal", "");
  fs::create_symlink("/nowhere", dir.path() / "$APPUPDATE$");
  look = foundation::LookForUnfinishedUpdate(dir.path().string());
  EXPECT_TRUE(look.Journal && look.Staged);
  EXPECT_TRUE(look.Unknown.empty());
}

}  // namespace
