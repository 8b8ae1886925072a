// An idle tick does each thing once: the fax service's configuration is not opened again while
// it is unchanged (and once after it changed), each spool folder is listed at most once a tick,
// and no process is started, under the local service manager and under systemd (a stand-in
// systemctl that records its calls).
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <fstream>

#include "FaxClientTestSupport.h"
#include "common/OpenWatch.h"
#include "foundation/uKIVOServicesLib.h"
#include "platform/FaxSpool.h"
#include "platform/LocalServiceManager.h"
#include "platform/SystemdServiceManager.h"

using namespace kivo;
using namespace kivo::foundation;

using namespace faxclienttest;
using testsupport::WaitFor;
namespace fs = std::filesystem;
namespace kp = kivo::platform;

namespace {

// Children of this process that ended since the counter was made. Signals of children that end
// together merge into one, which still tells that one was started.
std::atomic<int> gChildrenEnded{0};

void OnChildEnded(int) {
  gChildrenEnded.fetch_add(1, std::memory_order_relaxed);
}

class TChildCounter {
 public:
  TChildCounter() : running_(Running()) {
    gChildrenEnded = 0;
    struct sigaction sa {};
    sa.sa_handler = OnChildEnded;
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCHLD, &sa, &old_);
  }
  ~TChildCounter() { sigaction(SIGCHLD, &old_, nullptr); }
  TChildCounter(const TChildCounter&) = delete;
  TChildCounter& operator=(const TChildCounter&) = delete;

  // Processes started since: those that ended and those that still run.
  int Started() const { return gChildrenEnded.load() + Running() - running_; }

 private:
  // Children this process has now, listed under the thread that started each.
  static int Running() {
    int n = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      std::ifstream in(task.path() / "children");
      for (std::string pid; in >> pid;) ++n;
    }
    return n;
  }
  int running_;
  struct sigaction old_ {};
};

enum class TBackEnd { Local, Systemd };

// Answers every unit as unknown but the client's own, and records each call, one a line.
const char* kSystemctl = R"(#!/bin/sh
printf '%s\n' "$*" >>"$(dirname "$0")/calls"
if [ "$1" = show ]; then
  for a in "$@"; do unit=$a; done
  if [ "$unit" = CVFaxClient.service ]; then
    printf 'Id=%s\nLoadState=loaded\nActiveState=active\n' "$unit"
  else
    printf 'Id=%s\nLoadState=not-found\nActiveState=inactive\n' "$unit"
  fi
fi
exit 0
)";

class IdleTickTest : public testing::TestWithParam<TBackEnd>, public ControllerTest {
 protected:
  IdleTickTest() {
    std::shared_ptr<kp::IServiceManager> manager;
    if (GetParam() == TBackEnd::Local) {
      manager = std::make_shared<kp::TLocalServiceManager>(dir / "services");
    } else {
      fs::create_directories(dir / "bin");
      testsupport::WriteFile(dir / "bin" / "systemctl", kSystemctl);
      fs::permissions(dir / "bin" / "systemctl", fs::perms::owner_all);
      manager = std::make_shared<kp::TSystemdServiceManager>(dir / "units",
                                                             (dir / "bin" / "systemctl").string());
    }
    KIVOServicesLib::SetServiceManager(manager);
  }
  ~IdleTickTest() override {
    StopClient();
    KIVOServicesLib::SetServiceManager(nullptr);
  }
  std::size_t SystemctlCalls() const {
    std::ifstream in(dir / "bin" / "calls");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
};

std::string BackEndName(const testing::TestParamInfo<TBackEnd>& info) {
  return info.param == TBackEnd::Local ? "Local" : "Systemd";
}

}  // namespace

TEST_P(IdleTickTest, ReadsEachThingOnceAndStartsNoProcess) {
  StartServer();
  StartClient(SettingsFor(Kind::TCP, false));
  const auto ticks = [&] { return Calls("StillAlive"); };
  ASSERT_TRUE(WaitFor([&] { return server->HasSession(kClientID) && ticks() >= 3; }));

  const fs::path spool = dir / "spool";
  testsupport::TOpenWatch opens({spool, spool / "accounts" / "system"});
  TChildCounter children;
  const std::size_t systemctlCalls = SystemctlCalls();
  const std::size_t first = ticks();
  ASSERT_TRUE(WaitFor([&] { return ticks() >= first + 8; }));
  auto seen = opens.Take();
  // Ticks whose walks may fall in the window: the first and the last perhaps in part.
  const std::size_t window = ticks() - first + 1;
  EXPECT_EQ(children.Started(), 0);
  EXPECT_EQ(SystemctlCalls(), systemctlCalls);
  EXPECT_EQ(seen[spool / "service.conf"], 0) << "an unchanged configuration is read again";
  for (const fs::path& folder :
       {spool / "accounts", spool / "outqueue", spool / "inqueue",
        spool / "accounts" / "system" / "inarchive", spool / "accounts" / "system" / "outarchive"})
    // One listing a tick, and one of the event listener's safety pass.
    EXPECT_LE(seen[folder], window + 1) << folder << " in " << window << " ticks";

  // A changed configuration is read once more.
  kivo::platform::TSpoolConfig changed;
  changed.Retries = 2;
  kivo::platform::TFaxSpool(spool).WriteConfig(changed);
  const std::size_t changedAt = ticks();
  ASSERT_TRUE(WaitFor([&] { return ticks() >= changedAt + 3; }));
  EXPECT_EQ(opens.Take()[spool / "service.conf"], 1);

  // Once the folders have been unchanged for longer than the file system's clock may hide a
  // change, the ticks list none of them again (the event listener's safety pass may, once).
  const std::vector<fs::path> folders = {spool / "accounts", spool / "outqueue",
                                         spool / "accounts" / "system" / "inarchive",
                                         spool / "accounts" / "system" / "outarchive"};
  const auto settled = [&] {
    for (const fs::path& folder : folders) {
      struct stat st {};
      if (::stat(folder.c_str(), &st) != 0 || st.st_ctim.tv_sec + 3 >= std::time(nullptr))
        return false;
    }
    return true;
  };
  ASSERT_TRUE(WaitFor(settled));
  const std::size_t quiet = ticks() + 1;  // a tick under way may have listed before
  ASSERT_TRUE(WaitFor([&] { return ticks() >= quiet; }));
  (void)opens.Take();
  ASSERT_TRUE(WaitFor([&] { return ticks() >= quiet + 8; }));
  seen = opens.Take();
  for (const fs::path& folder : folders)
    EXPECT_LE(seen[folder], 1) << folder << " listed again while unchanged";
}

INSTANTIATE_TEST_SUITE_P(BackEnds, IdleTickTest,
                         testing::Values(TBackEnd::Local, TBackEnd::Systemd), BackEndName);
