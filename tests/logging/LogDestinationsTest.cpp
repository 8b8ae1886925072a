// The log file and the live viewer as the "Logging" settings switch them, with real files in a
// temporary folder and a real listener on 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "LoggingTestSupport.h"
#include "common/TestSupport.h"
#include "foundation/uKIVOCodeSiteLib.h"
#include "foundation/uKIVOCodeSiteManager.h"
#include "foundation/uKIVOCodeSitePersistedConfig.h"
#include "foundation/uKIVOLogManager.h"
#include "platform/Exception.h"

using namespace kivo;
using namespace kivo::foundation;
using namespace kivo::platform;

namespace fs = std::filesystem;
using testsupport::WaitFor;

namespace {

class LoggingSwitches : public ::testing::Test {
 protected:
  void SetUp() override { KIVOLogManager().SetupDefaultDestination(); }
  void TearDown() override {
    KIVOCodeSitePersistedConfig::ApplySettings({});
    KIVOLogManager().SetClock(nullptr);
  }

  TKIVOCodeSiteConfig Config(bool file, bool live, int port = 0) const {
    TKIVOCodeSiteConfig c;
    c.FileLog = file;
    c.FileLogFileName = (dir / "logs" / "CVFaxClient.log").string();
    c.LiveLog = live;
    c.TCPHost = "127.0.0.1";
    c.TCPPort = port ? port : viewer.Port();
    return c;
  }

  std::vector<fs::path> LogFiles() const {
    std::vector<fs::path> files;
    if (fs::exists(dir / "logs"))
      for (const auto& e : fs::directory_iterator(dir / "logs")) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
  }

  std::string FileText() const {
    KIVOLogManager().Flush();
    std::string all;
    for (const auto& f : LogFiles()) all += testsupport::ReadFile(f);
    return all;
  }

