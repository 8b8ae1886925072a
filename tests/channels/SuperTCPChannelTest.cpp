// What only the SuperTCP channel does: several calls in flight on one connection, pushed events,
// the request time-out, and a standing connection that comes back by itself.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "ChannelTestSupport.h"
#include "common/TestSupport.h"

using namespace kivo;
using namespace kivo::remoting;
using namespace kivo::channels;

using namespace channeltest;
using testsupport::WaitFor;

namespace {

struct EventLog {
  std::mutex m;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard l(m);
    events.push_back(std::move(e));
  }
  std::size_t Count() {
    std::lock_guard l(m);
    return events.size();
  }
};

std::set<long> ThreadIds() {
  std::set<long> ids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ids.insert(std::stol(e->d_name));
    ::closedir(d);
  }
  return ids;
}

// How often a thread of this process went to sleep (its voluntary context switches).
long Sleeps(long tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  return -1;
}

// The fax client calls the server once a second and is otherwise idle: such calls, each after a
// quiet spell, must not wake the channel's own thread (it reads only while no call is under way,
// and each wake-up costs an idle program more than the call itself).
TEST(SuperTCPChannel, CallsAfterAQuietSpellLeaveTheChannelsThreadAsleep) {
  LoopbackServer server(Kind::SuperTCP);
  const std::set<long> before = ThreadIds();
  auto channel = std::make_unique<TROSuperTCPChannel>();
  std::set<long> added;
  for (long id : ThreadIds())
    if (!before.count(id)) added.insert(id);
  ASSERT_EQ(added.size(), 1u) << "the channel starts one thread of its own";
  const long io = *added.begin();
  channel->SetPort(server.Port());
  EXPECT_EQ(Body(channel->Dispatch(Message("connect"))), "echo:connect");
  // Longer than the channel ever waited before taking the connection back.
  const auto quiet = std::chrono::milliseconds(60);
  std::this_thread::sleep_for(quiet);
  const long sleeps = Sleeps(io);
  for (int i = 0; i < 4; ++i) {  // a tick's calls: two, one right after the other
    EXPECT_EQ(Body(channel->Dispatch(Message("tick"))), "echo:tick");
    EXPECT_EQ(Body(channel->Dispatch(Message("tock"))), "echo:tock");
    std::this_thread::sleep_for(quiet);
  }
  EXPECT_LE(Sleeps(io) - sleeps, 1) << "four ticks of two calls woke the channel's thread";
}

TEST(SuperTCPChannel, ASlowCallDoesNotHoldUpAnotherOnTheSameConnection) {
  LoopbackServer server(Kind::SuperTCP);
  Gate gate;
  std::atomic<bool> slowEntered{false};
  server.handler = SlowAtTheGate(gate, slowEntered);
  auto channel = server.Connect();
  std::string slowReply;
  std::thread slow([&] { slowReply = Body(channel->Dispatch(Message("slow"))); });
  ASSERT_TRUE(WaitFor([&] { return slowEntered.load(); }));
  EXPECT_EQ(Body(channel->Dispatch(Message("fast"))), "echo:fast");
  EXPECT_EQ(server.Listener()->ConnectionCount(), 1u);
  gate.Open();
  slow.join();
  EXPECT_EQ(slowReply, "echo:slow");
}

TEST(SuperTCPChannel, EventsArePushedToTheBoundClientPlainAndSealed) {
  for (const std::string pass : {"", "event pass"}) {
    LoopbackServer server(Kind::SuperTCP, pass);
    const TROClientID client = kivo::channels::HeaderClientID(Message("", 0x5A));
    server.handler = [&](const TROServerRequest& r) {
      TROServerReply reply;
      reply.message = Message("ok");
      reply.bindClient = kivo::channels::HeaderClientID(r.message);
      return reply;
    };
    TROAESEncryptionEnvelope envelope("CorvantaStrongEncryption", pass.empty() ? "x" : pass);
    auto channel = std::make_unique<TROSuperTCPChannel>();
    channel->SetPort(server.Port());
    if (!pass.empty()) channel->SetEnvelope(&envelope);
    EventLog log;
    channel->SetOnEvent([&](std::string e) { log.Add(std::move(e)); });

    EXPECT_FALSE(server.Listener()->PushEvent(client, "early")) << "nobody bound yet";
    channel->Dispatch(Message("hello", 0x5A));
    EXPECT_TRUE(server.Listener()->PushEvent(client, Message("event one", 0x5A)));
    EXPECT_TRUE(server.Listener()->PushEvent(client, Message("event two", 0x5A)));
    EXPECT_FALSE(server.Listener()->PushEvent(kivo::channels::HeaderClientID(Message("", 1)), "x"));
    ASSERT_TRUE(WaitFor([&] { return log.Count() == 2; }));
    std::lock_guard l(log.m);
    EXPECT_EQ(Body(log.events[0]), "event one");
    EXPECT_EQ(Body(log.events[1]), "event two");
  }
}

