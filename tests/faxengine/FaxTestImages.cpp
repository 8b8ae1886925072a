/*
 * Builds test TIFFs from page descriptions and reads results back, both as decoded bilevel pixels
 * through libtiff and as tiffinfo's text. WriteTiff lays out each page as a single strip whose
 * pixels come from the page's Ink function or the shared Pattern. ReadBilevel normalises decoded
 * rows so that a set bit means black on any page. TiffInfo splits tiffinfo's output into one
 * record per directory. The tests compute expected pixels with the same Pattern, so writer and
 * checks agree by sharing it.
 */
#include "FaxTestImages.h"

#include <tiffio.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace kivo {

namespace faxtest {

// Worked values: (0, 0) gives block (0 + 0) % 3 == 0, black; (7, 0) gives 1, and 7 % 97 is not
// below 3, so white; (14, 5) gives 2 + 1 = 3, black.
std::uint8_t Pattern(std::uint32_t x, std::uint32_t y) {
  // Blocks of varying size and a diagonal: each row and each column differ from their neighbours
  // often enough that an off-by-one shows.
  const bool block = ((x / 7) + (y / 5)) % 3 == 0;
  const bool diagonal = (x + 2 * y) % 97 < 3;
  return (block || diagonal) ? 0 : 255;
}

// A grey page of 1700 by 2200 at 200 dpi, 8.5 by 11 inches, drawn with Pattern and smaller than
// the fax canvas in both directions.
TPage LetterPage() {
  TPage letter;
  letter.Width = 1700;
  letter.Height = 2200;
  letter.XDpi = letter.YDpi = 200;
  letter.Kind = TKind::Grey8;
  letter.Ink = Pattern;
  return letter;
}

void WriteTiff(const std::filesystem::path& path, const std::vector<TPage>& pages) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (!t) throw std::runtime_error("cannot create " + path.string());
  for (const TPage& p : pages) {
    const bool bilevel = p.Kind == TKind::Bilevel || p.Kind == TKind::BilevelMinIsBlack;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.Width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.Height);
    // Written only when the page sets one, so ordinary pages carry no subfile tag.
    if (p.SubfileType) TIFFSetField(t, TIFFTAG_SUBFILETYPE, *p.SubfileType);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, p.XDpi);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, p.YDpi);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // The whole page goes in a single strip; FirstStrip in the tests depends on that.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, p.Height);
    // A colour map of 3 × 256 entries, filled and used only for palette pages.
    std::vector<std::uint16_t> map(256 * 3);
    switch (p.Kind) {
      case TKind::Bilevel:
      case TKind::BilevelMinIsBlack:
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
                     p.Kind == TKind::Bilevel ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK);
        break;
      case TKind::Grey8:
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        break;
      case TKind::Rgb8:
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        break;
      case TKind::Palette8:
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
        // Index i is the grey level i.
        for (int i = 0; i < 256; ++i)
          map[i] = map[256 + i] = map[512 + i] = static_cast<std::uint16_t>(i * 257);
        TIFFSetField(t, TIFFTAG_COLORMAP, map.data(), map.data() + 256, map.data() + 512);
        break;
    }
    // Bilevel pages get the requested scheme. Other kinds get it too, except 4, the bilevel-only
    // CCITT Group 4, which becomes 1, no compression.
    TIFFSetField(t, TIFFTAG_COMPRESSION,
                 bilevel ? p.Compression : (p.Compression == 4 ? 1 : p.Compression));
    const std::size_t spp = p.Kind == TKind::Rgb8 ? 3 : 1;
    // Bilevel rows pack eight pixels a byte, rounded up: width 1001 needs 126 bytes. Other kinds
    // use one byte per sample.
    std::vector<std::uint8_t> row(bilevel ? (p.Width + 7) / 8 : p.Width * spp);
    for (std::uint32_t y = 0; y < p.Height; ++y) {
      // Cleared every row because bilevel pixels are only ever ORed in.
      std::fill(row.begin(), row.end(), 0);
      for (std::uint32_t x = 0; x < p.Width; ++x) {
        const std::uint8_t level = p.Ink ? p.Ink(x, y) : Pattern(x, y);
        if (bilevel) {
          const bool black = level < 128;
          // Min-is-white stores black as a set bit and min-is-black as a clear bit, so both kinds
          // hold the same picture.
          const bool bit = p.Kind == TKind::Bilevel ? black : !black;
          // Most significant bit first: x = 9 sets mask 0x40 in byte 1.
          if (bit) row[x >> 3] |= static_cast<std::uint8_t>(0x80u >> (x & 7));
        } else if (p.Kind == TKind::Rgb8) {
          // Without an Rgb callback the grey level is repeated into all three channels: 128 gives
          // 0x808080.
          const std::uint32_t c = p.Rgb ? p.Rgb(x, y) : level * 0x010101u;
          row[x * 3] = static_cast<std::uint8_t>(c >> 16);
          row[x * 3 + 1] = static_cast<std::uint8_t>(c >> 8);
          row[x * 3 + 2] = static_cast<std::uint8_t>(c);
        } else {
          row[x] = level;
        }
      }
      // A negative result means the row could not be written.
      if (TIFFWriteScanline(t, row.data(), y, 0) < 0) throw std::runtime_error("write failed");
    }
    // Closes this page's directory so that the next page starts a new one.
    TIFFWriteDirectory(t);
  }
  TIFFClose(t);
}

