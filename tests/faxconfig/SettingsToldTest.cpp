// Settings the client would take from its defaults without a word, and files that are not
// settings at all: told by the configuration, refused by the settings tool's --show.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "faxconfig/uFaxClientPersistedConfig.h"
#include "foundation/uCorvanEncryption.h"
#include "platform/ChildProcess.h"
#include "platform/Registry.h"

using namespace kivo;
using namespace kivo::faxconfig;
using namespace kivo::foundation;

namespace fs = std::filesystem;
namespace kp = kivo::platform;

namespace {

// The fixture file with every `from` replaced by `to`.
std::string Fixture(const std::string& from = {}, const std::string& to = {}) {
  std::string text =
      testsupport::ReadFile(fs::path(CVFAX_SOURCE_DIR) / "tests/fixtures/settings/SETTINGS.XML");
  if (from.empty()) return text;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

struct TToldCase {
  const char* name;
  std::string file;     // empty: no file
  std::string warning;  // the one warning expected, empty: none
  std::string problem;  // FileProblem expected to hold this, empty: none
};

class SettingsTold : public ::testing::TestWithParam<TToldCase> {
 protected:
  void SetUp() override { kivo::platform::SetRegistryDirectory(dir.path() / "registry"); }
  void TearDown() override { kivo::platform::SetRegistryDirectory({}); }
  testsupport::TempDir dir;
};

TEST_P(SettingsTold, EachDefaultTakenSilentlyIsOneWarningNamingTheFileOrElement) {
  const auto& c = GetParam();
  const std::string path = (dir / "SETTINGS.XML").string();
  if (!c.file.empty()) testsupport::WriteFile(path, c.file);
  TCorvanEncryption encryption;
  TFaxClientPersistedConfig config(encryption, path);
  config.ReadAll();
  if (c.warning.empty()) {
    EXPECT_TRUE(config.ReadWarnings().empty()) << config.ReadWarnings().front();
  } else {
    ASSERT_EQ(config.ReadWarnings().size(), 1u) << testing::PrintToString(config.ReadWarnings());
    EXPECT_NE(config.ReadWarnings()[0].find(path), std::string::npos) << config.ReadWarnings()[0];
    EXPECT_NE(config.ReadWarnings()[0].find(c.warning), std::string::npos)
        << config.ReadWarnings()[0];
  }
  if (c.problem.empty())
    EXPECT_EQ(config.FileProblem(), "");
  else
    EXPECT_NE(config.FileProblem().find(c.problem), std::string::npos) << config.FileProblem();
  // What is told changes nothing: a misspelt item keeps its default.
  EXPECT_EQ(config.ConfigList.FindByConfigName("Comms")->LookUp("TCPPort")->Value(), "8090");
}

INSTANTIATE_TEST_SUITE_P(
    Files, SettingsTold,
    ::testing::Values(TToldCase{"Good", Fixture(), "", ""},
                      TToldCase{"Missing", "", "does not exist", ""},
                      TToldCase{"MisspeltItem",
                                Fixture("<TCPPort>8090</TCPPort>", "<TCPPrt>9000</TCPPrt>"),
                                "element TCPPrt in Comms", ""},
                      TToldCase{"MisspeltList", Fixture("Logging>", "Loging>"),
                                "element Loging in DataLists", ""},
                      TToldCase{"NotWellFormed", "<FaxClientSettings><DataLists><Main>", "",
                                "not well-formed XML"},
                      TToldCase{"OtherRoot", "<Settings/>", "", "root element is Settings"}),
    [](const auto& info) { return std::string(info.param.name); });

// cvfax-settings --show on a file that is not a usable settings file says why, names the file and
// ends with exit code 1, showing nothing (no defaults with a client ID nobody uses).
TEST(SettingsToolShow, ABrokenFileIsRefusedNamingTheFile) {
  testsupport::TempDir dir;
  const fs::path file = dir / "SETTINGS.XML";
  struct TCase {
    const char* name;
    std::string text;  // empty: a folder in the file's place, "-": no file
    std::string why;
  };
  for (const TCase& c :
       {TCase{"not well-formed", "<FaxClientSettings><DataLists><Main>", "not well-formed XML"},
        TCase{"other root", "<Settings/>", "root element is Settings"},
        TCase{"empty", "\n", "not well-formed XML"}, TCase{"a folder", "", "Is a directory"},
        TCase{"missing", "-", "No such file or directory"}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file);
    if (c.text.empty())
      fs::create_directory(file);
    else if (c.text != "-")
      testsupport::WriteFile(file, c.text);
    const auto r = kp::RunAndCapture({CVFAX_SETTINGS_TOOL, "--file", file.string(), "--show"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Output, "");
    EXPECT_NE(r.Errors.find(file.string()), std::string::npos) << r.Errors;
    EXPECT_NE(r.Errors.find(c.why), std::string::npos) << r.Errors;
  }
  // A misspelt item: shown, with a warning that names it.
  fs::remove_all(file);
  testsupport::WriteFile(file, Fixture("<TCPPort>8090</TCPPort>", "<TCPPrt>9000</TCPPrt>"));
  const auto r = kp::RunAndCapture({CVFAX_SETTINGS_TOOL, "--file", file.string(), "--show"});
  EXPECT_EQ(r.ExitCode, 0) << r.Errors;
  EXPECT_NE(r.Output.find("ID = 0F3C2A9B8E7D4C1A9B2E3F4A5B6C7D8E"), std::string::npos) << r.Output;
  EXPECT_NE(r.Errors.find("warning"), std::string::npos) << r.Errors;
  EXPECT_NE(r.Errors.find("TCPPrt"), std::string::npos) << r.Errors;
}

}  // namespace
