// The fax simulator: number rules, redialling, the line and the pause, the inbox, and the daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "FaxTestImages.h"
#include "common/TestSupport.h"
#include "faxsimd/FaxSimulator.h"
#include "platform/ChildProcess.h"
#include "platform/FaxSpool.h"
#include "platform/LocalServiceManager.h"

using namespace kivo;

// The test process's environment, handed to posix_spawn so the daemon sees the same variables.
extern char** environ;

using namespace kivo::platform;
namespace fs = std::filesystem;

namespace {

// Each test gets a spool installed under its own temporary folder, a two-page TIFF to send, and a
// service client connected to that spool.
class FaxSimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TSpoolConfig c;
    // Two retries allow three dial attempts in all before a busy job ends as RETRIES_EXCEEDED.
    c.Retries = 2;
    TFaxSpool::Install(Root(), c);
    faxtest::WriteTiff(dir / "two.tif", {faxtest::TPage{}, faxtest::TPage{}});
    server = IFaxService::Create(TFaxApiLevel::Accounts, {Root(), ""});
    server->Connect("");
  }
  fs::path Root() const { return dir.path() / "spool"; }
  // Submits the two-page TIFF to one recipient. The number doubles as the document name so the
  // archive record can be matched, and at(0) throws if no job id comes back.
  std::string Submit(const std::string& number) {
    TFaxDocument d;
    d.Body = dir / "two.tif";
    d.DocumentName = number;
    d.Recipients.push_back({number, ""});
    return server->ConnectedSubmit(d).at(0);
  }
  // Reads the job record from outqueue; {0, -1} means the record is gone, as it is after the job
  // is archived.
  std::pair<std::uint32_t, int> StatusOf(const std::string& id) {
    auto r = TFaxSpool::ReadRecord(Root() / "outqueue" / (id + ".job"));
    if (!r) return {0, -1};
    return {static_cast<std::uint32_t>(RecordInt(*r, "status")),
            static_cast<int>(RecordInt(*r, "extended-status"))};
  }
  // Counts the .msg records in the given folder of every account.
  std::size_t Archived(const char* kind) {
    std::size_t n = 0;
    for (const auto& a : TFaxSpool(Root()).Accounts())
      n += TFaxSpool::List(Root() / "accounts" / a / kind, ".msg").size();
    return n;
  }
  testsupport::TempDir dir;
  std::unique_ptr<IFaxService> server;
};

}  // namespace

// Punctuation does not stop a match: "(316) 555-0008" is busy, as 5550008 is in the redial test. A
// number with no digit at all is a bad address, and 008 and 5550012 dial through with outcome 0.
TEST(FaxSimulatorRules, NumbersChooseTheOutcome) {
  const std::vector<std::pair<std::string, int>> cases = {{"93162621234", 0},
                                                          {"(316) 555-0008", fjesBUSY},
                                                          {"5550009", fjesNO_ANSWER},
                                                          {"5550010", fjesBAD_ADDRESS},
                                                          {"5550011", fjesNO_DIAL_TONE},
                                                          {"5550007", fjesLINE_UNAVAILABLE},
                                                          {"5550012", 0},
                                                          {"---", fjesBAD_ADDRESS},
                                                          {"", fjesBAD_ADDRESS},
                                                          {"008", 0}};
  for (const auto& [number, outcome] : cases)
    EXPECT_EQ(TFaxSimulator::DialOutcome(number), outcome) << number;
}

TEST_F(FaxSimulatorTest, SendingWalksThroughTheStatesToTheArchive) {
  const std::string id = Submit("5551234");
  TFaxSimulator sim(Root());
  const std::vector<std::pair<std::uint32_t, int>> states = {{fjsINPROGRESS, fjesDIALING},
                                                             {fjsINPROGRESS, fjesTRANSMITTING},
                                                             {fjsINPROGRESS, fjesTRANSMITTING},
                                                             {fjsCOMPLETED, fjesCALL_COMPLETED}};
  // Each Step moves the job one state on: dialling, two transmitting states, then completed.
  for (const auto& want : states) {
    ASSERT_TRUE(sim.Step());
    EXPECT_EQ(StatusOf(id), want);
  }
  // A fifth Step takes the completed job out of the queue into the system account's outarchive;
  // after that Step finds no work and returns false.
  ASSERT_TRUE(sim.Step());
  EXPECT_EQ(StatusOf(id).second, -1);  // gone from the queue
  EXPECT_EQ(Archived("outarchive"), 1u);
  auto msg = *TFaxSpool::ReadRecord(Root() / "accounts/system/outarchive" / (id + ".msg"));
  EXPECT_EQ(msg["document"], "5551234");
  EXPECT_EQ(msg["pages"], "2");
  EXPECT_FALSE(sim.Step());
}

