// A lock's name that a writer of its folder keeps giving to new files (renamed over it) at every
// look, which a real writer does only now and then.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "CallFaults.h"
#include "common/OtherUser.h"
#include "common/TestSupport.h"
#include "platform/LockFile.h"

namespace {

using namespace kivo;
using std::chrono::milliseconds;

// A taker that has its lock file locked but finds the name leading elsewhere tries again only
// within its limit: it ends at the limit without the lock, whether the file is its own user's or
// made in another owner's name (then first put in place beside the name).
TEST(LockFileFaults, ANameGivenToNewFilesAgainAndAgainEndsTheTakeAtItsLimit) {
  std::vector<uid_t> owners{::geteuid()};
  if (::geteuid() == 0) owners.push_back(testsupport::kOtherUser);
  for (const uid_t owner : owners) {
    SCOPED_TRACE(owner);
    testsupport::TempDir dir;
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const milliseconds limit(100);
    callfaults::MoveNamesOf("test.lock", 1'000'000);
    const auto start = std::chrono::steady_clock::now();
    std::vector<platform::TLockHolder> holders;
    const auto lock = platform::TLockFile::Take(folder, dir.path(), "test.lock", LOCK_EX, limit,
                                                holders, "test lock", {owner, false});
    const auto took = std::chrono::steady_clock::now() - start;
    callfaults::ClearFaults();
    ::close(folder);
    EXPECT_FALSE(lock);
    EXPECT_LT(took, limit + testsupport::Scaled(std::chrono::seconds(2)));
  }
}

}  // namespace
