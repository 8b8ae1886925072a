// CVFaxClientAdmin: the administration program of the fax client. Runs as root (it writes the
// settings file the service reads and registers services).
#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <string>

#include "admin/ui/uMainWindow.h"
#include "admin/ui/uQtAdminUI.h"
#include "faxconfig/uFaxClientPersistedConfig.h"
#include "foundation/KIVO.Processes.Lib.h"
#include "foundation/uKIVOCrashReporter.h"
#include "foundation/uKIVOLib.h"
#include "foundation/uKIVOLogManager.h"
#include "platform/CommandLine.h"
#include "platform/QtDisplayGuard.h"

using namespace kivo;
using namespace kivo::admin;
using namespace kivo::faxconfig;
using namespace kivo::foundation;

namespace {

// Usage text shared by HandleStandardOptions and UsageError.
const platform::TProgramUsage kUsage{
    "CVFaxClientAdmin",
    "usage: CVFaxClientAdmin [--help | --version]\n"
    "Edits the fax client's settings (SETTINGS.XML in the program folder), installs, starts,\n"
    "stops and uninstalls the services CVFaxClient and CVFaxClientUpd, and checks the fax\n"
    "service. Must be run as root.\n"};

}  // namespace

int main(int argc, char** argv) {
  // A returned code means --help or --version was handled; otherwise startup continues.
  if (auto code = platform::HandleStandardOptions(argc, argv, kUsage)) return *code;
  // Any remaining argument is refused before the root and display checks run.
  if (argc > 1) return platform::UsageError(kUsage, std::string("unknown option ") + argv[1]);
  if (!KIVOProcessesLib::IsCurrentProcessRunAsAdmin()) {
    std::fputs("CVFaxClientAdmin must be run as root.\n", stderr);
    return 1;
  }

  static constexpr const char* kNoDisplayText =
      "CVFaxClientAdmin needs a display (DISPLAY or WAYLAND_DISPLAY); without one, "
      "cvfax-settings writes the settings";
  // The display is checked before QApplication is created, so a missing display gives this message
  // and exit code 1.
  if (!platform::EnvironmentNamesADisplay()) {
    std::fprintf(stderr, "%s\n", kNoDisplayText);
    return 1;
  }

  // Logging and the crash reporter are set up before Qt starts, so failures during setup are
  // reported.
  KIVOLogManager().SetupDefaultDestination();
  KIVOCrashReporter().Install(TKIVOCrashReporterSettings::AdminProgram());
  try {
    // Only the QApplication constructor runs inside the guard, which is given the same no-display
    // message.
    platform::BeginDisplayGuard(kNoDisplayText);
    QApplication app(argc, argv);
    platform::EndDisplayGuard();
    QApplication::setApplicationName(QStringLiteral("CVFaxClientAdmin"));
    // The version is built from its data and size, so it does not depend on a terminating NUL.
    QApplication::setApplicationVersion(QString::fromUtf8(platform::ProjectVersion().data(),
                                                          int(platform::ProjectVersion().size())));
    QApplication::setApplicationDisplayName(
        QString::fromUtf8(admin::TFaxClientAdminMainForm::kTitle));
    admin::ApplyProgramFont(app);

    admin::TQtAdminDialogs dialogs;
    admin::TQtBusy busy;
    // The dialogs and busy state are declared before the window, so they are destroyed after it.
    admin::TFaxClientAdminMainWindow window(TFaxClientPersistedConfig::PersistedConfigFilePath(),
                                            KIVOLib::AppDirectory(), dialogs, busy);
    window.show();
    // Loading may show message boxes; they belong over the shown window.
    QTimer::singleShot(0, &window, [&window] { window.Create(); });
    // Returns the event loop's exit code.
    return app.exec();
  } catch (const std::exception& e) {
    // Exceptions from Qt setup or the event loop go to the crash reporter with the location
    // "CVFaxClientAdmin.main", and the program exits with 1.
    KIVOCrashReporter().HandleException(e, "CVFaxClientAdmin.main");
    return 1;
  }
}
