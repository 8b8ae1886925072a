// Die here, restart: the fax legs run as a process of their own (cvfax-roadrun) that kills
// itself at one step boundary (a crash point of the debug build) and is then started again. At
// the end every fax is reported exactly once, none is dialled twice, nothing is left in the fax
// service's queue, archives or the client's temporary folder; a report repeats only where the
// process died between the server's answer and the journal entry.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "FaxTestImages.h"
#include "RoadRig.h"
#include "common/TestSupport.h"
#include "faxserver/uFaxServer.h"
#include "faxsimd/FaxSimulator.h"
#include "foundation/uKIVOCompression.h"
#include "platform/ChildProcess.h"
#include "platform/FaxSpool.h"

using namespace kivo;
using namespace kivo::interfaces;
using namespace kivo::foundation;
using namespace kivo::platform;

#ifdef CVFAX_CRASH_POINTS

using namespace roadtest;
using kivo::faxserver::TFaxServer;
using kivo::faxserver::TFaxServerOptions;
using kivo::faxserver::TKnownClient;
namespace fs = std::filesystem;

namespace {

// Which fax a case sets up: Sent and Busy queue a fax on the server for different numbers, and the
// Busy case's report is expected to be unsuccessful; Received drops an incoming fax into the
// spool.
enum class TFax { Sent, Busy, Received };

// One crash window: Name names the case, CrashAt is handed to the first child run as
// CVFAX_CRASH_AT, and Fax picks which fax goes through.
struct TWindow {
  const char* Name;
  const char* CrashAt;
  TFax Fax;
  bool ReportMayRepeat;  // died between the server's answer and the journal entry
};

// Lets gtest print a parameter by its Name in failure messages and test listings instead of as raw
// bytes.
void PrintTo(const TWindow& w, std::ostream* os) {
  *os << w.Name;
}

// The server runs inside the test process with one known client, and a freshly installed spool is
// stepped by a simulator also held here; the roadrun child reaches the server over its TCP port,
// and only one child at a time is tracked in child_.
class CrashWindow : public testing::TestWithParam<TWindow> {
 protected:
  void SetUp() override {
    RegisterUnitsOnce();
    TFaxServerOptions options;
    options.HTTPPort = -1;
    options.SuperTCPPort = -1;
    server_ = std::make_unique<TFaxServer>(options);
    TKnownClient known;
    known.FaxClientID = kClientID;
    known.Password = kPassword;
    known.DatabaseName = kDatabase;
    known.Profile.LocalAreaCode = "316";
    known.Profile.LocalPrefixes = "262";
    server_->AddClient(known);
    server_->Start();
    // The spool must exist before the simulator is built on it in the next step.
    kivo::platform::TFaxSpool::Install(dir_ / "spool", {});
    sim_ = std::make_unique<TFaxSimulator>(dir_ / "spool");
  }
  void TearDown() override { Stop(); }

