/*
 * Reads fax TIFF pages from a file or a borrowed memory buffer and writes Group 4 fax TIFF, both
 * on libtiff. A reader opens the header only; its constructor counts the directories and checks
 * that the chain ends cleanly. PageInfo and ReadRows then select a directory and hand packed
 * black-is-1 rows to a callback, decoded either one scanline at a time or from a whole-page RGBA
 * raster held within the limits. Reader and writer each keep their libtiff handle and the last
 * libtiff error text in a TState, and Fail appends that text to the EKIVOFaxImageError it throws.
 * The writer expects BeginPage, the page's rows and EndPage for each page, then Close.
 */
#include "faxengine/uKIVOFaxTiff.h"

#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace kivo::faxengine {

namespace fs = std::filesystem;

namespace {

// libtiff reports through handlers; the text of the last error names the fault in our exception.
int KeepError(TIFF*, void* user, const char* module, const char* fmtText, va_list ap) {
  // user is the TState::Error string registered by MakeOptions, so each reader or writer collects
  // only its own errors.
  auto* text = static_cast<std::string*>(user);
  char buf[512];
  // vsnprintf truncates longer messages to 511 characters instead of overrunning buf.
  std::vsnprintf(buf, sizeof buf, fmtText, ap);
  *text = module && *module ? fmt::format("{}: {}", module, buf) : std::string(buf);
  return 1;  // handled: nothing reaches stderr
}

// Warnings from a handle are dropped; only errors count as faults.
int DropWarning(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

// Removing the global warning handler is process-wide and done once, on the first open or create.
void SilenceGlobalWarnings() {
  static std::once_flag once;
  std::call_once(once, [] { TIFFSetWarningHandler(nullptr); });
}

// The client handle for OpenMemory: the borrowed bytes plus a read position that MemSeek and
// MemRead move.
struct TMemoryFile {
  const std::uint8_t* Data = nullptr;
  toff_t Size = 0;
  toff_t Pos = 0;
};

tmsize_t MemRead(thandle_t h, void* buf, tmsize_t n) {
  auto* m = static_cast<TMemoryFile*>(h);
  // Reading at or past the end, or asking for nothing, returns 0 bytes, which libtiff treats as a
  // short read.
  if (n <= 0 || m->Pos >= m->Size) return 0;
  toff_t left = m->Size - m->Pos;
  // A read is clipped to the bytes left, e.g. Size 100, Pos 90 and n 32 copies 10 bytes.
  toff_t take = std::min<toff_t>(left, static_cast<toff_t>(n));
  std::memcpy(buf, m->Data + m->Pos, take);
  m->Pos += take;
  return static_cast<tmsize_t>(take);
}
// Writes always fail: memory TIFFs are opened only for reading ("rh").
tmsize_t MemWrite(thandle_t, void*, tmsize_t) {
  return 0;
}
toff_t MemSeek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<TMemoryFile*>(h);
  toff_t base = whence == SEEK_CUR ? m->Pos : whence == SEEK_END ? m->Size : 0;
  // toff_t is unsigned; an offset that would wrap past its maximum returns the all-ones value as a
  // failed seek. Positions past Size are allowed, and later reads there return 0.
  if (off > std::numeric_limits<toff_t>::max() - base) return static_cast<toff_t>(-1);
  m->Pos = base + off;
  return m->Pos;
}
int MemClose(thandle_t) {
  return 0;
}
toff_t MemSize(thandle_t h) {
  return static_cast<TMemoryFile*>(h)->Size;
}
// Hands libtiff the borrowed buffer itself, so mapped reads need no copy; MemUnmap therefore has
// nothing to free.
int MemMap(thandle_t h, void** base, toff_t* size) {
  auto* m = static_cast<TMemoryFile*>(h);
  *base = const_cast<std::uint8_t*>(m->Data);
  *size = m->Size;
  return 1;
}
void MemUnmap(thandle_t, void*, toff_t) {}

double ToDpi(float value, std::uint16_t unit) {
  // The negated test also rejects NaN; zero, negative, NaN or absurd values read as "no
  // resolution" (0).
  if (!(value > 0) || value > 1e6) return 0;
  // Only centimetres are converted, e.g. 80 per cm gives 203.2 dpi; any other unit is taken as
  // inches.
  return unit == RESUNIT_CENTIMETER ? value * 2.54 : value;
}

// Integer weights summing to 1000 keep the result within 0..255, e.g. pure red (255, 0, 0) gives
// 76, which is black under kThreshold.
inline std::uint8_t Luma(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  return static_cast<std::uint8_t>((299 * r + 587 * g + 114 * b) / 1000);
}

// The threshold of docs/fax.md: a luminance below the middle of the scale is black.
constexpr std::uint8_t kThreshold = 128;

// Sets pixel x in a most-significant-bit-first row, e.g. x = 10 sets bit 0x20 of byte 1.
inline void SetBlack(std::uint8_t* bits, std::uint32_t x) {
  bits[x >> 3] |= static_cast<std::uint8_t>(0x80u >> (x & 7));
}

}  // namespace

