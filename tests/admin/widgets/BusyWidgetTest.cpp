// The busy state of the Qt window: input off, the wait cursor, and a message box opened
// meanwhile still answerable.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "admin/ui/uQtAdminUI.h"
#include "admin/widgets/WidgetTestSupport.h"

using namespace kivo;

using kivo::admin::TQtBusy;

// Two nested BeginBusy calls need two EndBusy calls before the wait cursor and input return. A
// click made while busy is dropped, yet a message box opened during the busy state still takes its
// click.
TEST(BusyWidgetTest, InputIsOffWhileBusyButABoxOpenedMeanwhileAnswers) {
  admintest::App();
  QWidget window;
  auto* button = new QPushButton(QStringLiteral("Go"), &window);
  int clicks = 0;
  QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
  window.show();

  TQtBusy busy;
  busy.BeginBusy();
  busy.BeginBusy();
  ASSERT_NE(QApplication::overrideCursor(), nullptr);
  EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(clicks, 0);

  QMessageBox box(QMessageBox::Question, QStringLiteral("Confirm"), QStringLiteral("Sure?"),
                  QMessageBox::Yes | QMessageBox::No, &window);
  // open() rather than exec() shows the box without blocking, so the test can go on to click it.
  box.open();
  QTest::mouseClick(box.button(QMessageBox::Yes), Qt::LeftButton);
  EXPECT_EQ(box.clickedButton(), box.button(QMessageBox::Yes));

  busy.EndBusy();
  // After one EndBusy the depth is still one, so the cursor stays.
  EXPECT_NE(QApplication::overrideCursor(), nullptr);  // still inside the outer operation
  busy.EndBusy();
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(clicks, 1);
}
