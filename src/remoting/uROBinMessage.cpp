/*
 * Builds and takes apart the binary message envelope. TROMessageBuilder writes the 28-byte header
 * and the three names into its buffer through a TROBinaryWriter, the caller appends the body
 * through Body(), and Finish may deflate everything after the header. DecodeMessage goes the other
 * way: it checks the size limit and the header, inflates under the same limit, reads the names,
 * and leaves Body as a view into the caller's bytes or into Inflated. Exception replies carry a
 * class name, a message and the fields of an EROException, and RaiseServerException reads them
 * back in that order.
 */
#include "remoting/uROBinMessage.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <zlib.h>

#include "remoting/uROException.h"
#include "remoting/uRORegistry.h"

namespace kivo::remoting {

namespace {

// The five bytes every header starts with; DecodeMessage compares them byte for byte.
constexpr std::uint8_t kSignature[5] = {'R', 'O', '1', '0', '7'};

[[noreturn]] void Truncated() {
  throw EROStreamError("Stream read error: Message truncated");
}

[[noreturn]] void TooLarge(std::size_t size, std::size_t max) {
  throw EROStreamError(
      fmt::format("Message of {} bytes exceeds the maximum of {} bytes", size, max));
}

// Compresses into a buffer sized by compressBound, the largest output zlib can give for this
// input, then trims it to the size compress2 reports.
TROBytes Deflate(std::span<const std::uint8_t> in) {
  uLongf size = compressBound(static_cast<uLong>(in.size()));
  TROBytes out(size);
  if (compress2(out.data(), &size, in.data(), static_cast<uLong>(in.size()),
                Z_DEFAULT_COMPRESSION) != Z_OK)
    throw EROStreamError("Message compression failed");
  out.resize(size);
  return out;
}

// Checks the announced lengths of the three names at the start of names (header excluded)
// against the limit, as far as the bytes go: true once all three are known to be in bounds.
bool NamesWithinLimit(std::span<const std::uint8_t> names, std::size_t max) {
  // Each name is a 32-bit length, then its bytes, and a negative length counts as 0; with lengths
  // 3, 0 and 5 the position runs 7, 11, 20. False means the bytes end before the third name does.
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    if (names.size() - pos < 4) return false;
    std::int32_t count;
    std::memcpy(&count, names.data() + pos, 4);
    if (count > 0 && static_cast<std::size_t>(count) > max)
      throw EROStreamError(fmt::format("Stream read error: Invalid string length \"{}\"", count));
    pos += 4 + static_cast<std::size_t>(std::max(count, 0));
    if (pos > names.size()) return false;
  }
  return true;
}

// Inflates one zlib stream, refusing output beyond max bytes. The names at its start are checked
// as soon as their lengths have come out, before the rest is inflated.
TROBytes Inflate(std::span<const std::uint8_t> in, const TROReaderLimits& limits,
                 std::size_t headerSize) {
  const std::size_t max = limits.MaxMessageSize;
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) throw EROStreamError("Message decompression failed");
  struct TEnd {
    z_stream& zs;
    ~TEnd() { inflateEnd(&zs); }
  } end{zs};
  TROBytes out;
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  bool namesChecked = false;
  std::uint8_t chunk[64 * 1024];
  while (rc != Z_STREAM_END) {
    zs.next_out = chunk;
    // Small steps until the names are checked: a name's announced length is refused before
    // megabytes of it are inflated.
    zs.avail_out = namesChecked ? sizeof chunk : 1024;
    const uInt asked = zs.avail_out;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END)
      throw EROStreamError("Stream read error: Invalid compressed message");
    const std::size_t produced = asked - zs.avail_out;
    out.insert(out.end(), chunk, chunk + produced);
    if (!namesChecked) namesChecked = NamesWithinLimit(out, limits.MaxNameLength);
    // The limit counts the header too: with a maximum of 1000 bytes, 973 inflated bytes after the
    // 28-byte header raise.
    if (out.size() + headerSize > max) TooLarge(out.size() + headerSize, max);
    // Z_OK with no output and no input left means the stream stops before its end marker; without
    // this check the loop would never end.
    if (rc == Z_OK && produced == 0 && zs.avail_in == 0)
      throw EROStreamError("Stream read error: Invalid compressed message");
  }
  return out;
}

}  // namespace

