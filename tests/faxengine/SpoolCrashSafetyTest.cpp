// Crash safety of the spool and the simulator: a kill -9 at every durable step (fsync, rename,
// link, unlink) of each change, a full disk that later gets space back, and two daemons killed at
// random. After a restart every fax is archived exactly once, nothing is left half-made, and no
// temporary file remains.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "FaxTestImages.h"
#include "common/TestSupport.h"
#include "faxsimd/FaxSimulator.h"
#include "platform/ChildProcess.h"
#include "platform/FaxSpool.h"
#include "platform/FaxSpoolService.h"

using namespace kivo;

using namespace kivo::platform;
namespace fs = std::filesystem;
namespace kp = kivo::platform;

namespace {

const std::string kSim = CVFAX_BINARY_DIR "/tools/faxsimd/cvfax-faxsimd";

// A folder on a memory file system where there is one (the kill-point runs flush thousands of
// times), else in the temporary folder.
class TFastDir {
 public:
  TFastDir() {
    std::error_code ec;
    fs::path base = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                        ? fs::path("/dev/shm")
                        : fs::temp_directory_path();
    std::string tmpl = (base / "cvfax-spool-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TFastDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// What a spool holds at the end of a run, as the tests judge it.
struct TSpoolPicture {
  std::multiset<std::string> Sent;      // document names in the outgoing archives
  std::multiset<std::string> Received;  // station IDs in the incoming archives
  std::vector<std::string> Leftovers;   // anything else that is not a finished archive entry
};

TSpoolPicture Look(const fs::path& root) {
  TSpoolPicture pic;
  TFaxSpool spool(root);
  for (auto kind : {TArchiveKind::Outgoing, TArchiveKind::Incoming}) {
    std::vector<fs::path> dirs = {spool.MachineArchiveDir(kind)};
    for (const auto& a : spool.Accounts()) dirs.push_back(spool.AccountArchiveDir(a, kind));
    for (const auto& dir : dirs)
      for (const auto& e : TFaxSpool::List(dir, ".msg")) {
        const auto r = TFaxSpool::ReadRecord(e.RecordPath).value_or(TRecord{});
        if (kind == TArchiveKind::Outgoing)
          pic.Sent.insert(r.count(platform::kDocument) ? r.at(platform::kDocument) : "?");
        else
          pic.Received.insert(r.count(platform::kTsid) ? r.at(platform::kTsid) : "?");
        if (!fs::exists(fs::path(e.RecordPath).replace_extension(".tif")))
          pic.Leftovers.push_back("no body: " + e.RecordPath.string());
      }
  }
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    const std::string parent = e.path().parent_path().filename().string();
    if (e.is_directory()) continue;
    if (parent == "inarchive" || parent == "outarchive") {
      const auto ext = e.path().extension();
      if ((ext == ".msg" || ext == ".tif") && name[0] != '.') continue;
    }
    if (e.path().parent_path() == root &&
        (name == "service.conf" || name == "seq" || name == ".lock" || name == ".lock.turn" ||
         name == "calls.log"))
      continue;
    pic.Leftovers.push_back(fs::relative(e.path(), root).string());
  }
  return pic;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

// A plain copy by reading and writing (copy offloads between file systems are not everywhere).
void CopyTree(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::create_directories(to);
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    const fs::path target = to / fs::relative(e.path(), from);
    if (e.is_directory())
      fs::create_directories(target);
    else
      testsupport::WriteFile(target, testsupport::ReadFile(e.path()));
  }
}

class SpoolCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    faxtest::TPage small;  // the simulator counts pages; the size only costs time here
    small.Width = 64;
    small.Height = 64;
    faxtest::WriteTiff(Body(), {small, small});
    TFaxSpool::Install(Seed(), {});
  }
  fs::path Body() const { return dir.path() / "two.tif"; }
  fs::path Seed() const { return dir.path() / "seed"; }
  fs::path Root() const { return dir.path() / "spool"; }

