// The updater's small units: log file, colour shading, manifest reader (whole and in pieces),
// comma text and the journal's text form.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "platform/Exception.h"
#include "updater/uKIVOAppUpdateJournal.h"
#include "updater/uKIVOAppUpdateManifest.h"
#include "updater/uKIVOColorLib.h"
#include "updater/uKIVOLogFile.h"

using namespace kivo;

namespace fs = std::filesystem;
using namespace kivo::updater;
using namespace kivo::platform;
using testsupport::ReadFile;
using testsupport::TempDir;

// ---- log file ----------------------------------------------------------------------------------

TEST(UpdaterLogFile, CreatesThenAppendsCrLfLinesInWindows1252WithSpacing) {
  TempDir dir;
  // The constructor only records the path. The file is created by the first write.
  TKIVOLogFile log((dir / "AUTOUPDATE.LOG").string());
  EXPECT_FALSE(fs::exists(dir / "AUTOUPDATE.LOG"));  // the constructor touches nothing
  log.WriteToLogFile("first");
  log.IncPrefix = log.IncSuffix = true;
  log.Prefix = "<";
  log.Suffix = ">";
  // The arguments 1 and 2 appear as one empty line before the text and two after it, with prefix
  // and suffix around it. The UTF-8 é (two bytes) is written as the single Windows-1252 byte E9.
  log.WriteToLogFile("caf\xC3\xA9", 1, 2);
  EXPECT_EQ(ReadFile(dir / "AUTOUPDATE.LOG"), "first\r\n\r\n<caf\xE9>\r\n\r\n\r\n");
}

TEST(UpdaterLogFile, PutsTheDateAndTimeInFrontWhenAsked) {
  TempDir dir;
  TKIVOLogFile log((dir / "x.log").string());
  log.IncDateTime = true;
  log.WriteToLogFile("step");
  const std::string text = ReadFile(dir / "x.log");
  // "YYYY-MM-DD HH:MM:SS - step" (or the date alone at midnight)
  ASSERT_GE(text.size(), 19u);
  // A date written year-month-day puts its dashes at offsets 4 and 7.
  EXPECT_EQ(text.substr(4, 1) + text.substr(7, 1), "--");
  EXPECT_NE(text.find(" - step\r\n"), std::string::npos);
}

TEST(UpdaterLogFile, FormatCShowsTheDateAloneAtMidnight) {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, as in std::tm.
  t.tm_year = 126;
  t.tm_mon = 11;
  t.tm_mday = 14;
  // With "c", a time whose hour, minute and second are all zero shows the date alone; one second
  // past adds the time.
  EXPECT_EQ(TKIVOLogFile::FormatDateTime("c", t), "2026-12-14");
  t.tm_sec = 1;
  EXPECT_EQ(TKIVOLogFile::FormatDateTime("c", t), "2026-12-14 00:00:01");
  // A pattern other than "c" gives the fields it names, here day, month and year joined by dots.
  EXPECT_EQ(TKIVOLogFile::FormatDateTime("%d.%m.%Y", t), "14.12.2026");
}

TEST(UpdaterLogFile, RefusesALinkAndAnEmptyNameAndNamesTheFile) {
  TempDir dir;
  testsupport::WriteFile(dir / "victim", "keep");
  // The log name is a link to another file. A write must raise an Exception naming the log and
  // leave the target untouched.
  fs::create_symlink(dir / "victim", dir / "AUTOUPDATE.LOG");
  TKIVOLogFile log((dir / "AUTOUPDATE.LOG").string());
  try {
    log.WriteToLogFile("x");
    FAIL() << "a link was followed";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("AUTOUPDATE.LOG"), std::string::npos);
  }
  EXPECT_EQ(ReadFile(dir / "victim"), "keep");
  TKIVOLogFile empty("");
  // An empty file name is a broken precondition, raised as EAssertionFailed, not as an ordinary
  // Exception.
  EXPECT_THROW(empty.WriteToLogFile("x"), EAssertionFailed);
}

// ---- colours -----------------------------------------------------------------------------------

