// A practice that keeps faxing while an update kills the updater at the same step of every
// attempt: the installed programs (CVFaxClient, CVFaxClientUpd, the fax simulator as "Fax") under
// the local service manager, the update offered by the stand-in server and taken at the client's
// registration, faxes queued at a steady pace until the updater has ended. Between attempts the
// update is rolled back and the client works on the old version; after the last attempt the update
// is refused and the client stays on the old version. No fax is lost or dialled twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <set>

#include <signal.h>

#include <fstream>
#include <optional>

#include "Practice.h"
#include "foundation/uKIVODigest.h"
#include "platform/LocalServiceManager.h"

using namespace kivo;
using namespace kivo::e2etest;

using testsupport::ReadFile;
using testsupport::Scaled;
using testsupport::WaitFor;

namespace {

constexpr int kAttempts = 3;

std::string FaxID(const std::string& call) {
  return call.substr(0, call.find('\t'));
}

std::set<std::string> Dialled(const std::vector<std::string>& calls) {
  std::set<std::string> ids;
  for (const auto& call : calls) ids.insert(FaxID(call));
  return ids;
}

// A new build of the client and its manifest in `folder`, as the server offers an update; the
// manifest's text.
std::string StageNewBuild(const fs::path& folder, const std::string& oldClient,
                          const std::string& version) {
  fs::create_directories(folder);
  testsupport::WriteFile(folder / "CVFaxClient", oldClient + "\nanother build\n");
  fs::permissions(folder / "CVFaxClient", fs::perms(0755));
  const std::string manifest =
      "<?xml version=\"1.0\"?>\n<ManifestData><Version>1</Version><AppVersion>" + version +
      "</AppVersion>\n"
      "<StopServices><ServiceName>CVFaxClient</ServiceName></StopServices>\n"
      "<RestartServices><ServiceName>CVFaxClient</ServiceName></RestartServices>\n"
      "</ManifestData>\n";
  testsupport::WriteFile(folder / "manifest.xml", manifest);
  fs::permissions(folder / "manifest.xml", fs::perms(0644));
  return manifest;
}

class UpdateKilledWhileFaxing : public Practice {};

TEST_F(UpdateKilledWhileFaxing, TheFaxesGoOutBetweenAttemptsAndAfterTheRefusal) {
  SetUpPractice({"TCP", "tcp", false}, {});
  const fs::path app = dir / "app";
  const std::string oldClient = ReadFile(App());
  const std::string oldManifest = ReadFile(app / "manifest.xml");

  // A new build of the client and its manifest; every attempt dies right after the new build
  // has been copied over the running one's file.
  const std::string manifest = StageNewBuild(dir / "update", oldClient, "99.0.0.1");

  // The updater inherits these from the client, which the local service manager started with the
  // environment of cvfax-svc.
  const auto pause = Scaled(std::chrono::seconds(3));
  const auto limit = Scaled(std::chrono::seconds(20));
  env_.insert(env_.end(),
              {"CVFAX_CLIENT_TICK_MS=100", "CVFAX_UPDATE_ATTEMPTS=" + std::to_string(kAttempts),
               "CVFAX_UPDATE_PAUSE_MS=" + std::to_string(pause.count()),
               "CVFAX_UPDATE_ATTEMPT_LIMIT_MS=" + std::to_string(limit.count()),
               "CVFAX_UPDATE_ROLLBACK_LIMIT_MS=" + std::to_string(limit.count()),
               "CVFAX_UPDATE_FAULT_AT=copied CVFaxClient", "CVFAX_UPDATE_FAULT=kill"});
  const auto offered = server_->Command("offer product " + (dir / "update").string());
  ASSERT_EQ(offered.size(), 1u);
  ASSERT_EQ(offered[0].rfind("offered product update ", 0), 0u) << offered[0];

  std::vector<std::string> queued;  // fax IDs, in order
  const auto queue = [&] {
    const auto reply = server_->Command("queue 262-1234 " + Letter().string());
    ASSERT_EQ(reply.size(), 1u);
    ASSERT_EQ(reply[0].rfind("queued FAX", 0), 0u) << reply[0];
    queued.push_back(reply[0].substr(7));
  };
  queue();
  Must({(app / "CVFaxClientUpd").string(), "/INSTALL", "/SILENT"});
  Must({svc_, "start", "CVFaxClient"});

  // A fax every quarter of a pause until the updater has ended with the update refused.
  const fs::path record = app / "$APPUPDATE$.refused";
  const auto updaterEnded = [&] {
    return fs::exists(record) &&
           Run({svc_, "status", "CVFaxClientUpd"}).Output.find("\tstopped") != std::string::npos;
  };
  const auto started = std::chrono::steady_clock::now();
  auto next = started + pause / 4;
  ASSERT_TRUE(WaitFor(
      [&] {
        if (std::chrono::steady_clock::now() >= next) {
          queue();
          next += pause / 4;
        }
        return updaterEnded();
      },
      (kAttempts - 1) * pause + kLimit))
      << ClientOutput() << "--- AUTOUPDATE.LOG\n"
      << (fs::exists(app / "AUTOUPDATE.LOG") ? ReadFile(app / "AUTOUPDATE.LOG") : "");
  const auto during = queued.size();
  const auto dialledDuring = Dialled(Calls()).size();
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << dialledDuring << " of " << during << " faxes dialled during a run of " << kAttempts
            << " killed attempts (" << seconds << " s)\n";
  RecordProperty("DialledDuringTheRun", static_cast<int>(dialledDuring));
  RecordProperty("QueuedDuringTheRun", static_cast<int>(during));
  // Most of them: the client stops only while an attempt runs, which is short beside the pauses.
  EXPECT_GT(2 * dialledDuring, during) << ClientOutput();

  {
    SCOPED_TRACE("the update refused, the old version in place");
    const std::string text = ReadFile(record);
    EXPECT_EQ(text.rfind("Digest=" + kivo::foundation::Sha256Hex(manifest) + "\n", 0), 0u) << text;
    EXPECT_NE(text.find(std::to_string(kAttempts) + " times; it is refused"), std::string::npos)
        << text;
    EXPECT_EQ(ReadFile(App()), oldClient);
    EXPECT_EQ(ReadFile(app / "manifest.xml"), oldManifest);
    // The client sets the refused update aside and starts no updater for it again.
    EXPECT_TRUE(WaitFor([&] { return !fs::exists(app / "$APPUPDATE$"); }, kLimit));
    for (const char* left : {"$APPUPDATE$.journal", "$APPUPDATE$.backup"})
      EXPECT_FALSE(fs::exists(app / left)) << left;
  }

  // Every fax is sent and reported once, the ones queued during the run included.
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto c = Counts();
        return c.at("sent") + c.at("failed") == static_cast<int>(queued.size());
      },
      kLimit))
      << server_->Counts() << "\n"
      << ClientOutput();
  const auto c = Counts();
  EXPECT_EQ(c.at("sent"), static_cast<int>(queued.size()));
  EXPECT_EQ(c.at("queued") + c.at("handed-out"), 0);
  EXPECT_EQ(c.at("repeated-sent") + c.at("conflicting"), 0) << server_->Counts();
  const auto calls = Calls();
  EXPECT_EQ(calls.size(), queued.size()) << testing::PrintToString(calls);
  EXPECT_EQ(Dialled(calls), std::set<std::string>(queued.begin(), queued.end()));
  for (const auto& call : calls) EXPECT_NE(call.find("\tanswered"), std::string::npos) << call;

  const auto log = testsupport::Lines(ReadFile(app / "AUTOUPDATE.LOG"));
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) {
                            return l.find(" - Update attempt: ") != std::string::npos;
                          }),
            kAttempts);
  EXPECT_NE(Run({svc_, "status", "CVFaxClient"}).Output.find("\trunning"), std::string::npos);
}

