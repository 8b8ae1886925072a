/*
 * Table-driven checks of the KIVOLib helpers for phone numbers, Luhn sums, command-line switches,
 * text, patterns, GUIDs, 8-bit text, dates, times and names. Each test feeds fixed inputs and
 * compares the exact results. Where a helper throws, MessageOf turns the exception into its
 * message text so the wording itself is checked.
 */
#include <gtest/gtest.h>

#include <climits>
#include <regex>

#include "foundation/uKIVOLib.h"
#include "platform/Exception.h"

using namespace kivo;
using namespace kivo::foundation;
using namespace kivo::platform;

namespace {

// Runs the call and returns the message of any std::exception it throws, or the text "no
// exception" when it returns normally, so a missing throw fails the comparison too.
std::string MessageOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no exception";
}

// Turns the helper's UTF-8 result back into UTF-16 code units as plain ints, so the stored bytes
// can be compared as numbers.
std::vector<int> Codes(const std::string& utf8) {
  std::vector<int> codes;
  for (char16_t c : KIVOLib::ToUTF16(utf8)) codes.push_back(c);
  return codes;
}

}  // namespace

// Only the count of digits decides the split: 7 digits give prefix and number, 10 add the area
// code, and 11 add the country code. Any other count fails.
TEST(KIVOLibPhone, ParsePhoneNumSplitsSevenTenAndElevenDigits) {
  const struct {
    std::string input;
    bool ok;
    std::string country, area, prefix, number;
  } cases[] = {
      {"(316) 262-1234", true, "", "316", "262", "1234"},
      {"262-1234", true, "", "", "262", "1234"},
      {"26-21234", true, "", "", "262", "1234"},  // only the digits count
      {"(913) 262-1234", true, "", "913", "262", "1234"},
      {"316-555-0101", true, "", "316", "555", "0101"},
      {"1-316-262-1234", true, "1", "316", "262", "1234"},
      {"316.262.1234 ext", true, "", "316", "262", "1234"},  // letters are separators
      {"555\r\n1234", true, "", "", "555", "1234"},
      {"2621-2345", false, "", "", "", ""},        // 8 digits
      {"123-456-789", false, "", "", "", ""},      // 9 digits
      {"1-316-262-12345", false, "", "", "", ""},  // 12 digits
      {"", false, "", "", "", ""},
      {"no number", false, "", "", "", ""},
      {"316-'262'-1234", false, "", "", "",
       ""},  // a quote protects what follows it, quotes and all
  };
  for (const auto& c : cases) {
    // Starts each output as "x", so a failing case also proves that every output is cleared to an
    // empty string.
    std::string country = "x", area = "x", prefix = "x", number = "x";
    EXPECT_EQ(KIVOLib::ParsePhoneNum(c.input, country, area, prefix, number), c.ok) << c.input;
    EXPECT_EQ(country, c.country) << c.input;
    EXPECT_EQ(area, c.area) << c.input;
    EXPECT_EQ(prefix, c.prefix) << c.input;
    EXPECT_EQ(number, c.number) << c.input;
  }
}

// Worked example for 18: the rightmost 8 stays, the 1 is doubled to 2, and 2 + 8 = 10 is a
// multiple of 10, so the check passes. A non-digit throws instead of returning false.
TEST(KIVOLibPhone, LuhnChecks) {
  EXPECT_TRUE(KIVOLib::LuhnChecksum("79927398713"));
  EXPECT_FALSE(KIVOLib::LuhnChecksum("79927398710"));
  EXPECT_FALSE(KIVOLib::LuhnChecksum(""));
  EXPECT_TRUE(KIVOLib::LuhnChecksum(18));
  EXPECT_TRUE(KIVOLib::LuhnChecksumNPI("1234567893"));
  EXPECT_FALSE(KIVOLib::LuhnChecksumNPI("1234567890"));
  EXPECT_EQ(MessageOf([] { KIVOLib::LuhnChecksum("7992-7398713"); }),
            "LuhnChecksum: invalid input.  Param must contain only numeric characters.");
}

