// The fax engine against the spool with the simulator stepped: the walks, submission, received
// faxes, events and the fallback to the machine-wide level.
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <thread>

#include "FaxTestImages.h"
#include "common/TestSupport.h"
#include "faxengine/uKIVOMSFaxMain.h"
#include "faxsimd/FaxSimulator.h"
#include "foundation/KIVO.TempFile.Lib.h"
#include "platform/FaxSpool.h"

using namespace kivo;
using namespace kivo::faxengine;
using namespace kivo::foundation;
using namespace kivo::platform;

using namespace faxtest;
using kivo::platform::TFaxSpool;
using kivo::platform::TSpoolConfig;
namespace fs = std::filesystem;

namespace {

// One FaxSendFax report. The defaulted == lets a whole list of reports be compared in a single
// EXPECT_EQ.
struct TSent {
  std::string FaxID;
  int ErrorCode;
  std::string ErrorMsg;
  bool Successful;
  bool operator==(const TSent&) const = default;
};

// One FaxReceivedFax report. The stream's bytes are copied out as a string so they can be checked
// after the callback has returned.
struct TReceived {
  std::string Tiff;
  std::string RemoteID;
  int ErrorCode;
  std::string ErrorMsg;
  int Pages;
};

// The owner as the engine sees it: records every report; can refuse the n-th report of a kind.
class TRecordingOwner final : public IKIVOFaxStatusCallback {
 public:
  std::vector<TSent> Sent;
  std::vector<TReceived> Received;
  // A report throws once Sent.size() >= FailSentFrom. For example, with 1 the first report is
  // recorded and the second throws; with -1 no report ever throws.
  int FailSentFrom = -1;      // reports throw once this many have been recorded
  int FailReceivedFrom = -1;  // likewise for received faxes

  void FaxException(const std::string&) override {}
  void FaxStatus(int, int, int, const std::string&) override {}
  void FaxSendFax(const std::string& FaxID, int ErrorCode, const std::string& ErrorMsg,
                  bool Successful) override {
    if (FailSentFrom >= 0 && static_cast<int>(Sent.size()) >= FailSentFrom)
      throw Exception("server unreachable");
    Sent.push_back({FaxID, ErrorCode, ErrorMsg, Successful});
  }
  void FaxReceivedFax(TMemoryStream* TIFStream, const std::string& RemoteID, int ErrorCode,
                      const std::string& ErrorMsg, int Pages) override {
    if (FailReceivedFrom >= 0 && static_cast<int>(Received.size()) >= FailReceivedFrom)
      throw Exception("upload refused");
    // The engine must hand over the stream rewound to its start, or the copy below would miss
    // bytes.
    EXPECT_EQ(TIFStream->Position(), 0);
    Received.push_back(
        {std::string(TIFStream->AsStringView()), RemoteID, ErrorCode, ErrorMsg, Pages});
  }
  // Each entry is stored as "code|message|page|sending", with an empty last field when receiving.
  // These counters are guarded by mutex_ and read only through Progress and NewFaxes, which copy
  // them under the lock. This matters because WaitFor polls them while events may still be
  // arriving on another thread.
  void FaxProgress(int StatusCode, const std::string& StatusMsg, int Page, int,
                   bool Sending) override {
    std::lock_guard lock(mutex_);
    progress_.push_back(std::to_string(StatusCode) + "|" + StatusMsg + "|" + std::to_string(Page) +
                        "|" + (Sending ? "sending" : ""));
  }
  void FaxGotRemoteID(const std::string&) override {}
  void FaxGotSessionParams(int, int) override {}
  void FaxNewFaxInIncomingQueue() override {
    std::lock_guard lock(mutex_);
    ++newFaxes_;
  }
  std::vector<std::string> Progress() {
    std::lock_guard lock(mutex_);
    return progress_;
  }
  int NewFaxes() {
    std::lock_guard lock(mutex_);
    return newFaxes_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> progress_;
  int newFaxes_ = 0;
};

class FaxEngineTest : public ::testing::Test {
 protected:
  // Writes the spool configuration, then builds the simulator over the same root. Engine() throws
  // EFaxServiceError unless Install has run first.
  void Install(TFaxApiLevel level, int retries = 3) {
    TSpoolConfig c;
    c.Level = level;
    c.Retries = retries;  // the engine must turn the service's own redialling off
    TFaxSpool::Install(Root(), c);
    sim = std::make_unique<TFaxSimulator>(Root());
  }
  fs::path Root() const { return dir.path() / "spool"; }
  std::unique_ptr<TdatKIVOMSFaxMain> Engine() {
    TFaxServiceOptions o;
    o.SpoolRoot = Root();
    return std::make_unique<TdatKIVOMSFaxMain>(owner, o);
  }
  fs::path Tiff(const std::string& name, std::vector<TPage> pages = {TPage{}}) {
    const fs::path p = dir / name;
    WriteTiff(p, pages);
    return p;
  }
  // Gathers the .msg entries from every archive folder of the given kind, so faxes held under any
  // account are counted.
  std::vector<kivo::platform::TSpoolEntry> Archive(kivo::platform::TArchiveKind kind) {
    std::vector<kivo::platform::TSpoolEntry> all;
    for (const auto& d : TFaxSpool(Root()).AllArchiveDirs(kind))
      for (auto& e : TFaxSpool::List(d, ".msg")) all.push_back(e);
    return all;
  }
  // Counts the .job records in the outgoing queue, whatever their status.
  std::size_t Queued() { return TFaxSpool::List(TFaxSpool(Root()).OutQueueDir(), ".job").size(); }

