/*
 * Builds the logging settings grid as a two-column tree, with captions and bold category headers
 * in column 0 and live editors placed in column 1 by setItemWidget, over a borrowed frame that
 * holds the row values. Data moves both ways: each editor's change signal hands its row and text
 * to the frame's EditRow, and RefreshRows copies the frame's RowText values back into the editors.
 * FRefreshing is set only while RefreshRows writes, so those writes are not fed back to the frame
 * as user edits. The frame calls back through OnRowsLoaded, which the destructor clears again.
 */
#include "admin/ui/uCodeSiteConfigWidget.h"

#include <QHeaderView>

namespace kivo::admin {

namespace {

// Adds a top-level category row whose caption spans both columns in bold; its name is kept under
// Qt::UserRole. Only ItemIsEnabled is set, so the row can be neither selected nor edited.
QTreeWidgetItem* Category(QTreeWidget* tree, const char* name, const char* caption) {
  auto* item = new QTreeWidgetItem(tree, {QString::fromUtf8(caption)});
  item->setData(0, Qt::UserRole, QString::fromUtf8(name));
  item->setFirstColumnSpanned(true);
  QFont bold = tree->font();
  bold.setBold(true);
  item->setFont(0, bold);
  item->setFlags(Qt::ItemIsEnabled);
  return item;
}

// Adds a caption row under a category; its name goes under Qt::UserRole, and column 1 stays empty
// until an editor widget is placed in it.
QTreeWidgetItem* Row(QTreeWidgetItem* parent, const char* name, const char* caption) {
  auto* item = new QTreeWidgetItem(parent, {QString::fromUtf8(caption)});
  item->setData(0, Qt::UserRole, QString::fromUtf8(name));
  item->setFlags(Qt::ItemIsEnabled);
  return item;
}

// Two entries: index 0 is the row's checked text and index 1 its unchecked text. RefreshRows picks
// the entry by text, so the frame's row text must match one of these strings for the selection to
// change.
QComboBox* TextCheckEditor(const TTextCheckRow& row, QWidget* parent) {
  auto* combo = new QComboBox(parent);
  combo->addItem(QString::fromStdString(row.CheckedText));
  combo->addItem(QString::fromStdString(row.UncheckedText));
  return combo;
}

}  // namespace

TCodeSiteConfigWidget::TCodeSiteConfigWidget(TfraKIVOCodeSitePersistedConfigFrame& Frame,
                                             int CaptionWidth, QWidget* Parent)
    : QTreeWidget(Parent), FFrame(Frame) {
  setObjectName(QStringLiteral("insOptions"));
  setColumnCount(2);
  setHeaderHidden(true);
  setRootIsDecorated(true);
  setIndentation(12);
  setSelectionMode(QAbstractItemView::NoSelection);
  setFocusPolicy(Qt::NoFocus);
  header()->setStretchLastSection(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The caption column has a fixed width; the stretched last section gives all remaining width to
  // the editors.
  setColumnWidth(0, CaptionWidth);

  QTreeWidgetItem* host = Category(this, "insOptionsDispatcherHost", "Dispatcher Host");
  QTreeWidgetItem* hostRow = Row(host, "insOptionsTCPHost", "Host");
  QTreeWidgetItem* portRow = Row(host, "insOptionsTCPPort", "Port");
  QTreeWidgetItem* live = Category(this, "insOptionsLiveLog", "Live Logging");
  QTreeWidgetItem* liveRow = Row(live, "insOptionsLiveLogEnable", "Enable");
  QTreeWidgetItem* file = Category(this, "insOptionsFileLog", "File Logging");
  QTreeWidgetItem* fileRow = Row(file, "insOptionsFileLogEnable", "Enable");
  QTreeWidgetItem* pathRow = Row(file, "insOptionsFileLogFilename", "Log File Path");
  // Expands every category after all rows exist, so all five editors are visible at once.
  expandAll();

  insOptionsTCPHost = new QLineEdit(this);
  insOptionsTCPPort = new QSpinBox(this);
  // The spin box uses the frame's own port range; a stored port outside it is shown through
  // SetPortText's special-text branch.
  insOptionsTCPPort->setRange(TfraKIVOCodeSitePersistedConfigFrame::kPortMin,
                              TfraKIVOCodeSitePersistedConfigFrame::kPortMax);
  insOptionsLiveLogEnable = TextCheckEditor(FFrame.LiveLogEnable, this);
  insOptionsFileLogEnable = TextCheckEditor(FFrame.FileLogEnable, this);
  insOptionsFileLogFilename = new QLineEdit(this);
  const std::pair<QTreeWidgetItem*, QWidget*> editors[] = {{hostRow, insOptionsTCPHost},
                                                           {portRow, insOptionsTCPPort},
                                                           {liveRow, insOptionsLiveLogEnable},
                                                           {fileRow, insOptionsFileLogEnable},
                                                           {pathRow, insOptionsFileLogFilename}};
  // Compact editors, so the three categories fit the group without scrolling.
  const int rowHeight = fontMetrics().height() + 6;
  // All eight items, categories included, get the same height as the editors.
  for (QTreeWidgetItem* item : {host, hostRow, portRow, live, liveRow, file, fileRow, pathRow})
    item->setSizeHint(0, QSize(0, rowHeight));
  for (const auto& [item, editor] : editors) {
    // Each editor takes its row's UserRole name as its object name; for example, the Host row's
    // editor becomes "insOptionsTCPHost".
    editor->setObjectName(item->data(0, Qt::UserRole).toString());
    editor->setFixedHeight(rowHeight);
    setItemWidget(item, 1, editor);
  }
  // Chains the five editors pairwise in tree order: host, port, live enable, file enable, log
  // path.
  for (int i = 1; i < 5; ++i) setTabOrder(editors[i - 1].second, editors[i].second);

  // Drops the change signals raised by RefreshRows' own writes; without this check, every refresh
  // would reach the frame as if the user had edited the rows.
  auto edit = [this](TCodeSiteRow row, const QString& text) {
    if (!FRefreshing) FFrame.EditRow(row, text.toStdString());
  };
  connect(insOptionsTCPHost, &QLineEdit::textChanged, this,
          [edit](const QString& t) { edit(TCodeSiteRow::TCPHost, t); });
  connect(insOptionsTCPPort, &QSpinBox::textChanged, this,
          [edit](const QString& t) { edit(TCodeSiteRow::TCPPort, t); });
  connect(insOptionsLiveLogEnable, &QComboBox::currentTextChanged, this,
          [edit](const QString& t) { edit(TCodeSiteRow::LiveLogEnable, t); });
  connect(insOptionsFileLogEnable, &QComboBox::currentTextChanged, this,
          [edit](const QString& t) { edit(TCodeSiteRow::FileLogEnable, t); });
  connect(insOptionsFileLogFilename, &QLineEdit::textChanged, this,
          [edit](const QString& t) { edit(TCodeSiteRow::FileLogFilename, t); });

  // When the frame reports loaded rows, all editors are refreshed and the host editor gets focus.
  FFrame.OnRowsLoaded = [this] {
    RefreshRows();
    insOptionsTCPHost->setFocus();
  };
  // Fills the editors now with whatever the frame already holds.
  RefreshRows();
}

// The callback captures this and the frame outlives the widget, so it is cleared here.
TCodeSiteConfigWidget::~TCodeSiteConfigWidget() {
  FFrame.OnRowsLoaded = nullptr;
}

QList<QWidget*> TCodeSiteConfigWidget::Editors() const {
  return {insOptionsTCPHost, insOptionsTCPPort, insOptionsLiveLogEnable, insOptionsFileLogEnable,
          insOptionsFileLogFilename};
}

// Returns early when the spin box already shows Text, so a refresh leaves an unchanged port alone.
// A text that PortFromText accepts restores the normal minimum, clears the special text and sets
// the value.
void TCodeSiteConfigWidget::SetPortText(const std::string& Text) {
  if (insOptionsTCPPort->text().toStdString() == Text) return;
  if (auto port = TfraKIVOCodeSitePersistedConfigFrame::PortFromText(Text)) {
    insOptionsTCPPort->setSpecialValueText(QString());
    insOptionsTCPPort->setMinimum(TfraKIVOCodeSitePersistedConfigFrame::kPortMin);
    insOptionsTCPPort->setValue(*port);
  } else {
    // A stored port outside the range is shown as it is (the spin box would clamp it), and the
    // frame refuses it when saving.
    insOptionsTCPPort->setMinimum(0);
    // QSpinBox shows specialValueText instead of the number when the value equals the minimum.
    // Lowering the minimum to 0 first keeps the 0 from being clamped, so a stored "99999" appears
    // as "99999".
    insOptionsTCPPort->setSpecialValueText(QString::fromStdString(Text));
    insOptionsTCPPort->setValue(0);
  }
}

// Writes each row into its editor with FRefreshing set, so the edit lambda ignores the change
// signals these writes raise. Line edits are rewritten only when their text differs, which leaves
// the text and cursor of an unchanged editor in place.
void TCodeSiteConfigWidget::RefreshRows() {
  FRefreshing = true;
  auto setText = [](QLineEdit* e, const std::string& t) {
    if (e->text().toStdString() == t) return;
    e->setText(QString::fromStdString(t));
    // Puts the cursor at the start, so a long path shows its beginning.
    e->setCursorPosition(0);
  };
  setText(insOptionsTCPHost, FFrame.RowText(TCodeSiteRow::TCPHost));
  SetPortText(FFrame.RowText(TCodeSiteRow::TCPPort));
  // On these non-editable combos, setCurrentText selects the entry with matching text; a text
  // matching neither entry leaves the selection as it was.
  insOptionsLiveLogEnable->setCurrentText(
      QString::fromStdString(FFrame.RowText(TCodeSiteRow::LiveLogEnable)));
  insOptionsFileLogEnable->setCurrentText(
      QString::fromStdString(FFrame.RowText(TCodeSiteRow::FileLogEnable)));
  setText(insOptionsFileLogFilename, FFrame.RowText(TCodeSiteRow::FileLogFilename));
  FRefreshing = false;
}

}  // namespace kivo::admin
