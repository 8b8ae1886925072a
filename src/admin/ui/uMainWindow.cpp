/*
 * Builds the administration main window as a fixed-size Qt widget over the TFaxClientAdminMainForm
 * logic it owns, and keeps the two in step. Edits in the line edits, transport combo and
 * encryption box go to the form's Set... operations. The form reports changes through
 * OnControlsChanged, which RefreshControls answers by copying Controls() back into the widgets,
 * with FRefreshing set so those writes are not sent back as edits. The logging grid and service
 * buttons are widgets over the form's own frames. Settings are loaded only when Create runs
 * FormCreate; the constructor shows just the form's initial controls.
 */
#include "admin/ui/uMainWindow.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "admin/ui/uMSFaxDiagnosticsDialog.h"

namespace kivo::admin {

using namespace kivo::platform;

namespace {

// Line edit named after its matching TAdminEdit or form field.
QLineEdit* Edit(const char* name, QWidget* parent) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(QString::fromUtf8(name));
  return e;
}

// Caption label bound to its editor as buddy.
QLabel* Label(const char* caption, QWidget* buddy, QWidget* parent) {
  auto* l = new QLabel(QString::fromUtf8(caption), parent);
  l->setBuddy(buddy);
  return l;
}

// Named, captioned group box; the window's style sheet makes the caption bold.
QGroupBox* Group(const char* name, const char* caption, QWidget* parent) {
  auto* g = new QGroupBox(QString::fromUtf8(caption), parent);
  g->setObjectName(QString::fromUtf8(name));
  return g;
}

}  // namespace

