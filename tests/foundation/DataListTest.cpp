/*
 * Exercises the generic data list and its items with no storage behind them. MemoryList keeps
 * values in memory, passes encryption through unchanged, builds ForceExistance items and counts,
 * or fails on demand, its reads and writes. The item tests cover the two value encodings, which
 * are decimal text or an integer packed as four characters low byte first. They also cover when a
 * change sets Modified, and the unsupported date type. The list tests cover the AddConfigItem
 * overloads, name casing, lookups, the Assign and copy rules, and how a list of lists reads,
 * writes and owns its members.
 */
#include <gtest/gtest.h>

#include <functional>

#include "foundation/uKIVODataList.h"
#include "platform/Exception.h"

using namespace kivo;
using namespace kivo::foundation;
using namespace kivo::platform;

namespace {

// A list without storage: plain items, reads and writes counted (or failing on demand).
class MemoryList : public TKIVODataList {
 public:
  // Text mode is chosen before any item exists, since the base list throws if it is changed once
  // items have been added.
  explicit MemoryList(std::string_view name, bool textMode = true) : TKIVODataList(name) {
    SetStoreItemValsAsString(textMode);
  }
  std::string EncryptValue(const std::string& v, const TKIVODataListItem&) override { return v; }
  std::string DecryptValue(const std::string& v, const TKIVODataListItem&) override { return v; }
  // Every item made through this factory, including those from AddConfigItem, gets ForceExistance
  // set, which the AddConfigItem test relies on.
  std::unique_ptr<TKIVODataListItem> CreateItem(std::string_view name,
                                                TKIVODataListItemDataType type) override {
    auto item = std::make_unique<TKIVODataListItem>(this);
    item->ItemName = name;
    item->DataType = type;
    item->ForceExistance = true;
    return item;
  }
  // The throw comes before the counter, so a failing list's read count stays unchanged.
  void ReadConfigFromStorage() override {
    if (failStorage) throw Exception("read failed: " + ConfigName());
    ++reads;
  }
  // As with reads, a failing write leaves the write count unchanged.
  void WriteConfigToStorage() override {
    if (failStorage) throw Exception("write failed: " + ConfigName());
    ++writes;
  }
  void Reset() { ResetToDefaults(); }

  bool failStorage = false;
  int reads = 0, writes = 0;
};

// Prints each byte value followed by a space; in packed mode a character of code 255 appears as
// the two UTF-8 bytes 195 191.
std::string Codes(const std::string& utf8Chars) {
  // The packed form's characters as their codes, for readable failures.
  std::string out;
  for (unsigned char c : utf8Chars) out += std::to_string(c) + " ";
  return out;
}

}  // namespace

// Text mode reads a signed 32-bit decimal from the whole string. Anything else, such as empty, a
// leading space, trailing letters or 2147483648, reads 0, while a leading plus sign is accepted.
// AsBoolean is false only for exactly "0", so "00", "false" and "" are all true.
TEST(DataListItem, TextModeReadsIntegersAndBooleans) {
  const struct {
    const char* text;
    std::int32_t asInteger;
    bool asBoolean;
  } cases[] = {
      {"", 0, true},           {"0", 0, false},
      {"1", 1, true},          {"00", 0, true},
      {"false", 0, true},      {" 0", 0, true},
      {"8090", 8090, true},    {"-2147483648", -2147483647 - 1, true},
      {"2147483648", 0, true},  // out of range reads 0
      {"12abc", 0, true},      {"+5", 5, true},
  };
  MemoryList list("L");
  auto* item = list.Add();
  for (const auto& c : cases) {
    item->SetValue(c.text);
    EXPECT_EQ(item->AsInteger(), c.asInteger) << '"' << c.text << '"';
    EXPECT_EQ(item->AsBoolean(), c.asBoolean) << '"' << c.text << '"';
    item->DefaultValue = c.text;
    EXPECT_EQ(item->DefaultAsInteger(), c.asInteger) << '"' << c.text << '"';
  }
  // Writes produce decimal text, and Booleans become "1" and "0".
  item->SetAsInteger(-42);
  EXPECT_EQ(item->Value(), "-42");
  item->SetAsBoolean(true);
  EXPECT_EQ(item->Value(), "1");
  item->SetAsBoolean(false);
  EXPECT_EQ(item->Value(), "0");
}

