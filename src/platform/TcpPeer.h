#pragma once
// Who can read what is sent on a connected TCP socket whose far end is on this machine, as the
// kernel's socket tables tell it (/proc/net/tcp and /proc/net/tcp6, in this network namespace).
//
// The far end of a connection to this machine is a socket of the same tables: the row whose
// local address is the connection's peer and whose remote address is the connection's own. Once
// a program has accepted the connection, that row's user is the accepting program's; before
// that (its inode is 0) the row belongs to the listening socket's queue, whose owner kernels
// either copy into the row or leave as 0, so the listening sockets on the peer's address and
// port (the address itself or a wildcard) are counted too. Read on a connected socket, the rows
// answer for the socket that holds this very connection, not for whatever listens on the port
// by the time of a check made before connecting.
#include <sys/types.h>

#include <vector>

namespace kivo::platform {

struct TTcpPeer {
  // The peer is a loopback address, one of this machine's interface addresses, or the socket's
  // own address.
  bool OnThisMachine = false;
  // The far end's socket was found in the tables (only looked for on this machine).
  bool Found = false;
  // The users whose sockets hold the far end, as above; empty unless found.
  std::vector<uid_t> Owners;
};

// Looks at the connected socket `fd`. Raises ESystemCallFailed when its addresses cannot be had
// or a table cannot be read; only a table that does not exist (tcp6 without IPv6) reads as
// empty.
TTcpPeer LookAtTcpPeer(int fd);

}  // namespace kivo::platform
