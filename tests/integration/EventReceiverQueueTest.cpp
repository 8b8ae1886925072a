// A busy main thread holds up a bounded queue of events: polling waits for room and loses
// nothing; events pushed over SuperTCP beyond the bound are dropped and counted.
#include <atomic>
#include <mutex>

#include "IntegrationSupport.h"
#include "common/TestSupport.h"
#include "remoting/uROInProcessChannel.h"
#include "remoting/uROServer.h"

using namespace kivo;
using namespace kivo::remoting;
using namespace kivo::channels;
using namespace kivo::interfaces;

using namespace integration;
using testsupport::WaitFor;

namespace {

// A main thread that is busy: calls wait until the test runs them.
class BusyMainThread {
 public:
  void Queue(std::function<void()> call) {
    std::lock_guard l(m_);
    calls_.push_back(std::move(call));
    most_ = std::max(most_, calls_.size());
  }
  std::size_t Waiting() {
    std::lock_guard l(m_);
    return calls_.size();
  }
  std::size_t Most() {
    std::lock_guard l(m_);
    return most_;
  }
  void RunAll() {
    std::vector<std::function<void()>> calls;
    {
      std::lock_guard l(m_);
      calls.swap(calls_);
    }
    for (auto& c : calls) c();
  }

 private:
  std::mutex m_;
  std::vector<std::function<void()>> calls_;
  std::size_t most_ = 0;
};

TEST(EventReceiverQueue, APollWaitsForRoomAndLosesNothing) {
  RegisterUnitsOnce();
  EventCapture capture;
  TFaxClientEvt_Writer(capture).ConfigurationChanged(TROGuid{});
  std::string data;
  for (int i = 0; i < 50; ++i) {
    const auto n = static_cast<std::uint32_t>(capture.last.size());
    for (int b = 0; b < 4; ++b) data.push_back(static_cast<char>((n >> (8 * b)) & 0xFF));
    data.append(capture.last.begin(), capture.last.end());
  }
  TROServer server;
  server.AddOperation(TROEventReceiver::kLibrary, "FaxClientSvc", "RegisterEventClient",
                      [](TROSerializer&, TROSerializer&) {});
  std::atomic<int> polls{0};
  server.AddOperation(TROEventReceiver::kLibrary, "FaxClientSvc", "GetEventsData",
                      [&](TROSerializer&, TROSerializer& reply) {
                        TROBinaryMemoryStream events;
                        if (polls++ == 0) events = TROBinaryMemoryStream(data.data(), data.size());
                        reply.WriteBinary("Result", &events);
                      });
  TROInProcessChannel channel(
      [&](std::span<const std::uint8_t> r) { return server.HandleMessage(r); });
  TROBinMessage message;
  ChangeCounter handler;
  BusyMainThread main;
  TROEventReceiver receiver;
  receiver.SetChannel(&channel);
  receiver.SetMessage(&message);
  receiver.SetInterval(std::chrono::hours(1));
  receiver.SetQueueLimits(10, 1u << 20);
  receiver.SetSynchronizer([&](std::function<void()> call) { main.Queue(std::move(call)); });
  receiver.RegisterEventHandlers({{"FaxClientEvt", IFaxClientEvt::IID}}, handler);

  ASSERT_TRUE(WaitFor([&] { return main.Waiting() == 10; }));
  ASSERT_TRUE(WaitFor([&] {
    main.RunAll();
    return handler.changes == 50;
  }));
  EXPECT_LE(main.Most(), 10u) << "never more than the bound waited";
  EXPECT_EQ(receiver.DroppedEvents(), 0u);
  receiver.Deactivate();
}

TEST(EventReceiverQueue, PushedEventsBeyondTheBoundAreDroppedAndCounted) {
  kivo::faxserver::TFaxServer server;
  server.AddClient(kivo::faxserver::TKnownClient{kClientID, kPassword, kDatabase, true, {}});
  server.Start();
  Client client(Kind::SuperTCP, server, "");
  ASSERT_NE(client.Register(), nullptr);
  ChangeCounter handler;
  BusyMainThread main;
  TROEventReceiver receiver;
  receiver.SetChannel(client.channel.get());
  receiver.SetMessage(&client.message);
  receiver.SetInterval(std::chrono::hours(1));
  receiver.SetQueueLimits(5, 1u << 20);
  receiver.SetSynchronizer([&](std::function<void()> call) { main.Queue(std::move(call)); });
  receiver.RegisterEventHandlers({{"FaxClientEvt", IFaxClientEvt::IID}}, handler);
  // The first poll after activation has run; a call binds the connection for pushes.
  ASSERT_TRUE(WaitFor([&] { return server.CallCount("GetEventsData") == 1; }));
  client.services->As<IFaxClientSvc>()->StillAlive();

  for (int i = 0; i < 20; ++i) server.RaiseConfigurationChanged(kClientID);
  ASSERT_TRUE(WaitFor([&] { return main.Waiting() + receiver.DroppedEvents() == 20; }));
  EXPECT_EQ(main.Waiting(), 5u);
  EXPECT_EQ(receiver.DroppedEvents(), 15u);
  main.RunAll();
  EXPECT_EQ(handler.changes, 5);
  receiver.Deactivate();
}

}  // namespace
