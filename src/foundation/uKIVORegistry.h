#pragma once
// The registry class with a recursive delete and reads that take a default, over the registry
// stand-in (Registry.h). Keys are paths from the root key beginning with a backslash.
#include <cstdint>
#include <string>

#include "platform/Registry.h"

namespace kivo::foundation {

class TKIVORegistry : public platform::TRegistry {
 public:
  using TRegistry::TRegistry;

  // Deletes the key with all its subkeys, deepest first. Fails with "Key cannot be blank"; a
  // key that does not exist is ignored.
  void DeleteKeyRecursive(const std::string& Key);
  // Deletes the key when it has neither subkeys nor values; False when it cannot be opened, is
  // not empty or the deletion fails. The key is closed afterwards.
  bool DeleteKeyIfEmpty(const std::string& Key);

  // The value of the open key when it exists, read as that type (a value of another type fails
  // with the registry's error), else DefaultVal.
  std::int32_t ReadIfExists(const std::string& ValueName, std::int32_t DefaultVal);
  std::string ReadIfExists(const std::string& ValueName, const std::string& DefaultVal);
  std::string ReadIfExists(const std::string& ValueName, const char* DefaultVal);
  bool ReadIfExists(const std::string& ValueName, bool DefaultVal);
  // A date-time (days since 1899-12-30).
  double ReadIfExists(const std::string& ValueName, double DefaultVal);
};

}  // namespace kivo::foundation
