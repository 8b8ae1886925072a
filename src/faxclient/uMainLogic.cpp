/*
 * The test window's actions over the data module: a chosen TIFF is copied and handed over as a
 * received fax, and the server channel can be cut on demand. Each dialog callback is optional, and
 * a missing one is skipped. The first test opens in the program's folder.
 */
#include "faxclient/uMainLogic.h"

#include <filesystem>

#include "faxclient/uServiceDataModule.h"
#include "foundation/KIVO.TempFile.Lib.h"
#include "foundation/uKIVOCrashReporter.h"
#include "foundation/uKIVOLogger.h"

namespace kivo::faxclient {

using namespace kivo::foundation;

namespace fs = std::filesystem;

TfrmMainLogic::TfrmMainLogic(TServiceDataModule& DataModule, TfrmMainDialogs Dialogs)
    : FDataModule(DataModule), FDialogs(std::move(Dialogs)) {
  opnTestFile.Title = "Select Test TIF File";
  opnTestFile.DefaultExt = "tif";
  opnTestFile.FileName = "test.tif";
  opnTestFile.Filter = "TIF Files (*.tif)|*.tif|All Files (*.*)|*.*";
}

void TfrmMainLogic::FormCreate() {
  opnTestFile.InitialDir = FDataModule.AppDirectory();
}

void TfrmMainLogic::bbnTestReceiveClick() {
  KIVO_TRACE("TfrmMain.bbnTestReceiveClick");
  if (FDialogs.ShowInformation) FDialogs.ShowInformation(kTestReceiveText);
  // Without an OpenFile dialog nothing is chosen and no test runs.
  const std::optional<std::string> chosen =
      FDialogs.OpenFile ? FDialogs.OpenFile(opnTestFile) : std::nullopt;
  if (chosen) {
    std::string copy;
    try {
      // The engine rewrites a low-resolution file in place: it gets a copy, never the user's file.
      copy = KIVOTempFileLib().MakeTempFile();
      fs::copy_file(*chosen, copy, fs::copy_options::overwrite_existing);
      FDataModule.ReceiveFaxFromFile(copy, kRemoteID);
    } catch (const std::exception& e) {
      KIVOCrashReporter().HandleException(e, "TfrmMain.bbnTestReceiveClick");
      KIVOLog().SendException(e);
      if (FDialogs.ShowError) FDialogs.ShowError("Error", e.what());
    }
    std::error_code ec;
    // copy stays empty when MakeTempFile raised; ec keeps a failed removal from raising.
    if (!copy.empty()) fs::remove(copy, ec);
  }
  // The next test starts in the folder the dialog itself remembers.
  opnTestFile.InitialDir.clear();
}

void TfrmMainLogic::bbnBreakCommsClick() {
  KIVO_TRACE("TfrmMain.bbnBreakCommsClick");
  FDataModule.SuperTCPChannel().SetActive(false);
}

}  // namespace kivo::faxclient
