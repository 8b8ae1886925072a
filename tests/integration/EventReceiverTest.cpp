// Events from the stand-in server to the client's handlers on the main thread: polled over HTTP
// and TCP, pushed over SuperTCP; prompt start and stop.
#include <atomic>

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
