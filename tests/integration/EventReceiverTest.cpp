// Events from the stand-in server to the client's handlers on the main thread: polled over HTTP
// and TCP, pushed over SuperTCP; prompt start and stop.
#include <atomic>
#include <latch>
#include <thread>

#include "IntegrationSupport.h"
#include "common/TestSupport.h"

using namespace kivo;
using namespace kivo::remoting;
using namespace kivo::channels;
using namespace kivo::interfaces;

using namespace integration;
using kivo::faxserver::TFaxServer;
using kivo::faxserver::TFaxServerOptions;
using kivo::faxserver::TKnownClient;
using testsupport::Scaled;
using testsupport::WaitFor;

namespace {

// The controller's two sinks.
class Handler final : public IFaxClientEvt, public IKIVOGeneralServerEvt {
 public:
  void SendFax(const TFax*) override {}
  void ConfigurationChanged() override { Note(configurationChanged); }
  void ServerShutdownWarning(std::int32_t minutes) override {
    warningMinutes = minutes;
    Note(warnings);
  }
  void ServerShutdownNow() override { Note(shutdowns); }
  void ServerShutdownCanceled() override {}
  void ServerShutdownInitiated() override {}

  std::atomic<int> configurationChanged{0}, shutdowns{0}, warnings{0}, warningMinutes{0};
  std::atomic<bool> offMainThread{false};
  std::thread::id mainThread;

 private:
  void Note(std::atomic<int>& counter) {
    if (std::this_thread::get_id() != mainThread) offMainThread = true;
    ++counter;
  }
};

const std::vector<TROEventSinkRef> kSinks = {{"FaxClientEvt", IFaxClientEvt::IID},
                                             {"KIVOGeneralServerEvt", IKIVOGeneralServerEvt::IID}};

struct Case {
  Kind kind;
  bool encrypted;
};

class EventReceiverTest : public testing::TestWithParam<Case> {
 protected:
  EventReceiverTest() {
    TFaxServerOptions options;
    if (GetParam().encrypted) options.Passphrase = "event pass";
    server_ = std::make_unique<TFaxServer>(options);
    server_->AddClient(TKnownClient{kClientID, kPassword, kDatabase, true, {}});
    server_->Start();
    client_ = std::make_unique<Client>(GetParam().kind, *server_,
                                       GetParam().encrypted ? "event pass" : "");
    handler_.mainThread = main_.Id();
    receiver_.SetChannel(client_->channel.get());
    receiver_.SetMessage(&client_->message);
    receiver_.SetSynchronizer([this](std::function<void()> call) { main_.Queue(std::move(call)); });
  }
  ~EventReceiverTest() override { receiver_.Deactivate(); }

  bool Pushed() const { return GetParam().kind == Kind::SuperTCP; }