  testsupport::TempDir dir;
  logtest::Listener viewer;
};

struct SwitchCase {
  bool file, live;
};

class LoggingSwitchTable : public LoggingSwitches,
                           public ::testing::WithParamInterface<SwitchCase> {};

// Each combination of switches: the payload reaches exactly the switched-on destinations. The
// viewer alone then carries a marker; once the marker has arrived, anything that was ever queued
// for the viewer before it has arrived too.
TEST_P(LoggingSwitchTable, PayloadReachesExactlyTheSwitchedOnDestinations) {
  const auto c = GetParam();
  KIVOCodeSitePersistedConfig::ApplySettings(Config(c.file, c.live));
  EXPECT_EQ(TKIVOLogger::Enabled(), c.file || c.live);
  {
    KIVO_TRACE("KIVOTest.Payload");
    KIVOLog().SendValue("FaxClientID", "payload-7");
  }
  const std::string fileText = FileText();

  KIVOCodeSitePersistedConfig::ApplySettings(Config(false, true));
  KIVOLog().SendNote("marker");
  auto& v = KIVOLogManager().DefaultDestination()->Viewer;
  ASSERT_TRUE(WaitFor([&] { return viewer.HasLineContaining("marker"); }))
      << "connected " << v.Connected() << " connects " << v.Connects() << " sent " << v.Sent()
      << " dropped " << v.Dropped() << " accepted " << viewer.Accepted() << " lines "
      << viewer.Lines().size();

  EXPECT_EQ(viewer.HasLineContaining("payload-7"), c.live);
  EXPECT_EQ(viewer.HasLineContaining("KIVOTest.Payload"), c.live);
  EXPECT_EQ(fileText.find("FaxClientID = payload-7") != std::string::npos, c.file);
  if (!c.file) {
    EXPECT_TRUE(LogFiles().empty()) << "no file is even created";
  }
}

INSTANTIATE_TEST_SUITE_P(Switches, LoggingSwitchTable,
                         ::testing::Values(SwitchCase{false, false}, SwitchCase{true, false},
                                           SwitchCase{false, true}, SwitchCase{true, true}),
                         [](const auto& info) {
                           return std::string(info.param.file ? "File" : "NoFile") +
                                  (info.param.live ? "Viewer" : "NoViewer");
                         });

TEST_F(LoggingSwitches, MessagesTakeTheirFormsInTheFile) {
  KIVOCodeSitePersistedConfig::ApplySettings(Config(true, false));
  TKIVOLogger fax("FaxClient");
  fax.SendValue("FaxClientID", std::string("FC-1"));
  fax.SendValue("Profile EnableSend", true);
  fax.SendValue("Job.Status", 42);
  fax.SendMsg(TLogMsgType::Custom24, "Milestone reached");
  fax.SendException("TMainThread.OnTimer", Exception("No channel selected!"));
  fax.SendSeparator();
  try {
    TKIVOTraceMethod trace(fax, "KIVOLib.Fails");
    fax.SendNote("inside");
    throw std::runtime_error("leaves");
  } catch (const std::runtime_error&) {
  }
  fax.SendNote("after");
  {
    TKIVOTraceMethod trace(fax, "KIVOLib.SwitchedOffInside");
    TKIVOLogger::SetEnabled(false);  // as every re-apply of the settings does for a moment
  }
  {
    TKIVOLogger::SetEnabled(false);
    TKIVOTraceMethod trace(fax, "KIVOLib.SwitchedOnInside");
    TKIVOLogger::SetEnabled(true);
  }
  TKIVOLogger::SetEnabled(true);
  fax.SendNote("still at the outer level");
  fax.SendValue("NumToDial", "1\n2001-01-01 00:00:00.000 1 FaxClient ERROR forged");

  const std::string text = FileText();
  for (const char* expected : {
           " FaxClient VALUE FaxClientID = FC-1\n",
           " VALUE Profile EnableSend = True\n",
           " VALUE Job.Status = 42\n",
           " MSG24 Milestone reached\n",
           " EXCPT TMainThread.OnTimer: Exception: No channel selected!\n",
           " ----- ========",
           " ENTER KIVOLib.Fails\n",
           " NOTE    inside\n",       // nested one level inside the trace
           " EXIT  KIVOLib.Fails\n",  // logged although an exception left the method
           " NOTE  after\n",          // back at the outer level
           " NOTE  still at the outer level\n",
       })
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin:\n" << text;
  EXPECT_EQ(text.find("EXIT  KIVOLib.SwitchedOnInside"), std::string::npos)
      << "no exit without entry";
  // A value cannot forge a line of its own: its line break continues the value's line.
  EXPECT_EQ(text.find("\n2001-01-01"), std::string::npos) << text;
  EXPECT_NE(text.find("| 2001-01-01"), std::string::npos) << text;
}

TEST_F(LoggingSwitches, SecretsNeverReachTheFileOrTheViewer) {
  KIVOCodeSitePersistedConfig::ApplySettings(Config(true, true));
  KIVOLog().SendSecret("Password");
  KIVOLog().SendSecret("EncryptionPassphrase", std::string("secret-pass"));
  KIVOLog().SendValue("ClientPassword", "secret-pw");              // marked by its name
  KIVOLog().SendValue("Comms.encryptionPASSPHRASE", "secret-pp");  // in any case
  KIVOLog().SendValueMasked("Encrypted item", "secret-enc", true);
  KIVOLog().SendValueMasked("Database", "CVDB", false);
  KIVOLog().SendNote("end");
  ASSERT_TRUE(WaitFor([&] { return viewer.HasLineContaining("end"); }));

  std::string wire;
  for (const auto& l : viewer.Lines()) wire += l + "\n";
  for (const std::string& out : {FileText(), wire}) {
    EXPECT_EQ(out.find("secret-"), std::string::npos) << out;
    EXPECT_NE(out.find("Password = ********"), std::string::npos) << out;
    EXPECT_NE(out.find("Encrypted item = ********"), std::string::npos) << out;
    EXPECT_NE(out.find("Database = CVDB"), std::string::npos) << out;
  }
}

// A fake clock drives the date; the size limit of 102400 bytes cuts parts between lines.
std::atomic<long long> gFakeNow{0};
std::chrono::system_clock::time_point FakeClock() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(gFakeNow.load()));
}
long long LocalTime(int year, int month, int day, int hour, int minute) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_isdst = -1;
  return static_cast<long long>(mktime(&t));
}

