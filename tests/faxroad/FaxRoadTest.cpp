// The road of outgoing and received faxes: the fax legs against the stand-in server over TCP on
// 127.0.0.1, a real spool and the stepped simulator.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "FaxTestImages.h"
#include "RoadRig.h"
#include "common/TestSupport.h"
#include "faxserver/uFaxServer.h"
#include "faxsimd/FaxSimulator.h"
#include "foundation/uKIVOCompression.h"
#include "platform/FaxSpool.h"

using namespace kivo;
using namespace kivo::foundation;
using namespace kivo::platform;

using namespace roadtest;
using kivo::faxclient::TOutgoingState;
using kivo::faxserver::TChunkFault;
using kivo::faxserver::TFaxServer;
using kivo::faxserver::TFaxServerOptions;
using kivo::faxserver::TKnownClient;
namespace fs = std::filesystem;

namespace {

// Unpacks an archive made by TKIVOCompression with mode 1 and returns its single content as bytes.
// The tests use it to compare uploads byte for byte.
std::string Unzip(const std::string& zip) {
  TMemoryStream in(zip), out;
  TKIVOCompression().DecompressStream(&in, &out, 1);
  return std::string(out.AsStringView());
}

// A ZIP archive with one entry of another name than the fax document's "data.dat".
std::string ZipWithEntry(const fs::path& scratch, const std::string& entry,
                         const std::string& content) {
  // The archive is built on disk in the scratch folder and then read back whole; each call
  // overwrites "other.zip".
  TMemoryStream data(content);
  const fs::path zip = scratch / "other.zip";
  TKIVOCompression().GetCompressIntf(1)->AddStream(zip.string(), entry, &data);
  return testsupport::ReadFile(zip);
}

// Each test gets a fresh temp folder, a server on an ephemeral TCP port, one spool with its
// simulator, and a registered TRoadRig whose state folder is "state" under the temp folder.
class FaxRoad : public testing::Test {
 protected:
  void SetUp() override { StartServerAndRig({}); }
  // A server with these options (listeners other than TCP off) and a registered rig on it.
  void StartServerAndRig(TFaxServerOptions options) {
    // The rig goes before the server, so a restart never leaves a rig pointing at a server that
    // has already been destroyed.
    rig.reset();
    server.reset();
    // A port of -1 turns off the HTTP and SuperTCP listeners, so only TCPPort() is used.
    options.HTTPPort = -1;
    options.SuperTCPPort = -1;
    server = std::make_unique<TFaxServer>(options);
    TKnownClient known;
    known.FaxClientID = kClientID;
    known.Password = kPassword;
    known.DatabaseName = kDatabase;
    // This profile decides dialling. With area code 316, local prefixes 262 and 263, and dial
    // prefix 9, the test number "262-1234" is expected on the job as "92621234".
    known.Profile.StationID = "PRACTICE 1";
    known.Profile.LocalAreaCode = "316";
    known.Profile.LocalPrefixes = "262,263";
    known.Profile.DialPrefix = "9";
    server->AddClient(known);
    server->Start();
    // The spool and simulator are created only once per test, so a server restart keeps the queued
    // and archived faxes.
    if (!sim) {
      kivo::platform::TFaxSpool::Install(Spool(), {});
      sim = std::make_unique<TFaxSimulator>(Spool());
    }
    // The rig is built fresh and must register with the new server before any tick.
    rig = std::make_unique<TRoadRig>(server->TCPPort(), Spool(), dir / "state");
    ASSERT_TRUE(rig->Register());
  }
  fs::path Spool() const { return dir / "spool"; }
  // Writes the pages as a TIFF and returns its bytes, ready to queue. The default is one page of
  // default settings.
  std::string Tiff(std::vector<faxtest::TPage> pages = {faxtest::TPage{}}) {
    const fs::path p = dir / "page.tif";
    faxtest::WriteTiff(p, pages);
    return testsupport::ReadFile(p);
  }
  // Ticks, each followed by the fax service's work, until done or the ticks run out.
  void Run(
      int ticks, const std::function<bool()>& done = [] { return false; }) {
    // done is checked before each tick, so a test can stop as soon as the result it waits for
    // appears. Without done, all the ticks run.
    for (int i = 0; i < ticks && !done(); ++i) {
      rig->Tick();
      sim->RunUntilIdle();
    }
  }
  // Each call-log line has a leading field before the first tab, which is dropped. What is left is
  // FaxID, number and outcome, separated by tabs.
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    std::istringstream log(testsupport::ReadFile(TFaxSimulator::CallLogPath(Spool())));
    for (std::string line; std::getline(log, line);)
      calls.push_back(line.substr(line.find('\t') + 1));
    return calls;
  }
  // Counts the ".msg" records across every archive folder of this kind. A non-zero count means
  // faxes that are still waiting to be reported or uploaded.
  std::size_t InArchive(kivo::platform::TArchiveKind kind) const {
    std::size_t n = 0;
    for (const auto& d : kivo::platform::TFaxSpool(Spool()).AllArchiveDirs(kind))
      n += kivo::platform::TFaxSpool::List(d, ".msg").size();
    return n;
  }
  std::size_t Queued() const {
    return kivo::platform::TFaxSpool::List(Spool() / "outqueue", ".job").size();
  }
  // An empty tmp folder after a test shows that no leg left a working file behind.
  bool TempEmpty() const { return fs::is_empty(dir / "state" / "tmp"); }

