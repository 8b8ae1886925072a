// The refused-update record's one text form, written by the updater and read by both programs: a
// record always fits what the reader takes, a long reason cut on a whole character and said so.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "foundation/uKIVORefusedUpdateRecord.h"

using namespace kivo::foundation;

namespace {

TRefusedUpdateRecord ARecord() {
  TRefusedUpdateRecord r;
  r.Digest = std::string(64, 'a');
  r.Time = std::chrono::system_clock::from_time_t(1765843200);  // 2025-12-16T00:00:00Z
  r.Refusals = 2;
  r.Run = "4242-1765843200";
  return r;
}

struct ReasonCase {
  const char* Name;
  std::string Reason;
  std::optional<std::string> Written;  // the reason as the record holds it; none: cut
};

class RecordText : public ::testing::TestWithParam<ReasonCase> {};

}  // namespace

TEST_P(RecordText, FitsTheReaderAndReadsBack) {
  const auto& c = GetParam();
  const std::string text = RefusedUpdateRecordText(ARecord(), c.Reason);
  EXPECT_LE(text.size(), kRefusedUpdateRecordLimit);
  const auto back = ParseRefusedUpdateRecord(text);
  ASSERT_TRUE(back) << text;
  EXPECT_EQ(back->Digest, ARecord().Digest);
  EXPECT_EQ(back->Time, ARecord().Time);
  EXPECT_EQ(back->Refusals, 2);
  EXPECT_EQ(back->Run, ARecord().Run);
  if (c.Written) {
    EXPECT_EQ(back->Reason, *c.Written);
    return;
  }
  const std::string note =
      " [cut short: the reason had " + std::to_string(c.Reason.size()) + " bytes]";
  ASSERT_GT(back->Reason.size(), note.size());
  EXPECT_EQ(back->Reason.substr(back->Reason.size() - note.size()), note);
  // What is kept is a whole beginning of the written reason: no escape or character split.
  const std::string kept = back->Reason.substr(0, back->Reason.size() - note.size());
  EXPECT_GT(kept.size(), 3000u);
  std::string full;  // the whole reason as written, control characters as \xNN
  for (const char ch : c.Reason) {
    if (static_cast<unsigned char>(ch) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(ch));
      full += buf;
    } else {
      full += ch;
    }
  }
  ASSERT_LT(kept.size(), full.size());
  EXPECT_EQ(full.compare(0, kept.size(), kept), 0);
  EXPECT_NE(static_cast<unsigned char>(full[kept.size()]) & 0xC0, 0x80)
      << "ends inside a character";
  const auto slash = kept.rfind('\\');
  EXPECT_TRUE(slash == std::string::npos || kept.size() - slash >= 4) << "ends inside an escape";
}

INSTANTIATE_TEST_SUITE_P(
    Table, RecordText,
    ::testing::Values(ReasonCase{"Short", "RestartServices failed", "RestartServices failed"},
                      ReasonCase{"ControlCharacters", "line 1\nline 2\r\x1b[2J",
                                 "line 1\\x0Aline 2\\x0D\\x1B[2J"},
                      ReasonCase{"Empty", "", ""},
                      ReasonCase{"FiveThousandCharacters", std::string(5000, 'r'), std::nullopt},
                      ReasonCase{"LongWithEscapes",
                                 std::string(2000, '\n') + std::string(3000, 'x'), std::nullopt},
                      ReasonCase{"LongInUtf8",
                                 [] {
                                   std::string s;
                                   for (int i = 0; i < 2000; ++i) s += "\xC3\xA9\xE2\x82\xAC";
                                   return s;
                                 }(),
                                 std::nullopt}),
    [](const ::testing::TestParamInfo<ReasonCase>& info) { return std::string(info.param.Name); });

// A record that cannot be taken at its word is damaged: nothing (the readers count it as the long
// hold); one of an earlier version without "Refusals=" or "Run=" is one refusal.
TEST(RecordParse, TakesOnlyAWholeRecord) {
  const std::string time = "Time=2025-12-16T00:00:00Z\n";
  const std::string digest = "Digest=" + std::string(64, 'b') + "\n";
  const auto old = ParseRefusedUpdateRecord(digest + time + "Reason=x\n");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->Refusals, 1);
  EXPECT_TRUE(old->Run.empty());
  EXPECT_TRUE(
      ParseRefusedUpdateRecord("Digest=\n" + time + "Reason=Source manifest file missing\n"));
  for (const std::string& damaged :
       {digest + "Reason=no time\n", digest + "Time=2025-12-16 00:00:00\n",
        digest + "Time=2025-12-16T00:00:00Zjunk\n", "Digest=ABC\n" + time,
        digest + time + "Refusals=0\n", digest + time + "Refusals=-3\n",
        digest + time + "Refusals=2x\n", digest + time + "Refusals=99999999999999\n",
        std::string(4096, '\0')})
    EXPECT_FALSE(ParseRefusedUpdateRecord(damaged)) << damaged;
}