TEST_F(LoggingSwitches, FileRollsOverByDateAndSizeBetweenLines) {
  KIVOLogManager().SetClock(&FakeClock);
  gFakeNow = LocalTime(2026, 12, 14, 23, 50);
  KIVOCodeSitePersistedConfig::ApplySettings(Config(true, false));
  const std::string filler(80, 'x');
  for (int i = 0; i < 1500; ++i) KIVOLog().SendValue("Line", fmt::format("{:05} {}", i, filler));
  gFakeNow = LocalTime(2026, 12, 15, 0, 10);
  KIVOLog().SendNote("next day");
  KIVOLogManager().Flush();

  const fs::path logs = dir / "logs";
  const fs::path day1 = logs / "CVFaxClient_2026-12-14.log";
  const fs::path day1part1 = logs / "CVFaxClient_2026-12-14_1.log";
  const fs::path day2 = logs / "CVFaxClient_2026-12-15.log";
  ASSERT_TRUE(fs::exists(day1) && fs::exists(day1part1) && fs::exists(day2))
      << ::testing::PrintToString(LogFiles());
  EXPECT_FALSE(fs::exists(logs / "CVFaxClient_2026-12-14_2.log"));
  for (const auto& f : {day1, day1part1}) {
    const std::string t = testsupport::ReadFile(f);
    EXPECT_LE(t.size(), 102400u);
    EXPECT_TRUE(t.rfind("2026-12-14 23:50:00.000 ", 0) == 0) << "part begins with a whole line";
    EXPECT_EQ(t.back(), '\n') << "part ends with a whole line";
  }
  EXPECT_GT(fs::file_size(day1), 102400u - 200u) << "a part is filled before the next begins";
  const std::string text = FileText();
  EXPECT_EQ(logtest::CountOf(text, "VALUE Line = "), 1500) << "no line lost or split";
  EXPECT_NE(testsupport::ReadFile(day2).find("NOTE  next day"), std::string::npos);

  // A program started again on the same date continues in that date's last part.
  gFakeNow = LocalTime(2026, 12, 14, 23, 59);
  KIVOCodeSitePersistedConfig::ApplySettings(Config(true, false));
  KIVOLog().SendNote("restarted");
  KIVOLogManager().Flush();
  EXPECT_NE(testsupport::ReadFile(day1part1).find("restarted"), std::string::npos);
}

