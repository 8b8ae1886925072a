/*
 * Maps the logic's message box types, button sets and results onto QMessageBox, and implements the
 * busy state as a counted override cursor plus an application-wide event filter that drops user
 * input. CreateMessageBox builds the box, and MessageDlg runs it modally over the active window
 * and turns the clicked button back into a TModalResult. BeginBusy and EndBusy are counted in
 * pairs. Only the outermost pair installs and removes the filter and the cursor, and the
 * destructor unwinds any pairs still open. ApplyProgramFont sets the application's font.
 */
#include "admin/ui/uQtAdminUI.h"

#include <QApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QPushButton>

namespace kivo::admin {

namespace {

// mtInformation, and any value outside the listed cases, falls through to the Information icon.
QMessageBox::Icon IconOf(TMsgDlgType type) {
  switch (type) {
    case TMsgDlgType::mtError:
      return QMessageBox::Critical;
    case TMsgDlgType::mtWarning:
      return QMessageBox::Warning;
    case TMsgDlgType::mtConfirmation:
      return QMessageBox::Question;
    case TMsgDlgType::mtInformation:
      break;
  }
  return QMessageBox::Information;
}

// mrNone, and any other value, gives NoButton, for which box->button() finds nothing, so no
// default button is set.
QMessageBox::StandardButton ButtonOf(TModalResult r) {
  switch (r) {
    case TModalResult::mrYes:
      return QMessageBox::Yes;
    case TModalResult::mrNo:
      return QMessageBox::No;
    case TModalResult::mrCancel:
      return QMessageBox::Cancel;
    case TModalResult::mrOK:
      return QMessageBox::Ok;
    case TModalResult::mrNone:
      break;
  }
  return QMessageBox::NoButton;
}

}  // namespace

QMessageBox* TQtAdminDialogs::CreateMessageBox(const std::string& Caption, const std::string& Text,
                                               TMsgDlgType DlgType, unsigned Buttons,
                                               TModalResult DefaultButton, QWidget* Parent) {
  // Buttons is a bit set of the mb flags. Each set flag adds the matching standard button, and
  // other bits are ignored.
  QMessageBox::StandardButtons buttons;
  if (Buttons & mbYes) buttons |= QMessageBox::Yes;
  if (Buttons & mbNo) buttons |= QMessageBox::No;
  if (Buttons & mbCancel) buttons |= QMessageBox::Cancel;
  if (Buttons & mbOK) buttons |= QMessageBox::Ok;
  auto* box = new QMessageBox(IconOf(DlgType), QString::fromStdString(Caption),
                              QString::fromStdString(Text), buttons, Parent);
  // A default is set only when DefaultButton names a button that is on the box. For example, mrYes
  // on an OK-only box leaves Qt's own choice.
  if (QAbstractButton* def = box->button(ButtonOf(DefaultButton)))
    box->setDefaultButton(qobject_cast<QPushButton*>(def));
  // Escape maps to Cancel when Cancel is shown, else to No. With neither, Qt chooses the escape
  // button itself.
  if (Buttons & mbCancel)
    box->setEscapeButton(QMessageBox::Cancel);
  else if (Buttons & mbNo)
    box->setEscapeButton(QMessageBox::No);
  return box;
}

TModalResult TQtAdminDialogs::MessageDlg(const std::string& Caption, const std::string& Text,
                                         TMsgDlgType DlgType, unsigned Buttons,
                                         TModalResult DefaultButton) {
  // The unique_ptr deletes the box after exec, although it has a parent, so finished boxes do not
  // stay alive under the active window.
  std::unique_ptr<QMessageBox> box(CreateMessageBox(Caption, Text, DlgType, Buttons, DefaultButton,
                                                    QApplication::activeWindow()));
  switch (box->exec()) {
    case QMessageBox::Yes:
      return TModalResult::mrYes;
    case QMessageBox::No:
      return TModalResult::mrNo;
    case QMessageBox::Ok:
      return TModalResult::mrOK;
    default:
      break;
  }
  // Cancel, or any result without a mapping, counts as the most cautious answer offered: Cancel if
  // present, else No, else OK.
  return (Buttons & mbCancel) ? TModalResult::mrCancel
         : (Buttons & mbNo)   ? TModalResult::mrNo
                              : TModalResult::mrOK;
}

// Removes the filter and restores the cursor even if BeginBusy calls were left unmatched.
TQtBusy::~TQtBusy() {
  while (FDepth > 0) EndBusy();
}

void TQtBusy::BeginBusy() {
  // Post-increment: only the step from 0 to 1 does the setup, and nested calls only count.
  if (FDepth++ > 0) return;
  // Remembered so eventFilter can tell a dialog opened during the busy state from one already up.
  // Being a QPointer, it reads null once that widget is destroyed.
  FModalAtBegin = QApplication::activeModalWidget();
  QApplication::setOverrideCursor(Qt::WaitCursor);
  qApp->installEventFilter(this);
}

void TQtBusy::EndBusy() {
  // An extra EndBusy at depth 0 is ignored rather than going negative. Only the step from 1 to 0
  // tears down.
  if (FDepth == 0 || --FDepth > 0) return;
  qApp->removeEventFilter(this);
  QApplication::restoreOverrideCursor();
}

void TQtBusy::KeepPainting() {
  // Handles pending events for at most 20 ms. The filter still drops input, so mostly paint and
  // timer events get through.
  QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

bool TQtBusy::eventFilter(QObject* Watched, QEvent* Event) {
  // Events for the window of a modal widget that appeared after BeginBusy pass through, so a
  // message box opened while busy can be answered.
  if (QWidget* modal = QApplication::activeModalWidget(); modal && modal != FModalAtBegin) {
    auto* widget = qobject_cast<QWidget*>(Watched);
    if (widget && widget->window() == modal) return QObject::eventFilter(Watched, Event);
  }
  switch (Event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Wheel:
    case QEvent::Shortcut:
    case QEvent::ShortcutOverride:
    case QEvent::Close:
      // Ignoring the event and returning true stops its delivery. Close is included so a window
      // cannot be closed mid-operation.
      Event->ignore();
      return true;
    default:
      return QObject::eventFilter(Watched, Event);
  }
}

void ApplyProgramFont(QApplication& App) {
  QFont font;
  if (QFontDatabase::families().contains(QStringLiteral("Tahoma")))
    font = QFont(QStringLiteral("Tahoma"));
  else
    font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  // The size is set after the family is chosen, so both branches end at 8 points.
  font.setPointSize(8);
  App.setFont(font);
}

}  // namespace kivo::admin
