#pragma once
// One QApplication for the widget tests, on the offscreen platform unless told otherwise.
#include <QApplication>
#include <QWidget>
#include <cstdlib>
#include <string>
#include <vector>

#include "admin/ui/uQtAdminUI.h"

namespace kivo {

namespace admintest {

inline QApplication& App() {
  static QApplication* app = [] {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "admin_widget_tests";
    static char* argv[] = {name, nullptr};
    auto* a = new QApplication(argc, argv);  // lives to the end of the process
    kivo::admin::ApplyProgramFont(*a);
    return a;
  }();
  return *app;
}

// The object names of the widgets Tab visits from `first`, in order, once round (the inner
// editors Qt names "qt_..." belong to the widget before them).
inline std::vector<std::string> TabChain(QWidget* first) {
  std::vector<std::string> names;
  QWidget* w = first;
  do {
    if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(first->window()) &&
        w->isEnabledTo(first->window()) && !w->objectName().isEmpty() &&
        !w->objectName().startsWith(QStringLiteral("qt_")))
      names.push_back(w->objectName().toStdString());
    w = w->nextInFocusChain();
  } while (w && w != first);
  return names;
}

}  // namespace admintest

}  // namespace kivo
