/*
 * Keeps the fax client's three settings lists over one XML file. The constructor builds the lists
 * with their defaults; ReadAll then either loads the file and inspects it for problems and unknown
 * elements, or takes the old registry settings over and saves them, and WriteAll saves every list.
 * Every list in ConfigList is an XML-file list whose encrypted items pass through the shared
 * encryption object. The registry list type is built only inside migration, with the same hooks,
 * to read the old values. FReadWarnings and FFileProblem are reset at the start of each ReadAll
 * and filled by it.
 */
#include "faxconfig/uFaxClientPersistedConfig.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include <pugixml.hpp>

#include "foundation/uCorvanAllAppsInclude.h"
#include "foundation/uFaxClientInclude.h"
#include "foundation/uKIVOCodeSitePersistedConfig.h"
#include "foundation/uKIVOConfigCodeSiteConsts.h"
#include "foundation/uKIVOLib.h"
#include "foundation/uKIVOLogger.h"
#include "foundation/uKIVORegistry.h"
#include "platform/Exception.h"

namespace kivo::faxconfig {

using namespace kivo::foundation;
using namespace kivo::platform;

namespace {

// The element under the root that holds one child element per list; AddDataList gives it to every
// list, and InspectFile looks inside it.
constexpr std::string_view kDataListsNodeName = "DataLists";
constexpr std::string_view kSettingsFileName = "SETTINGS.XML";
// The defaults name the local machine.
constexpr std::string_view kDefaultHTTPURL = "http://localhost:8099/BIN";
constexpr std::string_view kDefaultTCPHost = "localhost";
constexpr int kDefaultTCPPort = 8090;

// Items not marked Encrypted pass unchanged. For encrypted ones, the value and the item name,
// which serves as the key, go to the encryption as 8-bit text, and the result comes back as UTF-8.
std::string EncryptItem(IKIVOEncryption& encryption, const std::string& value,
                        const TKIVODataListItem& item) {
  if (!item.Encrypted) return value;
  return KIVOLib::AnsiToUTF8(
      encryption.EncryptString(KIVOLib::UTF8ToAnsi(value), KIVOLib::UTF8ToAnsi(item.ItemName)));
}

// Mirror of EncryptItem: it must use the same conversions and the same key, so that a value read
// back equals the one written.
std::string DecryptItem(IKIVOEncryption& encryption, const std::string& value,
                        const TKIVODataListItem& item) {
  if (!item.Encrypted) return value;
  return KIVOLib::AnsiToUTF8(
      encryption.DecryptString(KIVOLib::UTF8ToAnsi(value), KIVOLib::UTF8ToAnsi(item.ItemName)));
}

// The old settings key: "\SOFTWARE\Quentar\Corvanta\5.0\" followed by "FaxClient\".
std::string OldBaseKey() {
  return std::string(CorvanAllAppsConsts.Registry.Key) + "FaxClient\\";
}

}  // namespace

TFaxClientDataListXML::TFaxClientDataListXML(std::string_view AFileName,
                                             std::string_view ARootSettingsNodeName,
                                             std::string_view ADataListNodeName,
                                             std::string_view AConfigName,
                                             IKIVOEncryption& Encryption)
    : TKIVODataListXML(AFileName, ARootSettingsNodeName, ADataListNodeName, AConfigName),
      FEncryption(Encryption) {}

// Both list types delegate to the same helpers with the same encryption object, so encrypted items
// are encoded alike in the file and in the old registry.
std::string TFaxClientDataListXML::EncryptValue(const std::string& Value,
                                                const TKIVODataListItem& Item) {
  return EncryptItem(FEncryption, Value, Item);
}

std::string TFaxClientDataListXML::DecryptValue(const std::string& Value,
                                                const TKIVODataListItem& Item) {
  return DecryptItem(FEncryption, Value, Item);
}

TFaxClientDataListRegistry::TFaxClientDataListRegistry(HKEY ARootKey,
                                                       std::string_view AConfigRootKey,
                                                       std::string_view AConfigName,
                                                       IKIVOEncryption& Encryption)
    : TKIVODataListRegistry(ARootKey, AConfigRootKey, AConfigName), FEncryption(Encryption) {}

std::string TFaxClientDataListRegistry::EncryptValue(const std::string& Value,
                                                     const TKIVODataListItem& Item) {
  return EncryptItem(FEncryption, Value, Item);
}

std::string TFaxClientDataListRegistry::DecryptValue(const std::string& Value,
                                                     const TKIVODataListItem& Item) {
  return DecryptItem(FEncryption, Value, Item);
}

TFaxClientPersistedConfig::TFaxClientPersistedConfig(IKIVOEncryption& Encryption)
    : TFaxClientPersistedConfig(Encryption, PersistedConfigFilePath()) {}

// InitDefaults runs here, so the lists and their defaults exist before any ReadAll; the delegating
// constructor above supplies the program-folder path.
TFaxClientPersistedConfig::TFaxClientPersistedConfig(IKIVOEncryption& Encryption,
                                                     std::string SettingsFilePath)
    : ConfigList(true), FEncryption(Encryption), FSettingsFilePath(std::move(SettingsFilePath)) {
  InitDefaults();
}

std::string TFaxClientPersistedConfig::PersistedConfigFilePath() {
  return KIVOLib::AppDirectory() + std::string(kSettingsFileName);
}

std::string TFaxClientPersistedConfig::RootSettingsNodeName() {
  return "FaxClientSettings";
}

// Returns empty when stat fails (a missing file included) or when no group or other read or write
// bit is set; execute bits alone do not warn. Example: mode 0644 has S_IRGRP set, so the text
// names mode "0644".
std::string TFaxClientPersistedConfig::LooseModeWarning(const std::string& SettingsFilePath) {
  struct stat st {};
  if (::stat(SettingsFilePath.c_str(), &st) != 0) return {};
  const unsigned mode = st.st_mode & 07777;
  if ((mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) == 0) return {};
  // Four octal digits of a mode masked to 07777, plus the terminator, fit in 8 bytes.
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", mode);
  return "The settings file " + SettingsFilePath + " has mode " + octal +
         ": others can read or change the client password and the encryption passphrase it "
         "holds; make it readable by its owner only (mode 0600, as the administration program "
         "saves it)";
}

// Every list made here is an XML list over the same file, root and DataLists node, which
// WriteLists relies on.
TKIVODataList& TFaxClientPersistedConfig::AddDataList(std::string_view AConfigName) {
  return *ConfigList.Add(std::make_unique<TFaxClientDataListXML>(
      FSettingsFilePath, RootSettingsNodeName(), kDataListsNodeName, AConfigName, FEncryption));
}

// The order of the AddDataList calls fixes the order of ConfigList, and so the order WriteAll
// writes in. The client ID default is a fresh GUID on every construction, which is why a missing
// file gives a new ID at each start.
void TFaxClientPersistedConfig::InitDefaults() {
  const auto& config = FaxClientConsts.Client.Config;
  TKIVODataList& main = AddDataList(config.ConfigName);
  main.AddConfigItem(config.ConfigVersion, config.ConfigVersionValue);
  main.AddConfigItem(config.ID, KIVOLib::CreateGUIDAsString(true));
  main.AddConfigItem(config.Password, std::string());

  const auto& comms = config.Comms;
  TKIVODataList& list = AddDataList(comms.ConfigName);
  list.AddConfigItem(comms.HTTPBinEnabled, false);
  list.AddConfigItem(comms.HTTPURL, std::string(kDefaultHTTPURL));
  list.AddConfigItem(comms.TCPEnabled, true);
  list.AddConfigItem(comms.TCPHost, std::string(kDefaultTCPHost));
  list.AddConfigItem(comms.TCPPort, kDefaultTCPPort);
  list.AddConfigItem(comms.SuperTCPEnabled, false);
  list.AddConfigItem(comms.Database, std::string());
  list.AddConfigItem(comms.Encryption, false);
  list.AddConfigItem(comms.EncryptionPassphrase, std::string());

  // The logging list's items come from the shared logging-configuration helper, not from this
  // file.
  KIVOCodeSitePersistedConfig::InitDataList(AddDataList(KIVOConfigCodeSiteConsts.ConfigName));
}

void TFaxClientPersistedConfig::ReadAll() {
  KIVO_TRACE("TFaxClientPersistedConfig.ReadAll");
  KIVOLog().SendValue("PersistedConfigFilePath", FSettingsFilePath);
  // Clearing first keeps the results of an earlier call out of this one.
  FReadWarnings.clear();
  FFileProblem.clear();
  std::error_code ec;
  // The error code keeps a failed check from throwing here; it is examined only when the file is
  // not reported present.
  if (std::filesystem::exists(FSettingsFilePath, ec)) {
    ConfigList.ReadAll();
    InspectFile();
    return;
  }
  // A failed check is not taken as absence, since migrating then would delete the old registry key
  // while a file may still be there.
  if (ec)
    throw Exception("Cannot look for the settings file " + FSettingsFilePath + ": " + ec.message());

  // Take the old registry settings over: everything is read first and written in one save; the
  // old key goes only once the file is safely in place, so a failure on the way loses nothing.
  const std::string baseKey = OldBaseKey();
  // Only lists whose old key exists are collected; the rest keep their defaults and are not
  // written.
  std::vector<TKIVODataList*> migrated;
  for (TKIVODataList* list : ConfigList)
    if (MigrateFromRegistry(*list, baseKey)) migrated.push_back(list);
  if (!migrated.empty())
    WriteLists(migrated);
  else
    FReadWarnings.push_back("The settings file " + FSettingsFilePath +
                            " does not exist: the default settings are used, with a new client "
                            "ID at every start, until the settings are saved");

  // This is reached only after WriteLists returned, because a throw there leaves the function. The
  // key is deleted even when nothing was migrated.
  TKIVORegistry registry;
  registry.SetRootKey(CorvanAllAppsConsts.Registry.RootKey);
  registry.DeleteKeyRecursive(baseKey);
}

bool TFaxClientPersistedConfig::MigrateFromRegistry(TKIVODataList& DataList,
                                                    const std::string& BaseKey) {
  KIVO_TRACE("TFaxClientPersistedConfig.MigrateFromRegistry");
  const auto& config = FaxClientConsts.Client.Config;
  const bool isMain = DataList.ConfigName() == config.ConfigName;
  // Main lives at the base key itself and every other list at a subkey named after it, e.g. the
  // Comms list at BaseKey + "Comms\\".
  const std::string key = isMain ? BaseKey : BaseKey + DataList.ConfigName() + "\\";
  KIVOLog().SendValue("Key", key);
  {
    // A read-only probe, in its own scope, checks for the key and is released before the registry
    // list opens it.
    TKIVORegistry probe(TRegAccess::ReadOnly);
    probe.SetRootKey(CorvanAllAppsConsts.Registry.RootKey);
    if (!probe.KeyExists(key)) return false;
  }
  TFaxClientDataListRegistry old(CorvanAllAppsConsts.Registry.RootKey, key, DataList.ConfigName(),
                                 FEncryption);
  // The registry list first gets the file list's items, so it knows which names to read and which
  // are Encrypted; the values read are then copied back into the file list.
  old.CopyItemsFrom(DataList);
  old.ReadConfigFromStorage();
  DataList.CopyValuesFrom(old, isMain);
  // The version read from the registry is replaced by the current one, so the saved file carries
  // the present version.
  if (isMain) {
    if (TKIVODataListItem* version = DataList.LookUp(config.ConfigVersion))
      version->SetAsInteger(config.ConfigVersionValue);
  }
  return true;
}

// Reparses the file independently of ConfigList.ReadAll. A parse or root-element problem goes into
// FFileProblem and stops the inspection; anything else only adds warnings.
void TFaxClientPersistedConfig::InspectFile() {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_file(FSettingsFilePath.c_str());
  if (!parsed) {
    FFileProblem = "it is not well-formed XML (" + std::string(parsed.description()) +
                   " at offset " + std::to_string(parsed.offset) + ")";
    return;
  }
  const pugi::xml_node root = doc.document_element();
  if (root.name() != RootSettingsNodeName()) {
    FFileProblem =
        "its root element is " + std::string(root.name()) + ", not " + RootSettingsNodeName();
    return;
  }
  const auto unknown = [&](const std::string& where, const char* name) {
    FReadWarnings.push_back("The settings file " + FSettingsFilePath + " has an element " + name +
                            " in " + where +
                            " that is not a setting of the fax client; it is "
                            "ignored");
  };
  // Only element children count; text and comments under the root are passed over.
  for (const pugi::xml_node node : root.children())
    if (node.type() == pugi::node_element && node.name() != std::string_view(kDataListsNodeName))
      unknown(RootSettingsNodeName(), node.name());
  // Names are matched exactly, as the lists' store reads them.
  for (const pugi::xml_node listNode : root.child(std::string(kDataListsNodeName).c_str())) {
    if (listNode.type() != pugi::node_element) continue;
    const TKIVODataList* list = nullptr;
    // Lists are matched by exact name; should two lists share a name, the last one wins.
    for (const TKIVODataList* l : ConfigList)
      if (l->ConfigName() == listNode.name()) list = l;
    if (!list) {
      unknown(std::string(kDataListsNodeName), listNode.name());
      continue;
    }
    for (const pugi::xml_node itemNode : listNode.children()) {
      if (itemNode.type() != pugi::node_element) continue;
      bool known = false;
      // Items are compared by exact name. An unknown item is reported, and the rest of the list is
      // still checked.
      for (const auto& item : list->Items) known = known || item.ItemName == itemNode.name();
      if (!known) unknown(list->ConfigName(), itemNode.name());
    }
  }
}

void TFaxClientPersistedConfig::WriteAll() {
  KIVO_TRACE("TFaxClientPersistedConfig.WriteAll");
  std::vector<TKIVODataList*> all(ConfigList.begin(), ConfigList.end());
  WriteLists(all);
}

// Every list here comes from AddDataList and so is an XML list, which the assertion guards. All of
// them go to one WriteListsToStorage call, so they are saved together.
void TFaxClientPersistedConfig::WriteLists(const std::vector<TKIVODataList*>& lists) {
  std::vector<TKIVODataListXML*> xmlLists;
  for (TKIVODataList* list : lists) {
    auto* xml = dynamic_cast<TKIVODataListXML*>(list);
    KIVO_ASSERT(xml != nullptr, "The fax client's settings lists are XML-file lists");
    xmlLists.push_back(xml);
  }
  TKIVODataListXML::WriteListsToStorage(xmlLists);
}

}  // namespace kivo::faxconfig
