// The behaviour every channel shares, over real loopback sockets, for HTTP, TCP and SuperTCP,
// plain and in the AES envelope.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ChannelTestSupport.h"
#include "common/TestSupport.h"

using namespace channeltest;

namespace {

const std::string kPass = "correct horse";

struct Case {
  Kind kind;
  bool encrypted;
};

std::string CaseName(const testing::TestParamInfo<Case>& info) {
  return std::string(Name(info.param.kind)) + (info.param.encrypted ? "Encrypted" : "Plain");
}

class ChannelTest : public testing::TestWithParam<Case> {
 protected:
  ChannelTest()
      : envelope_("CorvantaStrongEncryption", kPass),
        server_(GetParam().kind, GetParam().encrypted ? kPass : "") {}

  std::unique_ptr<TROTransportChannel> Client() {
    auto c = server_.Connect();
    if (GetParam().encrypted) c->SetEnvelope(&envelope_);
    return c;
  }

  TROAESEncryptionEnvelope envelope_;
  LoopbackServer server_;
};

TEST_P(ChannelTest, RoundTripsMessagesOfEverySize) {
  auto channel = Client();
  for (std::size_t size : {0u, 1u, 65536u, 3u * 1024u * 1024u}) {
    std::string body(size, 'b');
    for (std::size_t i = 0; i < size; i += 997) body[i] = static_cast<char>(i);
    EXPECT_EQ(Body(channel->Dispatch(Message(body))), "echo:" + body) << size;
  }
  // The seam's byte-vector form gives the same reply.
  const std::string request = Message("seam");
  const TROBytes reply = channel->Dispatch(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
  EXPECT_EQ(Body(std::string(reply.begin(), reply.end())), "echo:seam");
}

TEST_P(ChannelTest, TwoThreadsCallingAtOnceEachGetTheirOwnReply) {
  auto channel = Client();
  std::atomic<int> wrong{0};
  auto caller = [&](char tag) {
    for (int i = 0; i < 150; ++i) {
      const std::string body = std::string(1 + i * 37, tag) + std::to_string(i);
      if (Body(channel->Dispatch(Message(body))) != "echo:" + body) ++wrong;
    }
  };
  std::thread a(caller, 'a'), b(caller, 'b');
  a.join();
  b.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(server_.calls, 300);
}

TEST_P(ChannelTest, ReplyCutOffMidwayIsAClearErrorAndTheNextCallReconnects) {
  auto channel = Client();
  std::atomic<bool> cut{true};
  server_.handler = [&](const TROServerRequest& r) {
    TROServerReply reply;
    reply.message = Message("echo:" + Body(r.message) + std::string(10000, 'p'));
    reply.cutMidReply = cut.exchange(false);
    return reply;
  };
  EXPECT_THROW(channel->Dispatch(Message("first")), EROTransportError);
  EXPECT_EQ(Body(channel->Dispatch(Message("second"))).substr(0, 11), "echo:second");
}

TEST_P(ChannelTest, ServerGoneIsAClearErrorNamingItAndItsReturnIsPickedUp) {
  auto channel = Client();
  EXPECT_EQ(Body(channel->Dispatch(Message("before"))), "echo:before");
  const int port = server_.Port();
  server_.Stop();
  try {
    channel->Dispatch(Message("while down"));
    FAIL() << "no error while the server is down";
  } catch (const EROTransportError& e) {
    EXPECT_NE(std::string(e.what()).find(std::to_string(port)), std::string::npos) << e.what();
  }
  server_.Start(port);
  EXPECT_EQ(Body(channel->Dispatch(Message("after"))), "echo:after");
}

TEST_P(ChannelTest, ReplyOverTheLimitIsRefusedAndTheChannelStaysUsable) {
  auto channel = Client();
  channel->SetMaxMessageSize(4096);
  EXPECT_THROW(channel->Dispatch(Message(std::string(5000, 'x'))), EROTransportError);
  EXPECT_EQ(Body(channel->Dispatch(Message("small"))), "echo:small");
}

INSTANTIATE_TEST_SUITE_P(AllChannels, ChannelTest,
                         testing::Values(Case{Kind::HTTP, false}, Case{Kind::HTTP, true},
                                         Case{Kind::TCP, false}, Case{Kind::TCP, true},
                                         Case{Kind::SuperTCP, false}, Case{Kind::SuperTCP, true}),
                         CaseName);

// Envelope disagreements between client and server, per channel: never a garbled call, never a
// call the handler sees.
class EnvelopeMismatchTest : public testing::TestWithParam<Kind> {};

TEST_P(EnvelopeMismatchTest, WrongPassphraseIsAClearErrorAndNoCall) {
  LoopbackServer server(GetParam(), kPass);
  TROAESEncryptionEnvelope wrong("CorvantaStrongEncryption", "not the passphrase");
  auto channel = server.Connect();
  channel->SetEnvelope(&wrong);
  try {
    channel->Dispatch(Message("x"));
    FAIL() << "no error";
  } catch (const EROEnvelopeError& e) {
    EXPECT_NE(std::string(e.what()).find("wrong passphrase"), std::string::npos) << e.what();
  }
  EXPECT_EQ(server.calls, 0);
}

TEST_P(EnvelopeMismatchTest, ServerWithPassphraseRefusesPlainRequests) {
  LoopbackServer server(GetParam(), kPass);
  auto channel = server.Connect();
  const std::string reply = channel->Dispatch(Message("x", 0x42));
  ASSERT_TRUE(kivo::channels::LooksLikePlainMessage(reply));
  EXPECT_EQ(reply[6], 0x01) << "an exception reply";
  EXPECT_EQ(reply[12], 0x42) << "to the requesting client";
  EXPECT_NE(reply.find("not encrypted"), std::string::npos);
  EXPECT_EQ(server.calls, 0);
}

TEST_P(EnvelopeMismatchTest, EncryptedClientOfAPlainServerGetsAClearError) {
  LoopbackServer server(GetParam());
  TROAESEncryptionEnvelope envelope("CorvantaStrongEncryption", kPass);
  auto channel = server.Connect();
  channel->SetEnvelope(&envelope);
  EXPECT_THROW(channel->Dispatch(Message("x")), EROEnvelopeError);
}

INSTANTIATE_TEST_SUITE_P(AllChannels, EnvelopeMismatchTest,
                         testing::Values(Kind::HTTP, Kind::TCP, Kind::SuperTCP),
                         [](const testing::TestParamInfo<Kind>& i) { return Name(i.param); });

}  // namespace