// Positions are 1-based: "-standalone" at index 0 reports 1, and "\install" at index 3 reports 4.
// The value is the parameter that follows the switch.
TEST(KIVOLibCommandLine, SwitchFormsAndValues) {
  const std::vector<std::string> params = {"-standalone", "/SERVICENAME", "Inst2", "\\install",
                                           "xsilent"};
  const std::string intro = "-/\\";
  const struct {
    std::string sw;
    std::string chars;
    bool ignoreCase;
    int pos;
    std::string val;
  } cases[] = {
      {"servicename", intro, true, 2, "Inst2"},
      {"servicename", intro, false, -1, ""},  // case matters unless ignored
      {"SERVICENAME", "-/", false, 2, "Inst2"},
      {"standalone", intro, true, 1, "/SERVICENAME"},
      {"install", "-/", true, -1, ""},  // "\" not allowed here
      {"install", intro, true, 4, "xsilent"},
      {"silent", intro, true, -1, ""},
      {"silent", "", true, 5, ""},  // no introducer test; last parameter has no value
      {"missing", intro, true, -1, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KIVOLib::ParamPos(c.sw, c.chars, c.ignoreCase, params), c.pos) << c.sw;
    EXPECT_EQ(KIVOLib::ParamVal(c.sw, c.chars, c.ignoreCase, params), c.val) << c.sw;
  }
  EXPECT_EQ(KIVOLib::ParamPos("x", intro, true, {"\xC3\xA9x"}), -1);  // é never introduces
  // Each parameter gets a leading blank, and only the one holding a blank is quoted.
  EXPECT_EQ(KIVOLib::AppParamStr({"/INSTALL", "/opt/my folder"}), " /INSTALL \"/opt/my folder\"");
  EXPECT_EQ(KIVOLib::AppParamStr(std::vector<std::string>{}), "");
}

// The int is stored as four characters, lowest byte first: 258 = 0x0102 gives 2, 1, 0, 0. On
// reading, characters past the fourth are ignored, and missing high bytes count as zero.
TEST(KIVOLibText, StoreIntInStringRoundTrips) {
  EXPECT_EQ(Codes(KIVOLib::StoreIntInString(258)), (std::vector<int>{2, 1, 0, 0}));
  EXPECT_EQ(Codes(KIVOLib::StoreIntInString(-1)), (std::vector<int>{255, 255, 255, 255}));
  for (int v : {0, 1, 258, -1, 0x7F80FF01, INT_MIN, INT_MAX})
    EXPECT_EQ(KIVOLib::UnstoreIntInString(KIVOLib::StoreIntInString(v)), v) << v;
  EXPECT_EQ(KIVOLib::UnstoreIntInString(""), 0);
  EXPECT_EQ(KIVOLib::UnstoreIntInString(KIVOLib::StoreIntInString(258) + "zz"), 258);
  EXPECT_EQ(KIVOLib::UnstoreIntInString("\x02\x01"), 258);
}

