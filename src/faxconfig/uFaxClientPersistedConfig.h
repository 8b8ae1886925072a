#pragma once
// The fax client's settings: the lists "Main" (identity), "Comms" (server connection) and
// "Logging" (diagnostic logging), kept in "SETTINGS.XML" in the program folder. The service reads
// the file at start-up and watches it for logging changes; the administration program reads,
// edits and writes it. When the file does not exist yet, the settings of an older version are
// taken over once from the registry, whose old key is then deleted.
//
// Saving writes the three lists into one document and replaces the file once (temporary file,
// rename, mode 0600), so a reader never sees one list new and another old, and a crash never
// leaves a half-written file. "EncryptionPassphrase" is plain text in the file by design (the
// service and the server must agree on it); the file's mode protects it, and it is never logged.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/uKIVODataList.h"
#include "foundation/uKIVODataListRegistry.h"
#include "foundation/uKIVODataListXML.h"
#include "foundation/uKIVOEncryption.h"
#include "platform/Registry.h"

namespace kivo::faxconfig {

// An XML-file list whose encryption hooks use the configuration's string encryption.
class TFaxClientDataListXML : public foundation::TKIVODataListXML {
 public:
  // Encryption is borrowed and must outlive the list.
  TFaxClientDataListXML(std::string_view AFileName, std::string_view ARootSettingsNodeName,
                        std::string_view ADataListNodeName, std::string_view AConfigName,
                        foundation::IKIVOEncryption& Encryption);

  // For an Encrypted item: the string encryption of the value with the item's name as the key,
  // both as 8-bit text; otherwise the value unchanged.
  std::string EncryptValue(const std::string& Value,
                           const foundation::TKIVODataListItem& Item) override;
  std::string DecryptValue(const std::string& Value,
                           const foundation::TKIVODataListItem& Item) override;

 private:
  foundation::IKIVOEncryption& FEncryption;
};

// A registry list with the same hooks; used only to take over old settings.
class TFaxClientDataListRegistry : public foundation::TKIVODataListRegistry {
 public:
  TFaxClientDataListRegistry(platform::HKEY ARootKey, std::string_view AConfigRootKey,
                             std::string_view AConfigName, foundation::IKIVOEncryption& Encryption);

  std::string EncryptValue(const std::string& Value,
                           const foundation::TKIVODataListItem& Item) override;
  std::string DecryptValue(const std::string& Value,
                           const foundation::TKIVODataListItem& Item) override;

 private:
  foundation::IKIVOEncryption& FEncryption;
};

class TFaxClientPersistedConfig {
 public:
  // The lists with their defaults, over the file PersistedConfigFilePath(). Encryption is
  // borrowed and must outlive the configuration.
  explicit TFaxClientPersistedConfig(foundation::IKIVOEncryption& Encryption);
  // The same over another settings file (tests, tools).
  TFaxClientPersistedConfig(foundation::IKIVOEncryption& Encryption, std::string SettingsFilePath);
  virtual ~TFaxClientPersistedConfig() = default;
  TFaxClientPersistedConfig(const TFaxClientPersistedConfig&) = delete;
  TFaxClientPersistedConfig& operator=(const TFaxClientPersistedConfig&) = delete;

  // The program folder followed by "SETTINGS.XML".
  static std::string PersistedConfigFilePath();
  // "FaxClientSettings".
  static std::string RootSettingsNodeName();
  // The file holds the client password and the envelope's passphrase: when group or others may
  // read or write it, a warning that names the file and its mode ("... has mode 0644 ..."); empty
  // when it is its owner's alone or cannot be looked at. The service logs it at start-up; the
  // administration program's save makes the file 0600.
  static std::string LooseModeWarning(const std::string& SettingsFilePath);

  // Loads the lists from the file when it exists (a missing list or item keeps its default; the
  // registry is not looked at). Otherwise takes over the old registry settings: every list whose
  // old key exists is read from the registry, all of them are written into the file in one save,
  // and only then is the old key deleted. A failure on the way writes nothing and keeps the old
  // key, so the next start tries again. Errors reach the caller.
  void ReadAll();
  // Writes the three lists, in order, into the file in one save.
  void WriteAll();

  // After ReadAll, what a technician must hear of, one line each naming the file and the element:
  // no file (the defaults are used, with a new client ID at every start), an element that is not
  // one of the file's lists or of a list's items (a misspelt item keeps its default). The service
  // writes them to its output and its log; the settings tool to standard error.
  const std::vector<std::string>& ReadWarnings() const { return FReadWarnings; }
  // After ReadAll, empty, or why the file that is there is not a settings file ("it is not
  // well-formed XML (...)", "its root element is X, not FaxClientSettings"); the lists then hold
  // their defaults, which neither the service nor the settings tool takes for the settings.
  const std::string& FileProblem() const { return FFileProblem; }

  const std::string& SettingsFilePath() const { return FSettingsFilePath; }
  // The lists "Main", "Comms" and "Logging", in this order; owned.
  foundation::TKIVODataListList ConfigList;

 private:
  void InitDefaults();
  foundation::TKIVODataList& AddDataList(std::string_view AConfigName);
  // Reads one list from its old registry key into the list; false when the key does not exist
  // (the list keeps its defaults and is not written).
  bool MigrateFromRegistry(foundation::TKIVODataList& DataList, const std::string& BaseKey);
  void WriteLists(const std::vector<foundation::TKIVODataList*>& lists);
  // Looks the file over for FileProblem and ReadWarnings.
  void InspectFile();

  foundation::IKIVOEncryption& FEncryption;
  std::string FSettingsFilePath;
  std::vector<std::string> FReadWarnings;
  std::string FFileProblem;
};

}  // namespace kivo::faxconfig