  // Launches roadrun against this server's port, spool and state folder; a failed spawn is
  // reported with its error code and leaves child_ at -1.
  pid_t Start(const std::string& crashAt) {
    kivo::platform::TSpawnOptions o;
    o.Argv = {CVFAX_ROADRUN,
              "--port",
              std::to_string(server_->TCPPort()),
              "--spool",
              (dir_ / "spool").string(),
              "--state",
              (dir_ / "state").string()};
    o.Env = {"CVFAX_CRASH_AT=" + crashAt};
    o.OutputFile = dir_ / "roadrun.out";
    int error = 0;
    const auto pid = kivo::platform::Spawn(o, error);
    EXPECT_TRUE(pid) << error;
    child_ = pid.value_or(-1);
    return child_;
  }
  // Steps the fax service while waiting; true when the child ended by SIGKILL (its crash point).
  bool WaitForCrash() {
    int status = 0;
    const bool ended = testsupport::WaitFor([&] {
      sim_->Step();
      return ::waitpid(child_, &status, WNOHANG) == child_;
    });
    // child_ is cleared only once the child has been reaped, so Stop never signals a pid that may
    // already belong to another process.
    if (ended) child_ = -1;
    // Ending by exit or by any other signal counts as not having reached the crash point.
    return ended && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
  // Nothing else drives the fax service, so the simulator is stepped on every poll while waiting.
  bool WaitWhileStepping(const std::function<bool()>& done) {
    return testsupport::WaitFor([&] {
      sim_->Step();
      return done();
    });
  }
  // Safe to call twice: it returns at once once child_ is -1, as after WaitForCrash or an earlier
  // Stop.
  void Stop() {
    if (child_ <= 0) return;
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
    child_ = -1;
  }
  // Counts queued jobs in both directions plus messages in every archive folder; 0 means the fax
  // went all the way through and its archive entry was removed as well.
  std::size_t Left() const {
    kivo::platform::TFaxSpool spool(dir_ / "spool");
    std::size_t n = kivo::platform::TFaxSpool::List(spool.OutQueueDir(), ".job").size() +
                    kivo::platform::TFaxSpool::List(spool.InQueueDir(), ".job").size();
    for (auto kind :
         {kivo::platform::TArchiveKind::Incoming, kivo::platform::TArchiveKind::Outgoing})
      for (const auto& d : spool.AllArchiveDirs(kind))
        n += kivo::platform::TFaxSpool::List(d, ".msg").size();
    return n;
  }
  // One line per call the simulator made, so a fax dialled twice shows up as two lines.
  std::vector<std::string> Dialled() const {
    std::vector<std::string> calls;
    std::ifstream log(TFaxSimulator::CallLogPath(dir_ / "spool"));
    for (std::string line; std::getline(log, line);) calls.push_back(line);
    return calls;
  }

  testsupport::TempDir dir_;
  std::unique_ptr<TFaxServer> server_;
  std::unique_ptr<TFaxSimulator> sim_;
  pid_t child_ = -1;
};

// First run dies at CrashAt, the second runs without a crash point until the single fax is
// reported and the spool is empty, then further ticks must change nothing.
TEST_P(CrashWindow, DieHereRestartNothingLostNothingTwice) {
  const TWindow& w = GetParam();
  const fs::path tiff = dir_ / "fax.tif";
  faxtest::WriteTiff(tiff, {faxtest::TPage{}});
  std::string faxID;
  if (w.Fax == TFax::Received)
    TFaxSimulator::DropIncoming(dir_ / "spool", tiff, "5551234", "");
  else
    faxID = server_->QueueFax(w.Fax == TFax::Busy ? "262-0008" : "262-1234",
                              testsupport::ReadFile(tiff));

  Start(w.CrashAt);
  // On failure the message shows the child's output and the server's calls counted by
  // operation=outcome, to show how far the run got.
  ASSERT_TRUE(WaitForCrash()) << "no death at " << w.CrashAt << "\n"
                              << testsupport::ReadFile(dir_ / "roadrun.out") << "\ncalls "
                              << server_->Journal().size() << " " << [&] {
                                   std::map<std::string, int> ops;
                                   for (const auto& e : server_->Journal())
                                     ++ops[e.Operation + "=" + e.Outcome];
                                   return testing::PrintToString(ops);
                                 }();
  Start("");
  // Finished when the one fax has been reported in its direction and nothing is left in the queues
  // or archives.
  const auto done = [&] {
    if (w.Fax == TFax::Received) return server_->ReceivedFaxes().size() == 1 && Left() == 0;
    return server_->SentFaxes().size() == 1 && Left() == 0;
  };
  ASSERT_TRUE(WaitWhileStepping(done)) << testsupport::ReadFile(dir_ / "roadrun.out");
  // Some more ticks: nothing further may happen.
  const std::size_t calls = server_->Journal().size();
  // Twenty more server calls give a late duplicate report or dial the chance to appear before the
  // counts are checked.
  ASSERT_TRUE(WaitWhileStepping([&] { return server_->Journal().size() >= calls + 20; }));
  Stop();

  const auto counts = server_->ReportCounts();
  EXPECT_EQ(counts.ConflictingSent, 0u);
  // Repeated reports are tolerated only where the child died after the server accepted the report
  // but before the journal recorded it.
  if (!w.ReportMayRepeat) {
    EXPECT_EQ(counts.RepeatedSent, 0u);
    EXPECT_EQ(counts.RepeatedReceived, 0u);
  }
  EXPECT_EQ(Left(), 0u);
  // The restarted client must have cleaned up every temporary file the killed run left behind.
  EXPECT_TRUE(fs::is_empty(dir_ / "state" / "tmp"));
  if (w.Fax == TFax::Received) {
    ASSERT_EQ(server_->ReceivedFaxes().size(), 1u);
    // The uploaded file arrives compressed; after decompressing, it must match the dropped TIFF
    // byte for byte.
    TMemoryStream zip(server_->ReceivedFaxes()[0].File), out;
    TKIVOCompression().DecompressStream(&zip, &out, 1);
    EXPECT_EQ(out.AsStringView(), testsupport::ReadFile(tiff));
    EXPECT_TRUE(server_->SentFaxes().empty());
  } else {
    ASSERT_EQ(server_->SentFaxes().size(), 1u);
    EXPECT_EQ(server_->SentFaxes()[0].FaxID, faxID);
    // Sent expects a successful report and Busy an unsuccessful one, each carrying the error code
    // and message on failure.
    EXPECT_EQ(server_->SentFaxes()[0].Successful, w.Fax == TFax::Sent)
        << server_->SentFaxes()[0].ErrorCode << " " << server_->SentFaxes()[0].ErrorMsg;
    const auto dialled = Dialled();
    ASSERT_EQ(dialled.size(), 1u) << testing::PrintToString(dialled);
    EXPECT_NE(dialled[0].find(faxID + "\t"), std::string::npos);
    // No fax may remain counted by the server as handed out and never reported.
    EXPECT_EQ(server_->HandedOutFaxCount(), 0u);
  }
}

// after-sentfax and after-reported each appear twice, once for a sent fax and once for a busy one,
// because a failed send takes a different road at those points.
INSTANTIATE_TEST_SUITE_P(
    Table, CrashWindow,
    testing::Values(
        TWindow{"AfterCheckForOutgoingReply", "after-checkforoutgoing", TFax::Sent, false},
        TWindow{"AfterFetchJournaled", "after-fetched", TFax::Sent, false},
        TWindow{"MidDownload", "mid-download", TFax::Sent, false},
        TWindow{"AfterDownload", "after-download", TFax::Sent, false},
        TWindow{"BeforeSubmit", "before-submit", TFax::Sent, false},
        TWindow{"AfterSubmitBeforeJournal", "after-submit", TFax::Sent, false},
        TWindow{"AfterSubmitJournaled", "after-submitted", TFax::Sent, false},
        TWindow{"AfterSentFaxBeforeJournal", "after-sentfax", TFax::Sent, true},
        TWindow{"AfterReportedBeforeDelete", "after-reported", TFax::Sent, false},
        TWindow{"BusyAfterSentFaxBeforeJournal", "after-sentfax", TFax::Busy, true},
        TWindow{"BusyAfterReportedBeforeCancel", "after-reported", TFax::Busy, false},
        TWindow{"AfterUploadBeforeJournal", "after-upload", TFax::Received, false},
        TWindow{"AfterUploadJournaled", "after-upload-journaled", TFax::Received, false},
        TWindow{"AfterReceivedFaxBeforeJournal", "after-receivedfax", TFax::Received, true},
        TWindow{"AfterReceivedReportedBeforeDelete", "after-received-reported", TFax::Received,
                false}),
    [](const testing::TestParamInfo<TWindow>& i) { return std::string(i.param.Name); });

}  // namespace

#endif  // CVFAX_CRASH_POINTS
