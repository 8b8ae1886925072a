/*
 * Runs each request through the optional AES envelope and the handler: Process opens the request,
 * calls the handler and seals its reply, while a request that cannot be opened gets a refusal
 * built by refusal_ instead. SetEnvelope is meant to be called before the listeners start, since
 * Process and WireLimit read envelope_ without a lock.
 */
#include "channels/uROServerEndpoint.h"

#include "foundation/uKIVOLogger.h"

namespace kivo::channels {

using namespace kivo::foundation;

TROServerEndpoint::TROServerEndpoint(TROServerHandler handler) : handler_(std::move(handler)) {}

void TROServerEndpoint::SetEnvelope(std::string marker, std::string_view passphrase) {
  if (passphrase.empty()) {
    envelope_.reset();
    return;
  }
  envelope_ = std::make_unique<TROAESEncryptionEnvelope>(std::move(marker), passphrase);
}

std::size_t TROServerEndpoint::WireLimit() const {
  if (!envelope_) return maxMessageSize_;
  return maxMessageSize_ + envelope_->Overhead();
}

TROServerReply TROServerEndpoint::Process(TROServerRequest request) const {
  if (!envelope_) return handler_(request);
  try {
    // If Unwrap throws, request.message keeps the bytes as they came, so the refusal reads the
    // client ID and names from the sealed message.
    request.message = envelope_->Unwrap(request.message);
  } catch (const EROEnvelopeError& e) {
    KIVOLog().SendError(std::string("Request from ") + request.peer + " refused: " + e.what());
    TROServerReply refused;
    refused.message = refusal_(request.message, e.what());
    return refused;
  }
  TROServerReply reply = handler_(request);
  reply.message = envelope_->Wrap(reply.message);
  return reply;
}

std::string TROServerEndpoint::SealEvent(std::string_view message) const {
  return envelope_ ? envelope_->Wrap(message) : std::string(message);
}

std::string TROServerEndpoint::MinimalExceptionReply(std::string_view request,
                                                     const std::string& reason) {
  auto putString = [](std::string& out, std::string_view text) {
    const auto n = static_cast<std::uint32_t>(text.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    out.append(text);
  };
  std::string out("RO107", 5);
  out.push_back('\0');  // not compressed
  out.push_back(static_cast<char>(kMessageTypeException));
  out.append(5, '\0');  // reserved, user data
  const TROClientID id = HeaderClientID(request);
  out.append(reinterpret_cast<const char*>(id.data()), id.size());
  // The request's three names when it is a plain, uncompressed message that holds them.
  std::string names;
  // Byte 5 is the compression flag, so names are parsed only from uncompressed messages.
  if (LooksLikePlainMessage(request) && request[5] == 0) {
    std::size_t pos = kHeaderSize;
    for (int i = 0; i < 3; ++i) {
      // Each name is a 32-bit little-endian length and then its bytes; a length over 1024, or one
      // running past the end, stops the parse. For example, three one-byte names move pos by 5
      // each.
      if (request.size() - pos < 4) break;
      std::uint32_t n = 0;
      for (int b = 3; b >= 0; --b) n = (n << 8) | static_cast<std::uint8_t>(request[pos + b]);
      if (n > 1024 || request.size() - pos - 4 < n) break;
      putString(names, request.substr(pos + 4, n));
      pos += 4 + n;
      // The names are appended only once all three were read, so a partial set is dropped.
      if (i == 2) out += names;
    }
  }
  // Nothing followed the header, so three empty names take the place of the request's names.
  if (out.size() == kHeaderSize)
    for (int i = 0; i < 3; ++i) putString(out, {});
  putString(out, "EROException");
  putString(out, reason);
  return out;
}

}  // namespace kivo::channels
