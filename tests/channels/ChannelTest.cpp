// The behaviour every channel shares, over real loopback sockets, for HTTP, TCP and SuperTCP,
// plain and in the AES envelope.
#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "ChannelTestSupport.h"
#include "common/TestSupport.h"

using namespace kivo;
using namespace kivo::remoting;
using namespace kivo::channels;

using namespace channeltest;

namespace {

// The passphrase both ends share in the encrypted cases and in the envelope tests; the mismatch
// tests set a different one against it on purpose.
const std::string kPass = "correct horse";

// An envelope's clock that runs ahead of the system's by this many milliseconds.
std::function<std::int64_t()> ClockAhead(std::int64_t ms) {
  // The lambda captures the offset by value, so the clock outlives this call, and each reading
  // takes the system clock afresh, so the offset holds for the whole test.
  return [ms] {
    // Milliseconds since the epoch plus the offset: ClockAhead(400000) stamps 400 s ahead,
    // ClockAhead(295000) 295 s.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count() +
           ms;
  };
}

// One run of the suite: the channel kind, and whether both ends wrap their messages in the
// envelope.
struct Case {
  Kind kind;
  bool encrypted;
};

// Gives names such as "TCPEncrypted" or "SuperTCPPlain"; the six cases give six distinct names, as
// the instantiation needs.
std::string CaseName(const testing::TestParamInfo<Case>& info) {
  return std::string(Name(info.param.kind)) + (info.param.encrypted ? "Encrypted" : "Plain");
}

class ChannelTest : public testing::TestWithParam<Case> {
 protected:
  // The server always gets an envelope, with an empty passphrase in the plain cases. envelope_ is
  // declared before server_, so it is built first and destroyed last.
  ChannelTest()
      : envelope_("CorvantaStrongEncryption", kPass),
        server_(GetParam().kind, GetParam().encrypted ? kPass : "") {}

