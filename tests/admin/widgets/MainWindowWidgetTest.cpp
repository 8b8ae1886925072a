// The main window on the offscreen platform: what loading shows, which edits enable Save, the
// transport and encryption controls, closing and starting with unsaved changes, captions and the
// tab order.
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QTest>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "admin/support/AdminTestEnv.h"
#include "admin/support/AdminTestSupport.h"
#include "admin/ui/uMSFaxDiagnosticsDialog.h"
#include "admin/ui/uMainWindow.h"
#include "admin/widgets/WidgetTestSupport.h"
#include "common/TestSupport.h"
#include "faxconfig/uFaxClientPersistedConfig.h"
#include "foundation/uCorvanEncryption.h"
#include "foundation/uKIVOLib.h"
#include "foundation/uKIVOServicesLib.h"
#include "platform/ChildProcess.h"

using namespace kivo;

namespace fs = std::filesystem;
using namespace kivo::admin;
using namespace kivo::faxconfig;
using namespace kivo::foundation;
using admintest::TCountingBusy;
using admintest::TScriptedDialogs;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

// String-literal concatenation with the build folder gives the path of the built standin program
// that SetUp copies.
const fs::path kStandIn = CVFAX_BINARY_DIR "/tests/admin/cvfax_admin_standin";

TKIVODataListItem& Item(TFaxClientPersistedConfig& c, const char* list, const char* item) {
  return *c.ConfigList.FindByConfigName(list)->LookUp(item);
}

// Members are built in declaration order and destroyed in reverse. The window goes first, before
// dialogs_ and busy_, which it holds by reference. The services environment is built before dir_
// and is torn down last. SetUp copies the standin program into dir_ under both service names.
class MainWindowWidgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    admintest::App();
    for (const char* name : {"CVFaxClient", "CVFaxClientUpd"}) {
      fs::copy_file(kStandIn, dir_ / name);
      fs::permissions(dir_ / name, fs::perms::owner_all);
    }
  }
  // Stops a service that a test started before the fixture's folders and environment go away.
  void TearDown() override {
    if (KIVOServicesLib::IsLocalServiceRunning("CVFaxClient"))
      KIVOServicesLib::StopLocalService("CVFaxClient");
  }
  fs::path Settings() const { return dir_ / "SETTINGS.XML"; }
  // Writes client ID CLIENT-1 with password "secret" encrypted under it. An empty edit, which is
  // the default, is skipped.
  void WriteSettings(const std::function<void(TFaxClientPersistedConfig&)>& edit = {}) {
    TCorvanEncryption enc;
    TFaxClientPersistedConfig c(enc, Settings().string());
    Item(c, "Main", "ID").SetAsString("CLIENT-1");
    Item(c, "Main", "Password").SetAsString(enc.EncryptString("secret", "CLIENT-1"));
    if (edit) edit(c);
    c.WriteAll();
  }
  // Replaces any earlier window. dialogs_ and busy_ outlive it because of the member order.
  TFaxClientAdminMainWindow& Open() {
    window_ = std::make_unique<TFaxClientAdminMainWindow>(Settings().string(), dir_.path().string(),
                                                          dialogs_, busy_);
    window_->show();
    window_->Create();
    return *window_;
  }

  admintest::TLocalServicesEnv services_;
  testsupport::TempDir dir_;
  TScriptedDialogs dialogs_;
  TQtBusy busy_;
  std::unique_ptr<TFaxClientAdminMainWindow> window_;
};