// The percentage truncates (1/3 gives 33, 999/1000 gives 99), and a total of 0 gives 0. UINT32_MAX
// over itself gives 100, so multiplying by 100 does not overflow here.
TEST(KIVOLibText, NumbersAndFlags) {
  const struct {
    std::uint32_t current, total;
    int percent;
  } percents[] = {
      {1, 3, 33}, {5, 0, 0}, {3, 3, 100}, {999, 1000, 99}, {UINT32_MAX, UINT32_MAX, 100},
      {0, 7, 0}};
  for (const auto& p : percents)
    EXPECT_EQ(KIVOLib::CalcPercent(p.current, p.total), p.percent) << p.current << "/" << p.total;

  // 11, 12 and 13 take "th" even inside 111 to 113, while 102 takes "nd". Negative numbers get no
  // suffix.
  const std::pair<int, const char*> suffixes[] = {{11, "th"}, {112, "th"}, {21, "st"}, {1, "st"},
                                                  {2, "nd"},  {102, "nd"}, {3, "rd"},  {13, "th"},
                                                  {0, "th"},  {4, "th"},   {-1, ""}};
  for (const auto& [n, s] : suffixes) EXPECT_EQ(KIVOLib::GetOrdinalSuffix(n), s) << n;

  // Below 1024 the count stays in bytes. At 1024 and above it is divided down with two decimals:
  // 1536 / 1024 = 1.50 kB.
  EXPECT_EQ(KIVOLib::HumanReadableByteCount(0), "0 B");
  EXPECT_EQ(KIVOLib::HumanReadableByteCount(1023), "1023 B");
  EXPECT_EQ(KIVOLib::HumanReadableByteCount(1536), "1.50 kB");
  EXPECT_EQ(KIVOLib::HumanReadableByteCount(5 * 1048576 + 524288), "5.50 MB");

  EXPECT_EQ(KIVOLib::BoolToStr(true), "T");
  EXPECT_TRUE(KIVOLib::StrToBool("T"));
  // StrToBool is case-sensitive: only "T" reads as true.
  EXPECT_FALSE(KIVOLib::StrToBool("t"));
  EXPECT_EQ(KIVOLib::BoolToYesNo(false), "No");
  EXPECT_EQ(KIVOLib::VarToInt(std::monostate{}), 0);
  // A leading blank is accepted and 2.5 gives 2, but trailing junk such as "4x" throws.
  EXPECT_EQ(KIVOLib::VarToInt(std::string(" 42")), 42);
  EXPECT_EQ(KIVOLib::VarToInt(2.5), 2);
  EXPECT_THROW(KIVOLib::VarToInt(std::string("4x")), Exception);
  EXPECT_TRUE(KIVOLib::IsValidNumber(u'7', false, false, false));
  EXPECT_TRUE(KIVOLib::IsValidNumber(8, false, false, false));
  EXPECT_FALSE(KIVOLib::IsValidNumber(u'-', true, false, true));
  EXPECT_TRUE(KIVOLib::IsValidNumber(u'-', false, true, false));
  // Both bounds are inclusive.
  EXPECT_TRUE(KIVOLib::Between(5, 5, 6));
  EXPECT_FALSE(KIVOLib::Between(7, 5, 6));
}

TEST(KIVOLibText, TextHelpers) {
  EXPECT_TRUE(KIVOLib::IsBlank(" \t\r\n"));
  EXPECT_FALSE(KIVOLib::IsBlank(" a "));
  // IfBlank replaces only the empty string; unlike IsBlank, it keeps whitespace.
  EXPECT_EQ(KIVOLib::IfBlank(" ", "x"), " ");
  EXPECT_EQ(KIVOLib::IfBlank("", "x"), "x");
  EXPECT_EQ(KIVOLib::IfThen(true, 1, 2), 1);
  EXPECT_EQ(KIVOLib::IfThen(false, "a", "b"), "b");
  EXPECT_FALSE(KIVOLib::InStr("", "abc"));
  // The list form is true only when every item occurs in the text, so an empty list is true.
  EXPECT_TRUE(KIVOLib::InStr(std::vector<std::string>{}, "abc"));
  EXPECT_TRUE(KIVOLib::InStr(std::vector<std::string>{"a", "c"}, "abc"));
  EXPECT_FALSE(KIVOLib::InStr(std::vector<std::string>{"a", "d"}, "abc"));
  EXPECT_TRUE(KIVOLib::StrIn("b", {"a", "b"}));
  EXPECT_FALSE(KIVOLib::StrIn("B", {"a", "b"}));
  // Characters are kept or dropped whole, so the three-byte sequence stays intact when it is
  // listed among the allowed characters.
  EXPECT_EQ(KIVOLib::LeaveChars("(316) 262-\xE2\x82\xAC", "0123456789\xE2\x82\xAC"),
            "316262\xE2\x82\xAC");
  EXPECT_EQ(KIVOLib::RemoveChars("a-b-c", "-"), "abc");
  EXPECT_TRUE(KIVOLib::HasInvalidChars("12a", "0123456789"));
  EXPECT_FALSE(KIVOLib::HasInvalidChars("", "0"));
  EXPECT_EQ(KIVOLib::ExpandAmpersand("A&B&&"), "A&&B&&&&");
  // The length is counted in characters, not bytes: the two-byte character counts as one, so two
  // '0's bring it to 3.
  EXPECT_EQ(KIVOLib::PadMinimumLength("\xC3\xA9", 3, u'0'),
            "\xC3\xA9"
            "00");
  EXPECT_EQ(KIVOLib::PadMinimumLength("abcd", 3, u'0'), "abcd");
  EXPECT_EQ(MessageOf([] { KIVOLib::PadMinimumLength("a", 0, u'0'); }),
            "MinLen must be greater than 0");
  EXPECT_EQ(MessageOf([] { KIVOLib::PadMinimumLength("a", 2, 0); }), "PadWith must be specified");
  EXPECT_EQ(KIVOLib::CRLF(2), "\r\n\r\n");
  EXPECT_EQ(MessageOf([] { KIVOLib::CRLF(0); }), "Count should be 1 or greater");
  EXPECT_EQ(KIVOLib::RemoveTrailingCRLF("a\r\n\r\n"), "a");
  // Only complete "\r\n" pairs are stripped, and the text here ends in a lone "\n", so nothing is
  // removed.
  EXPECT_EQ(KIVOLib::RemoveTrailingCRLF("a\r\n\n"), "a\r\n\n");
  EXPECT_EQ(KIVOLib::PhraseToWords("  one  two three "),
            (std::vector<std::string>{"one", "two", "three"}));
  // Each non-printable character is written as its code point in angle brackets, and printable
  // ones pass through.
  EXPECT_EQ(KIVOLib::HumanReadableNonPrintable("a\nb\xC3\xA9~"), "a<10>b<233>~");
}

