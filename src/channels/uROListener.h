#pragma once
// The engine under the server-side listeners (TROTCPServer for TCP and SuperTCP, TROHTTPServer):
// accepts connections, reads requests, hands them to the endpoint and writes the replies back.
//
// It faces the network, so no peer may stall it or anyone else:
// - Reading never pins a thread: every socket is read asynchronously, and a connection between
//   requests (an idle keep-alive or TCP connection) costs no thread at all.
// - A request that has begun must deliver more bytes within the read time-out and be whole
//   within the request time-out; a connection with nothing under way is closed after the idle
//   time-out; a reply the peer does not take within the write time-out closes the connection.
// - At the connection limit a newcomer is let in at once: the connection idle the longest makes
//   room for it (one that has made calls counts as idle as soon as its calls are answered), else
//   the one whose request has been incomplete the longest while its bytes arrive slower than the
//   rate floor (a trickler), else the one that has held its place the longest without a call of
//   its own session (a call whose reply binds the client, TROServerReply::bindClient), so that
//   peers which keep every connection busy with pings or small calls shut no newcomer out; a
//   connection counts for this after a second in that state. A request whose bytes keep arriving
//   at a useful rate, and a call under way, are never cut for a newcomer. Only when every
//   connection has a call under way, a request arriving at a useful rate, or has just begun does
//   the listener stop accepting (newcomers wait in the system's backlog) until one closes.
// - Every request that was read whole is answered, also when the bytes after it break the
//   framing; the connection is closed after the answers. HTTP refusals (404, 405, 411, 413, ...)
//   are answered as soon as the request head is read, then the connection is closed.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "channels/uROChannelTypes.h"
#include "channels/uROServerEndpoint.h"

namespace kivo::channels {

struct TROServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0 picks a free port; Port() tells which
  std::size_t maxConnections = 256;
  std::size_t workerThreads = 8;
  std::size_t maxInFlightPerConnection = 32;  // SuperTCP
  std::chrono::milliseconds readTimeout{10000};
  // Short: a peer that trickles its request holds a connection no longer than this.
  std::chrono::milliseconds requestTimeout{20000};
  // Longer than the SuperTCP client's ping interval (30 s).
  std::chrono::milliseconds idleTimeout{90000};
  std::chrono::milliseconds writeTimeout{30000};
  // At the connection limit, an incomplete request whose bytes arrived slower than this over the
  // last one to two seconds may be cut for a newcomer; a faster one is left to finish within the
  // time-outs. 16 KiB/s: a slow line sends a fax's 64 KiB chunk in a few seconds, while a peer
  // that holds a connection above it pays for every second in bandwidth.
  std::size_t minRequestBytesPerSecond = 16 * 1024;
};

enum class TListenerProtocol { TCP, SuperTCP, HTTP };

class TListener final {
 public:
  // The endpoint is borrowed and must outlive the listener. httpPath: the one path HTTP serves.
  TListener(const TROServerEndpoint& endpoint, TListenerProtocol protocol, TROServerOptions options,
            std::string httpPath = "/BIN");
  ~TListener();
  TListener(const TListener&) = delete;
  TListener& operator=(const TListener&) = delete;

  void Start();
  void Stop();
  int Port() const;
  const TROServerOptions& Options() const;

  bool PushEvent(const TROClientID& client, std::string_view message);
  void DropConnections();
  std::size_t ConnectionCount() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kivo::channels