  static std::unique_ptr<IFaxService> Connect(const fs::path& root) {
    auto s = IFaxService::Create(TFaxApiLevel::Accounts, {root, ""});
    s->Connect("");
    return s;
  }
  void Submit(const fs::path& root, const std::string& name,
              const std::string& number = "5551234") {
    TFaxDocument d;
    d.Body = Body();
    d.DocumentName = name;
    d.Recipients.push_back({number, ""});
    Connect(root)->ConnectedSubmit(d);
  }
  void Drop(const fs::path& root, const std::string& tsid) {
    TFaxSimulator::DropIncoming(root, Body(), tsid, "");
  }
  // The service started again after a kill: its recovery pass, then until idle.
  static void Restart(const fs::path& root) {
    TFaxSimulator sim(root);
    sim.SetReporter([](const std::string&) {});
    sim.RunUntilIdle();
  }
  // The simulator program until idle; 128 + 9 when the kill point ended it.
  int RunSim(const fs::path& root, std::uint64_t killAt = 0) const {
    std::vector<std::string> env;
    if (killAt) env.push_back("CVFAX_SPOOL_KILL_AT=" + std::to_string(killAt));
    if (linkMoves_) env.push_back("CVFAX_SPOOL_LINK_MOVES=1");
    const auto r = kp::RunAndCapture({kSim, "--spool", root.string(), "--until-idle"}, env);
    return r.ExitCode;
  }

  TFastDir dir;
  bool linkMoves_ = false;
};

// The kill-point runs on both roads of a move that must not replace its target: rename with
// RENAME_NOREPLACE, and the link-then-unlink of file systems that refuse the flag.
class SpoolKillPointTest : public SpoolCrashTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    SpoolCrashTest::SetUp();
    linkMoves_ = GetParam();
    SetSpoolLinkMoves(linkMoves_);  // this process's restarts and changes
  }
  void TearDown() override { SetSpoolLinkMoves(false); }
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Moves, SpoolKillPointTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "LinkThenUnlink" : "RenameNoReplace";
                         });

// Sending faxes and receiving faxes, the simulator is killed at each of its durable steps in
// turn and started again: every fax is archived exactly once and nothing is left over. One fax
// each way covers every kind of step; CVFAX_LONG_FAULT_RUN=1 runs two each way, interleaved.
TEST_P(SpoolKillPointTest, SimulatorKilledAtEveryDurableStepLosesAndRepeatsNothing) {
  const bool longRun = std::getenv("CVFAX_LONG_FAULT_RUN") != nullptr;
  std::multiset<std::string> sent = {"out-A"}, received = {"in-A"};
  if (longRun) {
    sent.insert("out-B");
    received.insert("in-B");
  }
  for (const auto& name : sent) Submit(Seed(), name);
  for (const auto& tsid : received) Drop(Seed(), tsid);
  std::uint64_t point = 1;
  for (; point < 1000; ++point) {
    CopyTree(Seed(), Root());
    const int code = RunSim(Root(), point);
    if (code == 0) break;  // the run ended before this step: every step was a kill point
    ASSERT_EQ(code, 128 + SIGKILL) << "kill point " << point;
    Restart(Root());
    const auto pic = Look(Root());
    ASSERT_EQ(pic.Sent, sent) << "kill point " << point;
    ASSERT_EQ(pic.Received, received) << "kill point " << point;
    ASSERT_EQ(Join(pic.Leftovers), "") << "kill point " << point;
  }
  EXPECT_GT(point, longRun ? 60u : 30u);  // the run really went through its steps
  const auto pic = Look(Root());
  EXPECT_EQ(pic.Sent, sent);
  EXPECT_EQ(Join(pic.Leftovers), "");
}

