// The crash reporter against child programs that fail for real.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fmt/format.h>
#include "LoggingTestSupport.h"
#include "common/TestSupport.h"
#include "foundation/uKIVOCrashReporter.h"
#include "foundation/uKIVOMadExceptLib.h"
#include "platform/Exception.h"

using namespace kivo;
using namespace kivo::foundation;
using namespace kivo::platform;

namespace fs = std::filesystem;
using logtest::CountOf;

namespace {

// Returns the report file's text, or an empty string when no report was written, so count checks
// give 0 instead of failing on a missing file.
std::string Report(const testsupport::TempDir& dir) {
  const auto p = dir / "reports" / "bugreport.txt";
  return fs::exists(p) ? testsupport::ReadFile(p) : std::string();
}

// Runs the crash helper program with a failure mode, the report folder under dir and an
// application mode, "service" unless one is given.
logtest::ChildResult RunCrashChild(const testsupport::TempDir& dir, const std::string& mode,
                                   const std::string& appMode = "service") {
  return logtest::RunChild({CVFAX_CRASH_CHILD, mode, (dir / "reports").string(), appMode},
                           dir.path());
}

TEST(CrashReporter, ExceptionInAWorkerIsReportedOnceAndTheProgramGoesOn) {
  testsupport::TempDir dir;
  const auto r = RunCrashChild(dir, "thread-exception");
  ASSERT_TRUE(r.exited);
  ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
  // Exit code 0 and the "still running" line show that the worker's exception did not end the
  // process.
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
  EXPECT_EQ(r.out, "still running\n");
  const std::string report = Report(dir);
  EXPECT_EQ(CountOf(report, "Crash report: exception"), 2) << "the repeat is suppressed";
  // Each distinct message appears exactly once. With two report headers in all, the repeated
  // exception added no third report.
  EXPECT_EQ(CountOf(report, "exception message : Fax engine lost\n"), 1);
  EXPECT_EQ(CountOf(report, "exception message : Server refused the call\n"), 1);
  EXPECT_NE(report.find("exception class   : Exception\n"), std::string::npos);
  EXPECT_NE(report.find("catch point       : TWorkerThread.Execute\n"), std::string::npos);
  EXPECT_NE(report.find("date/time         : "), std::string::npos);
  EXPECT_NE(report.find("thread            : "), std::string::npos);
  EXPECT_NE(report.find("Stack trace:"), std::string::npos);
  EXPECT_EQ(r.err.find("Crash report"), std::string::npos) << "a service shows nothing";
}

TEST(CrashReporter, ExceptionLeavingANamedThreadIsReportedAtItsTop) {
  testsupport::TempDir dir;
  const auto r = RunCrashChild(dir, "kivo-thread");
  ASSERT_TRUE(r.exited);
  ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
  EXPECT_EQ(r.out, "still running\n");
  const std::string report = Report(dir);
  EXPECT_EQ(CountOf(report, "exception message : Spool folder vanished\n"), 1) << report;
  // The catch point names the thread class's Execute, which is where the reporter caught the
  // exception that left the named thread.
  EXPECT_NE(report.find("catch point       : TFailingThread.Execute\n"), std::string::npos);
}

TEST(CrashReporter, ApplicationModeAlsoWritesTheReportToStandardError) {
  testsupport::TempDir dir;
  const auto r = RunCrashChild(dir, "thread-exception", "application");
  ASSERT_TRUE(r.exited && WIFEXITED(r.status));
  // In application mode each report also goes to standard error, once each, while the file still
  // gets both.
  EXPECT_EQ(CountOf(r.err, "Crash report: exception"), 2) << r.err;
  EXPECT_EQ(CountOf(Report(dir), "Crash report: exception"), 2);
}

struct FaultCase {
  const char* mode;
  const char* function;  // must appear in the stack trace
};
class CrashReporterFaults : public ::testing::TestWithParam<FaultCase> {};

// A fault writes a report with a trace that names the function, then the process ends with the
// signal. A stack overflow is reported too (from the alternate signal stack).
TEST_P(CrashReporterFaults, FaultWritesATraceNamingTheFunctionAndEnds) {
  testsupport::TempDir dir;
  const auto r = RunCrashChild(dir, GetParam().mode);
  ASSERT_TRUE(r.exited);
  ASSERT_TRUE(WIFSIGNALED(r.status)) << "status " << r.status << "\n" << r.err;
  // Both the segv and the overflow modes must still end the process with SIGSEGV after the report
  // is written.
  EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
  const std::string report = Report(dir);
  EXPECT_EQ(CountOf(report, "Crash report: fatal signal"), 1) << report;
  // The report gives the signal as a number; 11 matches the SIGSEGV checked above.
  EXPECT_NE(report.find("signal            : 11"), std::string::npos) << report;
  EXPECT_NE(report.find(GetParam().function), std::string::npos) << report;
}

// Instances are named after the mode, giving the suffixes "segv" and "overflow".
INSTANTIATE_TEST_SUITE_P(Faults, CrashReporterFaults,
                         ::testing::Values(FaultCase{"segv", "CrashInNamedFunction"},
                                           FaultCase{"overflow", "RecurseForever"}),
                         [](const auto& info) { return std::string(info.param.mode); });

TEST(CrashReporter, UncaughtExceptionIsReportedWithClassAndMessageAndEnds) {
  testsupport::TempDir dir;
  const auto r = RunCrashChild(dir, "uncaught");
  ASSERT_TRUE(r.exited);
  ASSERT_TRUE(WIFSIGNALED(r.status)) << r.err;
  // The uncaught exception ends the process with SIGABRT. The reporter writes one "unhandled
  // exception" report, and the later abort adds no fatal-signal report.
  EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
  const std::string report = Report(dir);
  EXPECT_EQ(CountOf(report, "Crash report: unhandled exception"), 1) << report;
  EXPECT_NE(report.find("exception class   : std::logic_error\n"), std::string::npos) << report;
  EXPECT_NE(report.find("exception message : nobody catches this\n"), std::string::npos);
  EXPECT_EQ(report.find("fatal signal"), std::string::npos) << "the abort is not reported again";
}

// The size limit holds: a report that would not fit starts a new file after the old one was
// kept as "<name>.1"; no report is cut.
TEST(CrashReporter, SizeLimitRotatesBetweenReports) {
  testsupport::TempDir dir;
  // These settings apply to this test process, not a child. Showing nothing keeps the reporter
  // silent while it writes twenty reports.
  auto s = TKIVOCrashReporterSettings::AdminProgram();
  // A 6000-byte limit holds only a few reports, so twenty of them must rotate the file at least
  // once into bugreport.txt.1.
  s.BugRepFileSize = 6000;
  s.GeneralShowSetting = TKIVOShowSetting::ssNothing;
  KIVOCrashReporter().SetSettings(s);
  KIVOMadExceptLib().SetBugReportOutputDir((dir / "reports").string());
  EXPECT_EQ(KIVOCrashReporter().ReportFilePath(), (dir / "reports" / "bugreport.txt").string());
  for (int i = 0; i < 20; ++i)
    EXPECT_TRUE(KIVOCrashReporter().HandleException(Exception(fmt::format("failure {}", i)), "T"));
  const auto file = dir / "reports" / "bugreport.txt";
  const auto old = dir / "reports" / "bugreport.txt.1";
  ASSERT_TRUE(fs::exists(old));
  // Both files must stay within the limit and begin at a report boundary. They must also hold as
  // many stack traces as report headers, so no report was split across the two files.
  for (const auto& f : {file, old}) {
    const std::string t = testsupport::ReadFile(f);
    EXPECT_LE(t.size(), 6000u);
    EXPECT_EQ(t.rfind("=====", 0), 0u) << "begins with a report";
    EXPECT_EQ(CountOf(t, "Crash report: exception"), CountOf(t, "Stack trace:"));
  }
  // The newest report, "failure 19", is in the current file, not in the rotated one.
  EXPECT_NE(testsupport::ReadFile(file).find("failure 19\n"), std::string::npos);

  // A single report larger than the limit is cut at the limit with a note.
  const std::string huge(10000, 'h');
  // The 10000-byte report alone exceeds 6000 bytes, so rotating cannot make room. The file must
  // end at exactly 6000 bytes, note included.
  ASSERT_TRUE(kivo::foundation::AppendReport(file.c_str(), huge.data(), huge.size(), 6000));
  const std::string t = testsupport::ReadFile(file);
  EXPECT_EQ(t.size(), 6000u);
  EXPECT_NE(t.find("(report cut at the size limit"), std::string::npos);
}

TEST(CrashReporter, InitComboServiceSetsWhatTheProgramsExpect) {
  const auto service = TKIVOCrashReporterSettings::FaxClientService();
  EXPECT_TRUE(service.AutoContinue);
  EXPECT_EQ(service.AutoClose, 60);
  EXPECT_EQ(service.BugRepFileSize, 10000000);
  EXPECT_EQ(TKIVOCrashReporterSettings::Updater().BugRepFileSize, 100000);
  KIVOCrashReporter().SetSettings(service);
  // InitComboService changes the current settings in place. false drops AutoClose from the
  // preset's 60 to 0 and selects the full box; true then switches the display to nothing.
  KIVOMadExceptLib().InitComboService(false);
  EXPECT_EQ(KIVOCrashReporter().Settings().AutoClose, 0);
  EXPECT_EQ(KIVOCrashReporter().Settings().GeneralShowSetting, TKIVOShowSetting::ssFullBox);
  KIVOMadExceptLib().InitComboService(true);
  EXPECT_EQ(KIVOCrashReporter().Settings().GeneralShowSetting, TKIVOShowSetting::ssNothing);
  // An output folder that cannot be used makes SetBugReportOutputDir throw an Exception.
  EXPECT_THROW(KIVOMadExceptLib().SetBugReportOutputDir("/proc/no/such/folder"), Exception);
}

}  // namespace
