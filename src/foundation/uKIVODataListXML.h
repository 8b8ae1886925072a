#pragma once
// The XML-file store of settings lists. One file holds any number of lists side by side:
//
//   <?xml version="1.0"?>
//   <Root>                      root element (the fax client: "FaxClientSettings")
//     <Lists>                   lists element (the fax client: "DataLists")
//       <ConfigName>            one element per list, named by its ConfigName (case kept)
//         <Item>8090</Item>     idtInteger items: the value as plain text
//         <Text><![CDATA[x]]></Text>   idtString items: the value in one CDATA section
//
// Elements are matched by exact name. Writing one list replaces only that list's element; every
// other node of the file stays as it is. Values are stored as they are (no encryption hooks).
// docs/settings.md gives the layout byte for byte.
#include <string>
#include <string_view>
#include <vector>

#include "foundation/uKIVODataList.h"

namespace pugi {
class xml_node;
}

namespace kivo::foundation {

class TKIVODataListXML : public TKIVODataList {
 public:
  // Text mode on, upper-casing of ConfigName off.
  TKIVODataListXML(std::string_view AFileName, std::string_view ARootSettingsNodeName,
                   std::string_view ADataListsNodeName, std::string_view AConfigName);

  // Not implemented by this store; they fail with "Abstract Error". Subclasses that keep secrets
  // override them.
  std::string EncryptValue(const std::string& Value, const TKIVODataListItem& Item) override;
  std::string DecryptValue(const std::string& Value, const TKIVODataListItem& Item) override;
  // A plain item with ForceExistance true.
  std::unique_ptr<TKIVODataListItem> CreateItem(std::string_view AName,
                                                TKIVODataListItemDataType ADataType) override;

  // Resets every item to its default, then takes the value of every item element found (through
  // SetValue, so items that differ from their default end Modified). A missing file, a file that
  // is not well-formed XML, or a missing root, lists or list element leaves the defaults; a file
  // that exists but cannot be read fails. Comments inside the list element are skipped; text
  // directly inside it fails.
  void ReadConfigFromStorage() override;
  // Writes this list's element with every item, keeping the rest of the file, and replaces the
  // file whole (temporary file, flush, rename; mode 0600). Fails, leaving the file as it is, when
  // the existing file cannot be read or is not well-formed XML, when its root element has another
  // name, when a name is not a valid XML element name, or with "Unhandled DataType on
  // WriteConfigToStorage". No item flag changes.
  void WriteConfigToStorage() override;
  // Writes several lists of one file in one save: each list's element is replaced as
  // WriteConfigToStorage does, and the file is replaced once, so a reader sees all of them new or
  // all of them old. The lists must share file, root and lists element names.
  static void WriteListsToStorage(const std::vector<TKIVODataListXML*>& Lists);

  const std::string& FileName() const { return FFileName; }
  const std::string& RootSettingsNodeName() const { return FRootSettingsNodeName; }
  const std::string& DataListsNodeName() const { return FDataListsNodeName; }

 private:
  void CheckWritable() const;
  void PutInto(pugi::xml_node lists) const;

  std::string FFileName;
  std::string FRootSettingsNodeName;
  std::string FDataListsNodeName;
};

}  // namespace kivo::foundation