// Tif is closed in the destructor body, while Memory, its client handle for OpenMemory, is still
// alive; the members are destroyed only afterwards.
struct TKIVOFaxTiffReader::TState {
  TIFF* Tif = nullptr;
  std::string Error;
  TMemoryFile Memory;
  ~TState() {
    if (Tif) TIFFClose(Tif);
  }
};

struct TKIVOFaxTiffWriter::TState {
  TIFF* Tif = nullptr;
  std::string Error;
  ~TState() {
    if (Tif) TIFFClose(Tif);
  }
};

namespace {

// The caller must free the options after opening; error is the string KeepError writes into. A
// maxAlloc of 0 or less leaves libtiff's own allocation limit in place.
TIFFOpenOptions* MakeOptions(std::string* error, std::int64_t maxAlloc) {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (!opts) throw EKIVOFaxImageError("Out of memory for TIFF options");
  TIFFOpenOptionsSetErrorHandlerExtR(opts, KeepError, error);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, DropWarning, nullptr);
  if (maxAlloc > 0) TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(maxAlloc));
  return opts;
}

// The header's first directory offset is 0 (classic or BigTIFF, either byte order).
bool FirstDirectoryIsNull(const char* head, std::size_t size) {
  // Fewer than 8 bytes cannot hold a classic header, so a truncated file is not taken for a TIFF
  // without pages.
  if (size < 8) return false;
  // Either byte order puts the 0x2B version in byte 2 or 3; BigTIFF keeps its 8-byte first offset
  // at bytes 8..15, classic TIFF its 4-byte offset at bytes 4..7.
  const bool big = (head[2] == 0x2B || head[3] == 0x2B);
  const std::size_t from = big ? 8 : 4, to = big ? 16 : 8;
  if (size < to) return false;
  for (std::size_t i = from; i < to; ++i)
    if (head[i] != 0) return false;
  return true;
}

}  // namespace

std::unique_ptr<TKIVOFaxTiffReader> TKIVOFaxTiffReader::OpenFile(
    const fs::path& path, const TKIVOFaxImageLimits& limits) {
  // libtiff opened the file by path; the first 16 bytes are read again separately for
  // FirstDirectoryIsNull. A failed read gives gcount 0 and so false.
  SilenceGlobalWarnings();
  auto state = std::make_unique<TState>();
  TIFFOpenOptions* opts = MakeOptions(&state->Error, limits.MaxSingleAlloc);
  state->Tif = TIFFOpenExt(path.c_str(), "rh", opts);
  TIFFOpenOptionsFree(opts);
  if (!state->Tif)
    throw EKIVOFaxImageError(fmt::format("Cannot read the TIFF file \"{}\": {}", path.string(),
                                         state->Error.empty() ? "not a TIFF file" : state->Error));
  // libtiff opened the file by path; the first 16 bytes are read again separately for
  // FirstDirectoryIsNull. A failed read gives gcount 0 and so false.
  char head[16] = {};
  std::ifstream in(path, std::ios::binary);
  in.read(head, sizeof head);
  const bool nullDir = FirstDirectoryIsNull(head, static_cast<std::size_t>(in.gcount()));
  return std::unique_ptr<TKIVOFaxTiffReader>(
      new TKIVOFaxTiffReader(std::move(state), limits, path.string(), nullDir));
}