// Packed mode stores the integer's four bytes least significant first, each as one character; 258
// is 0x00000102, giving codes 2, 1, 0, 0.
TEST(DataListItem, PackedModeHoldsTheBytesAsCharacters) {
  MemoryList list("L", false);
  auto* item = list.Add();
  item->SetAsInteger(258);
  EXPECT_EQ(item->Value(), std::string("\x02\x01\x00\x00", 4)) << Codes(item->Value());
  EXPECT_EQ(item->AsInteger(), 258);

  // -1 has every bit set, so each of the four characters has code 255 and the UTF-8 text is eight
  // bytes long.
  item->SetAsBoolean(true);  // -1: four characters of code 255, two UTF-8 bytes each
  EXPECT_EQ(item->Value(), "\u00ff\u00ff\u00ff\u00ff") << Codes(item->Value());
  EXPECT_EQ(item->AsInteger(), -1);
  EXPECT_TRUE(item->AsBoolean());
  item->SetAsBoolean(false);
  EXPECT_FALSE(item->AsBoolean());

  item->SetAsInteger(-2147483647 - 1);
  EXPECT_EQ(item->AsInteger(), -2147483647 - 1);
  // A shorter value is read as the low bytes with the rest zero: one character of code 5 gives 5,
  // and an empty value gives 0.
  item->SetValue("\x05");  // fewer than four characters
  EXPECT_EQ(item->AsInteger(), 5);
  item->SetValue("");
  EXPECT_EQ(item->AsInteger(), 0);

  // Defaults use the same packing: 0x01020304 gives codes 4, 3, 2, 1.
  item->SetDefaultAsInteger(0x01020304);
  EXPECT_EQ(item->DefaultValue, "\x04\x03\x02\x01");
  EXPECT_EQ(item->DefaultAsInteger(), 0x01020304);
}

// Modified is set only when a setter changes the stored text, compared case-sensitively.
// SetValueNoModify and default writes never set it, and writing false over "0" or 7 over "7"
// yields the same text.
TEST(DataListItem, ModifiedOnlyWhenTheTextChanges) {
  const struct {
    const char* name;
    std::string before;
    std::function<void(TKIVODataListItem&)> change;
    bool modified;
    std::string after;
  } cases[] = {
      {"same Boolean", "1", [](auto& i) { i.SetAsBoolean(true); }, false, "1"},
      {"same integer", "7", [](auto& i) { i.SetAsInteger(7); }, false, "7"},
      {"case differs", "ABC", [](auto& i) { i.SetValue("abc"); }, true, "abc"},
      {"string", "", [](auto& i) { i.SetAsString("x"); }, true, "x"},
      {"no-modify write", "a", [](auto& i) { i.SetValueNoModify("b"); }, false, "b"},
      {"default write", "a", [](auto& i) { i.SetDefaultAsInteger(5); }, false, "a"},
      {"Boolean False over 0", "0", [](auto& i) { i.SetAsBoolean(false); }, false, "0"},
  };
  for (const auto& c : cases) {
    MemoryList list("L");
    auto* item = list.Add();
    item->SetValueNoModify(c.before);
    c.change(*item);
    EXPECT_EQ(item->Modified, c.modified) << c.name;
    EXPECT_EQ(item->Value(), c.after) << c.name;
  }
}

// SetAsDateTime empties the value, marking the item Modified, before it throws, so a failed write
// still loses the old value.
TEST(DataListItem, DateTimeIsNotSupported) {
  MemoryList list("L");
  auto* item = list.Add();
  item->SetValueNoModify("45000");
  EXPECT_THROW(
      {
        try {
          item->AsDateTime();
        } catch (const Exception& e) {
          EXPECT_STREQ(e.what(), "DateTime not implemented!");
          throw;
        }
      },
      Exception);
  EXPECT_THROW(item->SetAsDateTime(1.5), Exception);
  EXPECT_EQ(item->Value(), "") << "the write empties the value first";
  EXPECT_TRUE(item->Modified);
}

