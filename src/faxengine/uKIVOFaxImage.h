#pragma once
// Fax image preparation: the page format both roads of a fax end in, 1728 x 2255 pixels at 204 x
// 196 dpi (the width of a fax line at fine vertical resolution), one bit per pixel, Group 4.
//
// Sending: pages whose tag 254 is exactly 1 (thumbnails) are dropped; every other page is put on a
// 1728 x 2255 canvas without scaling, anchored top left (a larger page is cut at the right and the
// bottom, a smaller one gets white area there); colour and grey become one bit by the threshold of
// docs/fax.md.
// Receiving: a fax whose first page is below 100 dpi vertically is resampled page by page
// (nearest neighbour) to 1728 x 2255 at 204 x 196; any other fax is left byte for byte.
//
// Files are rewritten through a temporary file beside them and a rename: a failure leaves the
// original as it was.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "faxengine/uKIVOFaxTiff.h"

namespace kivo::faxengine {

inline constexpr std::uint32_t kFaxPageWidth = 1728;
inline constexpr std::uint32_t kFaxPageHeight = 2255;
inline constexpr double kFaxXDpi = 204;
inline constexpr double kFaxYDpi = 196;
inline constexpr double kFaxLowResolutionDpi = 100;
inline constexpr std::uint32_t kThumbnailSubfileType = 1;

struct TKIVOFaxSendPrep {
  int PagesIn = 0;
  std::vector<int> DeletedPages;  // indexes in the input, last first
  int PagesOut = 0;
};

class TKIVOFaxImage {
 public:
  // Streams the reader's pages as fax pages for sending into sink.
  static TKIVOFaxSendPrep ConvertForSending(TKIVOFaxTiffReader& reader, IKIVOFaxPageSink& sink);
  // Streams every page resampled to the fax page into sink.
  static void ResampleToFaxPages(TKIVOFaxTiffReader& reader, IKIVOFaxPageSink& sink);
  // The first page is below 100 dpi vertically. A page without a resolution is not taken as low:
  // such a fax is passed on as it is.
  static bool IsLowResolution(TKIVOFaxTiffReader& reader);

  // Rewrites path as a fax TIFF for sending. When no page is left (an empty TIFF, only
  // thumbnails) the file stays as it is and PagesOut is 0.
  static TKIVOFaxSendPrep PrepareForSending(const std::filesystem::path& path,
                                            const TKIVOFaxImageLimits& limits = {});
  // The same, reading in and writing out (out may be in).
  static TKIVOFaxSendPrep PrepareForSending(const std::filesystem::path& in,
                                            const std::filesystem::path& out,
                                            const TKIVOFaxImageLimits& limits = {});
  // Resamples a low-resolution received fax in place; answers false, leaving the file untouched,
  // for any other.
  static bool PrepareReceived(const std::filesystem::path& path,
                              const TKIVOFaxImageLimits& limits = {});
};

}  // namespace kivo::faxengine
