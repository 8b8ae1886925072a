// cvfax-logview as a technician runs it: the programs' live log arrives and is printed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include "LoggingTestSupport.h"
#include "common/TestSupport.h"
#include "foundation/uKIVOCodeSitePersistedConfig.h"
#include "foundation/uKIVOLogManager.h"

using namespace kivo;
using namespace kivo::foundation;

#ifdef CVFAX_LOGVIEW
namespace {

TEST(LogView, PrintsWhatTheProgramsSend) {
  testsupport::TempDir dir;
  const int pid = logtest::SpawnChild({CVFAX_LOGVIEW, "--port", "0", "--no-color"}, dir.path());
  const auto out = [&] { return testsupport::ReadFile(dir / "child.out"); };
  const std::string prefix = "listening on 127.0.0.1:";
  ASSERT_TRUE(testsupport::WaitFor([&] { return out().find('\n') != std::string::npos; }));
  const auto first = out();
  const auto at = first.find(prefix);
  ASSERT_NE(at, std::string::npos) << first;
  const int port = std::stoi(first.substr(at + prefix.size()));

  KIVOLogManager().SetupDefaultDestination();
  TKIVOCodeSiteConfig c;
  c.LiveLog = true;
  c.TCPHost = "127.0.0.1";
  c.TCPPort = port;
  KIVOCodeSitePersistedConfig::ApplySettings(c);
  TKIVOLogger fax("FaxClient");
  {
    TKIVOTraceMethod trace(fax, "TMainThread.OnTimer");
    fax.SendValue("NumToDial", "5551234");
    fax.SendError("two\nlines");
  }
  EXPECT_TRUE(testsupport::WaitFor([&] {
    return out().find("EXIT  TMainThread.OnTimer") != std::string::npos;
  })) << out();
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string text = out();
  EXPECT_NE(text.find(" FaxClient VALUE   NumToDial = 5551234\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" FaxClient ERROR   two\n"), std::string::npos) << text;
  EXPECT_NE(text.find("lines\n"), std::string::npos) << text;
}

}  // namespace
#endif
