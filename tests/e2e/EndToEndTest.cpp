// The fax client end to end, every part a real process on 127.0.0.1 in a temporary folder:
// cvfax-server with a state folder, and a program folder filled by the install step (cmake
// --install) as a technician fills one: the fax simulator installed as the service "Fax", and
// CVFaxClient installed and started by the local service manager, its SETTINGS.XML written by
// cvfax-settings. Faxes to a good, a busy and an invalid number and one received fax must end as
// exactly these records at the server, and nothing else; the stopped service unregisters.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "Practice.h"
#include "common/ZipFiles.h"

using namespace kivo;

using testsupport::Lines;
using testsupport::WaitFor;

namespace {

using namespace kivo::e2etest;

const std::string kRemoteID = "+1 555 0100";

// The one entry "data.dat" of a fax archive, read with libzip itself.
std::string Unzip(const std::string& archive) {
  const auto entries = testsupport::ReadZip(archive);
  if (!entries) return "(not a ZIP archive)";
  if (entries->size() != 1) return "(not one entry)";
  const auto data = entries->find("data.dat");
  return data == entries->end() ? "(no data.dat)" : data->second.Content;
}

class EndToEnd : public Practice, public testing::WithParamInterface<TRoute> {
 protected:
  void SetUp() override {
    const std::string letter = Letter().string();
    SetUpPractice(GetParam(), {"262-1234=" + letter, "262-0008=" + letter, "262-12345=" + letter});
  }
};

TEST_P(EndToEnd, FaxesEachWayEndAsExactlyTheirServerRecords) {
  // The fax service holds the first fax until it has been looked at.
  Must({faxSim_, "--spool", Spool().string(), "--pause"});
  Must({svc_, "start", "CVFaxClient"});
  EXPECT_NE(Run({svc_, "status", "Fax"}).Output.find("running"), std::string::npos);
  Must({faxSim_, "--spool", Spool().string(), "--receive", (dir / "incoming.tif").string(),
        "--tsid", kRemoteID});

  ASSERT_TRUE(WaitFor([&] { return Jobs().size() == 1; }, kLimit)) << ClientOutput();
  {
    SCOPED_TRACE("the first fax as the fax service holds it");
    const auto job = kf::TFaxSpool::ReadRecord(Jobs()[0].RecordPath);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->at("document"), "FAX1");
    EXPECT_EQ(job->at("recipient"), "2621234");
    EXPECT_EQ(job->at("tsid"), "E2E");
    const auto info = faxtest::TiffInfo(fs::path(Jobs()[0].RecordPath).replace_extension(".tif"));
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].Compression, "CCITT Group 4");
    EXPECT_EQ(info[0].Width, 1728u);
    EXPECT_EQ(info[0].Height, 2255u);
    EXPECT_EQ(info[0].Resolution, "204, 196 pixels/inch");
    // A fax service with a fax in hand is asked for no other.
    const auto c = Counts();
    EXPECT_EQ(c.at("queued"), 2);
    EXPECT_EQ(c.at("handed-out"), 1);
  }
  Must({faxSim_, "--spool", Spool().string(), "--resume"});

  ASSERT_TRUE(WaitFor(
      [&] {
        const auto c = Counts();
        return c.at("sent") + c.at("failed") == 3 && c.at("received") == 1;
      },
      kLimit))
      << server_->Counts() << "\n"
      << ClientOutput();
  // The reports are in; the client then clears the fax service's archives and queue.
  ASSERT_TRUE(WaitFor([&] { return Jobs().empty() && Archived() == 0; }, kLimit)) << ClientOutput();
  // Nothing half-done at the fax service either: no fax arriving, none set aside.
  for (const char* folder : {"inbox", "inqueue", "quarantine"})
    EXPECT_TRUE(fs::is_empty(Spool() / folder)) << folder;

  auto sent = server_->Command("sent");
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{kClientID + " FAX1 sent 0 ",
                                            kClientID + " FAX2 failed 8 Failed: Busy",
                                            kClientID + " FAX3 failed -1 Not a valid fax number"}));
  EXPECT_EQ(server_->Counts(),
            "queued 0 handed-out 0 sent 1 failed 2 received 1 repeated-sent 0 conflicting 0 "
            "repeated-received 0");
  const auto received = server_->Command("received");
  ASSERT_EQ(received.size(), 1u);
  std::istringstream fields(received[0]);
  std::string clientID, fileID;
  fields >> clientID >> fileID;
  EXPECT_EQ(clientID, kClientID);
  EXPECT_NE(received[0].find(" from \"" + kRemoteID + "\" 1 page(s) "), std::string::npos)
      << received[0];
  EXPECT_EQ(Unzip(testsupport::ReadFile(dir / "server" / "received" / fileID)),
            testsupport::ReadFile(dir / "incoming.tif"));

  // Dialled: the good and the busy number, once each; the invalid one never.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"FAX1\t2621234\tanswered", "FAX2\t2620008\tbusy"}));

  {
    SCOPED_TRACE("the stop");
    Must({svc_, "stop", "CVFaxClient"});
    EXPECT_EQ(Run({svc_, "status", "CVFaxClient"}).Output, "CVFaxClient\tstopped\texit=0\n");
  }
  // Both services ran without a word on their output: what goes wrong is logged, and a
  // sanitizer's report would land here.
  for (const char* out : {"cvfaxclient.out", "fax.out"})
    EXPECT_EQ(testsupport::ReadFile(dir / "services" / out), "") << out;
  // The client's journal and temporary files are its own, in its program folder; the stop waited
  // for the last tick, which left no temporary file behind.
  EXPECT_TRUE(fs::exists(dir / "app" / "state" / "faxclient.journal"));
  EXPECT_TRUE(fs::is_empty(dir / "app" / "state" / "tmp")) << [&] {
    std::string names;
    for (const auto& e : fs::directory_iterator(dir / "app" / "state" / "tmp"))
      names += e.path().filename().string() + " " + std::to_string(fs::file_size(e.path())) + "\n";
    return names;
  }() << ClientOutput();
  // Every call the server saw was answered "ok" but the first: the first tick's StillAlive is
  // how a client without a session learns to register. One registration, three fax reports, one
  // received fax, one unregistration.
  std::map<std::string, int> ok;
  std::vector<std::string> failed;
  for (const auto& line : server_->Command("journal")) {
    std::istringstream in(line);
    std::string channel, client, names, outcome;
    in >> channel >> client >> names;
    EXPECT_EQ(channel, GetParam().Channel) << line;
    std::getline(in >> std::ws, outcome);
    const std::string op = names.substr(names.rfind('.') + 1);
    if (outcome == "ok")
      ++ok[op];
    else
      failed.push_back(line);
  }
  ASSERT_EQ(failed.size(), 1u) << testing::PrintToString(failed);
  EXPECT_NE(failed[0].find("FaxClientSvc.StillAlive EROSessionNotFound"), std::string::npos)
      << failed[0];
  EXPECT_EQ(ok["RegisterClient"], 1);
  // The installed manifest went with the update checks of the registration.
  EXPECT_EQ(ok["UpdateToServiceUpdater"], 1);
  EXPECT_EQ(ok["UpdateToProduct"], 1);
  EXPECT_EQ(ClientOutput().find("Manifest file not found."), std::string::npos);
  EXPECT_EQ(ok["SentFax"], 3);
  EXPECT_EQ(ok["ReceivedFax"], 1);
  EXPECT_EQ(ok["UnregisterClient"], 1);

  // What the server keeps across a restart holds the same records.
  EXPECT_EQ(server_->Quit(), 0);
  std::vector<std::string> kept;
  for (const auto& line : Lines(testsupport::ReadFile(dir / "server" / "state")))
    if (line.rfind("sent\t", 0) == 0 || line.rfind("recv\t", 0) == 0 ||
        line.rfind("queue\t", 0) == 0 || line.rfind("out\t", 0) == 0)
      kept.push_back(line);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{
                      "recv\t" + kClientID + "\t" + fileID + "\t" + kRemoteID + "\t0\t\t1",
                      "sent\t" + kClientID + "\tFAX1\t1\t0\t",
                      "sent\t" + kClientID + "\tFAX2\t0\t8\tFailed: Busy",
                      "sent\t" + kClientID + "\tFAX3\t0\t-1\tNot a valid fax number"}));
}