  testsupport::TempDir dir;
  TRecordingOwner owner;
  std::unique_ptr<TFaxSimulator> sim;
};

}  // namespace

// Codes that have no text (2, 13, 0, -1 and 20) give an empty string. For job status, 2 | 8 still
// gives "In progress...", so the in-progress bit wins over failed, while 8 | 64 gives "".
TEST(FaxEngineTexts, ExtendedStatusAndJobStatusTexts) {
  const std::vector<std::pair<int, std::string>> extended = {{1, "Disconnected"},
                                                             {2, ""},
                                                             {3, "Dialing"},
                                                             {4, "Transmitting"},
                                                             {5, "Answered"},
                                                             {6, "Receiving"},
                                                             {7, "Line unavailable"},
                                                             {8, "Busy"},
                                                             {9, "No answer"},
                                                             {10, "Bad address"},
                                                             {11, "No dial tone"},
                                                             {12, "Fatal error"},
                                                             {13, ""},
                                                             {16, "Partially received"},
                                                             {19, "Call aborted"},
                                                             {0, ""},
                                                             {-1, ""},
                                                             {20, ""}};
  for (const auto& [code, text] : extended)
    EXPECT_EQ(TdatKIVOMSFaxMain::ExtendedStatusText(code), text) << code;
  const std::vector<std::pair<std::uint32_t, std::string>> status = {{8, "Failed"},
                                                                     {32, "No Line"},
                                                                     {128, "Retries Exceeded"},
                                                                     {512, "Cancelled"},
                                                                     {1024, "Cancelling"},
                                                                     {2, "In progress..."},
                                                                     {2 | 8, "In progress..."},
                                                                     {8 | 64, ""},
                                                                     {16, ""},
                                                                     {64, ""},
                                                                     {0, ""},
                                                                     {1, ""}};
  for (const auto& [s, text] : status) EXPECT_EQ(TdatKIVOMSFaxMain::JobStatusText(s), text) << s;
}

// Each level is tested in a freshly installed spool. Reading Retries back as 0 shows that the
// engine turned off the service's redialling. The engine is destroyed before the spool folder is
// removed for the next pass.
TEST_F(FaxEngineTest, ConnectsAtTheAccountsLevelOrFallsBackToTheMachineWideOne) {
  for (auto level : {TFaxApiLevel::Accounts, TFaxApiLevel::MachineWide}) {
    Install(level);
    auto engine = Engine();
    EXPECT_EQ(engine->UsesAccounts(), level == TFaxApiLevel::Accounts);
    EXPECT_EQ(TFaxSpool(Root()).ReadConfig().Retries, 0);
    engine.reset();
    fs::remove_all(Root());
  }
}

// Install is never called here, so there is no spool for the engine to find.
TEST_F(FaxEngineTest, NoFaxServiceIsAnErrorAtCreation) {
  EXPECT_THROW(Engine(), EFaxServiceError);
}

// Traces a single fax. SendFax queues a job whose record carries the document name, recipient and
// TSID. RunUntilIdle completes the job and moves it to the archive. The queue walk finds no
// failure and reports nothing. The archive walk reports success and deletes the archive entry.
TEST_F(FaxEngineTest, SentFaxIsReportedSuccessfulAndDeletedFromTheArchive) {
  for (auto level : {TFaxApiLevel::Accounts, TFaxApiLevel::MachineWide}) {
    SCOPED_TRACE(level == TFaxApiLevel::Accounts ? "accounts" : "machine-wide");
    Install(level);
    owner.Sent.clear();
    auto engine = Engine();
    const fs::path file = Tiff("out.tif", {TPage{}, TPage{}});
    ASSERT_TRUE(engine->SendFax("FAX-17", file, "93162621234", "Practice 1"));
    EXPECT_TRUE(engine->OutgoingInProgress());
    // The service keeps its own copy: the caller may delete the file at once.
    fs::remove(file);

    auto jobs = TFaxSpool::List(TFaxSpool(Root()).OutQueueDir(), ".job");
    ASSERT_EQ(jobs.size(), 1u);
    auto job = *TFaxSpool::ReadRecord(jobs[0].RecordPath);
    EXPECT_EQ(job["document"], "FAX-17");
    EXPECT_EQ(job["recipient"], "93162621234");
    EXPECT_EQ(job["tsid"], "Practice 1");
    EXPECT_EQ(job["sender-name"], "");
    EXPECT_EQ(job["recipient-name"], "");

    sim->RunUntilIdle();
    EXPECT_FALSE(engine->OutgoingInProgress());
    ASSERT_EQ(Archive(kivo::platform::TArchiveKind::Outgoing).size(), 1u);
    engine->CheckOutgoingQueue();  // nothing failed: nothing to report
    EXPECT_TRUE(owner.Sent.empty());
    engine->CheckOutgoingArchive();
    EXPECT_EQ(owner.Sent, (std::vector<TSent>{{"FAX-17", 0, "", true}}));
    EXPECT_TRUE(Archive(kivo::platform::TArchiveKind::Outgoing).empty());
    engine.reset();
    fs::remove_all(Root());
  }
}

// With FailSentFrom = 1, A is reported but B's report throws. The exception escapes
// CheckOutgoingArchive and B stays archived, so the next walk reports B and empties the archive.
TEST_F(FaxEngineTest, SentFaxWhoseReportFailsStaysInTheArchive) {
  Install(TFaxApiLevel::Accounts);
  auto engine = Engine();
  engine->SendFax("A", Tiff("a.tif"), "5551234", "");
  engine->SendFax("B", Tiff("b.tif"), "5551235", "");
  sim->RunUntilIdle();
  owner.FailSentFrom = 1;
  EXPECT_THROW(engine->CheckOutgoingArchive(), Exception);
  EXPECT_EQ(owner.Sent, (std::vector<TSent>{{"A", 0, "", true}}));
  ASSERT_EQ(Archive(kivo::platform::TArchiveKind::Outgoing).size(), 1u);
  owner.FailSentFrom = -1;
  engine->CheckOutgoingArchive();
  EXPECT_EQ(owner.Sent.back(), (TSent{"B", 0, "", true}));
  EXPECT_TRUE(Archive(kivo::platform::TArchiveKind::Outgoing).empty());
}

// A failed job is reported with its extended status code and "JobStatusText: ExtendedStatusText",
// for example 8 and "Failed: Busy". It is then cancelled, which leaves neither a queued job nor an
// archive entry.
TEST_F(FaxEngineTest, FailedJobsAreReportedWithCodeAndTextsThenCancelled) {
  Install(TFaxApiLevel::Accounts);
  auto engine = Engine();
  engine->SendFax("BUSY", Tiff("a.tif"), "316-555-0008", "");
  engine->SendFax("BAD", Tiff("b.tif"), "---", "");
  sim->RunUntilIdle();
  EXPECT_EQ(Queued(), 2u);
  engine->CheckOutgoingQueue();
  EXPECT_EQ(owner.Sent, (std::vector<TSent>{{"BUSY", 8, "Failed: Busy", false},
                                            {"BAD", 10, "Failed: Bad address", false}}));
  EXPECT_EQ(Queued(), 0u);
  EXPECT_TRUE(Archive(kivo::platform::TArchiveKind::Outgoing).empty());
}

TEST_F(FaxEngineTest, QueueCheckReportsByStatusWord) {
  // Each job is brought by the simulator into the status of its row; the engine reports every job
  // that is neither pending nor in progress, except a completed one, which the archive reports.
  Install(TFaxApiLevel::Accounts);
  auto engine = Engine();
  // Retries after the engine set them to 0, as an administrator might.
  TSpoolConfig c = TFaxSpool(Root()).ReadConfig();
  c.Retries = 1;
  TFaxSpool(Root()).WriteConfig(c);

  engine->SendFax("EXCEEDED", Tiff("1.tif"), "5550009", "");  // no answer, redialled once
  engine->SendFax("PAUSED", Tiff("2.tif"), "5551000", "");
  engine->SendFax("PENDING", Tiff("3.tif"), "5551001", "");
  // Relies on List returning the jobs in submission order: index 1 is PAUSED and index 2 is
  // PENDING.
  auto ids = [&] {
    std::vector<std::string> v;
    for (auto& e : TFaxSpool::List(TFaxSpool(Root()).OutQueueDir(), ".job")) v.push_back(e.Id);
    return v;
  }();
  sim->PauseJob(ids[1], true);
  // EXCEEDED: dial, retrying, dial, retries exceeded. PENDING waits behind it all along.
  for (int i = 0; i < 4; ++i) sim->Step();
  owner.Sent.clear();
  engine->CheckOutgoingQueue();
  // PAUSED is reported with code 0 and the message ": ". Both texts are empty, and the engine
  // still joins them with ": ".
  EXPECT_EQ(owner.Sent, (std::vector<TSent>{{"EXCEEDED", 9, "Retries Exceeded: No answer", false},
                                            {"PAUSED", 0, ": ", false}}));
  EXPECT_EQ(Queued(), 1u);  // PENDING stays

  // PENDING goes to dialing (in progress), transmitting, then completed before archiving.
  sim->Step();
  // PENDING is dialing at this point, so this walk must report nothing new.
  engine->CheckOutgoingQueue();
  sim->Step();
  sim->Step();
  auto job = *TFaxSpool::ReadRecord(TFaxSpool(Root()).OutQueueDir() / (ids[2] + ".job"));
  ASSERT_EQ(job["status"], "256");
  // A completed job still in the queue is skipped here. Only after the next step archives it does
  // the archive walk report it as successful.
  engine->CheckOutgoingQueue();
  EXPECT_EQ(owner.Sent.size(), 2u);  // neither the in-progress nor the completed job reported
  sim->Step();
  engine->CheckOutgoingArchive();
  EXPECT_EQ(owner.Sent.back(), (TSent{"PENDING", 0, "", true}));
}

TEST_F(FaxEngineTest, FailedJobWhoseReportFailsStaysQueued) {
  Install(TFaxApiLevel::Accounts);
  auto engine = Engine();
  engine->SendFax("BUSY", Tiff("a.tif"), "5550008", "");
  sim->RunUntilIdle();
  // With FailSentFrom = 0, the very first report throws. The job is not cancelled while its report
  // fails, so the next walk reports it and then cancels it.
  owner.FailSentFrom = 0;
  EXPECT_THROW(engine->CheckOutgoingQueue(), Exception);
  EXPECT_EQ(Queued(), 1u);
  owner.FailSentFrom = -1;
  engine->CheckOutgoingQueue();
  EXPECT_EQ(owner.Sent, (std::vector<TSent>{{"BUSY", 8, "Failed: Busy", false}}));
  EXPECT_EQ(Queued(), 0u);
}

TEST_F(FaxEngineTest, LineOffJobsAreReportedAsNoLine) {
  Install(TFaxApiLevel::MachineWide);
  auto engine = Engine();
  // With the line switched off, the job ends with code 7 and "No Line: Line unavailable".
  sim->SetLine(false);
  engine->SendFax("X", Tiff("a.tif"), "5551234", "");
  sim->RunUntilIdle();
  engine->CheckOutgoingQueue();
  EXPECT_EQ(owner.Sent, (std::vector<TSent>{{"X", 7, "No Line: Line unavailable", false}}));
}

// The walk goes oldest first. With FailReceivedFrom = 1, the first fax is delivered and removed,
// and the second throws and stays archived for the next walk. The RemoteID is passed on untrimmed.
TEST_F(FaxEngineTest, ReceivedFaxesAreReportedInOrderAndAFailedReportStaysForTheNextWalk) {
  for (auto level : {TFaxApiLevel::Accounts, TFaxApiLevel::MachineWide}) {
    SCOPED_TRACE(level == TFaxApiLevel::Accounts ? "accounts" : "machine-wide");
    Install(level);
    owner.Received.clear();
    auto engine = Engine();
    const fs::path first = Tiff("first.tif", {TPage{}, TPage{}});
    const fs::path second = Tiff("second.tif");
    TFaxSimulator::DropIncoming(Root(), first, "  5551234 ", "");
    TFaxSimulator::DropIncoming(Root(), second, "5559876", "");
    sim->RunUntilIdle();
    ASSERT_EQ(Archive(kivo::platform::TArchiveKind::Incoming).size(), 2u);

    owner.FailReceivedFrom = 1;
    EXPECT_THROW(engine->CheckIncomingQueue(), Exception);
    ASSERT_EQ(owner.Received.size(), 1u);
    EXPECT_EQ(owner.Received[0].RemoteID, "  5551234 ");  // as the service gave it
    EXPECT_EQ(owner.Received[0].Pages, 2);
    EXPECT_EQ(owner.Received[0].ErrorCode, 0);
    EXPECT_EQ(owner.Received[0].ErrorMsg, "");
    EXPECT_EQ(owner.Received[0].Tiff, testsupport::ReadFile(first));  // fine: byte for byte
    ASSERT_EQ(Archive(kivo::platform::TArchiveKind::Incoming).size(), 1u);

    owner.FailReceivedFrom = -1;
    engine->CheckIncomingQueue();
    ASSERT_EQ(owner.Received.size(), 2u);
    EXPECT_EQ(owner.Received[1].RemoteID, "5559876");
    EXPECT_EQ(owner.Received[1].Tiff, testsupport::ReadFile(second));
    EXPECT_TRUE(Archive(kivo::platform::TArchiveKind::Incoming).empty());
    engine.reset();
    fs::remove_all(Root());
  }
}

// C was dropped with a name that is not an account, yet it is still reported, after A and B.
TEST_F(FaxEngineTest, EveryAccountsArchiveIsWalked) {
  Install(TFaxApiLevel::Accounts);
  TFaxSpool(Root()).AddAccount("reception");
  auto engine = Engine();
  TFaxSimulator::DropIncoming(Root(), Tiff("a.tif"), "A", "reception");
  TFaxSimulator::DropIncoming(Root(), Tiff("b.tif"), "B", "");
  TFaxSimulator::DropIncoming(Root(), Tiff("c.tif"), "C", "../../etc");  // not an account name
  sim->RunUntilIdle();
  engine->CheckIncomingQueue();
  std::vector<std::string> ids;
  for (const auto& r : owner.Received) ids.push_back(r.RemoteID);
  // Accounts in name order: "reception", then "system" (the default).
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "B", "C"}));
}