  std::unique_ptr<TROTransportChannel> Client() { return ClientAt(server_.Port()); }
  // The channel holds a raw pointer to envelope_, so it must not outlive the fixture. The channels
  // the tests make are locals of the test body, and they end before the fixture does.
  std::unique_ptr<TROTransportChannel> ClientAt(int port) {
    auto c = server_.ConnectTo(port);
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
    // Every 997th byte gets the low byte of its index (997 gives 0xE5), so a reply that is
    // shifted, cut short or reordered no longer matches.
    for (std::size_t i = 0; i < size; i += 997) body[i] = static_cast<char>(i);
    EXPECT_EQ(Body(channel->Dispatch(Message(body))), "echo:" + body) << size;
  }
  // The seam's byte-vector form gives the same reply.
  const std::string request = Message("seam");
  // The span overload returns bytes, not a string, so they are turned back into a string before
  // the body is compared.
  const TROBytes reply = channel->Dispatch(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
  EXPECT_EQ(Body(std::string(reply.begin(), reply.end())), "echo:seam");
}

TEST_P(ChannelTest, TwoThreadsCallingAtOnceEachGetTheirOwnReply) {
  auto channel = Client();
  std::atomic<int> wrong{0};
  auto caller = [&](char tag) {
    for (int i = 0; i < 150; ++i) {
      // Lengths grow by 37 each turn (i = 149 gives 5514 tag letters then "149"). A reply meant
      // for the other thread carries the other tag.
      const std::string body = std::string(1 + i * 37, tag) + std::to_string(i);
      if (Body(channel->Dispatch(Message(body))) != "echo:" + body) ++wrong;
    }
  };
  std::thread a(caller, 'a'), b(caller, 'b');
  a.join();
  b.join();
  EXPECT_EQ(wrong, 0);
  // 150 calls from each thread: any resent or dropped request would move the handler's count away
  // from 300.
  EXPECT_EQ(server_.calls, 300);
}

TEST_P(ChannelTest, ReplyCutOffMidwayIsAClearErrorAndTheNextCallReconnects) {
  auto channel = Client();
  std::atomic<bool> cut{true};
  // The 10000 padding bytes make the reply long enough to be cut part of the way through.
  server_.handler = [&](const TROServerRequest& r) {
    TROServerReply reply;
    reply.message = Message("echo:" + Body(r.message) + std::string(10000, 'p'));
    // exchange(false) yields true only once, so only the first call is cut.
    reply.cutMidReply = cut.exchange(false);
    return reply;
  };
  EXPECT_THROW(channel->Dispatch(Message("first")), EROTransportError);
  // The padding follows the echo, so only the first 11 characters, "echo:second", are compared.
  EXPECT_EQ(Body(channel->Dispatch(Message("second"))).substr(0, 11), "echo:second");
}

TEST_P(ChannelTest, ServerGoneIsAClearErrorNamingItAndItsReturnIsPickedUp) {
  auto channel = Client();
  EXPECT_EQ(Body(channel->Dispatch(Message("before"))), "echo:before");
  // The port is read before Stop so that Start can bind the same one again, and the channel still
  // points at it.
  const int port = server_.Port();
  server_.Stop();
  try {
    channel->Dispatch(Message("while down"));
    FAIL() << "no error while the server is down";
  } catch (const EROTransportError& e) {
    EXPECT_NE(std::string(e.what()).find(std::to_string(port)), std::string::npos) << e.what();
  }
  // No new channel is made: the one whose call failed must reconnect by itself.
  server_.Start(port);
  EXPECT_EQ(Body(channel->Dispatch(Message("after"))), "echo:after");
}

TEST_P(ChannelTest, ReplyOverTheLimitIsRefusedAndTheChannelStaysUsable) {
  auto channel = Client();
  // Plain, the echo of 5000 bytes comes back as 28 header bytes plus "echo:" plus 5000, 5033 bytes
  // in all, over 4096. The later "small" reply is 38 bytes.
  channel->SetMaxMessageSize(4096);
  EXPECT_THROW(channel->Dispatch(Message(std::string(5000, 'x'))), EROTransportError);
  EXPECT_EQ(Body(channel->Dispatch(Message("small"))), "echo:small");
}

// The limit is the whole call's: a server that keeps a reply coming a byte at a time, each well
// within the limit, does not hold the call past it. The channel stays usable.
TEST_P(ChannelTest, AReplyDrippedAByteAtATimeEndsAtTheCallLimit) {
  DripProxy proxy(server_.Port(), testsupport::Scaled(std::chrono::milliseconds(250)));
  auto channel = ClientAt(proxy.Port());
  // This call goes through the proxy undripped, so the connection already stands before dripping
  // starts.
  EXPECT_EQ(Body(channel->Dispatch(Message("warm"))), "echo:warm");
  SetCallLimit(*channel, testsupport::Scaled(std::chrono::seconds(1)));
  proxy.Drip(true);
  // The reply is over 300 bytes: dripped whole it would take more than 75 s.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(channel->Dispatch(Message(std::string(300, 'd'))), EROTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            testsupport::Scaled(std::chrono::seconds(30)));
  // Dripping stops before the limit is raised, so the next call cannot be held up by the proxy.
  proxy.Drip(false);
  SetCallLimit(*channel, std::chrono::seconds(30));
  EXPECT_EQ(Body(channel->Dispatch(Message("after"))), "echo:after");
}

INSTANTIATE_TEST_SUITE_P(AllChannels, ChannelTest,
                         testing::Values(Case{Kind::HTTP, false}, Case{Kind::HTTP, true},
                                         Case{Kind::TCP, false}, Case{Kind::TCP, true},
                                         Case{Kind::SuperTCP, false}, Case{Kind::SuperTCP, true}),
                         CaseName);

// Envelope disagreements between client and server, per channel: never a garbled call, never a
// call the handler sees.
class EnvelopeMismatchTest : public testing::TestWithParam<Kind> {};

// A call count of 0 shows that the server refused the request before the handler ever saw it.
TEST_P(EnvelopeMismatchTest, WrongPassphraseIsAClearErrorAndNoCall) {
  LoopbackServer server(GetParam(), kPass);
  TROAESEncryptionEnvelope wrong("CorvantaStrongEncryption", "not the passphrase");
  auto channel = server.Connect();
  // The envelope is a local declared before the channel, so it outlives the channel's pointer to
  // it.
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
  // clientByte fills header bytes 12 to 27 with 0x42. Byte 12 of the reply then shows that the
  // refusal copied the client's bytes.
  const std::string reply = channel->Dispatch(Message("x", 0x42));
  // ASSERT, so the indexing below only runs on a reply long enough to be a plain message.
  ASSERT_TRUE(kivo::channels::LooksLikePlainMessage(reply));
  EXPECT_EQ(reply[6], 0x01) << "an exception reply";
  EXPECT_EQ(reply[12], 0x42) << "to the requesting client";
  EXPECT_NE(reply.find("not encrypted"), std::string::npos);
  EXPECT_EQ(server.calls, 0);
}

TEST_P(EnvelopeMismatchTest, EncryptedClientOfAPlainServerGetsAClearError) {
  // The default passphrase is empty, so this server expects plain requests.
  LoopbackServer server(GetParam());
  TROAESEncryptionEnvelope envelope("CorvantaStrongEncryption", kPass);
  auto channel = server.Connect();
  channel->SetEnvelope(&envelope);
  EXPECT_THROW(channel->Dispatch(Message("x")), EROEnvelopeError);
}

// A client whose clock is off by more than the window is refused on every call, and its error
// says that the clocks differ, by how much and what the limit is.
TEST_P(EnvelopeMismatchTest, AClientWhoseClockIsOffIsToldThatTheClocksDiffer) {
  LoopbackServer server(GetParam(), kPass);
  TROAESEncryptionEnvelope envelope("CorvantaStrongEncryption", kPass);
  // 400 s ahead, beyond the 300 s the error is expected to name.
  envelope.SetClock(ClockAhead(400000));
  auto channel = server.Connect();
  channel->SetEnvelope(&envelope);
  try {
    channel->Dispatch(Message("x"));
    FAIL() << "no error";
  } catch (const EROEnvelopeError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("the clocks of this machine and the server differ"), std::string::npos)
        << text;
    std::smatch m;
    // Captures the whole seconds of skew that the error reports.
    ASSERT_TRUE(std::regex_search(text, m, std::regex("stamped ([0-9]+) s ahead of"))) << text;
    EXPECT_GE(std::stoi(m[1]), 390) << text;  // less only by the time the call took
    // Never more than the 400 s the clock was set ahead.
    EXPECT_LE(std::stoi(m[1]), 400) << text;
    EXPECT_NE(text.find("more than the 300 s allowed"), std::string::npos) << text;
  }
  EXPECT_EQ(server.calls, 0);
}

INSTANTIATE_TEST_SUITE_P(AllChannels, EnvelopeMismatchTest,
                         testing::Values(Kind::HTTP, Kind::TCP, Kind::SuperTCP),
                         [](const testing::TestParamInfo<Kind>& i) { return Name(i.param); });

// The server's replay memory against hostile senders, over a real listener.
TEST(ServerReplayMemory, AFloodStampedAheadDoesNotLockOutTheOtherClients) {
  LoopbackServer server(Kind::TCP, kPass);
  // The test expects 100 of the 300 flood calls to pass, the same number as this argument.
  server.Endpoint().Envelope()->SetReplayMemory(std::make_shared<TROReplayMemory>(100));
  TROAESEncryptionEnvelope flooder("CorvantaStrongEncryption", kPass);
  // 295 s ahead stays inside the 300 s window, so these calls are judged by the replay memory and
  // not refused as clock skew.
  flooder.SetClock(ClockAhead(295000));
  auto flood = server.Connect();
  flood->SetEnvelope(&flooder);
  int refused = 0;
  for (int i = 0; i < 300; ++i) {
    try {
      flood->Dispatch(Message("flood"));
    } catch (const EROEnvelopeError& e) {
      ++refused;
      EXPECT_NE(std::string(e.what()).find("stamped ahead"), std::string::npos) << e.what();
    }
  }
  // 300 sent minus 100 accepted leaves 200 refused.
  EXPECT_EQ(refused, 200);
  TROAESEncryptionEnvelope envelope("CorvantaStrongEncryption", kPass);
  auto other = server.Connect();
  other->SetEnvelope(&envelope);
  // A client on the real clock must get all 300 calls through after the flood. ASSERT stops at the
  // first failure and reports its index.
  for (int i = 0; i < 300; ++i)
    ASSERT_EQ(Body(other->Dispatch(Message("ordinary"))), "echo:ordinary") << i;
}

TEST(ServerReplayMemory, ACapturedRequestIsRefusedAfterTheServerRestarts) {
  testsupport::TempDir dir;
  TROAESEncryptionEnvelope client("CorvantaStrongEncryption", kPass);
  // Sealed once: the same bytes are sent to both servers, as a captured request would be.
  const std::string captured = client.Wrap(Message("RegisterClient"));
  auto send = [&](LoopbackServer& server) {
    // Both servers keep their replay memory in the same folder, which is the only thing they
    // share.
    server.Endpoint().Envelope()->KeepReplayMemoryIn(dir / "replay");
    // Without an envelope of its own the channel sends the sealed bytes as they are.
    return server.Connect()->Dispatch(captured);
  };
  {
    LoopbackServer server(Kind::TCP, kPass);
    EXPECT_EQ(Body(client.Unwrap(send(server))), "echo:RegisterClient");
  }
  LoopbackServer restarted(Kind::TCP, kPass);
  const std::string reply = send(restarted);
  ASSERT_TRUE(kivo::channels::LooksLikePlainMessage(reply));
  EXPECT_EQ(reply[6], 0x01) << "an exception reply";
  EXPECT_NE(reply.find("refused as a replay"), std::string::npos);
  // The replay was refused before it reached the handler.
  EXPECT_EQ(restarted.calls, 0);
}

}  // namespace