// The updater's service stopped while its attempt hangs with the client stopped and the folder
// half-replaced: the stop ends in SIGKILL of the supervisor after the service manager's 30 s, and
// nothing of the update is left to the supervisor. The orphaned attempt ends itself at its own
// limit and rolls back, the run's guard brings the client back (and with the attempt killed too,
// the client's next updater rolls the journal back); the practice faxes again on the old version,
// the folder whole, every fax sent once.
class UpdateHungWhenItsServiceStops : public Practice, public testing::WithParamInterface<bool> {};

TEST_P(UpdateHungWhenItsServiceStops, TheClientFaxesAgainOnTheOldVersion) {
  const bool attemptKilledToo = GetParam();
  SetUpPractice({"TCP", "tcp", false}, {});
  const fs::path app = dir / "app";
  const std::string oldClient = ReadFile(App());
  const std::string oldManifest = ReadFile(app / "manifest.xml");
  StageNewBuild(dir / "update", oldClient, "99.0.0.2");
  // One attempt, whose limit (40 s) outlasts the service manager's 30 s for a stop: the next
  // updater the client starts finds the count at its limit and refuses the update.
  const auto attemptLimit = std::chrono::seconds(40);
  env_.insert(env_.end(),
              {"CVFAX_CLIENT_TICK_MS=100", "CVFAX_UPDATE_ATTEMPTS=1", "CVFAX_UPDATE_PAUSE_MS=1000",
               "CVFAX_UPDATE_ATTEMPT_LIMIT_MS=" +
                   std::to_string(std::chrono::milliseconds(attemptLimit).count()),
               "CVFAX_UPDATE_ROLLBACK_LIMIT_MS=20000", "CVFAX_UPDATE_GRACE_MS=2000",
               "CVFAX_UPDATE_FAULT_AT=copied CVFaxClient", "CVFAX_UPDATE_FAULT=hang"});
  ASSERT_EQ(server_->Command("offer product " + (dir / "update").string()).size(), 1u);

  std::vector<std::string> queued;
  const auto queue = [&] {
    const auto reply = server_->Command("queue 262-1234 " + Letter().string());
    ASSERT_EQ(reply.size(), 1u);
    ASSERT_EQ(reply[0].rfind("queued FAX", 0), 0u) << reply[0];
    queued.push_back(reply[0].substr(7));
  };
  Must({(app / "CVFaxClientUpd").string(), "/INSTALL", "/SILENT"});
  Must({svc_, "start", "CVFaxClient"});
  const auto running = [&](const char* name) {
    return Run({svc_, "status", name}).Output.find("\trunning") != std::string::npos;
  };
  // The attempt hangs with the new build copied in and the client stopped.
  // (Told by its size: a file this test holds open would be a file in use to the updater.)
  ASSERT_TRUE(WaitFor(
      [&] { return fs::file_size(App()) != oldClient.size() && !running("CVFaxClient"); }, kLimit))
      << ClientOutput();
  const auto hung = std::chrono::steady_clock::now();
  const auto status = kp::ReadLocalServiceStatus(dir / "services", "CVFaxClientUpd");
  ASSERT_TRUE(status && status->Pid > 0);
  if (attemptKilledToo) {
    pid_t attempt = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(e.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(text.substr(close + 2));
      std::string state;
      pid_t parent = 0, group = 0;
      fields >> state >> parent >> group;
      if (parent == status->Pid && group == status->Pid) attempt = std::stoi(name);
    }
    ASSERT_NE(attempt, 0);
    ASSERT_EQ(::kill(status->Pid, SIGKILL), 0);
    ASSERT_EQ(::kill(attempt, SIGKILL), 0);
  } else {
    // cvfax-svc stop waits for the stop and kills the supervisor after 30 s.
    Run({svc_, "stop", "CVFaxClientUpd"});
  }
  // Faxes queued while the client is down and after it is back.
  auto next = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> back;
  ASSERT_TRUE(WaitFor(
      [&] {
        if (std::chrono::steady_clock::now() >= next) {
          queue();
          next += std::chrono::seconds(2);
        }
        if (!back && running("CVFaxClient")) back = std::chrono::steady_clock::now();
        return back && fs::exists(app / "$APPUPDATE$.refused") && !running("CVFaxClientUpd") &&
               !fs::exists(app / "$APPUPDATE$");
      },
      attemptLimit + 2 * kLimit))
      << ClientOutput() << "--- AUTOUPDATE.LOG\n"
      << (fs::exists(app / "AUTOUPDATE.LOG") ? ReadFile(app / "AUTOUPDATE.LOG") : "");
  std::cout << "the client was back " << std::chrono::duration<double>(*back - hung).count()
            << " s after the attempt hung\n";
  EXPECT_EQ(ReadFile(App()), oldClient);
  EXPECT_EQ(ReadFile(app / "manifest.xml"), oldManifest);
  for (const char* left : {"$APPUPDATE$.journal", "$APPUPDATE$.backup"})
    EXPECT_FALSE(fs::exists(app / left)) << left;
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto c = Counts();
        return c.at("sent") + c.at("failed") == static_cast<int>(queued.size());
      },
      kLimit))
      << server_->Counts() << "\n"
      << ClientOutput();
  const auto c = Counts();
  EXPECT_EQ(c.at("sent"), static_cast<int>(queued.size()));
  EXPECT_EQ(c.at("repeated-sent") + c.at("conflicting"), 0) << server_->Counts();
  EXPECT_EQ(Dialled(Calls()), std::set<std::string>(queued.begin(), queued.end()));
  std::cout << c.at("sent") << " of " << queued.size() << " faxes sent\n";
  EXPECT_TRUE(running("CVFaxClient"));
}

INSTANTIATE_TEST_SUITE_P(StoppedOrKilledWithItsAttempt, UpdateHungWhenItsServiceStops,
                         testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("SupervisorAndAttemptKilled")
                                             : std::string("ServiceStopped");
                         });

}  // namespace
