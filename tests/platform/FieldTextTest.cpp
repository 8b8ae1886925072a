// Fields of the tab-separated record files: whatever bytes a field holds, it stays on its line and
// reads back as it was; a damaged escape is an error, never a silent change of the field.
#include <gtest/gtest.h>

#include "platform/Exception.h"
#include "platform/FieldText.h"

using namespace kivo;
using namespace kivo::platform;

using kivo::platform::EscapeField;
using kivo::platform::UnescapeField;

TEST(FieldText, EveryByteReadsBackAndNoneSplitsALineOrARecord) {
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  const std::string escaped = EscapeField(all);
  for (const char c : escaped) {
    const auto u = static_cast<unsigned char>(c);
    EXPECT_TRUE(u >= 0x20 && u != 0x7F) << "byte " << int(u) << " written as it is";
  }
  EXPECT_EQ(UnescapeField(escaped), all);
  EXPECT_EQ(EscapeField("555\t1234 100%\n"), "555%091234 100%25%0A");
  EXPECT_EQ(UnescapeField("a%2fb"), "a/b");
}

TEST(FieldText, ADamagedEscapeIsAnError) {
  for (const char* bad : {"%", "%4", "ab%", "%G1", "%1G", "x%-1"})
    EXPECT_THROW(UnescapeField(bad), Exception) << bad;
}
