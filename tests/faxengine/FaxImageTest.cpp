// Fax image preparation over TIFFs the tests generate, checked by decoding the result with
// libtiff and by tiffinfo.
#include <gtest/gtest.h>

#include <tiffio.h>

#include <fstream>
#include <stdexcept>
#include <utility>

#include "FaxTestImages.h"
#include "common/TestSupport.h"
#include "faxengine/uKIVOFaxImage.h"

using namespace kivo;
using namespace kivo::faxengine;

using namespace faxtest;
namespace fs = std::filesystem;

namespace {

// Every page of a file prepared for sending must be in the one format the fax service gets.
void ExpectFaxFormat(const fs::path& file, std::size_t pages) {
  // Reads the page list through the tiffinfo tool rather than libtiff, so the expected strings are
  // tiffinfo's own wording; each page must be exactly 1728 by 2255 at 204 by 196 dpi.
  auto info = TiffInfo(file);
  // ASSERT here ends only this helper: a wrong page count skips the per-page checks, but the
  // calling test goes on.
  ASSERT_EQ(info.size(), pages);
  for (const auto& p : info) {
    EXPECT_EQ(p.Compression, "CCITT Group 4");
    EXPECT_EQ(p.FillOrder, "lsb-to-msb");
    EXPECT_EQ(p.Width, 1728u);
    EXPECT_EQ(p.Height, 2255u);
    EXPECT_EQ(p.Resolution, "204, 196 pixels/inch");
  }
}

// The expected fax page: source pixel (x, y) where it lies on the canvas, white elsewhere.
void ExpectCanvas(const TDecoded& out, const TPage& in) {
  // Walks the whole fixed 1728 by 2255 fax canvas, not just the source page, so the padding is
  // checked too.
  for (std::uint32_t y = 0; y < 2255; y += 1) {
    for (std::uint32_t x = 0; x < 1728; ++x) {
      const bool inside = x < in.Width && y < in.Height;
      // Uses the same ink choice as WriteTiff: the page's Ink or else Pattern, black below 128.
      // Outside the source page everything must be white, so a page is padded or cut, never
      // scaled. Example: a 1728 by 1100 page wants rows 1100 to 2254 all white.
      const bool want = inside && (in.Ink ? in.Ink(x, y) : Pattern(x, y)) < 128;
      if (out.Black(x, y) != want) {
        // Only the first wrong pixel is reported; the return avoids millions of failures from one
        // shifted page.
        ADD_FAILURE() << "pixel " << x << "," << y << " is " << out.Black(x, y);
        return;
      }
    }
  }
}

// One send case: the input pages, and which of them the prepared file must still hold.
struct TSendCase {
  const char* Name;
  std::vector<TPage> Input;
  std::vector<int> Kept;  // input pages expected in the output, in order
};

// A page with only its size and vertical resolution chosen; every other field keeps TPage's
// default.
TPage Sized(std::uint32_t w, std::uint32_t h, float ydpi = 196) {
  TPage p;
  p.Width = w;
  p.Height = h;
  p.YDpi = ydpi;
  return p;
}

// A full fax-size page carrying a TIFF NewSubfileType value. By the TIFF standard, bit 0 marks a
// reduced-resolution image and bit 1 a page of a multi-page file, so 1 is a thumbnail, 2 a page,
// and 3 both.
TPage Tagged(std::uint32_t subfile) {
  TPage p = Sized(1728, 2255);
  p.SubfileType = subfile;
  return p;
}

// A full fax-size page of the given pixel kind. Compression 4 is kept only for bilevel kinds,
// because WriteTiff turns 4 into 1 (none) for grey, colour and palette pages.
TPage OfKind(TKind kind, int compression = 4) {
  TPage p = Sized(1728, 2255);
  p.Kind = kind;
  p.Compression = compression;
  return p;
}

// Where a page's first strip of compressed data lies in the file.
std::pair<std::size_t, std::size_t> FirstStrip(const fs::path& file, int page) {
  // Opens read-only and selects the page's directory; failing to open and failing to reach the
  // page are reported as the same error.
  TIFF* t = TIFFOpen(file.c_str(), "r");
  if (!t || !TIFFSetDirectory(t, static_cast<tdir_t>(page))) throw std::runtime_error("no page");
  std::uint64_t* offsets = nullptr;
  std::uint64_t* sizes = nullptr;
  TIFFGetField(t, TIFFTAG_STRIPOFFSETS, &offsets);
  TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &sizes);
  // WriteTiff stores each page as one strip, so the first strip holds the page's whole compressed
  // data. The pair is copied out before TIFFClose releases the arrays.
  const std::pair<std::size_t, std::size_t> strip{offsets[0], sizes[0]};
  TIFFClose(t);
  return strip;
}

}  // namespace

