#pragma once
// The server-side listener of the TCP and SuperTCP framings, for the stand-in server and tests.
//
// Requests are read without pinning a thread and handled on a pool of threads, so a slow call
// holds up neither other connections nor, on SuperTCP, other calls of its connection. Each
// connection has at most a bounded number of requests in flight (1 on TCP, where replies keep
// the order of the requests); beyond that the listener stops reading from it. Time-outs and the
// connection limit: see channels/uROListener.h.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "channels/uROFraming.h"
#include "channels/uROListener.h"
#include "channels/uROServerEndpoint.h"

namespace kivo::channels {

class TROTCPServer final {
 public:
  // The endpoint is borrowed and must outlive the listener.
  TROTCPServer(const TROServerEndpoint& endpoint, channels::TFraming framing,
               TROServerOptions options = {});
  ~TROTCPServer();
  TROTCPServer(const TROTCPServer&) = delete;
  TROTCPServer& operator=(const TROTCPServer&) = delete;

  // Binds and starts listening; raises EROTransportError when the port cannot be bound.
  void Start();
  // Closes the listener and every connection at once, then waits for running handlers.
  void Stop();
  int Port() const;

  // SuperTCP: pushes an event message to every connection bound to the client (sealed by the
  // endpoint). Answers False when no connection is bound to it, so the caller can keep the event
  // for polling.
  bool PushEvent(const TROClientID& client, std::string_view message);
  // Fault for tests: closes every open connection now (the listener keeps accepting).
  void DropConnections();
  std::size_t ConnectionCount() const;

 private:
  std::unique_ptr<channels::TListener> listener_;
};

}  // namespace kivo::channels
