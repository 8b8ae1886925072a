#pragma once
// The envelope of the binary message (docs/wire.md): the 28-byte header, the library, service
// and operation names, then the body; exception replies and event messages. All envelope code
// is here, so that a detail can change in one place.
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>

#include "remoting/uROBinSerializer.h"
#include "remoting/uROTransport.h"
#include "remoting/uROTypes.h"

namespace kivo::remoting {

enum class TROMessageType : std::uint8_t {
  Message = 0x00,    // a request or its reply
  Exception = 0x01,  // an exception reply
  Event = 0x02,
  Poll = 0x80,
  PollReply = 0x81,
};

inline constexpr std::size_t kROHeaderSize = 28;
// Limits of the exception block of an exception reply.
inline constexpr std::size_t kROMaxExceptionClassName = 256;
inline constexpr std::size_t kROMaxExceptionMessage = 65536;

struct TROMessageNames {
  std::string Library;
  std::string Interface;  // service or sink name
  std::string Operation;  // operation or event name
  friend bool operator==(const TROMessageNames&, const TROMessageNames&) = default;
};

// Builds one message: the header and names at construction, then the body through Body().
class TROMessageBuilder {
 public:
  TROMessageBuilder(TROMessageType Type, const TROGuid& ClientID, const TROMessageNames& Names);
  TROBinaryWriter& Body() { return writer_; }
  // The finished message; with Compress the part after the header becomes one zlib stream.
  TROBytes Finish(bool Compress = false);

 private:
  TROBytes buf_;
  TROBinaryWriter writer_;
};

// A message taken apart. Body points into the bytes given to DecodeMessage, or into Inflated
// for a compressed message; both must stay alive while the body is read.
struct TRODecodedMessage {
  TROMessageType Type = TROMessageType::Message;
  bool Compressed = false;
  TROGuid ClientID;
  TROMessageNames Names;
  TROBytes Inflated;
  std::span<const std::uint8_t> Body;
};

// Checks the header and the size limit, inflates a compressed message (never beyond the limit)
// and reads the names. Throws EROStreamError with the texts of docs/wire.md.
TRODecodedMessage DecodeMessage(std::span<const std::uint8_t> Message,
                                const TROReaderLimits& Limits = {});
// The body would point into a temporary: keep the message bytes in a variable.
TRODecodedMessage DecodeMessage(TROBytes&& Message, const TROReaderLimits& Limits = {}) = delete;

// An exception reply for e: the class name and message of an EROException with its fields, or
// the class "Exception" and what() for any other exception.
TROBytes EncodeExceptionReply(const TROMessageNames& Names, const TROGuid& ClientID,
                              const std::exception& e, bool Compress = false);

// Reads the exception block of an exception reply's body and throws the re-created exception:
// a registered class with "An exception was raised on the server: %s", otherwise
// EROUnregisteredServerException.
[[noreturn]] void RaiseServerException(TROBinaryReader& Body);

// The message object of a client: its client ID (random, kept for the object's lifetime), its
// read limits and whether it compresses what it sends. Proxies and event writers borrow it.
class TROBinMessage {
 public:
  TROBinMessage() : clientID_(TROGuid::NewGuid()) {}
  const TROGuid& ClientID() const { return clientID_; }
  void SetClientID(const TROGuid& id) { clientID_ = id; }
  TROReaderLimits Limits;
  bool UseCompression = false;

 private:
  TROGuid clientID_;
};

}  // namespace kivo::remoting
