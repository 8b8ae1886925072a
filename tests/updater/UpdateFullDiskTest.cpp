// A disk that fills up in the middle of an update: the run fails and is rolled back as far as
// the full disk lets it; once there is space again, the next run recovers and applies the update.
// The program folder is a small tmpfs of its own (skipped where nothing can be mounted).
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include "UpdaterTestSupport.h"
#include "platform/Exception.h"

using namespace kivo;

using namespace updatertest;
using kivo::updater::TKIVOAppUpdateService;

namespace {

class FullDisk : public UpdateFolder {
 protected:
  void SetUp() override {
    UpdateFolder::SetUp();
    if (::mount("tmpfs", app_.c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0)
      GTEST_SKIP() << "no tmpfs can be mounted here";
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(app_.c_str(), MNT_DETACH);
    UpdateFolder::TearDown();
  }
  // Writes to a filler file until the file system is full.
  void Fill() {
    const int fd = ::open((app_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    const std::string byte(1, 'x');
    while (::write(fd, byte.data(), 1) > 0) {
    }
    ::close(fd);
  }
  bool mounted_ = false;
};

}  // namespace

TEST_F(FullDisk, AnUpdateThatFillsTheDiskIsRecoveredOnceThereIsSpace) {
  testsupport::WriteFile(app_ / "data1.txt", "old 1");
  testsupport::WriteFile(app_ / "obsolete.txt", "obsolete");
  testsupport::WriteFile(app_ / "manifest.xml", MakeManifest({.Version = "1"}));
  const std::string big(100 * 1024, 'n');
  Stage({{"data1.txt", {big, fs::perms(0644)}}, {"data2.txt", {"new 2", fs::perms(0644)}}},
        MakeManifest({.Delete = {"obsolete.txt"}}));

  {
    TKIVOAppUpdateService service(app_.string());
    service.SetStepHook([&](const std::string& step) {
      if (step == "backup data1.txt") Fill();
    });
    EXPECT_THROW(service.BeginUpdate("", nullptr), std::exception);
  }
  // The roll-back needs no space: the old installation is back at once, the update still staged.
  EXPECT_EQ(testsupport::ReadFile(app_ / "data1.txt"), "old 1");
  EXPECT_EQ(testsupport::ReadFile(app_ / "obsolete.txt"), "obsolete");
  EXPECT_FALSE(fs::exists(app_ / "data2.txt"));
  EXPECT_TRUE(fs::exists(app_ / kStaging / "manifest.xml"));
  EXPECT_TRUE(NoLeftovers());

  fs::remove(app_ / "filler");
  TKIVOAppUpdateService again(app_.string());
  again.BeginUpdate("", nullptr);
  EXPECT_EQ(testsupport::ReadFile(app_ / "data1.txt"), big);
  EXPECT_EQ(testsupport::ReadFile(app_ / "data2.txt"), "new 2");
  EXPECT_FALSE(fs::exists(app_ / "obsolete.txt"));
  EXPECT_FALSE(fs::exists(app_ / kStaging));
  EXPECT_TRUE(NoLeftovers());
  for (const auto& e : fs::directory_iterator(app_))
    EXPECT_NE(e.path().filename().string()[0], '.') << "left behind: " << e.path();
}

// A refusal on a full disk: the record that keeps the fax client from handing the update over
// again at once cannot be written, so the refused update is given up to make room for it (a
// client without the record would hand it over again at once, and be refused again, for ever).
TEST_F(FullDisk, ARefusalWithoutRoomForItsRecordGivesTheStagedUpdateUp) {
  testsupport::WriteFile(app_ / "manifest.xml", MakeManifest({.Version = "1"}));
  Stage({{"data1.txt", {std::string(100 * 1024, 'n'), fs::perms(0644)}}},
        MakeManifest({.Version = "2"}));
  Fill();
  {
    TKIVOAppUpdateService service(app_.string());
    service.Refuse("The update attempt died of signal 9, 3 times; it is refused");
  }
  const std::string record = testsupport::ReadFile(app_ / kivo::updater::kRefusedRecordName);
  EXPECT_NE(record.find("Reason=The update attempt died of signal 9"), std::string::npos) << record;
  EXPECT_NE(record.find("\nRefusals=1\n"), std::string::npos) << record;
  EXPECT_FALSE(fs::exists(app_ / kStaging));
  EXPECT_TRUE(NoLeftovers());
}