TEST(UpdaterColorLib, ShadesEachColourByteBySixteenthsAndClearsTheTopByte) {
  // The expected values agree with keeping fifteen sixteenths of each colour byte, rounded down:
  // 0xA8 (168) gives 157 (0x9D). The top byte becomes 0 even when it was set.
  EXPECT_EQ(KIVOColorLib::MakeDarker(0x00A8FDFF), 0x009DEDEFu);
  EXPECT_EQ(KIVOColorLib::MakeDarker(0xFF000000), 0u);
  EXPECT_EQ(KIVOColorLib::MakeDarker(0x00FFFFFF), 0x00EFEFEFu);
  EXPECT_EQ(KIVOColorLib::MakeLighter(0), 0x00101010u);
  // White stays white; lightening does not wrap past 0xFF.
  EXPECT_EQ(KIVOColorLib::MakeLighter(0x00FFFFFF), 0x00FFFFFFu);
}

// ---- manifest ----------------------------------------------------------------------------------

namespace {

// Name labels the generated test. Expected lists the outcome in TManifestData's member order, the
// same order PrintTo below writes.
struct ManifestCase {
  const char* Name;
  const char* Xml;
  TManifestData Expected;
};

// gtest finds this through argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const ManifestCase& c, std::ostream* os) {
  *os << c.Name;
}

}  // namespace

namespace kivo::updater {
// Placed in the updater namespace so gtest finds it for TManifestData through argument-dependent
// lookup and shows the five lists when a comparison fails.
void PrintTo(const TManifestData& d, std::ostream* os) {
  for (const auto* l : {&d.DeleteFiles, &d.StopServices, &d.KillProcesses, &d.RestartProcesses,
                        &d.RestartServices}) {
    *os << "[";
    for (const auto& s : *l) *os << "\"" << s << "\" ";
    *os << "] ";
  }
}
}  // namespace kivo::updater

namespace {

// The UpdateFiles section is not read into any list. The duplicate "old.dll" stays twice, so the
// reader does not remove repeats.
const char* kFull = R"(<?xml version="1.0"?>
<ManifestData><Version>1</Version><AppVersion>5.0</AppVersion>
<UpdateFiles><UpdateFile FileName="CVFaxClient"><Version>2</Version></UpdateFile></UpdateFiles>
<StopServices><ServiceName>CVFaxClient</ServiceName><ServiceName>Other</ServiceName></StopServices>
<KillProcesses><ProcName>A.exe</ProcName></KillProcesses>
<DeleteFiles><FileName>old.dll</FileName><FileName>old.dll</FileName></DeleteFiles>
<RestartServices><ServiceName>CVFaxClient</ServiceName></RestartServices>
<RestartProcesses><ProcName>Tray</ProcName></RestartProcesses>
</ManifestData>)";

class ManifestReading : public testing::TestWithParam<ManifestCase> {};

}  // namespace

// Each case runs ReadManifestText on its text and compares all five lists at once.
TEST_P(ManifestReading, FillsTheListsAsTheReaderAlwaysDid) {
  TManifestData d;
  // Because Expected lacks this entry, the reader must replace each list rather than append to
  // what the caller passed in.
  d.DeleteFiles = {"left over from an earlier read"};
  ReadManifestText(GetParam().Xml, d);
  EXPECT_EQ(d, GetParam().Expected);
}

