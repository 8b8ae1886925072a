// CVFaxClientAdmin's command line and its refusal to run without root.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/ChildProcess.h"

namespace {

const std::string kProgram = CVFAX_BINARY_DIR "/src/admin/program/CVFaxClientAdmin";

TEST(AdminProgramTest, StandardOptions) {
  auto help = kivo::platform::RunAndCapture({kProgram, "--help"});
  EXPECT_EQ(help.ExitCode, 0);
  EXPECT_EQ(help.Output.rfind("usage: CVFaxClientAdmin", 0), 0u) << help.Output;
  auto version = kivo::platform::RunAndCapture({kProgram, "--version"});
  EXPECT_EQ(version.ExitCode, 0);
  EXPECT_NE(version.Output.find("5."), std::string::npos);
  auto wrong = kivo::platform::RunAndCapture({kProgram, "--nonsense"});
  EXPECT_EQ(wrong.ExitCode, 2);
  EXPECT_NE(wrong.Errors.find("usage: CVFaxClientAdmin"), std::string::npos);
  EXPECT_TRUE(wrong.Output.empty());
}

TEST(AdminProgramTest, WithoutRootItSaysSoAndEnds) {
  if (getuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv"))
    GTEST_SKIP() << "needs root and setpriv to run the program as another user";
  auto r = kivo::platform::RunAndCapture(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kProgram});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Errors, "CVFaxClientAdmin must be run as root.\n");
}

}  // namespace
