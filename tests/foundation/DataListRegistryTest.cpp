/*
 * Exercises the registry-backed data list against a registry that the fixture points at a fresh
 * temporary directory through CVFAX_REGISTRY_DIR. Each test builds a list of configuration items
 * and calls ReadConfigFromStorage or WriteConfigToStorage. It then inspects either the items'
 * Value and Modified state or the stored values through a separate TRegistry opened on the same
 * key. A reversing subclass supplies the encrypt and decrypt hooks, so the stored text shows
 * whether they ran. Failures are checked by their exact exception message.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>

#include "common/TestSupport.h"
#include "foundation/uCorvanAllAppsInclude.h"
#include "foundation/uKIVODataListRegistry.h"
#include "platform/Exception.h"

using namespace kivo;
using namespace kivo::foundation;
using namespace kivo::platform;

namespace fs = std::filesystem;

namespace {

// Leading backslash and no trailing one; the list constructor adds the trailing backslash, as the
// shared-root test shows, while OpenKey takes this form directly.
const char* const kKey = "\\SOFTWARE\\Quentar\\Corvanta\\5.0\\FaxClient\\Comms";

// Encrypted values are stored reversed, so the file shows whether the hooks ran.
class ReversingList : public TKIVODataListRegistry {
 public:
  using TKIVODataListRegistry::TKIVODataListRegistry;
  // Reversal is its own inverse, so DecryptValue restores what EncryptValue stored: "s3cret!" is
  // stored as "!terc3s" and read back unchanged.
  std::string EncryptValue(const std::string& v, const TKIVODataListItem&) override {
    return {v.rbegin(), v.rend()};
  }
  std::string DecryptValue(const std::string& v, const TKIVODataListItem&) override {
    return {v.rbegin(), v.rend()};
  }
};

// Five items covering string, Boolean, integer and empty-string defaults; the Boolean and integer
// ones become idtInteger, which is why a read rejects them when they are stored as strings.
std::unique_ptr<ReversingList> CommsList() {
  auto list = std::make_unique<ReversingList>(HKEY_LOCAL_MACHINE, kKey, "Comms");
  list->AddConfigItem("HTTPURL", "http://localhost:8099/BIN");
  list->AddConfigItem("TCPEnabled", true);
  list->AddConfigItem("TCPHost", "localhost");
  list->AddConfigItem("TCPPort", 8090);
  list->AddConfigItem("Database", "");
  return list;
}

class DataListRegistryTest : public ::testing::Test {
 protected:
  // Every registry access in a test goes to the temporary directory, and the variable is removed
  // afterwards so no other test sees it.
  void SetUp() override { ::setenv("CVFAX_REGISTRY_DIR", dir_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("CVFAX_REGISTRY_DIR"); }
  // Opens with creation allowed, so the key exists afterwards even if nothing was written; the
  // fixture's single TRegistry is reused, so each call reopens it on the given key.
  TRegistry& Open(const char* key = kKey) {
    reg_.SetRootKey(HKEY_LOCAL_MACHINE);
    EXPECT_TRUE(reg_.OpenKey(key, true));
    return reg_;
  }

  testsupport::TempDir dir_;
  TRegistry reg_;
};

// Turns a thrown std::exception into its what() text so table cases can compare messages; returns
// "(no error)" when nothing throws, so a missing failure shows up as a mismatch.
std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

// With no key at all, the read creates it and marks every item Modified at its default value. The
// write then stores the items in list order as typed values and clears Modified. A second read
// finds everything present and marks nothing.
TEST_F(DataListRegistryTest, AMissingKeyIsCreatedAndEveryItemWrittenNext) {
  auto list = CommsList();
  list->ReadConfigFromStorage();
  TRegistry check;
  check.SetRootKey(HKEY_LOCAL_MACHINE);
  EXPECT_TRUE(check.KeyExists(kKey)) << "the read creates the key";
  for (auto& item : list->Items) {
    EXPECT_TRUE(item.Modified) << item.ItemName << ": missing and ForceExistance";
    EXPECT_EQ(item.Value(), item.DefaultValue);
  }

  list->WriteConfigToStorage();
  for (auto& item : list->Items) EXPECT_FALSE(item.Modified) << item.ItemName;
  auto& reg = Open();
  EXPECT_EQ(reg.GetValueNames(),
            (std::vector<std::string>{"HTTPURL", "TCPEnabled", "TCPHost", "TCPPort", "Database"}));
  EXPECT_EQ(reg.ReadInteger("TCPPort"), 8090);
  EXPECT_EQ(reg.ReadInteger("TCPEnabled"), 1);
  EXPECT_EQ(reg.GetDataType("Database"), TRegDataType::rdString);

  auto again = CommsList();
  again->ReadConfigFromStorage();
  for (auto& item : again->Items) EXPECT_FALSE(item.Modified) << item.ItemName;
}

// Stored values replace defaults, except an empty stored string, which leaves the default in
// place. Integers such as -1 and 0 are taken as stored, and unrelated values are ignored. A
// missing item with ForceExistance off stays unmodified.
TEST_F(DataListRegistryTest, ReadTakesStoredValuesWithoutMarkingThem) {
  auto& reg = Open();
  reg.WriteString("TCPHost", "faxserver");
  reg.WriteString("HTTPURL", "");  // empty keeps the default
  reg.WriteInteger("TCPPort", -1);
  reg.WriteInteger("TCPEnabled", 0);
  reg.WriteString("Unrelated", "x");

  auto list = CommsList();
  list->LookUp("Database")->ForceExistance = false;
  list->ReadConfigFromStorage();
  const struct {
    const char* item;
    const char* value;
    bool modified;
  } cases[] = {
      {"TCPHost", "faxserver", false}, {"HTTPURL", "http://localhost:8099/BIN", false},
      {"TCPPort", "-1", false},        {"TCPEnabled", "0", false},
      {"Database", "", false},  // missing, not ForceExistance
  };
  for (const auto& c : cases) {
    EXPECT_EQ(list->LookUp(c.item)->Value(), c.value) << c.item;
    EXPECT_EQ(list->LookUp(c.item)->Modified, c.modified) << c.item;
  }
}

// Each case starts from an empty key, stores at most one value, adjusts the list, then compares
// the read's error message. A wrong registry type fails per item, and an encrypted non-string item
// fails whether or not a value is stored.
TEST_F(DataListRegistryTest, ReadFailures) {
  const struct {
    const char* name;
    std::function<void(TRegistry&)> stored;
    std::function<void(TKIVODataList&)> setUp;
    const char* message;
  } cases[] = {
      {"integer stored as a string", [](auto& r) { r.WriteString("TCPPort", "8090"); },
       [](auto&) {}, "Invalid data type for 'TCPPort'"},
      {"string stored as an integer", [](auto& r) { r.WriteInteger("TCPHost", 1); }, [](auto&) {},
       "Invalid data type for 'TCPHost'"},
      {"encrypted integer, value present", [](auto& r) { r.WriteInteger("TCPPort", 1); },
       [](auto& l) { l.LookUp("TCPPort")->Encrypted = true; },
       "TCPPort: item cannot be encrypted and not a string type"},
      {"encrypted integer, value missing", [](auto&) {},
       [](auto& l) { l.LookUp("TCPEnabled")->Encrypted = true; },
       "TCPEnabled: item cannot be encrypted and not a string type"},
  };
  for (const auto& c : cases) {
    Open().DeleteKey(kKey);
    c.stored(Open());
    auto list = CommsList();
    c.setUp(*list);
    EXPECT_EQ(MessageOf([&] { list->ReadConfigFromStorage(); }), c.message) << c.name;
  }

  // An empty root key makes both the read and the write throw EAssertionFailed.
  TKIVODataListRegistry noKey(HKEY_LOCAL_MACHINE, "", "Comms");
  EXPECT_THROW(noKey.ReadConfigFromStorage(), EAssertionFailed);
  EXPECT_THROW(noKey.WriteConfigToStorage(), EAssertionFailed);
}

// The plaintext is written through EncryptValue and read back through DecryptValue. The base
// registry list, with no hook override, throws "Abstract Error" when it reads an encrypted item.
TEST_F(DataListRegistryTest, EncryptedStringsGoThroughTheHooks) {
  auto list = CommsList();
  auto* secret = list->AddConfigItem("EncryptionPassphrase", "s3cret!");
  secret->Encrypted = true;
  list->WriteConfigToStorage();
  EXPECT_EQ(Open().ReadString("EncryptionPassphrase"), "!terc3s");

  auto back = CommsList();
  back->AddConfigItem("EncryptionPassphrase", "")->Encrypted = true;
  back->ReadConfigFromStorage();
  EXPECT_EQ(back->LookUp("EncryptionPassphrase")->Value(), "s3cret!");

  TKIVODataListRegistry plain(HKEY_LOCAL_MACHINE, kKey, "Comms");
  plain.AddConfigItem("EncryptionPassphrase", "")->Encrypted = true;
  EXPECT_EQ(MessageOf([&] { plain.ReadConfigFromStorage(); }), "Abstract Error")
      << "this store leaves the hooks to subclasses";
}

// A write stores an item only if it is Modified and either ForceExistance is set or the value
// differs from the default; stored items lose Modified, skipped ones keep it. For example,
// modified and not forced with value "d" equal to default "d" is skipped and stays Modified.
TEST_F(DataListRegistryTest, WriteSkipsUnchangedItemsAndStopsAtABadInteger) {
  const struct {
    const char* name;
    bool modified;
    bool forceExistance;
    const char* value;  // default is "d"
    bool written;
  } cases[] = {
      {"not modified", false, true, "x", false},
      {"modified, forced", true, true, "d", true},
      {"modified, not forced, default", true, false, "d", false},
      {"modified, not forced, other value", true, false, "x", true},
  };
  for (const auto& c : cases) {
    Open().DeleteKey(kKey);
    ReversingList list(HKEY_LOCAL_MACHINE, kKey, "Comms");
    auto* item = list.AddConfigItem("Item", "d");
    item->SetValueNoModify(c.value);
    item->Modified = c.modified;
    item->ForceExistance = c.forceExistance;
    list.WriteConfigToStorage();
    EXPECT_EQ(Open().ValueExists("Item"), c.written) << c.name;
    EXPECT_EQ(item->Modified, c.modified && !c.written) << c.name;
  }

  // Items are written in list order and the write throws at the first integer that does not parse.
  // So TCPHost, before TCPPort, is stored and cleared, while Database, after it, is not stored,
  // and TCPPort stays Modified.
  Open().DeleteKey(kKey);
  auto list = CommsList();
  list->LookUp("TCPPort")->SetValue("80a");
  EXPECT_EQ(MessageOf([&] { list->WriteConfigToStorage(); }), "'80a' is not a valid integer value");
  auto& reg = Open();
  EXPECT_TRUE(reg.ValueExists("TCPHost")) << "items before the bad one are written";
  EXPECT_FALSE(list->LookUp("TCPHost")->Modified);
  EXPECT_FALSE(reg.ValueExists("Database")) << "items after it are not";
  EXPECT_TRUE(list->LookUp("TCPPort")->Modified);
}

// Both roots normalise to one path with a trailing backslash, so lists named A and B write into
// the same key side by side and no subkey is created per list name.
TEST_F(DataListRegistryTest, ListsWithOneRootKeyShareItAndTheKeyGetsItsBackslash) {
  ReversingList a(HKEY_LOCAL_MACHINE, "\\SOFTWARE\\Shared", "A");
  ReversingList b(HKEY_LOCAL_MACHINE, "\\SOFTWARE\\Shared\\", "B");
  EXPECT_EQ(a.ConfigRootKey(), "\\SOFTWARE\\Shared\\");
  EXPECT_EQ(a.ConfigName(), "A");
  a.AddConfigItem("One", 1);
  b.AddConfigItem("Two", 2);
  a.WriteConfigToStorage();
  b.WriteConfigToStorage();
  auto& reg = Open("\\SOFTWARE\\Shared");
  EXPECT_EQ(reg.GetValueNames(), (std::vector<std::string>{"One", "Two"}));
  EXPECT_FALSE(reg.HasSubKeys());
}

// The fixture is placed as HKLM.reg in the registry directory, so the list reads a UTF-16 export.
// The non-ASCII database name checks the conversion to UTF-8, and an item absent from the export
// comes out Modified.
TEST_F(DataListRegistryTest, ReadsAKeyExportedOnWindows) {
  fs::copy_file(fs::path(CVFAX_SOURCE_DIR) / "tests/fixtures/settings/windows-export-utf16.reg",
                dir_ / "HKLM.reg");
  const std::string key = std::string(CorvanAllAppsConsts.Registry.Key) + "FaxClient\\Comms\\";
  ReversingList list(CorvanAllAppsConsts.Registry.RootKey, key, "Comms");
  list.AddConfigItem("HTTPBinEnabled", true);
  list.AddConfigItem("TCPHost", "localhost");
  list.AddConfigItem("TCPPort", 1);
  list.AddConfigItem("Database", "");
  list.AddConfigItem("SuperTCPEnabled", false);
  list.ReadConfigFromStorage();
  EXPECT_EQ(list.LookUp("HTTPBinEnabled")->Value(), "0");
  EXPECT_EQ(list.LookUp("TCPHost")->Value(), "faxserver");
  EXPECT_EQ(list.LookUp("TCPPort")->AsInteger(), 8090);
  EXPECT_EQ(list.LookUp("Database")->Value(), "Praxis M\u00fcller \u20ac");
  EXPECT_TRUE(list.LookUp("SuperTCPEnabled")->Modified) << "not in the export";
}