TROMessageBuilder::TROMessageBuilder(TROMessageType Type, const TROGuid& ClientID,
                                     const TROMessageNames& Names)
    : writer_(buf_) {
  buf_.reserve(256);
  // Header layout: signature in bytes 0 to 4, compression flag in 5, message type in 6, five
  // reserved bytes 7 to 11, and the 16-byte client ID in 12 to 27, 28 bytes in all.
  buf_.assign(kSignature, kSignature + 5);
  buf_.push_back(0);  // compression, set by Finish
  buf_.push_back(static_cast<std::uint8_t>(Type));
  buf_.insert(buf_.end(), 5, 0);  // reserved and user data
  buf_.insert(buf_.end(), ClientID.Bytes.begin(), ClientID.Bytes.end());
  // The writer appends to buf_, so the names follow the header directly; buf_ is declared before
  // writer_ and so exists when the writer is made.
  writer_.WriteAnsiString("Library", Names.Library);
  writer_.WriteAnsiString("Interface", Names.Interface);
  writer_.WriteAnsiString("Operation", Names.Operation);
}

TROBytes TROMessageBuilder::Finish(bool Compress) {
  // The buffer is moved out, so Finish is called only once.
  if (!Compress) return std::move(buf_);
  TROBytes packed = Deflate(std::span(buf_).subspan(kROHeaderSize));
  TROBytes out(buf_.begin(), buf_.begin() + kROHeaderSize);
  // Byte 5 is the compression flag; DecodeMessage accepts only 0 and 1.
  out[5] = 1;
  out.insert(out.end(), packed.begin(), packed.end());
  return out;
}

TRODecodedMessage DecodeMessage(std::span<const std::uint8_t> Message,
                                const TROReaderLimits& Limits) {
  if (Message.size() > Limits.MaxMessageSize) TooLarge(Message.size(), Limits.MaxMessageSize);
  if (Message.size() < kROHeaderSize) Truncated();
  if (std::memcmp(Message.data(), kSignature, 5) != 0)
    throw EROStreamError("Invalid binary message header");
  TRODecodedMessage m;
  if (Message[5] > 1) throw EROStreamError("Invalid binary message header");
  m.Compressed = Message[5] == 1;
  m.Type = static_cast<TROMessageType>(Message[6]);
  std::memcpy(m.ClientID.Bytes.data(), Message.data() + 12, 16);
  std::span<const std::uint8_t> rest = Message.subspan(kROHeaderSize);
  if (m.Compressed) {
    m.Inflated = Inflate(rest, Limits, kROHeaderSize);
    rest = m.Inflated;
  }
  // Each name's length is checked before anything is made of it.
  NamesWithinLimit(rest, Limits.MaxNameLength);
  TROBinaryReader names(rest, Limits);
  // Any failure while reading the names, such as a length running past the end, is reported as a
  // truncated message.
  try {
    m.Names.Library = names.ReadAnsiString("Library");
    m.Names.Interface = names.ReadAnsiString("Interface");
    m.Names.Operation = names.ReadAnsiString("Operation");
  } catch (const EROStreamError&) {
    Truncated();
  }
  // Body starts right after the third name and is a view, not a copy.
  m.Body = rest.subspan(names.Position());
  return m;
}

TROBytes EncodeExceptionReply(const TROMessageNames& Names, const TROGuid& ClientID,
                              const std::exception& e, bool Compress) {
  TROMessageBuilder b(TROMessageType::Exception, ClientID, Names);
  // An EROException gives its own class name and appends its fields after the message;
  // RaiseServerException reads these parts back in the same order.
  if (const auto* ro = dynamic_cast<const EROException*>(&e)) {
    b.Body().WriteUTF8String("ClassName", ro->ClassName());
    b.Body().WriteUTF8String("Message", ro->what());
    ro->WriteException(b.Body());
  } else {
    b.Body().WriteUTF8String("ClassName", "Exception");
    b.Body().WriteUTF8String("Message", e.what());
  }
  return b.Finish(Compress);
}

void RaiseServerException(TROBinaryReader& Body) {
  // Both lengths are capped: a class name over 256 bytes or a message over 65536 bytes raises
  // before any lookup.
  const std::string className = Body.GetCountedBytes(kROMaxExceptionClassName);
  const std::string message = Body.GetCountedBytes(kROMaxExceptionMessage);
  const TROExceptionInfo* cls = FindExceptionClass(className);
  if (!cls) throw EROUnregisteredServerException(className, message);
  auto e = cls->Create(fmt::format("An exception was raised on the server: {}", message));
  e->ReadException(Body);
  e->Raise();
  std::abort();  // Raise never returns
}

}  // namespace kivo::remoting
