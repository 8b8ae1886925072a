// Any archive given to ExtractAll writes only below its target folder: after each run the folder
// around the target must hold nothing but the target. ExtractFileToFile of "data.dat" leaves
// nothing but its file, within the entry limit.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "foundation/uKIVOCompressionPkZip.h"

using namespace kivo;
using namespace kivo::foundation;
using namespace kivo::platform;

namespace fs = std::filesystem;

namespace {
// A scratch folder of this process, removed when the fuzzer ends.
struct Scratch {
  fs::path path;
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "fuzz_extract_all-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) __builtin_trap();
    path = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& Jail() {
  static const Scratch scratch;
  return scratch.path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path archive = Jail() / "in.zip";
  const fs::path target = Jail() / "box" / "target";
  fs::create_directories(target);
  TMemoryStream(std::span<const std::uint8_t>(data, size)).SaveToFile(archive);
  TKIVOPkZipDecompress unzip(nullptr);
  unzip.SetLimits({1u << 20, 4u << 20});
  try {
    unzip.ExtractAll(archive.string(), target.string());
  } catch (const Exception&) {
  }
  // Anything beside the target, or beside the box, escaped the target folder.
  for (const auto& e : fs::directory_iterator(Jail() / "box"))
    if (e.path() != target) __builtin_trap();
  for (const auto& e : fs::directory_iterator(Jail()))
    if (e.path() != archive && e.path() != Jail() / "box") __builtin_trap();
  fs::remove_all(Jail() / "box");

  const fs::path file = Jail() / "box" / "fax.tif";
  fs::create_directories(Jail() / "box");
  try {
    unzip.ExtractFileToFile("data.dat", archive.string(), file.string());
  } catch (const Exception&) {
  }
  for (const auto& e : fs::directory_iterator(Jail() / "box"))
    if (e.path() != file || fs::file_size(file) > (1u << 20)) __builtin_trap();
  fs::remove_all(Jail() / "box");
  fs::remove(archive);
  return 0;
}
