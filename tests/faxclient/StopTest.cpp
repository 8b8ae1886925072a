// Stopping the controller: against a server that stopped answering, the stop waits StopWait for
// the running tick, then cuts off its calls, on every channel; while events arrive.
#include <future>

#include "FaxClientTestSupport.h"

using namespace kivo;
using namespace kivo::faxclient;

using namespace faxclienttest;
using testsupport::WaitFor;

namespace {

std::string KindName(const testing::TestParamInfo<Kind>& info) {
  return Name(info.param);
}

class StopTest : public testing::TestWithParam<Kind>, public ControllerTest {};

}  // namespace

TEST_P(StopTest, AStopCutsOffACallToASilentServer) {
  StartServer();
  auto options = Options();
  options.StopWait = std::chrono::milliseconds(200);
  WriteSettings((dir / "SETTINGS.XML").string(), SettingsFor(GetParam(), false));
  client = std::make_unique<TServiceDataModule>(options);
  ASSERT_TRUE(WaitFor([&] { return server->HasSession(kClientID); }));
  // From now on StillAlive is answered only after 4 s; the tick waits in it.
  server->SetDelay("StillAlive", std::chrono::seconds(4));
  ASSERT_TRUE(
      WaitFor([&] { return LogLines("ENTER", "StillAlive") > LogLines("EXIT ", "StillAlive"); }));
  const auto answered = Calls("StillAlive");
  auto stopped = std::async(std::launch::async, [&] { client.reset(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The stop did not wait for the server's answer: the call was cut off.
  EXPECT_EQ(Calls("StillAlive"), answered);
  EXPECT_TRUE(LogHas("did not end in time"));
  server->SetDelay("StillAlive", std::chrono::milliseconds(0));
}

TEST_P(StopTest, AStopDuringTicksWhileEventsArriveEndsCleanly) {
  StartServer();
  StartClient(SettingsFor(GetParam(), false));
  ASSERT_TRUE(WaitFor([&] { return server->HasSession(kClientID); }));
  server->SetDelay("StillAlive", std::chrono::milliseconds(20));
  std::atomic<bool> stop{false};
  // Events keep coming (bounded in count) until the client is gone.
  std::thread events([&] {
    for (int i = 0; i < 200000 && !stop; ++i) {
      server->RaiseConfigurationChanged(kClientID);
      if (i % 7 == 0) server->RaiseServerShutdownWarning(5);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const bool registeredAgain = WaitFor([&] { return Calls("RegisterClient") >= 3; });
  client.reset();
  stop = true;
  events.join();
  server->SetDelay("StillAlive", std::chrono::milliseconds(0));
  EXPECT_TRUE(registeredAgain);
  EXPECT_FALSE(server->HasSession(kClientID));  // unregistered at the stop
}

INSTANTIATE_TEST_SUITE_P(Channels, StopTest, testing::Values(Kind::HTTP, Kind::TCP, Kind::SuperTCP),
                         KindName);
