// Reads a list from an arbitrary settings file, writes it back, and reads it again: the values
// read after the write must be the values written.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/uKIVODataListXML.h"
#include "platform/Exception.h"

using namespace kivo;
using namespace kivo::foundation;
using namespace kivo::platform;

namespace {

// A scratch folder of this process, removed when the fuzzer ends.
struct Scratch {
  std::string path;
  Scratch() {
    std::string t = (std::filesystem::temp_directory_path() / "cvfax-fuzz-XXXXXX").string();
    if (!::mkdtemp(t.data())) std::abort();
    path = t;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

std::unique_ptr<TKIVODataListXML> MakeList(const std::string& file) {
  auto list = std::make_unique<TKIVODataListXML>(file, "FaxClientSettings", "DataLists", "Comms");
  list->AddConfigItem("TCPHost", "localhost");
  list->AddConfigItem("TCPPort", 8090);
  list->AddConfigItem("Database", "");
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Scratch scratch;
  const std::string file = scratch.path + "/SETTINGS.XML";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto list = MakeList(file);
  try {
    list->ReadConfigFromStorage();
    list->WriteConfigToStorage();
  } catch (const Exception&) {
    return 0;
  }
  auto back = MakeList(file);
  back->ReadConfigFromStorage();
  for (int i = 0; i < list->Items.Count(); ++i) {
    // XML normalises line ends and a value is cut at a NUL; everything else must come back.
    std::string expected = list->Items[i].Value();
    expected = expected.substr(0, expected.find('\0'));
    std::string normalised;
    for (std::size_t k = 0; k < expected.size(); ++k) {
      if (expected[k] == '\r') {
        normalised += '\n';
        if (k + 1 < expected.size() && expected[k + 1] == '\n') ++k;
      } else {
        normalised += expected[k];
      }
    }
    if (back->Items[i].Value() != normalised) std::abort();
  }
  return 0;
}
