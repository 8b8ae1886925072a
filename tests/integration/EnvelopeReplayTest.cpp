// A sealed message captured on the wire and sent again is refused by the stand-in server before
// any service sees it: a SentFax does not arrive twice, and a RegisterClient does not reopen a
// dropped session.
#include "IntegrationSupport.h"

using namespace kivo;
using namespace kivo::remoting;
using namespace kivo::channels;
using namespace kivo::interfaces;

using namespace integration;

namespace {

// Keeps every request message on its way to the real channel (before the envelope seals it).
class Recorder final : public IROTransportChannel {
 public:
  explicit Recorder(IROTransportChannel& next) : next_(next) {}
  TROBytes Dispatch(std::span<const std::uint8_t> request) override {
    requests.emplace_back(request.begin(), request.end());
    return next_.Dispatch(request);
  }
  std::vector<TROBytes> requests;

 private:
  IROTransportChannel& next_;
};

TEST(EnvelopeReplay, ACapturedMessageSentAgainIsRefused) {
  const std::string pass = "replay pass";
  kivo::faxserver::TFaxServerOptions options;
  options.Passphrase = pass;
  options.HTTPPort = options.SuperTCPPort = -1;
  kivo::faxserver::TFaxServer server(options);
  server.AddClient(kivo::faxserver::TKnownClient{kClientID, kPassword, kDatabase, true, {}});
  server.Start();
  Client client(Kind::TCP, server, pass);
  Recorder recorder(*client.channel);
  TRORemoteService services(client.message, recorder);
  TKIVOFaxClient identity;
  identity.SetFaxClientID(kClientID);
  identity.SetFaxClientPassword(kPassword);
  identity.SetDatabaseName(kDatabase);
  ASSERT_NE(services.As<IFaxClientRegisterSvc>()->RegisterClient(&identity), nullptr);
  TKIVOSentFax fax;
  fax.SetFaxID("FAX1");
  fax.SetSuccessful(true);
  services.As<IFaxClientSvc>()->SentFax(&fax);
  ASSERT_EQ(recorder.requests.size(), 2u);
  ASSERT_EQ(server.SentFaxes().size(), 1u);

  // The attacker's copies: each sealed once, as it crossed the wire, and sent twice.
  auto seal = [&](const TROBytes& m) {
    return client.envelope.Wrap(
        std::string_view(reinterpret_cast<const char*>(m.data()), m.size()));
  };
  TROTCPChannel wire;
  wire.SetPort(server.TCPPort());
  auto refusedAsReplay = [](const std::string& reply) {
    return kivo::channels::LooksLikePlainMessage(reply) && reply[6] == 0x01 &&
           reply.find("replay") != std::string::npos;
  };
  const std::string sentFax = seal(recorder.requests[1]);
  EXPECT_FALSE(refusedAsReplay(wire.Dispatch(std::string_view(sentFax))));
  EXPECT_TRUE(refusedAsReplay(wire.Dispatch(std::string_view(sentFax))));
  EXPECT_EQ(server.CallCount("SentFax"), 2u) << "the original and the first copy, not the replay";

  const std::string registration = seal(recorder.requests[0]);
  EXPECT_FALSE(refusedAsReplay(wire.Dispatch(std::string_view(registration))));
  EXPECT_EQ(server.DropSession(kClientID), 1u);
  EXPECT_TRUE(refusedAsReplay(wire.Dispatch(std::string_view(registration))));
  EXPECT_FALSE(server.HasSession(kClientID)) << "a replayed registration reopened the session";
}

}  // namespace
