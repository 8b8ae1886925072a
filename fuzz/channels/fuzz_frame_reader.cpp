// Hostile byte streams against the frame reader of both framings, fed in pieces of varying size:
// frames come out whole and within the limit, or the reader fails with EROTransportError.
#include <cstdint>
#include <cstdlib>

#include "channels/uROFraming.h"

using namespace kivo;

using namespace kivo::channels;
using namespace kivo::remoting;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const TFraming framing = (data[0] & 1) ? TFraming::SuperTCP : TFraming::TCP;
  const std::size_t piece = 1 + data[1] % 64;
  constexpr std::size_t kLimit = 4096;
  data += 2;
  size -= 2;
  TFrameReader reader(framing, kLimit);
  std::size_t payloadBytes = 0;
  try {
    for (std::size_t at = 0; at < size; at += piece) {
      const std::size_t n = std::min(piece, size - at);
      reader.Feed(reinterpret_cast<const char*>(data) + at, n, [&](TFrame&& f) {
        if (f.payload.size() > kLimit) std::abort();
        if (framing == TFraming::SuperTCP &&
            (static_cast<int>(f.kind) < 1 || static_cast<int>(f.kind) > 7))
          std::abort();
        payloadBytes += f.payload.size();
      });
    }
  } catch (const EROTransportError&) {
    return 0;
  }
  if (payloadBytes > size) std::abort();
  return 0;
}
