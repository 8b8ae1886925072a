// The frame reader takes bytes as they come off a socket: every split of a stream must give the
// same frames, and no announced length may make it allocate or accept more than the limit.
#include <gtest/gtest.h>

#include <vector>

#include "channels/uROFraming.h"

using namespace kivo;

using namespace kivo::channels;
using namespace kivo::remoting;

namespace {

// Feeds the stream in pieces of `piece` bytes, the last one shorter: a 10-byte stream with pieces
// of 4 goes in as 4, 4 and 2.
std::vector<TFrame> ReadAll(TFraming framing, const std::string& stream, std::size_t piece,
                            std::size_t limit = 1 << 20) {
  TFrameReader reader(framing, limit);
  std::vector<TFrame> frames;
  for (std::size_t at = 0; at < stream.size(); at += piece)
    reader.Feed(stream.data() + at, std::min(piece, stream.size() - at),
                [&](TFrame&& f) { frames.push_back(std::move(f)); });
  // Idle once the whole stream is in means the reader holds no partial frame.
  EXPECT_TRUE(reader.Idle());
  return frames;
}

}  // namespace

TEST(Framing, EverySplitOfAStreamGivesTheSameFrames) {
  const std::string big(70000, 'x');
  // Holds an empty frame and one of 70000 bytes, more than 64 KiB, besides a short one.
  const std::string tcp = EncodeTCPFrame("first") + EncodeTCPFrame("") + EncodeTCPFrame(big);
  const std::string super = EncodeSuperTCPFrame(TFrameKind::Hello, 0, kSuperTCPHello) +
                            EncodeSuperTCPFrame(TFrameKind::Request, 7, "abc") +
                            EncodeSuperTCPFrame(TFrameKind::Ping, 0xFFFFFFFF, "") +
                            EncodeSuperTCPFrame(TFrameKind::Reply, 9, big);
  // Pieces of 1 to 10 bytes cut inside the 4-byte TCP header and the 9-byte SuperTCP header at
  // every offset. 100000 is longer than either stream, so that stream goes in at once.
  for (std::size_t piece : {1u, 2u, 3u, 4u, 5u, 8u, 9u, 10u, 4096u, 100000u}) {
    SCOPED_TRACE(piece);
    auto t = ReadAll(TFraming::TCP, tcp, piece);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].payload, "first");
    EXPECT_EQ(t[1].payload, "");
    EXPECT_EQ(t[2].payload, big);

    auto s = ReadAll(TFraming::SuperTCP, super, piece);
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0].kind, TFrameKind::Hello);
    EXPECT_EQ(s[0].payload, kSuperTCPHello);
    EXPECT_EQ(s[1].kind, TFrameKind::Request);
    EXPECT_EQ(s[1].id, 7u);
    EXPECT_EQ(s[1].payload, "abc");
    EXPECT_EQ(s[2].kind, TFrameKind::Ping);
    // The largest 32-bit id survives intact.
    EXPECT_EQ(s[2].id, 0xFFFFFFFFu);
    EXPECT_EQ(s[3].id, 9u);
    EXPECT_EQ(s[3].payload, big);
  }
}

TEST(Framing, HeaderBytesAreLittleEndianAsDocumented) {
  // A 2-byte payload gives the length 02 00 00 00, low byte first.
  EXPECT_EQ(EncodeTCPFrame("ab"), std::string("\x02\x00\x00\x00"
                                              "ab",
                                              6));
  // Four length bytes, then one kind byte, then the id low byte first (04 03 02 01), then the
  // payload: 10 bytes for a 1-byte payload.
  EXPECT_EQ(EncodeSuperTCPFrame(TFrameKind::Reply, 0x01020304, "z"),
            std::string("\x01\x00\x00\x00\x03\x04\x03\x02\x01z", 10));
}

TEST(Framing, LengthOverTheLimitIsRefusedAndAtTheLimitAccepted) {
  for (TFraming framing : {TFraming::TCP, TFraming::SuperTCP}) {
    auto encode = [&](std::size_t n) {
      return framing == TFraming::TCP
                 ? EncodeTCPFrame(std::string(n, 'a'))
                 : EncodeSuperTCPFrame(TFrameKind::Request, 1, std::string(n, 'a'));
    };
    // A payload of exactly the limit (100 of 100), fed 7 bytes at a time, still gives one frame.
    EXPECT_EQ(ReadAll(framing, encode(100), 7, 100).size(), 1u);
    TFrameReader reader(framing, 100);
    const std::string over = encode(101);
    // Refused on the header alone, before any of the body arrives.
    const std::size_t headerSize = framing == TFraming::TCP ? kTCPHeaderSize : kSuperTCPHeaderSize;
    // Only the header is fed, so the throw can come from the announced length alone.
    EXPECT_THROW(reader.Feed(over.data(), headerSize, [](TFrame&&) {}), EROTransportError);
  }
  // A hostile 4 GiB announcement is refused the same way.
  TFrameReader reader(TFraming::TCP, kDefaultMaxMessageSize);
  // The largest length four bytes can announce.
  EXPECT_THROW(reader.Feed("\xff\xff\xff\xff", 4, [](TFrame&&) {}), EROTransportError);
}

TEST(Framing, UnknownFrameKindIsRefused) {
  for (std::uint8_t kind : {0, 8, 255}) {
    std::string frame = EncodeSuperTCPFrame(TFrameKind::Ping, 1, "");
    // Byte 4 follows the 4 length bytes and holds the kind.
    frame[4] = static_cast<char>(kind);
    TFrameReader reader(TFraming::SuperTCP, 100);
    EXPECT_THROW(reader.Feed(frame.data(), frame.size(), [](TFrame&&) {}), EROTransportError)
        << int(kind);
  }
}

// A write that took part of the pieces: what is left starts where the write stopped.
TEST(SkipWritten, LeavesExactlyTheBytesNotYetWritten) {
  // sent runs from 0 to 7 and so covers both ends and the boundary at 3 between the two buffers.
  for (std::size_t sent = 0; sent <= 7; ++sent) {
    char a[3] = {'a', 'b', 'c'}, b[4] = {'d', 'e', 'f', 'g'};
    iovec iov[2] = {{a, sizeof a}, {b, sizeof b}};
    iovec* next = iov;
    int count = 2;
    // SkipWritten moves next past buffers that were fully written and trims the one the write
    // stopped in.
    kivo::channels::SkipWritten(next, count, sent);
    std::string left;
    for (int i = 0; i < count; ++i)
      left.append(static_cast<const char*>(next[i].iov_base), next[i].iov_len);
    EXPECT_EQ(left, std::string("abcdefg").substr(sent)) << sent;
    // sent = 4 leaves one buffer holding "efg"; sent = 7 leaves none.
    EXPECT_EQ(count, sent < 3 ? 2 : sent < 7 ? 1 : 0) << sent;
  }
}
