// cvfax-faxprep: the fax image preparation as a command, for the side-by-side benchmark.
//   cvfax-faxprep sample OUT.tif [PAGES]   writes a text-like letter-size document at 200 dpi,
//   Group 4 cvfax-faxprep prepare IN.tif OUT.tif   prepares IN for sending into OUT
#include <tiffio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "faxengine/uKIVOFaxImage.h"
#include "platform/CommandLine.h"

using namespace kivo;
using namespace kivo::faxengine;

namespace {

// Rows of "words": runs of glyph-sized blocks with gaps, as a typed letter has them.
int WriteSample(const char* path, int pages) {
  // 1700 x 2200 pixels at 200 dpi is 8.5 x 11 inches; a row takes (1700 + 7) / 8 = 213 bytes.
  const std::uint32_t w = 1700, h = 2200;
  TIFF* t = TIFFOpen(path, "w");
  if (!t) return 1;
  // A fixed seed makes every sample file draw the same sequence of words.
  std::mt19937 rng(42);
  std::vector<std::uint8_t> row((w + 7) / 8);
  for (int p = 0; p < pages; ++p) {
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 200.0f);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 200.0f);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
    TIFFSetField(t, TIFFTAG_PAGENUMBER, p, pages);
    // One line of text every 40 rows, glyphs 18 rows high.
    std::vector<std::vector<std::uint8_t>> glyphRows(18, std::vector<std::uint8_t>(row.size()));
    for (std::uint32_t y = 0; y < h; ++y) {
      const std::uint32_t inLine = y % 40;
      if (inLine == 0) {
        for (auto& g : glyphRows) std::fill(g.begin(), g.end(), 0);
        std::uint32_t x = 150;
        while (x < w - 150) {
          // Words are 20 to 99 pixels wide and are followed by a 12-pixel gap.
          const std::uint32_t word = 20 + rng() % 80;
          for (std::uint32_t gx = x; gx < std::min(x + word, w - 150); ++gx) {
            // Columns where gx is a multiple of 11 stay blank, which splits a word into letters.
            if (gx % 11 == 0) continue;
            // Each column is inked from a random top row (0 to 5) to a random bottom row (12 to
            // 17). Bottom stays under 18, so glyphRows is always indexed in range. Each pixel in
            // that span is dark with probability 4 in 5.
            const std::uint32_t top = rng() % 6, bottom = 12 + rng() % 6;
            for (std::uint32_t gy = top; gy < bottom; ++gy)
              if (rng() % 5) glyphRows[gy][gx >> 3] |= static_cast<std::uint8_t>(0x80u >> (gx & 7));
          }
          x += word + 12;
        }
      }
      // The first and last 150 rows are blank, and so are rows 18 to 39 of each 40-row line.
      const bool text = y > 150 && y < h - 150 && inLine < 18;
      if (text)
        row = glyphRows[inLine];
      else
        std::fill(row.begin(), row.end(), 0);
      if (TIFFWriteScanline(t, row.data(), y, 0) < 0) return 1;
    }
    TIFFWriteDirectory(t);
  }
  TIFFClose(t);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const kivo::platform::TProgramUsage usage{
      "cvfax-faxprep",
      "usage: cvfax-faxprep sample OUT.tif [PAGES] | prepare IN.tif OUT.tif\n"
      "       cvfax-faxprep --help | --version\n"
      "Writes a sample letter, or prepares a TIFF for sending as the fax client does.\n"};
  // A returned value means a standard option such as --help or --version was handled; that value
  // becomes the exit code.
  if (const auto rc = kivo::platform::HandleStandardOptions(argc, argv, usage)) return *rc;
  // PAGES defaults to 20; it is read with atoi, so text that is not a number gives 0 and no pages
  // are written.
  if (argc >= 3 && std::strcmp(argv[1], "sample") == 0)
    return WriteSample(argv[2], argc >= 4 ? std::atoi(argv[3]) : 20);
  if (argc == 4 && std::strcmp(argv[1], "prepare") == 0) {
    try {
      const auto prep = TKIVOFaxImage::PrepareForSending(argv[2], argv[3]);
      // The exit code is 0 only if at least one page came out; a thrown error prints its message
      // and exits with 1.
      return prep.PagesOut > 0 ? 0 : 1;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "cvfax-faxprep: %s\n", e.what());
      return 1;
    }
  }
  // Any other argument count or command ends in the usage error.
  return kivo::platform::UsageError(usage);
}