// The path strings are moved into the form. Dialogs, Busy and FaxOptions are also kept here,
// because each diagnostics dialog needs them.
TFaxClientAdminMainWindow::TFaxClientAdminMainWindow(std::string SettingsFilePath,
                                                     std::string ProgramFolder,
                                                     IAdminDialogs& Dialogs, IAdminBusy& Busy,
                                                     TFaxServiceOptions FaxOptions, QWidget* Parent)
    : QWidget(Parent),
      FDialogs(Dialogs),
      FBusy(Busy),
      FFaxOptions(std::move(FaxOptions)),
      FForm(std::move(SettingsFilePath), std::move(ProgramFolder), Dialogs, Busy) {
  setObjectName(QStringLiteral("FaxClientAdminMainForm"));
  setWindowTitle(QString::fromUtf8(TFaxClientAdminMainForm::kTitle));
  // Title, system menu, minimize and close buttons, with no maximize button, matching the fixed
  // size set next.
  setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  // Every layout below is sized to fit this fixed client area.
  setFixedSize(460, 421);
  // Group captions bold, their contents not; masked text as asterisks.
  setStyleSheet(
      QStringLiteral("QGroupBox { font-weight: bold; } "
                     "QLineEdit { lineedit-password-character: 42; }"));

  auto* top = new QVBoxLayout(this);
  top->setContentsMargins(0, 0, 0, 6);
  top->setSpacing(2);

  // White banner across the top, showing the title in bold at 19 pixels.
  auto* pnlTop = new QWidget(this);
  pnlTop->setObjectName(QStringLiteral("pnlTop"));
  pnlTop->setAutoFillBackground(true);
  QPalette white = pnlTop->palette();
  white.setColor(QPalette::Window, Qt::white);
  white.setColor(QPalette::WindowText, Qt::black);
  pnlTop->setPalette(white);
  auto* banner = new QHBoxLayout(pnlTop);
  banner->setContentsMargins(10, 3, 10, 3);
  auto* lblTop = new QLabel(QString::fromUtf8(TFaxClientAdminMainForm::kTitle), pnlTop);
  lblTop->setObjectName(QStringLiteral("lblTop"));
  QFont bannerFont = lblTop->font();
  bannerFont.setBold(true);
  bannerFont.setPixelSize(19);
  lblTop->setFont(bannerFont);
  banner->addWidget(lblTop);
  top->addWidget(pnlTop);

  auto* body = new QVBoxLayout;
  body->setContentsMargins(6, 0, 6, 0);
  body->setSpacing(2);
  top->addLayout(body, 1);

  // Client Properties
  auto* boxClientProperties = Group("boxClientProperties", "Client Properties", this);
  // Row 0 holds the labels and row 1 the editors below them.
  auto* client = new QGridLayout(boxClientProperties);
  client->setContentsMargins(6, 0, 6, 3);
  client->setVerticalSpacing(1);
  edtID = Edit("edtID", boxClientProperties);
  edtPassword = Edit("edtPassword", boxClientProperties);
  edtPassword->setEchoMode(QLineEdit::Password);
  edtPasswordVerify = Edit("edtPasswordVerify", boxClientProperties);
  edtPasswordVerify->setEchoMode(QLineEdit::Password);
  client->addWidget(Label("ID", edtID, boxClientProperties), 0, 0);
  client->addWidget(Label("Password", edtPassword, boxClientProperties), 0, 1);
  client->addWidget(Label("Verify", edtPasswordVerify, boxClientProperties), 0, 2);
  client->addWidget(edtID, 1, 0);
  client->addWidget(edtPassword, 1, 1);
  client->addWidget(edtPasswordVerify, 1, 2);
  // Stretch factors of 2:1:1 give the ID column half of the spare width and each password column a
  // quarter.
  client->setColumnStretch(0, 2);
  client->setColumnStretch(1, 1);
  client->setColumnStretch(2, 1);
  body->addWidget(boxClientProperties);

  // Server Connection | Diagnostic Logging
  auto* middle = new QHBoxLayout;
  middle->setSpacing(6);
  auto* boxCommunication = Group("boxCommunication", "Server Connection", this);
  auto* comms = new QGridLayout(boxCommunication);
  comms->setContentsMargins(6, 0, 6, 3);
  comms->setVerticalSpacing(1);
  cbxTransport = new QComboBox(boxCommunication);
  cbxTransport->setObjectName(QStringLiteral("cbxTransport"));
  for (const char* t : TFaxClientAdminMainForm::kTransports)
    cbxTransport->addItem(QString::fromUtf8(t));
  // Starts with no transport selected, matching the default TransportIndex of -1.
  cbxTransport->setCurrentIndex(-1);
  edtURL = Edit("edtURL", boxCommunication);
  edtHostname = Edit("edtHostname", boxCommunication);
  edtPort = Edit("edtPort", boxCommunication);
  edtDatabase = Edit("edtDatabase", boxCommunication);
  chkEncryption = new QCheckBox(QStringLiteral("Encrypted"), boxCommunication);
  chkEncryption->setObjectName(QStringLiteral("chkEncryption"));
  edtEncryptionPassphrase = Edit("edtEncryptionPassphrase", boxCommunication);
  auto* lblTransport = Label("Transport", cbxTransport, boxCommunication);
  lblTransport->setObjectName(QStringLiteral("lblTransport"));
  lblURL = Label("URL", edtURL, boxCommunication);
  lblHostname = Label("Hostname or IP", edtHostname, boxCommunication);
  lblPort = Label("Port", edtPort, boxCommunication);
  comms->addWidget(lblTransport, 0, 0);
  comms->addWidget(cbxTransport, 0, 1);
  // URL and host share one place: the transport shows one of them.
  comms->addWidget(lblURL, 1, 0);
  comms->addWidget(edtURL, 1, 1);
  // This pair occupies the same cells as the URL pair; RefreshControls shows or hides each pair
  // from URLVisible and HostnameVisible.
  comms->addWidget(lblHostname, 1, 0);
  comms->addWidget(edtHostname, 1, 1);
  comms->addWidget(lblPort, 2, 0);
  comms->addWidget(edtPort, 2, 1);
  comms->addWidget(Label("Database", edtDatabase, boxCommunication), 3, 0);
  comms->addWidget(edtDatabase, 3, 1);
  comms->addWidget(chkEncryption, 4, 1);
  comms->addWidget(Label("Encryption Pass", edtEncryptionPassphrase, boxCommunication), 5, 0);
  comms->addWidget(edtEncryptionPassphrase, 5, 1);
  comms->setColumnStretch(1, 1);
  middle->addWidget(boxCommunication, 1);

  auto* boxLogging = Group("boxLogging", "Diagnostic Logging", this);
  auto* logging = new QVBoxLayout(boxLogging);
  logging->setContentsMargins(4, 0, 4, 3);
  // The logging grid sits over the form's logging frame, with a 108-pixel caption column.
  fraKIVOCodeSitePersistedConfigFrame =
      new TCodeSiteConfigWidget(FForm.fraKIVOCodeSitePersistedConfigFrame, 108, boxLogging);
  fraKIVOCodeSitePersistedConfigFrame->setObjectName(
      QStringLiteral("fraKIVOCodeSitePersistedConfigFrame"));
  logging->addWidget(fraKIVOCodeSitePersistedConfigFrame);
  middle->addWidget(boxLogging, 1);
  body->addLayout(middle, 1);

  // Service Control
  auto* boxServiceControl = Group("boxServiceControl", "Service Control", this);
  auto* service = new QVBoxLayout(boxServiceControl);
  service->setContentsMargins(6, 0, 6, 3);
  ServiceMan = new TServiceManagementWidget(FForm.ServiceMan, boxServiceControl);
  ServiceMan->setObjectName(QStringLiteral("ServiceMan"));
  // Start Service goes through the form, which offers to save unsaved changes before starting.
  ServiceMan->StartHandler = [this] { FForm.ServiceManbbnStartSvcClick(); };
  service->addWidget(ServiceMan);
  body->addWidget(boxServiceControl);

  // Microsoft Fax Service Diagnostics
  auto* boxMSFax = Group("boxMSFax", "Microsoft Fax Service Diagnostics", this);
  auto* msfax = new QHBoxLayout(boxMSFax);
  msfax->setContentsMargins(6, 0, 6, 3);
  auto* lblMSFax = new QLabel(
      QStringLiteral("Click the button at right to open the Microsoft Fax service diagnostics "
                     "which can assist in basic troubleshooting."),
      boxMSFax);
  lblMSFax->setObjectName(QStringLiteral("lblMSFax"));
  lblMSFax->setWordWrap(true);
  bbnOpenDiagnostics = new QPushButton(QStringLiteral("Open Diagnostics"), boxMSFax);
  bbnOpenDiagnostics->setObjectName(QStringLiteral("bbnOpenDiagnostics"));
  msfax->addWidget(lblMSFax, 1);
  msfax->addWidget(bbnOpenDiagnostics);
  body->addWidget(boxMSFax);

  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(6, 0, 6, 0);
  buttons->addStretch(1);
  bbnSave = new QPushButton(QStringLiteral("Save"), this);
  bbnSave->setObjectName(QStringLiteral("bbnSave"));
  bbnClose = new QPushButton(QStringLiteral("Close"), this);
  bbnClose->setObjectName(QStringLiteral("bbnClose"));
  bbnHelp = new QPushButton(QStringLiteral("Help"), this);
  bbnHelp->setObjectName(QStringLiteral("bbnHelp"));
  for (QPushButton* b : {bbnSave, bbnClose, bbnHelp}) buttons->addWidget(b);
  top->addLayout(buttons);

  // Tab order: Client Properties, Server Connection, Diagnostic Logging, Service Control, the
  // diagnostics group, then Save, Close, Help.
  QList<QWidget*> order{
      edtID,       edtPassword, edtPasswordVerify, cbxTransport,  edtURL,
      edtHostname, edtPort,     edtDatabase,       chkEncryption, edtEncryptionPassphrase};
  // The grid's five editors are appended in its tree order.
  order += fraKIVOCodeSitePersistedConfigFrame->Editors();
  order += {ServiceMan->bbnInstallSvc,
            ServiceMan->bbnStartSvc,
            ServiceMan->bbnStopSvc,
            ServiceMan->bbnUninstallSvc,
            bbnOpenDiagnostics,
            bbnSave,
            bbnClose,
            bbnHelp};
  // Chains each widget to the next, so Tab follows the list from edtID to bbnHelp.
  for (int i = 1; i < order.size(); ++i) setTabOrder(order[i - 1], order[i]);

  // Pairs each line edit with the TAdminEdit that the form uses to store its text.
  const std::pair<QLineEdit*, TAdminEdit> edits[] = {
      {edtID, TAdminEdit::edtID},
      {edtPassword, TAdminEdit::edtPassword},
      {edtPasswordVerify, TAdminEdit::edtPasswordVerify},
      {edtURL, TAdminEdit::edtURL},
      {edtHostname, TAdminEdit::edtHostname},
      {edtPort, TAdminEdit::edtPort},
      {edtDatabase, TAdminEdit::edtDatabase},
      {edtEncryptionPassphrase, TAdminEdit::edtEncryptionPassphrase}};
  for (const auto& [edit, which] : edits)
    connect(edit, &QLineEdit::textChanged, this, [this, which = which](const QString& text) {
      if (!FRefreshing) FForm.SetEditText(which, text.toStdString());
    });
  // An index of -1, raised when the combo is cleared, is passed to the form unchanged.
  connect(cbxTransport, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (!FRefreshing) FForm.SetTransportIndex(index);
  });
  connect(chkEncryption, &QCheckBox::toggled, this, [this](bool on) {
    if (!FRefreshing) FForm.SetEncryption(on);
  });
  connect(bbnSave, &QPushButton::clicked, this, [this] { FForm.bbnSaveClick(); });
  // Close goes through close(), so closeEvent gets to ask the form first.
  connect(bbnClose, &QPushButton::clicked, this, &QWidget::close);
  connect(bbnHelp, &QPushButton::clicked, this, [this] { FForm.bbnHelpClick(); });
  connect(bbnOpenDiagnostics, &QPushButton::clicked, this, [this] { OpenDiagnostics(); });

  // Shows the diagnostics dialog modally by default; OpenDiagnostics shows nothing while this is
  // empty.
  ShowDiagnostics = [](QDialog& dialog) { dialog.exec(); };
  // Hooked before the first refresh, so every later form change updates the widgets.
  FForm.OnControlsChanged = [this] { RefreshControls(); };
  RefreshControls();
}

