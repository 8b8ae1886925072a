#pragma once
// The one interface of the HTTP, TCP and SuperTCP channels: send a whole request message, get
// the whole reply message back.
//
// Every channel lets several threads call Dispatch at the same time; each call gets its own
// reply. A failed call raises EROTransportError (or EROTimeout) naming the endpoint; the channel
// stays usable and the next call opens a new connection where the old one broke.
//
// An AES envelope may be attached: requests are then sealed before they leave and replies opened
// before they are handed back; a reply that cannot be opened raises EROEnvelopeError.
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "channels/uROAESEncryptionEnvelope.h"
#include "channels/uROChannelTypes.h"

namespace kivo::channels {

class TROTransportChannel;

// Called when the server refused a call for want of a session. The handler may log in again and
// set aRetry to have the call sent once more; left False, the call fails with the refusal.
using TROLoginNeededEvent = std::function<void(TROTransportChannel& sender,
                                               const std::exception& anException, bool& aRetry)>;

class TROTransportChannel : public remoting::IROTransportChannel {
 public:
  ~TROTransportChannel() override = default;
  TROTransportChannel(const TROTransportChannel&) = delete;
  TROTransportChannel& operator=(const TROTransportChannel&) = delete;

  // Sends the request and answers the reply; raises on transport and envelope failures. A reply
  // that refuses the call for want of a session (EROSessionNotFound) first goes to the
  // login-needed handler; when it asks for a retry the request is sent again (at most
  // kMaxLoginRetries times), otherwise the refusal is answered for the caller to raise.
  remoting::TROBytes Dispatch(std::span<const std::uint8_t> request) override;
  static constexpr int kMaxLoginRetries = 3;
  // The same over byte strings, which the channels use inside.
  std::string Dispatch(std::string_view request);

  // The envelope is borrowed and must outlive the channel; nullptr removes it.
  void SetEnvelope(const TROAESEncryptionEnvelope* envelope) { envelope_.store(envelope); }
  const TROAESEncryptionEnvelope* Envelope() const { return envelope_.load(); }

  // Largest reply accepted (default 64 MiB); a larger one fails the call before it is read.
  void SetMaxMessageSize(std::size_t bytes) { maxMessageSize_.store(bytes); }
  std::size_t MaxMessageSize() const { return maxMessageSize_.load(); }

  // Login-needed handler; see TROLoginNeededEvent. Set before calls start.
  void SetOnLoginNeeded(TROLoginNeededEvent handler) { onLoginNeeded_ = std::move(handler); }
  // Runs the handler for a session refusal and answers its retry flag (False without handler).
  bool LoginNeeded(const std::exception& refusal);

  // A short description for logs and errors: "HTTP http://...", "TCP 127.0.0.1:8090".
  virtual std::string Describe() const = 0;

  // Ends every call in flight at once and refuses every later one with EROTransportError, for a
  // stop that must not wait out a server that stopped answering. There is no way back. Any thread
  // may call it, also while another thread is inside Dispatch.
  void Abort();
  bool Aborted() const { return aborted_.load(); }

 protected:
  TROTransportChannel() = default;
  // Moves one (possibly sealed) message and answers the (possibly sealed) reply.
  virtual std::string DoDispatch(std::string_view request) = 0;
  // The reply limit plus what the envelope adds, for the framing.
  std::size_t WireLimit() const;
  // Ends the calls in flight; Abort calls it once, after Aborted() has become true.
  virtual void AbortCalls() {}

 private:
  bool LoginNeededFor(const remoting::TROBytes& reply);

  std::atomic<const TROAESEncryptionEnvelope*> envelope_{nullptr};
  std::atomic<std::size_t> maxMessageSize_{channels::kDefaultMaxMessageSize};
  TROLoginNeededEvent onLoginNeeded_;
  std::atomic<bool> aborted_{false};
};

// Opens a sealed reply. A plain exception reply to a sealed request means that the server could
// not open the request (another passphrase, or a server without the envelope) and is reported as
// such; the reply itself is not trusted.
std::string OpenReply(const TROAESEncryptionEnvelope& envelope, std::string_view reply);

}  // namespace kivo::channels
