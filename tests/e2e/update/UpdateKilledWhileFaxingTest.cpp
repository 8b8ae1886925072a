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

#include "Practice.h"
#include "foundation/uKIVODigest.h"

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

class UpdateKilledWhileFaxing : public Practice {};

TEST_F(UpdateKilledWhileFaxing, TheFaxesGoOutBetweenAttemptsAndAfterTheRefusal) {
  SetUpPractice({"TCP", "tcp", false}, {});
  const fs::path app = dir / "app";
  const std::string oldClient = ReadFile(App());
  const std::string oldManifest = ReadFile(app / "manifest.xml");

  // A new build of the client and its manifest; every attempt dies right after the new build
  // has been copied over the running one's file.
  fs::create_directories(dir / "update");
  testsupport::WriteFile(dir / "update" / "CVFaxClient", oldClient + "\nanother build\n");
  fs::permissions(dir / "update" / "CVFaxClient", fs::perms(0755));
  const std::string manifest =
      "<?xml version=\"1.0\"?>\n<ManifestData><Version>1</Version>"
      "<AppVersion>99.0.0.1</AppVersion>\n"
      "<StopServices><ServiceName>CVFaxClient</ServiceName></StopServices>\n"
      "<RestartServices><ServiceName>CVFaxClient</ServiceName></RestartServices>\n"
      "</ManifestData>\n";
  testsupport::WriteFile(dir / "update" / "manifest.xml", manifest);
  fs::permissions(dir / "update" / "manifest.xml", fs::perms(0644));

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

}  // namespace
