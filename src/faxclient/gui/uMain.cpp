/*
 * Builds the test window by hand at fixed pixel positions and forwards every button click to the
 * logic object made by the factory. QtDialogs supplies message boxes and a file dialog parented to
 * the window, used only when the caller passed no dialog callback at all. The logic receives its
 * dialogs before any widget exists, and FormCreate runs last, once all widgets and click
 * connections are in place.
 */
#include "faxclient/gui/uMain.h"

#include <QFileDialog>
#include <QFont>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

namespace kivo::faxclient {

TfrmMainDialogs TfrmMain::QtDialogs(QWidget* parent) {
  TfrmMainDialogs d;
  d.ShowInformation = [parent](const std::string& text) {
    QMessageBox::information(parent, TfrmMainLogic::kCaption, QString::fromStdString(text));
  };
  // InitialDir is joined directly to FileName with no separator inserted, so the directory must
  // end with its own separator.
  d.OpenFile = [parent](const TfrmMainOpenDialog& o) -> std::optional<std::string> {
    // "TIF Files (*.tif)|*.tif|All Files (*.*)|*.*" in Qt's form.
    const QString file = QFileDialog::getOpenFileName(
        parent, QString::fromStdString(o.Title),
        QString::fromStdString(o.InitialDir.empty() ? o.FileName : o.InitialDir + o.FileName),
        "TIF Files (*.tif);;All Files (*)");
    // An empty name means the dialog was cancelled, answered as nullopt.
    if (file.isEmpty()) return std::nullopt;
    return file.toStdString();
  };
  d.ShowError = [parent](const std::string& caption, const std::string& text) {
    QMessageBox::critical(parent, QString::fromStdString(caption), QString::fromStdString(text));
  };
  return d;
}

TfrmMain::TfrmMain(const TfrmMainLogicFactory& MakeLogic, TfrmMainDialogs Dialogs) {
  // If any one callback is set, the given set is kept whole, even with the others empty.
  if (!Dialogs.ShowInformation && !Dialogs.OpenFile && !Dialogs.ShowError)
    Dialogs = QtDialogs(this);
  FLogic = MakeLogic(std::move(Dialogs));
  setWindowTitle(TfrmMainLogic::kCaption);
  setFixedSize(334, 232);
  setFont(QFont("Tahoma", 8));

  pnlTop = new QFrame(this);
  pnlTop->setGeometry(0, 0, 334, 101);
  pnlTop->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  pnlTop->setAutoFillBackground(true);
  QPalette white = pnlTop->palette();
  white.setColor(QPalette::Window, Qt::white);
  pnlTop->setPalette(white);
  lblMessage = new QLabel(TfrmMainLogic::kMessageText, pnlTop);
  lblMessage->setWordWrap(true);
  lblMessage->setGeometry(24, 24, 249, 65);

  grpDiags = new QGroupBox("Diagnostic Tools", this);
  grpDiags->setGeometry(8, 107, 318, 117);
  QFont bold = grpDiags->font();
  bold.setBold(true);
  grpDiags->setFont(bold);
  // Buttons would inherit the group box's bold font, so each one is set back to regular.
  auto button = [this](const char* text, int x, int y) {
    auto* b = new QPushButton(text, grpDiags);
    b->setGeometry(x, y, 109, 25);
    QFont regular = b->font();
    regular.setBold(false);
    b->setFont(regular);
    return b;
  };
  bbnTestReceive = button("Test Receive", 8, 20);
  bbnUnitTests = button("Run Unit Tests", 8, 51);
  bbnBreakComms = button("Break Comms", 123, 20);
  connect(bbnTestReceive, &QPushButton::clicked, this, [this] { FLogic->bbnTestReceiveClick(); });
  connect(bbnUnitTests, &QPushButton::clicked, this, [this] { FLogic->bbnUnitTestsClick(); });
  connect(bbnBreakComms, &QPushButton::clicked, this, [this] { FLogic->bbnBreakCommsClick(); });
  FLogic->FormCreate();
}

TfrmMain::~TfrmMain() = default;

}  // namespace kivo::faxclient