// A date whose first parts were removed (by the number of parts or the total): a writer started
// again continues in the highest part there, never in part 0, so that the limits go on removing
// the oldest lines, not the newest.
TEST_F(LoggingSwitches, ARestartContinuesInTheHighestPartOfItsDate) {
  const fs::path logs = dir / "logs";
  fs::create_directories(logs);
  testsupport::WriteFile(logs / "CVFaxClient_2026-12-14_3.log", "third\n");
  testsupport::WriteFile(logs / "CVFaxClient_2026-12-14_4.log", "fourth\n");
  testsupport::WriteFile(logs / "CVFaxClient_2026-12-13_9.log", "the day before\n");
  KIVOLogManager().SetClock(&FakeClock);
  gFakeNow = LocalTime(2026, 12, 14, 10, 0);
  KIVOCodeSitePersistedConfig::ApplySettings(Config(true, false));
  KIVOLog().SendNote("restarted");
  KIVOLogManager().Flush();
  EXPECT_NE(testsupport::ReadFile(logs / "CVFaxClient_2026-12-14_4.log").find("restarted"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(logs / "CVFaxClient_2026-12-14.log"))
      << ::testing::PrintToString(LogFiles());
  EXPECT_EQ(testsupport::ReadFile(logs / "CVFaxClient_2026-12-14_3.log"), "third\n");

  // With a number of parts kept, the parts that go are the oldest, after as many starts as may
  // be: a start never begins again below what it is to keep.
  auto& file = KIVOLogManager().DefaultDestination()->LogFile;
  const std::string filler(80, 'x');
  for (int run = 0; run < 3; ++run) {
    KIVOCodeSitePersistedConfig::ApplySettings(Config(true, false));
    file.SetMaxParts(2);
    for (int i = 0; i < 1500; ++i)
      KIVOLog().SendValue("Line", fmt::format("run {} line {:05} {}", run, i, filler));
  }
  const std::string text = FileText();
  EXPECT_NE(text.find("run 2 line 01499"), std::string::npos) << "the newest lines are kept";
  EXPECT_EQ(text.find("run 0 line 00000"), std::string::npos) << "the oldest lines went first";
}

// All the program's log files together stay under the total: the oldest go first, by date and
// part. Only the parts the writer makes count and go: with one file per date on, the bare name
// and undated parts are not its own; nor are another user's file, a hard link or a link named
// like a part, other programs' logs and other names.
TEST_F(LoggingSwitches, LogFilesStayUnderTheirTotalOldestRemovedFirst) {
  const fs::path logs = dir / "logs";
  fs::create_directories(logs);
  const auto put = [&](const std::string& name, std::size_t size) {
    testsupport::WriteFile(logs / name, std::string(size, 'o'));
  };
  // Oldest first, as they are to go.
  const std::vector<std::string> old{"CVFaxClient_2026-12-09.log", "CVFaxClient_2026-12-10.log",
                                     "CVFaxClient_2026-12-10_1.log",
                                     "CVFaxClient_2026-12-10_10.log", "CVFaxClient_2026-12-11.log"};
  put(old[0], 10000);
  for (std::size_t i = 1; i < old.size(); ++i) put(old[i], 50000);
  std::vector<std::string> foreign{
      "CVFaxClientUpd_2026-12-01.log", "notes.txt",       "CVFaxClient_2026-12-01.log.gz",
      "CVFaxClient_old.log",           "CVFaxClient.log", "CVFaxClient_3.log",
      "CVFaxClient_2026-12-02.log"};
  for (const auto& f : foreign) put(f, 300000);
  // Named like parts, not the writer's: a hard link to a file elsewhere, another user's file.
  testsupport::WriteFile(dir / "linked.txt", std::string(300000, 'l'));
  fs::create_hard_link(dir / "linked.txt", logs / "CVFaxClient_2026-12-03.log");
  foreign.push_back("CVFaxClient_2026-12-03.log");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((logs / "CVFaxClient_2026-12-02.log").c_str(), 65534, 65534), 0);
  } else {  // only root can give a file away
    fs::remove(logs / "CVFaxClient_2026-12-02.log");
    foreign.erase(std::find(foreign.begin(), foreign.end(), "CVFaxClient_2026-12-02.log"));
  }
  testsupport::WriteFile(dir / "elsewhere.log", "kept");
  fs::create_symlink(dir / "elsewhere.log", logs / "CVFaxClient_2026-12-01.log");

  KIVOLogManager().SetClock(&FakeClock);
  gFakeNow = LocalTime(2026, 12, 14, 10, 0);
  KIVOCodeSitePersistedConfig::ApplySettings(Config(true, false));
  auto& file = KIVOLogManager().DefaultDestination()->LogFile;
  EXPECT_EQ(file.MaxTotalSize(), std::int64_t{1} << 30) << "the settings set the documented total";
  constexpr std::int64_t kTotal = 300000;
  file.SetMaxTotalSize(kTotal);
  const std::string filler(70, 'x');
  const auto ours = [&] {
    std::int64_t total = 0;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(logs)) {
      const auto name = e.path().filename().string();
      if (e.is_symlink() || std::find(foreign.begin(), foreign.end(), name) != foreign.end())
        continue;
      total += static_cast<std::int64_t>(fs::file_size(e.path()));
      names.push_back(name);
    }
    return std::make_pair(total, names);
  };
  for (int i = 0; i < 1800; ++i) {
    KIVOLog().SendValue("Line", fmt::format("{:05} {}", i, filler));
    if (i % 100 == 0) {
      KIVOLogManager().Flush();
      EXPECT_LE(ours().first, kTotal) << "after line " << i;
    }
  }
  const std::string today = FileText();
  const auto [total, names] = ours();
  EXPECT_LE(total, kTotal);
  EXPECT_GT(total, kTotal - 110000) << "no more is removed than needed";
  EXPECT_EQ(logtest::CountOf(today, "VALUE Line = "), 1800) << "today's lines are all kept";
  // What is left of the old files is the newest of them.
  std::size_t firstKept = old.size();
  for (std::size_t i = 0; i < old.size(); ++i)
    if (std::find(names.begin(), names.end(), old[i]) != names.end()) {
      firstKept = std::min(firstKept, i);
    } else {
      EXPECT_LT(i, firstKept) << old[i] << " removed while an older one was kept";
    }
  EXPECT_GE(firstKept, 3u) << testing::PrintToString(names);
  for (const auto& f : foreign) EXPECT_EQ(fs::file_size(logs / f), 300000u) << f;
  EXPECT_TRUE(fs::is_symlink(logs / "CVFaxClient_2026-12-01.log"));
  EXPECT_EQ(testsupport::ReadFile(dir / "elsewhere.log"), "kept");
  EXPECT_EQ(fs::hard_link_count(dir / "linked.txt"), 2u);
}

// A log file setting that names the program itself ("<program folder>/CVFaxClient", no
// extension): the log parts grow beside it and the oldest go, but the program file is neither
// counted, removed nor written into, and the program starts again.
class LogNamedAfterTheProgram : public ::testing::TestWithParam<std::string> {};

TEST_P(LogNamedAfterTheProgram, TheProgramFileSurvivesTheTotal) {
  testsupport::TempDir dir;
  const fs::path program = dir / "CVFaxClient";
  fs::copy_file(CVFAX_LOG_CHILD, program);
  const std::string before = testsupport::ReadFile(program);
  constexpr std::int64_t kTotal = 250000;
  for (int run = 0; run < 2; ++run) {
    const auto r = logtest::RunChild({program.string(), "2500", std::to_string(kTotal), GetParam()},
                                     dir.path());
    ASSERT_TRUE(r.exited && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0)
        << "run " << run << ": " << r.status << " " << r.err;
  }
  ASSERT_TRUE(fs::exists(program));
  EXPECT_TRUE(testsupport::ReadFile(program) == before) << "the program file was changed";
  std::int64_t total = 0;
  std::string text;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().rfind("CVFaxClient_", 0) == 0) {
      total += static_cast<std::int64_t>(e.file_size());
      text += testsupport::ReadFile(e.path());
    }
  EXPECT_LE(total, kTotal);
  EXPECT_NE(text.find("VALUE Line = 2499 "), std::string::npos) << "the last line is kept";
}