  testsupport::TempDir dir;
  std::unique_ptr<TFaxServer> server;
  std::unique_ptr<TFaxSimulator> sim;
  std::unique_ptr<TRoadRig> rig;
};

TEST_F(FaxRoad, ALocalNumberIsDialledAsAFaxPageAndReportedSentOnce) {
  const std::string faxID = server->QueueFax("262-1234", Tiff({faxtest::LetterPage()}));
  // One tick fetches the fax and submits it to the spool; the simulator has not run yet, so the
  // job is still queued.
  rig->Tick();
  // Submitted: the fax service's copy is a Group 4 fax page named by the FaxID.
  const auto jobs = kivo::platform::TFaxSpool::List(Spool() / "outqueue", ".job");
  ASSERT_EQ(jobs.size(), 1u) << testing::PrintToString(rig->Errors);
  const auto job = *kivo::platform::TFaxSpool::ReadRecord(jobs[0].RecordPath);
  EXPECT_EQ(job.at("document"), faxID);
  EXPECT_EQ(job.at("recipient"), "92621234");
  EXPECT_EQ(job.at("tsid"), "PRACTICE 1");
  const auto info = faxtest::TiffInfo(fs::path(jobs[0].RecordPath).replace_extension(".tif"));
  ASSERT_EQ(info.size(), 1u);
  // The submitted page must be CCITT Group 4, 1728 pixels wide and 204 × 196 dpi, whatever the
  // queued TIFF looked like.
  EXPECT_EQ(info[0].Compression, "CCITT Group 4");
  EXPECT_EQ(info[0].Width, 1728u);
  EXPECT_EQ(info[0].Height, 2255u);
  EXPECT_EQ(info[0].Resolution, "204, 196 pixels/inch");
  EXPECT_TRUE(TempEmpty());

  // The simulator dials the job; the following ticks find it finished and report it to the server.
  sim->RunUntilIdle();
  Run(4);
  ASSERT_EQ(server->SentFaxes().size(), 1u);
  const auto sent = server->SentFaxes()[0];
  EXPECT_EQ(sent.FaxID, faxID);
  EXPECT_TRUE(sent.Successful);
  EXPECT_EQ(sent.ErrorCode, 0);
  EXPECT_EQ(sent.ErrorMsg, "");
  // RepeatedSent counts SentFax reports for a FaxID that was already reported. It stays 0 across
  // the extra ticks.
  EXPECT_EQ(server->ReportCounts().RepeatedSent, 0u);
  // Exactly one dial, answered, shows the fax was not submitted twice.
  EXPECT_EQ(Calls(), std::vector<std::string>{faxID + "\t92621234\tanswered"});
  EXPECT_EQ(InArchive(kivo::platform::TArchiveKind::Outgoing), 0u);
  EXPECT_EQ(rig->road->Journal().FindOutgoing(faxID)->State, TOutgoingState::Reported);
  EXPECT_TRUE(rig->Errors.empty()) << testing::PrintToString(rig->Errors);
}