  MainThreadQueue main_;
  std::unique_ptr<TFaxServer> server_;
  std::unique_ptr<Client> client_;
  Handler handler_;
  TROEventReceiver receiver_;
};

TEST_P(EventReceiverTest, ServerEventsReachTheHandlersOnTheMainThread) {
  EXPECT_EQ(receiver_.ServiceName(), "FaxClientSvc");
  EXPECT_EQ(receiver_.Interval(), std::chrono::milliseconds(13000));
  ASSERT_NE(client_->Register(), nullptr);
  // Polling every 50 ms over HTTP and TCP; over SuperTCP an hour, so only a push can deliver.
  receiver_.SetInterval(Pushed() ? std::chrono::hours(1) : std::chrono::milliseconds(50));
  receiver_.RegisterEventHandlers(kSinks, handler_);
  EXPECT_TRUE(receiver_.Active());
  EXPECT_EQ(server_->CallCount("RegisterEventClient"), 1u);
  if (Pushed()) {
    // The receiver's first poll binds the connection to the client.
    ASSERT_TRUE(WaitFor([&] { return server_->CallCount("GetEventsData") >= 1; }));
  }

  server_->RaiseConfigurationChanged(kClientID);
  server_->RaiseServerShutdownWarning(5);
  server_->RaiseServerShutdownNow();
  ASSERT_TRUE(WaitFor([&] {
    return handler_.configurationChanged == 1 && handler_.warnings == 1 && handler_.shutdowns == 1;
  }));
  EXPECT_EQ(handler_.warningMinutes, 5);
  EXPECT_FALSE(handler_.offMainThread);
  if (Pushed()) {
    EXPECT_EQ(server_->QueuedEventCount(), 0u) << "pushed, not queued";
    EXPECT_EQ(server_->CallCount("GetEventsData"), 1u) << "no polling over SuperTCP";
  }

  receiver_.UnregisterEventHandlers(kSinks);
  receiver_.Deactivate();
  EXPECT_FALSE(receiver_.Active());
  EXPECT_EQ(server_->CallCount("UnregisterEventClient"), 1u);
  server_->RaiseConfigurationChanged(kClientID);
  EXPECT_EQ(server_->QueuedEventCount(), 0u) << "the server no longer keeps events for it";
}

TEST_P(EventReceiverTest, StopDoesNotWaitOutTheInterval) {
  ASSERT_NE(client_->Register(), nullptr);
  receiver_.SetInterval(std::chrono::hours(1));
  receiver_.RegisterEventHandlers(kSinks, handler_);
  ASSERT_TRUE(WaitFor([&] { return server_->CallCount("GetEventsData") >= 1; }));
  // Would hang for an hour if stopping waited for the next poll.
  receiver_.Deactivate();
  receiver_.Activate();
  ASSERT_TRUE(WaitFor([&] { return server_->CallCount("GetEventsData") >= 2; }));
  receiver_.Deactivate();
}

TEST_P(EventReceiverTest, WithoutASessionRegistrationFailsAndNothingIsRegistered) {
  EXPECT_THROW(receiver_.RegisterEventHandlers(kSinks, handler_), EROSessionNotFound);
  EXPECT_FALSE(receiver_.Active());
}

INSTANTIATE_TEST_SUITE_P(AllChannels, EventReceiverTest,
                         testing::Values(Case{Kind::HTTP, false}, Case{Kind::TCP, false},
                                         Case{Kind::TCP, true}, Case{Kind::SuperTCP, false},
                                         Case{Kind::SuperTCP, true}),
                         [](const testing::TestParamInfo<Case>& i) {
                           return std::string(Name(i.param.kind)) +
                                  (i.param.encrypted ? "Encrypted" : "Plain");
                         });

}  // namespace

// A stop on one thread (an event handler that unregisters, as ServerShutdownNow does) and the next
// start on another (the tick registering again) may meet: the stopped thread must still end, or
// the stop waits for it for ever and the handler's thread with it.
TEST(EventReceiverActivation, AStopMetByTheNextStartStillEndsTheStoppedThread) {
  const int result = testsupport::RunInChild(
      [] {
        TROEventReceiver receiver;  // no channel: each poll fails at once and waits an hour
        receiver.SetOnError([](const std::exception&) {});
        receiver.SetInterval(std::chrono::hours(1));
        receiver.Activate();
        for (int round = 0; round < 2000; ++round) {
          std::thread starter([&] { receiver.Activate(); });
          receiver.Deactivate();
          starter.join();
          receiver.Deactivate();
          receiver.Activate();
        }
        receiver.Deactivate();
        return 0;
      },
      testsupport::Scaled(std::chrono::seconds(60)));
  EXPECT_EQ(result, 0) << "-1: a stop waited for a thread that a later start kept alive";
}

namespace {

// The same meeting over a real SuperTCP channel with the server pushing: the stop must not take
// away the push delivery the start installed. A registered client whose receiver polls only
// every hour, so that between a start's first poll and the next only a push delivers.
class PushedEventsAcrossAStopAndAStart : public testing::Test {
 protected:
  static constexpr int kRounds = 1000;

