// cvfax-logview as a technician runs it: the programs' live log arrives and is printed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "LoggingTestSupport.h"
#include "common/OtherUser.h"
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

  logtest::LogToViewer(port);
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

// A listener of another user on 127.0.0.1 that says what it gets: its port first, then
// "accepted" for each connection and "received N: <bytes>" for what arrives. Given "never
// accepts", it only listens.
constexpr const char* kOtherUsersListener = R"(
import select, socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(8)
print("port", s.getsockname()[1], flush=True)
if sys.argv[1] == "never accepts":
    while True:
        select.select([], [], [])
open_ = [s]
while True:
    for c in select.select(open_, [], [])[0]:
        if c is s:
            open_.append(s.accept()[0])
            print("accepted", flush=True)
            continue
        data = c.recv(65536)
        if data:
            print("received", len(data), repr(data), flush=True)
        else:
            open_.remove(c)
            c.close()
)";

void EndChild(int pid, int signal) {
  ::kill(pid, signal);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Any local user may listen on a loopback port, and the live log holds dialled numbers: it goes
// only to a viewer of root's or of the program's own user. Another user's listener on the
// configured port gets not a byte, whether it accepts and reads or never accepts; the refusal is
// told once in the log however often the connection is tried again; and root's cvfax-logview on
// the same port, once the other user's listener is gone, gets the live log on the same settings.
TEST(LogView, OnlyAViewerOfRootOrTheProgramsOwnUserGetsTheLiveLog) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root beside the other user";
  namespace fs = std::filesystem;
  for (const std::string mode : {"reads", "never accepts"}) {
    SCOPED_TRACE(mode);
    testsupport::TempDir dir;
    fs::create_directories(dir / "other");
    fs::create_directories(dir / "root");
    const std::string other = std::to_string(testsupport::kOtherUser);
    const int otherPid =
        logtest::SpawnChild({"/usr/bin/setpriv", "--reuid=" + other, "--regid=" + other,
                             "--clear-groups", "/usr/bin/python3", "-c", kOtherUsersListener, mode},
                            dir / "other");
    const auto otherOut = [&] { return testsupport::ReadFile(dir / "other" / "child.out"); };
    ASSERT_TRUE(testsupport::WaitFor([&] { return otherOut().find('\n') != std::string::npos; }))
        << testsupport::ReadFile(dir / "other" / "child.err");
    const std::string port = otherOut().substr(5, otherOut().find('\n') - 5);

    logtest::LogToViewer(std::stoi(port), dir / "logs" / "CVFaxClient.log");
    auto& viewer = KIVOLogManager().DefaultDestination()->Viewer;
    const auto refusals = viewer.Refusals();
    const auto connects = viewer.Connects();
    TKIVOLogger fax("FaxClient");
    // Lines keep coming while the connection is tried again and again (three back-offs).
    EXPECT_TRUE(testsupport::WaitFor([&] {
      fax.SendValue("NumToDial passed in", "5551234");
      return viewer.Refusals() >= refusals + 3 || otherOut().find("received") != std::string::npos;
    }));
    EXPECT_EQ(otherOut().find("received"), std::string::npos) << otherOut();
    EXPECT_EQ(viewer.Connects(), connects);
    KIVOLogManager().Flush();
    std::string logText;
    for (const auto& e : fs::directory_iterator(dir / "logs"))
      logText += testsupport::ReadFile(e.path());
    EXPECT_EQ(logtest::CountOf(logText, "WARN  Refusing the live viewer at 127.0.0.1:" + port +
                                            ": its socket belongs to user " + other +
                                            ", not to root or to this program's user 0\n"),
              1)
        << logText;
    EndChild(otherPid, SIGKILL);

    const int rootPid =
        logtest::SpawnChild({CVFAX_LOGVIEW, "--port", port, "--no-color"}, dir / "root");
    const auto rootOut = [&] { return testsupport::ReadFile(dir / "root" / "child.out"); };
    EXPECT_TRUE(testsupport::WaitFor([&] {
      fax.SendValue("NumToDial passed in", "5551234");
      return rootOut().find(" FaxClient VALUE NumToDial passed in = 5551234\n") !=
             std::string::npos;
    })) << rootOut()
        << testsupport::ReadFile(dir / "root" / "child.err");
    EndChild(rootPid, SIGTERM);
    KIVOCodeSitePersistedConfig::ApplySettings({});
  }
}

}  // namespace
#endif