std::unique_ptr<TKIVOFaxTiffReader> TKIVOFaxTiffReader::OpenMemory(
    const void* data, std::size_t size, const TKIVOFaxImageLimits& limits) {
  SilenceGlobalWarnings();
  auto state = std::make_unique<TState>();
  // The handle points into state, which the reader owns, so it stays valid as long as the libtiff
  // handle does.
  state->Memory = {static_cast<const std::uint8_t*>(data), static_cast<toff_t>(size), 0};
  TIFFOpenOptions* opts = MakeOptions(&state->Error, limits.MaxSingleAlloc);
  state->Tif = TIFFClientOpenExt("memory", "rh", &state->Memory, MemRead, MemWrite, MemSeek,
                                 MemClose, MemSize, MemMap, MemUnmap, opts);
  TIFFOpenOptionsFree(opts);
  if (!state->Tif)
    throw EKIVOFaxImageError(fmt::format("Cannot read the TIFF data: {}",
                                         state->Error.empty() ? "not a TIFF file" : state->Error));
  // A buffer shorter than the header has already been refused by TIFFClientOpenExt, and
  // FirstDirectoryIsNull checks the size again.
  const bool nullDir = FirstDirectoryIsNull(static_cast<const char*>(data), size);
  return std::unique_ptr<TKIVOFaxTiffReader>(
      new TKIVOFaxTiffReader(std::move(state), limits, "memory", nullDir));
}

TKIVOFaxTiffReader::TKIVOFaxTiffReader(std::unique_ptr<TState> state,
                                       const TKIVOFaxImageLimits& limits, std::string name,
                                       bool firstDirectoryIsNull)
    : state_(std::move(state)), limits_(limits), name_(std::move(name)) {
  // Opened header only, so that a TIFF without any page opens too. libtiff stops counting at a
  // loop in the directory chain.
  const tdir_t count = TIFFNumberOfDirectories(state_->Tif);
  // The page count is checked against the limit before any page is read.
  if (count > static_cast<tdir_t>(limits_.MaxPages))
    Fail(fmt::format("more than {} pages", limits_.MaxPages));
  pageCount_ = static_cast<int>(count);
  // A TIFF without pages says so with a first directory offset of 0; any other TIFF whose
  // directories cannot be read is damaged, as is one whose chain breaks off after its last
  // readable page. Neither may pass for a TIFF with fewer pages.
  if (pageCount_ == 0 && !firstDirectoryIsNull) Fail("no readable page");
  if (pageCount_ > 0) {
    // With 3 pages this selects page 2 and demands that its next-directory offset be 0. Page 0 is
    // selected again afterwards, so the handle starts at the first page.
    Select(pageCount_ - 1);
    if (!TIFFLastDirectory(state_->Tif))
      Fail(fmt::format("the pages break off after page {}", pageCount_ - 1));
    Select(0);
  }
}

TKIVOFaxTiffReader::~TKIVOFaxTiffReader() = default;

// Always throws; the libtiff text, if any, follows in parentheses, e.g. "...: page 4 cannot be
// read (TIFFFetchDirectory: ...)".
void TKIVOFaxTiffReader::Fail(const std::string& what) const {
  throw EKIVOFaxImageError(fmt::format("Cannot read the TIFF \"{}\": {}{}", name_, what,
                                       state_->Error.empty() ? "" : " (" + state_->Error + ")"));
}

void TKIVOFaxTiffReader::Select(int page) {
  if (page < 0 || page >= pageCount_) Fail(fmt::format("no page {}", page));
  // Earlier errors are cleared so that Fail reports only what this selection produced.
  state_->Error.clear();
  if (!TIFFSetDirectory(state_->Tif, static_cast<tdir_t>(page)))
    Fail(fmt::format("page {} cannot be read", page));
}

// Tags missing from the page keep their defaults of 0; ReadRows refuses a page of width or height
// 0.
TKIVOFaxPageInfo TKIVOFaxTiffReader::PageInfo(int page) {
  Select(page);
  TIFF* t = state_->Tif;
  TKIVOFaxPageInfo info;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &info.Width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &info.Height);
  std::uint16_t unit = RESUNIT_INCH;
  TIFFGetFieldDefaulted(t, TIFFTAG_RESOLUTIONUNIT, &unit);
  float xr = 0, yr = 0;
  if (TIFFGetField(t, TIFFTAG_XRESOLUTION, &xr)) info.XDpi = ToDpi(xr, unit);
  if (TIFFGetField(t, TIFFTAG_YRESOLUTION, &yr)) info.YDpi = ToDpi(yr, unit);
  std::uint32_t subfile = 0;
  if (TIFFGetField(t, TIFFTAG_SUBFILETYPE, &subfile)) {
    info.HasNewSubfileType = true;
    info.NewSubfileType = subfile;
  }
  return info;
}