// For "262-0008" the simulator's outcome is busy. The client reports it with ErrorCode 8 and
// "Failed: Busy" and takes the job out of the queue.
TEST_F(FaxRoad, ABusyNumberIsReportedFailedAndCancelled) {
  const std::string faxID = server->QueueFax("262-0008", Tiff());
  Run(4, [&] { return !server->SentFaxes().empty(); });
  ASSERT_EQ(server->SentFaxes().size(), 1u);
  const auto sent = server->SentFaxes()[0];
  EXPECT_EQ(sent.FaxID, faxID);
  EXPECT_FALSE(sent.Successful);
  EXPECT_EQ(sent.ErrorCode, 8);
  EXPECT_EQ(sent.ErrorMsg, "Failed: Busy");
  EXPECT_EQ(Queued(), 0u);
  // Two more ticks show that a failed fax is neither reported again nor redialled.
  Run(2);
  EXPECT_EQ(server->SentFaxes().size(), 1u);
  EXPECT_EQ(Calls().size(), 1u);
}

// CheckForOutgoing must not be called while EnableSend is off. It must also not be called while
// the service still holds an unsent fax of its own; here that is a local SendFax made outside the
// server.
TEST_F(FaxRoad, NoFaxIsAskedForWithoutEnableSendOrWhileTheFaxServiceIsBusy) {
  server->QueueFax("262-1234", Tiff());
  rig->profile->SetEnableSend(false);
  Run(2);
  EXPECT_EQ(server->CallCount("CheckForOutgoing"), 0u);
  rig->profile->SetEnableSend(true);
  const fs::path file = dir / "own.tif";
  faxtest::WriteTiff(file, {faxtest::TPage{}});
  ASSERT_TRUE(rig->engine->SendFax("LOCAL", file, "5551234", ""));
  rig->Tick();  // the service holds a fax that is not sent yet
  EXPECT_EQ(server->CallCount("CheckForOutgoing"), 0u);
  Run(3);
  EXPECT_GE(server->CallCount("CheckForOutgoing"), 1u);
}

// Documents that cannot be faxed and numbers that cannot be dialled: each is reported failed
// once, none is submitted, and a download the server answers short is tried three times.
struct TBadFax {
  // Labels the case in test names and failure output.
  const char* Name;
  // Queues the bad fax on the server; scratch is a folder for building a custom archive.
  std::function<void(TFaxServer&, const std::string& tiff, const fs::path& scratch)> Queue;
  // The number of TransferFileStart calls expected, i.e. how many downloads were tried.
  int Downloads;
  // The exact ErrorMsg expected in the single failure report.
  std::string ErrorMsg;
};

void PrintTo(const TBadFax& c, std::ostream* os) {
  *os << c.Name;
}

// Derives from FaxRoad, so every case gets its own server, spool and rig from SetUp.
class BadFax : public FaxRoad, public testing::WithParamInterface<TBadFax> {};

