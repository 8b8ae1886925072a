// The fax client's settings over real files in a temporary folder and the registry stand-in.
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "faxconfig/uFaxClientPersistedConfig.h"
#include "foundation/uCorvanEncryption.h"
#include "platform/Registry.h"

using namespace kivo;
using namespace kivo::faxconfig;
using namespace kivo::foundation;
using namespace kivo::platform;

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Path of the old settings key under HKEY_LOCAL_MACHINE; tests use it to check whether a migration
// deleted it.
const char* kOldKey = "\\SOFTWARE\\Quentar\\Corvanta\\5.0\\FaxClient\\";

class PersistedConfigTest : public ::testing::Test {
 protected:
  // The environment names the registry's folder before any setting does.
  void SetUp() override { setenv("CVFAX_REGISTRY_DIR", (dir.path() / "registry").c_str(), 1); }

  std::string SettingsPath() const { return (dir / "SETTINGS.XML").string(); }
  // Each call builds a new object over the same file, so a second one reads exactly what the first
  // wrote.
  std::unique_ptr<TFaxClientPersistedConfig> NewConfig() {
    return std::make_unique<TFaxClientPersistedConfig>(encryption, SettingsPath());
  }
  // Returns marker texts instead of failing, so a missing list or item shows in the assertion
  // message.
  static std::string Value(const TFaxClientPersistedConfig& c, const char* list, const char* item) {
    const TKIVODataList* l = c.ConfigList.FindByConfigName(list);
    if (!l) return "<no list>";
    const TKIVODataListItem* i = l->LookUp(item);
    return i ? i->Value() : "<no item>";
  }
  // The fixture is copied as HKLM.reg into the folder that SetUp named through the environment.
  void InstallLegacyRegistry() {
    fs::create_directories(dir.path() / "registry");
    fs::copy_file(fs::path(CVFAX_SOURCE_DIR) / "tests/fixtures/faxconfig/legacy-faxclient.reg",
                  dir.path() / "registry" / "HKLM.reg");
  }
  static bool OldKeyExists() {
    // Opened read-only so that checking for the key cannot create it.
    TRegistry reg(TRegAccess::ReadOnly);
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    return reg.KeyExists(kOldKey);
  }

  TempDir dir;
  TCorvanEncryption encryption;
};

// Lists each config's items as "Name: item=value ..." to check both the order of lists and the
// order of items.
TEST_F(PersistedConfigTest, FreshConfigurationHoldsTheDefaultsInOrder) {
  auto config = NewConfig();
  std::vector<std::string> names;
  for (const TKIVODataList* list : config->ConfigList) {
    std::string line = list->ConfigName() + ":";
    for (const auto& item : list->Items) line += " " + item.ItemName + "=" + item.Value();
    names.push_back(line);
  }
  ASSERT_EQ(names.size(), 3u);
  // The ID is 32 uppercase hex digits and the password starts empty.
  EXPECT_TRUE(std::regex_match(names[0], std::regex("Main: Version=2 ID=[0-9A-F]{32} Password=")))
      << names[0];
  EXPECT_EQ(names[1],
            "Comms: HTTPBinEnabled=0 HTTPURL=http://localhost:8099/BIN TCPEnabled=1 "
            "TCPHost=localhost TCPPort=8090 SuperTCPEnabled=0 Database= Encryption=0 "
            "EncryptionPassphrase=");
  EXPECT_EQ(names[2].substr(0, 8), "Logging:");
  EXPECT_NE(Value(*config, "Main", "ID"), Value(*NewConfig(), "Main", "ID"))
      << "every build of the defaults makes a new client ID";
}

TEST_F(PersistedConfigTest, NoFileAndNoOldKeyKeepsDefaultsAndWritesNothing) {
  // With neither a file nor the old key, ReadAll keeps the defaults and must create no file.
  auto config = NewConfig();
  config->ReadAll();
  EXPECT_FALSE(fs::exists(SettingsPath()));
  EXPECT_EQ(Value(*config, "Comms", "TCPPort"), "8090");
  EXPECT_EQ(Value(*config, "Comms", "TCPEnabled"), "1");
}

