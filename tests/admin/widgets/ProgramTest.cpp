// CVFaxClientAdmin's command line and its refusal to run without root or without a display.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "platform/ChildProcess.h"

using namespace kivo;

namespace {

// The path is fixed when the test is compiled, from the build folder, so each run checks the
// program just built rather than any installed copy.
const std::string kProgram = CVFAX_BINARY_DIR "/src/admin/program/CVFaxClientAdmin";

TEST(AdminProgramTest, StandardOptions) {
  auto help = kivo::platform::RunAndCapture({kProgram, "--help"});
  EXPECT_EQ(help.ExitCode, 0);
  // An rfind from position 0 can only match at the start, so this passes only when the output
  // begins with the usage line.
  EXPECT_EQ(help.Output.rfind("usage: CVFaxClientAdmin", 0), 0u) << help.Output;
  auto version = kivo::platform::RunAndCapture({kProgram, "--version"});
  EXPECT_EQ(version.ExitCode, 0);
  EXPECT_NE(version.Output.find("5."), std::string::npos);
  auto wrong = kivo::platform::RunAndCapture({kProgram, "--nonsense"});
  // An unknown option must end with code 2, with the usage on the error stream and nothing at all
  // on standard output.
  EXPECT_EQ(wrong.ExitCode, 2);
  EXPECT_NE(wrong.Errors.find("usage: CVFaxClientAdmin"), std::string::npos);
  EXPECT_TRUE(wrong.Output.empty());
}

TEST(AdminProgramTest, WithoutRootItSaysSoAndEnds) {
  if (getuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv"))
    GTEST_SKIP() << "needs root and setpriv to run the program as another user";
  // setpriv drops the real and effective user and group to 65534 and clears the extra groups, so
  // the program sees a user other than root.
  auto r = kivo::platform::RunAndCapture(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kProgram});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Errors, "CVFaxClientAdmin must be run as root.\n");
}

// Without a display (none named, or one named that cannot be reached, or no such platform): one
// line that says so, exit code 1, and no crash report beside the program.
TEST(AdminProgramTest, WithoutADisplayItSaysSoAndEnds) {
  // The test runs only as root so that the root check passes and the missing display is what stops
  // the program.
  if (getuid() != 0) GTEST_SKIP() << "the program runs as root only";
  testsupport::TempDir dir;
  const auto exe = dir / "CVFaxClientAdmin";
  // Running a copy inside the temporary folder means a bugreport.txt written beside the program
  // would land in `dir`, where the loop checks for it.
  std::filesystem::copy_file(kProgram, exe);
  // env -u removes all three display variables before each case adds its own, so nothing set in
  // the test's own environment leaks in.
  const std::vector<std::string> unset{"/usr/bin/env",    "-u", "DISPLAY",        "-u",
                                       "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM"};
  // The three cases are no display at all, an X display that cannot be reached with an authority
  // file that does not exist, and an unknown Qt platform.
  for (const std::vector<std::string>& with : {std::vector<std::string>{},
                                               {"DISPLAY=:93", "XAUTHORITY=/nonexistent"},
                                               {"QT_QPA_PLATFORM=nosuchplatform"}}) {
    SCOPED_TRACE(testing::PrintToString(with));
    auto argv = unset;
    argv.insert(argv.end(), with.begin(), with.end());
    argv.push_back(exe.string());
    const auto r = kivo::platform::RunAndCapture(argv);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.Errors.find("CVFaxClientAdmin needs a display"), std::string::npos) << r.Errors;
    EXPECT_FALSE(std::filesystem::exists(dir / "bugreport.txt"))
        << testsupport::ReadFile(dir / "bugreport.txt");
  }
}

}  // namespace