TEST_F(FaxSimulatorTest, RedialsWhileRetriesAreLeftAndNeverForABadAddress) {
  // Two jobs at once: the busy number is followed state by state, and the bad address is checked
  // only at the end.
  const std::string busy = Submit("5550008");
  const std::string bad = Submit("5550010");
  TFaxSimulator sim(Root());
  std::vector<std::pair<std::uint32_t, int>> seen;
  for (int i = 0; i < 6; ++i) {
    sim.Step();
    seen.push_back(StatusOf(busy));
  }
  // With two retries the busy job dials three times, resting in RETRYING between tries.
  const std::vector<std::pair<std::uint32_t, int>> want = {
      {fjsINPROGRESS, fjesDIALING}, {fjsRETRYING, fjesBUSY},      {fjsINPROGRESS, fjesDIALING},
      {fjsRETRYING, fjesBUSY},      {fjsINPROGRESS, fjesDIALING}, {fjsRETRIES_EXCEEDED, fjesBUSY}};
  EXPECT_EQ(seen, want);
  sim.RunUntilIdle();
  // A bad address ends as FAILED, not RETRYING, even though retries were configured.
  EXPECT_EQ(StatusOf(bad), (std::pair<std::uint32_t, int>{fjsFAILED, fjesBAD_ADDRESS}));
}

TEST_F(FaxSimulatorTest, PausedQueueHoldsAndLineOffMarksJobsNoLine) {
  const std::string id = Submit("5551234");
  TFaxSimulator sim(Root());
  // While paused, Step does nothing and returns false, and the job stays pending.
  sim.SetPaused(true);
  EXPECT_FALSE(sim.Step());
  EXPECT_EQ(StatusOf(id).first, fjsPENDING);
  sim.SetPaused(false);
  // With the line off, the job is marked NOLINE and is not picked up again until the line returns.
  sim.SetLine(false);
  EXPECT_TRUE(sim.Step());
  EXPECT_EQ(StatusOf(id), (std::pair<std::uint32_t, int>{fjsNOLINE, fjesLINE_UNAVAILABLE}));
  EXPECT_FALSE(sim.Step());
  sim.SetLine(true);
  sim.RunUntilIdle();
  EXPECT_EQ(Archived("outarchive"), 1u);
}

TEST_F(FaxSimulatorTest, InboxFilesAreReceivedThroughTheIncomingQueue) {
  // One readable two-page fax from TSID 5551234 and one file that is not a TIFF are both dropped
  // into the inbox.
  TFaxSimulator::DropIncoming(Root(), dir / "two.tif", "5551234", "");
  testsupport::WriteFile(dir / "junk.tif", "not a tiff");
  TFaxSimulator::DropIncoming(Root(), dir / "junk.tif", "", "");
  TFaxSimulator sim(Root());
  // After one Step exactly one incoming message is in the queue, in the receiving state.
  sim.Step();
  auto& activity = server->Activity();
  activity.Refresh();
  EXPECT_EQ(activity.IncomingMessages(), 1);
  EXPECT_EQ(server->Folders().IncomingQueue().GetJobs()->Item(1).ExtendedStatusCode(),
            fjesRECEIVING);
  sim.RunUntilIdle();
  auto it = server->Folders().IncomingArchive().GetMessages(100);
  it->MoveFirst();
  auto first = it->Message();
  EXPECT_EQ(first->TSID(), "5551234");
  EXPECT_EQ(first->Pages(), 2);
  it->MoveNext();
  EXPECT_EQ(it->Message()->Pages(), 0);  // damaged faxes arrive too; the client must cope
  // No .tif or .meta file is left in the inbox once both faxes are taken in.
  EXPECT_TRUE(TFaxSpool::List(Root() / "inbox", ".tif").empty());
  EXPECT_TRUE(TFaxSpool::List(Root() / "inbox", ".meta").empty());
}