// A caller reads the connection while its call is under way, the channel's own thread while no
// call is: an event that comes just before a reply, and one that comes when the program makes no
// calls, both arrive, in order.
TEST(SuperTCPChannel, EventsArriveDuringACallAndWhileNoCallIsMade) {
  LoopbackServer server(Kind::SuperTCP);
  const TROClientID client = kivo::channels::HeaderClientID(Message("", 0x5A));
  server.handler = [&](const TROServerRequest& r) {
    if (Body(r.message) == "push") server.Listener()->PushEvent(client, Message("during", 0x5A));
    TROServerReply reply;
    reply.message = Message("ok");
    reply.bindClient = kivo::channels::HeaderClientID(r.message);
    return reply;
  };
  auto channel = std::make_unique<TROSuperTCPChannel>();
  channel->SetPort(server.Port());
  EventLog log;
  channel->SetOnEvent([&](std::string e) { log.Add(std::move(e)); });
  channel->Dispatch(Message("bind", 0x5A));
  EXPECT_EQ(Body(channel->Dispatch(Message("push", 0x5A))), "ok");
  ASSERT_TRUE(WaitFor([&] { return log.Count() == 1; }));
  EXPECT_TRUE(server.Listener()->PushEvent(client, Message("quiet", 0x5A)));
  ASSERT_TRUE(WaitFor([&] { return log.Count() == 2; }));
  std::lock_guard l(log.m);
  EXPECT_EQ(Body(log.events[0]), "during");
  EXPECT_EQ(Body(log.events[1]), "quiet");
}

// Calls in a run leave the connection out of the channel's thread's watch between them; once the
// run has ended the thread watches it again: an event and the server's close that come when no
// call is made after a run of calls are both seen.
TEST(SuperTCPChannel, AfterARunOfCallsEventsAndTheServersCloseAreStillSeen) {
  LoopbackServer server(Kind::SuperTCP);
  const TROClientID client = kivo::channels::HeaderClientID(Message("", 0x5A));
  server.handler = [&](const TROServerRequest& r) {
    TROServerReply reply;
    reply.message = Message("ok");
    reply.bindClient = kivo::channels::HeaderClientID(r.message);
    return reply;
  };
  TROSuperTCPChannel channel;
  channel.SetPort(server.Port());
  EventLog log;
  channel.SetOnEvent([&](std::string e) { log.Add(std::move(e)); });
  for (int i = 0; i < 200; ++i) EXPECT_EQ(Body(channel.Dispatch(Message("run", 0x5A))), "ok");
  EXPECT_TRUE(server.Listener()->PushEvent(client, Message("after the run", 0x5A)));
  ASSERT_TRUE(WaitFor([&] { return log.Count() == 1; }));
  for (int i = 0; i < 200; ++i) EXPECT_EQ(Body(channel.Dispatch(Message("run", 0x5A))), "ok");
  server.Listener()->DropConnections();
  EXPECT_TRUE(WaitFor([&] { return !channel.Connected(); }));
}

TEST(SuperTCPChannel, RequestTimeOutFailsTheCallAndTheLateReplyIsDropped) {
  LoopbackServer server(Kind::SuperTCP);
  Gate gate;
  server.handler = [&](const TROServerRequest& r) {
    if (Body(r.message) == "slow") gate.Wait();
    TROServerReply reply;
    reply.message = Message("echo:" + Body(r.message));
    return reply;
  };
  auto channel = std::make_unique<TROSuperTCPChannel>();
  channel->SetPort(server.Port());
  EXPECT_EQ(channel->RequestTimeout(), std::chrono::milliseconds(600000));
  channel->SetRequestTimeout(std::chrono::milliseconds(200));
  EXPECT_THROW(channel->Dispatch(Message("slow")), EROTimeout);
  gate.Open();
  channel->SetRequestTimeout(std::chrono::seconds(30));
  EXPECT_EQ(Body(channel->Dispatch(Message("next"))), "echo:next");
}

TEST(SuperTCPChannel, AnActiveChannelReconnectsByItselfAfterTheServerReturns) {
  auto server = std::make_unique<LoopbackServer>(Kind::SuperTCP);
  const int port = server->Port();
  TROSuperTCPChannel channel;
  channel.SetPort(port);
  std::atomic<int> connects{0};
  channel.SetOnConnected([&] { ++connects; });
  channel.SetActive(true);
  ASSERT_TRUE(WaitFor([&] { return connects == 1 && channel.Connected(); }));
  server.reset();
  ASSERT_TRUE(WaitFor([&] { return !channel.Connected(); }));
  server = std::make_unique<LoopbackServer>(Kind::SuperTCP, "", port);
  ASSERT_TRUE(WaitFor([&] { return connects == 2 && channel.Connected(); }));
  channel.SetActive(false);
  ASSERT_TRUE(WaitFor([&] { return !channel.Connected(); }));
  EXPECT_EQ(server->Listener()->ConnectionCount() <= 1, true);
}

