/*
 * Holds named configuration items whose values are kept as strings, read through typed accessors.
 * Each list picks one encoding for integers and booleans before it has items: decimal text, or a
 * packed form of four characters carrying the number's bytes. Items ask their owning list which
 * encoding applies, so the same bytes read differently under another owner. TKIVODataListList
 * gathers lists, either owned or borrowed, and reads or writes them all through each list's
 * storage methods.
 */
#include "foundation/uKIVODataList.h"

#include <charconv>

#include "platform/AsciiText.h"
#include "platform/Exception.h"

namespace kivo::foundation {

using namespace kivo::platform;

namespace {

// A 32-bit decimal number with an optional sign and nothing around it; 0 for any other text.
std::int32_t ParseIntOrZero(std::string_view text) {
  // A leading '+' is dropped because from_chars rejects it. "+" alone becomes empty and gives 0.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Leading spaces, trailing text or overflow (e.g. "3000000000") all give 0.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// Only codes below 0x800 are handled; the bytes passed here are at most 0xFF.
void AppendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Packed form: four characters whose codes are the bytes of the number, low byte first. Text is
// UTF-8 in memory, so a code above 127 takes two bytes.
std::string StoreIntInString(std::int32_t value) {
  const auto n = static_cast<std::uint32_t>(value);
  std::string out;
  // Example: 300 = 0x12C gives codes 0x2C, 0x01, 0x00, 0x00, one byte each. -1 gives four codes
  // 0xFF, each written as 0xC3 0xBF, 8 bytes in all.
  for (int i = 0; i < 4; ++i) AppendUtf8(out, (n >> (8 * i)) & 0xFF);
  return out;
}

// The inverse over the first four characters: the low byte of each character's code.
std::int32_t UnstoreIntInString(std::string_view text) {
  std::vector<unsigned> codes;
  for (std::size_t i = 0; i < text.size() && codes.size() < 4;) {
    const auto b = static_cast<unsigned char>(text[i]);
    unsigned cp = b;
    std::size_t len = 1;
    if (b >= 0xC0 && b < 0xE0 && i + 1 < text.size()) {
      // Example: 0xC3 0xBF gives (0x03 << 6) | 0x3F = 0xFF.
      cp = ((b & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
      len = 2;
    } else if (b >= 0xE0 && b < 0xF0 && i + 2 < text.size()) {
      cp = ((b & 0x0F) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6) |
           (static_cast<unsigned char>(text[i + 2]) & 0x3F);
      len = 3;
    } else if (b >= 0xF0 && i + 3 < text.size()) {
      cp = ((b & 0x07) << 18) | ((static_cast<unsigned char>(text[i + 1]) & 0x3F) << 12) |
           ((static_cast<unsigned char>(text[i + 2]) & 0x3F) << 6) |
           (static_cast<unsigned char>(text[i + 3]) & 0x3F);
      len = 4;
    }
    // Only the low byte of each code is kept. Fewer than four characters leave the high bytes 0.
    codes.push_back(cp & 0xFF);
    i += len;
  }
  std::uint32_t value = 0;
  // The last code read ends up in the lowest byte, so the first code becomes the low byte again.
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) value = (value << 8) | *it;
  return static_cast<std::int32_t>(value);
}

}  // namespace

// ---- TKIVODataListItem ----

TKIVODataListItem::TKIVODataListItem(TKIVODataList* AOwner) : Owner(AOwner) {}

bool TKIVODataListItem::TextMode() const {
  // Without an owner the packed form is used.
  return Owner && Owner->StoreItemValsAsString();
}

void TKIVODataListItem::Assign(const TKIVODataListItem* SomeItem) {
  if (!SomeItem) return;
  ItemName = SomeItem->ItemName;
  // The value is copied as stored, not re-encoded, and Modified is set only if it differs.
  // ItemDesc and Owner are not copied.
  SetValue(SomeItem->Value());
  DefaultValue = SomeItem->DefaultValue;
  Encrypted = SomeItem->Encrypted;
  ForceExistance = SomeItem->ForceExistance;
  DataType = SomeItem->DataType;
}

void TKIVODataListItem::SetValue(std::string_view AValue) {
  // An unchanged value leaves Modified as it was.
  if (AValue == value_) return;
  value_ = AValue;
  Modified = true;
}

std::int32_t TKIVODataListItem::AsInteger() const {
  return TextMode() ? ParseIntOrZero(value_) : UnstoreIntInString(value_);
}

void TKIVODataListItem::SetAsInteger(std::int32_t AValue) {
  SetValue(TextMode() ? std::to_string(AValue) : StoreIntInString(AValue));
}

bool TKIVODataListItem::AsBoolean() const {
  // In text mode any value other than "0" is true. In packed form, true is any nonzero number.
  return TextMode() ? value_ != "0" : AsInteger() != 0;
}

void TKIVODataListItem::SetAsBoolean(bool AValue) {
  if (TextMode())
    SetValue(AValue ? "1" : "0");
  else
    SetAsInteger(AValue ? -1 : 0);
}

double TKIVODataListItem::AsDateTime() const {
  throw Exception("DateTime not implemented!");
}

void TKIVODataListItem::SetAsDateTime(double) {
  SetValue("");
  throw Exception("DateTime not implemented!");
}

std::int32_t TKIVODataListItem::DefaultAsInteger() const {
  return TextMode() ? ParseIntOrZero(DefaultValue) : UnstoreIntInString(DefaultValue);
}

void TKIVODataListItem::SetDefaultAsInteger(std::int32_t AValue) {
  DefaultValue = TextMode() ? std::to_string(AValue) : StoreIntInString(AValue);
}

// ---- TKIVODataListItemList ----

TKIVODataListItem* TKIVODataListItemList::Add(std::unique_ptr<TKIVODataListItem> item) {
  items_.push_back(std::move(item));
  return items_.back().get();
}

// ---- TKIVODataList ----

TKIVODataList::TKIVODataList(std::string_view AConfigName) : configName_(AConfigName) {
  storeItemValsAsString_ = false;
  forceUppercaseConfigName_ = true;
}

void TKIVODataList::SetConfigName(std::string_view AName) {
  configName_ = AName;
  if (forceUppercaseConfigName_) configName_ = AsciiUpper(configName_);
}

void TKIVODataList::SetStoreItemValsAsString(bool AValue) {
  // Existing values are encoded in the current form and would be misread after a switch.
  if (Items.Count() > 0)
    throw Exception("Cannot change StoreItemValsAsString after items have been added");
  storeItemValsAsString_ = AValue;
}

TKIVODataListItem* TKIVODataList::AddConfigItem(std::string_view AItemName,
                                                std::string_view AItemDesc, bool SomeBool) {
  auto item = CreateItem(AItemName, idtInteger);
  item->ItemDesc = AItemDesc;
  item->SetAsBoolean(SomeBool);
  // The default takes the same encoding as the value.
  item->DefaultValue = item->Value();
  return Items.Add(std::move(item));
}

TKIVODataListItem* TKIVODataList::AddConfigItem(std::string_view AItemName,
                                                std::string_view AItemDesc, std::int32_t SomeInt) {
  auto item = CreateItem(AItemName, idtInteger);
  item->ItemDesc = AItemDesc;
  item->SetAsInteger(SomeInt);
  item->DefaultValue = item->Value();
  return Items.Add(std::move(item));
}

TKIVODataListItem* TKIVODataList::AddConfigItem(std::string_view AItemName,
                                                std::string_view AItemDesc,
                                                std::string_view SomeStr) {
  auto item = CreateItem(AItemName, idtString);
  item->ItemDesc = AItemDesc;
  item->SetAsString(SomeStr);
  item->DefaultValue = item->Value();
  return Items.Add(std::move(item));
}

TKIVODataListItem* TKIVODataList::Add() {
  return Items.Add(CreateItem({}, idtString));
}

TKIVODataListItem* TKIVODataList::LookUp(std::string_view ItemName) const {
  // Exact, case-sensitive match; the first item of that name wins.
  for (auto& item : Items)
    if (item.ItemName == ItemName) return &item;
  return nullptr;
}

void TKIVODataList::CopyValuesFrom(const TKIVODataList& DataList, bool IgnoreMissingValues) {
  for (auto& item : Items) {
    // Items are matched by name in this list, not by position. Source items with no counterpart
    // here are ignored.
    if (const TKIVODataListItem* source = DataList.LookUp(item.ItemName)) {
      item.SetValue(source->Value());
    } else if (!IgnoreMissingValues) {
      throw Exception("TKIVODataList.CopyValuesFrom: Source data list is missing item '" +
                      item.ItemName + "'");
    }
  }
}

void TKIVODataList::CopyItemsFrom(const TKIVODataList& DataList) {
  if (&DataList == this) return;  // copying onto itself would free the source first
  Items.Clear();
  for (const auto& source : DataList.Items) {
    // The new items are owned by this list, so their typed reads follow this list's encoding.
    auto item = std::make_unique<TKIVODataListItem>(this);
    item->Assign(&source);
    Items.Add(std::move(item));
  }
}

void TKIVODataList::Assign(const TKIVODataList& DataList) {
  SetConfigName(DataList.ConfigName());
  ConfigLookupID = DataList.ConfigLookupID;
  CopyItemsFrom(DataList);
}

void TKIVODataList::ResetToDefaults() {
  for (auto& item : Items) {
    // Restores the default and then clears Modified, so a reset list reads as unchanged.
    item.SetValueNoModify(item.DefaultValue);
    item.Modified = false;
  }
}

// ---- TKIVODataListList ----

void TKIVODataListList::AddOwned(std::unique_ptr<TKIVODataList> list) {
  // Each list is also kept in lists_, so lookups and ReadAll/WriteAll treat owned and borrowed
  // lists alike.
  KIVO_ASSERT(ownsObjects_, "TKIVODataListList does not own its lists");
  lists_.push_back(list.get());
  owned_.push_back(std::move(list));
}

TKIVODataList* TKIVODataListList::Add(TKIVODataList& list) {
  // A borrowed list must outlive this list of lists.
  KIVO_ASSERT(!ownsObjects_, "TKIVODataListList owns its lists: add them as unique_ptr");
  lists_.push_back(&list);
  return &list;
}

TKIVODataList* TKIVODataListList::FindByConfigName(std::string_view ConfigName) const {
  for (TKIVODataList* list : lists_)
    if (SameIgnoringAsciiCase(list->ConfigName(), ConfigName)) return list;
  return nullptr;
}

void TKIVODataListList::ReadAll() {
  // Lists are read in the order they were added.
  for (TKIVODataList* list : lists_) list->ReadConfigFromStorage();
}

void TKIVODataListList::WriteAll() {
  for (TKIVODataList* list : lists_) list->WriteConfigToStorage();
}

std::unique_ptr<TKIVODataListItem> TKIVODataList::NewStoreItem(
    std::string_view AName, TKIVODataListItemDataType ADataType) {
  auto item = std::make_unique<TKIVODataListItem>(this);
  item->ItemName = AName;
  item->DataType = ADataType;
  item->Encrypted = false;
  // New items start unencrypted and marked as forced to exist.
  item->ForceExistance = true;
  return item;
}

}  // namespace kivo::foundation
