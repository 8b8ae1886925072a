#pragma once
// The service management frame's four buttons in one row, over its logic.
#include <QPushButton>
#include <QWidget>
#include <functional>

#include "admin/uKIVOServiceManagementFrame.h"

namespace kivo::admin {

class TServiceManagementWidget final : public QWidget {
 public:
  // Frame is borrowed and must outlive the widget.
  TServiceManagementWidget(TfraKIVOServiceManagement& Frame, QWidget* Parent = nullptr);
  ~TServiceManagementWidget() override;

  // What "Start Service" runs; the frame's own handler unless the owner binds its own.
  std::function<void()> StartHandler;

  QPushButton* bbnInstallSvc;
  QPushButton* bbnStartSvc;
  QPushButton* bbnStopSvc;
  QPushButton* bbnUninstallSvc;

  // Sets the buttons from the frame's states.
  void RefreshButtons();

 private:
  TfraKIVOServiceManagement& FFrame;
};

}  // namespace kivo::admin
