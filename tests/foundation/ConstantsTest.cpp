/*
 * Checks the suite's shared constants. Both identifiers must be GUID text, and the dashless
 * product ID must equal the dashed one with its dashes removed. The default encryption passphrase
 * must come from an environment variable when set, and from a built-in default otherwise.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/uCommunicationEndpointIncludeShared.h"
#include "foundation/uCorvanAllAppsInclude.h"
#include "foundation/uFaxClientInclude.h"

using namespace kivo;
using namespace kivo::foundation;

namespace {

// Accepts only the 8-4-4-4-12 layout, with dashes exactly at offsets 8, 13, 18 and 23 and hex
// digits of either case everywhere else; a 32-character dashless form fails the length check.
bool IsGuidText(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

}  // namespace

TEST(Constants, IdentifiersAreGuidTextAndAgree) {
  EXPECT_TRUE(IsGuidText(CorvanAllAppsConsts.ProductID));
  EXPECT_TRUE(IsGuidText(FaxClientConsts.Client.AppID));
  std::string noDashes(CorvanAllAppsConsts.ProductID);
  std::erase(noDashes, '-');
  EXPECT_EQ(CorvanAllAppsConsts.ProductIDNoDashes, noDashes);
  EXPECT_NE(CorvanAllAppsConsts.ProductID, FaxClientConsts.Client.AppID);
}

TEST(Constants, DefaultPassphraseIsASettingWithTheSuiteDefault) {
  ::unsetenv("CVFAX_DEFAULT_ENCRYPTION_PASSPHRASE");
  EXPECT_EQ(DefaultEncryptionPassphrase(), "5E7A9C13-B2D4-4F60-8A1E-3C95D07B6F28");
  ::setenv("CVFAX_DEFAULT_ENCRYPTION_PASSPHRASE", "site passphrase", 1);
  EXPECT_EQ(DefaultEncryptionPassphrase(), "site passphrase");
  ::unsetenv("CVFAX_DEFAULT_ENCRYPTION_PASSPHRASE");
}
