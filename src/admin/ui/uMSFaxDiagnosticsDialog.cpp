/*
 * Lays out the fax service diagnostics dialog at a fixed size and forwards all its work to the
 * TfrmMSFaxDiagnostics logic it owns. The dialog has five action buttons on the left, a read-only
 * output box on the right and Close at the bottom. Each button's click calls the logic's matching
 * handler. The logic reports its output one line at a time through OnLineAdded, which appends the
 * line and scrolls to the end.
 */
#include "admin/ui/uMSFaxDiagnosticsDialog.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QScrollBar>
#include <QVBoxLayout>

namespace kivo::admin {

using namespace kivo::platform;

// The logic is built here from the borrowed Dialogs and Busy, and takes Options by move.
TMSFaxDiagnosticsDialog::TMSFaxDiagnosticsDialog(IAdminDialogs& Dialogs, IAdminBusy& Busy,
                                                 TFaxServiceOptions Options, QWidget* Parent)
    : QDialog(Parent), FLogic(Dialogs, Busy, std::move(Options)) {
  setObjectName(QStringLiteral("frmMSFaxDiagnostics"));
  setWindowTitle(QStringLiteral("Microsoft Fax Diagnostics"));
  setFixedSize(549, 326);
  setStyleSheet(QStringLiteral("QGroupBox { font-weight: bold; }"));

  auto* top = new QVBoxLayout(this);
  top->setContentsMargins(8, 8, 8, 8);
  auto* boxes = new QHBoxLayout;
  top->addLayout(boxes, 1);

  auto* boxActions = new QGroupBox(QStringLiteral("Actions"), this);
  boxActions->setObjectName(QStringLiteral("boxActions"));
  auto* actions = new QVBoxLayout(boxActions);
  // Each action button goes into the Actions group in call order. Auto-default is off, so pressing
  // Enter does not click whichever action button has focus.
  auto make = [&](const char* name, const char* caption) {
    auto* b = new QPushButton(QString::fromUtf8(caption), boxActions);
    b->setObjectName(QString::fromUtf8(name));
    b->setAutoDefault(false);
    actions->addWidget(b);
    return b;
  };
  bbnDetectServices = make("bbnDetectServices", "Detect Fax Service");
  bbnActivtyCounts = make("bbnActivtyCounts", "Get Activity Counts");
  bbnListAllIncoming = make("bbnListAllIncoming", "List ALL Incoming");
  bbnListAllOutgoing = make("bbnListAllOutgoing", "List ALL Outgoing");
  bbnPurgeOutgoing = make("bbnPurgeOutgoing", "Purge ALL Outboxes");
  actions->addStretch(1);
  boxes->addWidget(boxActions);

  auto* boxOutput = new QGroupBox(QStringLiteral("Output"), this);
  boxOutput->setObjectName(QStringLiteral("boxOutput"));
  auto* output = new QVBoxLayout(boxOutput);
  mmoOutput = new QPlainTextEdit(boxOutput);
  mmoOutput->setObjectName(QStringLiteral("mmoOutput"));
  mmoOutput->setReadOnly(true);
  mmoOutput->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // No wrapping, so each reported line stays on one line and long lines scroll sideways.
  mmoOutput->setLineWrapMode(QPlainTextEdit::NoWrap);
  output->addWidget(mmoOutput);
  boxes->addWidget(boxOutput, 1);

  auto* bottom = new QHBoxLayout;
  bottom->addStretch(1);
  bbnClose = new QPushButton(QStringLiteral("Close"), this);
  bbnClose->setObjectName(QStringLiteral("bbnClose"));
  bbnClose->setAutoDefault(false);
  bottom->addWidget(bbnClose);
  top->addLayout(bottom);

  // Purge ALL Outboxes comes before List ALL Outgoing in the tab order, although it comes after it
  // in the layout.
  setTabOrder(bbnDetectServices, bbnActivtyCounts);
  setTabOrder(bbnActivtyCounts, bbnListAllIncoming);
  setTabOrder(bbnListAllIncoming, bbnPurgeOutgoing);
  setTabOrder(bbnPurgeOutgoing, bbnListAllOutgoing);
  setTabOrder(bbnListAllOutgoing, mmoOutput);
  setTabOrder(mmoOutput, bbnClose);

  FLogic.OnLineAdded = [this](const std::string& line) {
    mmoOutput->appendPlainText(QString::fromStdString(line));
    // Scrolls to the maximum after each append, so the newest line is always visible.
    mmoOutput->verticalScrollBar()->setValue(mmoOutput->verticalScrollBar()->maximum());
  };
  connect(bbnDetectServices, &QPushButton::clicked, this,
          [this] { FLogic.bbnDetectServicesClick(); });
  connect(bbnActivtyCounts, &QPushButton::clicked, this,
          [this] { FLogic.bbnActivtyCountsClick(); });
  connect(bbnListAllIncoming, &QPushButton::clicked, this,
          [this] { FLogic.bbnListAllIncomingClick(); });
  connect(bbnListAllOutgoing, &QPushButton::clicked, this,
          [this] { FLogic.bbnListAllOutgoingClick(); });
  connect(bbnPurgeOutgoing, &QPushButton::clicked, this,
          [this] { FLogic.bbnPurgeOutgoingClick(); });
  // Close ends the dialog as accepted, which returns from exec.
  connect(bbnClose, &QPushButton::clicked, this, &QDialog::accept);
}

}  // namespace kivo::admin
