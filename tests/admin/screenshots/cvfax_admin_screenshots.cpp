// Renders every window of the administration program into PNG files (docs/admin), run by
// scripts/screenshots under Xvfb. Everything it shows is made up in a temporary folder: settings
// files, stand-in service programs, a local service manager and a fax spool with two accounts.
//   cvfax_admin_screenshots --out DIR --simulator PATH --standin PATH
// Exit code 1 when an image came out blank (one colour), 2 for a usage error.
#include <stdlib.h>
#include <tiffio.h>

#include <QApplication>
#include <QImage>
#include <QMessageBox>
#include <QPixmap>
#include <QSet>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "admin/ui/uMSFaxDiagnosticsDialog.h"
#include "admin/ui/uMainWindow.h"
#include "admin/ui/uQtAdminUI.h"
#include "faxconfig/uFaxClientPersistedConfig.h"
#include "foundation/uCorvanEncryption.h"
#include "foundation/uKIVOLib.h"
#include "platform/ChildProcess.h"
#include "platform/IFaxService.h"

using namespace kivo;

namespace fs = std::filesystem;
using namespace kivo::admin;
using namespace kivo::faxconfig;
using namespace kivo::foundation;
using namespace kivo::platform;

namespace {

// Answers Yes to every question and OK to every notice.
class TYesDialogs final : public IAdminDialogs {
 public:
  TModalResult MessageDlg(const std::string&, const std::string&, TMsgDlgType, unsigned Buttons,
                          TModalResult) override {
    // Any box whose buttons include mbYes is answered mrYes, including Yes/No/Cancel questions
    // such as the purge warning; every other box gets mrOK. Nothing driven by this program ever
    // waits for a user or takes a No or Cancel branch.
    return (Buttons & mbYes) ? TModalResult::mrYes : TModalResult::mrOK;
  }
};

// Counts images that came out blank or could not be written, plus a failed spool setup. main turns
// any nonzero count into exit code 1.
int gFailures = 0;
// Set once in main before any Save. Every image name is joined onto it as "<name>.png".
fs::path gOut;

// Handles queued events a fixed twenty times, so the layout and paint work queued by show() or a
// click is done before the widget is grabbed. A single pass can leave a half-laid-out widget in
// the image.
void Settle() {
  for (int i = 0; i < 20; ++i) QApplication::processEvents();
}

// Grabs the widget as it is painted now, judges whether the image is blank, writes it as PNG and
// prints its path and size. Both checks add to gFailures independently, so a blank image that also
// cannot be written counts twice.
void Save(QWidget& widget, const std::string& name) {
  Settle();
  const QImage image = widget.grab().toImage();
  // Samples every second pixel in each direction and stops collecting once three colours are seen.
  // For a 460x421 window that is at most 230x211 samples, and usually far fewer.
  QSet<QRgb> colours;
  for (int y = 0; y < image.height(); y += 2)
    for (int x = 0; x < image.width() && colours.size() < 3; x += 2)
      colours.insert(image.pixel(x, y));
  const fs::path file = gOut / (name + ".png");
  // A null image, or one with fewer than three sampled colours, counts as blank. It is still saved
  // below so the image can be looked at.
  if (image.isNull() || colours.size() < 3) {
    std::fprintf(stderr, "screenshots: %s is blank\n", file.c_str());
    ++gFailures;
  }
  if (!image.save(QString::fromStdString(file.string()), "PNG")) {
    std::fprintf(stderr, "screenshots: cannot write %s\n", file.c_str());
    ++gFailures;
  }
  // Printed for every image, good or not.
  std::printf("%s (%dx%d)\n", file.c_str(), image.width(), image.height());
}

// Looks up the named list and then the item in it, and dereferences both results unchecked. Both
// names must exist in the settings layout.
TKIVODataListItem& Item(TFaxClientPersistedConfig& c, const char* list, const char* item) {
  return *c.ConfigList.FindByConfigName(list)->LookUp(item);
}

// Writes a complete settings file at path. It sets a client ID, a password encrypted with that
// same ID string as the second argument, a database name and file logging. It then lets edit
// change anything before WriteAll stores the result.
void WriteSettings(const fs::path& path,
                   const std::function<void(TFaxClientPersistedConfig&)>& edit) {
  TCorvanEncryption enc;
  TFaxClientPersistedConfig c(enc, path.string());
  Item(c, "Main", "ID").SetAsString("0F3C2A9B8E7D4C1A9B2E3F4A5B6C7D8E");
  Item(c, "Main", "Password")
      .SetAsString(enc.EncryptString("fax-client-pw", "0F3C2A9B8E7D4C1A9B2E3F4A5B6C7D8E"));
  Item(c, "Comms", "Database").SetAsString("Practice");
  Item(c, "Logging", "FileLog").SetAsBoolean(true);
  Item(c, "Logging", "FileLogFileName").SetAsString("/var/log/cvfax/CVFaxClient.log");
  // Runs after the common values so that a screenshot's edit can override any of them.
  edit(c);
  c.WriteAll();
}

void MainWindow(const fs::path& folder, const std::string& name,
                const std::function<void(TFaxClientPersistedConfig&)>& edit) {
  // Each call rewrites the same SETTINGS.XML, so every main-window image reflects only its own
  // edit.
  WriteSettings(folder / "SETTINGS.XML", edit);
  TYesDialogs dialogs;
  TQtBusy busy;
  // The second argument is the program folder, where main placed the copies named CVFaxClient and
  // CVFaxClientUpd. The window, dialogs and busy object are destroyed when this function returns.
  TFaxClientAdminMainWindow window((folder / "SETTINGS.XML").string(), folder.string(), dialogs,
                                   busy);
  window.show();
  // Create runs after show, which is the same order the widget tests use when opening the window.
  window.Create();
  Save(window, name);
}

// Writes a single-strip image of 8x8 1-bit pixels that serves as the body of every received and
// sent fax.
void OnePageTiff(const fs::path& path) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 8);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 8);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 8);
  // One byte holds a whole row of eight 1-bit pixels. Under PHOTOMETRIC_MINISWHITE, zero is white,
  // so the page is blank white.
  unsigned char row[1] = {0};
  for (int y = 0; y < 8; ++y) TIFFWriteScanline(tif, row, y, 0);
  TIFFClose(tif);
}