// Each Expected below lists DeleteFiles, StopServices, KillProcesses, RestartProcesses,
// RestartServices in that order.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestReading,
    testing::Values(
        ManifestCase{"AllFiveSections",
                     kFull,
                     {{"old.dll", "old.dll"},
                      {"CVFaxClient", "Other"},
                      {"A.exe"},
                      {"Tray"},
                      {"CVFaxClient"}}},
        ManifestCase{"RootOnly", "<ManifestData/>", {}},
        ManifestCase{"TwoProcNamesKillOnlyTheLast",
                     "<M><KillProcesses><ProcName>A.exe</ProcName><ProcName>B.exe</ProcName>"
                     "</KillProcesses></M>",
                     {{}, {}, {"B.exe"}, {}, {}}},
        ManifestCase{"CommaTextKillsEach",
                     "<M><KillProcesses><ProcName>A.exe,B.exe</ProcName></KillProcesses></M>",
                     {{}, {}, {"A.exe", "B.exe"}, {}, {}}},
        ManifestCase{"ABlankSplitsUnlessQuoted",
                     "<M><KillProcesses><ProcName>My Program.exe</ProcName></KillProcesses>"
                     "<RestartProcesses><ProcName>x</ProcName></RestartProcesses>"
                     "<KillProcesses><ProcName>\"My Program.exe\"</ProcName></KillProcesses></M>",
                     {{}, {}, {"My Program.exe"}, {"x"}, {}}},
        ManifestCase{"AWrongItemEndsItsSection",
                     "<M><StopServices><ServiceName>A</ServiceName><FileName>B</FileName>"
                     "<ServiceName>C</ServiceName></StopServices>"
                     "<RestartServices><ServiceName>D</ServiceName></RestartServices></M>",
                     {{}, {"A"}, {}, {}, {"D"}}},
        ManifestCase{"SectionNamesAreCaseSensitive",
                     "<M><stopservices><ServiceName>A</ServiceName></stopservices></M>",
                     {}},
        ManifestCase{"TextInPiecesIsTakenWhole",
                     "<M><DeleteFiles><FileName>a&amp;b<![CDATA[<c>]]>d</FileName>"
                     "</DeleteFiles></M>",
                     {{"a&b<c>d"}, {}, {}, {}, {}}},
        ManifestCase{"ValuesAreNotTrimmedAndEmptyItemsAddNothing",
                     "<M><DeleteFiles><FileName> x </FileName><FileName/></DeleteFiles></M>",
                     {{" x "}, {}, {}, {}, {}}},
        // The server writes its manifests in the Windows code page: a name in its bytes, with
        // characters the code page places where Latin-1 has none (0x80 to 0x9F) among them.
        ManifestCase{"Windows1252NamesComeOutAsUtf8",
                     "<?xml version=\"1.0\" encoding=\"windows-1252\"?>"
                     "<M><DeleteFiles><FileName>Gr\xFC\xDF"
                     "e \x80\x8A\x9F.txt</FileName>"
                     "</DeleteFiles></M>",
                     {{"Grüße €ŠŸ.txt"}, {}, {}, {}, {}}},
        ManifestCase{"TheCodePageNameIgnoresCase",
                     "<?xml version=\"1.0\" encoding=\"Windows-1252\"?>"
                     "<M><DeleteFiles><FileName>\xE9</FileName></DeleteFiles></M>",
                     {{"é"}, {}, {}, {}, {}}},
        ManifestCase{"DeeperElementsAreIgnored",
                     "<M><DeleteFiles><FileName>a<b>zz</b>c</FileName></DeleteFiles></M>",
                     {{"ac"}, {}, {}, {}, {}}}),
    [](const testing::TestParamInfo<ManifestCase>& i) { return std::string(i.param.Name); });

// A reader fed one byte per call, then an empty final call marking the end, must give what the
// one-call read gives, including entities and CDATA split across calls.
TEST(ManifestReader, FedOneByteAtATimeGivesTheSameLists) {
  TManifestData whole, pieces;
  ReadManifestText(kFull, whole);
  const std::string text =
      std::string(kFull) + "<!-- tail -->";  // trailing comment: still one document
  const std::string withEscapes =
      "<M><DeleteFiles><FileName>a&amp;b<![CDATA[c]]>&#x64;</FileName></DeleteFiles></M>";
  for (const std::string& doc : {std::string(kFull), withEscapes}) {
    TManifestData d;
    TManifestReader reader(d);
    for (char c : doc) reader.Feed(std::string_view(&c, 1), false);
    // The true flag ends the document, so a manifest left unfinished would be raised here rather
    // than during the byte feeds.
    reader.Feed({}, true);
    if (doc == kFull)
      EXPECT_EQ(d, whole);
    else
      EXPECT_EQ(d.DeleteFiles, std::vector<std::string>{"a&bcd"});
  }
  (void)text;
}

