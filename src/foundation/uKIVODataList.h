#pragma once
// Settings lists: a named, ordered set of typed items held as text, loaded from and saved to a
// storage by a subclass (uKIVODataListXML.h, uKIVODataListRegistry.h). A list of lists reads or
// writes several lists in one call.
//
// Values are always text. With StoreItemValsAsString (both stores switch it on) integers are
// decimal text and Booleans "1"/"0", and a Boolean reads true for every text except "0". In packed
// mode an integer is four characters whose codes are its bytes, low byte first.
//
// Not thread-safe: a list and its items may be used by one thread at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::foundation {

// A fixed underlying type: a stored number outside the two is a value the stores must refuse,
// not undefined behaviour.
enum TKIVODataListItemDataType : int { idtInteger = 0, idtString = 1 };

class TKIVODataList;

class TKIVODataListItem {
 public:
  // A new item: empty texts, idtString, every flag false, owned by (and taking its text mode from)
  // AOwner, which must outlive it.
  explicit TKIVODataListItem(TKIVODataList* AOwner);
  virtual ~TKIVODataListItem() = default;
  TKIVODataListItem(const TKIVODataListItem&) = delete;
  TKIVODataListItem& operator=(const TKIVODataListItem&) = delete;

  // Copies ItemName, the value (through SetValue, so Modified follows), DefaultValue, Encrypted,
  // ForceExistance and DataType; not ItemDesc, Owner or Modified. Nothing for nullptr.
  virtual void Assign(const TKIVODataListItem* SomeItem);

  const std::string& Value() const { return value_; }
  // Stores the text and sets Modified when it differs from the current text (exact comparison);
  // an equal text changes nothing.
  void SetValue(std::string_view AValue);
  // Stores the text and leaves Modified as it is.
  void SetValueNoModify(std::string_view AValue) { value_ = AValue; }

  const std::string& AsString() const { return value_; }
  void SetAsString(std::string_view AValue) { SetValue(AValue); }
  // Text mode: the text as a 32-bit decimal number, 0 when it is not one (empty included).
  std::int32_t AsInteger() const;
  void SetAsInteger(std::int32_t AValue);
  bool AsBoolean() const;
  void SetAsBoolean(bool AValue);
  // Not supported: reading fails with "DateTime not implemented!"; writing first sets the value to
  // the empty text, then fails the same way.
  double AsDateTime() const;
  void SetAsDateTime(double AValue);
  // DefaultValue read and written like AsInteger; writing never touches Modified.
  std::int32_t DefaultAsInteger() const;
  void SetDefaultAsInteger(std::int32_t AValue);

  std::string ItemName;
  std::string ItemDesc;  // for editors; never stored
  std::string DefaultValue;
  bool Encrypted = false;  // stored encrypted (registry store only)
  TKIVODataList* Owner;    // not owned
  TKIVODataListItemDataType DataType = idtString;
  bool ForceExistance = false;  // the value must exist in the storage
  bool Modified = false;        // changed since last loaded, reset or saved

 private:
  bool TextMode() const;
  std::string value_;
};

// The items of a list: owned, in insertion order.
class TKIVODataListItemList {
 public:
  class const_iterator {
   public:
    using Inner = std::vector<std::unique_ptr<TKIVODataListItem>>::const_iterator;
    explicit const_iterator(Inner it) : it_(it) {}
    TKIVODataListItem& operator*() const { return **it_; }
    TKIVODataListItem* operator->() const { return it_->get(); }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    bool operator==(const const_iterator& o) const { return it_ == o.it_; }
    bool operator!=(const const_iterator& o) const { return it_ != o.it_; }

   private:
    Inner it_;
  };

  int Count() const { return static_cast<int>(items_.size()); }
  TKIVODataListItem& operator[](int index) const { return *items_.at(index); }
  // Appends the item and answers it.
  TKIVODataListItem* Add(std::unique_ptr<TKIVODataListItem> item);
  void Clear() { items_.clear(); }
  const_iterator begin() const { return const_iterator(items_.begin()); }
  const_iterator end() const { return const_iterator(items_.end()); }

 private:
  std::vector<std::unique_ptr<TKIVODataListItem>> items_;
};

class TKIVODataList {
 public:
  // Keeps AConfigName as it is; afterwards StoreItemValsAsString is false and
  // ForceUppercaseConfigName true, so later assignments to ConfigName are upper-cased.
  explicit TKIVODataList(std::string_view AConfigName);
  virtual ~TKIVODataList() = default;
  TKIVODataList(const TKIVODataList&) = delete;
  TKIVODataList& operator=(const TKIVODataList&) = delete;

  // Encryption hooks: the text to store for a value of Item, and back. The registry store calls
  // them for items marked Encrypted; the XML store never does.
  virtual std::string EncryptValue(const std::string& Value, const TKIVODataListItem& Item) = 0;
  virtual std::string DecryptValue(const std::string& Value, const TKIVODataListItem& Item) = 0;
  // The store's item factory.
  virtual std::unique_ptr<TKIVODataListItem> CreateItem(std::string_view AName,
                                                        TKIVODataListItemDataType ADataType) = 0;
  virtual void ReadConfigFromStorage() = 0;
  virtual void WriteConfigToStorage() = 0;
  // ConfigName (through SetConfigName), ConfigLookupID, then the items as CopyItemsFrom.
  virtual void Assign(const TKIVODataList& DataList);
  // The first item whose name equals ItemName exactly (case-sensitive), or nullptr.
  virtual TKIVODataListItem* LookUp(std::string_view ItemName) const;