void TKIVOFaxTiffReader::ReadRows(
    int page, std::uint32_t maxRows,
    const std::function<void(std::uint32_t, const std::uint8_t*)>& row) {
  TKIVOFaxPageInfo info = PageInfo(page);
  // The size limits are checked here, before either reading path allocates a row or a raster.
  if (info.Width == 0 || info.Height == 0 || info.Width > limits_.MaxWidth ||
      info.Height > limits_.MaxHeight)
    Fail(fmt::format("page {} is {} x {} pixels, outside 1..{} x 1..{}", page, info.Width,
                     info.Height, limits_.MaxWidth, limits_.MaxHeight));
  // Only min(Height, maxRows) rows are delivered, e.g. maxRows 100 on a 2200-row page gives rows
  // 0..99.
  const std::uint32_t rows = std::min(info.Height, maxRows);
  TIFF* t = state_->Tif;
  std::uint16_t bps = 1, spp = 1, photometric = 0, planar = PLANARCONFIG_CONTIG, compression = 1;
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
  if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric))
    photometric = spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISWHITE;
  const bool grey =
      spp == 1 &&
      (photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK) &&
      (bps == 1 || bps == 8);
  const bool palette = spp == 1 && photometric == PHOTOMETRIC_PALETTE &&
                       (bps == 1 || bps == 2 || bps == 4 || bps == 8);
  const bool rgb = photometric == PHOTOMETRIC_RGB && bps == 8 && (spp == 3 || spp == 4) &&
                   planar == PLANARCONFIG_CONTIG;
  const bool scanlineCodec = compression != COMPRESSION_JPEG && compression != COMPRESSION_OJPEG;
  // The scanline path covers untiled 1- or 8-bit grey, 1-, 2-, 4- or 8-bit palette and contiguous
  // 8-bit RGB(A). JPEG, tiled and every other page go through ReadGeneral, e.g. a 1728-wide CCITT
  // bilevel page reads by scanline and a tiled page through the raster.
  if (!TIFFIsTiled(t) && scanlineCodec && (grey || palette || rgb))
    ReadScanlines(rows, info, row);
  else
    ReadGeneral(rows, info, row);
}

