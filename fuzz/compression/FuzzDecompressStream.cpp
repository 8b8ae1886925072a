// Any bytes given to DecompressStream end in an archive's first entry or in an Exception; never a
// crash, a hang or more memory than the entry limit allows.
#include <cstddef>
#include <cstdint>

#include "foundation/uKIVOCompressionPkZip.h"

using namespace kivo;
using namespace kivo::foundation;
using namespace kivo::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TMemoryStream src(std::span<const std::uint8_t>(data, size));
  TMemoryStream out;
  TKIVOPkZipDecompress unzip(nullptr);
  unzip.SetLimits({4u << 20, 8u << 20});
  try {
    unzip.DecompressStream(&src, &out);
  } catch (const Exception&) {
  }
  if (out.Size() > (4 << 20)) __builtin_trap();
  return 0;
}
