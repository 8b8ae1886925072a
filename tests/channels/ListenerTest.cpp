// The listeners face the network: a peer that breaks the framing loses its own connection and
// nothing else; slow, idle and flooding peers cannot keep a well-behaved client from its answer;
// every request read whole is answered or refused.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "ChannelTestSupport.h"
#include "common/TestSupport.h"

using namespace kivo;
using namespace kivo::channels;

using namespace channeltest;
using kivo::channels::EncodeSuperTCPFrame;
using kivo::channels::EncodeTCPFrame;
using kivo::channels::TFrameKind;
using testsupport::WaitFor;

namespace {

// A blocking loopback socket with a receive time-out: a raw peer of the test's own.
class RawPeer {
 public:
  explicit RawPeer(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SetTimeout(timeout);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawPeer() { ::close(fd_); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool Connected() const { return connected_; }
  void SetTimeout(std::chrono::milliseconds timeout) {
    const timeval tv{static_cast<time_t>(timeout.count() / 1000),
                     static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  bool Write(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Everything until the peer closes or the time-out passes; closed tells which.
  std::string ReadAll(bool* closed = nullptr) {
    std::string out;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (closed) *closed = n == 0 || errno == ECONNRESET;
      return out;
    }
  }
  // Reads until the bytes hold text (or the peer closes, or the time-out passes).
  std::string ReadUntil(const std::string& text) {
    std::string out;
    char buffer[65536];
    while (out.find(text) == std::string::npos) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::string U32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

const std::string kHello =
    EncodeSuperTCPFrame(TFrameKind::Hello, 0, kivo::channels::kSuperTCPHello);

std::string HTTPPost(const std::string& body, bool close = false) {
  return "POST /BIN HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + (close ? "\r\nConnection: close" : "") + "\r\n\r\n" + body;
}

// A whole request of the kind, as a client would send it first on a new connection.
std::string Request(Kind kind, const std::string& body) {
  switch (kind) {
    case Kind::HTTP:
      return HTTPPost(Message(body));
    case Kind::TCP:
      return EncodeTCPFrame(Message(body));
    case Kind::SuperTCP:
      return kHello + EncodeSuperTCPFrame(TFrameKind::Request, 1, Message(body));
  }
  return {};
}

// The start of a request that never ends (the body is announced, a part sent).
std::string PartialRequest(Kind kind) {
  const std::string whole = Request(kind, std::string(1000, 'p'));
  return whole.substr(0, whole.size() - 500);
}

// Peers that each send the start of a request and then a byte at a time, never finishing it, and
// come back when the listener cuts them off, until they are stopped or `limit` has passed.
class SlowPeers {
 public:
  SlowPeers(Kind kind, int port, int count, std::chrono::seconds limit) {
    for (int i = 0; i < count; ++i)
      threads_.emplace_back([this, kind, port, limit] {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!stop_ && std::chrono::steady_clock::now() < end) {
          RawPeer peer(port, std::chrono::milliseconds(100));
          if (!peer.Write(PartialRequest(kind))) continue;
          while (!stop_ && peer.Write("p")) {
            bool closed = false;
            peer.ReadAll(&closed);  // waits 100 ms unless the listener closes the connection
            if (closed) break;
          }
        }
      });
  }
  ~SlowPeers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  SlowPeers(const SlowPeers&) = delete;
  SlowPeers& operator=(const SlowPeers&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Peers that each hold a connection busy with a whole small message every tenth of a second (a
// SuperTCP ping, a TCP or HTTP call without a session): never idle, never slow, never a call of a
// session. They come back when the listener closes theirs, until they are stopped.
class KeepAlivePeers {
 public:
  KeepAlivePeers(Kind kind, int port, int count) {
    for (int i = 0; i < count; ++i)
      threads_.emplace_back([this, kind, port] {
        const std::string message = kind == Kind::SuperTCP
                                        ? EncodeSuperTCPFrame(TFrameKind::Ping, 1, {})
                                    : kind == Kind::TCP ? EncodeTCPFrame(Message("alive"))
                                                        : HTTPPost(Message("alive"));
        while (!stop_) {
          RawPeer peer(port, std::chrono::milliseconds(100));
          if (kind == Kind::SuperTCP && !peer.Write(kHello)) continue;
          bool closed = false;
          while (!stop_ && !closed && peer.Write(message))
            peer.ReadAll(&closed);  // the answer, then 100 ms unless the listener closes it
        }
      });
  }
  ~KeepAlivePeers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  KeepAlivePeers(const KeepAlivePeers&) = delete;
  KeepAlivePeers& operator=(const KeepAlivePeers&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

std::string KindName(const testing::TestParamInfo<Kind>& info) {
  return Name(info.param);
}

// A loopback server with short time-outs, so that the tests see them act.
std::unique_ptr<LoopbackServer> QuickServer(Kind kind, std::size_t maxConnections) {
  TROServerOptions options;
  options.maxConnections = maxConnections;
  options.readTimeout = std::chrono::milliseconds(300);
  options.requestTimeout = std::chrono::milliseconds(1000);
  options.idleTimeout = std::chrono::seconds(60);
  return std::make_unique<LoopbackServer>(kind, "", 0, options);
}

TEST(Listener, PeersThatBreakTheFramingAreCutOffAndOthersCarryOn) {
  struct Case {
    Kind kind;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {Kind::TCP, U32(0xFFFFFFFF)},                         // 4 GiB announced
      {Kind::TCP, U32(64u * 1024u * 1024u + 1)},            // one past the limit
      {Kind::SuperTCP, "GET / HTTP/1.1\r\n\r\n"},           // no hello
      {Kind::SuperTCP, kHello + U32(0) + "\x09" + U32(1)},  // unknown kind
      {Kind::SuperTCP, kHello + EncodeSuperTCPFrame(TFrameKind::Reply, 1, "x")},  // not a request
      {Kind::HTTP, "NOT HTTP AT ALL\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Name(c.kind)) + " case " + std::to_string(&c - cases.data()));
    LoopbackServer server(c.kind);
    auto good = server.Connect();
    EXPECT_EQ(Body(good->Dispatch(Message("before"))), "echo:before");
    RawPeer peer(server.Port());
    ASSERT_TRUE(peer.Write(c.bytes));
    bool closed = false;
    peer.ReadAll(&closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(Body(good->Dispatch(Message("after"))), "echo:after");
    EXPECT_EQ(server.calls, 2);
  }
}

// A valid request and, in the same write, bytes that break the framing: the request is answered
// before the connection closes.
TEST(Listener, ARequestBeforeABrokenFrameIsStillAnswered) {
  const std::vector<std::pair<Kind, std::string>> cases = {
      {Kind::TCP, Request(Kind::TCP, "whole") + U32(0xFFFFFFFF)},
      {Kind::SuperTCP, Request(Kind::SuperTCP, "whole") + U32(0) + "\x09" + U32(2)},
      {Kind::HTTP, Request(Kind::HTTP, "whole") + "BROKEN\r\n\r\n"},
  };
  for (const auto& [kind, bytes] : cases) {
    SCOPED_TRACE(Name(kind));
    LoopbackServer server(kind);
    RawPeer peer(server.Port());
    ASSERT_TRUE(peer.Write(bytes));
    bool closed = false;
    const std::string got = peer.ReadAll(&closed);
    EXPECT_NE(got.find("echo:whole"), std::string::npos);
    EXPECT_TRUE(closed);
  }
}

// Refusals come as soon as the request head is read: the peer does not have to send (or the
// listener wait for) a body it will not take. The listener's read time-out is longer than the
// peer's, so a refusal that waits for it is never seen.
TEST(Listener, HTTPRefusesAtOnceWithTheStatusThatSaysWhy) {
  struct Case {
    const char* name;
    std::string head;
    int status;
  };
  const std::string big = std::to_string(64u * 1024u * 1024u + 1);
  const std::vector<Case> cases = {
      {"body over the limit", "POST /BIN HTTP/1.1\r\nContent-Length: " + big + "\r\n\r\n", 413},
      {"body over the limit, continue expected",
       "POST /BIN HTTP/1.1\r\nContent-Length: " + big + "\r\nExpect: 100-continue\r\n\r\n", 413},
      {"another path", "POST /other HTTP/1.1\r\nContent-Length: 5\r\n\r\n", 404},
      {"another method", "GET /BIN HTTP/1.1\r\n\r\n", 405},
      {"no length", "POST /BIN HTTP/1.1\r\n\r\n", 411},
      {"chunked", "POST /BIN HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
      {"bad length", "POST /BIN HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"head too large", "POST /BIN HTTP/1.1\r\nX: " + std::string(20000, 'x') + "\r\n\r\n", 431},
  };
  TROServerOptions options;
  options.readTimeout = std::chrono::seconds(60);
  LoopbackServer server(Kind::HTTP, "", 0, options);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(server.Port(), std::chrono::seconds(10));
    ASSERT_TRUE(peer.Write(c.head));
    bool closed = false;
    const std::string got = peer.ReadAll(&closed);
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << got;
    EXPECT_TRUE(closed) << "the connection closes after a refusal";
  }
  EXPECT_EQ(server.calls, 0);
}

TEST(Listener, HTTPKeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
  LoopbackServer server(Kind::HTTP);
  RawPeer peer(server.Port());
  ASSERT_TRUE(peer.Write(HTTPPost(Message("one")) + HTTPPost(Message("two"))));
  const std::string both = peer.ReadUntil("echo:two");
  ASSERT_NE(both.find("echo:one"), std::string::npos);
  EXPECT_LT(both.find("echo:one"), both.find("echo:two"));
  ASSERT_TRUE(peer.Write(HTTPPost(Message("three"), true)));
  bool closed = false;
  EXPECT_NE(peer.ReadAll(&closed).find("echo:three"), std::string::npos);
  EXPECT_TRUE(closed) << "Connection: close is honoured";
}

// curl asks for "100 Continue" before a large body; it must come, or curl waits a second.
TEST(Listener, HTTPSendsContinueBeforeTheBodyWhenAskedTo) {
  LoopbackServer server(Kind::HTTP);
  RawPeer peer(server.Port());
  const std::string body = Message("after continue");
  ASSERT_TRUE(peer.Write("POST /BIN HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n"));
  EXPECT_EQ(peer.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(peer.Write(body));
  EXPECT_NE(peer.ReadUntil("echo:after continue").find("echo:after continue"), std::string::npos);
}

class ListenerBoundsTest : public testing::TestWithParam<Kind> {};

// More idle keep-alive connections than worker threads, then a new client: it is answered at
// once, not when an idle connection times out.
TEST_P(ListenerBoundsTest, IdleConnectionsHoldNoWorker) {
  TROServerOptions options;
  options.workerThreads = 2;
  options.idleTimeout = std::chrono::seconds(60);
  LoopbackServer server(GetParam(), "", 0, options);
  std::vector<std::unique_ptr<RawPeer>> idle;
  for (int i = 0; i < 12; ++i) {
    idle.push_back(std::make_unique<RawPeer>(server.Port()));
    ASSERT_TRUE(idle.back()->Write(Request(GetParam(), "idle" + std::to_string(i))));
    ASSERT_NE(idle.back()->ReadUntil("echo:idle").find("echo:idle"), std::string::npos);
  }
  auto good = server.Connect();
  SetCallLimit(*good, std::chrono::seconds(10));
  EXPECT_EQ(Body(good->Dispatch(Message("good"))), "echo:good");
}

// Every connection slot held by a peer that sends a request slowly, byte by byte, and never
// finishes it: the well-behaved client waits in the backlog until the request time-out frees a
// slot, and is answered.
TEST_P(ListenerBoundsTest, SlowPeersHoldingEverySlotCannotShutOutAWellBehavedClient) {
  auto server = QuickServer(GetParam(), 6);
  const SlowPeers attackers(GetParam(), server->Port(), 6, std::chrono::seconds(30));
  ASSERT_TRUE(WaitFor([&] { return server->ConnectionCount() == 6; }));
  auto good = server->Connect();
  SetCallLimit(*good, std::chrono::seconds(15));
  std::string reply;
  EXPECT_NO_THROW(reply = Body(good->Dispatch(Message("good"))));
  EXPECT_EQ(reply, "echo:good");
}

// Every slot held by a connection that sends nothing: a newcomer takes the place of the one idle
// the longest, long before the idle time-out.
TEST_P(ListenerBoundsTest, AtTheLimitTheLongestIdleConnectionMakesRoom) {
  auto server = QuickServer(GetParam(), 4);
  std::vector<std::unique_ptr<RawPeer>> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<RawPeer>(server->Port()));
  ASSERT_TRUE(WaitFor([&] { return server->ConnectionCount() == 4; }));
  RawPeer newcomer(server->Port());
  ASSERT_TRUE(newcomer.Write(Request(GetParam(), "newcomer")));
  EXPECT_NE(newcomer.ReadUntil("echo:newcomer").find("echo:newcomer"), std::string::npos);
  bool closed = false;
  idle.front()->ReadAll(&closed);
  EXPECT_TRUE(closed) << "the first idle connection made room";
  EXPECT_LE(server->ConnectionCount(), 4u);
}

// Every slot held by a connection that made a call and then waits (as a client does between
// calls, with or without a session): a newcomer takes the place of the one idle the longest, long
// before the idle time-out.
TEST_P(ListenerBoundsTest, AtTheLimitConnectionsIdleAfterTheirCallsMakeRoom) {
  auto server = QuickServer(GetParam(), 4);
  std::vector<std::unique_ptr<RawPeer>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<RawPeer>(server->Port()));
    const std::string body = "call" + std::to_string(i) + "!";
    ASSERT_TRUE(idle.back()->Write(Request(GetParam(), body)));
    ASSERT_NE(idle.back()->ReadUntil("echo:" + body).find("echo:" + body), std::string::npos);
  }
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("newcomer " + std::to_string(i));
    auto newcomer = server->Connect();
    SetCallLimit(*newcomer, std::chrono::seconds(20));
    std::string reply;
    EXPECT_NO_THROW(reply = Body(newcomer->Dispatch(Message("newcomer"))));
    EXPECT_EQ(reply, "echo:newcomer");
  }
  bool closed = false;
  idle.front()->ReadAll(&closed);
  EXPECT_TRUE(closed) << "the first idle connection made room";
}

// Every slot held by a peer that sends a request slowly and never finishes it, coming back when
// it is cut off; the request time-out is long. A newcomer is answered at once all the same: the
// connection whose request has been incomplete the longest makes room for it.
TEST_P(ListenerBoundsTest, PeersSlowToCompleteARequestKeepNoNewcomerWaiting) {
  TROServerOptions options;
  options.maxConnections = 6;
  options.readTimeout = std::chrono::seconds(10);
  options.requestTimeout = std::chrono::seconds(120);
  options.idleTimeout = std::chrono::seconds(120);
  LoopbackServer server(GetParam(), "", 0, options);
  const SlowPeers attackers(GetParam(), server.Port(), 6, std::chrono::seconds(60));
  EXPECT_TRUE(WaitFor([&] { return server.ConnectionCount() == 6; }));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("newcomer " + std::to_string(i));
    auto good = server.Connect();
    SetCallLimit(*good, std::chrono::seconds(30));
    std::string reply;
    EXPECT_NO_THROW(reply = Body(good->Dispatch(Message("good"))));
    EXPECT_EQ(reply, "echo:good");
  }
}

// Every slot held by a peer that sends a whole small message every tenth of a second, so that no
// connection is ever idle or slow: a newcomer is answered all the same, long before any time-out.
// The connection that has held its place the longest without a call of its own session makes room
// for it; a client whose calls are a session's keeps its place.
TEST_P(ListenerBoundsTest, KeepAliveTrafficCannotShutOutANewcomer) {
  TROServerOptions options;
  options.maxConnections = 6;
  options.idleTimeout = std::chrono::seconds(120);
  LoopbackServer server(GetParam(), "", 0, options);
  std::mutex m;
  std::set<std::string> sessionPeers;  // the connections the session's calls came on
  server.handler = [&](const TROServerRequest& r) {
    TROServerReply reply;
    reply.message = Message("echo:" + Body(r.message));
    if (Body(r.message).rfind("session", 0) == 0) {
      reply.bindClient = kivo::channels::HeaderClientID(r.message);
      std::lock_guard l(m);
      sessionPeers.insert(r.peer);
    }
    return reply;
  };
  // A client of a session, connected first: the oldest connection, but it keeps its place.
  auto member = server.Connect();
  SetCallLimit(*member, testsupport::Scaled(std::chrono::seconds(20)));
  EXPECT_EQ(Body(member->Dispatch(Message("session 0", 0x5A))), "echo:session 0");
  const KeepAlivePeers peers(GetParam(), server.Port(), 5);
  ASSERT_TRUE(WaitFor([&] { return server.ConnectionCount() == 6; }));
  std::atomic<bool> stop{false};
  std::string memberFailure;
  std::thread sessionCalls([&] {  // calls of its session every tenth of a second
    try {
      for (int i = 1; !stop; ++i) {
        member->Dispatch(Message("session " + std::to_string(i), 0x5A));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the client's pace
      }
    } catch (const std::exception& e) {
      memberFailure = e.what();
    }
  });
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("newcomer " + std::to_string(i));
    auto newcomer = server.Connect();
    SetCallLimit(*newcomer, testsupport::Scaled(std::chrono::seconds(20)));
    std::string reply;
    EXPECT_NO_THROW(reply = Body(newcomer->Dispatch(Message("newcomer"))));
    EXPECT_EQ(reply, "echo:newcomer");
  }
  stop = true;
  sessionCalls.join();
  EXPECT_EQ(memberFailure, "");
  std::lock_guard l(m);
  EXPECT_EQ(sessionPeers.size(), 1u) << "the session's connection was closed for a newcomer";
}

// How the clients of a flood treat their connection once answered.
enum class AfterTheAnswer { Close, StayConnected };

// Many clients at once, 300 against a connection limit of 64, each sending its request before any
// reply is read: every request is answered, none is closed unanswered. Clients that close after
// their answer make room for the ones still waiting; clients that stay connected (as the SuperTCP
// client does) leave the listener to make room among its idle connections.
constexpr int kFloodClients = 300;

// How many clients of a flood on the port were answered.
int AnsweredOfAFlood(Kind kind, int port, AfterTheAnswer after) {
  constexpr int kClients = kFloodClients;
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < kClients; ++i) {
    peers.push_back(std::make_unique<RawPeer>(port));
    if (!peers.back()->Connected()) ADD_FAILURE() << "client " << i << " could not connect";
    if (!peers.back()->Write(Request(kind, "n" + std::to_string(i) + "!")))
      ADD_FAILURE() << "client " << i << " could not send";
  }
  // Bounded as a whole when nobody leaves: a listener that never makes room fails in a minute,
  // not in an hour.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int answered = 0;
  for (int i = 0; i < kClients; ++i) {
    if (after == AfterTheAnswer::StayConnected) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      peers[i]->SetTimeout(std::max(left, std::chrono::milliseconds(1)));
    }
    const std::string want = "echo:n" + std::to_string(i) + "!";
    if (peers[i]->ReadUntil(want).find(want) != std::string::npos) ++answered;
    if (after == AfterTheAnswer::Close) peers[i].reset();
  }
  return answered;
}

void ExpectAFloodAnsweredInFull(Kind kind, AfterTheAnswer after) {
  TROServerOptions options;
  options.maxConnections = 64;
  LoopbackServer server(kind, "", 0, options);
  EXPECT_EQ(AnsweredOfAFlood(kind, server.Port(), after), kFloodClients);
}

TEST_P(ListenerBoundsTest, AFloodOfClientsIsAnsweredInFull) {
  ExpectAFloodAnsweredInFull(GetParam(), AfterTheAnswer::Close);
}

TEST_P(ListenerBoundsTest, AFloodOfClientsThatStayConnectedIsAnsweredInFull) {
  ExpectAFloodAnsweredInFull(GetParam(), AfterTheAnswer::StayConnected);
}

// A peer whose request keeps arriving at a useful rate is no trickler: a 2 MiB request sent at a
// steady 256 KiB/s (eight seconds) is answered whole although a flood of newcomers, several times
// the connection limit and staying connected, needs room while it arrives.
TEST_P(ListenerBoundsTest, ARequestArrivingSteadilyIsNotCutForNewcomers) {
  const Kind kind = GetParam();
  TROServerOptions options;
  options.maxConnections = 64;
  options.requestTimeout = testsupport::Scaled(std::chrono::seconds(30));
  LoopbackServer server(kind, "", 0, options);
  const std::string body = std::string(2 << 20, 's') + "END!";
  const std::string request = Request(kind, body);
  std::atomic<std::size_t> sent{0};
  std::atomic<bool> cut{false};
  std::string reply;
  std::thread sender([&] {
    RawPeer peer(server.Port(), testsupport::Scaled(std::chrono::seconds(20)));
    constexpr std::size_t kPiece = 16 * 1024;  // 16 pieces a second: 256 KiB/s
    auto next = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < request.size(); at += kPiece) {
      std::this_thread::sleep_until(next);  // the sender's pace, not a wait for a thread
      next += std::chrono::microseconds(62500);
      if (!peer.Write(request.substr(at, kPiece))) {
        cut = true;
        return;
      }
      sent = at + kPiece;
    }
    reply = peer.ReadUntil("END!");
  });
  // The flood comes once the request has been arriving for longer than the grace a new request
  // gets (a second), and it is answered while the request goes on arriving.
  EXPECT_TRUE(WaitFor([&] { return sent.load() >= 512 * 1024 || cut; }));
  EXPECT_EQ(AnsweredOfAFlood(kind, server.Port(), AfterTheAnswer::StayConnected), kFloodClients);
  sender.join();
  EXPECT_FALSE(cut) << "the steady request was cut after " << sent.load() << " bytes";
  EXPECT_NE(reply.find("echo:" + body), std::string::npos) << reply.size() << " bytes answered";
}

// A call that takes long holds up no other connection, also those whose requests are read by the
// same thread as the slow one's: with two worker threads, four more connections share them.
TEST_P(ListenerBoundsTest, ASlowCallHoldsUpNoOtherConnection) {
  TROServerOptions options;
  options.workerThreads = 2;
  LoopbackServer server(GetParam(), "", 0, options);
  Gate gate;
  std::atomic<bool> slowEntered{false};
  server.handler = SlowAtTheGate(gate, slowEntered);
  auto slowChannel = server.Connect();
  std::string slowReply;
  std::atomic<bool> slowDone{false};
  std::thread slow([&] {
    slowReply = Body(slowChannel->Dispatch(Message("slow")));
    slowDone = true;
  });
  ASSERT_TRUE(WaitFor([&] { return slowEntered.load(); }));
  for (int i = 0; i < 4; ++i) {
    auto fast = server.Connect();
    SetCallLimit(*fast, std::chrono::seconds(10));
    for (int call = 0; call < 3; ++call) {
      const std::string body = "fast" + std::to_string(i) + "." + std::to_string(call);
      std::string reply;
      EXPECT_NO_THROW(reply = Body(fast->Dispatch(Message(body))));
      EXPECT_EQ(reply, "echo:" + body);
    }
  }
  EXPECT_FALSE(slowDone) << "the slow call was still held";
  gate.Open();
  slow.join();
  EXPECT_EQ(slowReply, "echo:slow");
}

INSTANTIATE_TEST_SUITE_P(AllListeners, ListenerBoundsTest,
                         testing::Values(Kind::HTTP, Kind::TCP, Kind::SuperTCP), KindName);

}  // namespace
