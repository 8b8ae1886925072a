/*
 * Adds to the registry class a recursive delete, a delete of empty keys and reads that take a
 * default. The deletes open, inspect and close keys themselves, while ReadIfExists reads from
 * whichever key the caller has open.
 */
#include "foundation/uKIVORegistry.h"

#include "foundation/uKIVOLogger.h"
#include "platform/Exception.h"

namespace kivo::foundation {

using namespace kivo::platform;

void TKIVORegistry::DeleteKeyRecursive(const std::string& Key) {
  if (Key.empty()) throw Exception("Key cannot be blank");
  if (!OpenKey(Key, false)) return;
  // The separator is added only when missing, so "\A" and "\A\" both give the child "\A\B".
  const std::string base = Key.back() == '\\' ? Key : Key + '\\';
  // The names are taken while Key is open; each recursive call opens its child in turn, so Key is
  // deleted only after all its subkeys are gone.
  for (const auto& name : GetKeyNames()) DeleteKeyRecursive(base + name);
  CloseKey();
  DeleteKey(Key);
}

bool TKIVORegistry::DeleteKeyIfEmpty(const std::string& Key) {
  if (!OpenKey(Key, false)) return false;
  // The key is closed before the delete whether or not it is empty.
  const bool empty = !HasSubKeys() && GetValueNames().empty();
  CloseKey();
  return empty && DeleteKey(Key);
}

std::int32_t TKIVORegistry::ReadIfExists(const std::string& ValueName, std::int32_t DefaultVal) {
  return ValueExists(ValueName) ? ReadInteger(ValueName) : DefaultVal;
}

std::string TKIVORegistry::ReadIfExists(const std::string& ValueName,
                                        const std::string& DefaultVal) {
  return ValueExists(ValueName) ? ReadString(ValueName) : DefaultVal;
}

std::string TKIVORegistry::ReadIfExists(const std::string& ValueName, const char* DefaultVal) {
  return ReadIfExists(ValueName, std::string(DefaultVal));
}

bool TKIVORegistry::ReadIfExists(const std::string& ValueName, bool DefaultVal) {
  return ValueExists(ValueName) ? ReadBool(ValueName) : DefaultVal;
}

double TKIVORegistry::ReadIfExists(const std::string& ValueName, double DefaultVal) {
  // This overload reads a date-time value, not a plain floating-point one.
  return ValueExists(ValueName) ? ReadDateTime(ValueName) : DefaultVal;
}

}  // namespace kivo::foundation