// AddConfigItem picks the type from the default's C++ type: Booleans and integers become
// idtInteger, strings idtString. The value starts equal to the default and is Modified except for
// the empty default, as with Database.
TEST(DataList, AddConfigItemTypesDefaultsAndFlags) {
  MemoryList list("Comms");
  const std::string text = "localhost";
  const struct {
    TKIVODataListItem* item;
    const char* name;
    TKIVODataListItemDataType type;
    const char* value;
    const char* desc;
    bool modified;
  } cases[] = {
      {list.AddConfigItem("HTTPBinEnabled", false), "HTTPBinEnabled", idtInteger, "0", "", true},
      {list.AddConfigItem("TCPEnabled", "Use TCP", true), "TCPEnabled", idtInteger, "1", "Use TCP",
       true},
      {list.AddConfigItem("TCPPort", 8090), "TCPPort", idtInteger, "8090", "", true},
      // A string literal must not pick the Boolean overload.
      {list.AddConfigItem("HTTPURL", "http://localhost:8099/BIN"), "HTTPURL", idtString,
       "http://localhost:8099/BIN", "", true},
      {list.AddConfigItem("TCPHost", "The host", text), "TCPHost", idtString, "localhost",
       "The host", true},
      {list.AddConfigItem("Database", ""), "Database", idtString, "", "", false},
  };
  ASSERT_EQ(list.Items.Count(), 6);
  int index = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(&list.Items[index++], c.item) << c.name << ": appended in order";
    EXPECT_EQ(c.item->ItemName, c.name);
    EXPECT_EQ(c.item->DataType, c.type) << c.name;
    EXPECT_EQ(c.item->Value(), c.value) << c.name;
    EXPECT_EQ(c.item->DefaultValue, c.value) << c.name;
    EXPECT_EQ(c.item->ItemDesc, c.desc) << c.name;
    EXPECT_EQ(c.item->Modified, c.modified) << c.name;
    EXPECT_TRUE(c.item->ForceExistance) << c.name << ": from the list's item factory";
  }

  // ResetToDefaults restores default values and clears every Modified flag.
  list.Items[1].SetAsBoolean(false);
  list.Reset();
  EXPECT_EQ(list.Items[1].Value(), "1");
  for (auto& item : list.Items) EXPECT_FALSE(item.Modified);

  // Once the list holds items, changing the text mode throws.
  try {
    list.SetStoreItemValsAsString(false);
    FAIL() << "changed the text mode with items";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Cannot change StoreItemValsAsString after items have been added");
  }
}

// The constructor keeps the given case, but SetConfigName upper-cases while
// ForceUppercaseConfigName is on, touching only ASCII a to z. Item lookup is case-sensitive, while
// FindByConfigName on a list of lists ignores case.
TEST(DataList, NamesAndLookups) {
  MemoryList main("Main");
  EXPECT_EQ(main.ConfigName(), "Main") << "the constructor keeps the case";
  EXPECT_TRUE(main.ForceUppercaseConfigName());
  main.SetConfigName("Main-list_\u00e4b");
  EXPECT_EQ(main.ConfigName(), "MAIN-LIST_\u00e4B") << "only a to z are upper-cased";
  main.SetForceUppercaseConfigName(false);
  main.SetConfigName("Main");
  EXPECT_EQ(main.ConfigName(), "Main");

  main.AddConfigItem("Version", 2);
  EXPECT_EQ(main.LookUp("Version"), &main.Items[0]);
  EXPECT_EQ(main.LookUp("version"), nullptr);

  TKIVODataListList lists;
  lists.Add(std::make_unique<MemoryList>("Main"));
  auto* comms = lists.Add(std::make_unique<MemoryList>("Comms"));
  EXPECT_EQ(lists.FindByConfigName("comms"), comms);
  EXPECT_EQ(lists.FindByConfigName("COMMS"), comms);
  EXPECT_EQ(lists.FindByConfigName("Logging"), nullptr);
}

