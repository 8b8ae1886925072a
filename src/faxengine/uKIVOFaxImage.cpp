/*
 * Turns TIFF pages into fax pages streamed into a page sink. For sending, thumbnails are dropped
 * and each remaining page is copied onto a fixed-size white canvas; for receiving, low-resolution
 * faxes are resampled by nearest neighbour. The Prepare functions pair a file reader with a TIFF
 * writer over a temporary file beside the target. They rename that file into place only when there
 * is something to commit; otherwise the temporary file is removed and the target is untouched.
 */
#include "faxengine/uKIVOFaxImage.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "foundation/uKIVOLogger.h"
#include "platform/SystemCall.h"

namespace kivo::faxengine {

using namespace kivo::foundation;

namespace fs = std::filesystem;

namespace {

// 216 bytes per row at one bit per pixel.
constexpr std::size_t kFaxRowBytes = kFaxPageWidth / 8;

// A temporary file beside the target; removed unless Commit renamed it into place.
class TReplacement {
 public:
  // The temporary name starts with a dot and sits in the target's directory, so the rename in
  // Commit stays within one file system. mkstemp creates the file; its descriptor is closed at
  // once, and the writer reopens the file by path.
  explicit TReplacement(const fs::path& target) : target_(target) {
    std::string tmpl =
        (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = platform::CheckedCall(::mkstemp(tmpl.data()), [&target](int error) {
      return EKIVOFaxImageError(fmt::format("Cannot create a temporary file beside \"{}\": {}",
                                            target.string(), platform::ErrorText(error)));
    });
    ::close(fd);
    path_ = tmpl;
  }
  // Removes the temporary file unless Commit cleared the path; this includes the case where
  // Commit's rename throws.
  ~TReplacement() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const fs::path& Path() const { return path_; }
  void Commit() {
    // The data is flushed by reopening the file, since the writer's descriptor is already closed.
    // If the open fails, the flush is skipped but the rename still happens.
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
    platform::CheckedCall(::rename(path_.c_str(), target_.c_str()), [this](int error) {
      return EKIVOFaxImageError(
          fmt::format("Cannot replace \"{}\": {}", target_.string(), platform::ErrorText(error)));
    });
    // Cleared only after a successful rename, so the destructor leaves the new file in place.
    path_.clear();
  }

 private:
  fs::path target_;
  fs::path path_;
};

// Copies the first min(srcWidth, 1728) bits of a row onto a white fax row.
void CanvasRow(const std::uint8_t* src, std::uint32_t srcWidth, std::uint8_t* dst) {
  // Example: srcWidth 1003 gives w = 1003, so 126 bytes are copied. Then w & 7 = 3, and 0xFF00 >>
  // 3 = 0x1FE0, whose low byte 0xE0 keeps the top 3 bits of the last byte and clears the bits past
  // the row. For srcWidth 1000 no mask is needed.
  std::memset(dst, 0, kFaxRowBytes);
  const std::uint32_t w = std::min(srcWidth, kFaxPageWidth);
  std::memcpy(dst, src, (w + 7) / 8);
  if (w & 7) dst[w / 8] &= static_cast<std::uint8_t>(0xFF00u >> (w & 7));
}

}  // namespace

TKIVOFaxSendPrep TKIVOFaxImage::ConvertForSending(TKIVOFaxTiffReader& reader,
                                                  IKIVOFaxPageSink& sink) {
  TKIVOFaxSendPrep prep;
  prep.PagesIn = reader.PageCount();
  std::vector<int> kept;
  std::vector<TKIVOFaxPageInfo> infos(static_cast<std::size_t>(prep.PagesIn));
  // Walking backwards fills DeletedPages with the last index first.
  for (int i = prep.PagesIn - 1; i >= 0; --i) {
    infos[static_cast<std::size_t>(i)] = reader.PageInfo(i);
    const auto& info = infos[static_cast<std::size_t>(i)];
    if (info.HasNewSubfileType && info.NewSubfileType == kThumbnailSubfileType) {
      prep.DeletedPages.push_back(i);
      KIVOLog().SendValue("Deleting Page", i);
    }
  }
  // kept holds the remaining indexes in input order, so output page n is the n-th kept page.
  for (int i = 0; i < prep.PagesIn; ++i)
    if (std::find(prep.DeletedPages.begin(), prep.DeletedPages.end(), i) == prep.DeletedPages.end())
      kept.push_back(i);
  if (!prep.DeletedPages.empty()) KIVOLog().Send("Changes detected - writing file");
  // The pages that stay are read, reworked and written in one pass below; the log tells the same
  // steps in the same order as a load, a rework of every page, the compression and the save.
  KIVOLog().Send("Loading file in MView");
  KIVOLog().SendValue("Pages", kept.size());

  std::uint8_t out[kFaxRowBytes];
  for (std::size_t n = 0; n < kept.size(); ++n) {
    const int page = kept[n];
    const auto& info = infos[static_cast<std::size_t>(page)];
    KIVOLog().SendValue(fmt::format("Page {} Original Size", n),
                        fmt::format("{} x {}", info.Width, info.Height));
    KIVOLog().SendValue(fmt::format("Page {} Original DPI", n),
                        fmt::format("{} x {}", info.XDpi, info.YDpi));
    sink.BeginPage({kFaxPageWidth, kFaxPageHeight, kFaxXDpi, kFaxYDpi, static_cast<int>(n),
                    static_cast<int>(kept.size())});
    std::uint32_t written = 0;
    // Only kFaxPageHeight rows are requested, and each one is canvassed to the full fax width
    // before it goes to the sink.
    reader.ReadRows(page, kFaxPageHeight, [&](std::uint32_t, const std::uint8_t* bits) {
      CanvasRow(bits, info.Width, out);
      sink.WriteRow(out);
      ++written;
    });
    // A shorter page is padded to the full height with all-zero rows.
    std::memset(out, 0, sizeof out);
    for (; written < kFaxPageHeight; ++written) sink.WriteRow(out);
    sink.EndPage();
    KIVOLog().SendValue(fmt::format("Page {} New Size", n),
                        fmt::format("{} x {}", kFaxPageWidth, kFaxPageHeight));
    KIVOLog().SendValue(fmt::format("Page {} New DPI", n),
                        fmt::format("{} x {}", kFaxXDpi, kFaxYDpi));
  }
  prep.PagesOut = static_cast<int>(kept.size());
  // Every page went out as 1 bit per sample, CCITT Group 4, fill order 2 (the writer's format).
  if (prep.PagesOut > 0) KIVOLog().Send("Setting compression info");
  return prep;
}

void TKIVOFaxImage::ResampleToFaxPages(TKIVOFaxTiffReader& reader, IKIVOFaxPageSink& sink) {
  const int pages = reader.PageCount();
  std::uint8_t out[kFaxRowBytes];
  // The source column for each destination column, computed once per page. Example: a width of 864
  // gives columns[x] = x / 2, so each source pixel is doubled.
  std::vector<std::uint32_t> columns(kFaxPageWidth);
  for (int page = 0; page < pages; ++page) {
    const TKIVOFaxPageInfo info = reader.PageInfo(page);
    // Nearest neighbour: destination pixel d takes source pixel floor(d * source / destination).
    for (std::uint32_t x = 0; x < kFaxPageWidth; ++x)
      columns[x] =
          static_cast<std::uint32_t>(static_cast<std::uint64_t>(x) * info.Width / kFaxPageWidth);
    const bool sameWidth = info.Width == kFaxPageWidth;
    sink.BeginPage({kFaxPageWidth, kFaxPageHeight, kFaxXDpi, kFaxYDpi, page, pages});
    std::uint32_t next = 0;  // next destination row
    // The whole page is read, and a row is used only when it is the source of the next destination
    // row; this requires the rows to arrive in increasing y.
    reader.ReadRows(page, info.Height, [&](std::uint32_t y, const std::uint8_t* bits) {
      if (next >= kFaxPageHeight) return;
      const auto sourceOf = [&](std::uint32_t d) {
        // Example: a height of 1100 gives sourceOf(0) = 0, sourceOf(1) = 0, sourceOf(2) = 0 (2200
        // / 2255) and sourceOf(3) = 1, so source row 0 is written three times.
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(d) * info.Height /
                                          kFaxPageHeight);
      };
      // A source row that no destination row maps to, as happens when the source is taller than
      // 2255, is skipped.
      if (sourceOf(next) != y) return;
      if (sameWidth) {
        // Equal widths copy the row as it is; otherwise pixels are picked bit by bit, most
        // significant bit first.
        std::memcpy(out, bits, kFaxRowBytes);
      } else {
        std::memset(out, 0, kFaxRowBytes);
        for (std::uint32_t x = 0; x < kFaxPageWidth; ++x) {
          const std::uint32_t s = columns[x];
          if (bits[s >> 3] & (0x80u >> (s & 7)))
            out[x >> 3] |= static_cast<std::uint8_t>(0x80u >> (x & 7));
        }
      }
      // Writes the row once for each consecutive destination row that maps to y.
      while (next < kFaxPageHeight && sourceOf(next) == y) {
        sink.WriteRow(out);
        ++next;
      }
    });
    // Cannot happen for a page that was read whole; kept so a sink always gets Height rows.
    std::memset(out, 0, kFaxRowBytes);
    for (; next < kFaxPageHeight; ++next) sink.WriteRow(out);
    sink.EndPage();
  }
}

bool TKIVOFaxImage::IsLowResolution(TKIVOFaxTiffReader& reader) {
  if (reader.PageCount() == 0) return false;
  const double dpi = reader.PageInfo(0).YDpi;
  // A resolution of 0 is not taken as low, so such a fax is left unchanged.
  return dpi > 0 && dpi < kFaxLowResolutionDpi;
}

TKIVOFaxSendPrep TKIVOFaxImage::PrepareForSending(const fs::path& path,
                                                  const TKIVOFaxImageLimits& limits) {
  return PrepareForSending(path, path, limits);
}

TKIVOFaxSendPrep TKIVOFaxImage::PrepareForSending(const fs::path& in, const fs::path& out,
                                                  const TKIVOFaxImageLimits& limits) {
  // The reader is opened before the temporary file, so an input that cannot be opened leaves
  // nothing behind.
  auto reader = TKIVOFaxTiffReader::OpenFile(in, limits);
  TReplacement replacement(out);
  TKIVOFaxSendPrep prep;
  {
    // The writer lives in its own scope, so it is closed and destroyed before Commit renames its
    // file.
    TKIVOFaxTiffWriter writer(replacement.Path());
    prep = ConvertForSending(*reader, writer);
    if (prep.PagesOut > 0) KIVOLog().Send("Saving from MView");
    writer.Close();
  }
  // With no pages left, the destructor drops the temporary file and the target keeps its content.
  if (prep.PagesOut > 0) replacement.Commit();
  return prep;
}

bool TKIVOFaxImage::PrepareReceived(const fs::path& path, const TKIVOFaxImageLimits& limits) {
  auto reader = TKIVOFaxTiffReader::OpenFile(path, limits);
  // Nothing is created for a fax that is not low resolution.
  if (!IsLowResolution(*reader)) return false;
  TReplacement replacement(path);
  {
    TKIVOFaxTiffWriter writer(replacement.Path());
    ResampleToFaxPages(*reader, writer);
    writer.Close();
  }
  // The input is released before the rename replaces the same path.
  reader.reset();
  replacement.Commit();
  return true;
}

}  // namespace kivo::faxengine