// "*" matches any run including an empty one, "?" matches exactly one character, and "[...]" takes
// ranges with "^" to negate. A malformed set never matches instead of being read literally.
TEST(KIVOLibText, MatchesPattern) {
  const struct {
    std::string text, pattern;
    bool caseSensitive, match;
  } cases[] = {
      {"REPORT.TXT", "*.txt", false, true},
      {"REPORT.TXT", "*.txt", true, false},
      {"abc", "a?c", true, true},
      {"ac", "a?c", true, false},
      {"abc", "*", true, true},
      {"", "*", true, true},
      {"abc", "a*b*c", true, true},
      {"abcd", "a*c", true, false},
      {"m", "[a-n]", true, true},
      {"x", "[a-n]", true, false},
      {"x", "[^a-n]", true, true},
      {"m", "[^a-n]", true, false},
      {"b", "[abc]", true, true},
      {"a", "[a", true, false},    // no closing "]"
      {"a", "[]a]", true, false},  // a set may not start with "]"
      {"", "[a]", true, false},    // a set never matches at the end of the text
      {"a", "a*", true, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(KIVOLib::MatchesPattern(c.text, c.pattern, c.caseSensitive), c.match)
        << c.text << " ~ " << c.pattern;
}

// Generated GUIDs are uppercase hex, 32 digits plain or grouped 8-4-4-4-12, and two calls differ.
// For the fixed GUID, D1 gives 8 digits, D2 and D3 give 4 each, then the first two D4 bytes form
// one group and the last six the final group.
TEST(KIVOLibText, GUIDText) {
  const std::string plain = KIVOLib::CreateGUIDAsString(true);
  const std::string dashed = KIVOLib::CreateGUIDAsString(false);
  EXPECT_TRUE(std::regex_match(plain, std::regex("[0-9A-F]{32}"))) << plain;
  EXPECT_TRUE(std::regex_match(dashed, std::regex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}")));
  EXPECT_NE(KIVOLib::CreateGUIDAsString(true), plain);
  TGUID g;
  g.D1 = 0xCA072FE2;
  g.D2 = 0xDFE9;
  g.D3 = 0x4E98;
  const std::uint8_t d4[8] = {0x85, 0x7A, 0x94, 0x39, 0x57, 0x21, 0x7B, 0x10};
  std::copy(d4, d4 + 8, g.D4);
  EXPECT_EQ(KIVOLib::GUIDAsString(g, false), "CA072FE2-DFE9-4E98-857A-943957217B10");
  // Braces are always stripped; dashes only when the flag is true.
  EXPECT_EQ(KIVOLib::CleanGUIDString("{ab-cd}", true), "abcd");
  EXPECT_EQ(KIVOLib::CleanGUIDString("{ab-cd}", false), "ab-cd");
  EXPECT_TRUE(KIVOLib::IsEmptyGUID(KIVOLib::EmptyGUID()));
  EXPECT_FALSE(KIVOLib::IsEmptyGUID(g));
}

// UTF-8 is mapped to a single-byte code page, and each character outside it becomes one '?'. Bytes
// 1 to 255 survive the round trip unchanged.
TEST(KIVOLibText, EightBitText) {
  EXPECT_EQ(KIVOLib::UTF8ToAnsi("Passw\xC3\xB6rter 2\xE2\x82\xAC"), "Passw\xF6rter 2\x80");
  EXPECT_EQ(KIVOLib::UTF8ToAnsi("\xE6\x97\xA5\xE6\x9C\xAC!"),
            "?"
            "?!");  // not in the code page
  EXPECT_EQ(KIVOLib::AnsiToUTF8("Passw\xF6rter 2\x80"), "Passw\xC3\xB6rter 2\xE2\x82\xAC");
  EXPECT_EQ(KIVOLib::AnsiToUTF8("\x81"), "\xC2\x81");
  std::string all;
  for (int b = 1; b < 256; ++b) all += char(b);
  EXPECT_EQ(KIVOLib::UTF8ToAnsi(KIVOLib::AnsiToUTF8(all)), all);
}

// Dates are day counts from 1899-12-30 (day 0), so 2000-01-01 is 36526. 2000 is a leap year but
// 1900 is not.
TEST(KIVOLibDates, CalendarAndAges) {
  EXPECT_EQ(KIVOLib::DateTimeLow(), KIVOLib::EncodeDate(1850, 1, 1));
  EXPECT_EQ(KIVOLib::EncodeDate(1899, 12, 30), 0);
  EXPECT_EQ(KIVOLib::EncodeDate(2000, 1, 1), 36526);
  const std::pair<std::pair<int, int>, int> months[] = {
      {{2024, 2}, 29}, {{2023, 2}, 28}, {{2000, 2}, 29}, {{1900, 2}, 28}, {{2023, 4}, 30}};
  for (const auto& [ym, days] : months)
    EXPECT_EQ(KIVOLib::GetDaysInMonth(ym.first, ym.second), days) << ym.first << "-" << ym.second;
  EXPECT_THROW(KIVOLib::GetDaysInMonth(2023, 13), Exception);

  const TDateTime a = KIVOLib::EncodeDate(2020, 1, 31), b = KIVOLib::EncodeDate(2020, 3, 30);
  // Only whole months count, in either order: Jan 31 to Mar 30 falls one day short of two months.
  EXPECT_EQ(KIVOLib::MonthsBetween(a, b), 1);
  EXPECT_EQ(KIVOLib::MonthsBetween(b, a), 1);
  // The span is rounded half to even and taken without sign: 30 s is 0.5 minute and gives 0, while
  // 90 s is 1.5 and gives 2.
  EXPECT_EQ(KIVOLib::MinutesBetween(a, a + KIVOLib::EncodeTime(0, 0, 30, 0)), 0);  // half to even
  EXPECT_EQ(KIVOLib::MinutesBetween(a + KIVOLib::EncodeTime(0, 1, 30, 0), a), 2);
  EXPECT_EQ(KIVOLib::MinutesBetween(a, a + KIVOLib::EncodeTime(2, 0, 0, 0)), 120);

  const struct {
    TDateTime birth, on;
    bool shortForm;
    std::string age;
  } ages[] = {
      {KIVOLib::EncodeDate(1990, 6, 15), KIVOLib::EncodeDate(2020, 6, 15), false, "30 year old"},
      {KIVOLib::EncodeDate(1990, 6, 15), KIVOLib::EncodeDate(2020, 6, 15), true, "30 yrs"},
      {KIVOLib::EncodeDate(1990, 6, 15), KIVOLib::EncodeDate(2020, 6, 14), false, "29 year old"},
      {KIVOLib::EncodeDate(2019, 1, 10), KIVOLib::EncodeDate(2020, 3, 10), false, "14 month old"},
      {KIVOLib::EncodeDate(2020, 3, 1), KIVOLib::EncodeDate(2020, 3, 11), true, "10 dys"},
      {KIVOLib::EncodeDate(2020, 3, 1), KIVOLib::EncodeDate(2020, 3, 11), false, "10 day old"},
      {0, KIVOLib::EncodeDate(2020, 3, 11), false, ""},
  };
  for (const auto& c : ages)
    EXPECT_EQ(KIVOLib::CalcAgeStringOnDate(c.birth, c.on, c.shortForm), c.age);
}

// A time without am or pm takes whichever reading lands inside the 8:00 to 18:00 window: "3:30"
// becomes 15:30, while "9" stays 9:00. An explicit marker wins, and "12:15a" becomes 0:15.
TEST(KIVOLibDates, ConvertStringToTimeChoosesTheReadingInsideTheWindow) {
  const TDateTime start = KIVOLib::EncodeTime(8, 0, 0, 0), end = KIVOLib::EncodeTime(18, 0, 0, 0);
  const struct {
    std::string input;
    int hour, minute;  // -1: answers False
  } cases[] = {
      {"3:30", 15, 30},  {"3:30a", 3, 30},  {"3:30 PM", 15, 30}, {"1545", 15, 45}, {"9", 9, 0},
      {"12:15", 12, 15}, {"12:15a", 0, 15}, {"12:15p", 12, 15},  {"25:00", -1, 0}, {"10:75", -1, 0},
      {"1:2:3", -1, 0},  {"", -1, 0},       {"pm", -1, 0},
  };
  for (const auto& c : cases) {
    // Marks the result so that a failed parse can be shown to leave it unchanged.
    TDateTime result = -7;
    const bool ok = KIVOLib::ConvertStringToTime(c.input, start, end, result);
    EXPECT_EQ(ok, c.hour >= 0) << c.input;
    if (c.hour >= 0)
      EXPECT_NEAR(result, KIVOLib::EncodeTime(c.hour, c.minute, 0, 0), 1e-9) << c.input;
    else
      EXPECT_EQ(result, -7) << c.input;
  }
  TDateTime result = 0;
  ASSERT_TRUE(KIVOLib::ConvertStringToTime("3:30", end, start, result));  // every time inside
  EXPECT_NEAR(result, KIVOLib::EncodeTime(3, 30, 0, 0), 1e-9);
}

// BuildName trims each part and lays it out as "Last, First Middle (Nick)". The comma appears only
// when a last name is present.
TEST(KIVOLibNames, NamesAndAddresses) {
  EXPECT_EQ(KIVOLib::BuildName(" John ", "Q", " Public ", "Jack"), "Public, John Q (Jack)");
  EXPECT_EQ(KIVOLib::BuildName("", "", "Public", ""), "Public,");
  EXPECT_EQ(KIVOLib::BuildName("John", "", "", "Jack"), "John (Jack)");
  // A middle name of only blanks is dropped, and the suffix follows a comma.
  EXPECT_EQ(KIVOLib::BuildPrettyName("Dr.", "John", " ", "Smith", "Jr."), "Dr. John Smith, Jr.");
  EXPECT_EQ(KIVOLib::BuildPrettyName("John", "Q", "Smith"), "John Q Smith");
  EXPECT_EQ(KIVOLib::BuildPrettyUserName("jsmith", "", ""), "jsmith");
  // The login goes in parentheses after the full name, and it stands alone when both names are
  // empty.
  EXPECT_EQ(KIVOLib::BuildPrettyUserName("jsmith", "John", "Smith"), "John Smith (jsmith)");
  EXPECT_EQ(KIVOLib::BuildPrettyUserName("", "John", ""), "John");
  // With every part empty, the fixed separators remain.
  EXPECT_EQ(KIVOLib::BuildCSZ("", "", ""), ",  ");
  EXPECT_EQ(KIVOLib::BuildSingleLineAddress("1 Main St", "", "Wichita", "KS", "67202"),
            "1 Main St, Wichita, KS 67202");
  // An empty first line still leaves its line feed, unlike an empty second line in the single-line
  // form.
  EXPECT_EQ(KIVOLib::BuildAddressWithLineFeeds("", "", "Wichita", "KS", "67202"),
            "\nWichita, KS 67202");
  EXPECT_EQ(KIVOLib::BuildAddressWithLineFeeds("1 Main St", "Suite 2", "W", "KS", "1"),
            "1 Main St\nSuite 2\nW, KS 1");
}
