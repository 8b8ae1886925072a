#pragma once
// What the administration program's logic needs from its windows: message boxes and the busy
// state of a blocking operation. The Qt widgets implement both (src/admin/ui); tests script
// them. The logic never includes Qt.
#include <exception>
#include <string>

namespace kivo::admin {

enum class TMsgDlgType { mtError, mtWarning, mtConfirmation, mtInformation };

// Buttons of a message box, combined as a bit set.
enum TMsgDlgBtn : unsigned { mbOK = 1, mbYes = 2, mbNo = 4, mbCancel = 8 };

enum class TModalResult { mrNone, mrOK, mrYes, mrNo, mrCancel };

class IAdminDialogs {
 public:
  virtual ~IAdminDialogs() = default;
  // Shows a modal message box and answers the button that closed it (mrCancel, or mrNo when
  // there is no Cancel, for a box closed otherwise). DefaultButton is the one Enter presses.
  virtual TModalResult MessageDlg(const std::string& Caption, const std::string& Text,
                                  TMsgDlgType DlgType, unsigned Buttons,
                                  TModalResult DefaultButton) = 0;
};

// The program's standard error box: caption "Error", the error icon, OK.
void ShowError(IAdminDialogs& Dialogs, const std::string& Text);
// The same for a caught exception (its message).
void ShowException(IAdminDialogs& Dialogs, const std::exception& E);

// A blocking operation runs on the window's thread. While it runs the window shows the wait
// cursor, takes no input and keeps repainting when KeepPainting is called.
class IAdminBusy {
 public:
  virtual ~IAdminBusy() = default;
  virtual void BeginBusy() = 0;
  virtual void EndBusy() = 0;
  // Lets the window repaint (input stays off); called often during long waits.
  virtual void KeepPainting() = 0;
};

// Busy for the lifetime of the scope: the cursor comes back on every path, exceptions included.
class TBusyScope {
 public:
  explicit TBusyScope(IAdminBusy& Busy) : busy_(Busy) { busy_.BeginBusy(); }
  ~TBusyScope() { busy_.EndBusy(); }
  TBusyScope(const TBusyScope&) = delete;
  TBusyScope& operator=(const TBusyScope&) = delete;

 private:
  IAdminBusy& busy_;
};

// For logic used without a window (tools, tests that do not look at the cursor).
class TNoBusy final : public IAdminBusy {
 public:
  void BeginBusy() override {}
  void EndBusy() override {}
  void KeepPainting() override {}
};

}  // namespace kivo::admin
