#pragma once
// The registry store of settings lists: every item is one value directly under ConfigRootKey
// (the list's name is not part of the path, so lists with one ConfigRootKey share a key):
// idtString items as string values (EncryptValue of the text when Encrypted), idtInteger items
// (Booleans included) as 32-bit number values. Used to take over old registry settings once.
#include <string>
#include <string_view>

#include "foundation/uKIVODataList.h"
#include "platform/Registry.h"

namespace kivo::foundation {

class TKIVODataListRegistry : public TKIVODataList {
 public:
  // Text mode on, upper-casing of ConfigName off.
  TKIVODataListRegistry(platform::HKEY ARootKey, std::string_view AConfigRootKey,
                        std::string_view AConfigName);

  // Not implemented by this store; they fail with "Abstract Error". Lists with Encrypted items
  // need a subclass that overrides them.
  std::string EncryptValue(const std::string& Value, const TKIVODataListItem& Item) override;
  std::string DecryptValue(const std::string& Value, const TKIVODataListItem& Item) override;
  // A plain item with ForceExistance true.
  std::unique_ptr<TKIVODataListItem> CreateItem(std::string_view AName,
                                                TKIVODataListItemDataType ADataType) override;

  // Resets every item to its default and creates the key when it is missing. A value present and
  // not empty is taken without setting Modified (strings decrypted when Encrypted); an empty
  // string keeps the default; a missing value marks a ForceExistance item Modified so that the
  // next write creates it. An Encrypted item that is not idtString fails with "<name>: item cannot
  // be encrypted and not a string type"; a value of the wrong type fails with the registry's
  // "Invalid data type for '<name>'".
  void ReadConfigFromStorage() override;
  // Writes every Modified item (skipping one that is not ForceExistance and holds its default)
  // and clears its Modified. An integer item whose text is not a number fails with "'<text>' is
  // not a valid integer value"; the items before it stay written.
  void WriteConfigToStorage() override;

  const std::string& ConfigRootKey() const { return FConfigRootKey; }
  // A text that does not end in "\" gets one appended.
  void SetConfigRootKey(std::string_view AValue);

 protected:
  platform::HKEY RootKey;

 private:
  std::string FConfigRootKey;
};

}  // namespace kivo::foundation
