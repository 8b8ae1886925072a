/*
 * Shades a colour by running one per-byte formula over its three low bytes; the top byte is never
 * copied into the result.
 */
#include "updater/uKIVOColorLib.h"

namespace kivo::updater {
namespace {

template <class Shade>
std::uint32_t EachByte(std::uint32_t color, Shade shade) {
  std::uint32_t result = 0;
  for (int shift = 0; shift < 24; shift += 8)
    result |= (shade((color >> shift) & 0xFFu) & 0xFFu) << shift;
  return result;
}

}  // namespace

std::uint32_t KIVOColorLib::MakeDarker(std::uint32_t Color) {
  return EachByte(Color, [](std::uint32_t b) { return b * 15 / 16; });
}

std::uint32_t KIVOColorLib::MakeLighter(std::uint32_t Color) {
  // Example: 0 becomes 255 - 255 * 15 / 16 = 16, while 255 stays 255.
  return EachByte(Color, [](std::uint32_t b) { return 255 - (255 - b) * 15 / 16; });
}

}  // namespace kivo::updater
