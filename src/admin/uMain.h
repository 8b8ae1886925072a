#pragma once
// The administration program's main window: the settings editor of the fax client
// ("SETTINGS.XML": client identity and password, server connection, diagnostic logging), with
// the service management frame and the door to the fax service diagnostics.
//
// This is the window's logic; the window is a widget over it (src/admin/ui), which shows
// Controls() and hands every edit to the Set... operations. Handlers never throw: a failure is
// shown in the error box.
//
// Loading: every start-up step runs on its own, so one failing step does not skip the others.
// A settings file that cannot be read, or is damaged (not well-formed XML, another root
// element), is told at once and its values are not shown as defaults: the settings stay
// read-only and Save stays disabled, so nothing can overwrite the file with blanks.
//
// Saving: the checks run first (transport, passwords, passphrase, port, 8-bit text, logging
// port); then, when the file on disk is no longer the one that was loaded (another program wrote
// it), the user is asked before it is overwritten; then all three lists are written in one
// replacement of the file. A failed write leaves the file as it was and the window modified.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "admin/uAdminUI.h"
#include "admin/uKIVOCodeSitePersistedConfigFrame.h"
#include "admin/uKIVOServiceManagementFrame.h"
#include "faxconfig/uFaxClientPersistedConfig.h"
#include "foundation/uKIVOEncryption.h"

namespace kivo::admin {

// The eight edits that mark the window modified.
enum class TAdminEdit {
  edtID,
  edtPassword,
  edtPasswordVerify,
  edtURL,
  edtHostname,
  edtPort,
  edtDatabase,
  edtEncryptionPassphrase,
};

// What the window's controls show.
struct TAdminControls {
  std::string ID;
  std::string Password;
  std::string PasswordVerify;
  int TransportIndex = -1;  // -1 nothing selected, 0 "HTTP Bin", 1 "TCP", 2 "SuperTCP"
  std::string URL;
  std::string Hostname;
  std::string Port;
  std::string Database;
  bool Encryption = false;
  std::string EncryptionPassphrase;

  bool URLVisible = false;
  bool HostnameVisible = true;
  bool PortVisible = true;
  bool PassphraseEnabled = false;
  bool SaveEnabled = false;
  // False while the settings could not be loaded: the settings controls are read-only.
  bool SettingsEditable = true;
};

class TFaxClientAdminMainForm final : public IKIVOCodeSitePersistedConfigFrameCallback {
 public:
  static constexpr const char* kTitle = "Corvanta Fax Client Administration";
  static constexpr const char* kTransports[] = {"HTTP Bin", "TCP", "SuperTCP"};
  static constexpr const char* kHelpFileName = "CVFaxClient.html";
  static constexpr const char* kAskSaveOnClose =
      "Changes have been made and not saved.  Save changes now?";
  static constexpr const char* kAskSaveOnStart =
      "Changes have been made and not saved.  Do you want to save changes before starting "
      "service?";

  // SettingsFilePath: the fax client's "SETTINGS.XML"; ProgramFolder: where the service
  // programs and the help page lie. Dialogs and Busy are borrowed and must outlive the window.
  TFaxClientAdminMainForm(std::string SettingsFilePath, std::string ProgramFolder,
                          IAdminDialogs& Dialogs, IAdminBusy& Busy);
  ~TFaxClientAdminMainForm() override;

  // Start-up: loads the settings into the controls and hands the service set to the frame.
  void FormCreate();
  // Closing: answers whether the window may close (offers to save unsaved changes).
  bool FormCloseQuery();

  // Edits by the user.
  void SetEditText(TAdminEdit Edit, const std::string& Text);
  void SetTransportIndex(int Index);
  void SetEncryption(bool Checked);

  void bbnSaveClick();
  // Opens the help page; false (after an error box) when it is missing.
  bool bbnHelpClick();
  // The service frame's "Start Service": offers to save unsaved changes first.
  void ServiceManbbnStartSvcClick();

  // The logging frame's report of an edit.
  void ConfigModified() override;

  const TAdminControls& Controls() const { return FControls; }
  bool Modified() const { return FModified; }
  // Runs whenever Controls() changed.
  std::function<void()> OnControlsChanged;
  // Opens a help page; the program hands it to xdg-open. Tests replace it.
  std::function<void(const std::string& Path)> OpenHelp;

  TfraKIVOCodeSitePersistedConfigFrame fraKIVOCodeSitePersistedConfigFrame;
  TfraKIVOServiceManagement ServiceMan;

  const std::string& SettingsFilePath() const { return FSettingsFilePath; }
  const std::string& ProgramFolder() const { return FProgramFolder; }

 private:
  void ReloadSettings();
  void SettingsToControls();
  void ControlsToSettings();
  bool ValidateUI();
  bool SaveSettings();
  void UpdateSaveButton();
  void cbxTransportChange();
  void chkEncryptionClick();
  void edtIDChange();
  void MarkModified();
  void Changed();
  bool ConfirmOverwrite();
  // Runs one start-up step; a failure is shown and the next step still runs.
  bool Step(const char* Name, const std::function<void()>& Action);
  std::string& EditText(TAdminEdit Edit);

  std::string FSettingsFilePath;
  std::string FProgramFolder;
  IAdminDialogs& FDialogs;
  IAdminBusy& FBusy;
  TAdminControls FControls;
  bool FModified = false;
  bool FSettingsLoaded = false;
  // The file as it was loaded or last saved (nothing: there was none), to notice other writers.
  std::optional<std::string> FLoadedFile;
  std::unique_ptr<foundation::IKIVOEncryption> FEncryption;
  std::unique_ptr<faxconfig::TFaxClientPersistedConfig> FPersistedConfig;
};

}  // namespace kivo::admin
