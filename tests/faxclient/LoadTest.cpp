// Loading the settings at creation: the channel choice, the password, the envelope, and settings
// that fail the creation with an error naming what is wrong (no controller is left half made).
#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "FaxClientTestSupport.h"
#include "foundation/uFaxClientInclude.h"
#include "foundation/uKIVOCodeSitePersistedConfig.h"
#include "platform/Registry.h"

using namespace kivo;
using namespace kivo::faxclient;
using namespace kivo::foundation;

using namespace faxclienttest;

namespace {

struct LoadCase {
  const char* name;
  std::function<void(TClientSettings&)> change;
  std::string error;    // empty: the creation succeeds
  std::string channel;  // the channel chosen when it succeeds
};

std::string CaseName(const testing::TestParamInfo<LoadCase>& info) {
  return info.param.name;
}

class LoadTest : public testing::TestWithParam<LoadCase>, public ControllerTest {};

// Settings with a TCP port nobody listens on: the ticks fail quietly, the load is what counts.
TClientSettings Base() {
  TClientSettings s;
  s.Channel = Kind::TCP;
  s.Port = "9";
  s.URL = "http://127.0.0.1:9/BIN";
  return s;
}

}  // namespace

TEST_P(LoadTest, SettingsLoadOrFailNamingTheItem) {
  TClientSettings s = Base();
  GetParam().change(s);
  if (GetParam().error.empty()) {
    ASSERT_NO_THROW(StartClient(s));
    EXPECT_EQ(client->SelectedChannelName(), GetParam().channel);
    return;
  }
  try {
    StartClient(s);
    FAIL() << "the creation succeeded";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().error), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoadTest,
    testing::Values(
        LoadCase{"NoChannel",
                 [](TClientSettings& s) {
                   s.Explicit = true;
                   s.HTTP = s.TCP = s.SuperTCP = false;
                 },
                 "No channel selected!", ""},
        LoadCase{"AllChannelsMeanHTTP",
                 [](TClientSettings& s) {
                   s.Explicit = true;
                   s.HTTP = s.TCP = s.SuperTCP = true;
                 },
                 "", "HTTP"},
        LoadCase{"SuperTCPOnTheTCPItems", [](TClientSettings& s) { s.Channel = Kind::SuperTCP; },
                 "", "SuperTCP"},
        LoadCase{"EmptyPassword", [](TClientSettings& s) { s.Password.clear(); }, "", "TCP"},
        LoadCase{"UndecryptablePassword",
                 [](TClientSettings& s) { s.StoredPassword = "not*base64!"; },
                 "Settings item \"Password\" of \"Main\" cannot be decrypted", ""},
        LoadCase{"EncryptionWithoutPassphrase",
                 [](TClientSettings& s) {
                   s.Encryption = true;
                   s.Passphrase.clear();
                 },
                 TServiceDataModule::kPassphraseText, ""},
        LoadCase{"PortNotANumber", [](TClientSettings& s) { s.Port = "abc"; },
                 "Settings item \"TCPPort\" of \"Comms\" is not a port number", ""},
        LoadCase{"PortTooLarge", [](TClientSettings& s) { s.Port = "70000"; },
                 "Settings item \"TCPPort\" of \"Comms\" is not a port number", ""},
        LoadCase{"URLOfAnotherScheme",
                 [](TClientSettings& s) {
                   s.Channel = Kind::HTTP;
                   s.URL = "ftp://user:secret@127.0.0.1/BIN";
                 },
                 "Settings item \"HTTPURL\" of \"Comms\" must be an http:// or https:// URL (not "
                 "\"ftp\")",
                 ""}),
    CaseName);

TEST(LoadFileTest, AMalformedSettingsFileFailsNamingTheFile) {
  ControllerTest t;
  std::ofstream(t.dir / "SETTINGS.XML") << "<FaxClientSettings><DataLists><Main>";
  try {
    TServiceDataModule dm(t.Options());
    FAIL() << "the creation succeeded";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("SETTINGS.XML cannot be read"), std::string::npos)
        << e.what();
  }
}

