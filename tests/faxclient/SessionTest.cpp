// The controller's session with the stand-in server over each channel, plain and in the AES
// envelope: the first registration, refusals, events that ask for a new registration.
#include <algorithm>

#include "FaxClientTestSupport.h"

using namespace kivo;

using namespace faxclienttest;
using testsupport::WaitFor;

namespace {

struct SessionCase {
  Kind kind;
  bool aes;
};

std::string CaseName(const testing::TestParamInfo<SessionCase>& info) {
  return std::string(Name(info.param.kind)) + (info.param.aes ? "_AES" : "_Plain");
}

class SessionTest : public testing::TestWithParam<SessionCase>, public ControllerTest {
 protected:
  void Start() {
    StartServer(GetParam().aes ? kPassphrase : "");
    StartClient(SettingsFor(GetParam().kind, GetParam().aes));
  }
  bool Registered() const { return server->HasSession(kClientID); }
};

// The position of the first entry at or after `from` that starts with `prefix`.
std::size_t Find(const std::vector<std::string>& log, const std::string& prefix,
                 std::size_t from = 0) {
  for (std::size_t i = from; i < log.size(); ++i)
    if (log[i].rfind(prefix, 0) == 0) return i;
  return log.size();
}

}  // namespace

TEST_P(SessionTest, FirstTickIsRefusedSecondRegistersThirdWorks) {
  Start();
  EXPECT_EQ(client->SelectedChannelName(), Name(GetParam().kind));
  EXPECT_EQ(client->EncryptionEnabled(), GetParam().aes);
  ASSERT_TRUE(WaitFor([&] { return Calls("StillAlive") >= 3; }));
  const auto log = CallLog();
  // Tick 1: StillAlive without a session. Tick 2: no manifest, so no update call; registration
  // and the events. Tick 3 and on: StillAlive accepted.
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], "StillAlive:EROSessionNotFound");
  const auto reg = Find(log, "RegisterClient:");
  ASSERT_LT(reg, log.size());
  EXPECT_EQ(log[reg], "RegisterClient:ok");
  EXPECT_EQ(Find(log, "UpdateToProduct"), log.size());
  EXPECT_LT(Find(log, "RegisterEventClient:ok", reg), log.size());
  EXPECT_LT(Find(log, "StillAlive:ok", reg), log.size());
  EXPECT_TRUE(Registered());
  EXPECT_TRUE(client->Events().Active());
  EXPECT_TRUE(WaitFor([&] { return LogHas("Manifest file not found."); }));
  EXPECT_TRUE(LogHas("Client accepted"));
  // No secret reaches the log.
  EXPECT_FALSE(LogHas(kPassword));
  EXPECT_FALSE(LogHas(kPassphrase));
}

TEST_P(SessionTest, EventsAndLostSessionsEachLeadToOneNewRegistration) {
  Start();
  ASSERT_TRUE(WaitFor([&] { return Registered() && Calls("StillAlive") >= 3; }));
  auto registrations = [&] { return Calls("RegisterClient"); };
  auto hooks = [&] { return Calls("RegisterEventClient"); };
  const std::vector<std::pair<std::string, std::function<void()>>> triggers = {
      {"ConfigurationChanged", [&] { server->RaiseConfigurationChanged(kClientID); }},
      {"ServerShutdownNow", [&] { server->RaiseServerShutdownNow(); }},
      {"DropSession", [&] { server->DropSession(kClientID); }},
  };
  for (const auto& [name, trigger] : triggers) {
    SCOPED_TRACE(name);
    const auto r = registrations(), h = hooks();
    trigger();
    ASSERT_TRUE(WaitFor([&] { return registrations() > r && hooks() > h && Registered(); }));
    EXPECT_TRUE(WaitFor([&] { return client->Events().Active() && !client->NeedToRegister(); }));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Channels, SessionTest,
    testing::Values(SessionCase{Kind::HTTP, false}, SessionCase{Kind::TCP, false},
                    SessionCase{Kind::SuperTCP, false}, SessionCase{Kind::HTTP, true},
                    SessionCase{Kind::TCP, true}, SessionCase{Kind::SuperTCP, true}),
    CaseName);