// The spool library's own changes (submitting, a dropped fax arriving, deleting an archived
// message, cancelling a job), killed at each durable step in a child process: after the
// service's restart each change is whole or not there at all, and a change the caller saw
// finish is kept.
TEST_P(SpoolKillPointTest, LibraryKilledAtEveryDurableStepLeavesEachChangeWholeOrUndone) {
  Drop(Seed(), "old-in");
  ASSERT_EQ(RunSim(Seed()), 0);
  Submit(Seed(), "old-out");
  const fs::path done = dir.path() / "done";
  std::uint64_t point = 1;
  for (; point < 1000; ++point) {
    CopyTree(Seed(), Root());
    fs::remove_all(done);
    fs::create_directories(done);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SetSpoolKillPoint(point);
      auto mark = [&](const char* what) { testsupport::WriteFile(done / what, ""); };
      try {
        auto s = Connect(Root());
        TFaxDocument d;
        d.Body = Body();
        d.DocumentName = "new-out";
        d.Recipients.push_back({"5551234", ""});
        s->ConnectedSubmit(d);
        mark("new-out");
        TFaxSimulator::DropIncoming(Root(), Body(), "new-in", "");
        mark("new-in");
        auto msgs = s->Folders().IncomingArchive().GetMessages(10);
        msgs->Message()->Delete();
        mark("old-in");
        auto jobs = s->Folders().OutgoingQueue().GetJobs();
        jobs->Item(1).Cancel();
        mark("old-out");
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) break;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "kill point " << point;
    Restart(Root());
    const auto pic = Look(Root());
    ASSERT_EQ(Join(pic.Leftovers), "") << "kill point " << point;
    // A change the caller saw finish is kept; one cut short is whole or not there at all.
    const auto expect = [&](const std::multiset<std::string>& seen, const char* name,
                            std::size_t whenFinished) {
      if (fs::exists(done / name))
        EXPECT_EQ(seen.count(name), whenFinished) << name << ", kill point " << point;
      else
        EXPECT_LE(seen.count(name), 1u) << name << ", kill point " << point;
    };
    expect(pic.Sent, "new-out", 1);
    expect(pic.Received, "new-in", 1);
    expect(pic.Received, "old-in", 0);
    expect(pic.Sent, "old-out", 0);
  }
  EXPECT_GT(point, 10u);
}

// Two daemons on one spool, each ended by a kill -9 at a random durable step (or from outside
// when idle) and started again, while faxes arrive both ways. CVFAX_LONG_FAULT_RUN=1 runs 200
// faxes each way instead of 12.
TEST_F(SpoolCrashTest, TwoDaemonsKilledAtRandomLoseAndRepeatNothing) {
  const bool longRun = std::getenv("CVFAX_LONG_FAULT_RUN") != nullptr;
  const int faxes = longRun ? 200 : 12;
  CopyTree(Seed(), Root());
  std::mt19937 rng(std::random_device{}());
  const unsigned seed = rng();
  SCOPED_TRACE("seed " + std::to_string(seed));
  rng.seed(seed);
  const auto start = [&]() -> pid_t {
    std::vector<std::string> env = {"CVFAX_SPOOL_KILL_AT=" + std::to_string(1 + rng() % 60)};
    int error = 0;
    kp::TSpawnOptions o;
    o.Argv = {kSim, "--spool", Root().string(), "--interval", "10"};
    o.Env = env;
    o.NullOutput = true;
    return kp::Spawn(o, error).value_or(-1);
  };
  std::vector<pid_t> daemons = {start(), start()};
  ASSERT_GT(daemons[0], 0);
  ASSERT_GT(daemons[1], 0);
  std::multiset<std::string> sent, received;
  for (int i = 0; i < faxes; ++i) {
    Submit(Root(), "o-" + std::to_string(i));
    sent.insert("o-" + std::to_string(i));
    Drop(Root(), "i-" + std::to_string(i));
    received.insert("i-" + std::to_string(i));
    // Wait for a daemon to reach its kill point; an idle one is killed from here.
    int status = 0;
    pid_t ended = 0;
    testsupport::WaitFor([&] { return (ended = ::waitpid(-1, &status, WNOHANG)) > 0; },
                         std::chrono::milliseconds(500));
    if (ended <= 0) {
      ended = daemons[rng() % 2];
      ::kill(ended, SIGKILL);
      ::waitpid(ended, &status, 0);
    }
    for (auto& d : daemons)
      if (d == ended) d = start();
  }
  for (pid_t d : daemons) {
    ::kill(d, SIGKILL);
    ::waitpid(d, nullptr, 0);
  }
  ASSERT_EQ(RunSim(Root()), 0);
  const auto pic = Look(Root());
  EXPECT_EQ(pic.Sent, sent);
  EXPECT_EQ(pic.Received, received);
  EXPECT_EQ(Join(pic.Leftovers), "");
}

