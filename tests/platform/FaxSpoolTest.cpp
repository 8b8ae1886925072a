// The spool back end of the fax service, on real folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/OpenWatch.h"
#include "common/OtherUser.h"
#include "common/TestSupport.h"
#include "platform/FaxSpool.h"
#include "platform/FaxSpoolService.h"
#include "platform/IFaxService.h"

using namespace kivo;

using namespace kivo::platform;
namespace fs = std::filesystem;

namespace {

class FaxSpoolTest : public ::testing::Test {
 protected:
  void SetUp() override { TFaxSpool::Install(Root(), {}); }
  fs::path Root() const { return dir.path() / "spool"; }
  std::unique_ptr<IFaxService> Connect(TFaxApiLevel level = TFaxApiLevel::Accounts,
                                       const std::string& account = {}) {
    TFaxServiceOptions o;
    o.SpoolRoot = Root();
    o.Account = account;
    auto s = IFaxService::Create(level, o);
    s->Connect("");
    return s;
  }
  TFaxDocument Doc(const std::string& name, const std::string& number = "5551234") {
    testsupport::WriteFile(dir / "body.tif", "body of " + name);
    TFaxDocument d;
    d.Body = dir / "body.tif";
    d.DocumentName = name;
    d.Recipients.push_back({number, ""});
    return d;
  }
  testsupport::TempDir dir;
};

EFaxServiceError::TCode CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EFaxServiceError& e) {
    return e.Code();
  }
  ADD_FAILURE() << "no EFaxServiceError";
  return EFaxServiceError::TCode::Io;
}

// The spool's lock, with a short limit for the holds that never end.
class FaxSpoolLockTest : public FaxSpoolTest {
 protected:
  void TearDown() override { SetSpoolLockLimit(kSpoolLockLimit); }
  fs::path LockFile() const { return Root() / ".lock"; }
  // A killed holder's child may hold the lock a moment longer than the holder itself.
  void WaitUnheld() const {
    const int fd = ::open(LockFile().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(testsupport::WaitFor([&] { return LockHolders(fd).empty(); }));
    ::close(fd);
  }
  struct stat LockStatus() const {
    struct stat st {};
    EXPECT_EQ(::lstat(LockFile().c_str(), &st), 0);
    return st;
  }
  // A lock file of the old kind: anyone of `group` (or anyone at all, with 0644) may open it.
  void PlantOldLockFile(uid_t owner, gid_t group, mode_t mode) {
    fs::remove(LockFile());
    testsupport::WriteFile(LockFile(), "");
    ASSERT_EQ(::chown(LockFile().c_str(), owner, group), 0);
    ASSERT_EQ(::chmod(LockFile().c_str(), mode), 0);
  }
  // What a change of the spool raises while the lock is held past the limit, and how long it took.
  std::string BusyChange(const std::function<void()>& change,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(300)) {
    SetSpoolLockLimit(limit);
    const auto start = std::chrono::steady_clock::now();
    try {
      change();
    } catch (const EFaxServiceError& e) {
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(e.Code(), EFaxServiceError::TCode::Busy) << e.what();
      EXPECT_GE(took, limit);
      EXPECT_LT(took, limit + testsupport::Scaled(std::chrono::seconds(10)));
      return e.what();
    }
    ADD_FAILURE() << "the change went on while the lock was held";
    return {};
  }
};

}  // namespace

TEST(FaxSpoolRecord, ValuesWithAnyCharacterSurviveTheFile) {
  TRecord r{{"document", "a=b\\c\nd\re"}, {"empty", ""}, {"tsid", "  5551234 "}};
  EXPECT_EQ(ParseRecord(RecordText(r)), r);
  // Lines that are not records are ignored rather than failing the whole file.
  EXPECT_EQ(ParseRecord("garbage\n=x\nstatus=8\n"), (TRecord{{"status", "8"}}));
  EXPECT_EQ(RecordInt({{"n", "12x"}}, "n", -1), -1);
}

