#include "uROTransportChannel.h"

namespace kivo::channels {

std::string OpenReply(const TROAESEncryptionEnvelope& envelope, std::string_view reply) {
  if (!envelope.IsEnveloped(reply) && LooksLikePlainMessage(reply) &&
      static_cast<std::uint8_t>(reply[kHeaderMessageTypeOffset]) == kMessageTypeException)
    throw EROEnvelopeError(
        "The server refused the encrypted request: wrong passphrase, or the server does not use "
        "the AES envelope");
  return envelope.Unwrap(reply);
}

}  // namespace kivo::channels

std::string TROTransportChannel::Dispatch(std::string_view request) {
  const TROAESEncryptionEnvelope* envelope = envelope_.load();
  if (!envelope) return DoDispatch(request);
  const std::string reply = DoDispatch(envelope->Wrap(request));
  return kivo::channels::OpenReply(*envelope, reply);
}

TROBytes TROTransportChannel::Dispatch(std::span<const std::uint8_t> request) {
  const std::string reply =
      Dispatch(std::string_view(reinterpret_cast<const char*>(request.data()), request.size()));
  return TROBytes(reply.begin(), reply.end());
}

bool TROTransportChannel::LoginNeeded(const std::exception& refusal) {
  bool retry = false;
  if (onLoginNeeded_) onLoginNeeded_(*this, refusal, retry);
  return retry;
}

std::size_t TROTransportChannel::WireLimit() const {
  const TROAESEncryptionEnvelope* envelope = envelope_.load();
  std::size_t limit = maxMessageSize_.load();
  if (envelope)
    limit += envelope->EnvelopeMarker().size() + TROAESEncryptionEnvelope::kIVSize +
             TROAESEncryptionEnvelope::kTagSize;
  return limit;
}
