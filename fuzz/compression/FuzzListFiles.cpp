// Any file given to ListFiles and GetOnlyFileInArchive gives names or an Exception.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "foundation/uKIVOCompressionPkZip.h"

using namespace kivo;
using namespace kivo::foundation;
using namespace kivo::platform;

namespace {
// Built once per process from the process id, so fuzzer processes running side by side write
// different files.
const std::string& ArchivePath() {
  static const std::string path = "/tmp/fuzz_list_files-" + std::to_string(::getpid()) + ".zip";
  return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input goes to disk because ListFiles and GetOnlyFileInArchive take a path; it is deleted
  // after each run.
  TMemoryStream(std::span<const std::uint8_t>(data, size)).SaveToFile(ArchivePath());
  TKIVOPkZipDecompress unzip(nullptr);
  std::vector<std::string> names;
  try {
    unzip.ListFiles(ArchivePath(), &names);
    unzip.GetOnlyFileInArchive(ArchivePath());
  } catch (const Exception&) {
  }
  std::remove(ArchivePath().c_str());
  return 0;
}