// Assign replaces the target's items, dropping "Stale", upper-cases the name and copies
// ConfigLookupID. It copies every item field but the description and reparents the copies to the
// target. Values go through SetValue, so the copies are Modified.
TEST(DataList, AssignAndCopy) {
  MemoryList source("Comms");
  source.ConfigLookupID = 17;
  auto* port = source.AddConfigItem("TCPPort", "Port of the server", 9000);
  port->DefaultValue = "8090";
  port->Encrypted = true;
  port->ForceExistance = false;
  source.AddConfigItem("TCPHost", "Host", "faxserver");

  // Assign: upper-cased name, lookup ID, plain copies of the items without descriptions.
  MemoryList target("Other");
  target.AddConfigItem("Stale", 1);
  target.Assign(source);
  EXPECT_EQ(target.ConfigName(), "COMMS");
  EXPECT_EQ(target.ConfigLookupID, 17);
  ASSERT_EQ(target.Items.Count(), 2);
  const auto& copy = target.Items[0];
  EXPECT_EQ(copy.ItemName, "TCPPort");
  EXPECT_EQ(copy.Value(), "9000");
  EXPECT_EQ(copy.DefaultValue, "8090");
  EXPECT_TRUE(copy.Encrypted);
  EXPECT_FALSE(copy.ForceExistance);
  EXPECT_EQ(copy.DataType, idtInteger);
  EXPECT_EQ(copy.ItemDesc, "") << "descriptions are not copied";
  EXPECT_EQ(copy.Owner, &target);
  EXPECT_TRUE(copy.Modified) << "the value went through SetValue";

  // An item's Assign never copies the source's Modified, and nullptr changes nothing.
  TKIVODataListItem item(&target);
  item.SetValueNoModify("9000");
  item.Assign(port);
  EXPECT_FALSE(item.Modified);
  item.Assign(nullptr);
  EXPECT_EQ(item.ItemName, "TCPPort");

  // Assigning a list onto itself keeps its items.
  target.Assign(target);
  EXPECT_EQ(target.Items.Count(), 2);

  // CopyItemsFrom keeps the name.
  MemoryList named("Named");
  named.CopyItemsFrom(source);
  EXPECT_EQ(named.ConfigName(), "Named");
  EXPECT_EQ(named.Items.Count(), 2);
}

// With true, source items that are missing are skipped. With false, the copy throws at the first
// missing one, after copying the items before it. A copied value sets Modified only when its text
// differs.
TEST(DataList, CopyValuesFromFollowsTheModifiedRuleAndReportsMissingItems) {
  MemoryList source("S");
  source.AddConfigItem("A", "1");
  source.AddConfigItem("C", "3");
  MemoryList target("T");
  auto* a = target.AddConfigItem("A", "0");
  auto* b = target.AddConfigItem("B", "keep");
  auto* c = target.AddConfigItem("C", "3");
  target.Reset();

  target.CopyValuesFrom(source, true);
  EXPECT_EQ(a->Value(), "1");
  EXPECT_TRUE(a->Modified);
  EXPECT_EQ(b->Value(), "keep");
  EXPECT_FALSE(b->Modified);
  EXPECT_FALSE(c->Modified) << "equal text";

  target.Reset();
  try {
    target.CopyValuesFrom(source, false);
    FAIL() << "no error for the missing item";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "TKIVODataList.CopyValuesFrom: Source data list is missing item 'B'");
  }
  EXPECT_EQ(a->Value(), "1") << "items before the missing one are copied";
  EXPECT_EQ(c->Value(), "3");
}

// ReadAll and WriteAll visit the lists in order and stop at the first exception, so the third list
// misses the failing round while the first has already been written twice.
TEST(DataListList, ReadAllAndWriteAllStopAtTheFirstFailure) {
  TKIVODataListList lists;
  auto* first = lists.Add(std::make_unique<MemoryList>("Main"));
  auto* second = lists.Add(std::make_unique<MemoryList>("Comms"));
  auto* third = lists.Add(std::make_unique<MemoryList>("Logging"));
  lists.ReadAll();
  lists.WriteAll();
  EXPECT_EQ(first->reads + second->reads + third->reads, 3);

  second->failStorage = true;
  EXPECT_THROW(lists.WriteAll(), Exception);
  EXPECT_EQ(first->writes, 2);
  EXPECT_EQ(third->writes, 1);
  EXPECT_THROW(lists.ReadAll(), Exception);
  EXPECT_EQ(third->reads, 1);

  // A list that does not own its lists leaves them to their owner.
  MemoryList borrowed("Borrowed");
  {
    // Constructed with false, the list of lists does not own its members, so it can hold a stack
    // object; an owning list rejects the same object with an assertion failure.
    TKIVODataListList view(false);
    view.Add(borrowed);
    view.WriteAll();
  }
  EXPECT_EQ(borrowed.writes, 1);
  EXPECT_THROW(lists.Add(borrowed), EAssertionFailed);
}
