#pragma once
// Reading and writing fax TIFF files on libtiff.
//
// Pages are handled one row at a time as packed one-bit rows, most significant bit first, 1 for
// black: the layout of a Group 4 fax row. The reader turns every page it can read into such rows
// (bilevel pages directly; grey, palette and colour pages through a threshold, see docs/fax.md), so
// nothing holds more than a row or a bounded page at once. Every limit is checked before anything
// is allocated for a page; a damaged or hostile file is an EKIVOFaxImageError, never a crash.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/Exception.h"

struct tiff;

namespace kivo::faxengine {

// A TIFF that cannot be read or written (damaged, unsupported, beyond the limits).
class EKIVOFaxImageError : public platform::Exception {
 public:
  using Exception::Exception;
};

// Limits of what the reader accepts. Defaults cover every real fax or scanned page with room to
// spare; a page beyond them is refused before its memory is allocated.
struct TKIVOFaxImageLimits {
  std::uint32_t MaxWidth = 20000;   // pixels
  std::uint32_t MaxHeight = 30000;  // pixels
  int MaxPages = 1000;
  // Pages that need libtiff's general RGBA reader (tiled, JPEG, 16-bit, CMYK, ...) are read whole.
  std::uint64_t MaxGeneralPixels = 40'000'000;
  // Passed to libtiff as its largest single allocation.
  std::int64_t MaxSingleAlloc = 256 * 1024 * 1024;
};

// One page's geometry as stored. Resolutions are in dots per inch (centimetre units are
// converted); 0 when the page has no resolution tag.
struct TKIVOFaxPageInfo {
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  double XDpi = 0;
  double YDpi = 0;
  bool HasNewSubfileType = false;
  std::uint32_t NewSubfileType = 0;  // tag 254
};

// The format of a page handed to a sink.
struct TKIVOFaxPageFormat {
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  double XDpi = 0;
  double YDpi = 0;
  int PageIndex = 0;
  int PageCount = 0;
};

// Receives pages row by row: BeginPage, exactly Height rows of (Width + 7) / 8 bytes, EndPage.
class IKIVOFaxPageSink {
 public:
  virtual ~IKIVOFaxPageSink() = default;
  virtual void BeginPage(const TKIVOFaxPageFormat& format) = 0;
  virtual void WriteRow(const std::uint8_t* row) = 0;
  virtual void EndPage() = 0;
};

class TKIVOFaxTiffReader {
 public:
  static std::unique_ptr<TKIVOFaxTiffReader> OpenFile(const std::filesystem::path& path,
                                                      const TKIVOFaxImageLimits& limits = {});
  // The buffer is borrowed and must outlive the reader.
  static std::unique_ptr<TKIVOFaxTiffReader> OpenMemory(const void* data, std::size_t size,
                                                        const TKIVOFaxImageLimits& limits = {});
  ~TKIVOFaxTiffReader();
  TKIVOFaxTiffReader(const TKIVOFaxTiffReader&) = delete;
  TKIVOFaxTiffReader& operator=(const TKIVOFaxTiffReader&) = delete;

  // Number of pages (directories); refuses more than the limit.
  int PageCount() const { return pageCount_; }
  TKIVOFaxPageInfo PageInfo(int page);
  // Calls row(y, bits) for the rows 0 .. min(Height, maxRows) - 1 of the page, in order; bits holds
  // (Width + 7) / 8 bytes, 1 for black, the unused bits of the last byte 0.
  void ReadRows(int page, std::uint32_t maxRows,
                const std::function<void(std::uint32_t, const std::uint8_t*)>& row);

  struct TState;  // libtiff handle and the last error text

 private:
  TKIVOFaxTiffReader(std::unique_ptr<TState> state, const TKIVOFaxImageLimits& limits,
                     std::string name, bool firstDirectoryIsNull);
  void Select(int page);
  [[noreturn]] void Fail(const std::string& what) const;
  void ReadScanlines(std::uint32_t rows, const TKIVOFaxPageInfo& info,
                     const std::function<void(std::uint32_t, const std::uint8_t*)>& row);
  void ReadGeneral(std::uint32_t rows, const TKIVOFaxPageInfo& info,
                   const std::function<void(std::uint32_t, const std::uint8_t*)>& row);

  std::unique_ptr<TState> state_;
  TKIVOFaxImageLimits limits_;
  std::string name_;
  int pageCount_ = 0;
};

// Writes multi-page fax TIFF: one bit per sample, CCITT Group 4 with fill order 2, minimum is
// white, one strip per page, resolution in inches, each page marked as a page of a multi-page
// document (tag 254 = 2) with its page number.
class TKIVOFaxTiffWriter final : public IKIVOFaxPageSink {
 public:
  explicit TKIVOFaxTiffWriter(const std::filesystem::path& path);
  ~TKIVOFaxTiffWriter() override;
  TKIVOFaxTiffWriter(const TKIVOFaxTiffWriter&) = delete;
  TKIVOFaxTiffWriter& operator=(const TKIVOFaxTiffWriter&) = delete;

  void BeginPage(const TKIVOFaxPageFormat& format) override;
  void WriteRow(const std::uint8_t* row) override;
  void EndPage() override;
  // Flushes and closes; the file is complete only after Close returned.
  void Close();

  struct TState;

 private:
  [[noreturn]] void Fail(const std::string& what) const;
  std::unique_ptr<TState> state_;
  std::filesystem::path path_;
  std::uint32_t row_ = 0;
};

}  // namespace kivo::faxengine