// Prepends the program and "--spool <dir>" to the arguments, so {"--step"} runs "<sim> --spool
// <spool> --step". A nonzero exit code prints the captured error output and returns false.
bool Simulator(const std::string& sim, const fs::path& spool, std::vector<std::string> args) {
  args.insert(args.begin(), {sim, "--spool", spool.string()});
  const auto r = kivo::platform::RunAndCapture(args);
  if (r.ExitCode != 0) std::fprintf(stderr, "screenshots: %s\n", r.Errors.c_str());
  return r.ExitCode == 0;
}

// Fills a spool with two accounts, one received page and three outgoing jobs, then clicks through
// the diagnostics dialog and saves an image after each button.
void Diagnostics(const fs::path& tmp, const std::string& sim) {
  const fs::path spool = tmp / "spool";
  // Only creating the spool and its two accounts is checked. Without them no later step has
  // anything to show, so the failure counts once and no diagnostics images are made.
  if (!Simulator(sim, spool, {"--init", "--level", "accounts", "--account", "frontdesk"}) ||
      !Simulator(sim, spool, {"--add-account", "billing"})) {
    ++gFailures;
    return;
  }
  OnePageTiff(tmp / "page.tif");
  Simulator(sim, spool, {"--receive", (tmp / "page.tif").string(), "--account", "frontdesk"});
  Simulator(sim, spool, {"--step"});
  const std::pair<const char*, const char*> jobs[] = {
      {"frontdesk", "5551001"}, {"frontdesk", "5551002"}, {"billing", "5551003"}};
  for (const auto& [account, number] : jobs) {
    // Each job opens its own Accounts-level connection as its account on the shared spool. It
    // submits one document to one recipient and disconnects. The result is two jobs for frontdesk
    // and one for billing.
    auto server = IFaxService::Create(TFaxApiLevel::Accounts, {spool, account});
    server->Connect("");
    TFaxDocument doc;
    doc.Body = tmp / "page.tif";
    // For example, "FAX-5551003" for the billing job.
    doc.DocumentName = std::string("FAX-") + number;
    doc.Recipients = {{number, "Referral"}};
    server->ConnectedSubmit(doc);
    server->Disconnect();
  }
  TYesDialogs dialogs;
  TQtBusy busy;
  // Opens the dialog on the whole spool with an empty account name rather than on one account.
  TMSFaxDiagnosticsDialog dialog(dialogs, busy, {spool, ""});
  dialog.show();
  // The buttons are clicked in this order, and each result is saved before the next click. Because
  // purge runs last, the listings are captured before the outboxes are emptied. The purge's Yes/No
  // warning is answered Yes by TYesDialogs.
  const std::pair<QPushButton*, const char*> steps[] = {
      {dialog.bbnDetectServices, "diagnostics-1-detect"},
      {dialog.bbnActivtyCounts, "diagnostics-2-activity"},
      {dialog.bbnListAllIncoming, "diagnostics-3-incoming"},
      {dialog.bbnListAllOutgoing, "diagnostics-4-outgoing"},
      {dialog.bbnPurgeOutgoing, "diagnostics-5-purge"}};
  for (const auto& [button, name] : steps) {
    button->click();
    Save(dialog, name);
  }
}