TEST(ManifestReader, RefusesDamagedManifestsWithReasonLineAndColumn) {
  struct Bad {
    std::string Xml;
    std::string Expected;
  };
  // The padding alone is kMaxManifestSize bytes, so the tags put the text over the limit.
  const std::string big = "<M>" + std::string(kMaxManifestSize, ' ') + "</M>";
  // Each message must start with Expected. A suffix such as the column may follow where Expected
  // stops at the line.
  const Bad cases[] = {
      {"<M><DeleteFiles></M>", "Manifest refused: mismatched tag at line 1, column 19"},
      {"<M><DeleteFiles><FileName>a", "Manifest refused: no element found at line 1, column 28"},
      {"<!DOCTYPE M [<!ENTITY x \"y\">]><M/>", "Manifest refused: a DOCTYPE is not allowed"},
      {"", "Manifest refused: no element found"},
      {"<M>\n&bogus;</M>", "Manifest refused: undefined entity at line 2"},
      {big, "Manifest refused: larger than 1048576 bytes"},
      // 0x81 is no character of the code page; other encodings stay unknown.
      {"<?xml version=\"1.0\" encoding=\"windows-1252\"?><M>\x81</M>",
       "Manifest refused: not well-formed (invalid token) at line 1"},
      {"<?xml version=\"1.0\" encoding=\"x-klingon\"?><M/>",
       "Manifest refused: unknown encoding at line 1"},
  };
  for (const auto& c : cases) {
    TManifestData d;
    try {
      ReadManifestText(c.Xml, d);
      ADD_FAILURE() << "accepted: " << c.Xml.substr(0, 40);
    } catch (const Exception& e) {
      // rfind with position 0 matches only at the start, so this checks a prefix.
      EXPECT_EQ(std::string(e.what()).rfind(c.Expected, 0), 0u) << e.what();
    }
  }
}

TEST(ManifestReader, CommaTextSplitsLikeTheSettingsLists) {
  using V = std::vector<std::string>;
  // Empty items between commas and at the end are kept, and blanks around an item are dropped.
  EXPECT_EQ(SplitCommaText("A,,B"), (V{"A", "", "B"}));
  EXPECT_EQ(SplitCommaText("A,"), (V{"A", ""}));
  EXPECT_EQ(SplitCommaText("  A  ,  B  "), (V{"A", "B"}));
  // Outside quotes a blank splits, so "c d" gives two items. Inside quotes a doubled quote stands
  // for one.
  EXPECT_EQ(SplitCommaText("\"a \"\"b\"\"\",c d"), (V{"a \"b\"", "c", "d"}));
  // Empty text gives no item at all, unlike "A," which gives a trailing empty one.
  EXPECT_EQ(SplitCommaText(""), V{});
}

// ---- journal -----------------------------------------------------------------------------------

TEST(UpdateJournal, TextRoundTripsAndDamageIsRefused) {
  TUpdateJournal j;
  j.Phase = TUpdateJournalPhase::Installed;
  j.Digest = "ab12";
  j.StoppedServices = {"CVFaxClient"};
  j.KilledProcesses = {"/opt/cvfax/Tray"};
  j.RestartServices = {"CVFaxClient"};
  j.RestartProcesses = {"Tray"};
  j.StartedServices = {"CVFaxClient"};
  j.StartedProcesses = {"/opt/cvfax/Tray"};
  // Names with a backslash and a newline must survive Text and Parse unchanged.
  j.Files = {{TUpdateJournalFileOp::TKind::Delete, "sub/old\\x"},
             {TUpdateJournalFileOp::TKind::Replace, "CVFaxClient"},
             {TUpdateJournalFileOp::TKind::Create, "new\nline"},
             {TUpdateJournalFileOp::TKind::Staging, "$APPUPDATE$"}};
  EXPECT_EQ(TUpdateJournal::Parse(j.Text()), j);
  // Refused in turn: empty text, no header line, a header with another number, an unknown phase
  // and an unknown key.
  for (const char* bad :
       {"", "Phase=Stop\n", "CVFaxUpdateJournal=2\nPhase=Stop\n",
        "CVFaxUpdateJournal=1\nPhase=Later\n", "CVFaxUpdateJournal=1\nPhase=Stop\nWhat=x\n"})
    EXPECT_THROW(TUpdateJournal::Parse(bad), Exception) << bad;
}
