/*
 * Wraps one listener and forwards every call to it unchanged; the constructor picks the listener's
 * protocol from the framing, and the listener lives exactly as long as the server.
 */
#include "channels/uROTCPServer.h"

namespace kivo::channels {

// Any framing other than TFraming::TCP gives the SuperTCP protocol; the options are moved into the
// listener.
TROTCPServer::TROTCPServer(const TROServerEndpoint& endpoint, TFraming framing,
                           TROServerOptions options)
    : listener_(std::make_unique<TListener>(
          endpoint, framing == TFraming::TCP ? TListenerProtocol::TCP : TListenerProtocol::SuperTCP,
          std::move(options))) {}

TROTCPServer::~TROTCPServer() = default;

void TROTCPServer::Start() {
  listener_->Start();
}

void TROTCPServer::Stop() {
  listener_->Stop();
}

int TROTCPServer::Port() const {
  return listener_->Port();
}

bool TROTCPServer::PushEvent(const TROClientID& client, std::string_view message) {
  return listener_->PushEvent(client, message);
}

void TROTCPServer::DropConnections() {
  listener_->DropConnections();
}

std::size_t TROTCPServer::ConnectionCount() const {
  return listener_->ConnectionCount();
}

}  // namespace kivo::channels
