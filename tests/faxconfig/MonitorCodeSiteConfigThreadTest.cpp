// The logging-settings monitor over a real settings file.
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "faxconfig/uFaxClientPersistedConfig.h"
#include "faxconfig/uMonitorCodeSiteConfigThread.h"
#include "foundation/uCorvanEncryption.h"
#include "foundation/uKIVOCodeSitePersistedConfig.h"
#include "foundation/uKIVOLogManager.h"
#include "foundation/uKIVOLogger.h"

using namespace kivo;
using namespace kivo::faxconfig;
using namespace kivo::foundation;
using namespace kivo::platform;

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::WaitFor;

namespace {

// Writes a fresh settings file, applies its Logging list to the global logger, then lets each test
// start a monitor over that file and list.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KIVOLogManager().SetupDefaultDestination();  // as every program does at start-up
    config = std::make_unique<TFaxClientPersistedConfig>(encryption, settings);
    // WriteAll creates SETTINGS.XML, so the monitor has a file whose time it can compare.
    config->WriteAll();
    logging = config->ConfigList.FindByConfigName("Logging");
    // Starts the logger from the defaults just written, which is why the first test expects
    // logging off.
    KIVOCodeSitePersistedConfig::ApplyConfig(*logging);
  }
  void TearDown() override {
    // The monitor is stopped and freed before the config that owns the list it holds is destroyed.
    if (monitor) {
      monitor->Kill();
      KIVOFreeTimerThread(monitor);
    }
    // Back to the state every program starts in.
    TFaxClientPersistedConfig defaults(encryption, (dir / "none.xml").string());
    KIVOCodeSitePersistedConfig::ApplyConfig(*defaults.ConfigList.FindByConfigName("Logging"));
  }

  // Another writer (the administration program) switches the log file on.
  void SaveWithFileLog(const fs::path& logFile) { SaveWithFileLog(logFile, settings); }
  // A separate config object reads the file, switches the file log on and writes it back, leaving
  // the monitored list untouched.
  void SaveWithFileLog(const fs::path& logFile, const std::string& path) {
    TFaxClientPersistedConfig admin(encryption, path);
    admin.ReadAll();
    auto* list = admin.ConfigList.FindByConfigName("Logging");
    list->LookUp("FileLog")->SetAsBoolean(true);
    list->LookUp("FileLogFileName")->SetValue(logFile.string());
    admin.WriteAll();
  }
  void BumpTime(const fs::path& p, std::chrono::seconds by) {
    // Moves the time forward so the change counts as newer even when the write lands within the
    // same timestamp as the earlier one.
    fs::last_write_time(p, fs::last_write_time(p) + by);
  }
  void Start() {
    monitor = KIVONewThread<TMonitorCodeSiteConfigThread>(settings, logging, 20, false,
                                                          "TMonitorCodeSiteConfigThread", false);
  }

  TempDir dir;
  std::string settings = (dir / "SETTINGS.XML").string();
  TCorvanEncryption encryption;
  std::unique_ptr<TFaxClientPersistedConfig> config;
  TKIVODataList* logging = nullptr;
  std::unique_ptr<TMonitorCodeSiteConfigThread> monitor;
};

TEST_F(MonitorTest, NewerFileIsReadAndApplied) {
  Start();
  EXPECT_FALSE(TKIVOLogger::Enabled());
  SaveWithFileLog(dir / "logs" / "faxclient.log");
  BumpTime(settings, std::chrono::seconds(2));
  ASSERT_TRUE(WaitFor([&] { return TKIVOLogger::Enabled(); }));
  EXPECT_FALSE(monitor->KillAndWait(-1));  // the list is the monitor's until it has stopped
  EXPECT_EQ(logging->LookUp("FileLog")->Value(), "1");
}

TEST_F(MonitorTest, UnchangedOrOlderFileChangesNothing) {
  Start();
  // A copy with an older time is put in place of the file.
  const std::string copy = (dir / "copy.xml").string();
  fs::copy_file(settings, copy);
  SaveWithFileLog(dir / "faxclient.log", copy);
  // The copy has new content but a time 60 s older than the current file; renaming it over the
  // file shows that content alone does not trigger a reread.
  fs::last_write_time(copy, fs::last_write_time(settings) - std::chrono::seconds(60));
  fs::rename(copy, settings);
  // Several ticks pass: FireNow runs one at once each time.
  for (int i = 0; i < 5; ++i) monitor->FireNow();
  EXPECT_FALSE(monitor->KillAndWait(-1));
  // FileLog is still "0" after five forced ticks, so the older file was never applied.
  EXPECT_EQ(logging->LookUp("FileLog")->Value(), "0");
  EXPECT_FALSE(TKIVOLogger::Enabled());
}

TEST_F(MonitorTest, DeletedFileIsIgnoredUntilWrittenAgain) {
  Start();
  fs::remove(settings);
  monitor->FireNow();
  // A missing file neither stops the monitor nor throws; the later, newer file is still picked up.
  EXPECT_TRUE(monitor->Started());
  SaveWithFileLog(dir / "faxclient.log");
  BumpTime(settings, std::chrono::seconds(2));
  ASSERT_TRUE(WaitFor([&] { return TKIVOLogger::Enabled(); }));
}

TEST(MonitorCreate, RequiresListAndFileName) {
  // An empty file name with a null list fails its assertion at construction.
  EXPECT_THROW(TMonitorCodeSiteConfigThread("", nullptr, 5000, true, "M", false), EAssertionFailed);
}

}  // namespace
