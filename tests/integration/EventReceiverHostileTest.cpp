// What a broken or hostile server answers to GetEventsData: the receiver reports a clear error,
// runs what was whole before the damage, and never runs a handler on garbage.
#include <atomic>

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

std::string WithLength(const TROBytes& message, std::uint32_t claimed) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((claimed >> (8 * i)) & 0xFF));
  return out + std::string(message.begin(), message.end());
}

TEST(EventReceiverHostile, DamagedEventDataIsAClearErrorAndNeverAHandlerCall) {
  RegisterUnitsOnce();
  EventCapture capture;
  TFaxClientEvt_Writer(capture).ConfigurationChanged(TROGuid{});
  const TROBytes event = capture.last;
  TROMessageBuilder notEvent(TROMessageType::Message, TROGuid{},
                             {"CVSvrDocMan", "FaxClientEvt", "ConfigurationChanged"});
  const TROBytes plainMessage = notEvent.Finish();

  struct Case {
    const char* name;
    std::string data;
    int handled;
  };
  const std::vector<Case> cases = {
      {"length beyond the data", WithLength(event, 100000), 0},
      {"cut inside the length", std::string("\x05\x00", 2), 0},
      {"whole event, then damage", WithLength(event, event.size()) + "\xff\xff\xff\x7f", 1},
      {"not an event message", WithLength(plainMessage, plainMessage.size()), 0},
      {"an event with its header damaged",
       WithLength(TROBytes(event.begin() + 1, event.end()), event.size() - 1), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TROServer server;
    server.AddOperation(TROEventReceiver::kLibrary, "FaxClientSvc", "RegisterEventClient",
                        [](TROSerializer&, TROSerializer&) {});
    server.AddOperation(TROEventReceiver::kLibrary, "FaxClientSvc", "GetEventsData",
                        [&](TROSerializer&, TROSerializer& reply) {
                          TROBinaryMemoryStream data(c.data.data(), c.data.size());
                          reply.WriteBinary("Result", &data);
                        });
    TROInProcessChannel channel(
        [&](std::span<const std::uint8_t> r) { return server.HandleMessage(r); });
    TROBinMessage message;
    ChangeCounter handler;
    std::atomic<int> errors{0};
    TROEventReceiver receiver;
    receiver.SetChannel(&channel);
    receiver.SetMessage(&message);
    receiver.SetInterval(std::chrono::hours(1));
    receiver.SetOnError([&](const std::exception&) { ++errors; });
    receiver.RegisterEventHandlers({{"FaxClientEvt", IFaxClientEvt::IID}}, handler);
    ASSERT_TRUE(WaitFor([&] { return errors > 0; }));
    receiver.Deactivate();
    EXPECT_EQ(handler.changes, c.handled);
  }
}

}  // namespace
