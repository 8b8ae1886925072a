#pragma once
// A desktop program started where there is no display: it says so and ends with exit code 1,
// instead of Qt's abort (which the crash reporter would take for a crash).

namespace kivo::admin {

// Whether the environment names a display for Qt: DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM.
bool EnvironmentNamesADisplay();

// From here until EndDisplayGuard: a fatal message of Qt (the named display cannot be reached,
// no platform plugin can be loaded) writes `text` to standard error, after Qt's own warnings that
// name the cause, and ends the process at once with exit code 1. `text` must outlive the guard.
void BeginDisplayGuard(const char* text);
// Qt's own handling again, once the application has its platform.
void EndDisplayGuard();

}  // namespace kivo::admin
