// The fax TIFF loader on hostile input: both roads (rework for sending, resampling of a received
// fax) must end in a page of exactly the promised size or a clear EKIVOFaxImageError.
#include <cstdint>
#include <cstdlib>

#include "faxengine/uKIVOFaxImage.h"

using namespace kivo;
using namespace kivo::faxengine;

namespace {

class TCheckingSink final : public IKIVOFaxPageSink {
 public:
  void BeginPage(const TKIVOFaxPageFormat& format) override {
    if (open_) std::abort();
    open_ = true;
    expected_ = format.Height;
    rows_ = 0;
  }
  void WriteRow(const std::uint8_t* row) override {
    if (!open_) std::abort();
    sum_ += row[0] + row[kFaxPageWidth / 8 - 1];  // the whole fax row must be readable
    ++rows_;
  }
  void EndPage() override {
    if (!open_ || rows_ != expected_) std::abort();
    open_ = false;
  }
  unsigned Sum() const { return sum_; }

 private:
  bool open_ = false;
  std::uint32_t expected_ = 0, rows_ = 0;
  unsigned sum_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TKIVOFaxImageLimits limits;  // small enough that a run stays fast, large enough for real pages
  limits.MaxWidth = 4000;
  limits.MaxHeight = 6000;
  limits.MaxPages = 8;
  limits.MaxGeneralPixels = 4'000'000;
  limits.MaxSingleAlloc = 64 * 1024 * 1024;
  try {
    auto reader = TKIVOFaxTiffReader::OpenMemory(data, size, limits);
    TCheckingSink send;
    TKIVOFaxImage::ConvertForSending(*reader, send);
    if (TKIVOFaxImage::IsLowResolution(*reader)) {
      TCheckingSink receive;
      TKIVOFaxImage::ResampleToFaxPages(*reader, receive);
    }
  } catch (const EKIVOFaxImageError&) {
  }
  return 0;
}
