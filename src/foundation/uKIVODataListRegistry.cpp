/*
 * Stores a settings list in the registry, one value per item, named after the item, directly under
 * ConfigRootKey of RootKey. Reading resets every item to its default, then takes each present
 * non-empty value without setting Modified. Writing stores only Modified items and clears the flag
 * on each one written. So a read that finds a ForceExistance value missing marks that item
 * Modified, and the next write creates the value.
 */
#include "foundation/uKIVODataListRegistry.h"

#include <charconv>

#include "foundation/uKIVOLogger.h"
#include "platform/Exception.h"

namespace kivo::foundation {

using namespace kivo::platform;

namespace {

// One leading '+' is dropped, then the whole text must be a 32-bit decimal number; "12x" fails
// because from_chars stops at 'x', and empty text fails too.
std::int32_t StrToInt(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
    throw Exception("'" + text + "' is not a valid integer value");
  return value;
}

}  // namespace

TKIVODataListRegistry::TKIVODataListRegistry(HKEY ARootKey, std::string_view AConfigRootKey,
                                             std::string_view AConfigName)
    : TKIVODataList(AConfigName), RootKey(ARootKey) {
  SetConfigRootKey(AConfigRootKey);
  // Called while the list has no items yet, since the setter refuses once items exist.
  SetStoreItemValsAsString(true);
  SetForceUppercaseConfigName(false);
}

void TKIVODataListRegistry::SetConfigRootKey(std::string_view AValue) {
  FConfigRootKey = AValue;
  if (!FConfigRootKey.empty() && FConfigRootKey.back() != '\\') FConfigRootKey += '\\';
}

std::string TKIVODataListRegistry::EncryptValue(const std::string&, const TKIVODataListItem&) {
  throw Exception("Abstract Error");
}

std::string TKIVODataListRegistry::DecryptValue(const std::string&, const TKIVODataListItem&) {
  throw Exception("Abstract Error");
}

std::unique_ptr<TKIVODataListItem> TKIVODataListRegistry::CreateItem(
    std::string_view AName, TKIVODataListItemDataType ADataType) {
  return NewStoreItem(AName, ADataType);
}

void TKIVODataListRegistry::ReadConfigFromStorage() {
  KIVO_TRACE("TKIVODataListRegistry.ReadConfigFromStorage");
  KIVO_ASSERT(!FConfigRootKey.empty(), "No ConfigRootKey specified");
  KIVOLog().SendValue("ConfigRootKey", FConfigRootKey);
  ResetToDefaults();

  TRegistry reg;
  reg.SetRootKey(RootKey);
  // The key is created so that the read-only open can succeed; should it still fail, open is false
  // and items keep their defaults.
  if (!reg.KeyExists(FConfigRootKey)) {
    reg.OpenKey(FConfigRootKey, true);
    reg.CloseKey();
  }
  const bool open = reg.OpenKeyReadOnly(FConfigRootKey);

  for (auto& item : Items) {
    if (item.Encrypted && item.DataType != idtString)
      throw Exception(item.ItemName + ": item cannot be encrypted and not a string type");
    if (open && reg.ValueExists(item.ItemName)) {
      std::string text;
      switch (item.DataType) {
        case idtString:
          text = reg.ReadString(item.ItemName);
          if (item.Encrypted) text = DecryptValue(text, item);
          break;
        case idtInteger:
          text = std::to_string(reg.ReadInteger(item.ItemName));
          break;
        default:
          throw Exception("Item.DataType not supported!");
      }
      // An empty string keeps the default, and SetValueNoModify keeps a loaded value from being
      // written back.
      if (!text.empty()) item.SetValueNoModify(text);
    } else if (item.ForceExistance) {
      item.Modified = true;
    }
  }
}

void TKIVODataListRegistry::WriteConfigToStorage() {
  KIVO_TRACE("TKIVODataListRegistry.WriteConfigToStorage");
  KIVO_ASSERT(!FConfigRootKey.empty(), "No ConfigRootKey specified");
  KIVOLog().SendValue("ConfigRootKey", FConfigRootKey);

  TRegistry reg;
  reg.SetRootKey(RootKey);
  if (!reg.OpenKey(FConfigRootKey, true))
    throw ERegistryException("Failed to open registry key " + FConfigRootKey);
  for (auto& item : Items) {
    if (!item.Modified) continue;
    // A non-forced item set back to its default is skipped but stays Modified.
    if (!item.ForceExistance && item.Value() == item.DefaultValue) continue;
    switch (item.DataType) {
      case idtString:
        reg.WriteString(item.ItemName,
                        item.Encrypted ? EncryptValue(item.Value(), item) : item.Value());
        break;
      case idtInteger:
        reg.WriteInteger(item.ItemName, StrToInt(item.Value()));
        break;
      default:
        throw Exception("Item.DataType not supported!");
    }
    // On a failure, the failing item and those after it stay Modified.
    item.Modified = false;
  }
}

}  // namespace kivo::foundation