// The install step fills a program folder with the programs, the tools, the help page and the
// manifest of the installed version, and nothing else; installing again over it keeps the
// settings.
TEST(InstallStep, FillsTheProgramFolder) {
  testsupport::TempDir dir;
  const auto install = [&] {
    return kp::RunAndCapture(
        {CVFAX_CMAKE_COMMAND, "--install", CVFAX_BINARY_DIR, "--prefix", (dir / "app").string()});
  };
  const auto first = install();
  ASSERT_EQ(first.ExitCode, 0) << first.Output << first.Errors;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "app")) {
    const auto name = e.path().filename().string();
    names.push_back(name);
    const bool program = name.find('.') == std::string::npos;  // the modules are not run
    EXPECT_EQ(e.status().permissions() & fs::perms::all,
              program ? fs::perms(0755) : fs::perms(0644))
        << name;
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected{"CVFaxClient",   "CVFaxClientUpd", "cvfax-faxsimd",
                                    "cvfax-logview", "cvfax-settings", "cvfax-svc",
                                    "manifest.xml"};
  if (fs::exists(fs::path(CVFAX_BINARY_DIR) / "src" / "admin" / "program" / "CVFaxClientAdmin"))
    expected.insert(expected.end(), {"CVFaxClient.html", "CVFaxClientAdmin"});
  // Application mode's window, loaded from beside the program.
  expected.push_back("libCVFaxClientWindow.so");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);

  const std::string manifest = testsupport::ReadFile(dir / "app" / "manifest.xml");
  EXPECT_EQ(manifest.rfind("<?xml version=\"1.0\"?>\n<ManifestData>", 0), 0u) << manifest;
  EXPECT_NE(manifest.find("<Version>1</Version>"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("<AppVersion>" CVFAX_PROJECT_VERSION "</AppVersion>"), std::string::npos)
      << manifest;
  EXPECT_NE(manifest.find("<Updater>\n    <UpdateFile FileName=\"CVFaxClientUpd\">"),
            std::string::npos)
      << manifest;
  for (const char* file : {"CVFaxClient", "libCVFaxClientWindow.so", "cvfax-svc"})
    EXPECT_NE(manifest.find(std::string("<UpdateFile FileName=\"") + file + "\">"),
              std::string::npos)
        << file << "\n"
        << manifest;
  EXPECT_EQ(manifest.find("%INSTALL_TIME%"), std::string::npos) << manifest;

  // The installed tools run from the folder: the settings written there are kept by a new install.
  const auto settings = kp::RunAndCapture(
      {(dir / "app" / "cvfax-settings").string(), "--id", "INSTALLED0000000000000000000001"});
  ASSERT_EQ(settings.ExitCode, 0) << settings.Errors;
  ASSERT_EQ(install().ExitCode, 0);
  EXPECT_NE(testsupport::ReadFile(dir / "app" / "SETTINGS.XML").find("INSTALLED0000"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Routes, EndToEnd,
                         testing::Values(TRoute{"HTTP", "http", false}, TRoute{"TCP", "tcp", false},
                                         TRoute{"SuperTCP", "supertcp", true}),
                         [](const testing::TestParamInfo<TRoute>& info) {
                           return std::string(info.param.Channel) +
                                  (info.param.Sealed ? "Sealed" : "");
                         });

}  // namespace