void TKIVOFaxTiffReader::ReadScanlines(
    std::uint32_t rows, const TKIVOFaxPageInfo& info,
    const std::function<void(std::uint32_t, const std::uint8_t*)>& row) {
  TIFF* t = state_->Tif;
  std::uint16_t bps = 1, spp = 1, photometric = 0;
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric))
    photometric = spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISWHITE;
  const std::uint32_t w = info.Width;
  // Bytes one row must hold, e.g. 1728 one-bit pixels need 216 bytes and 100 RGB pixels need 300.
  // A smaller libtiff scanline would let the indexing below run past line.
  const tmsize_t expected =
      static_cast<tmsize_t>((static_cast<std::uint64_t>(w) * bps * spp + 7) / 8);
  const tmsize_t lineSize = TIFFScanlineSize(t);
  if (lineSize <= 0 || lineSize < expected) Fail("scanline size does not match the page");
  std::vector<std::uint8_t> line(static_cast<std::size_t>(lineSize));
  // bits is reused for every row, so the pointer handed to row is valid only during that call.
  std::vector<std::uint8_t> bits((w + 7) / 8);

  // Palette: precompute black or white for every index.
  std::vector<std::uint8_t> paletteBlack;
  if (photometric == PHOTOMETRIC_PALETTE) {
    std::uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    if (!TIFFGetField(t, TIFFTAG_COLORMAP, &r, &g, &b)) Fail("palette page without colour map");
    // One entry for each possible index, e.g. 16 for 4-bit pixels.
    const std::size_t n = std::size_t{1} << bps;
    paletteBlack.resize(n);
    // Colour maps are 16-bit; some writers store 8-bit values, which then all look dark.
    bool eightBit = true;
    for (std::size_t i = 0; i < n; ++i)
      if (r[i] > 255 || g[i] > 255 || b[i] > 255) eightBit = false;
    // If no entry exceeds 255 the values are used as they are; otherwise each is scaled down by 8
    // bits, e.g. 0xFFFF becomes 255 (white).
    const int shift = eightBit ? 0 : 8;
    for (std::size_t i = 0; i < n; ++i)
      paletteBlack[i] = Luma(r[i] >> shift, g[i] >> shift, b[i] >> shift) < kThreshold;
  }

  for (std::uint32_t y = 0; y < rows; ++y) {
    // Errors are cleared before each row so that any error reported while decoding this row fails
    // it.
    state_->Error.clear();
    // Some decoders (CCITT Group 3 and 4 among them) report damaged data, such as a bad code
    // word, and still hand out a row made up from it: any error reported counts.
    if (TIFFReadScanline(t, line.data(), y, 0) < 0 || !state_->Error.empty())
      Fail(fmt::format("row {} cannot be decoded", y));
    // One-bit min-is-white rows already have the output layout (1 = black) and are copied;
    // min-is-black rows are inverted.
    if (bps == 1 && photometric != PHOTOMETRIC_PALETTE) {
      std::memcpy(bits.data(), line.data(), bits.size());
      if (photometric == PHOTOMETRIC_MINISBLACK)
        for (auto& byte : bits) byte = static_cast<std::uint8_t>(~byte);
      // Clears the padding bits of the last byte, e.g. width 1730 leaves 2 pixels in it and the
      // mask 0xC0.
      if (w & 7) bits.back() &= static_cast<std::uint8_t>(0xFF00u >> (w & 7));
    } else {
      std::fill(bits.begin(), bits.end(), 0);
      for (std::uint32_t x = 0; x < w; ++x) {
        bool black;
        if (photometric == PHOTOMETRIC_PALETTE) {
          std::uint32_t bit = x * bps;
          // Extracts the bps-bit index, most significant first: with bps 4 and x = 3, bit 12 lies
          // in byte 1, shifted by 0 and masked with 0xF.
          std::uint32_t idx = (line[bit >> 3] >> (8 - bps - (bit & 7))) & ((1u << bps) - 1);
          black = paletteBlack[idx];
        } else if (spp == 1) {
          std::uint8_t v = line[x];
          // Min-is-white stores 0 as white, so the value is flipped into a luminance first;
          // min-is-black 200 stays 200 and is white.
          black = (photometric == PHOTOMETRIC_MINISWHITE ? 255 - v : v) < kThreshold;
        } else {
          const std::uint8_t* p = &line[static_cast<std::size_t>(x) * spp];
          std::uint32_t l = Luma(p[0], p[1], p[2]);
          // With alpha 0 the pixel becomes white (255); a black pixel at alpha 128 gives 127,
          // still black.
          if (spp == 4) l = (l * p[3] + 255u * (255u - p[3])) / 255u;  // alpha over white
          black = l < kThreshold;
        }
        if (black) SetBlack(bits.data(), x);
      }
    }
    row(y, bits.data());
  }
}

void TKIVOFaxTiffReader::ReadGeneral(
    std::uint32_t rows, const TKIVOFaxPageInfo& info,
    const std::function<void(std::uint32_t, const std::uint8_t*)>& row) {
  TIFF* t = state_->Tif;
  // The whole page is decoded into one 32-bit word per pixel, so its size is bounded first; with
  // the default 40,000,000 pixels, an 8000 x 6000 page is refused.
  const std::uint64_t pixels = static_cast<std::uint64_t>(info.Width) * info.Height;
  if (pixels > limits_.MaxGeneralPixels)
    Fail(fmt::format("page of {} x {} pixels is too large for this kind of TIFF", info.Width,
                     info.Height));
  char message[1024] = {};
  state_->Error.clear();
  if (!TIFFRGBAImageOK(t, message)) Fail(fmt::format("unsupported page ({})", message));
  std::vector<std::uint32_t> raster(static_cast<std::size_t>(pixels));
  state_->Error.clear();
  // Top-left orientation makes raster row y image row y; the final 1 stops at the first error, and
  // any error text collected also fails the page.
  if (!TIFFReadRGBAImageOriented(t, info.Width, info.Height, raster.data(), ORIENTATION_TOPLEFT,
                                 1) ||
      !state_->Error.empty())
    Fail("page cannot be decoded");
  std::vector<std::uint8_t> bits((info.Width + 7) / 8);
  // The whole page was decoded, but only the first rows rows are passed on.
  for (std::uint32_t y = 0; y < rows; ++y) {
    std::fill(bits.begin(), bits.end(), 0);
    const std::uint32_t* p = &raster[static_cast<std::size_t>(y) * info.Width];
    for (std::uint32_t x = 0; x < info.Width; ++x) {
      std::uint32_t v = p[x];
      std::uint32_t a = TIFFGetA(v);
      std::uint32_t l = Luma(TIFFGetR(v), TIFFGetG(v), TIFFGetB(v));
      // Blends over white as in ReadScanlines: alpha 0 always yields white.
      l = (l * a + 255u * (255u - a)) / 255u;
      if (l < kThreshold) SetBlack(bits.data(), x);
    }
    row(y, bits.data());
  }
}