// A small file system that fills up: every amount of free space from none to enough stops the
// simulator somewhere in its steps; no temporary file is left behind, and once space is back
// every fax is archived exactly once.
TEST_F(SpoolCrashTest, FullDiskStopsTheStepsCleanlyAndSpaceBackFinishesThem) {
  const fs::path disk = dir.path() / "disk";
  fs::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=512k") != 0)
    GTEST_SKIP() << "mounting a small tmpfs is not permitted here (" << std::strerror(errno)
                 << "); the full-disk test needs it";
  struct TUnmount {
    fs::path p;
    ~TUnmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{disk};

  Submit(Seed(), "out-A");
  Drop(Seed(), "in-A");
  const fs::path root = disk / "spool";
  const fs::path ballast = disk / "ballast";
  const auto fill = [&](off_t leave) {
    const int fd = ::open(ballast.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string block(65536, 'x');
    off_t size = 0;
    for (;;) {
      const ssize_t n = ::write(fd, block.data(), block.size());
      if (n <= 0) break;
      size += n;
    }
    ASSERT_EQ(::ftruncate(fd, size > leave ? size - leave : 0), 0);
    ::close(fd);
  };
  for (off_t leave = 0; leave <= 96 * 1024; leave += 4096) {
    SCOPED_TRACE("free bytes " + std::to_string(leave));
    fs::remove(ballast);
    CopyTree(Seed(), root);
    fill(leave);
    TFaxSimulator sim(root);
    std::vector<std::string> told;
    sim.SetReporter([&](const std::string& line) { told.push_back(line); });
    int failures = 0;
    for (int i = 0; i < 40; ++i) {
      try {
        if (!sim.Step()) break;
      } catch (const EFaxServiceError& e) {
        EXPECT_EQ(e.SystemError(), ENOSPC) << e.what();
        ++failures;
      }
    }
    for (const auto& line : told) EXPECT_EQ(line.find("set aside"), std::string::npos) << line;
    if (leave == 0) {
      EXPECT_GT(failures, 0);
      EXPECT_THROW(Submit(root, "no-room"), EFaxServiceError);
    }
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string name = e.path().filename().string();
      EXPECT_FALSE(name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0)
          << "temporary file left: " << e.path();
    }
    fs::remove(ballast);
    sim.RunUntilIdle();
    const auto pic = Look(root);
    EXPECT_EQ(pic.Sent, std::multiset<std::string>{"out-A"});
    EXPECT_EQ(pic.Received, std::multiset<std::string>{"in-A"});
    EXPECT_EQ(Join(pic.Leftovers), "");
  }
}

// A lost or set-back counter never hands out an ID that is still in the spool, and an archive
// entry is never written over: a job whose ID is taken there is set aside, once, with its reason.
TEST_F(SpoolCrashTest, IdsAreNeverReusedAndArchivesNeverOverwritten) {
  CopyTree(Seed(), Root());
  Submit(Root(), "first");
  ASSERT_EQ(RunSim(Root()), 0);
  fs::remove(Root() / "seq");
  Submit(Root(), "second");
  TFaxSpool spool(Root());
  const auto archived =
      TFaxSpool::List(spool.AccountArchiveDir("system", TArchiveKind::Outgoing), ".msg");
  ASSERT_EQ(archived.size(), 1u);
  const auto queued = TFaxSpool::List(spool.OutQueueDir(), ".job");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_GT(queued[0].Id, archived[0].Id);

  // A message put into the archive by hand under the queued job's ID.
  const fs::path taken = spool.AccountArchiveDir("system", TArchiveKind::Outgoing);
  testsupport::WriteFile(taken / (queued[0].Id + ".tif"), "someone else's fax");
  TFaxSpool::WriteRecord(taken / (queued[0].Id + ".msg"), {{"document", "by hand"}});
  TFaxSimulator sim(Root());
  std::vector<std::string> told;
  sim.SetReporter([&](const std::string& line) { told.push_back(line); });
  sim.RunUntilIdle();
  EXPECT_EQ(testsupport::ReadFile(taken / (queued[0].Id + ".tif")), "someone else's fax");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("set aside"), std::string::npos) << told[0];
  EXPECT_TRUE(fs::exists(spool.QuarantineDir() / (queued[0].Id + ".job")));
  EXPECT_TRUE(fs::exists(spool.QuarantineDir() / (queued[0].Id + ".job.reason")));
}

