#pragma once
// The fax service diagnostics dialog over its logic: five actions, an output box and Close.
#include <QDialog>
#include <QPlainTextEdit>
#include <QPushButton>

#include "admin/uMSFaxDiagnostics.h"

namespace kivo::admin {

class TMSFaxDiagnosticsDialog final : public QDialog {
 public:
  // Dialogs and Busy are borrowed and must outlive the dialog.
  TMSFaxDiagnosticsDialog(IAdminDialogs& Dialogs, IAdminBusy& Busy,
                          platform::TFaxServiceOptions Options, QWidget* Parent = nullptr);

  TfrmMSFaxDiagnostics& Logic() { return FLogic; }

  QPushButton* bbnDetectServices;
  QPushButton* bbnActivtyCounts;
  QPushButton* bbnListAllIncoming;
  QPushButton* bbnListAllOutgoing;
  QPushButton* bbnPurgeOutgoing;
  QPlainTextEdit* mmoOutput;
  QPushButton* bbnClose;

 private:
  TfrmMSFaxDiagnostics FLogic;
};

}  // namespace kivo::admin
