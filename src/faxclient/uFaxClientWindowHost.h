#pragma once
// Application mode's test window lives in a module of its own, libCVFaxClientWindow.so beside the
// program, which CVFaxClient loads only when it runs as an application: the service never maps the
// GUI libraries (Qt Widgets, Gui, Core, DBus and what they pull in, about 10 MB resident).
//
// Only this table of virtual calls crosses between the two: the module links Qt and no unit of
// the program (it is linked with --no-undefined), so the controller, its singletons and the
// logger exist once, in the program.
#include <functional>
#include <memory>
#include <string>

#include "faxclient/uMainLogic.h"

namespace kivo::faxclient {

// What the program lends the window module while application mode runs.
class IFaxClientWindowHost {
 public:
  virtual bool IsAdministrator() = 0;
  virtual std::string NotAdministratorText() = 0;
  // Creates the controller; the calls it hands to the main thread go through queue, which the
  // module keeps valid until DestroyController. Raises when the creation fails; the failure has
  // then been reported to the crash reporter.
  virtual void CreateController(std::function<void(std::function<void()>)> queue) = 0;
  // The logic of the window over the controller, with the window's dialogs.
  virtual std::unique_ptr<IfrmMainActions> CreateWindowLogic(TfrmMainDialogs dialogs) = 0;
  virtual void DestroyController() = 0;

 protected:
  ~IFaxClientWindowHost() = default;
};

// The module's file name, looked for in the program's own folder, and its one entry point:
// runs the application (message loop and window) and answers the process's exit code.
inline constexpr const char* kWindowModuleFile = "libCVFaxClientWindow.so";
inline constexpr const char* kWindowModuleEntry = "CVFaxClientRunWindow";
// What application mode says, on standard error, where there is no display.
inline constexpr const char* kNoDisplayText =
    "CVFaxClient: application mode needs a display (DISPLAY, WAYLAND_DISPLAY or "
    "QT_QPA_PLATFORM); to run as a service, install it with /install";
using TWindowModuleEntry = int (*)(int& argc, char** argv, IFaxClientWindowHost& host);

}  // namespace kivo::faxclient