// Port 8090 and live logging port 3434 are not written by WriteSettings, so they are the values
// the window shows when they are unset. Install is enabled and Start is disabled because nothing
// is installed yet.
TEST_F(MainWindowWidgetTest, LoadingFillsTheControlsAndLeavesSaveDisabled) {
  WriteSettings();
  TFaxClientAdminMainWindow& w = Open();
  EXPECT_EQ(w.windowTitle().toStdString(), "Corvanta Fax Client Administration");
  EXPECT_EQ(w.size(), QSize(460, 421));
  EXPECT_EQ(w.edtID->text().toStdString(), "CLIENT-1");
  EXPECT_EQ(w.edtPassword->text().toStdString(), "secret");
  EXPECT_EQ(w.edtPassword->echoMode(), QLineEdit::Password);
  EXPECT_EQ(w.edtPasswordVerify->echoMode(), QLineEdit::Password);
  EXPECT_EQ(w.edtEncryptionPassphrase->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(w.cbxTransport->currentText().toStdString(), "TCP");
  EXPECT_EQ(w.edtPort->text().toStdString(), "8090");
  EXPECT_FALSE(w.bbnSave->isEnabled());
  EXPECT_FALSE(w.edtEncryptionPassphrase->isEnabled());
  EXPECT_TRUE(w.ServiceMan->bbnInstallSvc->isEnabled());
  EXPECT_FALSE(w.ServiceMan->bbnStartSvc->isEnabled());
  EXPECT_EQ(w.fraKIVOCodeSitePersistedConfigFrame->insOptionsTCPPort->text().toStdString(), "3434");
  EXPECT_TRUE(dialogs_.Shown.empty());
}

// edit is a pointer to the window's line-edit member. http and encrypted say which settings the
// file needs for that edit to be visible and enabled.
struct TEditCase {
  const char* name;
  QLineEdit* TFaxClientAdminMainWindow::*edit;
  bool http, encrypted;
};

class EditEnablesSaveTest : public MainWindowWidgetTest,
                            public ::testing::WithParamInterface<TEditCase> {};

TEST_P(EditEnablesSaveTest, TypingEnablesSave) {
  const TEditCase& c = GetParam();
  WriteSettings([&](auto& cfg) {
    if (c.http) {
      Item(cfg, "Comms", "HTTPBinEnabled").SetAsBoolean(true);
      Item(cfg, "Comms", "TCPEnabled").SetAsBoolean(false);
    }
    if (c.encrypted) {
      Item(cfg, "Comms", "Encryption").SetAsBoolean(true);
      Item(cfg, "Comms", "EncryptionPassphrase").SetAsString("pp");
    }
  });
  TFaxClientAdminMainWindow& w = Open();
  // Resolves the member pointer on this window, for example to w.edtURL.
  QLineEdit* edit = w.*c.edit;
  // Checked first so the keystroke below reaches a live control; otherwise the test would fail for
  // the wrong reason.
  ASSERT_TRUE(edit->isVisibleTo(&w));
  ASSERT_TRUE(edit->isEnabled());
  EXPECT_FALSE(w.bbnSave->isEnabled());
  // A single typed character is enough to mark the settings modified.
  QTest::keyClicks(edit, "7");
  EXPECT_TRUE(w.bbnSave->isEnabled());
  EXPECT_TRUE(w.Logic().Modified());
}

// URL is only visible with the HTTP transport. The passphrase is only enabled when encryption is
// on, as the loading test shows.
const TEditCase kEdits[] = {
    {"ID", &TFaxClientAdminMainWindow::edtID, false, false},
    {"Password", &TFaxClientAdminMainWindow::edtPassword, false, false},
    {"Verify", &TFaxClientAdminMainWindow::edtPasswordVerify, false, false},
    {"URL", &TFaxClientAdminMainWindow::edtURL, true, false},
    {"Hostname", &TFaxClientAdminMainWindow::edtHostname, false, false},
    {"Port", &TFaxClientAdminMainWindow::edtPort, false, false},
    {"Database", &TFaxClientAdminMainWindow::edtDatabase, false, false},
    {"Passphrase", &TFaxClientAdminMainWindow::edtEncryptionPassphrase, false, true},
};

// Uses each case's name as the test suffix, for example
// Edits/EditEnablesSaveTest.TypingEnablesSave/URL.
INSTANTIATE_TEST_SUITE_P(Edits, EditEnablesSaveTest, ::testing::ValuesIn(kEdits),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MainWindowWidgetTest, TransportShowsTheURLOrHostAndPort) {
  WriteSettings();
  TFaxClientAdminMainWindow& w = Open();
  EXPECT_FALSE(w.edtURL->isVisibleTo(&w));
  EXPECT_TRUE(w.edtHostname->isVisibleTo(&w));
  EXPECT_TRUE(w.edtPort->isVisibleTo(&w));
  // Index 0 is "HTTP Bin" and index 2 is "SuperTCP", following the item order checked in
  // CaptionsAndTabOrder. HTTP shows the URL only, and both TCP kinds show host and port. Changing
  // the transport enables Save just as typing does.
  w.cbxTransport->setCurrentIndex(0);
  EXPECT_TRUE(w.edtURL->isVisibleTo(&w));
  EXPECT_TRUE(w.lblURL->isVisibleTo(&w));
  EXPECT_FALSE(w.edtHostname->isVisibleTo(&w));
  EXPECT_FALSE(w.edtPort->isVisibleTo(&w));
  EXPECT_TRUE(w.bbnSave->isEnabled());
  w.cbxTransport->setCurrentIndex(2);
  EXPECT_FALSE(w.edtURL->isVisibleTo(&w));
  EXPECT_TRUE(w.edtHostname->isVisibleTo(&w));
  EXPECT_FALSE(w.cbxTransport->isEditable());
}

TEST_F(MainWindowWidgetTest, UncheckingEncryptedEmptiesThePassphrase) {
  WriteSettings([](auto& c) {
    Item(c, "Comms", "Encryption").SetAsBoolean(true);
    Item(c, "Comms", "EncryptionPassphrase").SetAsString("open sesame");
  });
  TFaxClientAdminMainWindow& w = Open();
  EXPECT_EQ(w.edtEncryptionPassphrase->text().toStdString(), "open sesame");
  EXPECT_TRUE(w.edtEncryptionPassphrase->isEnabled());
  // Unchecking clears and disables the passphrase. Checking again below re-enables it but leaves
  // it empty rather than bringing the old text back.
  QTest::mouseClick(w.chkEncryption, Qt::LeftButton);
  EXPECT_FALSE(w.chkEncryption->isChecked());
  EXPECT_EQ(w.edtEncryptionPassphrase->text().toStdString(), "");
  EXPECT_FALSE(w.edtEncryptionPassphrase->isEnabled());
  EXPECT_TRUE(w.bbnSave->isEnabled());
  QTest::mouseClick(w.chkEncryption, Qt::LeftButton);
  EXPECT_EQ(w.edtEncryptionPassphrase->text().toStdString(), "");
  EXPECT_TRUE(w.edtEncryptionPassphrase->isEnabled());
}

TEST_F(MainWindowWidgetTest, ClosingWithChangesAsksYesNoCancel) {
  WriteSettings();
  TFaxClientAdminMainWindow& w = Open();
  // close() hides the window, so each later round calls show() again before editing.
  EXPECT_TRUE(w.close());  // nothing changed: nothing asked
  EXPECT_TRUE(dialogs_.Shown.empty());
  w.show();
  QTest::keyClicks(w.edtDatabase, "db");
  // Answers are queued just before the close that asks. A question with nothing queued would fail
  // the test, since it is not an OK box.
  dialogs_.Answers = {TModalResult::mrCancel};
  EXPECT_FALSE(w.close());
  EXPECT_TRUE(w.isVisible());
  ASSERT_EQ(dialogs_.Shown.size(), 1u);
  EXPECT_EQ(dialogs_.Shown[0].Caption, "Confirm");
  EXPECT_EQ(dialogs_.Shown[0].Text, TFaxClientAdminMainForm::kAskSaveOnClose);
  dialogs_.Answers = {TModalResult::mrYes};
  // Yes saves before closing, which the reread file below confirms.
  EXPECT_TRUE(w.close());
  TCorvanEncryption enc;
  TFaxClientPersistedConfig saved(enc, Settings().string());
  saved.ReadAll();
  EXPECT_EQ(Item(saved, "Comms", "Database").AsString(), "db");
  // The file's bytes are kept so that the No answer can be shown to write nothing.
  const std::string now = ReadFile(Settings());
  w.show();
  QTest::keyClicks(w.edtDatabase, "x");
  dialogs_.Answers = {TModalResult::mrNo};
  EXPECT_TRUE(w.close());
  EXPECT_EQ(ReadFile(Settings()), now);
}

TEST_F(MainWindowWidgetTest, StartSavesFirstAndTheServiceSeesTheSavedFile) {
  WriteSettings();
  // Running each copy with /INSTALL /SILENT registers both services with the local manager, so
  // Start is enabled when the window opens.
  for (const char* name : {"CVFaxClient", "CVFaxClientUpd"})
    ASSERT_EQ(
        kivo::platform::RunAndCapture({(dir_ / name).string(), "/INSTALL", "/SILENT"}).ExitCode, 0);
  TFaxClientAdminMainWindow& w = Open();
  ASSERT_TRUE(w.ServiceMan->bbnStartSvc->isEnabled());
  QTest::keyClicks(w.edtDatabase, "practice-42");
  dialogs_.Answers = {TModalResult::mrYes};
  // With an unsaved edit, Start first asks kAskSaveOnStart. Yes saves, which disables Save, and
  // then starts the service.
  QTest::mouseClick(w.ServiceMan->bbnStartSvc, Qt::LeftButton);
  ASSERT_EQ(dialogs_.Shown.size(), 1u);
  EXPECT_EQ(dialogs_.Shown[0].Text, TFaxClientAdminMainForm::kAskSaveOnStart);
  EXPECT_FALSE(w.bbnSave->isEnabled());
  // The service writes its .seen file in its own process when it starts, so the test polls for it.
  // Finding "practice-42" there proves the save happened before the start.
  ASSERT_TRUE(testsupport::WaitFor([&] { return fs::exists(dir_ / "CVFaxClient.seen"); }));
  EXPECT_NE(ReadFile(dir_ / "CVFaxClient.seen").find("practice-42"), std::string::npos);
  EXPECT_TRUE(w.ServiceMan->bbnStopSvc->isEnabled());
  EXPECT_FALSE(w.ServiceMan->bbnStartSvc->isEnabled());
  // The wait cursor is gone and input is back.
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  EXPECT_FALSE(busy_.Busy());
}

TEST_F(MainWindowWidgetTest, CaptionsAndTabOrder) {
  WriteSettings();
  TFaxClientAdminMainWindow& w = Open();
  std::vector<std::string> groups;
  // Only direct child group boxes are collected, in the order findChildren returns them.
  for (auto* g : w.findChildren<QGroupBox*>(QString(), Qt::FindDirectChildrenOnly))
    groups.push_back(g->title().toStdString());
  EXPECT_EQ(groups, (std::vector<std::string>{"Client Properties", "Server Connection",
                                              "Diagnostic Logging", "Service Control",
                                              "Microsoft Fax Service Diagnostics"}));
  std::vector<std::string> labels;
  // The labels' order is not checked, only that each caption exists somewhere in the window.
  for (auto* l : w.findChildren<QLabel*>()) labels.push_back(l->text().toStdString());
  for (const char* caption : {"ID", "Password", "Verify", "Transport", "URL", "Hostname or IP",
                              "Port", "Database", "Encryption Pass"})
    EXPECT_NE(std::find(labels.begin(), labels.end(), caption), labels.end()) << caption;
  EXPECT_EQ(w.chkEncryption->text().toStdString(), "Encrypted");
  std::vector<std::string> buttons;
  for (QPushButton* b :
       {w.ServiceMan->bbnInstallSvc, w.ServiceMan->bbnStartSvc, w.ServiceMan->bbnStopSvc,
        w.ServiceMan->bbnUninstallSvc, w.bbnOpenDiagnostics, w.bbnSave, w.bbnClose, w.bbnHelp})
    buttons.push_back(b->text().toStdString());
  EXPECT_EQ(buttons, (std::vector<std::string>{"Install Services", "Start Service", "Stop Service",
                                               "Uninstall Services", "Open Diagnostics", "Save",
                                               "Close", "Help"}));
  std::vector<std::string> transports;
  for (int i = 0; i < w.cbxTransport->count(); ++i)
    transports.push_back(w.cbxTransport->itemText(i).toStdString());
  EXPECT_EQ(transports, (std::vector<std::string>{"HTTP Bin", "TCP", "SuperTCP"}));

  // Enable everything Tab can reach, then walk the chain.
  for (QWidget* b : std::initializer_list<QWidget*>{
           w.ServiceMan->bbnStartSvc, w.ServiceMan->bbnStopSvc, w.ServiceMan->bbnUninstallSvc,
           w.bbnSave, w.edtEncryptionPassphrase})
    b->setEnabled(true);
  // The URL field is hidden under the TCP transport. Showing it gives it its place between
  // cbxTransport and edtHostname.
  w.edtURL->setVisible(true);
  // The chain runs through the logging grid's fields and then the service buttons before reaching
  // the bottom buttons.
  EXPECT_EQ(admintest::TabChain(w.edtID), (std::vector<std::string>{"edtID",
                                                                    "edtPassword",
                                                                    "edtPasswordVerify",
                                                                    "cbxTransport",
                                                                    "edtURL",
                                                                    "edtHostname",
                                                                    "edtPort",
                                                                    "edtDatabase",
                                                                    "chkEncryption",
                                                                    "edtEncryptionPassphrase",
                                                                    "insOptionsTCPHost",
                                                                    "insOptionsTCPPort",
                                                                    "insOptionsLiveLogEnable",
                                                                    "insOptionsFileLogEnable",
                                                                    "insOptionsFileLogFilename",
                                                                    "bbnInstallSvc",
                                                                    "bbnStartSvc",
                                                                    "bbnStopSvc",
                                                                    "bbnUninstallSvc",
                                                                    "bbnOpenDiagnostics",
                                                                    "bbnSave",
                                                                    "bbnClose",
                                                                    "bbnHelp"}));
}

TEST_F(MainWindowWidgetTest, LoggingRowsLoadWithoutEditAndEditsEnableSave) {
  WriteSettings([](auto& c) {
    // 99999 is outside the grid's 1 to 65535 range. The grid shows it unclamped, and Save refuses
    // it until it is changed.
    Item(c, "Logging", "TCPPort").SetAsInteger(99999);
    Item(c, "Logging", "FileLog").SetAsBoolean(true);
  });
  TFaxClientAdminMainWindow& w = Open();
  TCodeSiteConfigWidget& grid = *w.fraKIVOCodeSitePersistedConfigFrame;
  EXPECT_FALSE(w.bbnSave->isEnabled());
  // An out-of-range port is shown as stored, not clamped.
  EXPECT_EQ(grid.insOptionsTCPPort->text().toStdString(), "99999");
  EXPECT_EQ(grid.insOptionsFileLogEnable->currentText().toStdString(), "True");
  EXPECT_EQ(grid.insOptionsLiveLogEnable->currentText().toStdString(), "False");
  EXPECT_EQ(grid.insOptionsTCPPort->maximum(), 65535);
  QTest::keyClicks(grid.insOptionsTCPHost, "x");
  EXPECT_TRUE(w.bbnSave->isEnabled());
  // The first Save fails validation, shows one box and writes nothing.
  w.bbnSave->click();
  ASSERT_EQ(dialogs_.Shown.size(), 1u);
  EXPECT_EQ(dialogs_.Shown[0].Text, "The live logging port must be a number from 1 to 65535.");
  grid.insOptionsTCPPort->setValue(4000);
  grid.insOptionsLiveLogEnable->setCurrentText("True");
  w.bbnSave->click();
  // Still one box: the second Save passes, writes the file and disables Save.
  EXPECT_EQ(dialogs_.Shown.size(), 1u);
  EXPECT_FALSE(w.bbnSave->isEnabled());
  TCorvanEncryption enc;
  TFaxClientPersistedConfig saved(enc, Settings().string());
  saved.ReadAll();
  EXPECT_EQ(Item(saved, "Logging", "TCPPort").AsInteger(), 4000);
  EXPECT_TRUE(Item(saved, "Logging", "LiveLog").AsBoolean());
}

TEST_F(MainWindowWidgetTest, ADamagedFileKeepsTheSettingsReadOnly) {
  // Only an opening tag, so the file cannot be read. One Error box is shown, the settings controls
  // stay disabled, and the diagnostics button stays enabled.
  WriteFile(Settings(), "<FaxClientSettings>");
  TFaxClientAdminMainWindow& w = Open();
  ASSERT_EQ(dialogs_.Shown.size(), 1u);
  EXPECT_EQ(dialogs_.Shown[0].Caption, "Error");
  EXPECT_FALSE(w.edtID->isEnabled());
  EXPECT_FALSE(w.fraKIVOCodeSitePersistedConfigFrame->isEnabled());
  EXPECT_FALSE(w.bbnSave->isEnabled());
  EXPECT_TRUE(w.bbnOpenDiagnostics->isEnabled());
}

TEST_F(MainWindowWidgetTest, DiagnosticsDialogCaptionsTabOrderAndOutput) {
  WriteSettings();
  TFaxClientAdminMainWindow& w = Open();
  bool shown = false;
  // The window hands the built dialog to this hook instead of showing it, so the checks run while
  // the dialog exists. The expected Tab order puts Purge before List ALL Outgoing.
  w.ShowDiagnostics = [&](QDialog& dialog) {
    shown = true;
    auto& d = static_cast<TMSFaxDiagnosticsDialog&>(dialog);
    EXPECT_EQ(d.windowTitle().toStdString(), "Microsoft Fax Diagnostics");
    EXPECT_EQ(d.size(), QSize(549, 326));
    std::vector<std::string> captions;
    for (QPushButton* b : {d.bbnDetectServices, d.bbnActivtyCounts, d.bbnListAllIncoming,
                           d.bbnListAllOutgoing, d.bbnPurgeOutgoing, d.bbnClose})
      captions.push_back(b->text().toStdString());
    EXPECT_EQ(captions, (std::vector<std::string>{"Detect Fax Service", "Get Activity Counts",
                                                  "List ALL Incoming", "List ALL Outgoing",
                                                  "Purge ALL Outboxes", "Close"}));
    EXPECT_EQ(admintest::TabChain(d.bbnDetectServices),
              (std::vector<std::string>{"bbnDetectServices", "bbnActivtyCounts",
                                        "bbnListAllIncoming", "bbnPurgeOutgoing",
                                        "bbnListAllOutgoing", "mmoOutput", "bbnClose"}));
    QTest::mouseClick(d.bbnActivtyCounts, Qt::LeftButton);
    QTest::mouseClick(d.bbnListAllIncoming, Qt::LeftButton);
    // Each button appends to the output. The activity result and the incoming listing are
    // separated by an empty line, and both report no service because the spool folder does not
    // exist.
    EXPECT_EQ(d.mmoOutput->toPlainText().toStdString(),
              "No fax service detected.\n\nChecking incoming queues...\nNo fax service detected.");
    EXPECT_TRUE(d.mmoOutput->isReadOnly());
  };
  // Points the spool at a folder that does not exist, only for the duration of the click, so other
  // tests keep their own environment.
  setenv("CVFAX_FAX_SPOOL", (dir_ / "no-spool").c_str(), 1);
  QTest::mouseClick(w.bbnOpenDiagnostics, Qt::LeftButton);
  unsetenv("CVFAX_FAX_SPOOL");
  EXPECT_TRUE(shown);
}

TEST_F(MainWindowWidgetTest, HelpOpensThePageBesideTheProgram) {
  WriteSettings();
  TFaxClientAdminMainWindow& w = Open();
  std::string opened;
  // The hook takes the place of opening a real page, recording the path instead.
  w.Logic().OpenHelp = [&](const std::string& path) { opened = path; };
  QTest::mouseClick(w.bbnHelp, Qt::LeftButton);
  ASSERT_EQ(dialogs_.Shown.size(), 1u);
  // The help page is looked up as CVFaxClient.html in the program folder. A missing page gives a
  // box quoting the full path, and once the file exists, OpenHelp receives that path.
  EXPECT_EQ(dialogs_.Shown[0].Text,
            "The help page " + (dir_ / "CVFaxClient.html").string() + " was not found.");
  WriteFile(dir_ / "CVFaxClient.html", "<html></html>");
  QTest::mouseClick(w.bbnHelp, Qt::LeftButton);
  EXPECT_EQ(opened, (dir_ / "CVFaxClient.html").string());
}

}  // namespace
