#pragma once
// The administration program's main window over its logic (TFaxClientAdminMainForm).
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>
#include <functional>

#include "admin/uMain.h"
#include "admin/ui/uCodeSiteConfigWidget.h"
#include "admin/ui/uServiceManagementWidget.h"
#include "platform/IFaxService.h"

namespace kivo::admin {

class TFaxClientAdminMainWindow final : public QWidget {
 public:
  // Dialogs and Busy are borrowed and must outlive the window. FaxOptions name the fax service
  // the diagnostics look at.
  TFaxClientAdminMainWindow(std::string SettingsFilePath, std::string ProgramFolder,
                            IAdminDialogs& Dialogs, IAdminBusy& Busy,
                            platform::TFaxServiceOptions FaxOptions = {},
                            QWidget* Parent = nullptr);
  ~TFaxClientAdminMainWindow() override;

  // Start-up: loads the settings and the service states (FormCreate).
  void Create();
  TFaxClientAdminMainForm& Logic() { return FForm; }
  // Shows Logic().Controls().
  void RefreshControls();

  // How "Open Diagnostics" shows the dialog; modal by default. Tests and the screenshots replace
  // it.
  std::function<void(QDialog&)> ShowDiagnostics;

  QLineEdit* edtID;
  QLineEdit* edtPassword;
  QLineEdit* edtPasswordVerify;
  QComboBox* cbxTransport;
  QLabel* lblURL;
  QLineEdit* edtURL;
  QLabel* lblHostname;
  QLineEdit* edtHostname;
  QLabel* lblPort;
  QLineEdit* edtPort;
  QLineEdit* edtDatabase;
  QCheckBox* chkEncryption;
  QLineEdit* edtEncryptionPassphrase;
  TCodeSiteConfigWidget* fraKIVOCodeSitePersistedConfigFrame;
  TServiceManagementWidget* ServiceMan;
  QPushButton* bbnOpenDiagnostics;
  QPushButton* bbnSave;
  QPushButton* bbnClose;
  QPushButton* bbnHelp;

 protected:
  void closeEvent(QCloseEvent* Event) override;

 private:
  void OpenDiagnostics();

  IAdminDialogs& FDialogs;
  IAdminBusy& FBusy;
  platform::TFaxServiceOptions FFaxOptions;
  TFaxClientAdminMainForm FForm;
  bool FRefreshing = false;
};

}  // namespace kivo::admin