  PushedEventsAcrossAStopAndAStart() {
    server_.AddClient(TKnownClient{kClientID, kPassword, kDatabase, true, {}});
    server_.Start();
    client_ = std::make_unique<Client>(Kind::SuperTCP, server_, "");
    receiver_.SetChannel(client_->channel.get());
    receiver_.SetMessage(&client_->message);
    receiver_.SetInterval(std::chrono::hours(1));
  }
  ~PushedEventsAcrossAStopAndAStart() override { receiver_.Deactivate(); }

  void Register(IFaxClientEvt& handler) {
    ASSERT_NE(client_->Register(), nullptr);
    receiver_.RegisterEventHandlers({{"FaxClientEvt", IFaxClientEvt::IID}}, handler);
    // The receiver's first poll binds the connection to the client.
    ASSERT_TRUE(WaitFor([&] { return server_.CallCount("GetEventsData") >= 1; }));
  }

  // The tick: it starts the receiver again as soon as it sees it stopped, so the start follows
  // the stop as closely as it can.
  void StartOnceStopped() {
    const auto deadline = std::chrono::steady_clock::now() + Scaled(std::chrono::seconds(60));
    while (receiver_.Active() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    receiver_.Activate();
  }

  // Pushes a configuration change; true once the handler has counted it.
  bool PushedAndHandled(const std::atomic<int>& changes) {
    const int before = changes;
    server_.RaiseConfigurationChanged(kClientID);
    return WaitFor([&] { return changes > before; });
  }

  TFaxServer server_{TFaxServerOptions{}};
  std::unique_ptr<Client> client_;
  MainThreadQueue main_;  // outlives the receiver, which queues on it
  TROEventReceiver receiver_;
};

// A configuration change handler that stops the receiver, as ServerShutdownNow's does.
class StoppingHandler final : public IFaxClientEvt {
 public:
  explicit StoppingHandler(TROEventReceiver& receiver) : receiver_(receiver) {}
  void SendFax(const TFax*) override {}
  void ConfigurationChanged() override {
    ++changes;
    receiver_.Deactivate();
  }
  std::atomic<int> changes{0};

 private:
  TROEventReceiver& receiver_;
};

}  // namespace

// The stop and the start on two threads released together.
TEST_F(PushedEventsAcrossAStopAndAStart, AStopOnAnotherThread) {
  ChangeCounter counter;
  Register(counter);
  for (int round = 0; round < kRounds; ++round) {
    std::latch go(2);
    std::thread stopper([&] {
      go.arrive_and_wait();
      receiver_.Deactivate();
    });
    std::thread starter([&] {
      go.arrive_and_wait();
      StartOnceStopped();
    });
    stopper.join();
    starter.join();
    ASSERT_TRUE(receiver_.Active());
    ASSERT_TRUE(PushedAndHandled(counter.changes))
        << "round " << round << " of " << kRounds
        << ": the receiver reports itself active, but the pushed event was dropped";
  }
  EXPECT_EQ(server_.QueuedEventCount(), 0u) << "every event was pushed, none kept for a poll";
}

// The stop made by the handler of a pushed event on the main thread, the start on another
// thread: the client's ServerShutdownNow met by the tick's new registration.
TEST_F(PushedEventsAcrossAStopAndAStart, AStopByTheEventsOwnHandler) {
  receiver_.SetSynchronizer([this](std::function<void()> call) { main_.Queue(std::move(call)); });
  StoppingHandler handler(receiver_);
  Register(handler);
  for (int round = 0; round < kRounds; ++round) {
    std::thread starter([&] { StartOnceStopped(); });
    const bool handled = PushedAndHandled(handler.changes);
    starter.join();
    ASSERT_TRUE(handled) << "round " << round << " of " << kRounds
                         << ": the receiver reported itself active, but the pushed event was "
                            "dropped";
    ASSERT_TRUE(receiver_.Active());
  }
  receiver_.Deactivate();
}