// Builds the same QMessageBox the program would show and displays it without running it modally.
// This way Save can grab it without blocking on a button press.
void Box(const std::string& name, const std::string& caption, const std::string& text,
         TMsgDlgType type, unsigned buttons, TModalResult def) {
  std::unique_ptr<QMessageBox> box(
      TQtAdminDialogs::CreateMessageBox(caption, text, type, buttons, def, nullptr));
  box->show();
  Save(*box, name);
}

}  // namespace

int main(int argc, char** argv) {
  std::string out, sim, standin;
  // Arguments are read in pairs. An unknown flag is skipped together with its value, and a flag
  // left without a value is ignored. For example, a trailing "--out" leaves out empty and gives
  // the usage error.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--out")
      out = argv[i + 1];
    else if (a == "--simulator")
      sim = argv[i + 1];
    else if (a == "--standin")
      standin = argv[i + 1];
  }
  if (out.empty() || sim.empty() || standin.empty()) {
    std::fputs("usage: cvfax_admin_screenshots --out DIR --simulator PATH --standin PATH\n",
               stderr);
    return 2;
  }
  gOut = out;
  fs::create_directories(gOut);
  // mkdtemp rewrites the XXXXXX in place and creates the folder, so the pattern must be a writable
  // array rather than a string literal.
  char pattern[] = "/tmp/cvfax-shots-XXXXXX";
  const fs::path tmp = mkdtemp(pattern);
  const fs::path folder = tmp / "cvfax";
  fs::create_directories(folder);
  // Copies the --standin program under the two service names and marks them owner
  // read/write/execute so the service manager can run them.
  for (const char* name : {"CVFaxClient", "CVFaxClientUpd"}) {
    fs::copy_file(standin, folder / name);
    fs::permissions(folder / name, fs::perms::owner_all);
  }
  // Set before any window exists, so this process and every program it starts use the local
  // service manager with its state under tmp/services.
  setenv("CVFAX_SERVICE_MANAGER", "local", 1);
  setenv("CVFAX_SERVICE_DIR", (tmp / "services").c_str(), 1);
  fs::create_directories(tmp / "services");

  // Created only after the folders and environment are ready, and before any widget is made.
  QApplication app(argc, argv);
  ApplyProgramFont(app);

  MainWindow(folder, "main-tcp", [](TFaxClientPersistedConfig& c) {
    Item(c, "Comms", "TCPHost").SetAsString("faxserver.practice.local");
  });
  MainWindow(folder, "main-http-encrypted", [](TFaxClientPersistedConfig& c) {
    Item(c, "Comms", "HTTPBinEnabled").SetAsBoolean(true);
    Item(c, "Comms", "TCPEnabled").SetAsBoolean(false);
    Item(c, "Comms", "HTTPURL").SetAsString("https://faxserver.practice.local:8099/BIN");
    Item(c, "Comms", "Encryption").SetAsBoolean(true);
    Item(c, "Comms", "EncryptionPassphrase").SetAsString("correct horse battery");
    Item(c, "Logging", "LiveLog").SetAsBoolean(true);
  });
  Diagnostics(tmp, sim);
  // Uses the diagnostics dialog's own purge warning text, with Yes/No buttons and No as the
  // default.
  Box("purge-warning", "Warning!", TfrmMSFaxDiagnostics::kPurgeWarning, TMsgDlgType::mtWarning,
      mbYes | mbNo, TModalResult::mrNo);
  Box("error-box", "Error", "Passwords do not match.", TMsgDlgType::mtError, mbOK,
      TModalResult::mrOK);
  // The error_code overload keeps a cleanup failure from throwing. The exit code depends only on
  // gFailures.
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return gFailures ? 1 : 0;
}