TEST_P(BadFax, IsReportedFailedOnceAndNeverSubmitted) {
  const TBadFax& c = GetParam();
  c.Queue(*server, Tiff(), dir.path());
  // Ticks until the first report arrives; the two extra ticks would reveal a second report or a
  // late submit.
  Run(8, [&] { return !server->SentFaxes().empty(); });
  Run(2);
  ASSERT_EQ(server->SentFaxes().size(), 1u) << testing::PrintToString(rig->Errors);
  const auto sent = server->SentFaxes()[0];
  EXPECT_EQ(sent.FaxID, "FAX1");
  EXPECT_FALSE(sent.Successful);
  EXPECT_EQ(sent.ErrorCode, -1);
  EXPECT_EQ(sent.ErrorMsg, c.ErrorMsg);
  // ShortChunks downloads three times before giving up. An invalid number is still downloaded
  // once. A number with a control character is refused before any download.
  EXPECT_EQ(server->CallCount("TransferFileStart"), static_cast<std::size_t>(c.Downloads));
  EXPECT_EQ(server->CallCount("CheckForOutgoing") > 0, true);
  // No call log means nothing was ever dialled.
  EXPECT_FALSE(fs::exists(TFaxSimulator::CallLogPath(Spool())));
  EXPECT_EQ(Queued(), 0u);
  EXPECT_TRUE(TempEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadFax,
    testing::Values(TBadFax{"ShortChunks",
                            [](TFaxServer& s, const std::string& t, const fs::path&) {
                              s.SetChunkFault(TChunkFault::Short);
                              s.QueueFax("262-1234", t);
                            },
                            3, "Error trying to process fax"},
                    TBadFax{"DamagedChunk",
                            [](TFaxServer& s, const std::string& t, const fs::path&) {
                              s.SetChunkFault(TChunkFault::Damaged);
                              s.QueueFax("262-1234", t);
                            },
                            1, "Error trying to process fax"},
                    TBadFax{"ZipWithoutDataDat",
                            [](TFaxServer& s, const std::string& t, const fs::path& scratch) {
                              s.QueueFaxArchive("262-1234", ZipWithEntry(scratch, "other.dat", t));
                            },
                            1, "Error trying to process fax"},
                    TBadFax{"NotAZip",
                            [](TFaxServer& s, const std::string&, const fs::path&) {
                              s.QueueFaxArchive("262-1234", "this is no archive");
                            },
                            1, "Error trying to process fax"},
                    TBadFax{"NotATiff",
                            [](TFaxServer& s, const std::string&, const fs::path&) {
                              s.QueueFax("262-1234", "no tiff");
                            },
                            1, "Error trying to process fax"},
                    TBadFax{"InvalidNumber",
                            [](TFaxServer& s, const std::string& t, const fs::path&) {
                              s.QueueFax("262-12345", t);
                            },
                            1, "Not a valid fax number"},
                    TBadFax{"NumberWithControlCharacter",
                            [](TFaxServer& s, const std::string& t, const fs::path&) {
                              s.QueueFax(
                                  "262\x01"
                                  "1234",
                                  t);
                            },
                            0, "Not a valid fax number"}),
    [](const testing::TestParamInfo<TBadFax>& i) { return std::string(i.param.Name); });

// The server refuses the first SentFax. The fax stays archived and the journal stays at Report
// until a later tick's report is taken.
TEST_F(FaxRoad, ARefusedReportLeavesTheFaxInTheArchiveUntilTheServerTakesIt) {
  const std::string faxID = server->QueueFax("262-1234", Tiff());
  Run(1);
  server->FailNext("SentFax", "EROException", "not now");
  Run(1);
  EXPECT_TRUE(server->SentFaxes().empty());
  EXPECT_EQ(InArchive(kivo::platform::TArchiveKind::Outgoing), 1u);
  EXPECT_EQ(rig->road->Journal().FindOutgoing(faxID)->State, TOutgoingState::Report);
  Run(2);
  ASSERT_EQ(server->SentFaxes().size(), 1u);
  EXPECT_TRUE(server->SentFaxes()[0].Successful);
  EXPECT_EQ(InArchive(kivo::platform::TArchiveKind::Outgoing), 0u);
  EXPECT_EQ(server->ReportCounts().RepeatedSent, 0u);
}

// A submitted fax that the fax service holds nowhere, on every check for a minute, was lost by it
// and is reported failed; one that shows up again in between (a job moving from the queue to the
// archive is briefly in neither) starts the minute over. The road's clock is stepped by hand.
TEST_F(FaxRoad, AFaxTheFaxServiceLostForAMinuteIsReportedFailedOnce) {
  // The rig is rebuilt with a clock the test sets through now, so each tick sees an exact time.
  rig.reset();
  std::chrono::steady_clock::time_point now{};
  rig = std::make_unique<TRoadRig>(
      server->TCPPort(), Spool(), dir / "state",
      [&](kivo::faxclient::TFaxClientRoadOptions& o) { o.Clock = [&] { return now; }; });
  ASSERT_TRUE(rig->Register());
  const std::string faxID = server->QueueFax("262-1234", Tiff());
  rig->Tick();
  ASSERT_EQ(rig->road->Journal().FindOutgoing(faxID)->State, TOutgoingState::Submitted)
      << testing::PrintToString(rig->Errors);
  // The fax service loses the job (the simulator never runs it).
  const auto jobs = kivo::platform::TFaxSpool::List(Spool() / "outqueue", ".job");
  ASSERT_EQ(jobs.size(), 1u);
  // Moving the job record out of the outqueue makes the service hold it nowhere; moving it back
  // makes it found again.
  const fs::path record = jobs[0].RecordPath, aside = dir / "aside.job";
  const auto lose = [&] { fs::rename(record, aside); };
  const auto findAgain = [&] { fs::rename(aside, record); };
  const auto tickAt = [&](int seconds) {
    now = std::chrono::steady_clock::time_point{} + std::chrono::seconds(seconds);
    rig->Tick();
  };

  // Missed from 0 to 59 s: still under the minute, so nothing is reported.
  lose();
  tickAt(0);
  tickAt(59);
  EXPECT_TRUE(server->SentFaxes().empty());
  findAgain();
  // Found again at 70 s, which restarts the count. It goes missing again from 80 s.
  tickAt(70);
  lose();
  tickAt(80);
  tickAt(139);  // 139 s since it was first missed, 59 s since it was last seen
  EXPECT_TRUE(server->SentFaxes().empty());
  EXPECT_EQ(rig->road->Journal().FindOutgoing(faxID)->State, TOutgoingState::Submitted);

  // 140 − 80 = 60 s missing reaches the minute, so the fax is reported failed, once.
  tickAt(140);
  ASSERT_EQ(server->SentFaxes().size(), 1u) << testing::PrintToString(rig->Errors);
  const auto sent = server->SentFaxes()[0];
  EXPECT_EQ(sent.FaxID, faxID);
  EXPECT_FALSE(sent.Successful);
  EXPECT_EQ(sent.ErrorCode, -1);
  EXPECT_EQ(sent.ErrorMsg, "Error trying to process fax");
  EXPECT_EQ(rig->road->Journal().FindOutgoing(faxID)->State, TOutgoingState::Reported);
  // Further ticks at 141, 201 and 261 s must not report the lost fax again.
  for (int s = 141; s < 300; s += 60) tickAt(s);
  EXPECT_EQ(server->SentFaxes().size(), 1u);
  EXPECT_EQ(server->ReportCounts().RepeatedSent, 0u);
  // Nothing is left handed out by the server, so the lost fax is not waiting to be fetched again.
  EXPECT_EQ(server->HandedOutFaxCount(), 0u);
  EXPECT_FALSE(fs::exists(TFaxSimulator::CallLogPath(Spool())));
}

// A program frozen while it held the fax service's lock: every change of the spool waits for it
// only up to the limit, so the tick fails with that reason and ends; a fax that could not be
// queued is neither reported failed nor lost, and a received fax whose removal failed is not
// uploaded again. The tick after the holder has gone sends the fax and removes the received one.
TEST_F(FaxRoad, ASpoolLockHeldPastItsLimitFailsTheTickAndTheNextTickFaxes) {
  // Shortens the lock wait to 200 ms for this test. The destructor restores kSpoolLockLimit even
  // when an ASSERT leaves the test early.
  struct TLimit {
    TLimit() { SetSpoolLockLimit(std::chrono::milliseconds(200)); }
    ~TLimit() { SetSpoolLockLimit(kSpoolLockLimit); }
  } limit;
  faxtest::WriteTiff(dir / "in.tif", {faxtest::TPage{}});
  // A received fax is archived before the lock is taken, so the tick's incoming leg has work that
  // needs the spool.
  TFaxSimulator::DropIncoming(Spool(), dir / "in.tif", "5551234", "");
  sim->RunUntilIdle();
  const std::string faxID = server->QueueFax("262-1234", Tiff());
  {
    // This process holds the spool lock throughout the tick, so every spool change in that tick
    // times out.
    const auto held = TFaxSpool(Spool()).Lock();
    rig->Tick();
  }
  std::string errors;
  for (const auto& e : rig->Errors) errors += e + "\n";
  // The message must name the lock file, the 0.2 s limit and this process's pid as the holder.
  EXPECT_NE(errors.find("CheckForIncoming: Fax spool: the lock \"" + (Spool() / ".lock").string() +
                        "\" was not had within 0.2 s: it is held by process " +
                        std::to_string(::getpid())),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find("CheckForOutgoing: Fax spool: the lock"), std::string::npos) << errors;
  EXPECT_TRUE(server->SentFaxes().empty()) << "a fax the spool could not take is no failure";
  EXPECT_EQ(Queued(), 0u);
  // The fax stays at Submitting: it was not queued, and it was not reported failed.
  EXPECT_EQ(rig->road->Journal().FindOutgoing(faxID)->State, TOutgoingState::Submitting);
  // The upload went through but removing the archived fax did not, so it is still in the archive.
  EXPECT_EQ(server->ReceivedFaxes().size(), 1u);
  EXPECT_EQ(InArchive(kivo::platform::TArchiveKind::Incoming), 1u);

  rig->Errors.clear();
  // Once the lock is released, the next ticks submit the fax, dial it and report it.
  Run(6, [&] { return !server->SentFaxes().empty(); });
  ASSERT_EQ(server->SentFaxes().size(), 1u) << testing::PrintToString(rig->Errors);
  EXPECT_EQ(server->SentFaxes()[0].FaxID, faxID);
  EXPECT_TRUE(server->SentFaxes()[0].Successful);
  EXPECT_EQ(Calls(), std::vector<std::string>{faxID + "\t92621234\tanswered"});
  EXPECT_EQ(server->ReportCounts().RepeatedSent, 0u);
  EXPECT_EQ(server->ReceivedFaxes().size(), 1u);
  // The leftover archived fax is removed without a second ReceivedFax call.
  EXPECT_EQ(server->CallCount("ReceivedFax"), 1u);
  EXPECT_EQ(InArchive(kivo::platform::TArchiveKind::Incoming), 0u);
  EXPECT_TRUE(rig->Errors.empty()) << testing::PrintToString(rig->Errors);
}

TEST_F(FaxRoad, ReceivedFaxesAreUploadedAndReportedInArchiveOrderARefusedOneStays) {
  faxtest::WriteTiff(dir / "a.tif", {faxtest::TPage{}});
  faxtest::TPage low;
  low.YDpi = 98;
  low.Height = 1100;
  low.Ink = faxtest::Pattern;
  faxtest::WriteTiff(dir / "b.tif", {low, low});
  // The remote ID's surrounding spaces and tab are trimmed, giving "5551234" below.
  TFaxSimulator::DropIncoming(Spool(), dir / "a.tif", "  5551234 \t", "");
  TFaxSimulator::DropIncoming(Spool(), dir / "b.tif", "5550000", "");
  sim->RunUntilIdle();
  // The server refuses the next ReceivedFax, so one of the two archived faxes stays for the next
  // tick.
  server->FailNext("ReceivedFax", "EROException", "not now", 1);
  rig->Tick();
  ASSERT_EQ(server->ReceivedFaxes().size(), 1u) << testing::PrintToString(rig->Errors);
  EXPECT_EQ(InArchive(kivo::platform::TArchiveKind::Incoming), 1u);
  const auto first = server->ReceivedFaxes()[0];
  EXPECT_EQ(first.RemoteID, "5551234");
  EXPECT_EQ(first.FaxClientID, kClientID);
  EXPECT_EQ(first.Pages, 1);
  EXPECT_EQ(first.ErrorCode, 0);
  // Byte for byte what the fax service stored.
  EXPECT_EQ(Unzip(first.File), testsupport::ReadFile(dir / "a.tif"));

  rig->Tick();
  ASSERT_EQ(server->ReceivedFaxes().size(), 2u);
  EXPECT_EQ(InArchive(kivo::platform::TArchiveKind::Incoming), 0u);
  // The refused one was reported again with its first upload.
  EXPECT_EQ(server->CallCount("TransferFileStart"), 2u);
  const auto second = server->ReceivedFaxes()[1];
  EXPECT_EQ(second.RemoteID, "5550000");
  // The 98 dpi pages, 1100 pixels high, come back at 196 dpi and 2255 pixels high, with the same
  // width.
  EXPECT_EQ(second.Pages, 2);
  testsupport::WriteFile(dir / "got.tif", Unzip(second.File));
  const auto info = faxtest::TiffInfo(dir / "got.tif");
  ASSERT_EQ(info.size(), 2u);
  for (const auto& p : info) {
    EXPECT_EQ(p.Width, 1728u);
    EXPECT_EQ(p.Height, 2255u);
    EXPECT_EQ(p.Resolution, "204, 196 pixels/inch");
  }
  EXPECT_TRUE(TempEmpty());
}

// A server that refuses every upload is asked once a tick, not once per archived fax; when it
// takes uploads again, every fax goes.
TEST_F(FaxRoad, UploadsTheServerRefusesAreTriedOncePerTick) {
  // With every upload refused, 8 ticks make at most 8 TransferFileStart calls, one per tick. Four
  // per tick would be 32.
  TFaxServerOptions options;
  options.MaxStoredUploads = 0;  // every TransferFileStart is refused
  StartServerAndRig(options);
  faxtest::WriteTiff(dir / "in.tif", {faxtest::TPage{}});
  for (int i = 0; i < 4; ++i) TFaxSimulator::DropIncoming(Spool(), dir / "in.tif", "IN", "");
  sim->RunUntilIdle();
  Run(8);
  EXPECT_GE(server->CallCount("TransferFileStart"), 4u);
  EXPECT_LE(server->CallCount("TransferFileStart"), 8u);
  EXPECT_EQ(InArchive(kivo::platform::TArchiveKind::Incoming), 4u);

  // The server and rig are restarted with default options; the spool and state folder are kept, so
  // all four archived faxes are then uploaded.
  StartServerAndRig({});
  Run(20, [&] { return server->ReceivedFaxes().size() == 4; });
  EXPECT_EQ(server->ReceivedFaxes().size(), 4u);
  EXPECT_EQ(InArchive(kivo::platform::TArchiveKind::Incoming), 0u);
  EXPECT_TRUE(TempEmpty());
}

// A fax whose upload the server always refuses (too large for it) holds up the faxes behind it
// for one tick at most; it stays in the archive and is tried again.
TEST_F(FaxRoad, AnUploadRefusedForGoodHoldsUpNoOtherFax) {
  // The server refuses any upload above 100000 bytes.
  TFaxServerOptions options;
  options.MaxUploadSize = 100000;
  StartServerAndRig(options);
  faxtest::TPage noise;
  noise.Compression = 1;
  // Each pixel is set black or white from a hash of its coordinates. Such a page compresses
  // poorly, so its archive stays large.
  noise.Ink = [](std::uint32_t x, std::uint32_t y) {
    std::uint32_t h = (x * 73856093u) ^ (y * 19349663u);
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return static_cast<std::uint8_t>(h & 1 ? 0 : 255);
  };
  faxtest::WriteTiff(dir / "big.tif", {noise});
  faxtest::WriteTiff(dir / "small.tif", {faxtest::TPage{}});
  {
    TMemoryStream tiff(testsupport::ReadFile(dir / "big.tif")), zip;
    TKIVOCompression().CompressStream(&tiff, &zip, 1);
    // Makes sure the big fax's archive is really over the server's limit, so its refusal comes
    // from size.
    ASSERT_GT(zip.Size(), 300000) << "the big fax must stay big as a ZIP";
  }
  TFaxSimulator::DropIncoming(Spool(), dir / "big.tif", "BIG", "");
  TFaxSimulator::DropIncoming(Spool(), dir / "small.tif", "S1", "");
  TFaxSimulator::DropIncoming(Spool(), dir / "small.tif", "S2", "");
  sim->RunUntilIdle();
  // Within two ticks both small faxes are uploaded, even though the big one comes first in the
  // archive.
  Run(2);
  ASSERT_EQ(server->ReceivedFaxes().size(), 2u) << testing::PrintToString(rig->Errors);
  Run(6);
  EXPECT_EQ(server->ReceivedFaxes().size(), 2u);
  EXPECT_EQ(InArchive(kivo::platform::TArchiveKind::Incoming), 1u);
  // Two successful uploads plus at most one refused try of the big fax for each of the 8 ticks.
  EXPECT_LE(server->CallCount("TransferFileStart"), 2u + 8u);
}

TEST_F(FaxRoad, AnUnreadableReceivedFaxIsPassedOnAndHoldsUpNothing) {
  const std::string junk = "II*\0not a TIFF at all";
  testsupport::WriteFile(dir / "junk.tif", junk);
  faxtest::WriteTiff(dir / "good.tif", {faxtest::TPage{}});
  TFaxSimulator::DropIncoming(Spool(), dir / "junk.tif", "1", "");
  TFaxSimulator::DropIncoming(Spool(), dir / "good.tif", "2", "");
  server->QueueFax("262-1234", Tiff());
  sim->RunUntilIdle();
  Run(4);
  ASSERT_EQ(server->ReceivedFaxes().size(), 2u);
  // The unreadable fax is still uploaded as it arrived, with ErrorCode −1, and the readable fax
  // behind it and the outgoing fax both go through.
  EXPECT_EQ(server->ReceivedFaxes()[0].ErrorCode, -1);
  EXPECT_EQ(server->ReceivedFaxes()[0].ErrorMsg, "Received fax could not be read");
  EXPECT_EQ(Unzip(server->ReceivedFaxes()[0].File), junk);
  EXPECT_EQ(server->ReceivedFaxes()[1].ErrorCode, 0);
  EXPECT_EQ(server->SentFaxes().size(), 1u);
}

// The test window's receive runs on the main thread while ticks run on the timer thread.
TEST_F(FaxRoad, TestReceiveOnAnotherThreadDuringTicks) {
  faxtest::WriteTiff(dir / "test.tif", {faxtest::TPage{}});
  faxtest::WriteTiff(dir / "in.tif", {faxtest::TPage{}});
  for (int i = 0; i < 3; ++i) TFaxSimulator::DropIncoming(Spool(), dir / "in.tif", "IN", "");
  server->QueueFax("262-1234", Tiff());
  std::atomic<bool> stop{false};
  // Ticks run non-stop on a second thread while the main thread calls ReceiveFaxFromFile, so the
  // two legs overlap.
  std::thread ticks([&] {
    while (!stop) {
      rig->Tick();
      sim->RunUntilIdle();
    }
  });
  for (int i = 0; i < 3; ++i)
    rig->road->ReceiveFaxFromFile((dir / "test.tif").string(), "1234567890");
  // Expects six received faxes: three from the simulator and three from the file, plus one sent
  // fax.
  EXPECT_TRUE(testsupport::WaitFor(
      [&] { return server->ReceivedFaxes().size() == 6 && server->SentFaxes().size() == 1; }));
  stop = true;
  ticks.join();
  std::size_t fromFile = 0;
  for (const auto& r : server->ReceivedFaxes())
    if (r.RemoteID == "1234567890") {
      ++fromFile;
      // Faxes received from a file report 0 pages and are uploaded as their exact file bytes.
      EXPECT_EQ(r.Pages, 0);
      EXPECT_EQ(Unzip(r.File), testsupport::ReadFile(dir / "test.tif"));
    }
  EXPECT_EQ(fromFile, 3u);
}

}  // namespace