INSTANTIATE_TEST_SUITE_P(FilePerDate, LogNamedAfterTheProgram,
                         ::testing::Values("per-date", "undated"), [](const auto& info) {
                           return info.param == "undated" ? "Undated" : "PerDate";
                         });

// A full disk in the log folder (a small tmpfs): a line goes out whole or not at all, never cut
// and glued to the next; once writing resumes one line tells how many lines were lost and since
// when, and standard error (the service's output) is told once that file logging failed.
TEST(LogFileFullDisk, LinesWholeOrNotAtAllAndTheLossTold) {
  testsupport::TempDir dir;
  const fs::path logs = dir / "logs";
  fs::create_directories(logs);
  if (::mount("tmpfs", logs.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{logs};

  TKIVOLogFileDestination file;
  file.SetFilePath(logs.string());
  file.SetFileName("CVFaxClient.log");
  file.SetActive(true);
  const std::string filler(90, 'x');
  const auto log = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      const std::string text = fmt::format("line {:04} {}", i, filler);
      TKIVOLogRecord r;
      r.Time = std::chrono::system_clock::now();
      r.Category = "FaxClient";
      r.Text = text;
      file.Write(r);
      if (i % 40 == 39) file.Flush();
    }
    file.Flush();
  };
  log(0, 10);
  {
    // Fill what is left of the disk.
    const int fd = ::open((logs / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
  }
  testing::internal::CaptureStderr();
  log(10, 210);
  const std::string told = testing::internal::GetCapturedStderr();
  EXPECT_EQ(logtest::CountOf(told, "\n"), 1) << told;
  EXPECT_NE(told.find("file logging failed"), std::string::npos) << told;
  EXPECT_NE(told.find((logs / "CVFaxClient_").string()), std::string::npos) << told;
  EXPECT_NE(told.find(std::strerror(ENOSPC)), std::string::npos) << told;

  fs::remove(logs / "filler");
  log(210, 220);
  // Every line of the file is one whole line logged, or the one notice.
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \d+ FaxClient )";
  const std::regex kept(stamp + R"(INFO  line (\d{4}) x{90})");
  const std::regex notice(stamp + R"(WARN  (\d+) log lines were lost since )" +
                          R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}: cannot write .*)");
  std::istringstream in(testsupport::ReadFile(file.CurrentFile()));
  std::string l;
  std::vector<int> order;  // the lines' numbers as they stand, -1 for the notice
  std::set<int> seen;
  int lost = 0;
  while (std::getline(in, l)) {
    std::smatch m;
    if (std::regex_match(l, m, kept)) {
      order.push_back(std::stoi(m[1]));
      EXPECT_TRUE(seen.insert(order.back()).second) << "written twice: " << l;
    } else if (std::regex_match(l, m, notice)) {
      order.push_back(-1);
      lost += std::stoi(m[1]);
    } else {
      ADD_FAILURE() << "a torn or glued line: " << l;
    }
  }
  ASSERT_EQ(std::count(order.begin(), order.end(), -1), 1) << "one notice";
  const auto at = std::find(order.begin(), order.end(), -1);
  ASSERT_NE(at + 1, order.end());
  EXPECT_EQ(at[1], 210) << "the notice stands where writing resumed";
  EXPECT_GT(lost, 0);
  EXPECT_EQ(static_cast<int>(seen.size()) + lost, 220) << "every line written or counted";
  EXPECT_TRUE(std::is_sorted(order.begin(), at) && std::is_sorted(at + 1, order.end()));
  for (int i : {0, 9, 210, 219}) EXPECT_TRUE(seen.count(i)) << i;
  EXPECT_EQ(file.LostLines(), static_cast<std::uint64_t>(lost));
}