TEST_F(PersistedConfigTest, WrittenFileReadsBackAndIsPrivate) {
  auto config = NewConfig();
  config->ConfigList.FindByConfigName("Comms")->LookUp("TCPHost")->SetValue("server-1");
  // The passphrase holds "]]>", which would end a CDATA section early if written as it is; reading
  // it back proves it survives.
  config->ConfigList.FindByConfigName("Comms")->LookUp("EncryptionPassphrase")->SetValue("p]]>q");
  config->ConfigList.FindByConfigName("Logging")->LookUp("LiveLog")->SetAsBoolean(true);
  config->WriteAll();

  struct stat st {};
  ASSERT_EQ(::stat(SettingsPath().c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  const std::string text = ReadFile(SettingsPath());
  const auto main = text.find("<Main>"), comms = text.find("<Comms>"), log = text.find("<Logging>");
  // find gives npos for a missing section, the largest value, so this chain fails if any section
  // is absent or out of order.
  EXPECT_TRUE(main < comms && comms < log && log != std::string::npos) << text;

  auto again = NewConfig();
  again->ReadAll();
  EXPECT_EQ(Value(*again, "Main", "ID"), Value(*config, "Main", "ID"));
  EXPECT_EQ(Value(*again, "Comms", "TCPHost"), "server-1");
  EXPECT_EQ(Value(*again, "Comms", "EncryptionPassphrase"), "p]]>q");
  EXPECT_EQ(Value(*again, "Logging", "LiveLog"), "1");
}

TEST_F(PersistedConfigTest, ItemsMissingFromTheFileKeepTheirDefaults) {
  WriteFile(SettingsPath(),
            "<?xml version=\"1.0\"?>\n<FaxClientSettings><DataLists><Comms>"
            "<TCPHost><![CDATA[faxhost]]></TCPHost></Comms></DataLists></FaxClientSettings>\n");
  auto config = NewConfig();
  config->ReadAll();
  EXPECT_EQ(Value(*config, "Comms", "TCPHost"), "faxhost");
  EXPECT_EQ(Value(*config, "Comms", "TCPPort"), "8090");
  // The file has no Logging list, so its TCPPort keeps the default "3434".
  EXPECT_EQ(Value(*config, "Logging", "TCPPort"), "3434");
}

TEST_F(PersistedConfigTest, OldRegistrySettingsAreTakenOverOnceThenDeleted) {
  InstallLegacyRegistry();
  ASSERT_TRUE(OldKeyExists());
  auto config = NewConfig();
  config->ReadAll();

  // Values come from the old key; HTTPURL keeps its default, and after the import the old key is
  // gone.
  EXPECT_EQ(Value(*config, "Main", "ID"), "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(Value(*config, "Main", "Version"), "2");
  EXPECT_EQ(Value(*config, "Main", "Password"), "c2SkfdK7XEScf0sgqcV=");
  EXPECT_EQ(Value(*config, "Comms", "TCPHost"), "faxserver.practice.local");
  EXPECT_EQ(Value(*config, "Comms", "TCPPort"), "8091");
  EXPECT_EQ(Value(*config, "Comms", "Encryption"), "1");
  EXPECT_EQ(Value(*config, "Comms", "HTTPURL"), "http://localhost:8099/BIN");
  EXPECT_FALSE(OldKeyExists());

  const std::string text = ReadFile(SettingsPath());
  EXPECT_NE(text.find("<Main>"), std::string::npos);
  EXPECT_NE(text.find("<Comms>"), std::string::npos);
  EXPECT_EQ(text.find("<Logging>"), std::string::npos) << "no old Logging key, no Logging list";

  auto next = NewConfig();
  next->ReadAll();
  EXPECT_EQ(Value(*next, "Comms", "TCPPort"), "8091");
  // Read from the file this time: Comms keeps the migrated port while Logging, absent from the
  // file, falls back to its default.
  EXPECT_EQ(Value(*next, "Logging", "TCPPort"), "3434");
}

TEST_F(PersistedConfigTest, PresentFileLeavesTheRegistryAlone) {
  InstallLegacyRegistry();
  NewConfig()->WriteAll();
  auto config = NewConfig();
  config->ReadAll();
  // When a file exists the old key is neither read nor deleted, and TCPHost is the file's
  // "localhost", not the registry's host.
  EXPECT_TRUE(OldKeyExists());
  EXPECT_EQ(Value(*config, "Comms", "TCPHost"), "localhost");
}

TEST_F(PersistedConfigTest, FailedMigrationWritesNothingAndKeepsTheOldKey) {
  InstallLegacyRegistry();
  {
    TRegistry reg;
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    // Opens the Logging subkey, creating it if needed, so the bad value can be written there.
    ASSERT_TRUE(reg.OpenKey(std::string(kOldKey) + "Logging", true));
    reg.WriteString("TCPPort", "not a number");  // a number item stored as text
  }
  auto config = NewConfig();
  // The bad number makes ReadAll throw; nothing is written and the old key stays for another
  // attempt.
  EXPECT_ANY_THROW(config->ReadAll());
  EXPECT_FALSE(fs::exists(SettingsPath())) << "half a migration must not leave a file";
  EXPECT_TRUE(OldKeyExists());
}

TEST_F(PersistedConfigTest, UnreadableFileIsNotReplaced) {
  WriteFile(SettingsPath(), "<FaxClientSettings><DataLists><Main>");
  auto config = NewConfig();
  config->ReadAll();  // what the parser rejects counts as absent
  // WriteAll refuses to overwrite a file it could not parse, so the broken text remains exactly as
  // it was.
  EXPECT_ANY_THROW(config->WriteAll());
  EXPECT_EQ(ReadFile(SettingsPath()), "<FaxClientSettings><DataLists><Main>");
}

}  // namespace
