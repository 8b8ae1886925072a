#pragma once
// What the test window of application mode does, without widgets: its texts, its two tools (a
// fax received from a local TIFF file, the SuperTCP connection dropped) and the folder its open
// dialog starts in. The widgets (TfrmMain, gui/uMain.h) only forward to it; dialogs go through
// TfrmMainDialogs, so tests drive the logic with scripted answers.
#include <functional>
#include <optional>
#include <string>

namespace kivo::faxclient {

class TServiceDataModule;

struct TfrmMainOpenDialog {
  std::string Title;
  std::string DefaultExt;
  std::string FileName;
  std::string Filter;
  std::string InitialDir;
};

struct TfrmMainDialogs {
  // An information box with an OK button.
  std::function<void(const std::string& text)> ShowInformation;
  // The open dialog; the chosen file, or nothing when cancelled.
  std::function<std::optional<std::string>(const TfrmMainOpenDialog& dialog)> OpenFile;
  // An error box.
  std::function<void(const std::string& caption, const std::string& text)> ShowError;
};

// What the window's controls do. The window reaches its logic only through these virtual calls, so
// the window's module (libCVFaxClientWindow.so, uFaxClientWindowHost.h) links no unit of the
// program and the program links no GUI library.
class IfrmMainActions {
 public:
  virtual ~IfrmMainActions() = default;
  virtual void FormCreate() = 0;
  virtual void bbnTestReceiveClick() = 0;
  virtual void bbnBreakCommsClick() = 0;
  virtual void bbnUnitTestsClick() = 0;
};

class TfrmMainLogic final : public IfrmMainActions {
 public:
  static constexpr const char* kCaption = "Corvanta Fax Client";
  static constexpr const char* kMessageText =
      "The Corvanta Fax Client should only be run in this mode to test functionality.  The fax "
      "client should ultimately be run as a service.  To install as service, run the "
      "CVFaxClient.exe with the /install parameter.";
  static constexpr const char* kTestReceiveText =
      "To test the receiving function of the fax client, a valid TIF file must be selected to "
      "send to the server as the \"received fax.\"  Please select a file now.";
  static constexpr const char* kRemoteID = "1234567890";

  // The controller is borrowed and outlives the window.
  TfrmMainLogic(TServiceDataModule& DataModule, TfrmMainDialogs Dialogs);

  // The open dialog starts in the program folder.
  void FormCreate() override;
  // Asks for a TIFF file and hands a copy of it to the controller as a received fax. The chosen
  // file itself is never changed (a low-resolution fax is resampled in the copy). Errors are
  // reported to the crash reporter, logged and shown; the window goes on.
  void bbnTestReceiveClick() override;
  // Drops the SuperTCP channel's connection; no effect when another channel is in use.
  void bbnBreakCommsClick() override;
  void bbnUnitTestsClick() override {}

  TfrmMainOpenDialog opnTestFile;

 private:
  TServiceDataModule& FDataModule;
  TfrmMainDialogs FDialogs;
};

}  // namespace kivo::faxclient
