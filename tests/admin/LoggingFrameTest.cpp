// The logging settings frame, without widgets: row texts from the settings, the port rules, and
// when it tells its owner of an edit.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "admin/uKIVOCodeSitePersistedConfigFrame.h"
#include "foundation/uKIVOCodeSitePersistedConfig.h"
#include "foundation/uKIVODataListXML.h"

using namespace kivo;

using namespace kivo::admin;
using namespace kivo::foundation;

namespace {

// Counts the frame's ConfigModified calls, one for each edit it reports to its owner.
struct TCountingCallback final : IKIVOCodeSitePersistedConfigFrameCallback {
  void ConfigModified() override { ++Calls; }
  int Calls = 0;
};

std::unique_ptr<TKIVODataListXML> LoggingList() {
  // The settings path does not exist; InitDataList sets up the entries the tests look up by name.
  auto list = std::make_unique<TKIVODataListXML>("/nonexistent/SETTINGS.XML", "FaxClientSettings",
                                                 "DataLists", "Logging");
  KIVOCodeSitePersistedConfig::InitDataList(*list);
  return list;
}

struct TRowsCase {
  const char* name;
  const char* fileLog;
  const char* liveLog;
  const char* port;
  std::string fileRow, liveRow, portRow;
};

std::ostream& operator<<(std::ostream& os, const TRowsCase& c) {
  return os << c.name;
}

class LoggingRowsTest : public ::testing::TestWithParam<TRowsCase> {};

// Loading rows must not count as an edit: no callback, OnRowsLoaded fires exactly once, and
// Loading is false once ConfigToUI returns.
TEST_P(LoggingRowsTest, StoredValuesBecomeRowTextsWithoutCallingBack) {
  const TRowsCase& c = GetParam();
  auto list = LoggingList();
  list->LookUp("FileLog")->SetValue(c.fileLog);
  list->LookUp("LiveLog")->SetValue(c.liveLog);
  list->LookUp("TCPPort")->SetValue(c.port);
  list->LookUp("TCPHost")->SetValue("viewer.local");
  list->LookUp("FileLogFileName")->SetValue("/var/log/cvfax/client.log");
  TfraKIVOCodeSitePersistedConfigFrame frame;
  TCountingCallback cb;
  frame.SetCallback(&cb);
  int loaded = 0;
  frame.OnRowsLoaded = [&] { ++loaded; };
  frame.ConfigToUI(list.get());
  EXPECT_EQ(cb.Calls, 0);
  EXPECT_EQ(loaded, 1);
  EXPECT_FALSE(frame.Loading());
  EXPECT_EQ(frame.RowText(TCodeSiteRow::FileLogEnable), c.fileRow);
  EXPECT_EQ(frame.RowText(TCodeSiteRow::LiveLogEnable), c.liveRow);
  EXPECT_EQ(frame.RowText(TCodeSiteRow::TCPPort), c.portRow);
  EXPECT_EQ(frame.RowText(TCodeSiteRow::TCPHost), "viewer.local");
  EXPECT_EQ(frame.RowText(TCodeSiteRow::FileLogFilename), "/var/log/cvfax/client.log");
}

// Check rows show "True" for any stored text other than "0", an empty one included; the port row
// shows the stored text, except that non-numeric text shows as "0".
const TRowsCase kRows[] = {
    {"Defaults", "0", "0", "3434", "False", "False", "3434"},
    {"BothOn", "1", "1", "4000", "True", "True", "4000"},
    {"AnyTextButZeroIsTrue", "yes", "", "1", "True", "True", "1"},
    {"HighestPort", "0", "1", "65535", "False", "True", "65535"},
    // Out of range is shown as stored, never clamped; saving refuses it.
    {"PortAboveRange", "0", "0", "99999", "False", "False", "99999"},
    {"PortZero", "0", "0", "0", "False", "False", "0"},
    {"PortNotANumber", "0", "0", "abc", "False", "False", "0"},
};

INSTANTIATE_TEST_SUITE_P(Settings, LoggingRowsTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

struct TPortCase {
  const char* text;
  bool valid;
  int stored;
};

TEST(LoggingFrameTest, PortRowsAreCheckedAndReadBack) {
  // Only plain digits from 1 to 65535 pass; empty text also passes and, like every invalid text
  // (sign, space, letter, out of range), is read back as the default 3434.
  const TPortCase cases[] = {
      {"1", true, 1},      {"3434", true, 3434}, {"65535", true, 65535}, {"", true, 3434},
      {"0", false, 3434},  {"-1", false, 3434},  {"65536", false, 3434}, {"99999", false, 3434},
      {"8a", false, 3434}, {" 80", false, 3434}, {"80 ", false, 3434},   {"+80", false, 3434},
  };
  for (const TPortCase& c : cases) {
    // A fresh frame for each case, so no edit carries over into the next check.
    TfraKIVOCodeSitePersistedConfigFrame frame;
    frame.EditRow(TCodeSiteRow::TCPPort, c.text);
    EXPECT_EQ(frame.ValidateUI().empty(), c.valid) << '"' << c.text << '"';
    if (!c.valid) {
      EXPECT_EQ(frame.ValidateUI(), "The live logging port must be a number from 1 to 65535.");
    }
    CodeSiteConfig config;
    frame.UIToConfig(config);
    EXPECT_EQ(config.Port, c.stored) << '"' << c.text << '"';
  }
}

// Five edits that change a row give five callbacks; repeating the same file name changes nothing
// and calls nothing.
TEST(LoggingFrameTest, EachEditCallsBackOnceAndIsWrittenToTheList) {
  TfraKIVOCodeSitePersistedConfigFrame frame;
  TCountingCallback cb;
  frame.SetCallback(&cb);
  auto list = LoggingList();
  frame.ConfigToUI(list.get());
  frame.EditRow(TCodeSiteRow::TCPHost, "viewer");
  frame.EditRow(TCodeSiteRow::TCPPort, "4000");
  frame.EditRow(TCodeSiteRow::LiveLogEnable, "True");
  frame.EditRow(TCodeSiteRow::FileLogEnable, "True");
  frame.EditRow(TCodeSiteRow::FileLogFilename, "/tmp/x.log");
  frame.EditRow(TCodeSiteRow::FileLogFilename, "/tmp/x.log");  // no change, no call
  EXPECT_EQ(cb.Calls, 5);
  // Writes the rows back into the list; ReadConfig then sees every edit, and the port is stored as
  // the text "4000".
  frame.UIToConfig(list.get());
  const TKIVOCodeSiteConfig read = KIVOCodeSitePersistedConfig::ReadConfig(*list);
  EXPECT_TRUE(read.LiveLog);
  EXPECT_TRUE(read.FileLog);
  EXPECT_EQ(read.TCPHost, "viewer");
  EXPECT_EQ(read.TCPPort, 4000);
  EXPECT_EQ(read.FileLogFileName, "/tmp/x.log");
  EXPECT_EQ(list->LookUp("TCPPort")->AsString(), "4000");
}

TEST(LoggingFrameTest, CheckRowsOtherThanTrueReadFalseAndNoCallbackIsFine) {
  TfraKIVOCodeSitePersistedConfigFrame frame;
  // Only the exact text "True" reads as checked: "true", "TRUE", "1" and "" all read false, and
  // editing with no callback set does not fail.
  for (const char* text : {"true", "1", "", "False", "TRUE"}) {
    frame.EditRow(TCodeSiteRow::LiveLogEnable, text);
    CodeSiteConfig config;
    frame.UIToConfig(config);
    EXPECT_FALSE(config.LiveLog) << text;
  }
  // A null list is not ignored: ConfigToUI throws a std::exception.
  EXPECT_THROW(frame.ConfigToUI(static_cast<const TKIVODataList*>(nullptr)), std::exception);
}

}  // namespace
