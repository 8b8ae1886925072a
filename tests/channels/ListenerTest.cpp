// The listeners face the network: a peer that breaks the framing loses its own connection and
// nothing else; the connection limit holds.
#include <gtest/gtest.h>

#include <asio.hpp>

#include "ChannelTestSupport.h"
#include "common/TestSupport.h"

using namespace channeltest;
using asio::ip::tcp;
using testsupport::WaitFor;

namespace {

// Writes raw bytes to the listener and answers whether the listener then closed the connection.
bool ListenerClosesAfter(int port, const std::string& bytes) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(socket, asio::buffer(bytes));
  std::array<char, 4096> buffer;
  asio::error_code ec;
  // Anything the listener sends first (the SuperTCP hello) is read past until the close.
  for (int i = 0; i < 100 && !ec; ++i) socket.read_some(asio::buffer(buffer), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

std::string U32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

TEST(Listener, PeersThatBreakTheFramingAreCutOffAndOthersCarryOn) {
  struct Case {
    Kind kind;
    std::string bytes;
  };
  const std::string hello = kivo::channels::EncodeSuperTCPFrame(kivo::channels::TFrameKind::Hello,
                                                                0, kivo::channels::kSuperTCPHello);
  const std::vector<Case> cases = {
      {Kind::TCP, U32(0xFFFFFFFF)},                        // 4 GiB announced
      {Kind::TCP, U32(64u * 1024u * 1024u + 1)},           // one past the limit
      {Kind::SuperTCP, "GET / HTTP/1.1\r\n\r\n"},          // no hello
      {Kind::SuperTCP, hello + U32(0) + "\x09" + U32(1)},  // unknown kind
      {Kind::SuperTCP, hello + kivo::channels::EncodeSuperTCPFrame(
                                   kivo::channels::TFrameKind::Reply, 1, "x")},  // not a request
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Name(c.kind)) + " case " + std::to_string(&c - cases.data()));
    LoopbackServer server(c.kind);
    auto good = server.Connect();
    EXPECT_EQ(Body(good->Dispatch(Message("before"))), "echo:before");
    EXPECT_TRUE(ListenerClosesAfter(server.Port(), c.bytes));
    EXPECT_EQ(Body(good->Dispatch(Message("after"))), "echo:after");
    EXPECT_EQ(server.calls, 2);
  }
}

TEST(Listener, ConnectionsBeyondTheLimitAreClosed) {
  TROServerEndpoint endpoint([](const TROServerRequest& r) {
    TROServerReply reply;
    reply.message = r.message;
    return reply;
  });
  TROServerOptions options;
  options.maxConnections = 2;
  TROTCPServer server(endpoint, kivo::channels::TFraming::TCP, options);
  server.Start();
  TROTCPChannel a, b, c;
  for (auto* ch : {&a, &b, &c}) ch->SetPort(server.Port());
  EXPECT_EQ(a.Dispatch(std::string_view("1")), "1");
  EXPECT_EQ(b.Dispatch(std::string_view("2")), "2");
  EXPECT_THROW(c.Dispatch(std::string_view("3")), EROTransportError);
  a.Disconnect();
  ASSERT_TRUE(WaitFor([&] { return server.ConnectionCount() == 1; }));
  EXPECT_EQ(c.Dispatch(std::string_view("3")), "3");
}

}  // namespace