// The log folder is judged as the service state folder and the lock folder are: one reached
// through another user's link in a folder all can write in (as /tmp), or one that others can
// write in, is refused with its reason on standard error, and nothing is written in it or
// deleted from it, not even root's own file of a part's name there.
TEST(LogFileFolder, AFolderOthersCanChangeIsRefusedWithItsReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a link away";
  testsupport::TempDir dir;
  const fs::path shared = dir / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms(01777));
  struct TCase {
    std::string what;
    fs::path folder;  // as the setting names it
    fs::path target;  // where the writer would write
    std::string reason;
  };
  const std::vector<TCase> cases{{"another user's link", shared / "logs", dir / "root-files",
                                  "Refusing the log folder " + (shared / "logs").string() +
                                      ": it is a link of user 65534, not of root"},
                                 {"a folder all can write in", dir / "open", dir / "open",
                                  "Refusing the log folder " + (dir / "open").string() +
                                      ": it is writable by group or others"}};
  fs::create_directories(dir / "root-files");
  fs::create_directory_symlink(dir / "root-files", shared / "logs");
  ASSERT_EQ(::lchown((shared / "logs").c_str(), 65534, 65534), 0);
  fs::create_directories(dir / "open");
  fs::permissions(dir / "open", fs::perms(0777));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path old = c.target / "CVFaxClient_2026-12-01.log";  // root's, not the writer's
    testsupport::WriteFile(old, std::string(5000, 'r'));
    TKIVOLogFileDestination file;
    file.SetFilePath(c.folder.string());
    file.SetFileName("CVFaxClient.log");
    file.SetMaxTotalSize(1000);
    file.SetActive(true);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 40; ++i) {
      const std::string text = fmt::format("line {:04} {}", i, std::string(90, 'x'));
      TKIVOLogRecord r;  // its text is a view: the line outlives the write
      r.Time = std::chrono::system_clock::now();
      r.Text = text;
      file.Write(r);
    }
    file.Flush();
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_NE(told.find("file logging failed: " + c.reason), std::string::npos) << told;
    EXPECT_EQ(file.LostLines(), 40u);
    EXPECT_TRUE(file.CurrentFile().empty()) << file.CurrentFile();
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(c.target))
      names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{old.filename().string()});
    EXPECT_EQ(fs::file_size(old), 5000u);
  }
}

TEST_F(LoggingSwitches, SwitchingWhileFourThreadsLogKeepsEveryLineWhole) {
  std::atomic<bool> stop{false};
  std::atomic<long> steps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      TKIVOLogger own("Thread" + std::to_string(t));
      KIVOCodeSiteManager().Add(own);
      while (!stop.load()) {
        KIVO_TRACE("KIVOTest.Worker");
        KIVOLog().SendValue("Thread", t);
        own.SendFmt(TLogMsgType::Custom25, "step of {}", t);
        steps.fetch_add(1);
      }
    });
  const SwitchCase cases[] = {{true, false}, {false, true}, {true, true}, {false, false}};
  for (int round = 0; round < 40; ++round) {
    const auto c = cases[round % 4];
    KIVOCodeSitePersistedConfig::ApplySettings(Config(c.file, c.live));
    KIVOCodeSiteManager().SetCategoryColor(0x00A8FDFF + static_cast<std::uint32_t>(round));
    const long from = steps.load();
    if (!WaitFor([&] { return steps.load() > from + 100; })) {
      ADD_FAILURE() << "the logging threads stand still";
      break;
    }
  }
  stop = true;
  for (auto& t : threads) t.join();
  KIVOCodeSitePersistedConfig::ApplySettings({});

  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \d+ \S+ [A-Z0-9 -]{5} .*)");
  std::istringstream in(FileText());
  std::string l;
  int lines = 0;
  while (std::getline(in, l)) {
    ++lines;
    ASSERT_TRUE(std::regex_match(l, line)) << l;
  }
  EXPECT_GT(lines, 0);
  for (const auto& w : viewer.Lines()) ASSERT_TRUE(kivo::foundation::ParseWireLine(w)) << w;
}

// A viewer that goes away, a viewer that stops reading: callers go on at once, lines that cannot
// be delivered are counted, and a viewer that comes back gets the lines logged after it.
TEST_F(LoggingSwitches, ViewerAwayOrStalledNeverHoldsCallersAndReconnects) {
  auto& out = KIVOLogManager().DefaultDestination()->Viewer;
  {
    logtest::Listener stalled(/*read=*/false);
    KIVOCodeSitePersistedConfig::ApplySettings(Config(false, true, stalled.Port()));
    ASSERT_TRUE(WaitFor([&] { return stalled.Accepted() == 1 && out.Connected(); }));
    const std::string big(1000, 'y');
    // Callers go on while the socket buffers and then the queue fill up; from then on lines are
    // dropped and counted.
    EXPECT_TRUE(WaitFor([&] {
      for (int i = 0; i < 1000; ++i) KIVOLog().SendValue("Big", big);
      return out.Dropped() > 0;
    }));
  }

  logtest::Listener first;
  KIVOCodeSitePersistedConfig::ApplySettings(Config(false, true, first.Port()));
  // The queue may still be full of the stalled viewer's lines: send until one gets through.
  ASSERT_TRUE(WaitFor([&] {
    KIVOLog().SendNote("before");
    return first.HasLineContaining("before");
  }));
  const int port = first.Port();
  const auto connects = out.Connects();
  first.Close();
  const auto droppedBefore = out.Dropped();
  // Nobody listens now: every line is dropped sooner or later, none is waited for.
  ASSERT_TRUE(WaitFor([&] {
    KIVOLog().SendNote("while away");
    return out.Dropped() > droppedBefore && !out.Connected();
  }));

  logtest::Listener back(/*read=*/true, port);
  ASSERT_TRUE(WaitFor([&] {
    KIVOLog().SendNote("after");
    return back.HasLineContaining("after");
  }));
  EXPECT_GT(out.Connects(), connects);
  EXPECT_TRUE(back.HasLineContaining("dropped while no viewer could be reached"));
}