TEST(FaxImageSend, PagesAreReworkedToTheFaxFormat) {
  // Kept holds input indexes. In the first case the middle page, tagged 1, goes, so 3 pages in
  // give 2 out, made from inputs 0 and 2. Tags 2 and 3 are kept: only a pure thumbnail is dropped.
  const std::vector<TSendCase> cases = {
      {"thumbnail page removed", {Sized(1728, 2255), Tagged(1), Sized(1728, 2255)}, {0, 2}},
      {"page of a multi-page image kept", {Tagged(2), Sized(1728, 2255)}, {0, 1}},
      {"thumbnail bit among others kept", {Tagged(3)}, {0}},
      {"short page padded, not stretched", {Sized(1728, 1100, 98)}, {0}},
      {"large page cut at right and bottom", {Sized(2480, 3508)}, {0}},
      {"narrow page padded at the right", {Sized(1700, 2200, 200)}, {0}},
      {"width not a multiple of eight", {Sized(1001, 77)}, {0}},
      {"min-is-black bilevel", {OfKind(TKind::BilevelMinIsBlack)}, {0}},
      {"uncompressed bilevel", {OfKind(TKind::Bilevel, 1)}, {0}},
      {"grey page", {OfKind(TKind::Grey8)}, {0}},
      {"LZW colour page", {OfKind(TKind::Rgb8, 5)}, {0}},
      {"palette page", {OfKind(TKind::Palette8)}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh folder per case, so the file count checked at the end sees only this case's output.
    testsupport::TempDir dir;
    const fs::path file = dir / "fax.tif";
    WriteTiff(file, c.Input);
    // The file is prepared in place: every later check reads the same path back.
    const auto prep = TKIVOFaxImage::PrepareForSending(file);
    EXPECT_EQ(prep.PagesIn, static_cast<int>(c.Input.size()));
    EXPECT_EQ(prep.PagesOut, static_cast<int>(c.Kept.size()));
    ExpectFaxFormat(file, c.Kept.size());
    // Also decoded through libtiff, so the pixels are checked and not only the tags tiffinfo
    // reports.
    const auto out = ReadBilevel(file);
    ASSERT_EQ(out.size(), c.Kept.size());
    // Output page i must match input page Kept[i]. For the 2480 by 3508 page, for example, only
    // its top-left 1728 by 2255 pixels remain.
    for (std::size_t i = 0; i < c.Kept.size(); ++i) ExpectCanvas(out[i], c.Input[c.Kept[i]]);
    // Only the temporary file's rename produced the result: nothing else is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

// Thumbnails at indexes 0 and 2 are reported as {2, 0}; removing pages in that order keeps each
// listed index naming the same page. The two 100 by 100 pages are kept.
TEST(FaxImageSend, ThumbnailIndexesAreReportedLastFirst) {
  testsupport::TempDir dir;
  WriteTiff(dir / "a.tif", {Tagged(1), Sized(100, 100), Tagged(1), Sized(100, 100)});
  const auto prep = TKIVOFaxImage::PrepareForSending(dir / "a.tif");
  EXPECT_EQ(prep.DeletedPages, (std::vector<int>{2, 0}));
  EXPECT_EQ(prep.PagesOut, 2);
}

TEST(FaxImageSend, GreyAndColourBecomeBlackBelowTheThreshold) {
  // Luminance 0.299 R + 0.587 G + 0.114 B, black below 128.
  struct TColour {
    std::uint32_t Rgb;
    bool Black;
  };
  // Worked values: 0x7F7F7F gives 127, black; 0x808080 gives 128, white. Pure red gives about 76,
  // black; pure green about 150, white; pure blue about 29, black. Yellow gives about 226 and cyan
  // about 179, both white; magenta gives about 105, black.
  const std::vector<TColour> colours = {
      {0x000000, true},  {0xFFFFFF, false}, {0x7F7F7F, true},  {0x808080, false}, {0xFF0000, true},
      {0x00FF00, false}, {0x0000FF, true},  {0xFFFF00, false}, {0x00FFFF, false}, {0xFF00FF, true},
  };
  testsupport::TempDir dir;
  // An uncompressed colour page one row high and one pixel per colour wide, so pixel x carries
  // colours[x].
  TPage page = OfKind(TKind::Rgb8, 1);
  page.Width = static_cast<std::uint32_t>(colours.size());
  page.Height = 1;
  // The Rgb callback replaces the grey Pattern level that WriteTiff would otherwise repeat into
  // all three channels.
  page.Rgb = [&](std::uint32_t x, std::uint32_t) { return colours[x].Rgb; };
  WriteTiff(dir / "c.tif", {page});
  TKIVOFaxImage::PrepareForSending(dir / "c.tif");
  // Only the first ten pixels of row 0 are checked; the rest of the padded canvas is covered by
  // the send cases.
  const auto out = ReadBilevel(dir / "c.tif");
  for (std::uint32_t x = 0; x < colours.size(); ++x)
    EXPECT_EQ(out[0].Black(x, 0), colours[x].Black) << std::hex << colours[x].Rgb;
}

TEST(FaxImageSend, NoPageLeftLeavesTheFileAsItWas) {
  testsupport::TempDir dir;
  // Two ways to end with no page: a file with no page directories at all, and one whose every page
  // is a thumbnail.
  WriteEmptyTiff(dir / "empty.tif");
  WriteTiff(dir / "thumbs.tif", {Tagged(1), Tagged(1)});
  for (const char* name : {"empty.tif", "thumbs.tif"}) {
    SCOPED_TRACE(name);
    // A byte-for-byte copy is taken before preparing; PagesOut 0 must come with the file left
    // unchanged.
    const std::string before = testsupport::ReadFile(dir / name);
    const auto prep = TKIVOFaxImage::PrepareForSending(dir / name);
    EXPECT_EQ(prep.PagesOut, 0);
    EXPECT_EQ(testsupport::ReadFile(dir / name), before);
  }
}

// The first page's vertical resolution decides for the whole file. At 98 dpi every page is
// resampled, including a later 196 dpi one. A fine or missing (0) first resolution leaves the file
// byte for byte, even with a low page after it.
TEST(FaxImageReceive, LowResolutionFaxesAreStretchedOthersLeftByteForByte) {
  struct TCase {
    const char* Name;
    std::vector<TPage> Input;
    bool Resampled;
  };
  // A half-width page at 102 by 98 dpi, which must be stretched across as well as down.
  TPage half = Sized(864, 1100, 98);
  half.XDpi = 102;
  const std::vector<TCase> cases = {
      {"98 dpi fax stretched", {Sized(1728, 1100, 98)}, true},
      {"first page low, later fine: all stretched",
       {Sized(1728, 1100, 98), Sized(1728, 2200, 196)},
       true},
      {"half width stretched both ways", {half}, true},
      {"fine fax untouched", {Sized(1728, 2200, 196)}, false},
      {"first page fine, later low: untouched",
       {Sized(1728, 2200, 196), Sized(1728, 1100, 98)},
       false},
      {"no resolution given: untouched", {Sized(1728, 1100, 0)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    testsupport::TempDir dir;
    const fs::path file = dir / "in.tif";
    WriteTiff(file, c.Input);
    const std::string before = testsupport::ReadFile(file);
    // PrepareReceived reports true only when it resampled.
    EXPECT_EQ(TKIVOFaxImage::PrepareReceived(file), c.Resampled);
    if (!c.Resampled) {
      EXPECT_EQ(testsupport::ReadFile(file), before);
      continue;
    }
    // Receiving drops no page, so every input page must be in the fax format.
    ExpectFaxFormat(file, c.Input.size());
    const auto out = ReadBilevel(file);
    for (std::size_t i = 0; i < c.Input.size(); ++i) {
      const TPage& in = c.Input[i];
      // Nearest neighbour: output pixel (x, y) is input pixel (x * w / 1728, y * h / 2255).
      bool same = true;
      // Worked example for the half page: output (1000, 2000) reads input (1000 * 864 / 1728, 2000
      // * 1100 / 2255) = (500, 975) with integer division. The loops stop at the first mismatch.
      for (std::uint32_t y = 0; y < 2255 && same; ++y)
        for (std::uint32_t x = 0; x < 1728 && same; ++x)
          same = out[i].Black(x, y) == (Pattern(x * in.Width / 1728, y * in.Height / 2255) < 128);
      EXPECT_TRUE(same) << "page " << i;
    }
  }
}

TEST(FaxImageLoad, DamagedOrHostileFilesAreClearErrorsAndLeaveTheFile) {
  testsupport::TempDir dir;
  // A valid two-page file, cut below to build two of the damaged cases.
  WriteTiff(dir / "good.tif", {Sized(1728, 2255), Sized(1728, 2255)});
  const std::string good = testsupport::ReadFile(dir / "good.tif");

  // A classic little-endian TIFF with one directory claiming a huge page, no data behind it.
  auto huge = [] {
    // The eight header bytes; the helpers below append the directory in little-endian order to
    // match them.
    std::string s("II*\0\x08\0\0\0", 8);
    auto u16 = [&](std::uint16_t v) {
      s += static_cast<char>(v & 0xFF);
      s += static_cast<char>(v >> 8);
    };
    auto u32 = [&](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    // One 12-byte directory entry with a count of 1. By the TIFF standard, type 3 is SHORT and 4
    // is LONG, and a SHORT value sits in the low two bytes of the 4-byte field, which is where u32
    // puts it.
    auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
      u16(tag);
      u16(type);
      u32(1);
      u32(value);
    };
    // The number of entries, which must equal the seven entry calls below.
    u16(7);
    entry(256, 4, 200000);  // width
    entry(257, 4, 300000);  // length
    entry(258, 3, 1);       // bits per sample
    entry(259, 3, 1);       // no compression
    entry(262, 3, 0);       // min-is-white
    entry(273, 4, 8);       // strip offset
    // The claimed page needs 200000 / 8 = 25000 bytes a row times 300000 rows, 7.5e9 bytes, while
    // its one strip is 16 bytes starting at offset 8 inside the file itself.
    entry(279, 4, 16);      // strip byte count
    // A next-directory offset of 0 ends the chain after this one page.
    u32(0);
    return s;
  }();
  struct TCase {
    const char* Name;
    std::string Bytes;
  };
  // The last cut keeps the first page readable; an error is still wanted rather than a file
  // shortened to one page.
  const std::vector<TCase> cases = {
      {"not a TIFF", "%PDF-1.4 this is not a TIFF"},
      {"zero bytes", ""},
      {"cut before the first directory", good.substr(0, good.size() / 3)},
      {"cut in the last directory: one page would be lost", good.substr(0, good.size() - 50)},
      {"huge dimensions without data", huge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    testsupport::WriteFile(dir / "bad.tif", c.Bytes);
    EXPECT_THROW(TKIVOFaxImage::PrepareForSending(dir / "bad.tif"), EKIVOFaxImageError);
    // Each failure must leave the bad bytes exactly as written.
    EXPECT_EQ(testsupport::ReadFile(dir / "bad.tif"), c.Bytes);
  }
}

// Compressed data damaged inside a page (a bad code word): the decoder reports it but would hand
// out made-up rows. The file is unreadable, whichever page is hit: a fax to send is refused, a
// low-resolution received fax is not resampled, and neither file is touched.
TEST(FaxImageLoad, DamagedCompressedDataOfAnyPageMakesTheFileUnreadable) {
  testsupport::TempDir dir;
  // By the TIFF standard, compression 4 is CCITT Group 4 and 3 is Group 3. Both pages sit at 98
  // dpi, so PrepareReceived would otherwise resample them.
  for (const int compression : {4, 3}) {
    // Damaging page 1 as well as page 0 shows that a later page also fails the whole file.
    for (const int page : {0, 1}) {
      SCOPED_TRACE("compression " + std::to_string(compression) + ", page " + std::to_string(page));
      TPage p = Sized(1728, 1100, 98);
      p.Compression = compression;
      WriteTiff(dir / "fax.tif", {p, p});
      std::string bytes = testsupport::ReadFile(dir / "fax.tif");
      // Noise over the middle of the page's first strip, as a bad line leaves it.
      const auto [offset, size] = FirstStrip(dir / "fax.tif", page);
      // Makes sure the 64 noise bytes, written from size / 2 to size / 2 + 63, lie within the
      // strip.
      ASSERT_GT(size, 400u);
      for (std::size_t i = 0; i < 64; ++i)
        bytes[offset + size / 2 + i] = static_cast<char>((i * 151 + 89) & 0xFF);
      testsupport::WriteFile(dir / "fax.tif", bytes);
      try {
        TKIVOFaxImage::PrepareForSending(dir / "fax.tif");
        ADD_FAILURE() << "a damaged page was prepared for sending";
      } catch (const EKIVOFaxImageError& e) {
        // The message must name the decode failure, not just any error.
        EXPECT_NE(std::string(e.what()).find("cannot be decoded"), std::string::npos) << e.what();
      }
      EXPECT_THROW(TKIVOFaxImage::PrepareReceived(dir / "fax.tif"), EKIVOFaxImageError);
      // Compared with the damaged bytes, which are what both calls started from.
      EXPECT_EQ(testsupport::ReadFile(dir / "fax.tif"), bytes);
    }
  }
}

// The first page is 3000 wide, one over MaxWidth 2999; with MaxPages 2, the file's three pages are
// one too many. Each limit on its own must cause the refusal.
TEST(FaxImageLoad, PagesBeyondTheLimitsAreRefusedBeforeReading) {
  testsupport::TempDir dir;
  WriteTiff(dir / "a.tif", {Sized(3000, 100), Sized(100, 100), Sized(100, 100)});
  TKIVOFaxImageLimits narrow;
  narrow.MaxWidth = 2999;
  EXPECT_THROW(TKIVOFaxImage::PrepareForSending(dir / "a.tif", narrow), EKIVOFaxImageError);
  TKIVOFaxImageLimits fewPages;
  fewPages.MaxPages = 2;
  EXPECT_THROW(TKIVOFaxImage::PrepareForSending(dir / "a.tif", fewPages), EKIVOFaxImageError);
}
