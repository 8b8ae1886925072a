/*
 * Frames whole messages for the TCP and SuperTCP channels and reassembles them from a byte stream.
 * Both framings begin with a 32-bit little-endian payload length; SuperTCP follows it with a kind
 * byte and a 32-bit id. TFrameReader is fed chunks of any size. It collects the header, checks the
 * length and kind, then collects the body and hands each whole frame to a callback, keeping
 * partial state between calls.
 */
#include "channels/uROFraming.h"

#include <algorithm>

namespace kivo::channels {

using namespace kivo::remoting;
namespace {

void PutU32(std::string& out, std::uint32_t v) {
  // Least significant byte first: 0x01020304 is written as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t GetU32(const char* p) {
  std::uint32_t v = 0;
  // Reads the four bytes from the last to the first, which inverts PutU32.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(p[i]);
  return v;
}

constexpr std::size_t kInitialReserve = 256 * 1024;

void CheckSize(std::size_t size) {
  // The length field has 32 bits; a larger size would be truncated by the casts that follow.
  if (size > UINT32_MAX) throw EROTransportError("Message too large for the channel framing");
}

}  // namespace

std::string EncodeTCPFrame(std::string_view message) {
  CheckSize(message.size());
  std::string out;
  out.reserve(kTCPHeaderSize + message.size());
  PutU32(out, static_cast<std::uint32_t>(message.size()));
  out.append(message);
  return out;
}

std::string EncodeSuperTCPFrame(TFrameKind kind, std::uint32_t id, std::string_view payload) {
  CheckSize(payload.size());
  std::string out;
  out.reserve(kSuperTCPHeaderSize + payload.size());
  PutU32(out, static_cast<std::uint32_t>(payload.size()));
  out.push_back(static_cast<char>(kind));
  PutU32(out, id);
  out.append(payload);
  return out;
}

std::string EncodeTCPHeader(std::size_t payloadSize) {
  CheckSize(payloadSize);
  std::string out;
  PutU32(out, static_cast<std::uint32_t>(payloadSize));
  return out;
}

std::string EncodeSuperTCPHeader(TFrameKind kind, std::uint32_t id, std::size_t payloadSize) {
  CheckSize(payloadSize);
  std::string out;
  PutU32(out, static_cast<std::uint32_t>(payloadSize));
  out.push_back(static_cast<char>(kind));
  PutU32(out, id);
  return out;
}

TFrameReader::TFrameReader(TFraming framing, std::size_t maxPayload)
    : framing_(framing), maxPayload_(maxPayload) {}

std::size_t TFrameReader::HeaderSize() const {
  return framing_ == TFraming::TCP ? kTCPHeaderSize : kSuperTCPHeaderSize;
}

void TFrameReader::ParseHeader() {
  const std::size_t length = GetU32(header_.data());
  if (length > maxPayload_)
    throw EROTransportError("Frame of " + std::to_string(length) + " bytes exceeds the limit of " +
                            std::to_string(maxPayload_) + " bytes");
  current_ = TFrame{};
  // Only SuperTCP headers carry the kind byte at offset 4 and the id at offset 5; kinds outside
  // the range from Hello to Error are refused.
  if (framing_ == TFraming::SuperTCP) {
    const auto kind = static_cast<std::uint8_t>(header_[4]);
    if (kind < static_cast<std::uint8_t>(TFrameKind::Hello) ||
        kind > static_cast<std::uint8_t>(TFrameKind::Error))
      throw EROTransportError("Unknown frame kind " + std::to_string(kind));
    current_.kind = static_cast<TFrameKind>(kind);
    current_.id = GetU32(header_.data() + 5);
  }
  // Memory follows the bytes that actually arrive, not the length a peer announces.
  current_.payload.reserve(std::min<std::size_t>(length, kInitialReserve));
  bodyLeft_ = length;
  inBody_ = true;
  header_.clear();
}

void TFrameReader::Feed(const char* data, std::size_t size,
                        const std::function<void(TFrame&&)>& onFrame) {
  // The second condition lets a zero-length frame be delivered even when its header used up the
  // whole chunk.
  while (size > 0 || (inBody_ && bodyLeft_ == 0)) {
    if (!inBody_) {
      const std::size_t take = std::min(size, HeaderSize() - header_.size());
      header_.append(data, take);
      data += take;
      size -= take;
      // An incomplete header stays in header_ until the next Feed.
      if (header_.size() < HeaderSize()) return;
      ParseHeader();
    }
    const std::size_t take = std::min(size, bodyLeft_);
    current_.payload.append(data, take);
    data += take;
    size -= take;
    bodyLeft_ -= take;
    if (bodyLeft_ == 0) {
      inBody_ = false;
      onFrame(std::move(current_));
      current_ = TFrame{};
    }
  }
}

void SkipWritten(iovec*& next, int& count, std::size_t sent) {
  // Drops the buffers that sent covers completely, then moves into the first partly sent one;
  // lengths 4 and 6 with sent 7 leave the second buffer at offset 3 with length 3.
  while (count > 0 && sent >= next->iov_len) {
    sent -= next->iov_len;
    ++next;
    --count;
  }
  if (count > 0) {
    next->iov_base = static_cast<char*>(next->iov_base) + sent;
    next->iov_len -= sent;
  }
}

}  // namespace kivo::channels