TEST_F(FaxSpoolTest, ConnectFailsWithoutServiceForARemoteServerOrWithoutAccounts) {
  TFaxServiceOptions none;
  none.SpoolRoot = dir / "missing";
  auto s = IFaxService::Create(TFaxApiLevel::MachineWide, none);
  EXPECT_EQ(CodeOf([&] { s->Connect(""); }), EFaxServiceError::TCode::Unavailable);
  EXPECT_EQ(CodeOf([&] { s->Folders(); }), EFaxServiceError::TCode::NotConnected);

  auto remote = IFaxService::Create(TFaxApiLevel::MachineWide, {Root(), ""});
  EXPECT_EQ(CodeOf([&] { remote->Connect("faxserver.example"); }),
            EFaxServiceError::TCode::Unavailable);

  TSpoolConfig machine;
  machine.Level = TFaxApiLevel::MachineWide;
  TFaxSpool::Install(Root(), machine, /*replace=*/true);
  auto accounts = IFaxService::Create(TFaxApiLevel::Accounts, {Root(), ""});
  EXPECT_EQ(CodeOf([&] { accounts->Connect(""); }), EFaxServiceError::TCode::Unavailable);
  auto m = Connect(TFaxApiLevel::MachineWide);
  EXPECT_EQ(CodeOf([&] { m->FaxAccountSet(); }), EFaxServiceError::TCode::Unavailable);
}

TEST_F(FaxSpoolTest, SubmitQueuesAJobPerRecipientWithItsOwnCopyOfTheBody) {
  auto s = Connect(TFaxApiLevel::Accounts, "reception");
  TFaxDocument d = Doc("FAX-1");
  d.Recipients.push_back({"5559999", "Dr. B"});
  d.Sender = {"", "Practice"};
  auto ids = s->ConnectedSubmit(d);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_LT(ids[0], ids[1]);
  fs::remove(d.Body);
  auto jobs = s->Folders().OutgoingQueue().GetJobs();
  ASSERT_EQ(jobs->Count(), 2);
  EXPECT_EQ(jobs->Item(1).DocumentName(), "FAX-1");
  EXPECT_EQ(jobs->Item(2).RecipientNumber(), "5559999");
  EXPECT_EQ(jobs->Item(1).TSID(), "Practice");
  EXPECT_EQ(jobs->Item(1).AccountName(), "reception");
  EXPECT_EQ(jobs->Item(1).Status(), fjsPENDING);
  EXPECT_EQ(testsupport::ReadFile(Root() / "outqueue" / (ids[0] + ".tif")), "body of FAX-1");
}

TEST_F(FaxSpoolTest, SubmitRefusesDocumentsTheServiceCannotSend) {
  auto s = Connect();
  TFaxDocument noBody = Doc("A");
  noBody.Body = dir / "nowhere.tif";
  TFaxDocument noRecipient = Doc("B");
  noRecipient.Recipients.clear();
  TFaxDocument blankNumber = Doc("C", "  ");
  TFaxDocument badPriority = Doc("D");
  badPriority.Priority = 7;
  for (const auto* d : {&noBody, &noRecipient, &blankNumber, &badPriority})
    EXPECT_EQ(CodeOf([&] { s->ConnectedSubmit(*d); }), EFaxServiceError::TCode::InvalidArgument)
        << d->DocumentName;
  EXPECT_EQ(s->Folders().OutgoingQueue().GetJobs()->Count(), 0);
}

TEST_F(FaxSpoolTest, IdsFollowArrivalOrderAcrossConcurrentSubmitters) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      auto s = Connect();
      const fs::path body = dir / ("b" + std::to_string(t));
      testsupport::WriteFile(body, "x");
      TFaxDocument d;
      d.Body = body;
      d.Recipients.push_back({"1", ""});
      for (int i = 0; i < 10; ++i) s->ConnectedSubmit(d);
    });
  for (auto& t : threads) t.join();
  auto entries = TFaxSpool::List(Root() / "outqueue", ".job");
  std::set<std::string> unique;
  for (const auto& e : entries) unique.insert(e.Id);
  EXPECT_EQ(unique.size(), 40u);
  EXPECT_EQ(entries.front().Id, "0000000000000001");
  EXPECT_EQ(entries.back().Id, "0000000000000028");
}