// Settings the client would take from its defaults without a word are told: a misspelt item (its
// default is used) and no settings file at all (the defaults, a new client ID at every start).
// One warning line each on the service's output and in the log, naming the element or the file;
// the start goes on as before.
TEST(LoadFileTest, DefaultsTakenWithoutAWordAreTold) {
  const auto count = [](const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  {
    ControllerTest t;
    TClientSettings s = Base();
    s.LogFile = (t.dir / "log" / "CVFaxClient.log").string();
    const std::string path = (t.dir / "SETTINGS.XML").string();
    WriteSettings(path, s);
    std::string text = testsupport::ReadFile(path);
    text.insert(text.find("</Comms>"), "<TCPPrt>9000</TCPPrt>");
    testsupport::WriteFile(path, text);
    testing::internal::CaptureStderr();
    { TServiceDataModule dm(t.Options()); }
    const std::string told = testing::internal::GetCapturedStderr();
    const std::string logged = ReadLogs(t.dir / "log");
    KIVOCodeSitePersistedConfig::ApplySettings({});
    EXPECT_EQ(count(told, "CVFaxClient: warning: "), 1) << told;
    EXPECT_EQ(count(told, "element TCPPrt in Comms"), 1) << told;
    EXPECT_EQ(count(logged, "element TCPPrt in Comms"), 1) << logged;
  }
  {
    ControllerTest t;
    kivo::platform::SetRegistryDirectory(t.dir / "registry");  // no old settings to take over
    testing::internal::CaptureStderr();
    { TServiceDataModule dm(t.Options()); }
    const std::string told = testing::internal::GetCapturedStderr();
    kivo::platform::SetRegistryDirectory({});
    EXPECT_EQ(count(told, "CVFaxClient: warning: "), 1) << told;
    EXPECT_EQ(count(told, (t.dir / "SETTINGS.XML").string() + " does not exist"), 1) << told;
  }
}

TEST(LoadFileTest, IdentityAndEnvelopeComeFromTheSettings) {
  ControllerTest t;
  TClientSettings s = Base();
  s.Encryption = true;
  s.Passphrase = kPassphrase;
  t.StartClient(s);
  EXPECT_EQ(t.client->FaxClient().FaxClientID(), kClientID);
  EXPECT_EQ(t.client->FaxClient().FaxClientPassword(), kPassword);
  EXPECT_EQ(t.client->FaxClient().DatabaseName(), kDatabase);
  EXPECT_FALSE(t.client->FaxClient().ComputerName().empty());
  EXPECT_TRUE(t.client->EncryptionEnabled());
  EXPECT_EQ(t.client->Envelope().EnvelopeMarker(), "CorvantaStrongEncryption");
  EXPECT_TRUE(t.client->Envelope().HasPassword());
}

// Settings hold the client password and the envelope's passphrase: a file that group or others
// may read or write is named in a warning with its mode; the owner's alone passes quietly.
TEST(LoadFileTest, SettingsOthersMayReadAreWarnedOfWithTheirMode) {
  for (const auto& [mode, warned] : std::vector<std::pair<std::filesystem::perms, bool>>{
           {std::filesystem::perms(0644), true},
           {std::filesystem::perms(0660), true},
           {std::filesystem::perms(0602), true},
           {std::filesystem::perms(0600), false},
           {std::filesystem::perms(0400), false}}) {
    ControllerTest t;
    TClientSettings s = Base();
    s.LogFile = (t.dir / "log" / "client.log").string();
    const auto file = t.dir / "SETTINGS.XML";
    WriteSettings(file.string(), s);
    std::filesystem::permissions(file, mode);
    const std::string octal = fmt::format("{:04o}", static_cast<unsigned>(mode));
    SCOPED_TRACE(octal);
    t.client = std::make_unique<TServiceDataModule>(t.Options());
    EXPECT_EQ(t.LogLines("WARN", file.string() + " has mode " + octal), warned ? 1u : 0u)
        << t.Log();
    EXPECT_EQ(t.LogLines("WARN", "has mode"), warned ? 1u : 0u);
  }
}
