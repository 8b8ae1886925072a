#pragma once
// TIFFs the fax tests generate, and an independent way to look at what the code wrote (libtiff
// directly and the tiffinfo tool).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kivo {

namespace faxtest {

enum class TKind { Bilevel, BilevelMinIsBlack, Grey8, Rgb8, Palette8 };

// ink(x, y) answers the grey level 0 (black) .. 255 (white) of a pixel; bilevel pages take
// level < 128 as black. Colour pages use level for red, green and blue alike unless rgb is set.
struct TPage {
  std::uint32_t Width = 1728;
  std::uint32_t Height = 2255;
  float XDpi = 204;
  float YDpi = 196;
  std::optional<std::uint32_t> SubfileType;
  TKind Kind = TKind::Bilevel;
  std::function<std::uint8_t(std::uint32_t, std::uint32_t)> Ink;
  std::function<std::uint32_t(std::uint32_t, std::uint32_t)> Rgb;  // 0xRRGGBB
  int Compression = 4;  // TIFF compression number: 1 none, 4 Group 4, 5 LZW
};

void WriteTiff(const std::filesystem::path& path, const std::vector<TPage>& pages);
// A TIFF header whose first directory offset is 0: a TIFF without pages.
void WriteEmptyTiff(const std::filesystem::path& path);

// A pattern with structure in both directions, so that shifts, stretches and cuts show.
std::uint8_t Pattern(std::uint32_t x, std::uint32_t y);

// A document as a user queues it, not yet a fax page: a grey letter page of 1700 x 2200 at
// 200 dpi, drawn with the pattern.
TPage LetterPage();

// One page as libtiff reads it back: packed rows, 1 = black, whatever the photometric.
struct TDecoded {
  std::uint32_t Width = 0, Height = 0;
  float XDpi = 0, YDpi = 0;
  int Compression = 0, FillOrder = 0, Photometric = 0, BitsPerSample = 0;
  std::vector<std::vector<std::uint8_t>> Rows;
  bool Black(std::uint32_t x, std::uint32_t y) const {
    return Rows[y][x >> 3] & (0x80u >> (x & 7));
  }
};
std::vector<TDecoded> ReadBilevel(const std::filesystem::path& path);

// tiffinfo's view of each page: "compression", "fill order", "width", "height", "xres", "yres".
struct TInfoPage {
  std::string Compression, FillOrder;
  std::uint32_t Width = 0, Height = 0;
  std::string Resolution;
};
std::vector<TInfoPage> TiffInfo(const std::filesystem::path& path);

}  // namespace faxtest

}  // namespace kivo
