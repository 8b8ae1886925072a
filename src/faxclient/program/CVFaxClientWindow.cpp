// libCVFaxClientWindow.so: application mode of CVFaxClient, the message loop and the test window.
// Loaded by the program only when it runs as an application; see faxclient/uFaxClientWindowHost.h.
#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QScreen>

#include <cstdio>
#include <exception>
#include <string>

#include "faxclient/gui/uMain.h"
#include "faxclient/uFaxClientWindowHost.h"
#include "platform/QtDisplayGuard.h"

namespace kivo::faxclient {

namespace {

// An error of application mode: on standard error always, and in a message box where someone
// can see one (the offscreen platform of tests and headless runs has nobody to close it).
void ShowError(const std::string& text) {
  std::fprintf(stderr, "CVFaxClient: %s\n", text.c_str());
  const QString platform = QGuiApplication::platformName();
  if (platform != "offscreen" && platform != "minimal")
    QMessageBox::critical(nullptr, "Error", QString::fromStdString(text));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int CVFaxClientRunWindow(
    int& argc, char** argv, IFaxClientWindowHost& host) {
  // A display that is named but cannot be reached ends here with the reason, not in Qt's abort.
  platform::BeginDisplayGuard(faxclient::kNoDisplayText);
  QApplication app(argc, argv);
  platform::EndDisplayGuard();
  if (!host.IsAdministrator()) {
    ShowError(host.NotAdministratorText());
    return 1;
  }
  app.setApplicationDisplayName(TfrmMainLogic::kCaption);
  try {
    host.CreateController([](std::function<void()> call) {
      QMetaObject::invokeMethod(qApp, std::move(call), Qt::QueuedConnection);
    });
  } catch (const std::exception& e) {
    ShowError(e.what());
    return 1;
  }
  int code = 0;
  {
    TfrmMain window([&host](TfrmMainDialogs d) { return host.CreateWindowLogic(std::move(d)); });
    if (QScreen* screen = window.screen())
      window.move(screen->geometry().center() - window.rect().center());
    window.show();
    code = app.exec();
  }
  host.DestroyController();
  return code;
}

}  // namespace kivo::faxclient
