// Parses arbitrary bytes as a hive file; what parses must survive a write and a second read
// unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/RegistryHive.h"

using namespace kivo;
using namespace kivo::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const auto hive = kivo::platform::Hive::Parse(bytes, "HKEY_LOCAL_MACHINE", "fuzz");
    const std::string once = hive.Serialize();
    const std::string twice =
        kivo::platform::Hive::Parse(once, "HKEY_LOCAL_MACHINE", "fuzz").Serialize();
    if (once != twice) std::abort();
  } catch (const ERegistryException&) {
  }
  return 0;
}
