// A spool name or folder that cannot be looked at is a failure with its reason, never absence:
// no body of a fax is removed for a job that could not be seen, and no change reports itself
// durable when its folder could not be flushed.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "CallFaults.h"
#include "common/TestSupport.h"
#include "foundation/uKIVOLib.h"
#include "platform/FaxSpool.h"
#include "platform/IFaxService.h"
#include "platform/SystemCall.h"

namespace {

using namespace kivo;
using namespace kivo::platform;
namespace fs = std::filesystem;

class FaxSpoolFaults : public ::testing::Test {
 protected:
  void SetUp() override { TFaxSpool::Install(Root(), {}); }
  void TearDown() override { callfaults::ClearFaults(); }
  fs::path Root() const { return dir / "spool"; }
  // The failure of `step`: Io, naming `named` and the reason.
  static void FailsOn(const fs::path& named, int error, const std::function<void()>& step) {
    try {
      step();
      ADD_FAILURE() << "a failure on " << named << " read as nothing there";
    } catch (const EFaxServiceError& e) {
      EXPECT_EQ(e.Code(), EFaxServiceError::TCode::Io) << e.what();
      EXPECT_EQ(e.SystemError(), error) << e.what();
      EXPECT_NE(std::string(e.what()).find("\"" + named.string() + "\""), std::string::npos)
          << e.what();
    }
    callfaults::ClearFaults();
  }
  testsupport::TempDir dir;
};

// A body archived before its job was committed goes back to its queue; a job that cannot be
// looked at is no proof that there is none, so the body is not removed as a deleted message's.
TEST_F(FaxSpoolFaults, RecoveryRemovesNoBodyForAJobItCouldNotLookAt) {
  TFaxSpool spool(Root());
  const std::string id = "0000000000000005";
  const fs::path job = spool.OutQueueDir() / (id + ".job");
  const fs::path archived =
      spool.AccountArchiveDir("system", TArchiveKind::Outgoing) / (id + ".tif");
  TFaxSpool::WriteRecord(job, {{"status", "1"}});
  testsupport::WriteFile(archived, "body");
  // The look for files under two names (a move cut short), then the look for the job.
  for (const int passed : {0, 1}) {
    callfaults::FailLstatsOf(job.string(), EIO, 1, passed);
    FailsOn(job, EIO, [&] { spool.Recover(); });
    EXPECT_EQ(testsupport::ReadFile(archived), "body");
  }
  spool.Recover();
  EXPECT_EQ(testsupport::ReadFile(spool.OutQueueDir() / (id + ".tif")), "body");
}

// A durable write flushes its folder; a folder that cannot be opened to be flushed fails the write
// (one that is gone has nothing to flush).
TEST_F(FaxSpoolFaults, AWriteWhoseFolderCannotBeFlushedFails) {
  const fs::path queue = Root() / "outqueue";
  callfaults::FailOpensOf(queue.string(), EMFILE);
  FailsOn(queue, EMFILE, [&] { TFaxSpool::WriteRecord(queue / "x.job", {{"status", "1"}}); });
  TFaxSpool::SyncDir(Root() / "gone");
}

// A read that fails part-way (EIO) is a failure with its reason, never the end of the record: a
// job read so would have no recipient and no document, and the daemon's next change would write
// it back whole without them.
TEST_F(FaxSpoolFaults, AReadErrorIsNoEndOfARecord) {
  TFaxSpool spool(Root());
  const fs::path job = spool.OutQueueDir() / "0000000000000007.job";
  const TRecord record = {{"status", "1"}, {"recipient", "+49 30 1234"}, {"document", "a.tif"}};
  TFaxSpool::WriteRecord(job, record);
  for (const int passed : {0, 1}) {
    SCOPED_TRACE(passed);
    callfaults::FailReadsOf(job.string(), EIO, 1, passed);
    FailsOn(job, EIO, [&] { TFaxSpool::ReadRecord(job); });
  }
  EXPECT_EQ(TFaxSpool::ReadRecord(job), record);
  testsupport::WriteFile(Root() / "seq", "41\n");
  callfaults::FailReadsOf((Root() / "seq").string(), EIO);
  FailsOn(Root() / "seq", EIO, [&] { spool.NextId(); });
}

// The foundation's file helper by the same rule, in its own words.
TEST_F(FaxSpoolFaults, TheFileHelperTellsAReadErrorToo) {
  const fs::path file = dir / "text";
  testsupport::WriteFile(file, "text");
  callfaults::FailReadsOf(file.string(), EIO);
  try {
    foundation::KIVOLib::LoadFromFileToString(file.string());
    ADD_FAILURE() << "a read error read as the end of the file";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot read file \"" + file.string() + "\". " + ErrorText(EIO));
  }
  EXPECT_EQ(foundation::KIVOLib::LoadFromFileToString(file.string()), "text");
}

}  // namespace
