#pragma once
// String encryption of secret settings.
//
// Texts are 8-bit text in the system code page (Windows-1252 bytes, see KIVOLib::UTF8ToAnsi);
// callers holding UTF-8 convert first. Interfaces are abstract classes held by std::shared_ptr:
// the shared pointer's count plays the role of the interface reference count.
#include <string>

namespace kivo::foundation {

class IKIVOEncryption {
 public:
  virtual ~IKIVOEncryption() = default;
  // The key used for an empty key text.
  virtual std::string DefaultKey() = 0;
  // Base64 text of the encrypted value; see docs/encryption.md for the format.
  virtual std::string EncryptString(const std::string& SomeStr, const std::string& Key) = 0;
  // The value back. Fails with "Invalid Base64 Character" and ECipherException("Invalid file
  // format"); a wrong key gives meaningless bytes, not an error.
  virtual std::string DecryptString(const std::string& SomeStr, const std::string& Key) = 0;
};

}  // namespace kivo::foundation
