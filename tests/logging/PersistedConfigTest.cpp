// The "Logging" settings list: its items, and applying it from a real settings file.
#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "foundation/uKIVOCodeSitePersistedConfig.h"
#include "foundation/uKIVODataListXML.h"
#include "foundation/uKIVOLogManager.h"
#include "platform/Exception.h"

using namespace kivo;
using namespace kivo::foundation;
using namespace kivo::platform;

namespace {

std::unique_ptr<TKIVODataListXML> LoggingList(const std::string& file) {
  auto list = std::make_unique<TKIVODataListXML>(file, "FaxClientSettings", "DataLists",
                                                 KIVOConfigCodeSiteConsts.ConfigName);
  KIVOCodeSitePersistedConfig::InitDataList(*list);
  return list;
}

TEST(LoggingSettings, InitDataListAddsTheFiveItemsInOrder) {
  testsupport::TempDir dir;
  const auto list = LoggingList((dir / "SETTINGS.XML").string());
  struct Expected {
    const char* name;
    TKIVODataListItemDataType type;
    const char* value;
  };
  const Expected expected[] = {{"FileLog", idtInteger, "0"},
                               {"FileLogFileName", idtString, ""},
                               {"LiveLog", idtInteger, "0"},
                               {"TCPHost", idtString, "localhost"},
                               {"TCPPort", idtInteger, "3434"}};
  ASSERT_EQ(list->Items.Count(), 5);
  for (int i = 0; i < 5; ++i) {
    const auto& item = list->Items[i];
    EXPECT_EQ(item.ItemName, expected[i].name);
    EXPECT_EQ(item.DataType, expected[i].type) << item.ItemName;
    EXPECT_EQ(item.Value(), expected[i].value) << item.ItemName;
    EXPECT_EQ(item.DefaultValue, expected[i].value) << item.ItemName;
  }
  EXPECT_EQ(list->LookUp(KIVOCodeSitePersistedConfig::Consts().LogVerbosity), nullptr);
}

// What the administration program saves is what the service applies: a fresh list switches
// everything off, a saved "FileLog" switches the file on, an empty file name still activates it.
TEST(LoggingSettings, ApplyConfigSwitchesTheDestinationsAsSaved) {
  testsupport::TempDir dir;
  const std::string settings = (dir / "SETTINGS.XML").string();
  auto& destination = KIVOLogManager().SetupDefaultDestination();

  KIVOCodeSitePersistedConfig::ApplyConfig(*LoggingList(settings));
  EXPECT_FALSE(TKIVOLogger::Enabled());
  EXPECT_FALSE(destination.LogFile.Active());
  EXPECT_FALSE(destination.Viewer.Active());

  {
    auto admin = LoggingList(settings);
    admin->LookUp("FileLog")->SetAsBoolean(true);
    admin->LookUp("FileLogFileName")->SetAsString((dir / "logs" / "CVFaxClient.log").string());
    admin->LookUp("TCPPort")->SetAsInteger(4545);
    admin->WriteConfigToStorage();
  }
  auto service = LoggingList(settings);
  service->ReadConfigFromStorage();
  KIVOCodeSitePersistedConfig::ApplyConfig(*service);
  EXPECT_TRUE(TKIVOLogger::Enabled());
  EXPECT_TRUE(destination.LogFile.Active());
  EXPECT_FALSE(destination.Viewer.Active());
  EXPECT_EQ(destination.LogFile.FilePath(), (dir / "logs").string());
  EXPECT_EQ(destination.LogFile.FileName(), "CVFaxClient.log");
  EXPECT_EQ(destination.LogFile.MaxSize(), 102400);
  EXPECT_EQ(destination.LogFile.MaxParts(), 0);
  EXPECT_TRUE(destination.LogFile.FilePerDay());
  EXPECT_EQ(destination.Viewer.Port(), 4545);
  KIVOLog().SendNote("applied");
  KIVOLogManager().Flush();
  EXPECT_NE(testsupport::ReadFile(destination.LogFile.CurrentFile()).find("applied"),
            std::string::npos);

  service->LookUp("FileLogFileName")->SetAsString("");
  KIVOCodeSitePersistedConfig::ApplyConfig(*service);
  EXPECT_TRUE(destination.LogFile.Active());
  EXPECT_EQ(destination.LogFile.FilePath(), "");
  EXPECT_EQ(destination.LogFile.FileName(), "");
  KIVOCodeSitePersistedConfig::ApplySettings({});
}

TEST(LoggingSettings, AListWithoutAnItemIsRefusedByName) {
  KIVOLogManager().SetupDefaultDestination();
  testsupport::TempDir dir;
  TKIVODataListXML list((dir / "SETTINGS.XML").string(), "FaxClientSettings", "DataLists",
                        "Logging");
  list.AddConfigItem("FileLog", true);
  try {
    KIVOCodeSitePersistedConfig::ApplyConfig(list);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("\"FileLogFileName\""), std::string::npos) << e.what();
  }
  EXPECT_FALSE(TKIVOLogger::Enabled()) << "nothing was switched on";
}

}  // namespace
