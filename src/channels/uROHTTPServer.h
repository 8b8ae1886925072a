#pragma once
// The server-side HTTP listener, for the stand-in server and tests: every POST to the path is a
// request message, answered with status 200 and the reply as "application/octet-stream". Bodies
// over the endpoint's limit are refused with 413 before the handler sees them.
#include <memory>
#include <string>

#include "channels/uROServerEndpoint.h"
#include "channels/uROTCPServer.h"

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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
