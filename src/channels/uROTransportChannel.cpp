/*
 * Holds the dispatch path the channels share: Dispatch refuses calls after Abort, seals the
 * request with the attached envelope, hands it to the subclass's DoDispatch and opens the reply.
 * The byte-span Dispatch adds the login retry loop, and WireLimit gives subclasses the reply limit
 * with the envelope's overhead included.
 */
#include "channels/uROTransportChannel.h"

#include "platform/AsciiText.h"
#include "remoting/uROBinMessage.h"
#include "remoting/uROException.h"

namespace kivo::channels {

using namespace kivo::remoting;

namespace {

// The reason a plain exception reply gives, for the error text only (the reply is not trusted):
// printable characters, cut short.
std::string StatedReason(std::string_view reply) {
  // Any decoding failure gives an empty reason, so a malformed reply cannot replace the refusal
  // message with an error of its own.
  try {
    const auto bytes = std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size());
    const TRODecodedMessage decoded = DecodeMessage(bytes);
    TROBinaryReader reader(decoded.Body);
    reader.ReadUTF8String("ClassName");
    std::string text = reader.ReadUTF8String("Message");
    if (text.size() > 200) text = text.substr(0, 200) + "...";
    for (char& c : text)
      if (platform::IsControlByte(c)) c = ' ';
    return text;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

std::string OpenReply(const TROAESEncryptionEnvelope& envelope, std::string_view reply) {
  // Only a reply that is not sealed, looks like a plain message and carries the exception type is
  // taken as the server failing to open the request; anything else goes to Unwrap.
  if (!envelope.IsEnveloped(reply) && LooksLikePlainMessage(reply) &&
      static_cast<std::uint8_t>(reply[kHeaderMessageTypeOffset]) == kMessageTypeException) {
    const std::string reason = StatedReason(reply);
    if (reason.starts_with(TROAESEncryptionEnvelope::kClockRefusal))
      throw EROEnvelopeError(
          "The server refused the encrypted request because the clocks of this machine and the "
          "server differ (the server said: " +
          reason + ")");
    throw EROEnvelopeError(
        "The server refused the encrypted request: wrong passphrase, or the server does not use "
        "the AES envelope" +
        (reason.empty() ? std::string() : " (the server said: " + reason + ")"));
  }
  return envelope.Unwrap(reply);
}

void TROTransportChannel::Abort() {
  // exchange lets only the first caller run AbortCalls; later calls find the flag already true.
  if (!aborted_.exchange(true)) AbortCalls();
}

std::string TROTransportChannel::Dispatch(std::string_view request) {
  if (aborted_.load()) throw EROTransportError(Describe() + ": the channel was shut down");
  // The envelope is loaded once, so sealing and opening use the same one even if SetEnvelope runs
  // meanwhile.
  const TROAESEncryptionEnvelope* envelope = envelope_.load();
  if (!envelope) return DoDispatch(request);
  const std::string reply = DoDispatch(envelope->Wrap(request));
  return channels::OpenReply(*envelope, reply);
}

TROBytes TROTransportChannel::Dispatch(std::span<const std::uint8_t> request) {
  const std::string_view bytes(reinterpret_cast<const char*>(request.data()), request.size());
  // With kMaxLoginRetries 3, attempts 0 to 3 allow up to four sends; the reply of the last one is
  // answered whatever it says.
  for (int attempt = 0;; ++attempt) {
    const std::string reply = Dispatch(bytes);
    TROBytes out(reply.begin(), reply.end());
    if (!onLoginNeeded_ || attempt >= kMaxLoginRetries || !LoginNeededFor(out)) return out;
  }
}

bool TROTransportChannel::LoginNeededFor(const TROBytes& reply) {
  // The type byte is checked first, so short or non-exception replies are never decoded.
  if (reply.size() <= channels::kHeaderMessageTypeOffset ||
      reply[channels::kHeaderMessageTypeOffset] != channels::kMessageTypeException)
    return false;
  try {
    const TRODecodedMessage decoded = DecodeMessage(reply);
    TROBinaryReader reader(decoded.Body);
    RaiseServerException(reader);
  } catch (const EROSessionNotFound& refusal) {
    return LoginNeeded(refusal);
  } catch (const std::exception&) {
    // Any other exception reply is the caller's to decode and raise.
  }
  return false;
}

bool TROTransportChannel::LoginNeeded(const std::exception& refusal) {
  bool retry = false;
  if (onLoginNeeded_) onLoginNeeded_(*this, refusal, retry);
  return retry;
}

std::size_t TROTransportChannel::WireLimit() const {
  const TROAESEncryptionEnvelope* envelope = envelope_.load();
  std::size_t limit = maxMessageSize_.load();
  // With the 64 MiB default and an overhead of, say, 32 bytes, frames of up to 67,108,896 bytes
  // are accepted.
  if (envelope) limit += envelope->Overhead();
  return limit;
}

}  // namespace kivo::channels