TEST_F(LoggingSwitches, ManagerSharesColoursAndTheViewerConnection) {
  auto& manager = KIVOCodeSiteManager();
  ASSERT_GE(manager.Count(), 1);
  EXPECT_EQ(manager.Items(0), &KIVOLog()) << "the process logger is always first";
  manager.SetCategoryColor(0x00A8FDFF);
  manager.SetCategoryFontColor(0x00000001);
  EXPECT_EQ(KIVOLog().CategoryColor(), 0x00A8FDFFu);
  const int before = manager.Count();
  {
    TKIVOLogger update("Update");
    const int index = manager.Add(update);
    EXPECT_EQ(index, before);
    EXPECT_EQ(manager.Add(update), index) << "adding twice keeps one entry";
    EXPECT_EQ(update.CategoryColor(), 0x00A8FDFFu) << "a logger added later gets the colour";
    EXPECT_EQ(update.CategoryFontColor(), 0x00000001u);
  }
  EXPECT_EQ(manager.Count(), before) << "a freed logger leaves the list";

  manager.ConnectUsingTcp("127.0.0.1", viewer.Port());
  KIVOCodeSitePersistedConfig::ApplySettings(Config(false, true));
  TKIVOLogger other("Other");
  manager.Add(other);
  other.SendNote("from other");
  ASSERT_TRUE(WaitFor([&] { return viewer.HasLineContaining("from other"); }));
  const auto lines = viewer.Lines();
  const auto w = kivo::foundation::ParseWireLine(lines.back());
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Category, "Other");
  EXPECT_EQ(w->CategoryColor, 0xA8FDFFu);
  manager.ConnectUsingTcp();
  EXPECT_EQ(KIVOLogManager().DefaultDestination()->Viewer.Host(), "localhost");
  EXPECT_EQ(KIVOLogManager().DefaultDestination()->Viewer.Port(), 3434);
}

TEST_F(LoggingSwitches, StatusBlockComesInItsOrder) {
  KIVOCodeSitePersistedConfig::ApplySettings(Config(true, false));
  KIVOCodeSiteLib::SendAppStatusInfo(KIVOLog(), true);
  const std::string text = FileText();
  std::size_t at = 0;
  for (const char* part :
       {" ----- ", " STAT  System information\n", "|   Processors: ",
        " STAT  Version information\n", "|   Version: ", " STAT  Memory status\n",
        "|   MemTotal: ", "|   VmRSS: ", " STAT  Heap status\n", "|   In use (bytes): "}) {
    const auto next = text.find(part, at);
    ASSERT_NE(next, std::string::npos) << part << " after offset " << at << " in\n" << text;
    at = next;
  }
}

TEST(LoggingSetup, ApplyBeforeTheDefaultDestinationIsAnAssertion) {
  if (KIVOLogManager().DefaultDestination()) GTEST_SKIP() << "set up by an earlier test";
  try {
    KIVOCodeSitePersistedConfig::ApplySettings({});
    FAIL();
  } catch (const EAssertionFailed& e) {
    EXPECT_NE(std::string(e.what()).find("CodeSiteManager.DefaultDestination object needs to be "
                                         "set!"),
              std::string::npos);
  }
}

TEST(LoggingSetup, EmptyFileNameMeansTheProgramFolderAndName) {
  TKIVOLogFileDestination file;
  EXPECT_EQ(TKIVOLogFileDestination::PartPath("/var/log/cvfax", "CVFaxClient.log", "2026-12-14", 0),
            "/var/log/cvfax/CVFaxClient_2026-12-14.log");
  EXPECT_EQ(TKIVOLogFileDestination::PartPath("/d", "x.log", "", 3), "/d/x_3.log");
  file.SetActive(true);
  TKIVOLogRecord r;
  r.Time = std::chrono::system_clock::now();
  r.Text = "into the program folder";
  file.Write(r);
  file.Flush();
  const auto written = file.CurrentFile();
  std::error_code ec;
  const auto exe = fs::read_symlink("/proc/self/exe", ec);
  EXPECT_EQ(written.parent_path(), exe.parent_path());
  EXPECT_EQ(written.filename().string().rfind(exe.filename().string() + "_", 0), 0u) << written;
  fs::remove(written);
}

