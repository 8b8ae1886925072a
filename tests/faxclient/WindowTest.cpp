// The test window of application mode on the offscreen platform, with scripted dialogs.
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>

#include "FaxClientTestSupport.h"
#include "faxclient/gui/uMain.h"

using namespace kivo;
using namespace kivo::faxclient;

using namespace faxclienttest;
using testsupport::WaitFor;
namespace fs = std::filesystem;

namespace {

// Builds one QApplication for the whole test program on the first call and never deletes it; argc
// and argv are static because QApplication keeps using them for its whole life.
QApplication& App() {
  static int argc = 1;
  static char name[] = "faxclient_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    // The platform is chosen before the QApplication is built, as Qt reads it then; offscreen lets
    // the widgets exist without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *app;
}

// Joins the controller harness to a window whose dialogs are lambdas that only record what would
// have been shown or asked.
class WindowTest : public testing::Test, public ControllerTest {
 protected:
  // App() runs first so that a QApplication exists before any widget is made.
  WindowTest() {
    App();
    // Each shown entry is "caption|text", with "info" as the caption of information messages, so
    // one string compare checks both parts.
    dialogs_.ShowInformation = [this](const std::string& text) {
      shown_.push_back("info|" + text);
    };
    // The open request is kept for inspection and answer_ is returned; while answer_ is empty the
    // dialog acts as cancelled.
    dialogs_.OpenFile = [this](const TfrmMainOpenDialog& d) {
      opened_.push_back(d);
      return answer_;
    };
    dialogs_.ShowError = [this](const std::string& caption, const std::string& text) {
      shown_.push_back(caption + "|" + text);
    };
  }
  void Start(Kind kind) {
    StartServer();
    StartClient(SettingsFor(kind, false));
    // The window is built last because it takes a reference to the running client.
    window_ = std::make_unique<TfrmMain>(*client, dialogs_);
  }
  // The window goes first, while the client and the recorded dialogs it calls still exist.
  ~WindowTest() override { window_.reset(); }

  TfrmMainDialogs dialogs_;
  std::optional<std::string> answer_;
  std::vector<std::string> shown_;
  std::vector<TfrmMainOpenDialog> opened_;
  std::unique_ptr<TfrmMain> window_;
};

}  // namespace

TEST_F(WindowTest, ShowsTheTextsAndControlsOfTheWindow) {
  Start(Kind::TCP);
  EXPECT_EQ(window_->windowTitle().toStdString(), "Corvanta Fax Client");
  EXPECT_EQ(window_->size(), QSize(334, 232));
  EXPECT_EQ(window_->lblMessage->text().toStdString(), TfrmMainLogic::kMessageText);
  EXPECT_EQ(window_->grpDiags->title().toStdString(), "Diagnostic Tools");
  EXPECT_EQ(window_->bbnTestReceive->text().toStdString(), "Test Receive");
  EXPECT_EQ(window_->bbnUnitTests->text().toStdString(), "Run Unit Tests");
  EXPECT_EQ(window_->bbnBreakComms->text().toStdString(), "Break Comms");
  EXPECT_EQ(window_->Logic().opnTestFile.InitialDir, client->AppDirectory());
  EXPECT_EQ(window_->Logic().opnTestFile.Title, "Select Test TIF File");
  window_->bbnUnitTests->click();  // does nothing
}

TEST_F(WindowTest, CancellingTheTestReceiveUploadsNothingAndClearsTheFolder) {
  Start(Kind::TCP);
  window_->bbnTestReceive->click();
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0], std::string("info|") + TfrmMainLogic::kTestReceiveText);
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0].InitialDir, client->AppDirectory());
  EXPECT_EQ(opened_[0].FileName, "test.tif");
  // The request passed to OpenFile still carried the directory; only the window's own dialog is
  // cleared afterwards.
  EXPECT_EQ(window_->Logic().opnTestFile.InitialDir, "");
  EXPECT_EQ(Calls("TransferFileStart"), 0u);
}

TEST_F(WindowTest, ATestReceiveErrorIsShownAndTheWindowGoesOn) {
  Start(Kind::TCP);
  // A path that does not exist: the information message is entry 0, so the error must be entry 1.
  answer_ = (dir / "no such file.tif").string();
  window_->bbnTestReceive->click();
  ASSERT_EQ(shown_.size(), 2u);
  EXPECT_EQ(shown_[1].rfind("Error|", 0), 0u) << shown_[1];
  EXPECT_EQ(window_->Logic().opnTestFile.InitialDir, "");
}

TEST_F(WindowTest, BreakCommsDropsTheSuperTCPConnectionAndTheClientGoesOn) {
  Start(Kind::SuperTCP);
  // Registered and listening for events: the event receiver keeps the channel active from its
  // start, so a click before that start would be undone by it.
  ASSERT_TRUE(WaitFor([&] { return server->HasSession(kClientID) && client->Events().Active(); }));
  ASSERT_TRUE(client->SuperTCPChannel().Active());
  window_->bbnBreakComms->click();
  EXPECT_TRUE(WaitFor([&] { return !client->SuperTCPChannel().Active(); }));
  // StillAlive rising by three after the break shows that the ticks reconnect and go on.
  const auto alive = Calls("StillAlive");
  EXPECT_TRUE(WaitFor([&] { return Calls("StillAlive") >= alive + 3; }));
}

TEST_F(WindowTest, BreakCommsOnTCPChangesNothing) {
  Start(Kind::TCP);
  ASSERT_TRUE(WaitFor([&] { return server->HasSession(kClientID); }));
  // A TCP client has no SuperTCP connection to drop, so its session must survive the click.
  window_->bbnBreakComms->click();
  const auto alive = Calls("StillAlive");
  EXPECT_TRUE(WaitFor([&] { return Calls("StillAlive") >= alive + 3; }));
  EXPECT_TRUE(server->HasSession(kClientID));
}
