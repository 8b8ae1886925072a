// The session when the server refuses, restarts, pushes events, or asks for a new registration
// while one runs.
#include "FaxClientTestSupport.h"

using namespace kivo;
using namespace kivo::faxclient;

using namespace faxclienttest;
using testsupport::WaitFor;

namespace {

class SessionFaultsTest : public testing::Test, public ControllerTest {};

}  // namespace

TEST_F(SessionFaultsTest, ADeniedClientTriesEveryTickAndDoesNoFaxWork) {
  StartServer();
  server->AddClient({kClientID, kPassword, kDatabase, false, {}});  // now denied
  StartClient(SettingsFor(Kind::TCP, false));
  ASSERT_TRUE(WaitFor([&] { return Calls("RegisterClient") >= 4; }));
  EXPECT_GE(LogLines("Client denied", "Client denied"), 3u);
  EXPECT_FALSE(server->HasSession(kClientID));
  for (const char* op : {"CheckForOutgoing", "SentFax", "ReceivedFax", "TransferFileStart"})
    EXPECT_EQ(Calls(op), 0u) << op;
}

TEST_F(SessionFaultsTest, AWrongPassphraseIsAClearErrorAndNoSession) {
  StartServer(kPassphrase);
  auto s = SettingsFor(Kind::TCP, true);
  s.Passphrase = "another passphrase";
  StartClient(s);
  ASSERT_TRUE(WaitFor([&] { return LogHas("wrong passphrase"); }));
  EXPECT_FALSE(server->HasSession(kClientID));
}

TEST_F(SessionFaultsTest, AServerRestartOnTheSamePortsLeadsToANewRegistration) {
  for (Kind kind : {Kind::HTTP, Kind::TCP, Kind::SuperTCP}) {
    SCOPED_TRACE(Name(kind));
    StartServer();
    StartClient(SettingsFor(kind, false));
    ASSERT_TRUE(WaitFor([&] { return server->HasSession(kClientID); }));
    kivo::faxserver::TFaxServerOptions options;
    options.HTTPPort = server->HTTPPort();
    options.TCPPort = server->TCPPort();
    options.SuperTCPPort = server->SuperTCPPort();
    server->Stop();
    server = std::make_unique<kivo::faxserver::TFaxServer>(options);
    server->AddClient({kClientID, kPassword, kDatabase, true, {}});
    server->Start();
    ASSERT_TRUE(WaitFor([&] {
      return server->HasSession(kClientID) && Calls("RegisterEventClient") >= 1 &&
             Calls("StillAlive") >= 3;
    }));
    StopClient();
    server->Stop();
  }
}

TEST_F(SessionFaultsTest, SuperTCPEventsArePushedNotPolled) {
  StartServer();
  auto options = Options();
  options.EventInterval = std::chrono::hours(1);
  WriteSettings((dir / "SETTINGS.XML").string(), SettingsFor(Kind::SuperTCP, false));
  client = std::make_unique<TServiceDataModule>(options);
  ASSERT_TRUE(WaitFor([&] { return server->HasSession(kClientID) && client->Events().Active(); }));
  // The poll of the activation may be answered after the registration (both are in flight on
  // the one connection at once); the one after the connection is allowed for below.
  ASSERT_TRUE(WaitFor([&] { return Calls("GetEventsData") >= 1; }));
  const auto registrations = Calls("RegisterClient");
  const auto polls = Calls("GetEventsData");
  server->RaiseConfigurationChanged(kClientID);
  ASSERT_TRUE(WaitFor([&] { return Calls("RegisterClient") > registrations; }));
  // One poll after each (re)connection at most; none for the pushed event itself.
  EXPECT_LE(Calls("GetEventsData"), polls + 1);
}

TEST_F(SessionFaultsTest, AConfigurationChangeDuringARegistrationIsNotLost) {
  StartServer();
  server->SetDelay("RegisterClient", testsupport::Scaled(std::chrono::milliseconds(600)));
  StartClient(SettingsFor(Kind::TCP, false));
  // The first registration is under way: the change arrives on the main thread meanwhile.
  ASSERT_TRUE(WaitFor([&] { return LogHas("Registering client"); }));
  ASSERT_EQ(Calls("RegisterClient"), 0u);
  mainThread.Queue([this] { client->ConfigurationChanged(); });
  ASSERT_TRUE(WaitFor([&] { return Calls("RegisterClient") >= 2; }));
  server->SetDelay("RegisterClient", std::chrono::milliseconds(0));
  EXPECT_TRUE(WaitFor([&] { return !client->NeedToRegister() && server->HasSession(kClientID); }));
}
