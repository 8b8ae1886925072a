#pragma once
// The Qt side of the logic's message boxes and busy state, and the program's font.
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include "admin/uAdminUI.h"

class QApplication;

namespace kivo::admin {

// Message boxes as QMessageBox, modal to the active window.
class TQtAdminDialogs final : public IAdminDialogs {
 public:
  TModalResult MessageDlg(const std::string& Caption, const std::string& Text, TMsgDlgType DlgType,
                          unsigned Buttons, TModalResult DefaultButton) override;
  // The box MessageDlg shows, not yet shown (the screenshots show it without a modal loop).
  static QMessageBox* CreateMessageBox(const std::string& Caption, const std::string& Text,
                                       TMsgDlgType DlgType, unsigned Buttons,
                                       TModalResult DefaultButton, QWidget* Parent);
};

// Busy: the wait cursor, input events dropped (mouse, keys, wheel, window closing), and painting
// kept going by KeepPainting. Nested BeginBusy/EndBusy pairs count. A message box opened while
// busy (an error to acknowledge) still takes its input.
class TQtBusy final : public QObject, public IAdminBusy {
 public:
  ~TQtBusy() override;
  void BeginBusy() override;
  void EndBusy() override;
  void KeepPainting() override;
  bool Busy() const { return FDepth > 0; }

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  int FDepth = 0;
  // The modal window that was active when the busy state began (input to it stays off).
  QPointer<QWidget> FModalAtBegin;
};

// Tahoma at 8 points where installed, else the system's sans-serif font at 8 points.
void ApplyProgramFont(QApplication& App);

}  // namespace kivo::admin