// The callback captures this, so it is cleared before the widgets go away while FForm still lives.
TFaxClientAdminMainWindow::~TFaxClientAdminMainWindow() {
  FForm.OnControlsChanged = nullptr;
}

// Runs the form's start-up, which loads the settings; its changes reach the widgets through
// OnControlsChanged.
void TFaxClientAdminMainWindow::Create() {
  FForm.FormCreate();
}

// Copies the form's controls into the widgets with FRefreshing set, so signals raised by these
// writes are not passed back to the form.
void TFaxClientAdminMainWindow::RefreshControls() {
  FRefreshing = true;
  const TAdminControls& c = FForm.Controls();
  auto setText = [](QLineEdit* e, const std::string& t) {
    if (e->text().toStdString() == t) return;
    e->setText(QString::fromStdString(t));
    // Text is rewritten only when it differs, so refreshing after a keystroke does not move the
    // cursor of the edit being typed in.
    e->setCursorPosition(0);  // the start of a long text is the part that tells what it is
  };
  setText(edtID, c.ID);
  setText(edtPassword, c.Password);
  setText(edtPasswordVerify, c.PasswordVerify);
  // Sets the index only when it differs from the form's value.
  if (cbxTransport->currentIndex() != c.TransportIndex)
    cbxTransport->setCurrentIndex(c.TransportIndex);
  setText(edtURL, c.URL);
  setText(edtHostname, c.Hostname);
  setText(edtPort, c.Port);
  setText(edtDatabase, c.Database);
  chkEncryption->setChecked(c.Encryption);
  setText(edtEncryptionPassphrase, c.EncryptionPassphrase);
  lblURL->setVisible(c.URLVisible);
  edtURL->setVisible(c.URLVisible);
  lblHostname->setVisible(c.HostnameVisible);
  edtHostname->setVisible(c.HostnameVisible);
  lblPort->setVisible(c.PortVisible);
  edtPort->setVisible(c.PortVisible);
  // The passphrase needs both flags; for example, Encryption checked while the settings failed to
  // load still leaves it disabled.
  edtEncryptionPassphrase->setEnabled(c.PassphraseEnabled && c.SettingsEditable);
  for (QWidget* w : std::initializer_list<QWidget*>{
           edtID, edtPassword, edtPasswordVerify, cbxTransport, edtURL, edtHostname, edtPort,
           edtDatabase, chkEncryption, fraKIVOCodeSitePersistedConfigFrame})
    w->setEnabled(c.SettingsEditable);
  // Save follows SaveEnabled alone, as the form decides it.
  bbnSave->setEnabled(c.SaveEnabled);
  FRefreshing = false;
}

void TFaxClientAdminMainWindow::closeEvent(QCloseEvent* Event) {
  // FormCloseQuery may offer to save unsaved changes; a false answer keeps the window open.
  if (FForm.FormCloseQuery())
    Event->accept();
  else
    Event->ignore();
}

void TFaxClientAdminMainWindow::OpenDiagnostics() {
  // A fresh dialog, with new logic and a copy of FFaxOptions, is made on each call and destroyed
  // on return, so earlier output is not kept.
  TMSFaxDiagnosticsDialog dialog(FDialogs, FBusy, FFaxOptions, this);
  if (ShowDiagnostics) ShowDiagnostics(dialog);
}

}  // namespace kivo::admin