TKIVOFaxTiffWriter::TKIVOFaxTiffWriter(const fs::path& path)
    : state_(std::make_unique<TState>()), path_(path) {
  SilenceGlobalWarnings();
  // No allocation limit is passed (0) for writing.
  TIFFOpenOptions* opts = MakeOptions(&state_->Error, 0);
  // "w" creates or truncates the file at path.
  state_->Tif = TIFFOpenExt(path.c_str(), "w", opts);
  TIFFOpenOptionsFree(opts);
  if (!state_->Tif) Fail("cannot create the file");
}

TKIVOFaxTiffWriter::~TKIVOFaxTiffWriter() = default;

void TKIVOFaxTiffWriter::Fail(const std::string& what) const {
  throw EKIVOFaxImageError(fmt::format("Cannot write the TIFF \"{}\": {}{}", path_.string(), what,
                                       state_->Error.empty() ? "" : " (" + state_->Error + ")"));
}

// Each page is written as one strip of Height rows, 1-bit Group 4 min-is-white, with fill order
// LSB2MSB, resolution in inches and page number PageIndex of PageCount. A Close before this makes
// it throw.
void TKIVOFaxTiffWriter::BeginPage(const TKIVOFaxPageFormat& f) {
  TIFF* t = state_->Tif;
  if (!t) Fail("already closed");
  // row_ restarts at 0 for each page; WriteRow uses it as the scanline index.
  row_ = 0;
  bool ok = TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE) &&
            TIFFSetField(t, TIFFTAG_IMAGEWIDTH, f.Width) &&
            TIFFSetField(t, TIFFTAG_IMAGELENGTH, f.Height) &&
            TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1) &&
            TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1) &&
            TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4) &&
            TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE) &&
            TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB) &&
            TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
            TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, f.Height) &&
            TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH) &&
            TIFFSetField(t, TIFFTAG_XRESOLUTION, static_cast<float>(f.XDpi)) &&
            TIFFSetField(t, TIFFTAG_YRESOLUTION, static_cast<float>(f.YDpi)) &&
            TIFFSetField(t, TIFFTAG_PAGENUMBER, static_cast<std::uint16_t>(f.PageIndex),
                         static_cast<std::uint16_t>(f.PageCount));
  if (!ok) Fail(fmt::format("page {} cannot be set up", f.PageIndex));
}

void TKIVOFaxTiffWriter::WriteRow(const std::uint8_t* row) {
  // libtiff's encoder reads but does not change the row.
  if (TIFFWriteScanline(state_->Tif, const_cast<std::uint8_t*>(row), row_, 0) < 0)
    Fail(fmt::format("row {} cannot be encoded", row_));
  ++row_;
}

void TKIVOFaxTiffWriter::EndPage() {
  // Writing the directory completes this page; the next BeginPage then sets up a new directory.
  if (!TIFFWriteDirectory(state_->Tif)) Fail("page cannot be written");
}

void TKIVOFaxTiffWriter::Close() {
  // A second Close does nothing.
  if (!state_->Tif) return;
  TIFF* t = state_->Tif;
  // The handle is cleared before flushing, so TState's destructor never closes it a second time,
  // even when Fail throws.
  state_->Tif = nullptr;
  bool ok = TIFFFlush(t) != 0;
  TIFFClose(t);
  if (!ok) Fail("cannot be completed");
}

}  // namespace kivo::faxengine