TEST(SuperTCPChannel, CallsInFlightWhenTheConnectionDropsFailAtOnce) {
  LoopbackServer server(Kind::SuperTCP);
  Gate gate;
  std::atomic<int> entered{0};
  server.handler = [&](const TROServerRequest&) {
    ++entered;
    gate.Wait();
    TROServerReply reply;
    reply.message = Message("late");
    return reply;
  };
  auto channel = server.Connect();
  std::atomic<int> failed{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i)
    callers.emplace_back([&] {
      try {
        channel->Dispatch(Message("x"));
      } catch (const EROTransportError&) {
        ++failed;
      }
    });
  ASSERT_TRUE(WaitFor([&] { return entered == 3; }));
  server.Listener()->DropConnections();
  for (auto& t : callers) t.join();
  EXPECT_EQ(failed, 3);
  gate.Open();
}

// A call whose request cannot be written (the server reset the connection) fails, and the
// connection it found broken is never handed to the next call: that one gets a new connection,
// also while the channel's own thread is busy and has not yet ended the broken one. Before, every
// call that came in the meantime failed on the broken connection too ("Broken pipe").
TEST(SuperTCPChannel, AConnectionFoundBrokenIsNeverHandedToTheNextCall) {
  // A listening socket of the test's own for the first connection, which it resets.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);

  Gate gate;
  std::atomic<bool> inHandler{false};
  TROSuperTCPChannel channel;
  channel.SetPort(port);
  SetCallLimit(channel, testsupport::Scaled(std::chrono::seconds(10)));
  // The channel's thread is held in the event handler until the gate opens.
  channel.SetOnEvent([&](std::string) {
    inHandler = true;
    gate.Wait();
  });
  channel.SetActive(true);
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(testsupport::Scaled(std::chrono::seconds(20)).count())),
            1);
  const int first = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(first, 0);
  ::close(listener);
  const std::string greeting = EncodeSuperTCPFrame(TFrameKind::Hello, 0, kSuperTCPHello) +
                               EncodeSuperTCPFrame(TFrameKind::Event, 0, Message("event"));
  ASSERT_EQ(::send(first, greeting.data(), greeting.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(greeting.size()));
  ASSERT_TRUE(WaitFor([&] { return inHandler.load(); }));
  // Reset, not closed: the client's next write fails at once.
  const linger reset{1, 0};
  ::setsockopt(first, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(first);
  LoopbackServer server(Kind::SuperTCP, "", port);

  EXPECT_THROW(channel.Dispatch(Message("on the reset connection")), EROTransportError);
  // The next call waits for a new connection, which the channel's thread makes only once it is
  // free again: with a short connect limit it times out (it must not fail on the broken one).
  channel.SetConnectTimeout(std::chrono::milliseconds(100));
  try {
    channel.Dispatch(Message("while the channel's thread is held"));
    ADD_FAILURE() << "answered without a connection";
  } catch (const EROTimeout&) {
  } catch (const std::exception& e) {
    ADD_FAILURE() << "failed on the broken connection: " << e.what();
  }
  gate.Open();
  SetCallLimit(channel, testsupport::Scaled(std::chrono::seconds(10)));
  EXPECT_EQ(Body(channel.Dispatch(Message("next"))), "echo:next");
  channel.SetActive(false);
}

// A call whose connection is lost between sending its request and reading the reply (the channel
// deactivated meanwhile) hands the reading back, so the lost connection is closed and the channel
// can end: before, such a call kept the reading for ever and the channel's end waited on it. The
// window is narrow, so many calls race many deactivations; in a child, so a hang is a failure.
TEST(SuperTCPChannel, ACallWhoseConnectionIsLostBeforeItReadsLetsTheChannelEnd) {
  const int code = testsupport::RunInChild(
      [] {
        LoopbackServer server(Kind::SuperTCP);
        for (int round = 0; round < 100; ++round) {
          auto channel = std::make_unique<TROSuperTCPChannel>();
          channel->SetPort(server.Port());
          channel->SetActive(true);
          std::atomic<bool> done{false};
          std::vector<std::thread> callers;
          for (int i = 0; i < 2; ++i)
            callers.emplace_back([&] {
              while (!done) {
                try {
                  channel->Dispatch(Message("x"));
                } catch (const std::exception&) {
                }
              }
            });
          for (int k = 0; k < 50; ++k) {
            channel->SetActive(false);
            channel->SetActive(true);
            std::this_thread::yield();
          }
          done = true;
          for (auto& t : callers) t.join();
          channel.reset();  // ends the channel's thread, which a kept reading held up
        }
        return 0;
      },
      testsupport::Scaled(std::chrono::seconds(60)));
  EXPECT_EQ(code, 0) << "the channel did not end (-1: it hung)";
}

}  // namespace
