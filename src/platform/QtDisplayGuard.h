#pragma once
// A desktop program started where there is no display says so and ends with exit code 1, instead
// of Qt's abort (which the crash reporter would take for a crash). Header only: the Qt programs
// and the test window's module include it; the platform library itself links no Qt.
#include <QString>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>

namespace kivo::platform {

// Whether the environment names a display for Qt: DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM.
inline bool EnvironmentNamesADisplay() {
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    if (const char* s = std::getenv(v); s && *s) return true;
  return false;
}

inline const char* gText = nullptr;
inline QtMessageHandler gPrevious = nullptr;
inline void Handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtFatalMsg && gText) {
    // Qt's own warnings before this name the display or plugin that failed; its closing text
    // ("Reinstalling the application may fix this problem") would only mislead.
    std::fprintf(stderr, "%s\n", gText);
    std::fflush(stderr);
    std::_Exit(1);  // nothing has started yet that an orderly exit would have to end
  }
  if (gPrevious) gPrevious(type, context, message);
}

// From here until EndDisplayGuard (around the construction of the QApplication): a fatal message
// of Qt (the named display cannot be reached, no platform plugin can be loaded) writes `text` to
// standard error, after Qt's own warnings that name the cause, and ends the process at once with
// exit code 1. `text` must outlive the guard.
inline void BeginDisplayGuard(const char* text) {
  platform::gText = text;
  platform::gPrevious = qInstallMessageHandler(&platform::Handler);
}
// Qt's own handling again, once the application has its platform.
inline void EndDisplayGuard() {
  qInstallMessageHandler(platform::gPrevious);
  platform::gText = nullptr;
  platform::gPrevious = nullptr;
}

}  // namespace kivo::platform