// A received file that cannot be looked at (a link to itself stands for a failing disk) stops its
// take-in with the reason; it is not taken in as a fax of size 0.
TEST_F(FaxSimulatorTest, AReceivedFileThatCannotBeLookedAtIsNotTakenIn) {
  // A link whose target is its own name: following it loops, so the file's details cannot be read.
  const fs::path drop = Root() / "inbox" / "00000000000000000001-000000-1.tif";
  fs::create_symlink(drop.filename(), drop);
  TFaxSimulator sim(Root());
  try {
    sim.Step();
    ADD_FAILURE() << "taken in";
  } catch (const std::exception& e) {
    // The error must name the file that failed.
    EXPECT_NE(std::string(e.what()).find(drop.string()), std::string::npos) << e.what();
  }
  // Nothing moved: the link stays in the inbox and no incoming job was made.
  EXPECT_TRUE(fs::is_symlink(drop));
  EXPECT_TRUE(TFaxSpool::List(Root() / "inqueue", ".job").empty());
}

// Runs the built daemon as a separate process polling the spool every 20; SIGTERM must end it with
// exit code 0.
TEST_F(FaxSimulatorTest, DaemonByHandSendsAndEndsOnSigterm) {
  const std::string id = Submit("5551234");
  const std::string bin = CVFAX_BINARY_DIR "/tools/faxsimd/cvfax-faxsimd";
  const std::string spool = Root().string();
  std::vector<char*> argv = {const_cast<char*>(bin.c_str()),   const_cast<char*>("--spool"),
                             const_cast<char*>(spool.c_str()), const_cast<char*>("--interval"),
                             const_cast<char*>("20"),          nullptr};
  pid_t pid = 0;
  // posix_spawn returns 0 on success and an error number otherwise.
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  EXPECT_TRUE(testsupport::WaitFor([&] { return Archived("outarchive") == 1; }));
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // WIFEXITED is false when the process died from the signal, so this requires the daemon to catch
  // SIGTERM and exit normally.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The environment selects the local service manager, with its state under the test folder. The
// binary's /INSTALL registers the automatically started Fax service, which is then started, must
// send the job, and stops when asked.
TEST_F(FaxSimulatorTest, RegisteredAsTheFaxServiceItWorksUnderTheServiceManager) {
  namespace kp = kivo::platform;
  const fs::path state = dir / "services";
  setenv("CVFAX_SERVICE_MANAGER", "local", 1);
  setenv("CVFAX_SERVICE_DIR", state.c_str(), 1);
  const std::string bin = CVFAX_BINARY_DIR "/tools/faxsimd/cvfax-faxsimd";
  auto installed = kp::RunAndCapture(
      {bin, "--spool", Root().string(), "--interval", "20", "/INSTALL", "/SILENT"});
  ASSERT_EQ(installed.ExitCode, 0) << installed.Errors;
  kp::TLocalServiceManager manager(state);
  // Registration reads what the install wrote into the manager's state folder.
  auto reg = manager.Registration("Fax");
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->StartType, kp::TServiceStartType::Automatic);

  // Submitted before the service starts, so only the started process can send it.
  const std::string id = Submit("5551234");
  ASSERT_TRUE(manager.Start("Fax").Accepted);
  EXPECT_TRUE(testsupport::WaitFor([&] { return Archived("outarchive") == 1; }));
  manager.Stop("Fax");
  EXPECT_TRUE(testsupport::WaitFor([&] {
    // A missing status counts as a default TServiceStatus while waiting for Stopped.
    return manager.Query("Fax").value_or(kp::TServiceStatus{}).State() ==
           kp::TServiceState::Stopped;
  }));
  // Cleared so that later tests in this process do not pick up the local manager.
  unsetenv("CVFAX_SERVICE_MANAGER");
  unsetenv("CVFAX_SERVICE_DIR");
}
