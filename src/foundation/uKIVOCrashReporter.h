#pragma once
// The crash reporter: writes a report of an exception that no code handled, or of a fatal
// signal, to the report file ("bugreport.txt"), and in application mode to standard error too.
//
// A report holds the time, the program, the process and thread, the exception class and message
// (or the signal) and a stack trace. Reports are appended; when a report would take the file past
// BugRepFileSize, the file is first renamed to "<name>.1" (replacing an older one) and the report
// starts a new file, so no report is ever cut in the middle. With NoDupExcepts a report whose
// class, message and catch point were reported before in this process is not written again.
//
// Catch points: every thread's outermost frame, the controller's creation and the main loop's
// tick catch what escapes and call HandleException; the program goes on afterwards. Install()
// also takes std::terminate and the fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT):
// they write a report (on an alternate signal stack, so a stack overflow is reported too) and
// then end the process with the original signal, so a service manager sees the crash and can
// restart the program. Symbolising the stack in the signal handler allocates memory, which is not
// safe after a fault inside the allocator; an alarm then ends the process after 10 s, so a crash
// never turns into a hang.
#include <cstdint>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::foundation {

// What to show for an exception.
enum class TKIVOShowSetting : int {
  ssFullBox = 0,
  ssAssistant = 1,
  ssDetailBox = 2,
  ssSimpleBox = 3,
  ssNothing = 4,
};

// Exception classes handled apart: no report and only a simple message.
struct TKIVOCrashReportFilter {
  std::vector<std::string> Classes;
  bool NoReport = false;
  TKIVOShowSetting Show = TKIVOShowSetting::ssSimpleBox;
};

// The crash reporter's settings (each program carries its own, below).
struct TKIVOCrashReporterSettings {
  bool Enabled = true;
  bool CheckFreeze = false;
  int FreezeTimeout = 60000;  // ms; without effect while CheckFreeze is false
  bool AutoSave = true;
  bool AutoSend = false;
  bool AutoContinue = false;
  int AutoClose = 0;
  std::string BugRepFile = "bugreport.txt";  // a name without folder lies in the program folder
  bool AppendBugReps = true;
  std::int64_t BugRepFileSize = 100000;
  bool NoDupExcepts = true;
  bool NoDupFreezes = true;
  TKIVOShowSetting GeneralShowSetting = TKIVOShowSetting::ssFullBox;
  TKIVOCrashReportFilter Filter1;
  std::string MailAddress;  // offered for sending a report by hand; nothing is sent by itself

  static TKIVOCrashReporterSettings FaxClientService();
  static TKIVOCrashReporterSettings AdminProgram();
  static TKIVOCrashReporterSettings Updater();
};

class TKIVOCrashReporter {
 public:
  // The process's reporter; lives until the process ends.
  static TKIVOCrashReporter& Instance();

  // Takes the settings and installs the std::terminate and fatal-signal handlers.
  void Install(const TKIVOCrashReporterSettings& settings);
  bool Installed() const;

  TKIVOCrashReporterSettings Settings() const;
  void SetSettings(const TKIVOCrashReporterSettings& settings);

  // Reports a caught exception; `where` names the catch point ("TMainThread.Execute"). Returns
  // true when a report was written, false when it was suppressed (duplicate, filtered, disabled).
  // Never throws.
  bool HandleException(const std::exception& e, std::string_view where = {}) noexcept;
  // The same for whatever is in flight inside a catch (...) block.
  bool HandleCurrentException(std::string_view where = {}) noexcept;

  // The report file as resolved (folder of the program when the setting has none).
  std::string ReportFilePath() const;

  // Gives the calling thread an alternate signal stack so that its stack overflow can be
  // reported; Install does this for the installing thread.
  static void PrepareThread() noexcept;

 private:
  TKIVOCrashReporter() = default;
  bool Report(const std::string& className, const std::string& message, std::string_view where,
              int skipFrames) noexcept;

  mutable std::mutex mu_;
  TKIVOCrashReporterSettings settings_;
  std::set<std::string> reported_;
  bool installed_ = false;
};

inline TKIVOCrashReporter& KIVOCrashReporter() {
  return TKIVOCrashReporter::Instance();
}

// Appends `report` to the file at `path`, first renaming the file to "<path>.1" when the report
// would take it past `limit` bytes (0: no limit). A report longer than the limit itself is cut
// to the limit with a note. Uses only system calls, so the signal handlers can use it too.
bool AppendReport(const char* path, const char* report, std::size_t size,
                  std::int64_t limit) noexcept;

}  // namespace kivo::foundation
