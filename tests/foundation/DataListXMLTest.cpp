/*
 * Exercises TKIVODataListXML, which keeps named lists of configuration items as elements under a
 * root element and a lists element of one shared XML file. FaxClientLists builds the fax client's
 * three lists with fixed values, so a written file can be compared byte for byte with the
 * committed fixture. Each test works in its own TempDir, so files never carry over between tests.
 * The tests cover reading a missing file, full and partial writes, value round-trips, parsing
 * rules, refused writes on bad files and a save that fails part-way. After each, they check that
 * the file and its folder hold exactly what is expected.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "common/TestSupport.h"
#include "foundation/uFaxClientInclude.h"
#include "foundation/uKIVOConfigCodeSiteConsts.h"
#include "foundation/uKIVODataListXML.h"
#include "platform/Exception.h"

using namespace kivo;
using namespace kivo::foundation;
using namespace kivo::platform;

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

// The committed file that a full write must reproduce exactly; with CVFAX_UPDATE_FIXTURES set, the
// write test copies its output over it before comparing.
const fs::path kFixture = fs::path(CVFAX_SOURCE_DIR) / "tests/fixtures/settings/SETTINGS.XML";

std::unique_ptr<TKIVODataListXML> NewList(const fs::path& file, std::string_view name) {
  // Every list shares the FaxClientSettings root and the DataLists element; name becomes the
  // list's own element beneath them, as the hand-written file in ReadingTakesWhatTheFileHolds
  // shows.
  return std::make_unique<TKIVODataListXML>(file.string(), "FaxClientSettings", "DataLists", name);
}

// The fax client's three lists with fixed values in place of the generated ID and host name.
TKIVODataListList FaxClientLists(const fs::path& file) {
  const auto& main = FaxClientConsts.Client.Config;
  const auto& comms = main.Comms;
  const auto& logging = KIVOConfigCodeSiteConsts;
  TKIVODataListList lists;
  // Add takes ownership of the new list and returns a pointer to it, through which the items are
  // added; the fixture holds TCPHost's element directly before TCPPort's, matching the order they
  // are added below.
  auto* l = lists.Add(NewList(file, main.ConfigName));
  l->AddConfigItem(main.ConfigVersion, main.ConfigVersionValue);
  l->AddConfigItem(main.ID, "0F3C2A9B8E7D4C1A9B2E3F4A5B6C7D8E");
  l->AddConfigItem(main.Password, "");
  l = lists.Add(NewList(file, comms.ConfigName));
  l->AddConfigItem(comms.HTTPBinEnabled, false);
  l->AddConfigItem(comms.HTTPURL, "http://localhost:8099/BIN");
  l->AddConfigItem(comms.TCPEnabled, true);
  l->AddConfigItem(comms.TCPHost, "localhost");
  l->AddConfigItem(comms.TCPPort, 8090);
  l->AddConfigItem(comms.SuperTCPEnabled, false);
  l->AddConfigItem(comms.Database, "");
  l->AddConfigItem(comms.Encryption, false);
  l->AddConfigItem(comms.EncryptionPassphrase, "");
  l = lists.Add(NewList(file, logging.ConfigName));
  l->AddConfigItem(logging.FileLog, false);
  l->AddConfigItem(logging.FileLogFileName, "");
  l->AddConfigItem(logging.LiveLog, false);
  l->AddConfigItem(logging.TCPHost, "localhost");
  l->AddConfigItem(logging.TCPPort, 3434);
  return lists;
}

// Sorted so comparisons do not depend on directory iteration order; the tests use it to show that
// no temporary or leftover file stays beside SETTINGS.XML.
std::vector<std::string> FolderEntries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Replaces the first occurrence only and records a test failure when from is absent, so a fixture
// that loses an anchor fails loudly instead of yielding an unchanged expectation.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // Masks to the permission bits, so file-type bits do not enter the comparison with 0600.
  return st.st_mode & 0777;
}

}  // namespace

TEST(DataListXML, ReadingAMissingFileLeavesDefaultsAndCreatesNothing) {
  testsupport::TempDir dir;
  // The path is never created, so ReadAll finds nothing: every item must keep its default with
  // Modified false, and the folder must stay empty.
  auto lists = FaxClientLists(dir / "SETTINGS.XML");
  lists.ReadAll();
  for (auto* list : lists)
    for (auto& item : list->Items) {
      EXPECT_FALSE(item.Modified) << item.ItemName;
      EXPECT_EQ(item.Value(), item.DefaultValue) << item.ItemName;
    }
  EXPECT_TRUE(FolderEntries(dir.path()).empty());
}

TEST(DataListXML, WritesTheSettingsFileByteForByteWithMode0600) {
  testsupport::TempDir dir;
  const fs::path file = dir / "SETTINGS.XML";
  auto lists = FaxClientLists(file);
  lists.WriteAll();
  if (std::getenv("CVFAX_UPDATE_FIXTURES"))
    fs::copy_file(file, kFixture, fs::copy_options::overwrite_existing);
  EXPECT_EQ(ReadFile(file), ReadFile(kFixture));
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"SETTINGS.XML"});
  // Items leave FaxClientLists with Modified set exactly where their value is non-empty; WriteAll
  // must leave those flags unchanged.
  for (auto* list : lists)
    for (auto& item : list->Items)
      EXPECT_EQ(item.Modified, !item.Value().empty()) << "writing changes no flag";

  // Read back into fresh lists: values equal to the defaults leave Modified false.
  auto again = FaxClientLists(file);
  again.ReadAll();
  for (auto* list : again)
    for (auto& item : list->Items) EXPECT_FALSE(item.Modified) << item.ItemName;
}

TEST(DataListXML, RewritingOneListLeavesEverythingElseAsItWas) {
  testsupport::TempDir dir;
  const fs::path file = dir / "SETTINGS.XML";
  // The committed file with hand-made additions: a comment, an unknown element under the root and
  // under the lists element, and an unknown list.
  std::string original = ReadFile(kFixture);
  original = Replace(original, "<DataLists>", "<Note>kept</Note>\n  <DataLists>");
  original = Replace(original, "<Logging>", "<Other>\n      <X>1</X>\n    </Other>\n    <Logging>");
  original = Replace(original, "<Main>", "<!-- edited by hand -->\n    <Main>");
  ::chmod(file.c_str(), 0644);
  WriteFile(file, original);
  ::chmod(file.c_str(), 0644);

  auto lists = FaxClientLists(file);
  lists.ReadAll();
  auto* comms = lists.FindByConfigName("Comms");
  comms->LookUp("TCPPort")->SetAsInteger(9000);
  comms->LookUp("TCPHost")->SetAsString("fax <&> \"server\"");
  // Only Comms is written; the note, the comment, the unknown list and the other lists must come
  // through untouched.
  comms->WriteConfigToStorage();

  // Only the two changed element texts differ from the edited original; the host keeps its CDATA
  // wrapping, so its quotes, angle brackets and ampersand appear unescaped.
  std::string expected = Replace(original, "<TCPPort>8090</TCPPort>", "<TCPPort>9000</TCPPort>");
  expected = Replace(expected, "<TCPHost><![CDATA[localhost]]></TCPHost>\n      <TCPPort>",
                     "<TCPHost><![CDATA[fax <&> \"server\"]]></TCPHost>\n      <TCPPort>");
  EXPECT_EQ(ReadFile(file), expected);
  EXPECT_EQ(ModeOf(file), 0600u) << "the file holds secrets";
}

TEST(DataListXML, ValuesReadBackExactly) {
  testsupport::TempDir dir;
  const fs::path file = dir / "SETTINGS.XML";
  // The values cover empty and blank text, CDATA terminators at the end, repeated and alone,
  // markup characters, control characters and multi-byte UTF-8, each of which must survive both
  // encodings.
  const std::string values[] = {
      "",
      "plain",
      "ends with ]]",
      "a ]]> b ]]> c",
      "]]>",
      "<tag attr=\"x\"> & ;",
      "  ",
      "line\none\ttwo",
      "Gr\u00fc\u00dfe \u20ac \U0001F4E0",
  };
  TKIVODataListXML writer(file.string(), "R", "D", "Strings");
  for (std::size_t i = 0; i < std::size(values); ++i) {
    writer.AddConfigItem("S" + std::to_string(i), values[i]);
    // Each value is stored twice: as a string item, labelled CDATA in the checks below, and as an
    // idtInteger item, labelled plain text, even though most values are not numbers.
    writer.AddConfigItem("I" + std::to_string(i), values[i])->DataType = idtInteger;
  }
  writer.WriteConfigToStorage();

  TKIVODataListXML reader(file.string(), "R", "D", "Strings");
  for (std::size_t i = 0; i < std::size(values); ++i) {
    // The reader starts every item at a default that no stored value equals, so each value must be
    // replaced on read.
    reader.AddConfigItem("S" + std::to_string(i), "default");
    reader.AddConfigItem("I" + std::to_string(i), "default")->DataType = idtInteger;
  }
  reader.ReadConfigFromStorage();
  for (std::size_t i = 0; i < std::size(values); ++i) {
    // Items alternate S and I, so value i sits at indexes 2i and 2i+1; for i = 3 these are S3 at 6
    // and I3 at 7.
    EXPECT_EQ(reader.Items[2 * i].Value(), values[i]) << "CDATA " << i;
    EXPECT_EQ(reader.Items[2 * i + 1].Value(), values[i]) << "plain text " << i;
    EXPECT_TRUE(reader.Items[2 * i].Modified);
  }
}

TEST(DataListXML, ReadingTakesWhatTheFileHolds) {
  testsupport::TempDir dir;
  const fs::path file = dir / "SETTINGS.XML";
  // The hand-written file mixes a comment, an unknown item, a repeated item, an empty item and a
  // wrongly cased name, all of which reading must tolerate.
  WriteFile(file,
            "<?xml version=\"1.0\"?>\n<FaxClientSettings><DataLists><Comms>\n"
            "  <!-- a comment someone added -->\n"
            "  <TCPPort>8090</TCPPort>\n"
            "  <TCPHost></TCPHost>\n"
            "  <Unknown>x</Unknown>\n"
            "  <Database>first</Database><Database><![CDATA[second]]></Database>\n"
            "  <tcpenabled>0</tcpenabled>\n"
            "</Comms></DataLists></FaxClientSettings>\n");
  auto lists = FaxClientLists(file);
  lists.ReadAll();
  auto* comms = lists.FindByConfigName("Comms");
  const struct {
    const char* item;
    const char* value;
    bool modified;
  } cases[] = {
      {"TCPPort", "8090", false},    // stored with the default
      {"TCPHost", "", true},         // present and empty
      {"Database", "second", true},  // the later element wins
      {"TCPEnabled", "1", false},    // names match exactly: "tcpenabled" is another item
      {"HTTPURL", "http://localhost:8099/BIN", false},  // missing: default
  };
  for (const auto& c : cases) {
    EXPECT_EQ(comms->LookUp(c.item)->Value(), c.value) << c.item;
    EXPECT_EQ(comms->LookUp(c.item)->Modified, c.modified) << c.item;
  }
  // Main has no element in this file, so its Version item keeps its default.
  EXPECT_EQ(lists.FindByConfigName("Main")->LookUp("Version")->Value(), "2");
}

TEST(DataListXML, BadFilesAreReportedAndNeverOverwritten) {
  // Files that cannot be parsed, or whose root is foreign, read quietly as defaults but make any
  // write refuse with a message naming the file. Text directly inside a list fails on read yet
  // still lets the write proceed.
  const struct {
    const char* name;
    std::string content;
    const char* readError;   // nullptr: the read leaves the defaults
    const char* writeError;  // nullptr: the write succeeds
  } cases[] = {
      {"not well-formed", "<?xml version=\"1.0\"?><FaxClientSettings><DataLists><Main>", nullptr,
       "is not well-formed XML"},
      {"binary garbage", std::string("\x00\x01\x02garbage", 10), nullptr, "is not well-formed XML"},
      {"no root element", "<?xml version=\"1.0\"?>\n<!-- nothing -->\n", nullptr,
       "is not well-formed XML"},
      {"foreign root", "<?xml version=\"1.0\"?><OtherSettings><DataLists/></OtherSettings>",
       nullptr, "its root element is OtherSettings, not FaxClientSettings"},
      {"text inside a list",
       "<FaxClientSettings><DataLists><Comms>stray<TCPPort>1</TCPPort></Comms></DataLists>"
       "</FaxClientSettings>",
       "list Comms holds text outside an item element", nullptr},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    const fs::path file = dir / "SETTINGS.XML";
    // WriteFile is given the std::string, so the binary case keeps its leading NUL: its explicit
    // length of 10 covers three control bytes and seven letters.
    WriteFile(file, c.content);
    auto lists = FaxClientLists(file);
    auto* comms = lists.FindByConfigName("Comms");
    if (c.readError) {
      try {
        comms->ReadConfigFromStorage();
        ADD_FAILURE() << c.name << ": read succeeded";
      } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find(c.readError), std::string::npos) << e.what();
      }
    } else {
      comms->ReadConfigFromStorage();
      EXPECT_EQ(comms->LookUp("TCPPort")->Value(), "8090") << c.name;
    }
    if (c.writeError) {
      try {
        comms->WriteConfigToStorage();
        ADD_FAILURE() << c.name << ": write succeeded";
      } catch (const Exception& e) {
        const std::string m = e.what();
        EXPECT_NE(m.find(c.writeError), std::string::npos) << m;
        EXPECT_NE(m.find(file.string()), std::string::npos) << m;
        EXPECT_NE(m.find("the file was left as it is"), std::string::npos) << m;
      }
      // A refused write must leave the bad content byte for byte and must not leave a temporary
      // file in the folder.
      EXPECT_EQ(ReadFile(file), c.content) << c.name;
      EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"SETTINGS.XML"}) << c.name;
    }
  }
}

TEST(DataListXML, EmptyFilesStartFresh) {
  // An empty or whitespace-only file counts as no document, so writing starts a fresh one instead
  // of refusing as it does for malformed content.
  for (const std::string content : {"", "\n  \n"}) {
    testsupport::TempDir dir;
    const fs::path file = dir / "SETTINGS.XML";
    WriteFile(file, content);
    auto list = NewList(file, "Main");
    list->AddConfigItem("Version", 2);
    list->WriteConfigToStorage();
    auto back = NewList(file, "Main");
    back->AddConfigItem("Version", 0);
    back->ReadConfigFromStorage();
    EXPECT_EQ(back->LookUp("Version")->Value(), "2") << '"' << content << '"';
  }
}

TEST(DataListXML, AFileThatCannotBeReadFails) {
  testsupport::TempDir dir;
  const fs::path file = dir / "SETTINGS.XML";
  fs::create_directory(file);  // a folder in place of the file: exists but cannot be read
  auto list = NewList(file, "Main");
  list->AddConfigItem("Version", 2);
  // Both directions fail on the directory, and the write must not replace it with a file.
  EXPECT_THROW(list->ReadConfigFromStorage(), Exception);
  EXPECT_THROW(list->WriteConfigToStorage(), Exception);
  EXPECT_TRUE(fs::is_directory(file));
}

TEST(DataListXML, InvalidNamesAndTypesFailBeforeTheFileIsTouched) {
  testsupport::TempDir dir;
  const fs::path file = dir / "SETTINGS.XML";
  {
    // The scope ends these lists before the cases run; only the written file stays, as the
    // baseline each case must leave untouched.
    auto lists = FaxClientLists(file);
    lists.WriteAll();
  }
  const std::string before = ReadFile(file);
  const struct {
    const char* name;
    std::function<void(TKIVODataListXML&)> spoil;
    const char* message;
  } cases[] = {
      {"space in an item name", [](auto& l) { l.AddConfigItem("TCP Port", 1); },
       "Invalid XML element name 'TCP Port'"},
      {"empty item name", [](auto& l) { l.Add(); }, "Invalid XML element name ''"},
      {"digit first", [](auto& l) { l.SetConfigName("1Comms"); },
       "Invalid XML element name '1Comms'"},
      {"unknown data type",
       [](auto& l) {
         // The cast makes a data type the writer does not handle.
         l.AddConfigItem("X", 1)->DataType = static_cast<TKIVODataListItemDataType>(7);
       },
       "Unhandled DataType on WriteConfigToStorage"},
  };
  for (const auto& c : cases) {
    auto list = NewList(file, "Comms");
    list->AddConfigItem("TCPPort", 1234);
    c.spoil(*list);
    try {
      list->WriteConfigToStorage();
      ADD_FAILURE() << c.name;
    } catch (const Exception& e) {
      // Each spoilt list fails with the exact message before the file is written, so the baseline
      // comparison below holds.
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
    EXPECT_EQ(ReadFile(file), before) << c.name;
  }

  // An empty root name trips an assertion on read and an empty lists name trips one on write;
  // these raise EAssertionFailed, not the Exception reported for bad files.
  TKIVODataListXML noRoot(file.string(), "", "DataLists", "Main");
  EXPECT_THROW(noRoot.ReadConfigFromStorage(), EAssertionFailed);
  TKIVODataListXML noLists(file.string(), "FaxClientSettings", "", "Main");
  EXPECT_THROW(noLists.WriteConfigToStorage(), EAssertionFailed);
  EXPECT_THROW(noLists.EncryptValue("x", *noRoot.Add()), Exception) << "abstract in this store";
}

TEST(DataListXML, AFailedSaveLeavesTheOldFileWhole) {
  testsupport::TempDir dir;
  const fs::path file = dir / "SETTINGS.XML";
  auto lists = FaxClientLists(file);
  lists.WriteAll();
  const std::string before = ReadFile(file);

  // A file-size limit below the new file's size makes the write itself fail part-way (EFBIG),
  // as a full disk would.
  auto* comms = lists.FindByConfigName("Comms");
  // A value four times the whole file's size guarantees that the new file is larger than the limit
  // set below.
  comms->LookUp("Database")->SetAsString(std::string(4 * before.size(), 'x'));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Exceeding RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process; ignoring it
  // turns the oversized write into a failed call with EFBIG.
  const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // The limit sits 100 bytes above the old size: for a 1000-byte file it is 1100 bytes, while the
  // new file needs over 4000.
  small.rlim_cur = before.size() + 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error;
  try {
    comms->WriteConfigToStorage();
  } catch (const Exception& e) {
    error = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);

  // The limit and the handler are restored before this check, so the assertions and later tests
  // run without them; the message must name the file and the failed write.
  EXPECT_NE(error.find("Cannot write " + file.string() + ": write failed"), std::string::npos)
      << error;
  // The old file stays whole, and no partly written file is left in the folder.
  EXPECT_EQ(ReadFile(file), before);
  EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"SETTINGS.XML"});
}
