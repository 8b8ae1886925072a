// A socket table that cannot be read never reads as a socket of root's, or as no socket: the
// look at a connection's far end raises with the reason. Only a table that is not there (tcp6
// on a machine without IPv6) reads as empty.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "CallFaults.h"
#include "platform/SystemCall.h"
#include "platform/TcpPeer.h"

namespace {

using namespace kivo;
using namespace kivo::platform;

// A listening socket on 127.0.0.1 of this test's user and a connection to it, accepted.
struct TLoopbackPair {
  TLoopbackPair() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(listener, 4), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), len), 0);
    accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(accepted, 0);
  }
  ~TLoopbackPair() {
    ::close(accepted);
    ::close(client);
    ::close(listener);
  }
  int listener = -1, client = -1, accepted = -1;
};

TEST(TcpPeerLook, ATableThatCannotBeReadRaisesAndOnlyAMissingOneIsEmpty) {
  TLoopbackPair pair;
  for (const int error : {EACCES, EMFILE, EIO}) {
    SCOPED_TRACE(ErrorText(error));
    callfaults::FailOpensOf("/proc/net/tcp", error);
    try {
      const auto peer = LookAtTcpPeer(pair.client);
      ADD_FAILURE() << "a table that could not be read answered " << peer.Owners.size()
                    << " owners";
    } catch (const ESystemCallFailed& e) {
      EXPECT_EQ(e.Call(), "open");
      EXPECT_EQ(e.Errno(), error);
      EXPECT_EQ(std::string(e.what()).rfind("Cannot read /proc/net/tcp: open failed: ", 0), 0u)
          << e.what();
    }
    callfaults::ClearFaults();
  }
  // No IPv6 table: the IPv4 connection is still found, with its owner.
  callfaults::FailOpensOf("/proc/net/tcp6", ENOENT);
  const auto peer = LookAtTcpPeer(pair.client);
  callfaults::ClearFaults();
  EXPECT_TRUE(peer.OnThisMachine);
  EXPECT_TRUE(peer.Found);
  EXPECT_EQ(peer.Owners, std::vector<uid_t>{::geteuid()});
  // With no table at all nothing is found, which never reads as found.
  callfaults::FailOpensOf("/proc/net/tcp*", ENOENT, 2);
  const auto none = LookAtTcpPeer(pair.client);
  callfaults::ClearFaults();
  EXPECT_TRUE(none.OnThisMachine);
  EXPECT_FALSE(none.Found);
  EXPECT_TRUE(none.Owners.empty());
}

}  // namespace
