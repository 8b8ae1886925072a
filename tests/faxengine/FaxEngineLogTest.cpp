// The texts the engine writes to the log file where the behaviour is told by them alone.
#include <gtest/gtest.h>

#include "FaxTestImages.h"
#include "common/TestSupport.h"
#include "faxengine/uKIVOMSFaxMain.h"
#include "foundation/uKIVOCodeSitePersistedConfig.h"
#include "foundation/uKIVOLogManager.h"
#include "platform/FaxSpool.h"

using namespace kivo;
using namespace kivo::faxengine;
using namespace kivo::foundation;
using namespace kivo::platform;

namespace fs = std::filesystem;

namespace {

// Ignores every callback, so that an engine can be built in tests that check only what it writes
// to the log.
class TQuietOwner final : public IKIVOFaxStatusCallback {
 public:
  void FaxException(const std::string&) override {}
  void FaxStatus(int, int, int, const std::string&) override {}
  void FaxSendFax(const std::string&, int, const std::string&, bool) override {}
  void FaxReceivedFax(TMemoryStream*, const std::string&, int, const std::string&, int) override {}
  void FaxProgress(int, const std::string&, int, int, bool) override {}
  void FaxGotRemoteID(const std::string&) override {}
  void FaxGotSessionParams(int, int) override {}
  void FaxNewFaxInIncomingQueue() override {}
};

// Each test logs to CVFaxClient.log under its own temporary folder. TearDown applies a
// default-constructed configuration, so the log stops pointing at a folder that is deleted along
// with the fixture.
class FaxEngineLog : public ::testing::Test {
 protected:
  void SetUp() override {
    KIVOLogManager().SetupDefaultDestination();
    TKIVOCodeSiteConfig c;
    c.FileLog = true;
    c.FileLogFileName = (dir / "logs" / "CVFaxClient.log").string();
    KIVOCodeSitePersistedConfig::ApplySettings(c);
  }
  void TearDown() override { KIVOCodeSitePersistedConfig::ApplySettings({}); }
  // Flushes first so that buffered lines reach the disk. It then joins every file found under
  // logs, so the searches succeed whatever names the log files end up with.
  std::string LogText() {
    KIVOLogManager().Flush();
    std::string all;
    for (const auto& e : fs::directory_iterator(dir / "logs"))
      all += testsupport::ReadFile(e.path());
    return all;
  }
  testsupport::TempDir dir;
  TQuietOwner owner;
};

}  // namespace

// The spool allows only the machine-wide level, so the first connection attempt fails and the
// engine falls back. Only the message for the level actually used may appear. No EXCPT entry may
// appear either, because the failed attempt is expected to leave no trace.
TEST_F(FaxEngineLog, FallbackToTheMachineWideLevelLogsOnlyWhatIsUsed) {
  kivo::platform::TSpoolConfig c;
  c.Level = TFaxApiLevel::MachineWide;
  kivo::platform::TFaxSpool::Install(dir / "spool", c);
  TdatKIVOMSFaxMain engine(owner, TFaxServiceOptions{dir / "spool", ""});
  const std::string text = LogText();
  EXPECT_NE(text.find("Using XP/2003 fax services"), std::string::npos) << text;
  EXPECT_EQ(text.find("Using Vista or higher fax services"), std::string::npos) << text;
  EXPECT_EQ(text.find("EXCPT"), std::string::npos) << text;  // the failed first attempt is silent
}

// The file holds a page, a thumbnail (SubfileType 1) and another page. The thumbnail at index 1 is
// deleted, which leaves 2 pages. Because the file has changed, it is written again before it is
// submitted.
TEST_F(FaxEngineLog, ThumbnailDeletionIsLoggedWithItsIndex) {
  kivo::platform::TFaxSpool::Install(dir / "spool", {});
  TdatKIVOMSFaxMain engine(owner, TFaxServiceOptions{dir / "spool", ""});
  faxtest::TPage page, thumb;
  thumb.SubfileType = 1;
  faxtest::WriteTiff(dir / "fax.tif", {page, thumb, page});
  ASSERT_TRUE(engine.SendFax("F", dir / "fax.tif", "5551234", "ID"));
  const std::string text = LogText();
  EXPECT_NE(text.find(" Deleting Page = 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Changes detected - writing file"), std::string::npos) << text;
  EXPECT_NE(text.find(" Pages = 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Successfully submitted fax to Fax Server"), std::string::npos) << text;
}

TEST_F(FaxEngineLog, SendingLogsEveryStepOfTheReworkInOrder) {
  kivo::platform::TFaxSpool::Install(dir / "spool", {});
  TdatKIVOMSFaxMain engine(owner, TFaxServiceOptions{dir / "spool", ""});
  faxtest::WriteTiff(dir / "fax.tif", {faxtest::TPage{}});
  ASSERT_TRUE(engine.SendFax("F", dir / "fax.tif", "5551234", "ID"));
  const std::string text = LogText();
  // Each search starts at the previous match, so every step must appear at or after the one before
  // it. A step that is missing, or that was logged earlier, fails the test.
  std::size_t at = 0;
  for (const char* step : {"Loading file into TIFFHandler", "Loading file in MView", " Pages = 1\n",
                           "Page 0 Original Size", "Page 0 New DPI", "Setting compression info",
                           "Saving from MView", "Creating FaxDoc", "Submitting fax to Fax Server",
                           "Successfully submitted fax to Fax Server"}) {
    const std::size_t found = text.find(step, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << text;
    at = found;
  }
}

// The only page in the file is a thumbnail. Once it is removed, 0 pages remain, so SendFax returns
// false before compression or saving are logged.
TEST_F(FaxEngineLog, AFileWithoutPagesStopsBeforeTheCompressionStep) {
  kivo::platform::TSpoolConfig c;
  kivo::platform::TFaxSpool::Install(dir / "spool", c);
  TdatKIVOMSFaxMain engine(owner, TFaxServiceOptions{dir / "spool", ""});
  faxtest::TPage thumb;
  thumb.SubfileType = 1;
  faxtest::WriteTiff(dir / "fax.tif", {thumb});
  EXPECT_FALSE(engine.SendFax("F", dir / "fax.tif", "5551234", "ID"));
  const std::string text = LogText();
  EXPECT_NE(text.find("Loading file in MView"), std::string::npos) << text;
  EXPECT_NE(text.find(" Pages = 0\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Setting compression info"), std::string::npos) << text;
  EXPECT_EQ(text.find("Saving from MView"), std::string::npos) << text;
}
