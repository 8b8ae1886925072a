// One-entry ZIP compression and decompression of a 1 MB fax TIFF in memory.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "FaxTiff.h"
#include "foundation/uKIVOCompressionPkZip.h"

using namespace kivo;
using namespace kivo::foundation;
using namespace kivo::platform;

namespace {

// The document is made once, on the first call, through a temporary file that is removed after
// reading; every later call returns the same bytes.
const std::string& FaxTiff() {
  static const std::string bytes = [] {
    const auto path = std::filesystem::temp_directory_path() / "bench_compression_fax.tif";
    benchfax::WriteFaxTiff(path);
    std::string b = benchfax::ReadAll(path);
    std::filesystem::remove(path);
    return b;
  }();
  return bytes;
}

void BM_CompressStream(benchmark::State& state) {
  TMemoryStream src(FaxTiff()), out;
  TKIVOPkZipCompress zip(nullptr);
  for (auto _ : state) {
    zip.CompressStream(&src, &out);
    benchmark::DoNotOptimize(out.Memory());
  }
  // Throughput counts the input TIFF size once per iteration. The ratio is archive size over TIFF
  // size: a 1,048,576-byte TIFF packed into 524,288 bytes reports 0.5.
  state.SetBytesProcessed(state.iterations() * src.Size());
  state.counters["tiff_bytes"] = static_cast<double>(src.Size());
  state.counters["zip_bytes"] = static_cast<double>(out.Size());
  state.counters["ratio"] = static_cast<double>(out.Size()) / static_cast<double>(src.Size());
}
BENCHMARK(BM_CompressStream)->Unit(benchmark::kMillisecond);

void BM_DecompressStream(benchmark::State& state) {
  TMemoryStream src(FaxTiff()), archive, out;
  // The archive is built once before the timed loop, so only decompression is measured.
  TKIVOPkZipCompress(nullptr).CompressStream(&src, &archive);
  TKIVOPkZipDecompress unzip(nullptr);
  for (auto _ : state) {
    unzip.DecompressStream(&archive, &out);
    benchmark::DoNotOptimize(out.Memory());
  }
  // Checked after the loop, so it compares the last iteration's output with the source; a
  // difference marks the run as an error.
  if (out.AsStringView() != FaxTiff()) state.SkipWithError("round trip differs");
  state.SetBytesProcessed(state.iterations() * src.Size());
}
BENCHMARK(BM_DecompressStream)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
