/*
 * Standard error boxes: each function logs the error first, then shows a modal box captioned
 * "Error" with the error icon and only OK.
 */
#include "admin/uAdminUI.h"

#include "foundation/uKIVOLogger.h"

namespace kivo::admin {

using namespace kivo::foundation;

void ShowError(IAdminDialogs& Dialogs, const std::string& Text) {
  KIVOLog().SendError(Text);
  Dialogs.MessageDlg("Error", Text, TMsgDlgType::mtError, mbOK, TModalResult::mrOK);
}

void ShowException(IAdminDialogs& Dialogs, const std::exception& E) {
  KIVOLog().SendException(E);
  Dialogs.MessageDlg("Error", E.what(), TMsgDlgType::mtError, mbOK, TModalResult::mrOK);
}

}  // namespace kivo::admin
