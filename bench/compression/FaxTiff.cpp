/*
 * Writes a synthetic Group 4 fax TIFF page by page until the file on disk reaches a minimum size,
 * and reads a file back whole. Page draws one 1-bit bitmap from a random generator that
 * WriteFaxTiff shares across all pages. WriteFaxTiff sets each page's tags, writes the bitmap row
 * by row, and closes the page's directory. It then checks the file size to decide whether to add
 * another page. The seed is constant, so each run of the same build draws the same pages.
 */
#include "FaxTiff.h"

#include <sys/stat.h>
#include <tiffio.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace kivo {

namespace benchfax {

namespace {
// 1728 is a multiple of 8, so each row is exactly 216 bytes with no padding bits; Page and
// WriteFaxTiff both use kWidth / 8 as the row stride.
constexpr int kWidth = 1728;
constexpr int kHeight = 2255;

// One page: rows of "words" made of small dark blocks, like typed text.
std::vector<std::uint8_t> Page(std::mt19937& gen) {
  const int stride = kWidth / 8;
  std::vector<std::uint8_t> bits(static_cast<std::size_t>(stride) * kHeight, 0);
  auto set = [&](int x, int y) {
    // Pixels are packed most significant bit first: x = 10 goes to byte 1 with mask 0x80 >> 2 =
    // 0x20.
    bits[static_cast<std::size_t>(y) * stride + x / 8] |= 0x80 >> (x % 8);
  };
  // Each glyph is a 4 x 4 grid of cells, each cell 3 pixels wide and 6 high, giving a 12 x 24 box;
  // the 16 random bits of g choose which cells are dark.
  std::uniform_int_distribution<int> glyph(0, 0xFFFF), word(2, 9), gap(8, 24);
  // Text lines start every 34 rows from row 120 and stop while line + 24 stays below 2255 - 120 =
  // 2135, so every 24-row glyph ends inside the bottom margin.
  for (int line = 120; line + 24 < kHeight - 120; line += 34) {
    int x = 100;
    while (x < kWidth - 160) {
      const int letters = word(gen);
      // Letters advance 14 pixels, leaving 2 blank columns after each 12-pixel glyph; the bound
      // kWidth - 120 keeps the last glyph's right edge inside the row.
      for (int l = 0; l < letters && x < kWidth - 120; ++l, x += 14) {
        const int g = glyph(gen);
        for (int cell = 0; cell < 16; ++cell)
          if (g & (1 << cell))
            for (int dy = 0; dy < 6; ++dy)
              for (int dx = 0; dx < 3; ++dx)
                set(x + (cell % 4) * 3 + dx, line + (cell / 4) * 6 + dy);
      }
      x += gap(gen);
    }
  }
  return bits;
}
}  // namespace

std::size_t WriteFaxTiff(const std::filesystem::path& path, std::size_t minBytes) {
  std::mt19937 gen(20261214);
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (!tif) throw std::runtime_error("cannot write " + path.string());
  for (int page = 0;; ++page) {
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kHeight);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 204.0);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 196.0);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, kHeight);
    // The total page count is given as 0 because it is not known until the size check ends the
    // loop.
    TIFFSetField(tif, TIFFTAG_PAGENUMBER, page, 0);
    auto bits = Page(gen);
    for (int y = 0; y < kHeight; ++y)
      if (TIFFWriteScanline(tif, bits.data() + static_cast<std::size_t>(y) * (kWidth / 8), y, 0) <
          0)
        throw std::runtime_error("cannot write a scan line");
    // The page is written out here, so the fstat below sees a size that includes it; the loop
    // therefore always writes at least one page, even with minBytes 0.
    TIFFWriteDirectory(tif);
    struct stat st {};
    if (::fstat(TIFFFileno(tif), &st) == 0 && static_cast<std::size_t>(st.st_size) >= minBytes)
      break;
  }
  TIFFClose(tif);
  return std::filesystem::file_size(path);
}

// Copies the whole stream buffer into a string; binary mode keeps every byte as it is.
std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace benchfax

}  // namespace kivo