// Only the reported copy is checked here: 2255 rows at 204 by 196 dpi.
TEST_F(FaxEngineTest, LowResolutionReceivedFaxIsStretchedBeforeTheReport) {
  Install(TFaxApiLevel::Accounts);
  auto engine = Engine();
  TPage low;
  low.Height = 1100;
  low.YDpi = 98;
  TFaxSimulator::DropIncoming(Root(), Tiff("low.tif", {low}), "1", "");
  sim->RunUntilIdle();
  engine->CheckIncomingQueue();
  ASSERT_EQ(owner.Received.size(), 1u);
  const fs::path copy = dir / "reported.tif";
  testsupport::WriteFile(copy, owner.Received[0].Tiff);
  auto info = TiffInfo(copy);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].Height, 2255u);
  EXPECT_EQ(info[0].Resolution, "204, 196 pixels/inch");
}

// A received fax that cannot be read would end every walk before the faxes behind it: it goes to
// the owner as the service stored it, marked -1 "Received fax could not be read".
TEST_F(FaxEngineTest, DamagedReceivedFaxIsPassedOnAsStored) {
  // Scratch files go to the process's temporary folder; the test gives it one to look into.
  const fs::path scratch = dir / "scratch";
  fs::create_directories(scratch);
  // The default temp path is restored before the first ASSERT, so an early return cannot leave it
  // pointing into this test's folder.
  const std::string before = KIVOTempFileLib().DefaultTempPath();
  KIVOTempFileLib().SetDefaultTempPath(scratch.string());
  Install(TFaxApiLevel::Accounts);
  auto engine = Engine();
  // Passing an explicit length keeps the embedded NUL and the bytes that follow it.
  const std::string junk("II*\0garbage that is no directory", 33);
  testsupport::WriteFile(dir / "junk.tif", junk);
  TFaxSimulator::DropIncoming(Root(), dir / "junk.tif", "X", "");
  TFaxSimulator::DropIncoming(Root(), Tiff("good.tif"), "Y", "");
  sim->RunUntilIdle();
  engine->CheckIncomingQueue();
  KIVOTempFileLib().SetDefaultTempPath(before);
  ASSERT_EQ(owner.Received.size(), 2u);
  EXPECT_EQ(owner.Received[0].Tiff, junk);
  EXPECT_EQ(owner.Received[0].ErrorCode, -1);
  EXPECT_EQ(owner.Received[0].ErrorMsg, "Received fax could not be read");
  EXPECT_EQ(owner.Received[1].RemoteID, "Y");
  EXPECT_EQ(owner.Received[1].ErrorCode, 0);
  EXPECT_TRUE(Archive(kivo::platform::TArchiveKind::Incoming).empty());
  EXPECT_TRUE(fs::is_empty(scratch));  // the copies do not outlive the call
}