  const std::string& ConfigName() const { return configName_; }
  // Upper-cases the letters a to z while ForceUppercaseConfigName is true.
  void SetConfigName(std::string_view AName);
  bool StoreItemValsAsString() const { return storeItemValsAsString_; }
  // Fails with "Cannot change StoreItemValsAsString after items have been added" when the list
  // has items.
  void SetStoreItemValsAsString(bool AValue);
  bool ForceUppercaseConfigName() const { return forceUppercaseConfigName_; }
  void SetForceUppercaseConfigName(bool AValue) { forceUppercaseConfigName_ = AValue; }

  // Each creates an item through CreateItem (idtInteger for Booleans and integers, idtString for
  // texts), sets the description and the value, copies the value text into DefaultValue, appends
  // the item and answers it. The value goes through SetValue, so a new item is Modified unless its
  // text is empty.
  TKIVODataListItem* AddConfigItem(std::string_view AItemName, std::string_view AItemDesc,
                                   bool SomeBool);
  TKIVODataListItem* AddConfigItem(std::string_view AItemName, std::string_view AItemDesc,
                                   std::int32_t SomeInt);
  TKIVODataListItem* AddConfigItem(std::string_view AItemName, std::string_view AItemDesc,
                                   std::string_view SomeStr);
  // A string literal is text, not a Boolean.
  TKIVODataListItem* AddConfigItem(std::string_view AItemName, std::string_view AItemDesc,
                                   const char* SomeStr) {
    return AddConfigItem(AItemName, AItemDesc, std::string_view(SomeStr));
  }
  TKIVODataListItem* AddConfigItem(std::string_view AItemName, std::string_view AItemDesc,
                                   const std::string& SomeStr) {
    return AddConfigItem(AItemName, AItemDesc, std::string_view(SomeStr));
  }
  TKIVODataListItem* AddConfigItem(std::string_view AItemName, bool SomeBool) {
    return AddConfigItem(AItemName, {}, SomeBool);
  }
  TKIVODataListItem* AddConfigItem(std::string_view AItemName, std::int32_t SomeInt) {
    return AddConfigItem(AItemName, {}, SomeInt);
  }
  TKIVODataListItem* AddConfigItem(std::string_view AItemName, std::string_view SomeStr) {
    return AddConfigItem(AItemName, {}, SomeStr);
  }
  TKIVODataListItem* AddConfigItem(std::string_view AItemName, const char* SomeStr) {
    return AddConfigItem(AItemName, {}, std::string_view(SomeStr));
  }
  TKIVODataListItem* AddConfigItem(std::string_view AItemName, const std::string& SomeStr) {
    return AddConfigItem(AItemName, {}, std::string_view(SomeStr));
  }
  // A new empty-named idtString item, appended, for the caller to fill.
  TKIVODataListItem* Add();

  // For every own item, the value of the source's item of the same name (through SetValue). A
  // missing source item fails with "TKIVODataList.CopyValuesFrom: Source data list is missing item
  // '<name>'" unless IgnoreMissingValues; the items before it have been copied.
  void CopyValuesFrom(const TKIVODataList& DataList, bool IgnoreMissingValues);
  // Replaces the own items by plain copies (Assign) of the source's items; ConfigName stays.
  void CopyItemsFrom(const TKIVODataList& DataList);

  std::int32_t ConfigLookupID = 0;  // free for the owner; only copied by Assign
  TKIVODataListItemList Items;

 protected:
  // The item factory both stores share: a plain item owned by this list, not encrypted, that must
  // exist in the storage.
  std::unique_ptr<TKIVODataListItem> NewStoreItem(std::string_view AName,
                                                  TKIVODataListItemDataType ADataType);
  // Used by the stores before loading: every value := DefaultValue, every Modified := false.
  void ResetToDefaults();

 private:
  std::string configName_;
  bool storeItemValsAsString_ = false;
  bool forceUppercaseConfigName_ = false;
};

// A list of settings lists; it owns them or only refers to them, as its creator chooses.
class TKIVODataListList {
 public:
  explicit TKIVODataListList(bool AOwnsObjects = true) : ownsObjects_(AOwnsObjects) {}
  TKIVODataListList(const TKIVODataListList&) = delete;
  TKIVODataListList& operator=(const TKIVODataListList&) = delete;
  TKIVODataListList(TKIVODataListList&&) = default;
  TKIVODataListList& operator=(TKIVODataListList&&) = default;

  bool OwnsObjects() const { return ownsObjects_; }
  // Owning lists take lists this way ...
  template <class T>
  T* Add(std::unique_ptr<T> list) {
    T* raw = list.get();
    AddOwned(std::unique_ptr<TKIVODataList>(std::move(list)));
    return raw;
  }
  // ... and lists that do not own theirs this way; the list must outlive this one.
  TKIVODataList* Add(TKIVODataList& list);

  int Count() const { return static_cast<int>(lists_.size()); }
  TKIVODataList* operator[](int index) const { return lists_.at(index); }
  std::vector<TKIVODataList*>::const_iterator begin() const { return lists_.begin(); }
  std::vector<TKIVODataList*>::const_iterator end() const { return lists_.end(); }

  // The first list whose ConfigName equals ConfigName ignoring case, or nullptr.
  TKIVODataList* FindByConfigName(std::string_view ConfigName) const;
  // ReadConfigFromStorage / WriteConfigToStorage of every list in order; the first failure stops
  // and propagates, the lists before it have been read or written.
  void ReadAll();
  void WriteAll();

 private:
  void AddOwned(std::unique_ptr<TKIVODataList> list);

  bool ownsObjects_;
  std::vector<TKIVODataList*> lists_;
  std::vector<std::unique_ptr<TKIVODataList>> owned_;
};

}  // namespace kivo::foundation
