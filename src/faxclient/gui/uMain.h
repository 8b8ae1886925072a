#pragma once
// The test window of application mode: thin widgets over TfrmMainLogic.
#include <QWidget>
#include <memory>

#include "faxclient/uMainLogic.h"

class QLabel;
class QPushButton;
class QGroupBox;
class QFrame;

class TfrmMain final : public QWidget {
 public:
  // Dialogs default to Qt's message boxes and file dialog; tests pass scripted ones.
  TfrmMain(TServiceDataModule& DataModule, TfrmMainDialogs Dialogs = {});
  ~TfrmMain() override;

  TfrmMainLogic& Logic() { return *FLogic; }
  QFrame* pnlTop = nullptr;
  QLabel* lblMessage = nullptr;
  QGroupBox* grpDiags = nullptr;
  QPushButton* bbnTestReceive = nullptr;
  QPushButton* bbnUnitTests = nullptr;
  QPushButton* bbnBreakComms = nullptr;

  // Qt's own dialogs, parented to the window.
  static TfrmMainDialogs QtDialogs(QWidget* parent);

 private:
  std::unique_ptr<TfrmMainLogic> FLogic;
};