namespace {

std::set<std::string> Threads() {
  std::set<std::string> ids;
  for (const auto& e : fs::directory_iterator("/proc/self/task"))
    ids.insert(e.path().filename().string());
  return ids;
}

// How often a thread of this process has gone to sleep and been woken.
long Wakeups(const std::string& tid) {
  std::istringstream in(testsupport::ReadFile(fs::path("/proc/self/task") / tid / "status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  return -1;
}

// The thread's scheduler state: 'S' while it sleeps.
char State(const std::string& tid) {
  const auto stat = testsupport::ReadFile(fs::path("/proc/self/task") / tid / "stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

// Waits until the thread sleeps and has not been woken over a run of looks: a thread that has
// just started (under a sanitizer, its runtime's own start-up takes locks and sleeps) or has just
// written settles first.
bool Settled(const std::string& tid) {
  long last = -1;
  int unchanged = 0;
  return testsupport::WaitFor([&] {
    const long now = Wakeups(tid);
    unchanged = now == last && State(tid) == 'S' ? unchanged + 1 : 0;
    last = now;
    return unchanged >= 50;
  });
}

}  // namespace

// The log file's writer thread sleeps while there is nothing to write: never woken with logging
// off, and once a line is written out, asleep again. Counted over a quiet second once it has
// settled (a slow machine only lowers the count); a thread that polled every 200 ms would wake
// five times.
TEST(LoggingSetup, TheWriterThreadSleepsUntilThereIsSomethingToWrite) {
  testsupport::TempDir dir;
  // A sanitizer's runtime starts a helper thread of its own with the process's first thread.
  std::thread([] {}).join();
  const auto before = Threads();
  TKIVOLogFileDestination file;
  std::vector<std::string> started;
  for (const auto& t : Threads())
    if (!before.count(t)) started.push_back(t);
  ASSERT_EQ(started.size(), 1u) << "the destination's one thread";
  const std::string tid = started[0];
  const auto quietSecond = [&] {
    EXPECT_TRUE(Settled(tid));
    const long from = Wakeups(tid);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // a window to count in, not a wait
    return Wakeups(tid) - from;
  };
  EXPECT_LE(quietSecond(), 1) << "logging off";

  file.SetFilePath(dir.path().string());
  file.SetFileName("quiet.log");
  file.SetActive(true);
  EXPECT_LE(quietSecond(), 1) << "logging on, nothing logged";
  TKIVOLogRecord r;
  r.Time = std::chrono::system_clock::now();
  r.Text = "one line";
  file.Write(r);
  ASSERT_TRUE(testsupport::WaitFor([&] {
    return !file.CurrentFile().empty() &&
           testsupport::ReadFile(file.CurrentFile()).find("one line") != std::string::npos;
  })) << "written out by the thread, without a flush";
  EXPECT_LE(quietSecond(), 1) << "after the line went out";
}

TEST(LoggingWire, LinesSurviveTheWireWithEscapes) {
  TKIVOLogRecord r;
  r.Time = std::chrono::system_clock::now();
  r.Type = TLogMsgType::Custom27;
  r.Category = "Fax\tClient";
  r.CategoryColor = 0x00A8FDFF;
  r.CategoryFontColor = 0x00000000;
  r.ThreadId = 4711;
  r.Depth = 2;
  r.Text = "a\\b\tc\nd\re";
  std::string line;
  kivo::foundation::AppendWireLine(r, line);
  ASSERT_EQ(line.back(), '\n');
  ASSERT_EQ(line.find('\n'), line.size() - 1) << "one line on the wire";
  const auto w = kivo::foundation::ParseWireLine(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Type, TLogMsgType::Custom27);
  EXPECT_EQ(w->Category, "Fax\tClient");
  EXPECT_EQ(w->CategoryColor, 0xA8FDFFu);
  EXPECT_EQ(w->ThreadId, 4711);
  EXPECT_EQ(w->Depth, 2);
  EXPECT_EQ(w->Text, "a\\b\tc\nd\re");
  for (const char* junk : {"", "hello", "KIVO1\tx\t0\t0\tc\tt\t1\t0\ttext",
                           "KIVO2\t1\t0\t0\tc\tt\t1\t0\ttext", "KIVO1\t1\t0\t0\tc\tt\t1\ttext"})
    EXPECT_FALSE(kivo::foundation::ParseWireLine(junk)) << junk;
}

}  // namespace