// Writes only an 8-byte header and nothing after it.
void WriteEmptyTiff(const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::binary);
  out.write("II*\0\0\0\0\0", 8);
}

// Decodes every directory to rows of packed bits trimmed to (Width + 7) / 8 bytes; any page not at
// 1 bit per sample is an error.
std::vector<TDecoded> ReadBilevel(const std::filesystem::path& path) {
  std::vector<TDecoded> pages;
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) throw std::runtime_error("cannot read " + path.string());
  do {
    TDecoded d;
    std::uint16_t v16 = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &d.Width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &d.Height);
    TIFFGetField(t, TIFFTAG_XRESOLUTION, &d.XDpi);
    TIFFGetField(t, TIFFTAG_YRESOLUTION, &d.YDpi);
    // Defaulted reads give the TIFF default when a tag is absent, so a page without compression or
    // fill-order tags still yields a value.
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &v16);
    d.Compression = v16;
    TIFFGetFieldDefaulted(t, TIFFTAG_FILLORDER, &v16);
    d.FillOrder = v16;
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &v16);
    d.Photometric = v16;
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &v16);
    d.BitsPerSample = v16;
    if (d.BitsPerSample != 1) throw std::runtime_error("not a bilevel page");
    std::vector<std::uint8_t> row(static_cast<std::size_t>(TIFFScanlineSize(t)));
    for (std::uint32_t y = 0; y < d.Height; ++y) {
      if (TIFFReadScanline(t, row.data(), y, 0) < 0) throw std::runtime_error("decode failed");
      std::vector<std::uint8_t> bits(row.begin(), row.begin() + (d.Width + 7) / 8);
      // Min-is-black rows are inverted so that on every page a set bit means black.
      if (d.Photometric == PHOTOMETRIC_MINISBLACK)
        for (auto& b : bits) b = static_cast<std::uint8_t>(~b);
      d.Rows.push_back(std::move(bits));
    }
    pages.push_back(std::move(d));
  } while (TIFFReadDirectory(t));
  TIFFClose(t);
  return pages;
}

std::vector<TInfoPage> TiffInfo(const std::filesystem::path& path) {
  // The path is single-quoted for the shell, and 2>&1 folds tiffinfo's warnings into the text,
  // where they match none of the patterns.
  const std::string cmd = "tiffinfo '" + path.string() + "' 2>&1";
  // pclose is the deleter, so the pipe is closed on every exit path, including exceptions.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
  if (!pipe) throw std::runtime_error("cannot run tiffinfo");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  std::vector<TInfoPage> pages;
  std::istringstream lines(out);
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    // Each "TIFF Directory" line opens a new page; lines before the first belong to no page and
    // are skipped.
    if (line.rfind("TIFF Directory", 0) == 0) pages.emplace_back();
    if (pages.empty()) continue;
    auto& p = pages.back();
    // Width and length come from one line; the other fields keep all the text after their label.
    if (std::regex_search(line, m, std::regex(R"(Image Width: (\d+) Image Length: (\d+))"))) {
      p.Width = static_cast<std::uint32_t>(std::stoul(m[1]));
      p.Height = static_cast<std::uint32_t>(std::stoul(m[2]));
    } else if (std::regex_search(line, m, std::regex(R"(Resolution: (.*))"))) {
      p.Resolution = m[1];
    } else if (std::regex_search(line, m, std::regex(R"(Compression Scheme: (.*))"))) {
      p.Compression = m[1];
    } else if (std::regex_search(line, m, std::regex(R"(FillOrder: (.*))"))) {
      p.FillOrder = m[1];
    }
  }
  return pages;
}

}  // namespace faxtest

}  // namespace kivo
