/*
 * Tests the registry wrapper's tree deletion and defaulted reads, and an interfaced object that
 * keeps no reference count. Each registry test sets CVFAX_REGISTRY_DIR to its own fresh temporary
 * folder before any key is opened and clears it at tear-down, so every test starts from an empty
 * tree and leaves nothing behind. All key paths are absolute and rooted at HKEY_LOCAL_MACHINE.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "common/TestSupport.h"
#include "foundation/uKIVOInterfacedObjectNoRef.h"
#include "foundation/uKIVORegistry.h"

using namespace kivo;
using namespace kivo::foundation;
using namespace kivo::platform;

namespace {

const char* const kBase = "\\SOFTWARE\\Quentar\\Corvanta\\5.0\\FaxClient\\";

class KIVORegistryTest : public ::testing::Test {
 protected:
  // The last argument 1 overwrites any value of the variable already in the environment, so no
  // outer setting can leak into the test.
  void SetUp() override {
    ::setenv("CVFAX_REGISTRY_DIR", dir_.path().c_str(), 1);
    reg_.SetRootKey(HKEY_LOCAL_MACHINE);
  }
  void TearDown() override { ::unsetenv("CVFAX_REGISTRY_DIR"); }

  testsupport::TempDir dir_;
  TKIVORegistry reg_;
};

}  // namespace

TEST_F(KIVORegistryTest, DeleteKeyRecursiveRemovesTheWholeTree) {
  // The third path nests three levels below kBase, so the delete has to recurse, not just remove
  // direct children.
  for (const char* sub : {"Comms", "Logging", "Comms\\Deep\\Deeper"}) {
    ASSERT_TRUE(reg_.OpenKey(std::string(kBase) + sub, true));
    reg_.WriteString("v", sub);
  }
  // A sibling key outside kBase that must survive the delete. Closing the key first means the
  // delete runs with no key held open.
  ASSERT_TRUE(reg_.OpenKey("\\SOFTWARE\\Quentar\\Corvanta\\5.0\\Other", true));
  reg_.CloseKey();

  reg_.DeleteKeyRecursive(kBase);
  EXPECT_FALSE(reg_.KeyExists(kBase));
  EXPECT_TRUE(reg_.KeyExists("\\SOFTWARE\\Quentar\\Corvanta\\5.0\\Other"));

  EXPECT_NO_THROW(reg_.DeleteKeyRecursive(kBase));  // missing: nothing happens
  try {
    // A blank key is refused with an Exception carrying this exact text, not treated as the root.
    reg_.DeleteKeyRecursive("");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Key cannot be blank");
  }
}

TEST_F(KIVORegistryTest, DeleteKeyIfEmptyKeepsKeysWithValuesOrSubkeys) {
  const std::string withValue = std::string(kBase) + "WithValue";
  const std::string withSub = std::string(kBase) + "WithSub";
  const std::string empty = std::string(kBase) + "Empty";
  ASSERT_TRUE(reg_.OpenKey(withValue, true));
  reg_.WriteInteger("one", 1);
  // Creating the child also creates WithSub, which then has a subkey but no values.
  ASSERT_TRUE(reg_.CreateKey(withSub + "\\Child"));
  ASSERT_TRUE(reg_.CreateKey(empty));

  EXPECT_FALSE(reg_.DeleteKeyIfEmpty(withValue));
  EXPECT_FALSE(reg_.DeleteKeyIfEmpty(withSub));
  EXPECT_TRUE(reg_.DeleteKeyIfEmpty(empty));
  EXPECT_FALSE(reg_.DeleteKeyIfEmpty(empty));  // gone now
  EXPECT_TRUE(reg_.KeyExists(withValue));
  EXPECT_TRUE(reg_.KeyExists(withSub));
  // No key is left open after these calls, even though the earlier OpenKey on WithValue opened
  // one.
  EXPECT_FALSE(reg_.HasOpenKey());
}

TEST_F(KIVORegistryTest, ReadIfExistsTakesTheDefaultOnlyForMissingValues) {
  ASSERT_TRUE(reg_.OpenKey(kBase, true));
  // The overload is chosen by the default's type, so int, string, bool and double each get a check
  // while the values are still missing.
  EXPECT_EQ(reg_.ReadIfExists("Port", 8090), 8090);
  EXPECT_EQ(reg_.ReadIfExists("Host", "localhost"), "localhost");
  EXPECT_EQ(reg_.ReadIfExists("Enabled", true), true);
  EXPECT_EQ(reg_.ReadIfExists("When", 45000.5), 45000.5);

  reg_.WriteInteger("Port", 9000);
  reg_.WriteString("Host", "faxserver");
  reg_.WriteBool("Enabled", false);
  // A date-time is passed and read back as a double.
  reg_.WriteDateTime("When", 44000.25);
  EXPECT_EQ(reg_.ReadIfExists("Port", 8090), 9000);
  EXPECT_EQ(reg_.ReadIfExists("Host", std::string("localhost")), "faxserver");
  EXPECT_EQ(reg_.ReadIfExists("Enabled", true), false);
  EXPECT_EQ(reg_.ReadIfExists("When", 45000.5), 44000.25);
  // A value that exists but has another type throws instead of falling back to the default.
  EXPECT_THROW(reg_.ReadIfExists("Host", 1), ERegistryException);  // another type
}

namespace {
class IFirst {
 public:
  virtual ~IFirst() = default;
  virtual int First() = 0;
};
class ISecond {
 public:
  virtual ~ISecond() = default;
};
class IOther {
 public:
  virtual ~IOther() = default;
};
// Helper implements IFirst and ISecond but not IOther, which gives the null answer below.
class Helper : public TKIVOInterfacedObjectNoRef, public IFirst, public ISecond {
 public:
  int First() override { return 1; }
};
}  // namespace

TEST(InterfacedObjectNoRef, AnswersForItsInterfacesAndCountsNothing) {
  auto helper = std::make_unique<Helper>();
  IFirst* first = helper->QueryInterface<IFirst>();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->First(), 1);
  EXPECT_TRUE(helper->Supports<ISecond>());
  EXPECT_EQ(helper->QueryInterface<IOther>(), nullptr);
  // The -1 results show nothing is counted. The unique_ptr owns and frees the object, so _Release
  // must never delete it.
  EXPECT_EQ(helper->_AddRef(), -1);
  EXPECT_EQ(helper->_Release(), -1);
  EXPECT_EQ(helper->_Release(), -1);  // never frees: the owner does
  EXPECT_EQ(first->First(), 1);
}
