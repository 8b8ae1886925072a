// The number to dial: the dialling rules of the profile and the numbers that are refused.
#include <gtest/gtest.h>

#include "faxclient/uFaxNumberToDial.h"

using kivo::faxclient::IsDialableText;
using kivo::faxclient::ProcessNumberToDial;

namespace {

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

void PrintTo(const TDialCase& c, std::ostream* os) {
  *os << c.Name;
}

class NumberToDial : public testing::TestWithParam<TDialCase> {};

TEST_P(NumberToDial, GivesTheDigitsToDialOrRefuses) {
  const TDialCase& c = GetParam();
  std::string num = c.FaxNumber;
  EXPECT_EQ(ProcessNumberToDial(c.LocalAreaCode, c.LocalPrefixes, c.DialSecurityCode,
                                c.AllPrefixesLocal, c.TenDigitDialing, num),
            c.Accepted);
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
        // Numbers taken as they stand, and appended security codes, must be dialable text.
        TDialCase{"ControlCharacterUnchecked",
                  "555\x01"
                  "1234",
                  false,
                  "555\x01"
                  "1234",
                  ""},
        TDialCase{"LetterUnchecked", "555-CALL", false, "555-CALL", ""},
        TDialCase{"DialSymbolsUnchecked", "+1 (913) 262-1234,,*#.", true, "+1 (913) 262-1234,,*#.",
                  ""},
        TDialCase{"SecurityCodeWithLetter", "(913) 262-1234", false, "(913) 262-1234", "316",
                  "262,263", "5A"}),
    [](const testing::TestParamInfo<TDialCase>& i) { return std::string(i.param.Name); });

TEST(DialableText, DigitsBlankAndTheDialSymbolsOnly) {
  EXPECT_TRUE(IsDialableText(""));
  EXPECT_TRUE(IsDialableText("0123456789 +*#,()-."));
  for (const char* bad : {"9\t", "9\n", "9\x7F", "9a", "9/", "9~", "9\xC3\xA9", "9;"})
    EXPECT_FALSE(IsDialableText(bad)) << bad;
}

}  // namespace
