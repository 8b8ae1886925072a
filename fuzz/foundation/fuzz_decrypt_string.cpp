// Decrypting a stored text never reads past its data, whatever the text and key: the first byte
// gives the key length, then the key, then the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/uCorvanCipher.h"
#include "foundation/uCorvanEncryption.h"

using namespace kivo;
using namespace kivo::foundation;
using namespace kivo::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t keyLength = std::min<std::size_t>(data[0], size - 1);
  const std::string key(reinterpret_cast<const char*>(data + 1), keyLength);
  const std::string text(reinterpret_cast<const char*>(data + 1 + keyLength), size - 1 - keyLength);
  TCorvanEncryption encryption([] { return 0u; });
  try {
    const std::string plain = encryption.DecryptString(text, key);
    if (plain.size() > text.size()) std::abort();
    // What comes out goes back in unchanged.
    if (encryption.DecryptString(encryption.EncryptString(plain, key), key) != plain) std::abort();
  } catch (const Exception&) {
  }
  return 0;
}
