// The byte tests and case folding every layer shares: ASCII only, whatever the locale.
#include <gtest/gtest.h>

#include <string>

#include "platform/AsciiText.h"

using namespace kivo;

namespace kp = kivo::platform;

TEST(AsciiText, ControlBytesAreC0AndDeleteOnly) {
  for (int c = 0; c < 256; ++c) {
    const bool control = c < 0x20 || c == 0x7F;
    EXPECT_EQ(kp::IsControlByte(static_cast<unsigned char>(c)), control) << c;
    EXPECT_EQ(kp::HasControlByte(std::string("name") + static_cast<char>(c)), control) << c;
  }
  EXPECT_FALSE(kp::HasControlByte(""));
  EXPECT_FALSE(
      kp::HasControlByte("Gr\xC3\xBC\xC3\x9F"
                         "e"));  // UTF-8 bytes are not control bytes
}

TEST(AsciiText, OnlyAsciiLettersFoldWhateverTheLocale) {
  // Bytes above ASCII (UTF-8 sequences, Latin-1 letters) are never folded.
  EXPECT_EQ(kp::AsciiLower("CVFax-Client_2.EXE \xC4\xD6"), "cvfax-client_2.exe \xC4\xD6");
  EXPECT_EQ(kp::AsciiUpper("CVFax-Client_2.exe \xE4\xF6"), "CVFAX-CLIENT_2.EXE \xE4\xF6");
  struct TCase {
    const char* a;
    const char* b;
    bool same, less;
  };
  for (const auto& c : {TCase{"CVFaxClient", "cvfaxclient", true, false},
                        TCase{"abc", "ABD", false, true}, TCase{"ABD", "abc", false, false},
                        TCase{"ab", "ABC", false, true}, TCase{"Z", "[", false, false}}) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(kp::SameIgnoringAsciiCase(c.a, c.b), c.same);
    EXPECT_EQ(kp::LessIgnoringAsciiCase(c.a, c.b), c.less);
  }
}
