#pragma once
// The test window of application mode: thin widgets over TfrmMainLogic.
#include <QWidget>
#include <memory>

#include "faxclient/uMainLogic.h"

class QLabel;
class QPushButton;
class QGroupBox;
class QFrame;

namespace kivo::faxclient {

// Makes the window's logic with the window's dialogs.
using TfrmMainLogicFactory = std::function<std::unique_ptr<IfrmMainActions>(TfrmMainDialogs)>;

class TfrmMain final : public QWidget {
 public:
  // Dialogs default to Qt's message boxes and file dialog; tests pass scripted ones.
  explicit TfrmMain(const TfrmMainLogicFactory& MakeLogic, TfrmMainDialogs Dialogs = {});
  // Over a controller of this process (the window's tests).
  explicit TfrmMain(TServiceDataModule& DataModule, TfrmMainDialogs Dialogs = {})
      : TfrmMain(
            [&DataModule](TfrmMainDialogs d) {
              return std::make_unique<TfrmMainLogic>(DataModule, std::move(d));
            },
            std::move(Dialogs)) {}
  ~TfrmMain() override;

  TfrmMainLogic& Logic() { return static_cast<TfrmMainLogic&>(*FLogic); }
  QFrame* pnlTop = nullptr;
  QLabel* lblMessage = nullptr;
  QGroupBox* grpDiags = nullptr;
  QPushButton* bbnTestReceive = nullptr;
  QPushButton* bbnUnitTests = nullptr;
  QPushButton* bbnBreakComms = nullptr;

  // Qt's own dialogs, parented to the window.
  static TfrmMainDialogs QtDialogs(QWidget* parent);

 private:
  std::unique_ptr<IfrmMainActions> FLogic;
};

}  // namespace kivo::faxclient
