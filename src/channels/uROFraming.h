#pragma once
// Framing of messages on the TCP and SuperTCP channels (docs/wire.md, "Channels").
//
// TCP:      u32 little-endian length | message
// SuperTCP: u32 little-endian payload length | u8 kind | u32 little-endian request ID | payload
//
// TFrameReader is the one place where frames are read from the network, on both the client and
// the server side: it takes bytes as they arrive, in pieces of any size, checks every length
// against the limit before it reserves memory, and hands out whole frames.
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "channels/uROChannelTypes.h"

namespace kivo::channels {

enum class TFraming { TCP, SuperTCP };

enum class TFrameKind : std::uint8_t {
  Hello = 1,    // first frame each way; payload kSuperTCPHello
  Request = 2,  // a message from client to server; the ID pairs it with its reply
  Reply = 3,    // the answer to the request with the same ID
  Event = 4,    // an event message pushed by the server; ID 0
  Ping = 5,     // keep-alive; answered by Pong with the same ID
  Pong = 6,
  Error = 7,  // the server could not handle the request with this ID; payload: English text
};

constexpr std::string_view kSuperTCPHello = "CVFX-SUPERTCP/1";
constexpr std::size_t kTCPHeaderSize = 4;
constexpr std::size_t kSuperTCPHeaderSize = 9;

struct TFrame {
  TFrameKind kind = TFrameKind::Request;  // always Request for TCP frames
  std::uint32_t id = 0;
  std::string payload;
};

std::string EncodeTCPFrame(std::string_view message);
std::string EncodeSuperTCPFrame(TFrameKind kind, std::uint32_t id, std::string_view payload);
// Only the header of a frame, so that a payload can be sent after it without being copied.
std::string EncodeTCPHeader(std::size_t payloadSize);

// After a write of several pieces (writev, sendmsg) that took `sent` bytes: moves `next` past the
// pieces written whole and into the one written in part; `count` is what is left to write.
void SkipWritten(iovec*& next, int& count, std::size_t sent);
std::string EncodeSuperTCPHeader(TFrameKind kind, std::uint32_t id, std::size_t payloadSize);

class TFrameReader {
 public:
  TFrameReader(TFraming framing, std::size_t maxPayload);

  // Adds bytes and calls onFrame for every frame they complete, in order. A length over the
  // limit or an unknown kind raises EROTransportError; the reader is then unusable (the
  // connection must be closed).
  void Feed(const char* data, std::size_t size, const std::function<void(TFrame&&)>& onFrame);

  // True when no part of a frame is waiting for more bytes.
  bool Idle() const { return header_.empty() && !inBody_; }

 private:
  std::size_t HeaderSize() const;
  void ParseHeader();

  TFraming framing_;
  std::size_t maxPayload_;
  std::string header_;
  bool inBody_ = false;
  std::size_t bodyLeft_ = 0;
  TFrame current_;
};

}  // namespace kivo::channels
