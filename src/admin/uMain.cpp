/*
 * Holds the admin main form's logic. It loads the fax client's settings file into plain control
 * values, checks and writes them back, and hands the service set to the service management frame.
 * FormCreate builds the encryption object and calls ReloadSettings, which runs SettingsToControls
 * and ServiceMan.Init as separate Steps so that one failure does not block the other. Edits go
 * through SetEditText, SetTransportIndex and SetEncryption, which mark the form modified.
 * SaveSettings validates the values, compares the file with the copy taken at load, writes through
 * ControlsToSettings and takes a new copy. FSettingsLoaded and SettingsEditable keep a form whose
 * settings failed to load from being edited or saved.
 */
#include "admin/uMain.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "foundation/KIVO.Processes.Lib.h"
#include "foundation/uCorvanEncryption.h"
#include "foundation/uFaxClientInclude.h"
#include "foundation/uKIVOConfigCodeSiteConsts.h"
#include "foundation/uKIVOLib.h"
#include "foundation/uKIVOLogger.h"
#include "platform/Exception.h"
#include "platform/SystemCall.h"
#include "platform/WholeFile.h"

namespace kivo::admin {

using namespace kivo::faxconfig;
using namespace kivo::foundation;
using namespace kivo::platform;

namespace fs = std::filesystem;

namespace {

// The file's bytes, or nothing when there is none. Throws when it exists but cannot be read.
std::optional<std::string> ReadWhole(const std::string& path) {
  // not_found is tested before the error code, so a missing file counts as absent rather than as
  // an error. A status error on an existing path, or a path that is not a regular file, throws
  // with the path in the message.
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (st.type() == fs::file_type::not_found) return std::nullopt;
  if (ec) throw Exception("Cannot read settings file " + path + ": " + ec.message());
  if (st.type() != fs::file_type::regular)
    throw Exception("Cannot read settings file " + path + ": it is not a file");
  try {
    return platform::ReadWholeFileIfThere(path, "Cannot read the settings file");
  } catch (const platform::ESystemCallFailed& e) {
    // The failed read's system error number is turned into text for the message.
    throw Exception("Cannot read settings file " + path + ": " + platform::ErrorText(e.Errno()));
  }
}

bool IsBlankText(const std::string& text) {
  // Only spaces, tabs, carriage returns and line feeds; an empty text counts as blank too.
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// Why the settings store would not read this file as settings (it would fall back to the
// defaults), or nothing when it is fine, missing or empty.
std::optional<std::string> DamageOf(const std::string& path, const std::string& content) {
  // Blank content is not reported as damage; it is treated like a missing file and warned about
  // later.
  if (IsBlankText(content)) return std::nullopt;
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(content.data(), content.size());
  // A parse that succeeds but yields no root element is damage too; the message then says "no root
  // element" instead of the parser's description.
  if (!parsed || !doc.document_element())
    return fmt::format(
        "The settings file {} is damaged: it is not well-formed XML ({} at offset "
        "{}). It was left as it is; repair or remove it, then open the program "
        "again.",
        path, parsed ? "no root element" : parsed.description(), parsed.offset);
  const std::string root = doc.document_element().name();
  // Well-formed XML with a different root element is also refused, and the message names both the
  // root found and the one expected.
  if (root != TFaxClientPersistedConfig::RootSettingsNodeName())
    return fmt::format(
        "The settings file {} is damaged: its root element is {}, not {}. It was "
        "left as it is; repair or remove it, then open the program again.",
        path, root, TFaxClientPersistedConfig::RootSettingsNodeName());
  return std::nullopt;
}

// Text the settings can keep: the password's encryption and the service work on 8-bit text.
bool Fits8Bit(const std::string& text) {
  // A round trip: text that comes back unchanged from UTF-8 to 8-bit and back fits. A character
  // with no 8-bit form comes back changed.
  return KIVOLib::AnsiToUTF8(KIVOLib::UTF8ToAnsi(text)) == text;
}

// A missing item or list throws with its name, so a settings store without an expected entry stops
// the load or save with a message that says what is missing.
TKIVODataListItem& Item(TKIVODataList& list, std::string_view name) {
  TKIVODataListItem* item = list.LookUp(name);
  if (!item)
    throw Exception("The settings list " + list.ConfigName() + " has no item " + std::string(name));
  return *item;
}

TKIVODataList& List(TFaxClientPersistedConfig& config, std::string_view name) {
  TKIVODataList* list = config.ConfigList.FindByConfigName(name);
  if (!list) throw Exception("The settings have no list " + std::string(name));
  return *list;
}

}  // namespace

TFaxClientAdminMainForm::TFaxClientAdminMainForm(std::string SettingsFilePath,
                                                 std::string ProgramFolder, IAdminDialogs& Dialogs,
                                                 IAdminBusy& Busy)
    : ServiceMan(Dialogs, Busy),
      FSettingsFilePath(std::move(SettingsFilePath)),
      FProgramFolder(std::move(ProgramFolder)),
      FDialogs(Dialogs),
      FBusy(Busy) {
  // Same trailing-slash rule as the service frame, except that an empty folder stays empty.
  if (!FProgramFolder.empty() && FProgramFolder.back() != '/') FProgramFolder += '/';
  OpenHelp = [](const std::string& path) { KIVOProcessesLib::OpenWebsite(path); };
}

TFaxClientAdminMainForm::~TFaxClientAdminMainForm() {
  // Otherwise the frame would keep a pointer to this form after the form is gone.
  fraKIVOCodeSitePersistedConfigFrame.SetCallback(nullptr);
}

// Runs one stage. A failure is logged with the stage name and shown, and false tells the caller to
// skip the stages that depend on it.
bool TFaxClientAdminMainForm::Step(const char* Name, const std::function<void()>& Action) {
  try {
    Action();
    return true;
  } catch (const std::exception& e) {
    KIVOLog().SendValue("Step", Name);
    ShowException(FDialogs, e);
    return false;
  }
}

void TFaxClientAdminMainForm::FormCreate() {
  KIVO_TRACE("TFaxClientAdminMainForm.FormCreate");
  fraKIVOCodeSitePersistedConfigFrame.SetCallback(this);
  // If the encryption object cannot be made, FEncryption stays null and ReloadSettings loads no
  // settings.
  Step("Encryption", [this] { FEncryption = std::make_unique<TCorvanEncryption>(); });
  ReloadSettings();
  // These two set the dependent visibility and enabled flags from the loaded values. Both also
  // mark the form modified, so the flag is cleared after them.
  cbxTransportChange();
  chkEncryptionClick();
  FModified = false;
  UpdateSaveButton();
}

void TFaxClientAdminMainForm::ReloadSettings() {
  KIVO_TRACE("TFaxClientAdminMainForm.ReloadSettings");
  // The old store is dropped, and editing and saving stay blocked until SettingsToControls
  // completes; any failure on the way leaves them blocked.
  FPersistedConfig.reset();
  FSettingsLoaded = false;
  FControls.SettingsEditable = false;
  if (FEncryption && Step("Settings", [this] {
        FPersistedConfig =
            std::make_unique<TFaxClientPersistedConfig>(*FEncryption, FSettingsFilePath);
      }))
    Step("SettingsToControls", [this] { SettingsToControls(); });
  FModified = false;
  UpdateSaveButton();
  // Runs whether or not the settings loaded. The client is the primary service and the one started
  // and stopped; the updater is only installed and uninstalled with it.
  Step("ServiceMan.Init", [this] {
    const auto& consts = FaxClientConsts;
    TKIVOServiceManagementServices services(2);
    services[0] = {true, std::string(consts.Client.ServiceName), "",
                   std::string(consts.Client.FileName), true};
    services[1] = {false, std::string(consts.Updater.ServiceName), "",
                   std::string(consts.Updater.FileName), false};
    ServiceMan.Init(services, FProgramFolder);
  });
}

void TFaxClientAdminMainForm::SettingsToControls() {
  KIVO_TRACE("TFaxClientAdminMainForm.SettingsToControls");
  KIVOLog().SendValue("SettingsFilePath", FSettingsFilePath);
  // A damaged file stops the load here, before ReadAll, so the form never shows defaults in its
  // place or saves them over it.
  std::optional<std::string> before = ReadWhole(FSettingsFilePath);
  if (before)
    if (auto damage = DamageOf(FSettingsFilePath, *before)) throw Exception(*damage);
  FPersistedConfig->ReadAll();
  // The migration of old settings may have written the file just now.
  FLoadedFile = ReadWhole(FSettingsFilePath);

  const auto& names = FaxClientConsts.Client.Config;
  TKIVODataList& main = List(*FPersistedConfig, names.ConfigName);
  FControls.ID = Item(main, names.ID).AsString();
  FControls.Password.clear();
  const std::string stored = Item(main, names.Password).AsString();
  bool passwordLost = false;
  // An empty stored password is not decrypted and stays empty. The ID takes part in decryption, as
  // it does in encryption in ControlsToSettings.
  if (!stored.empty()) {
    try {
      FControls.Password = KIVOLib::AnsiToUTF8(FEncryption->DecryptString(
          KIVOLib::UTF8ToAnsi(stored), KIVOLib::UTF8ToAnsi(FControls.ID)));
    } catch (const std::exception& e) {
      KIVOLog().SendException("TFaxClientAdminMainForm.SettingsToControls", e);
      // A password that fails to decrypt does not stop the load: both password fields stay empty,
      // and the user is warned once loading has finished.
      passwordLost = true;
    }
  }
  FControls.PasswordVerify = FControls.Password;

  const auto& comms = names.Comms;
  TKIVODataList& list = List(*FPersistedConfig, comms.ConfigName);
  // The first enabled item wins, in the order HTTPBinEnabled, TCPEnabled, SuperTCPEnabled. When
  // none is enabled the index is left as it was, and ValidateUI rejects any value outside 0 to 2.
  if (Item(list, comms.HTTPBinEnabled).AsBoolean())
    FControls.TransportIndex = 0;
  else if (Item(list, comms.TCPEnabled).AsBoolean())
    FControls.TransportIndex = 1;
  else if (Item(list, comms.SuperTCPEnabled).AsBoolean())
    FControls.TransportIndex = 2;
  FControls.Port = Item(list, comms.TCPPort).AsString();
  FControls.Hostname = Item(list, comms.TCPHost).AsString();
  FControls.URL = Item(list, comms.HTTPURL).AsString();
  FControls.Database = Item(list, comms.Database).AsString();
  FControls.EncryptionPassphrase = Item(list, comms.EncryptionPassphrase).AsString();
  FControls.Encryption = Item(list, comms.Encryption).AsBoolean();

  // Filling the frame marks nothing modified: SettingsEditable is still false here, so
  // ConfigModified ignores any call from the frame.
  fraKIVOCodeSitePersistedConfigFrame.ConfigToUI(
      &List(*FPersistedConfig, KIVOConfigCodeSiteConsts.ConfigName));
  FSettingsLoaded = true;
  FControls.SettingsEditable = true;
  Changed();

  // FLoadedFile is the file as it stands after ReadAll. A missing or blank file gets a warning
  // because the defaults are shown in its place.
  if (!FLoadedFile)
    FDialogs.MessageDlg("Warning!",
                        "There is no settings file " + FSettingsFilePath +
                            " yet. The default settings are shown; they are written when you "
                            "save.",
                        TMsgDlgType::mtWarning, mbOK, TModalResult::mrOK);
  else if (IsBlankText(*FLoadedFile))
    FDialogs.MessageDlg("Warning!",
                        "The settings file " + FSettingsFilePath +
                            " is empty. The default settings are shown; they replace the file "
                            "when you save.",
                        TMsgDlgType::mtWarning, mbOK, TModalResult::mrOK);
  if (passwordLost)
    FDialogs.MessageDlg("Warning!", "The stored password could not be decrypted; enter it again.",
                        TMsgDlgType::mtWarning, mbOK, TModalResult::mrOK);
}

void TFaxClientAdminMainForm::ControlsToSettings() {
  KIVO_TRACE("TFaxClientAdminMainForm.ControlsToSettings");
  const auto& names = FaxClientConsts.Client.Config;
  TKIVODataList& main = List(*FPersistedConfig, names.ConfigName);
  Item(main, names.ID).SetAsString(FControls.ID);
  // Stored also when empty: the service decrypts whatever is there.
  Item(main, names.Password)
      .SetAsString(KIVOLib::AnsiToUTF8(FEncryption->EncryptString(
          KIVOLib::UTF8ToAnsi(FControls.Password), KIVOLib::UTF8ToAnsi(FControls.ID))));

  const auto& comms = names.Comms;
  TKIVODataList& list = List(*FPersistedConfig, comms.ConfigName);
  Item(list, comms.HTTPBinEnabled).SetAsBoolean(FControls.TransportIndex == 0);
  Item(list, comms.TCPEnabled).SetAsBoolean(FControls.TransportIndex == 1);
  Item(list, comms.SuperTCPEnabled).SetAsBoolean(FControls.TransportIndex == 2);
  // The port text goes through the frame's parser. SaveSettings runs ValidateUI first, which
  // refuses a text the parser cannot read, so the optional holds a value here; an empty text
  // stands for the frame's default port.
  Item(list, comms.TCPPort)
      .SetAsInteger(*TfraKIVOCodeSitePersistedConfigFrame::PortFromText(FControls.Port));
  Item(list, comms.TCPHost).SetAsString(FControls.Hostname);
  Item(list, comms.HTTPURL).SetAsString(FControls.URL);
  Item(list, comms.Database).SetAsString(FControls.Database);
  Item(list, comms.Encryption).SetAsBoolean(FControls.Encryption);
  Item(list, comms.EncryptionPassphrase).SetAsString(FControls.EncryptionPassphrase);

  fraKIVOCodeSitePersistedConfigFrame.UIToConfig(
      &List(*FPersistedConfig, KIVOConfigCodeSiteConsts.ConfigName));
  // All three lists are filled before the single WriteAll, so a missing item throws before
  // anything is written.
  FPersistedConfig->WriteAll();
}

bool TFaxClientAdminMainForm::ValidateUI() {
  std::string error;
  // The checks run in order and only the first failure is shown; the logging frame's own check
  // comes last.
  if (FControls.TransportIndex < 0 || FControls.TransportIndex > 2)
    error = "Transport cannot be blank.";
  else if (FControls.Password != FControls.PasswordVerify)
    error = "Passwords do not match.";
  else if (FControls.Encryption && KIVOLib::IsBlank(FControls.EncryptionPassphrase))
    error = "Encryption pass cannot be blank if encryption is enabled on this connection.";
  else if (!TfraKIVOCodeSitePersistedConfigFrame::PortFromText(FControls.Port))
    error = "Port must be a number from 1 to 65535.";
  else if (!Fits8Bit(FControls.ID))
    error = "The ID may hold only characters of the Windows-1252 code page.";
  else if (!Fits8Bit(FControls.Password))
    error = "The password may hold only characters of the Windows-1252 code page.";
  else
    error = fraKIVOCodeSitePersistedConfigFrame.ValidateUI();
  if (error.empty()) return true;
  ShowError(FDialogs, error);
  return false;
}

// Compares the file as it is now with the copy taken at load or at the last save; both missing
// counts as unchanged. A read error counts as changed, so the user is asked before the file is
// overwritten.
bool TFaxClientAdminMainForm::ConfirmOverwrite() {
  std::optional<std::string> now;
  bool same = false;
  try {
    now = ReadWhole(FSettingsFilePath);
    same = now == FLoadedFile;
  } catch (const std::exception& e) {
    KIVOLog().SendException("TFaxClientAdminMainForm.ConfirmOverwrite", e);
  }
  if (same) return true;
  return FDialogs.MessageDlg("Confirm",
                             "The settings file " + FSettingsFilePath +
                                 " was changed by another program after it was loaded.  "
                                 "Overwrite it with the settings shown here?",
                             TMsgDlgType::mtConfirmation, mbYes | mbNo,
                             TModalResult::mrNo) == TModalResult::mrYes;
}

bool TFaxClientAdminMainForm::SaveSettings() {
  KIVO_TRACE("TFaxClientAdminMainForm.SaveSettings");
  // Without loaded settings there is no store to write, so saving over a file that could not be
  // loaded is refused.
  if (!FSettingsLoaded || !FPersistedConfig) {
    ShowError(FDialogs, "The settings could not be loaded, so they cannot be saved.");
    return false;
  }
  // Both of these may open a dialog, and they run before the busy scope begins.
  if (!ValidateUI() || !ConfirmOverwrite()) return false;
  try {
    TBusyScope busy(FBusy);
    ControlsToSettings();
  } catch (const std::exception& e) {
    ShowException(FDialogs, e);
    return false;
  }
  try {
    // The written file becomes the new copy for ConfirmOverwrite. If it cannot be read, the copy
    // is cleared, so the next save asks first unless the file is then missing.
    FLoadedFile = ReadWhole(FSettingsFilePath);
  } catch (const std::exception& e) {
    FLoadedFile.reset();
    KIVOLog().SendException("TFaxClientAdminMainForm.SaveSettings", e);
  }
  FModified = false;
  UpdateSaveButton();
  return true;
}

void TFaxClientAdminMainForm::UpdateSaveButton() {
  // The save button needs both an unsaved change and loaded settings.
  FControls.SaveEnabled = FModified && FSettingsLoaded;
  Changed();
}

void TFaxClientAdminMainForm::Changed() {
  if (OnControlsChanged) OnControlsChanged();
}

void TFaxClientAdminMainForm::MarkModified() {
  FModified = true;
  UpdateSaveButton();
}

void TFaxClientAdminMainForm::edtIDChange() {
  MarkModified();
}

// Edits from the logging frame count only while the settings are editable.
void TFaxClientAdminMainForm::ConfigModified() {
  if (FControls.SettingsEditable) MarkModified();
}

void TFaxClientAdminMainForm::cbxTransportChange() {
  FControls.URLVisible = FControls.TransportIndex == 0;
  FControls.HostnameVisible = FControls.TransportIndex != 0;
  FControls.PortVisible = FControls.TransportIndex != 0;
  MarkModified();
}

void TFaxClientAdminMainForm::chkEncryptionClick() {
  FControls.PassphraseEnabled = FControls.Encryption;
  // Turning encryption off clears the passphrase, so it is saved empty.
  if (!FControls.Encryption) FControls.EncryptionPassphrase.clear();
  MarkModified();
}

// edtEncryptionPassphrase, and any value not listed, maps to the passphrase text.
std::string& TFaxClientAdminMainForm::EditText(TAdminEdit Edit) {
  switch (Edit) {
    case TAdminEdit::edtID:
      return FControls.ID;
    case TAdminEdit::edtPassword:
      return FControls.Password;
    case TAdminEdit::edtPasswordVerify:
      return FControls.PasswordVerify;
    case TAdminEdit::edtURL:
      return FControls.URL;
    case TAdminEdit::edtHostname:
      return FControls.Hostname;
    case TAdminEdit::edtPort:
      return FControls.Port;
    case TAdminEdit::edtDatabase:
      return FControls.Database;
    case TAdminEdit::edtEncryptionPassphrase:
      break;
  }
  return FControls.EncryptionPassphrase;
}

void TFaxClientAdminMainForm::SetEditText(TAdminEdit Edit, const std::string& Text) {
  std::string& text = EditText(Edit);
  // Unchanged text, and edits while the settings are not editable, are ignored and mark nothing.
  // Every edit field goes through edtIDChange, which only marks the form modified.
  if (text == Text || !FControls.SettingsEditable) return;
  text = Text;
  edtIDChange();
}

void TFaxClientAdminMainForm::SetTransportIndex(int Index) {
  if (FControls.TransportIndex == Index || !FControls.SettingsEditable) return;
  FControls.TransportIndex = Index;
  cbxTransportChange();
}

void TFaxClientAdminMainForm::SetEncryption(bool Checked) {
  if (FControls.Encryption == Checked || !FControls.SettingsEditable) return;
  FControls.Encryption = Checked;
  chkEncryptionClick();
}

void TFaxClientAdminMainForm::bbnSaveClick() {
  try {
    SaveSettings();
  } catch (const std::exception& e) {
    ShowException(FDialogs, e);
  }
}

bool TFaxClientAdminMainForm::bbnHelpClick() {
  // The help page must exist as a regular file in the program folder before the opener is called;
  // a null OpenHelp counts as success.
  const std::string path = FProgramFolder + kHelpFileName;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    ShowError(FDialogs, "The help page " + path + " was not found.");
    return false;
  }
  try {
    if (OpenHelp) OpenHelp(path);
  } catch (const std::exception& e) {
    ShowException(FDialogs, e);
    return false;
  }
  return true;
}

bool TFaxClientAdminMainForm::FormCloseQuery() {
  if (!FModified) return true;
  try {
    // Yes closes only if the save succeeds, No closes without saving, and Cancel or closing the
    // box keeps the form open.
    switch (FDialogs.MessageDlg("Confirm", kAskSaveOnClose, TMsgDlgType::mtConfirmation,
                                mbYes | mbNo | mbCancel, TModalResult::mrYes)) {
      case TModalResult::mrYes:
        return SaveSettings();
      case TModalResult::mrNo:
        return true;
      default:
        return false;
    }
  } catch (const std::exception& e) {
    ShowException(FDialogs, e);
    return false;
  }
}

void TFaxClientAdminMainForm::ServiceManbbnStartSvcClick() {
  try {
    // Yes saves first and a failed save cancels the start; No starts without saving; Cancel or
    // closing the box starts nothing.
    if (FModified) {
      switch (FDialogs.MessageDlg("Confirm", kAskSaveOnStart, TMsgDlgType::mtConfirmation,
                                  mbYes | mbNo | mbCancel, TModalResult::mrYes)) {
        case TModalResult::mrYes:
          if (!SaveSettings()) return;
          break;
        case TModalResult::mrNo:
          break;
        default:
          return;
      }
    }
  } catch (const std::exception& e) {
    ShowException(FDialogs, e);
    return;
  }
  // Reached only when no question was cancelled and no save failed; the frame's handler shows its
  // own errors.
  ServiceMan.bbnStartSvcClick();
}

}  // namespace kivo::admin
