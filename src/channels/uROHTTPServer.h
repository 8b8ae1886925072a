#pragma once
// The server-side HTTP listener, for the stand-in server and tests: every POST to the path is a
// request message, answered with status 200 and the reply as "application/octet-stream".
// Requests are refused as soon as their head is read: 413 for a body over the endpoint's limit,
// 404 for another path, 405 for another method, 411 without a Content-Length; a handler that
// fails gets 500 and a request not complete in time 408. Connections are kept alive between
// requests without holding a thread. Time-outs and the connection limit: see
// channels/uROListener.h.
#include <memory>
#include <string>

#include "channels/uROListener.h"
#include "channels/uROServerEndpoint.h"

namespace kivo::channels {

class TROHTTPServer final {
 public:
  // The endpoint is borrowed and must outlive the listener.
  TROHTTPServer(const TROServerEndpoint& endpoint, TROServerOptions options = {},
                std::string path = "/BIN");
  ~TROHTTPServer();
  TROHTTPServer(const TROHTTPServer&) = delete;
  TROHTTPServer& operator=(const TROHTTPServer&) = delete;

  void Start();
  void Stop();
  int Port() const;
  // "http://127.0.0.1:<port>/BIN"
  std::string URL() const;
  std::size_t ConnectionCount() const;

 private:
  std::string path_;
  std::unique_ptr<channels::TListener> listener_;
};

}  // namespace kivo::channels
