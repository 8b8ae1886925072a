// The number to dial: the dialling rules of the profile and the numbers that are refused.
#include <gtest/gtest.h>

#include "faxclient/uFaxNumberToDial.h"

using namespace kivo;

using kivo::faxclient::IsDialableText;
using kivo::faxclient::ProcessNumberToDial;

namespace {

// One row of the table. The fields after NumToDial default to the profile of the examples, so a
// row only names what it changes. They are set by position: LocalAreaCode, LocalPrefixes,
// DialSecurityCode, AllPrefixesLocal, TenDigitDialing. So "LocalTenDigits" must restate "316",
// "262,263", "" and false to reach TenDigitDialing = true.
struct TDialCase {
  const char* Name;
  std::string FaxNumber;
  bool Accepted;
  std::string NumToDial;  // the answer; the unchanged number when refused
  std::string LocalAreaCode = "316";
  std::string LocalPrefixes = "262,263";
  std::string DialSecurityCode = "";
  bool AllPrefixesLocal = false;
  bool TenDigitDialing = false;
};

// gtest prints a failing parameter with this. Printing only the Name keeps the message to the
// case's name instead of a dump of the struct's bytes.
void PrintTo(const TDialCase& c, std::ostream* os) {
  *os << c.Name;
}

class NumberToDial : public testing::TestWithParam<TDialCase> {};

// ProcessNumberToDial rewrites its last argument in place. It is handed a copy of FaxNumber so
// that the case stays const. Both the verdict and the rewritten string are checked.
TEST_P(NumberToDial, GivesTheDigitsToDialOrRefuses) {
  const TDialCase& c = GetParam();
  std::string num = c.FaxNumber;
  // The return value is the verdict. True means the number is dialable under the profile.
  EXPECT_EQ(ProcessNumberToDial(c.LocalAreaCode, c.LocalPrefixes, c.DialSecurityCode,
                                c.AllPrefixesLocal, c.TenDigitDialing, num),
            c.Accepted);
  // When a number is accepted, the answer is the digits to dial. For example, "(913) 262-1234"
  // from area 316 becomes 1 + 9132621234. A security code of "55" is appended after that:
  // "1913262123455". A refused number must come back exactly as it was given.
  EXPECT_EQ(num, c.NumToDial);
}

// The profile of the examples: area code 316, local prefixes "262,263", no security code.
INSTANTIATE_TEST_SUITE_P(
    Cases, NumberToDial,
    testing::Values(
        TDialCase{"LocalShort", "262-1234", true, "2621234"},
        TDialCase{"LocalTenDigits", "262-1234", true, "3162621234", "316", "262,263", "", false,
                  true},
        TDialCase{"OtherAreaLong", "(913) 262-1234", true, "19132621234"},
        TDialCase{"OtherAreaWithSecurityCode", "(913) 262-1234", true, "1913262123455", "316",
                  "262,263", "55"},
        TDialCase{"SecurityCodeOnlyOnLongForm", "262-1234", true, "2621234", "316", "262,263",
                  "55"},
        TDialCase{"LocalAreaUnlistedPrefix", "316-555-0101", true, "13165550101"},
        TDialCase{"AllPrefixesLocalForcesLongForm", "262-1234", true, "13162621234", "316",
                  "262,263", "", true},
        TDialCase{"ElevenDigitsBringTheirCountry", "1-316-262-1234", true, "2621234"},
        TDialCase{"PrefixFoundAsSubstring", "262-1234", true, "2621234", "316", "1262"},
        TDialCase{"OnlyDigitsCount", "26-21234", true, "2621234"},
        TDialCase{"EightDigitsRefused", "262-12345", false, "262-12345"},
        TDialCase{"NineDigitsRefused", "2622-12345", false, "2622-12345"},
        TDialCase{"NoAreaCodeTakenAsItStands", "(913) 262-1234", true, "(913) 262-1234", ""},
        // The split keeps characters outside its separator ranges as digits: refused.
        TDialCase{"TabInSplitNumber", "262\t123", false, "262\t123"},
        TDialCase{"TildeInSplitNumber", "262~123", false, "262~123"},
        TDialCase{"NonAsciiLetterInSplitNumber",
                  "262-1\xC3\xA9"
                  "34",
                  false,
                  "262-1\xC3\xA9"
                  "34"},
        // Numbers taken as they stand, and appended security codes, go to the fax service as
        // the line dials them; only what its records cannot hold (control characters) is refused.
        TDialCase{"ControlCharacterUnchecked",
                  "555\x01"
                  "1234",
                  false,
                  "555\x01"
                  "1234",
                  ""},
        TDialCase{"LineFeedUnchecked", "555-1234\n9", false, "555-1234\n9", ""},
        TDialCase{"DeleteUnchecked", "555-1234\x7F", false, "555-1234\x7F", ""},
        TDialCase{"SecurityCodeWithControlCharacter", "(913) 262-1234", false, "(913) 262-1234",
                  "316", "262,263", "5\t"},
        TDialCase{"SecurityCodeWithLetter", "(913) 262-1234", true, "191326212345A", "316",
                  "262,263", "5A"}),
    [](const testing::TestParamInfo<TDialCase>& i) { return std::string(i.param.Name); });

// Dial strings as practices keep them when no local area code is set: the fax line dials them as
// they stand, modem dial modifiers and letters included.
class DialStringAsItStands : public testing::TestWithParam<std::pair<const char*, std::string>> {};

// With an empty local area code, any string without control characters is accepted and left byte
// for byte as given. The prefixes "262,263" are passed but have no effect on the outcome here.
TEST_P(DialStringAsItStands, GoesToTheFaxServiceUnchanged) {
  std::string num = GetParam().second;
  EXPECT_TRUE(ProcessNumberToDial("", "262,263", "", false, false, num));
  EXPECT_EQ(num, GetParam().second);
}

// The first element of each pair becomes the test's name, so it must be a valid gtest identifier.
// The second element is the dial string checked.
INSTANTIATE_TEST_SUITE_P(PracticeDialStrings, DialStringAsItStands,
                         testing::Values(std::make_pair("Punctuated", "+1 (913) 262-1234"),
                                         std::make_pair("PausesAndTones", "9,,262-1234*#."),
                                         std::make_pair("WaitForDialTone", "9W262-1234"),
                                         std::make_pair("PulseThenTone", "P9T262-1234"),
                                         std::make_pair("HookFlash", "!262-1234"),
                                         std::make_pair("QuietAnswer", "@262-1234"),
                                         std::make_pair("BillingTone", "0$262-1234"),
                                         std::make_pair("ShortPause", "9/262-1234"),
                                         std::make_pair("CancelCallWaiting", "*70,262-1234"),
                                         std::make_pair("VanityNumber", "1-800-FLOWERS"),
                                         std::make_pair("VanityLowerCase", "555-call"),
                                         std::make_pair("ReturnToCommandMode", "262-1234;")),
                         [](const auto& i) { return std::string(i.param.first); });

// The boundary is control characters only. Empty text, the tilde and the UTF-8 bytes of "é" all
// pass. So the refusals of "262~123" and "262-1é34" in the table come from counting digits in the
// split number, not from this check.
TEST(DialableText, EverythingButControlCharacters) {
  EXPECT_TRUE(IsDialableText(""));
  for (const char* good :
       {"0123456789 +*#,()-.", "9W", "P9T", "!@$/;", "555-CALL", "9\xC3\xA9", "~"})
    EXPECT_TRUE(IsDialableText(good)) << good;
  // Tab, line feed, carriage return, 0x01, 0x1F and 0x7F sit at both ends of the control range and
  // inside it.
  for (const char* bad : {"9\t", "9\n", "9\r", "9\x01", "9\x1F", "9\x7F"})
    EXPECT_FALSE(IsDialableText(bad)) << bad;
}

}  // namespace