// A job that keeps failing is set aside after three tries, and the incoming side goes on
// meanwhile; half-made leftovers of an older spool (an orphaned received body, stale temporary
// files) are repaired at the first step.
TEST_F(SpoolCrashTest, AStuckJobIsSetAsideWhileTheOtherDirectionGoesOn) {
  CopyTree(Seed(), Root());
  TFaxSpool spool(Root());
  Submit(Root(), "stuck");
  TFaxSimulator sim(Root());
  std::vector<std::string> told;
  sim.SetReporter([&](const std::string& line) { told.push_back(line); });
  while (TFaxSpool::ReadRecord(TFaxSpool::List(spool.OutQueueDir(), ".job").at(0).RecordPath)
             ->at(platform::kStatus) != std::to_string(fjsCOMPLETED))
    sim.Step();
  // Its archive cannot take it: the folder was replaced by a file.
  const fs::path outArchive = spool.AccountArchiveDir("system", TArchiveKind::Outgoing);
  fs::remove_all(outArchive);
  testsupport::WriteFile(outArchive, "not a folder");
  Drop(Root(), "arrives");
  // An older spool's leftovers: a received body without its job, a stale temporary file.
  fs::copy_file(Body(), spool.InQueueDir() / "00000000000000F0.tif");
  testsupport::WriteFile(spool.InQueueDir() / ".00000000000000F1.job.0123456789abcdef.tmp", "x");

  int failures = 0;
  for (int i = 0; i < 20; ++i) {
    try {
      if (!sim.Step()) break;
    } catch (const EFaxServiceError&) {
      ++failures;
    }
  }
  EXPECT_EQ(failures, 2);  // the third failure sets the job aside
  const auto pic = Look(Root());
  EXPECT_EQ(pic.Received, (std::multiset<std::string>{"", "arrives"}));
  EXPECT_TRUE(fs::exists(spool.QuarantineDir() /
                         (TFaxSpool::List(spool.QuarantineDir(), ".job").at(0).Id + ".tif")));
  int setAside = 0, adopted = 0, removed = 0;
  for (const auto& line : told) {
    setAside += line.find("set aside") != std::string::npos;
    adopted += line.find("adopted") != std::string::npos;
    removed += line.find("temporary") != std::string::npos;
  }
  EXPECT_EQ(setAside, 1) << Join(told);
  EXPECT_EQ(adopted, 1) << Join(told);
  EXPECT_EQ(removed, 1) << Join(told);
}
