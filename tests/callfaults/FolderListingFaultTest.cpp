// A folder listing that fails is a failure with its reason, never an empty or shorter folder; the
// spool keeps no listing that failed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "CallFaults.h"
#include "common/TestSupport.h"
#include "foundation/KIVO.TempFile.Lib.h"
#include "foundation/uKIVOAppUpdateNames.h"
#include "foundation/uKIVOLib.h"
#include "platform/AtomicFile.h"
#include "platform/ChildProcess.h"
#include "platform/FaxSpool.h"
#include "platform/FolderListing.h"
#include "platform/LocalServiceManager.h"
#include "platform/SystemCall.h"

namespace {

using namespace kivo;
using namespace kivo::platform;
namespace fs = std::filesystem;

class FolderListingFaults : public ::testing::Test {
 protected:
  void TearDown() override { callfaults::ClearFaults(); }
  testsupport::TempDir dir;
};

TEST_F(FolderListingFaults, AFailedReadIsAnErrorAndOnlyAMissingFolderIsNothing) {
  for (const char* name : {"a", "b", "c"}) testsupport::WriteFile(dir / name, name);
  EXPECT_EQ(FolderEntriesAt(AT_FDCWD, dir.path())->size(), 3u);
  EXPECT_FALSE(FolderEntriesAt(AT_FDCWD, dir / "missing").has_value());
  try {
    FolderEntriesAt(AT_FDCWD, dir / "a");
    ADD_FAILURE() << "a file listed as a folder";
  } catch (const ESystemCallFailed& e) {
    EXPECT_EQ(e.Errno(), ENOTDIR);
  }
  callfaults::FailListings(EIO);
  try {
    FolderEntriesAt(AT_FDCWD, dir.path());
    ADD_FAILURE() << "a failed listing read as a folder";
  } catch (const ESystemCallFailed& e) {
    EXPECT_EQ(e.Call(), "getdents64");
    EXPECT_EQ(e.Errno(), EIO);
    EXPECT_NE(std::string(e.what()).find("Cannot list the folder " + dir.path().string()),
              std::string::npos)
        << e.what();
  }
  // A descriptor listed again reads from the start.
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(FolderEntries(fd, "Listing").size(), 3u);
  EXPECT_EQ(FolderEntries(fd, "Listing").size(), 3u);
  std::vector<TFolderEntry> entries{{"stale", 0}};
  callfaults::FailListings(EIO);
  EXPECT_EQ(ReadFolderEntries(fd, entries), EIO);
  EXPECT_TRUE(entries.empty());
  ::close(fd);
}

// The outgoing queue of a quiet spool (its listing may be kept) whose first listing fails: that
// look fails with the reason, and every look after it shows the jobs.
TEST_F(FolderListingFaults, TheSpoolKeepsNoFailedListing) {
  const fs::path root = dir / "spool";
  TFaxSpool::Install(root, {});
  TFaxSpool spool(root);
  testsupport::WriteFile(dir / "body.tif", "body");
  spool.SubmitOutgoing(dir / "body.tif", {{"status", "1"}});
  spool.SubmitOutgoing(dir / "body.tif", {{"status", "1"}});
  // Quiet: a listing is kept only of a folder unchanged for a while (a couple of seconds).
  struct stat st {};
  ASSERT_EQ(::stat(spool.OutQueueDir().c_str(), &st), 0);
  ASSERT_TRUE(testsupport::WaitFor([&] {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now.tv_sec > st.st_ctim.tv_sec + 3;
  }));
  callfaults::FailListings(EIO);
  try {
    spool.ListKept(spool.OutQueueDir(), ".job");
    ADD_FAILURE() << "a failed listing showed as a queue";
  } catch (const EFaxServiceError& e) {
    EXPECT_EQ(e.SystemError(), EIO);
    EXPECT_NE(std::string(e.what()).find("cannot list"), std::string::npos) << e.what();
  }
  for (int look = 0; look < 3; ++look)
    EXPECT_EQ(spool.ListKept(spool.OutQueueDir(), ".job").size(), 2u) << "look " << look;
  callfaults::FailListings(EIO);
  EXPECT_THROW(TFaxSpool::List(spool.OutQueueDir(), ".job"), EFaxServiceError);
  EXPECT_EQ(TFaxSpool::List(spool.OutQueueDir(), ".job").size(), 2u);
}

// Every lister of the tree meets a listing that fails as a failure with its reason: none reads it
// as an empty folder (no files, nothing to remove, no process, no clash of names).
TEST_F(FolderListingFaults, NoListerReadsAFailureAsAnEmptyFolder) {
  testsupport::WriteFile(dir / "a.txt", "a");
  testsupport::WriteFile(dir / "Report.PDF", "r");
  const std::string folder = dir.path().string();
  const struct {
    const char* name;
    std::function<void()> list;
  } listers[] = {
      {"FilesInDirectory",
       [&] {
         std::vector<std::string> files;
         foundation::KIVOLib::FilesInDirectory(files, folder, "*");
         ADD_FAILURE() << files.size() << " files";
       }},
      {"FileSize", [&] { foundation::KIVOLib::FileSize(folder + "/*.txt"); }},
      {"RemoveOwnFiles", [&] { foundation::TKIVOTempFileLib::RemoveOwnFiles(folder); }},
      {"IsFileInUse", [&] { foundation::KIVOLib::IsFileInUse(folder + "/a.txt"); }},
      {"ListProcessIds", [] { ListProcessIds(); }},
      {"RemoveStaleTemporaries", [&] { RemoveStaleTemporaries(dir / "a.txt"); }},
      {"the local service manager's list",
       [&] {
         const auto services = TLocalServiceManager(dir.path()).List(TServiceListFilter::All);
         ADD_FAILURE() << services.size() << " services";
       }},
  };
  for (const auto& lister : listers) {
    SCOPED_TRACE(lister.name);
    callfaults::FailListings(EIO);
    try {
      lister.list();
      ADD_FAILURE() << "a failed listing read as a folder";
    } catch (const ESystemCallFailed& e) {
      EXPECT_EQ(e.Errno(), EIO) << e.what();
    }
  }
  // The check of an update's names against the folder's names without case answers its reason.
  callfaults::FailListings(EIO);
  const auto refusal = foundation::UpdateNameRefusal(folder + "/", "report.pdf");
  ASSERT_TRUE(refusal.has_value());
  EXPECT_NE(refusal->find("cannot be checked"), std::string::npos) << *refusal;
  callfaults::ClearFaults();
  EXPECT_NE(
      foundation::UpdateNameRefusal(folder + "/", "report.pdf")->find("only when case is ignored"),
      std::string::npos);
  EXPECT_FALSE(foundation::UpdateNameRefusal(folder + "/", "other.pdf").has_value());
}

}  // namespace
