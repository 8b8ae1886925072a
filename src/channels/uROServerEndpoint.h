#pragma once
// The server side of the channels: what a listener hands a whole request message to, and the
// AES envelope on that side.
//
// A listener (TROTCPServer for TCP and SuperTCP, TROHTTPServer) reads a request, passes it to
// TROServerEndpoint::Process on a worker thread and sends back what that answers. With a
// passphrase set, Process opens every request before the handler sees it and seals every reply;
// a request that is plain or cannot be opened is refused with a plain exception reply, so that
// the client gets a clear error and the handler never sees it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "channels/uROAESEncryptionEnvelope.h"
#include "channels/uROChannelTypes.h"

namespace kivo::channels {

struct TROServerRequest {
  std::string message;           // the opened request message
  std::string channel;           // "HTTP", "TCP" or "SuperTCP"
  std::uint64_t connection = 0;  // the listener's number of the connection; 0 for HTTP
  std::string peer;              // "127.0.0.1:54321"
};

struct TROServerReply {
  std::string message;
  // Fault for tests: send the first half of the reply, then close the connection.
  bool cutMidReply = false;
  // SuperTCP: from now on push the events of this client on this connection. The handler sets it
  // to the request's client ID, and only for a client it has accepted (one holding a session). On
  // every listener it also marks the call as one of a session: at the connection limit, the
  // connection that has gone the longest without such a call makes room for a newcomer.
  std::optional<TROClientID> bindClient;
};

using TROServerHandler = std::function<TROServerReply(const TROServerRequest&)>;

// Builds the plain exception reply that refuses a request: (request, English reason) -> message.
using TRORefusalBuilder = std::function<std::string(std::string_view, const std::string&)>;

class TROServerEndpoint final {
 public:
  explicit TROServerEndpoint(TROServerHandler handler);

  // An empty passphrase switches the envelope off. Set before the listeners start.
  void SetEnvelope(std::string marker, std::string_view passphrase);
  bool Encrypted() const { return envelope_ != nullptr; }
  // The envelope, or nullptr when it is off: for its replay memory.
  TROAESEncryptionEnvelope* Envelope() const { return envelope_.get(); }
  void SetRefusalBuilder(TRORefusalBuilder builder) { refusal_ = std::move(builder); }
  void SetMaxMessageSize(std::size_t bytes) { maxMessageSize_ = bytes; }
  // What a listener may read for one request: the message limit plus the envelope's overhead.
  std::size_t WireLimit() const;

  // Opens, handles and seals one request. Exceptions of the handler pass through.
  TROServerReply Process(TROServerRequest request) const;
  // Seals an event message for pushing (unchanged without envelope).
  std::string SealEvent(std::string_view message) const;

  // The default refusal, an exception reply as docs/wire.md gives it: the header with message
  // type 0x01 and the request's client ID, the request's three names when they can be read (else
  // empty), the class name "EROException" and the reason.
  static std::string MinimalExceptionReply(std::string_view request, const std::string& reason);

 private:
  TROServerHandler handler_;
  TRORefusalBuilder refusal_ = &MinimalExceptionReply;
  std::unique_ptr<TROAESEncryptionEnvelope> envelope_;
  std::size_t maxMessageSize_ = channels::kDefaultMaxMessageSize;
};

}  // namespace kivo::channels
