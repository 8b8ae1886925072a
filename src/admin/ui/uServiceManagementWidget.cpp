/*
 * Lays out four buttons in one row and sends each click to the borrowed frame's handler. Start
 * goes through the replaceable StartHandler. The frame's OnButtonStatesChanged is pointed at
 * RefreshButtons for the widget's lifetime and cleared in the destructor, so the frame does not
 * call into a destroyed widget.
 */
#include "admin/ui/uServiceManagementWidget.h"

#include <QHBoxLayout>

namespace kivo::admin {

TServiceManagementWidget::TServiceManagementWidget(TfraKIVOServiceManagement& Frame,
                                                   QWidget* Parent)
    : QWidget(Parent), FFrame(Frame) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  auto make = [&](const char* name, const char* caption) {
    auto* b = new QPushButton(QString::fromUtf8(caption), this);
    // Object names let the buttons be found with findChild.
    b->setObjectName(QString::fromUtf8(name));
    row->addWidget(b);
    return b;
  };
  bbnInstallSvc = make("bbnInstallSvc", "Install Services");
  bbnStartSvc = make("bbnStartSvc", "Start Service");
  bbnStopSvc = make("bbnStopSvc", "Stop Service");
  bbnUninstallSvc = make("bbnUninstallSvc", "Uninstall Services");
  StartHandler = [this] { FFrame.bbnStartSvcClick(); };
  connect(bbnInstallSvc, &QPushButton::clicked, this, [this] { FFrame.bbnInstallSvcClick(); });
  connect(bbnStartSvc, &QPushButton::clicked, this, [this] {
    // If an owner clears StartHandler, the click does nothing.
    if (StartHandler) StartHandler();
  });
  connect(bbnStopSvc, &QPushButton::clicked, this, [this] { FFrame.bbnStopSvcClick(); });
  connect(bbnUninstallSvc, &QPushButton::clicked, this, [this] { FFrame.bbnUninstallSvcClick(); });
  FFrame.OnButtonStatesChanged = [this] { RefreshButtons(); };
  // Sets the initial enabled states before the frame's first notification.
  RefreshButtons();
}

TServiceManagementWidget::~TServiceManagementWidget() {
  FFrame.OnButtonStatesChanged = nullptr;
}

void TServiceManagementWidget::RefreshButtons() {
  const TServiceButtonStates& s = FFrame.ButtonStates();
  bbnInstallSvc->setEnabled(s.Install);
  bbnStartSvc->setEnabled(s.Start);
  bbnStopSvc->setEnabled(s.Stop);
  bbnUninstallSvc->setEnabled(s.Uninstall);
}

}  // namespace kivo::admin