TEST_F(FaxSpoolTest, JobSnapshotIndexesStayValidWhileJobsAreCancelled) {
  auto s = Connect();
  for (const char* n : {"A", "B", "C"}) s->ConnectedSubmit(Doc(n));
  auto jobs = s->Folders().OutgoingQueue().GetJobs();
  const int count = jobs->Count();
  std::vector<std::string> cancelled;
  for (int i = 1; i <= count; ++i) {
    cancelled.push_back(jobs->Item(i).DocumentName());
    jobs->Item(i).Cancel();
  }
  EXPECT_EQ(cancelled, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(s->Folders().OutgoingQueue().GetJobs()->Count(), 0);
  EXPECT_TRUE(TFaxSpool::List(Root() / "outqueue", ".tif").empty());
  EXPECT_EQ(CodeOf([&] { jobs->Item(1).Cancel(); }), EFaxServiceError::TCode::NotFound);
  EXPECT_EQ(CodeOf([&] { jobs->Item(4); }), EFaxServiceError::TCode::InvalidArgument);
}

TEST_F(FaxSpoolTest, AnAccountsQueuesShowOnlyItsOwnJobs) {
  TFaxSpool(Root()).AddAccount("reception");
  Connect(TFaxApiLevel::Accounts, "reception")->ConnectedSubmit(Doc("R"));
  auto s = Connect();
  s->ConnectedSubmit(Doc("S1"));
  s->ConnectedSubmit(Doc("S2"));
  auto accounts = s->FaxAccountSet().GetAccounts();
  std::vector<int> counts;
  for (int i = 1; i <= accounts->Count(); ++i)
    counts.push_back(accounts->Item(i).Folders().OutgoingQueue().GetJobs()->Count());
  EXPECT_EQ(counts, (std::vector<int>{1, 2}));  // "reception", then "system"
  EXPECT_EQ(s->Folders().OutgoingQueue().GetJobs()->Count(), 3);
  EXPECT_EQ(accounts->Item(1).Folders().IncomingQueue().GetJobs()->Count(), 0);
}

TEST_F(FaxSpoolTest, RetriesAreSavedForTheService) {
  auto s = Connect();
  auto& q = s->Folders().OutgoingQueue();
  q.SetRetries(0);
  EXPECT_EQ(TFaxSpool(Root()).ReadConfig().Retries, 0);  // not before Save
  q.SetRetries(2);
  q.Save();
  EXPECT_EQ(TFaxSpool(Root()).ReadConfig().Retries, 2);
  EXPECT_EQ(CodeOf([&] { q.SetRetries(-1); }), EFaxServiceError::TCode::InvalidArgument);
}

TEST_F(FaxSpoolTest, ArchivesPerAccountAndMachineWideAndMessageOperations) {
  TFaxSpool spool(Root());
  spool.AddAccount("reception");
  auto put = [&](const std::string& account, const std::string& id, const std::string& tsid) {
    const fs::path d = spool.AccountArchiveDir(account, TArchiveKind::Incoming);
    testsupport::WriteFile(d / (id + ".tif"), "tiff " + id);
    TFaxSpool::WriteRecord(d / (id + ".msg"), {{"tsid", tsid}, {"pages", "3"}});
  };
  put("system", "0000000000000002", "B");
  put("reception", "0000000000000001", "A");
  put("reception", "0000000000000003", "C");

  auto s = Connect();
  auto accounts = s->FaxAccountSet().GetAccounts();
  ASSERT_EQ(accounts->Count(), 2);
  EXPECT_EQ(accounts->Item(1).AccountName(), "reception");
  auto it = accounts->Item(1).Folders().IncomingArchive().GetMessages(100);
  std::vector<std::string> seen;
  for (it->MoveFirst(); !it->AtEOF(); it->MoveNext()) seen.push_back(it->Message()->TSID());
  EXPECT_EQ(seen, (std::vector<std::string>{"A", "C"}));

  // The machine-wide view at the accounts level shows every account's messages in arrival order.
  auto all = s->Folders().IncomingArchive().GetMessages(1);
  seen.clear();
  for (all->MoveFirst(); !all->AtEOF(); all->MoveNext()) seen.push_back(all->Message()->TSID());
  EXPECT_EQ(seen, (std::vector<std::string>{"A", "B", "C"}));

  all->MoveFirst();
  auto msg = all->Message();
  EXPECT_EQ(msg->Pages(), 3);
  msg->CopyTiff(dir / "copy.tif");
  EXPECT_EQ(testsupport::ReadFile(dir / "copy.tif"), "tiff 0000000000000001");
  msg->Delete();
  EXPECT_EQ(CodeOf([&] { msg->Delete(); }), EFaxServiceError::TCode::NotFound);
  EXPECT_EQ(CodeOf([&] { msg->CopyTiff(dir / "again.tif"); }), EFaxServiceError::TCode::NotFound);
  EXPECT_EQ(CodeOf([&] { s->Folders().IncomingArchive().GetMessages(0); }),
            EFaxServiceError::TCode::InvalidArgument);
}

TEST_F(FaxSpoolTest, ActivityCountsSendingQueuedAndReceiving) {
  auto s = Connect();
  auto ids = s->ConnectedSubmit(Doc("A"));
  s->ConnectedSubmit(Doc("B"));
  s->ConnectedSubmit(Doc("C"));
  TFaxSpool spool(Root());
  auto setStatus = [&](const std::string& id, std::uint32_t status) {
    auto path = spool.OutQueueDir() / (id + ".job");
    auto r = *TFaxSpool::ReadRecord(path);
    r["status"] = std::to_string(status);
    TFaxSpool::WriteRecord(path, r);
  };
  setStatus(ids[0], fjsINPROGRESS);
  auto third = TFaxSpool::List(spool.OutQueueDir(), ".job")[2].Id;
  setStatus(third, fjsFAILED);
  TFaxSpool::WriteRecord(spool.InQueueDir() / "0000000000000099.job", {{"status", "2"}});
  auto& a = s->Activity();
  a.Refresh();
  EXPECT_EQ(a.OutgoingMessages(), 1);
  EXPECT_EQ(a.QueuedMessages(), 1);  // the failed job waits for nobody
  EXPECT_EQ(a.IncomingMessages(), 1);
}

// The configuration is read again only when its file changed: replaced (as the spool writes it),
// edited in place to another size, or removed. Every open of it counts, whoever makes it.
TEST_F(FaxSpoolTest, TheConfigurationIsReadAgainOnlyWhenItChanged) {
  TFaxSpool spool(Root());
  testsupport::TOpenWatch opens({Root()});
  const auto confOpens = [&] { return opens.Take()[Root() / "service.conf"]; };
  EXPECT_EQ(spool.ReadConfig().Retries, 0);
  EXPECT_EQ(spool.ReadConfig().Retries, 0);
  EXPECT_EQ(spool.ReadConfig().Retries, 0);
  EXPECT_EQ(confOpens(), 1);

  TSpoolConfig changed;
  changed.Retries = 3;
  TFaxSpool(Root()).WriteConfig(changed);  // another writer, by rename as always
  EXPECT_EQ(spool.ReadConfig().Retries, 3);
  EXPECT_EQ(spool.ReadConfig().Retries, 3);
  EXPECT_EQ(confOpens(), 1);

  // A hand edit of the same file (same inode) to another length.
  {
    const int fd = ::open((Root() / "service.conf").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    const std::string text = "level=accounts\ndefault-account=system\nretries=12\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  (void)confOpens();  // the edit's own open
  EXPECT_EQ(spool.ReadConfig().Retries, 12);
  EXPECT_EQ(confOpens(), 1);

  fs::remove(Root() / "service.conf");
  EXPECT_EQ(CodeOf([&] { spool.ReadConfig(); }), EFaxServiceError::TCode::Unavailable);
}

// A folder is listed again only when it changed. Changes within one tick of the file system's
// clock leave its times as they were; each is still seen, as is a folder put in place of another.
// The file system's clock is made coarse (an hour a tick), so that every change here falls in
// the tick of the one before, and a listing kept without the quiet time would hide it.
TEST_F(FaxSpoolTest, AKeptListingShowsEveryChangeOfItsFolder) {
  TFaxSpool::SetCoarseClockForTests(std::chrono::hours(1));
  struct TFineAgain {
    ~TFineAgain() { TFaxSpool::SetCoarseClockForTests(std::chrono::seconds(0)); }
  } fineAgain;
  TFaxSpool spool(Root());
  const fs::path queue = spool.OutQueueDir();
  const auto ids = [&] {
    std::vector<std::string> v;
    for (const auto& e : spool.ListKept(queue, ".job")) v.push_back(e.Id);
    return v;
  };
  const auto job = [](const fs::path& folder, const std::string& id) {
    TFaxSpool::WriteRecord(folder / (id + ".job"), {{"status", "1"}});
  };
  EXPECT_TRUE(ids().empty());
  for (const std::string id : {"0000000000000001", "0000000000000002", "0000000000000003"}) {
    job(queue, id);
    ASSERT_FALSE(ids().empty());
    EXPECT_EQ(ids().back(), id);
  }
  TFaxSpool::RemoveFile(queue / "0000000000000002.job");
  EXPECT_EQ(ids(), (std::vector<std::string>{"0000000000000001", "0000000000000003"}));
  // One job for another: the folder keeps its size too (as on tmpfs, where the size counts names).
  TFaxSpool::RemoveFile(queue / "0000000000000003.job");
  job(queue, "0000000000000004");
  EXPECT_EQ(ids(), (std::vector<std::string>{"0000000000000001", "0000000000000004"}));
  fs::create_directory(dir / "other");
  job(dir / "other", "0000000000000009");
  fs::rename(queue, dir / "old");
  fs::rename(dir / "other", queue);
  EXPECT_EQ(ids(), std::vector<std::string>{"0000000000000009"});
}

// Within a pass the configuration, the accounts and the outgoing queue are read at the first
// look; the service object's own cancels and submissions show at once, others' changes in the
// next pass; outside a pass every look reads again.
TEST_F(FaxSpoolTest, APassReadsOnceAndKeepsTheServicesOwnChangesInStep) {
  auto s = Connect();
  auto other = Connect();
  auto& queue = s->Folders().OutgoingQueue();
  const auto accounts = [&] { return s->FaxAccountSet().GetAccounts()->Count(); };
  testsupport::TOpenWatch opens({Root()});
  {
    TFaxServicePass pass(*s);
    s->ConnectedSubmit(Doc("A"));
    s->ConnectedSubmit(Doc("B"));
    EXPECT_EQ(queue.GetJobs()->Count(), 2);  // its own submissions
    EXPECT_EQ(accounts(), 1);
    queue.Refresh();
    other->ConnectedSubmit(Doc("C"));
    TFaxSpool(Root()).AddAccount("reception");
    TSpoolConfig changed;
    changed.Retries = 4;
    TFaxSpool(Root()).WriteConfig(changed);
    auto jobs = queue.GetJobs();
    EXPECT_EQ(jobs->Count(), 2);  // another's submission shows in the next pass
    jobs->Item(1).Cancel();
    (void)opens.Take();                      // what the writers and the cancel opened
    EXPECT_EQ(queue.GetJobs()->Count(), 1);  // its own cancel shows at once
    s->Activity().Refresh();
    EXPECT_EQ(s->Activity().QueuedMessages(), 1);
    EXPECT_EQ(accounts(), 1);
    queue.Refresh();
    EXPECT_EQ(queue.Retries(), 0);
    s->Folders().IncomingArchive().Refresh();
    auto seen = opens.Take();
    EXPECT_EQ(seen[Root() / "outqueue"], 0);
    EXPECT_EQ(seen[Root() / "accounts"], 0);
    EXPECT_EQ(seen[Root() / "service.conf"], 0);
  }
  EXPECT_EQ(queue.GetJobs()->Count(), 2);  // B and C
  EXPECT_EQ(queue.GetJobs()->Count(), 2);
  EXPECT_EQ(accounts(), 2);
  queue.Refresh();
  EXPECT_EQ(queue.Retries(), 4);
  auto seen = opens.Take();
  EXPECT_EQ(seen[Root() / "outqueue"], 2);
  EXPECT_EQ(seen[Root() / "service.conf"], 1);
}

TEST_F(FaxSpoolTest, TheSpoolIsClosedToOtherUsers) {
  EXPECT_EQ(fs::status(Root()).permissions() & fs::perms::others_all, fs::perms::none);
}

// A spool file that cannot be looked at is a failure naming it and its reason, never "no spool"
// (which Install would answer with a configuration reset to defaults), another account's archive
// or a received fax of size 0. A link to itself stands for a name that cannot be looked at.
TEST_F(FaxSpoolTest, ANameThatCannotBeLookedAtIsAFailureNotAbsence) {
  const auto failsOn = [](const fs::path& named, const std::function<void()>& step) {
    try {
      step();
      ADD_FAILURE() << "a name that cannot be looked at read as absent: " << named;
    } catch (const EFaxServiceError& e) {
      EXPECT_EQ(e.Code(), EFaxServiceError::TCode::Io) << e.what();
      EXPECT_EQ(e.SystemError(), ELOOP) << e.what();
      EXPECT_NE(std::string(e.what()).find("\"" + named.string() + "\""), std::string::npos)
          << e.what();
    }
  };
  const auto loop = [](const fs::path& p) {
    fs::remove_all(p);
    fs::create_symlink(p.filename(), p);
  };

  const fs::path conf = Root() / "service.conf";
  const std::string kept = testsupport::ReadFile(conf);
  fs::rename(conf, dir / "service.conf");
  loop(conf);
  failsOn(conf, [&] { TFaxSpool::IsInstalled(Root()); });
  failsOn(conf, [&] { TFaxSpool spool(Root()); });
  failsOn(conf, [&] { TFaxSpool::Install(Root(), {}); });
  EXPECT_TRUE(fs::is_symlink(conf)) << "the configuration was written again";
  fs::remove(conf);
  EXPECT_FALSE(TFaxSpool::IsInstalled(Root()));
  EXPECT_FALSE(TFaxSpool::IsInstalled(dir / "service.conf" / "spool")) << "through a file";
  fs::rename(dir / "service.conf", conf);

  TFaxSpool spool(Root());
  spool.AddAccount("reception");
  const fs::path archive = spool.AccountArchiveDir("reception", TArchiveKind::Incoming);
  const fs::path fallback = spool.AccountArchiveDir("system", TArchiveKind::Incoming);
  EXPECT_EQ(spool.ArchiveDirFor("reception", TArchiveKind::Incoming), archive);
  EXPECT_EQ(spool.ArchiveDirFor("nobody", TArchiveKind::Incoming), fallback) << "no such account";
  loop(archive);
  failsOn(archive, [&] { spool.ArchiveDirFor("reception", TArchiveKind::Incoming); });
  fs::remove(archive);
  EXPECT_EQ(spool.ArchiveDirFor("reception", TArchiveKind::Incoming), fallback);
  fs::create_directory(archive);

  // A received fax without its job is adopted with its size; one that cannot be looked at stops
  // the recovery pass.
  testsupport::WriteFile(spool.InQueueDir() / "0000000000000007.tif", "received");
  const fs::path unreadable = spool.InQueueDir() / "0000000000000008.tif";
  loop(unreadable);
  failsOn(unreadable, [&] { spool.Recover(nullptr); });
  fs::remove(unreadable);
  spool.Recover(nullptr);
  const auto job = TFaxSpool::ReadRecord(spool.InQueueDir() / "0000000000000007.job");
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->at(kSize), "8");
  EXPECT_EQ(testsupport::ReadFile(conf), kept);

  // A document whose body cannot be looked at is not one without a body.
  auto service = Connect();
  TFaxDocument doc = Doc("unreadable");
  loop(doc.Body);
  failsOn(doc.Body, [&] { service->ConnectedSubmit(doc); });
  fs::remove(doc.Body);
  EXPECT_EQ(CodeOf([&] { service->ConnectedSubmit(doc); }),
            EFaxServiceError::TCode::InvalidArgument);
}

TEST_F(FaxSpoolTest, AccountNamesCannotLeaveTheSpool) {
  TFaxSpool spool(Root());
  for (const char* bad : {"", "..", "../x", "a/b", ".hidden", "a b"})
    EXPECT_EQ(CodeOf([&] { spool.AddAccount(bad); }), EFaxServiceError::TCode::InvalidArgument)
        << bad;
  TFaxServiceOptions o{Root(), "../../etc"};
  auto s = IFaxService::Create(TFaxApiLevel::Accounts, o);
  EXPECT_EQ(CodeOf([&] { s->Connect(""); }), EFaxServiceError::TCode::InvalidArgument);
}

namespace {

// Records the events a listener delivers.
class TEventLog final : public IFaxServiceEvents {
 public:
  void OnOutgoingJobChanged(IFaxService&, const std::string& jobId,
                            const TFaxJobStatusInfo& status) override {
    std::lock_guard lock(mutex_);
    events_.insert("job " + jobId + " " + std::to_string(status.Status));
  }
  void OnIncomingMessageAdded(IFaxService&, const std::string& messageId) override {
    std::lock_guard lock(mutex_);
    events_.insert("message " + messageId);
  }
  bool Has(const std::string& event) {
    std::lock_guard lock(mutex_);
    return events_.count(event) > 0;
  }

 private:
  std::mutex mutex_;
  std::set<std::string> events_;
};

}  // namespace

// The safety pass is set to an hour: every event below must come from inotify alone, also for
// folders that appear or are replaced after the listener started.
TEST_F(FaxSpoolTest, EventsFollowChangesWithoutWaitingForTheSafetyPass) {
  TFaxServiceOptions o;
  o.SpoolRoot = Root();
  o.SafetyRescan = std::chrono::hours(1);
  auto s = IFaxService::Create(TFaxApiLevel::Accounts, o);
  s->Connect("");
  TEventLog log;
  s->SetEventSink(&log);
  s->ListenToServerEvents(fsetOUT_QUEUE | fsetIN_ARCHIVE);
  TFaxSpool spool(Root());
  auto message = [&](const fs::path& archive, const std::string& id) {
    fs::create_directories(archive);
    TFaxSpool::WriteRecord(archive / (id + ".msg"), {{"tsid", "T"}, {"pages", "1"}});
  };
  auto job = [&](const fs::path& queue, const std::string& id, int status) {
    TFaxSpool::WriteRecord(queue / (id + ".job"), {{platform::kStatus, std::to_string(status)}});
  };

  message(spool.AccountArchiveDir("system", TArchiveKind::Incoming), "0000000000000001");
  EXPECT_TRUE(testsupport::WaitFor([&] { return log.Has("message 0000000000000001"); }));

  job(spool.OutQueueDir(), "0000000000000002", fjsPENDING);
  EXPECT_TRUE(testsupport::WaitFor([&] { return log.Has("job 0000000000000002 1"); }));
  job(spool.OutQueueDir(), "0000000000000002", fjsINPROGRESS);
  EXPECT_TRUE(testsupport::WaitFor([&] { return log.Has("job 0000000000000002 2"); }));

  // An account made later: its folder first, its archive after the listener has looked.
  spool.AddAccount("reception");
  message(spool.AccountArchiveDir("reception", TArchiveKind::Incoming), "0000000000000003");
  EXPECT_TRUE(testsupport::WaitFor([&] { return log.Has("message 0000000000000003"); }));

  // The outgoing queue replaced by another folder under its name; then a job in the new one.
  const fs::path fresh = Root() / "outqueue.new";
  fs::create_directories(fresh);
  fs::rename(spool.OutQueueDir(), Root() / "outqueue.old");
  fs::rename(fresh, spool.OutQueueDir());
  job(spool.OutQueueDir(), "0000000000000004", fjsPENDING);
  EXPECT_TRUE(testsupport::WaitFor([&] { return log.Has("job 0000000000000004 1"); }));
  job(spool.OutQueueDir(), "0000000000000005", fjsPENDING);
  EXPECT_TRUE(testsupport::WaitFor([&] { return log.Has("job 0000000000000005 1"); }));

  // The service switched to one machine-wide archive.
  TSpoolConfig machine;
  machine.Level = TFaxApiLevel::MachineWide;
  spool.WriteConfig(machine);
  message(spool.MachineArchiveDir(TArchiveKind::Incoming), "0000000000000006");
  EXPECT_TRUE(testsupport::WaitFor([&] { return log.Has("message 0000000000000006"); }));
  s->Disconnect();
}

// No other local user can keep the spool from changing: a lock file of the old kind that the
// spool's group (or anyone) could open is replaced while they hold it, or while a child keeps the
// descriptor of theirs that took it and has ended, and the new one is root's alone.
TEST_F(FaxSpoolLockTest, AnotherUsersHoldOnALockFileOfTheOldKindKeepsNoChangeWaiting) {
  if (::geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
  fs::permissions(dir.path(), fs::perms(0755));
  // The other user is of the spool's group, as the fax service's readers are.
  ASSERT_EQ(::chown(Root().c_str(), 0, testsupport::kOtherUser), 0);
  auto s = Connect();
  for (const auto& [mode, takerGone] :
       {std::pair<mode_t, bool>{0640, false}, {0644, false}, {0640, true}, {0644, true}}) {
    SCOPED_TRACE(testing::Message() << std::oct << mode << (takerGone ? ", taker gone" : ""));
    PlantOldLockFile(0, testsupport::kOtherUser, mode);
    testsupport::TOtherUsersLock theirs(LockFile(), takerGone);
    ASSERT_TRUE(theirs.Holds());
    EXPECT_EQ(s->ConnectedSubmit(Doc("A")).size(), 1u);
    TFaxSpool(Root()).WriteConfig({});
    const auto st = LockStatus();
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_FALSE(testsupport::TOtherUsersLock(LockFile()).Holds());
  }
  EXPECT_EQ(s->Folders().OutgoingQueue().GetJobs()->Count(), 4);
}

// The spool's owner writes it as root does: root makes the lock file in the owner's name, and a
// hold of the owner's is waited for, never replaced, even on a lock file of the old kind, since
// root's change would otherwise run beside the owner's.
TEST_F(FaxSpoolLockTest, TheLockFileIsTheSpoolOwnersAndTheirHoldIsWaitedFor) {
  if (::geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
  fs::permissions(dir.path(), fs::perms(0755));
  ASSERT_EQ(::chown(Root().c_str(), testsupport::kOtherUser, testsupport::kOtherUser), 0);
  fs::remove(LockFile());
  TFaxSpool spool(Root());
  spool.WriteConfig({});
  const auto made = LockStatus();
  EXPECT_EQ(made.st_uid, testsupport::kOtherUser);
  EXPECT_EQ(made.st_mode & 07777, 0600u);
  {
    testsupport::TOtherUsersLock owners(LockFile());
    ASSERT_TRUE(owners.Holds());
    const std::string what = BusyChange([&] { spool.WriteConfig({}); });
    EXPECT_NE(what.find("\"" + LockFile().string() + "\""), std::string::npos) << what;
    EXPECT_NE(what.find(fmt::format("process {} (", owners.Pid())), std::string::npos) << what;
    EXPECT_NE(what.find("of user 65534"), std::string::npos) << what;
    EXPECT_EQ(LockStatus().st_ino, made.st_ino);
  }
  PlantOldLockFile(testsupport::kOtherUser, testsupport::kOtherUser, 0644);
  const auto old = LockStatus();
  {
    testsupport::TOtherUsersLock owners(LockFile());
    ASSERT_TRUE(owners.Holds());
    BusyChange([&] { spool.WriteConfig({}); });
    EXPECT_EQ(LockStatus().st_ino, old.st_ino);
  }
  WaitUnheld();
  spool.WriteConfig({});  // no longer held: replaced by one of the owner's alone
  EXPECT_NE(LockStatus().st_ino, old.st_ino);
  EXPECT_EQ(LockStatus().st_uid, testsupport::kOtherUser);
  EXPECT_EQ(LockStatus().st_mode & 07777, 0600u);
}

// A program of the spool's own user (root in CI) frozen while it held the lock: a change waits
// for it only up to the limit, then fails naming the holder and changes nothing; the next change
// after the holder has gone goes through.
TEST_F(FaxSpoolLockTest, ALockHeldPastTheLimitFailsTheChangeNamingItsHolder) {
  auto s = Connect();
  s->ConnectedSubmit(Doc("A"));
  {
    testsupport::TOwnUsersLock held(LockFile());
    ASSERT_TRUE(held.Holds());
    const std::string what = BusyChange([&] { s->ConnectedSubmit(Doc("B")); });
    EXPECT_NE(what.find("Fax spool: the lock \"" + LockFile().string() +
                        "\" was not had within 0.3 s: "
                        "it is held by process " +
                        std::to_string(held.Pid()) + " ("),
              std::string::npos)
        << what;
    EXPECT_NE(what.find("flock"), std::string::npos) << what;
    EXPECT_EQ(s->Folders().OutgoingQueue().GetJobs()->Count(), 1);
  }
  WaitUnheld();
  EXPECT_EQ(s->ConnectedSubmit(Doc("B")).size(), 1u);
  EXPECT_EQ(s->Folders().OutgoingQueue().GetJobs()->Count(), 2);
}
