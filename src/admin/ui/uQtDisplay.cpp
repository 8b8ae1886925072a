#include "admin/ui/uQtDisplay.h"

#include <QString>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>

namespace kivo::admin {
namespace {

const char* gText = nullptr;
QtMessageHandler gPrevious = nullptr;

void Handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtFatalMsg && gText) {
    // Qt's own warnings before this say which display or plugin failed; its closing text
    // ("Reinstalling the application may fix this problem") would only mislead.
    std::fprintf(stderr, "%s\n", gText);
    std::fflush(stderr);
    std::_Exit(1);  // nothing has started that an exit would have to end in order
  }
  if (gPrevious) gPrevious(type, context, message);
}

}  // namespace

bool EnvironmentNamesADisplay() {
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    if (const char* s = std::getenv(v); s && *s) return true;
  return false;
}

void BeginDisplayGuard(const char* text) {
  gText = text;
  gPrevious = qInstallMessageHandler(&Handler);
}

void EndDisplayGuard() {
  qInstallMessageHandler(gPrevious);
  gText = nullptr;
  gPrevious = nullptr;
}

}  // namespace kivo::admin
