/*
 * Serves an endpoint over HTTP by wrapping a listener in HTTP mode; each method forwards to it,
 * and the path is kept again to build the URL.
 */
#include "channels/uROHTTPServer.h"

namespace kivo::channels {

// path_ is declared before listener_, so it is copied from path before path is moved into the
// listener.
TROHTTPServer::TROHTTPServer(const TROServerEndpoint& endpoint, TROServerOptions options,
                             std::string path)
    : path_(path),
      listener_(std::make_unique<TListener>(endpoint, TListenerProtocol::HTTP, std::move(options),
                                            std::move(path))) {}

TROHTTPServer::~TROHTTPServer() = default;

void TROHTTPServer::Start() {
  listener_->Start();
}

void TROHTTPServer::Stop() {
  listener_->Stop();
}

int TROHTTPServer::Port() const {
  return listener_->Port();
}

// Port is 0 until Start has bound the socket, so the URL shows the real port only after Start.
std::string TROHTTPServer::URL() const {
  return "http://" + Endpoint(listener_->Options().host, Port()) + path_;
}

std::size_t TROHTTPServer::ConnectionCount() const {
  return listener_->ConnectionCount();
}

}  // namespace kivo::channels
