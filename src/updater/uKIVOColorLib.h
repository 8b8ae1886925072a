#pragma once
// Shades a colour ($00BBGGRR: red in the lowest byte) darker or lighter, each of the three colour
// bytes by one sixteenth; the top byte of a result is always 0.
#include <cstdint>

namespace kivo::updater {

class KIVOColorLib {
 public:
  KIVOColorLib() = delete;
  // Each colour byte b becomes b * 15 / 16.
  static std::uint32_t MakeDarker(std::uint32_t Color);
  // Each colour byte b becomes 255 - (255 - b) * 15 / 16.
  static std::uint32_t MakeLighter(std::uint32_t Color);
};

}  // namespace kivo::updater
