#pragma once
// The logging settings frame's grid: a two-column tree with three expanded categories and open
// editors in the value column, over the frame's logic.
#include <QComboBox>
#include <QLineEdit>
#include <QSpinBox>
#include <QTreeWidget>

#include "admin/uKIVOCodeSitePersistedConfigFrame.h"

namespace kivo::admin {

class TCodeSiteConfigWidget final : public QTreeWidget {
 public:
  // Frame is borrowed and must outlive the widget. CaptionWidth: the caption column's width.
  TCodeSiteConfigWidget(TfraKIVOCodeSitePersistedConfigFrame& Frame, int CaptionWidth = 137,
                        QWidget* Parent = nullptr);
  ~TCodeSiteConfigWidget() override;

  // Shows the frame's row texts.
  void RefreshRows();
  // The editors in tree order (for the owner's tab order).
  QList<QWidget*> Editors() const;

  QLineEdit* insOptionsTCPHost;
  QSpinBox* insOptionsTCPPort;
  QComboBox* insOptionsLiveLogEnable;
  QComboBox* insOptionsFileLogEnable;
  QLineEdit* insOptionsFileLogFilename;

 private:
  void SetPortText(const std::string& Text);
  TfraKIVOCodeSitePersistedConfigFrame& FFrame;
  bool FRefreshing = false;
};

}  // namespace kivo::admin
