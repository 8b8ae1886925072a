#pragma once
// Types shared by the transport channels, the AES envelope and the server-side listeners.
//
// Channels move whole messages: a message is an opaque byte string (std::string used as a byte
// container), produced and read by the message layer above. Nothing here looks inside a message
// except the published 28-byte header (signature, message type, client ID) where a listener
// needs the sender's client ID.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "remoting/uROTransport.h"

namespace kivo::channels {

// A client ID: a GUID in its 16-byte binary form, as it travels in the message header.
using TROClientID = std::array<std::uint8_t, 16>;

// EROTransportError (uROTransport.h) is a transport failure: connection refused or lost,
// time-out, a peer that breaks the framing, an HTTP status other than 200. The message names what
// happened and where (host and port or URL).

// A request that got no reply within the channel's time limit.
class EROTimeout : public remoting::EROTransportError {
 public:
  using remoting::EROTransportError::EROTransportError;
};

// A message that the AES envelope cannot open (wrong passphrase, damaged or truncated message, a
// plain message where an enveloped one is required, or the other way round).
// It derives from the transport error because the call then has no usable reply.
class EROEnvelopeError : public remoting::EROTransportError {
 public:
  using remoting::EROTransportError::EROTransportError;
};

// Limits on what a peer can make us read. A message larger than MaxMessageSize is refused before
// anything is allocated for it.
constexpr std::size_t kDefaultMaxMessageSize = 64u * 1024u * 1024u;

// The published header: "RO10" and the sub-version "7", then compression, message type, three
// reserved bytes, the 16-bit user data word and the client ID.
constexpr std::size_t kHeaderSize = 28;
constexpr std::size_t kHeaderMessageTypeOffset = 6;
constexpr std::size_t kHeaderClientIDOffset = 12;
constexpr std::uint8_t kMessageTypeException = 0x01;

// True when the bytes start with the published signature "RO107" and hold a whole header.
bool LooksLikePlainMessage(std::string_view message) noexcept;

// The client ID of a message with a whole header; all zeros otherwise.
TROClientID HeaderClientID(std::string_view message) noexcept;

// "127.0.0.1:8090" and the like, for error messages.
std::string Endpoint(const std::string& host, int port);

}  // namespace kivo::channels