// The owner can refuse one fax and let the walk go on: that fax stays, the others are handled.
TEST_F(FaxEngineTest, AFaxLeftInPlaceDoesNotHoldUpTheOthers) {
  // Throws EKIVOFaxLeaveInPlace for "B" from both report callbacks, which asks the engine to leave
  // that fax where it is.
  struct TPicky final : IKIVOFaxStatusCallback {
    std::vector<std::string> Sent, Received;
    void FaxException(const std::string&) override {}
    void FaxStatus(int, int, int, const std::string&) override {}
    void FaxSendFax(const std::string& FaxID, int, const std::string&, bool) override {
      if (FaxID == "B") throw EKIVOFaxLeaveInPlace("not B");
      Sent.push_back(FaxID);
    }
    void FaxReceivedFax(TMemoryStream*, const std::string& RemoteID, int, const std::string&,
                        int) override {
      if (RemoteID == "B") throw EKIVOFaxLeaveInPlace("not B");
      Received.push_back(RemoteID);
    }
    void FaxProgress(int, const std::string&, int, int, bool) override {}
    void FaxGotRemoteID(const std::string&) override {}
    void FaxGotSessionParams(int, int) override {}
    void FaxNewFaxInIncomingQueue() override {}
  } picky;
  Install(TFaxApiLevel::Accounts);
  TFaxServiceOptions o;
  o.SpoolRoot = Root();
  TdatKIVOMSFaxMain engine(picky, o);
  // A, B and C are each sent and completed into the outgoing archive, and one incoming fax is
  // dropped under each ID.
  for (const char* id : {"A", "B", "C"}) {
    ASSERT_TRUE(engine.SendFax(id, Tiff(std::string(id) + ".tif"), "5551234", ""));
    sim->RunUntilIdle();
    TFaxSimulator::DropIncoming(Root(), Tiff(std::string("in") + id + ".tif"), id, "");
  }
  ASSERT_TRUE(engine.SendFax("B", Tiff("B2.tif"), "555-0008", ""));  // busy: a failed job
  sim->RunUntilIdle();
  // In each walk, A and C are reported while B is left in place. That leaves one outgoing archive
  // entry, one incoming archive entry and the busy job in the queue.
  engine.CheckOutgoingArchive();
  engine.CheckOutgoingQueue();
  engine.CheckIncomingQueue();
  EXPECT_EQ(picky.Sent, (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(picky.Received, (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(Archive(kivo::platform::TArchiveKind::Outgoing).size(), 1u);
  EXPECT_EQ(Archive(kivo::platform::TArchiveKind::Incoming).size(), 1u);
  EXPECT_EQ(Queued(), 1u);  // the failed job is not cancelled
}

// Where a document is: queued in any status, archived at any account, or nowhere.
TEST_F(FaxEngineTest, FindsADocumentByNameInTheQueueAndTheArchives) {
  using TPlace = TdatKIVOMSFaxMain::TDocumentPlace;
  for (auto level : {TFaxApiLevel::Accounts, TFaxApiLevel::MachineWide}) {
    SCOPED_TRACE(level == TFaxApiLevel::Accounts ? "accounts" : "machine-wide");
    Install(level);
    auto engine = Engine();
    EXPECT_EQ(engine->FindDocument("FAX1"), TPlace::None);
    ASSERT_TRUE(engine->SendFax("FAX1", Tiff("1.tif"), "5551234", ""));
    EXPECT_EQ(engine->FindDocument("FAX1"), TPlace::Queue);
    sim->RunUntilIdle();
    EXPECT_EQ(engine->FindDocument("FAX1"), TPlace::Archive);
    ASSERT_TRUE(engine->SendFax("FAX2", Tiff("2.tif"), "555-0008", ""));
    sim->RunUntilIdle();  // failed, waiting in the queue
    EXPECT_EQ(engine->FindDocument("FAX2"), TPlace::Queue);
    // The name must match exactly, so a prefix of FAX1 or FAX2 is not found.
    EXPECT_EQ(engine->FindDocument("FAX"), TPlace::None);
    engine.reset();
    fs::remove_all(Root());
  }
}

// While the owner is told of a received fax, the engine names the archive message in hand, on
// that thread only; the test path has none.
TEST_F(FaxEngineTest, NamesTheIncomingMessageInHand) {
  // Records the ID visible on the callback's own thread, and checks that a thread started inside
  // the callback sees "".
  struct TAsking final : IKIVOFaxStatusCallback {
    std::vector<std::string> Ids;
    void FaxException(const std::string&) override {}
    void FaxStatus(int, int, int, const std::string&) override {}
    void FaxSendFax(const std::string&, int, const std::string&, bool) override {}
    void FaxReceivedFax(TMemoryStream*, const std::string&, int, const std::string&, int) override {
      Ids.push_back(TdatKIVOMSFaxMain::IncomingMessageID());
      std::string other = "unset";
      std::thread([&] { other = TdatKIVOMSFaxMain::IncomingMessageID(); }).join();
      EXPECT_EQ(other, "");
    }
    void FaxProgress(int, const std::string&, int, int, bool) override {}
    void FaxGotRemoteID(const std::string&) override {}
    void FaxGotSessionParams(int, int) override {}
    void FaxNewFaxInIncomingQueue() override {}
  } asking;
  Install(TFaxApiLevel::Accounts);
  TFaxServiceOptions o;
  o.SpoolRoot = Root();
  TdatKIVOMSFaxMain engine(asking, o);
  TFaxSimulator::DropIncoming(Root(), Tiff("in.tif"), "X", "");
  sim->RunUntilIdle();
  const auto archived = Archive(kivo::platform::TArchiveKind::Incoming);
  ASSERT_EQ(archived.size(), 1u);
  engine.CheckIncomingQueue();
  // DebugSimRecv goes through no archive message, so its report records "".
  engine.DebugSimRecv(Tiff("test.tif"), "1234567890");
  EXPECT_EQ(asking.Ids, (std::vector<std::string>{archived[0].Id, ""}));
  // Once the walk has returned, the ID is cleared on the calling thread too.
  EXPECT_EQ(TdatKIVOMSFaxMain::IncomingMessageID(), "");
}

TEST_F(FaxEngineTest, TiffWithoutPagesSubmitsNothing) {
  Install(TFaxApiLevel::Accounts);
  auto engine = Engine();
  WriteEmptyTiff(dir / "empty.tif");
  // The TIFF has no pages, so SendFax returns false and leaves no job behind.
  EXPECT_FALSE(engine->SendFax("E", dir / "empty.tif", "5551234", ""));
  EXPECT_EQ(Queued(), 0u);
  EXPECT_FALSE(engine->OutgoingInProgress());
}

TEST_F(FaxEngineTest, DamagedOutgoingTiffRaisesAndSubmitsNothing) {
  Install(TFaxApiLevel::Accounts);
  auto engine = Engine();
  testsupport::WriteFile(dir / "bad.tif", "not a tiff");
  // An unreadable file raises EKIVOFaxImageError rather than returning false.
  EXPECT_THROW(engine->SendFax("E", dir / "bad.tif", "5551234", ""), EKIVOFaxImageError);
  EXPECT_EQ(Queued(), 0u);
}

TEST_F(FaxEngineTest, DebugSimRecvRewritesALowResolutionFileAndReportsNoPages) {
  Install(TFaxApiLevel::Accounts);
  auto engine = Engine();
  TPage low;
  low.Height = 1100;
  low.YDpi = 98;
  const fs::path file = Tiff("test.tif", {low});
  // The file is rewritten in place (now 2255 rows) and reported with 0 pages. The reported bytes
  // match the file as it is after the rewrite.
  engine->DebugSimRecv(file, "1234567890");
  ASSERT_EQ(owner.Received.size(), 1u);
  EXPECT_EQ(owner.Received[0].Pages, 0);
  EXPECT_EQ(owner.Received[0].RemoteID, "1234567890");
  EXPECT_EQ(owner.Received[0].Tiff, testsupport::ReadFile(file));
  EXPECT_EQ(TiffInfo(file).at(0).Height, 2255u);
}

TEST_F(FaxEngineTest, ServerEventsReachTheOwner) {
  Install(TFaxApiLevel::Accounts);
  auto engine = Engine();
  engine->SendFax("EV", Tiff("a.tif", {TPage{}, TPage{}}), "5551234", "");
  sim->Step();  // in progress, dialing
  // Events reach the owner asynchronously, so WaitFor polls until the expected entry appears.
  EXPECT_TRUE(testsupport::WaitFor([&] {
    for (const auto& p : owner.Progress())
      if (p == "0|Dialing|0|sending") return true;
    return false;
  }));
  sim->Step();  // transmitting page 1
  EXPECT_TRUE(testsupport::WaitFor([&] {
    for (const auto& p : owner.Progress())
      if (p == "0|Transmitting|1|sending") return true;
    return false;
  }));
  TFaxSimulator::DropIncoming(Root(), Tiff("in.tif"), "X", "");
  sim->RunUntilIdle();
  EXPECT_TRUE(testsupport::WaitFor([&] { return owner.NewFaxes() == 1; }));
  // A pending job (status 1) or a completed one raises no progress report.
  for (const auto& p : owner.Progress()) EXPECT_NE(p.rfind("0|", 0), std::string::npos) << p;
}
