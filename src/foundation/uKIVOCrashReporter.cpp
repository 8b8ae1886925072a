/*
 * Records crash reports for caught exceptions, unhandled exceptions and fatal signals. SetSettings
 * copies the settings into the reporter under mu_ and mirrors the few values the signal path needs
 * into lock-free globals. Install calls it before it hooks the signals and std::terminate, so the
 * handlers never run before those globals are set. Caught exceptions go HandleException → Report →
 * StackText → AppendReport. Fatal events go through EnterFatalOnce, build a report, pass it to
 * FatalReport and then end the process with the original signal.
 */
#include "foundation/uKIVOCrashReporter.h"
#include "foundation/uKIVOLogText.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <backward.hpp>

#include "foundation/uKIVOLogManager.h"
#include "foundation/uKIVOLogger.h"

namespace kivo::foundation {

namespace {

// Install points each of these at OnFatalSignal.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t kAltStackSize = 256 * 1024;  // symbol lookup needs room
// Most frames captured per trace.
constexpr std::size_t kMaxFrames = 64;
// How long the alarm lets a fatal report run before SIGALRM's default action ends the process.
constexpr unsigned kFatalReportSeconds = 10;

// What the signal handlers need, readable without a lock.
char gReportPath[4096];
// Mirror of BugRepFileSize for AppendReport on the fatal path.
std::atomic<std::int64_t> gLimit{0};
// True when GeneralShowSetting is anything but ssNothing.
std::atomic<bool> gToStderr{false};
std::atomic<bool> gAutoSave{true};
std::atomic<bool> gEnabled{true};
// Kernel thread ID of the thread that is reporting a fatal event; 0 while there is none.
std::atomic<long> gFatalThread{0};

// The kernel's thread ID, not pthread_self. It appears in the report header and is what
// EnterFatalOnce compares.
long Tid() noexcept {
  return static_cast<long>(::syscall(SYS_gettid));
}

// Empty when the link can't be read. ResolvePath then leaves a bare name relative to the working
// directory.
std::filesystem::path ProgramPath() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}

std::string ThreadName() {
  char name[32] = {};
  // Empty name when the thread's name can't be read.
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

// Most recent call first, one line per frame (and per inlined call), with function, file and
// line where the debug information has them. The unwinder's end-of-stack markers (addresses near
// 0 or ~0) are skipped: looking them up has crashed the DWARF reader.
std::string StackText(backward::StackTrace& st) {
  backward::TraceResolver resolver;
  resolver.load_stacktrace(st);
  std::string out;
  for (std::size_t i = 0; i < st.size(); ++i) {
    const backward::Trace t = st[i];
    const auto a = reinterpret_cast<std::uintptr_t>(t.addr);
    // The frame index i still counts skipped frames, so the numbers in a trace can have gaps.
    if (a < 4096 || a > UINTPTR_MAX - 4096) continue;
    const backward::ResolvedTrace r = resolver.resolve(t);
    // Inlined calls print before the frame that holds them and share its number.
    for (const auto& in : r.inliners)
      out += fmt::format("  #{:<3} {} at {}:{} (inlined)\n", i, in.function, in.filename, in.line);
    if (!r.source.filename.empty())
      out += fmt::format("  #{:<3} {} at {}:{} [{}]\n", i,
                         r.source.function.empty() ? r.object_function : r.source.function,
                         r.source.filename, r.source.line, t.addr);
    else
      out += fmt::format("  #{:<3} {} in {} [{}]\n", i,
                         r.object_function.empty() ? std::string("??") : r.object_function,
                         r.object_filename, t.addr);
  }
  return out;
}

std::string Header(std::string_view title) {
  // Labels are padded so every value starts in the same column as the section lines that callers
  // append.
  return fmt::format(
      "================================================================================\n"
      "{}\n"
      "date/time         : {}\n"
      "program           : {}\n"
      "process ID        : {}\n"
      "thread            : {} \"{}\"\n",
      title, foundation::FormatTime(std::chrono::system_clock::now()), ProgramPath().string(),
      ::getpid(), Tid(), ThreadName());
}

// Loops over partial writes and retries on EINTR; it gives up silently on any other error or on a
// zero-byte write.
void WriteStderr(const std::string& s) noexcept {
  std::size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::write(STDERR_FILENO, s.data() + off, s.size() - off);
    if (n <= 0 && errno != EINTR) return;
    if (n > 0) off += static_cast<std::size_t>(n);
  }
}

// Writes a fatal report and returns; the caller ends the process.
void FatalReport(const std::string& body) noexcept {
  // Nothing may escape this noexcept function, since a throw would call std::terminate.
  try {
    // The flush happens even when the reporter is disabled.
    KIVOLogManager().TryFlush();
    if (!gEnabled.load()) return;
    // An empty path means no file is written.
    if (gAutoSave.load() && gReportPath[0])
      foundation::AppendReport(gReportPath, body.data(), body.size(), gLimit.load());
    if (gToStderr.load()) WriteStderr(body);
  } catch (...) {
  }
}

// A second fatal signal while one is being reported: from the reporting thread it means the
// report itself crashed, so end now; from another thread, wait for the first to end the process.
void EnterFatalOnce(int sig) noexcept {
  long expected = 0;
  // The compare-exchange from 0 lets exactly one thread claim the fatal report and continue.
  if (gFatalThread.compare_exchange_strong(expected, Tid())) return;
  // Inside the handler this signal is blocked (no SA_NODEFER), so raise only leaves it pending.
  // _exit then ends the process with 128+sig, e.g. 139 for SIGSEGV (11).
  if (expected == Tid()) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    ::_exit(128 + sig);
  }
  // pause returns after any handled signal, hence the loop; this thread never leaves.
  for (;;) ::pause();
}

void OnFatalSignal(int sig, siginfo_t* info, void* context) {
  EnterFatalOnce(sig);
  // Symbolising the stack allocates, which can deadlock when the fault hit inside the allocator:
  // the alarm ends the process then, at the latest after kFatalReportSeconds.
  ::alarm(kFatalReportSeconds);
  try {
    std::string body = Header("Crash report: fatal signal");
    const char* name = ::sigdescr_np(sig);
    body += fmt::format("signal            : {} ({})\n", sig, name ? name : "?");
    // The faulting address the kernel reports; null info prints a null pointer.
    body += fmt::format("fault address     : {}\n", info ? info->si_addr : nullptr);
    body += "continue          : no, the program ends\n\nStack trace:\n";
    backward::StackTrace st;
    auto* uc = static_cast<ucontext_t*>(context);
    // Taking the program counter from the saved x86-64 register context makes the trace start at
    // the faulting instruction rather than inside this handler.
    void* pc = uc ? reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]) : nullptr;
    if (pc)
      st.load_from(pc, kMaxFrames, context, info ? info->si_addr : nullptr);
    else
      st.load_here(kMaxFrames, context, info ? info->si_addr : nullptr);
    // The stack is symbolised on a thread of its own: the handler may run on a small alternate
    // stack (a sanitizer's, or after a stack overflow), and the DWARF reader needs room.
    std::string trace;
    try {
      // The join comes before trace is read, and st is captured by reference.
      std::thread helper([&] { trace = StackText(st); });
      helper.join();
    } catch (...) {
      // If the thread can't be created, the stack is symbolised on the current stack instead.
      trace = StackText(st);
    }
    body += trace;
    body += '\n';
    FatalReport(body);
  } catch (...) {
  }
  // Blocked while this handler runs, the re-raised signal ends the process on return with its
  // default action, so the exit status still names the signal.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void OnTerminate() {
  // Counts as SIGABRT for the once-gate, so an abort during this report on the same thread ends at
  // once.
  EnterFatalOnce(SIGABRT);
  ::alarm(kFatalReportSeconds);
  try {
    std::string cls = "(none)";
    std::string msg = "std::terminate without an active exception";
    // Inside a terminate handler, this is the exception that caused the call, if there was one.
    if (auto ep = std::current_exception()) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        cls = foundation::ExceptionClassName(e);
        msg = e.what();
      } catch (...) {
        // Only the type is known for an exception not derived from std::exception.
        const std::type_info* t = abi::__cxa_current_exception_type();
        cls = t ? foundation::ClassName(*t) : std::string("(unknown)");
        msg = "(not derived from std::exception)";
      }
    }
    std::string body = Header("Crash report: unhandled exception");
    std::string safe;
    body += fmt::format(
        "catch point       : std::terminate\nexception class   : {}\nexception message : {}\n"
        "continue          : no, the program ends\n\nStack trace:\n",
        cls, foundation::SafeLogText(msg, safe));
    // Without a handler the stack was not unwound: the trace still shows the throw.
    backward::StackTrace st;
    st.load_here(kMaxFrames);
    // Drops the two innermost frames of the captured trace.
    st.skip_n_firsts(2);
    body += StackText(st);
    body += '\n';
    FatalReport(body);
  } catch (...) {
  }
  ::signal(SIGABRT, SIG_DFL);
  // With SIGABRT back at its default, abort ends the process without entering OnFatalSignal.
  std::abort();
}

std::string ResolvePath(const std::string& file) {
  // An empty setting becomes "bugreport.txt" and a bare name goes to the program folder.
  // "logs/x.txt" has a parent, so it stays relative to the working directory.
  std::filesystem::path p(file.empty() ? std::string("bugreport.txt") : file);
  if (!p.has_parent_path()) p = ProgramPath().parent_path() / p;
  return p.string();
}

}  // namespace

// A 10,000,000-byte file limit and no copy to standard error.
TKIVOCrashReporterSettings TKIVOCrashReporterSettings::FaxClientService() {
  TKIVOCrashReporterSettings s;
  s.AutoContinue = true;
  s.AutoClose = 60;
  s.BugRepFileSize = 10000000;
  s.GeneralShowSetting = TKIVOShowSetting::ssNothing;
  return s;
}

TKIVOCrashReporterSettings TKIVOCrashReporterSettings::AdminProgram() {
  TKIVOCrashReporterSettings s;
  // EDBEditError is never reported; it gets only a simple box.
  s.Filter1.Classes = {"EDBEditError"};
  s.Filter1.NoReport = true;
  s.Filter1.Show = TKIVOShowSetting::ssSimpleBox;
  return s;
}

TKIVOCrashReporterSettings TKIVOCrashReporterSettings::Updater() {
  return AdminProgram();
}

TKIVOCrashReporter& TKIVOCrashReporter::Instance() {
  // Never destroyed, so it stays usable by threads still reporting while static objects are
  // destroyed at exit.
  static TKIVOCrashReporter* const reporter = new TKIVOCrashReporter();  // never freed
  return *reporter;
}

void TKIVOCrashReporter::SetSettings(const TKIVOCrashReporterSettings& settings) {
  std::lock_guard lk(mu_);
  settings_ = settings;
  const std::string path = ResolvePath(settings.BugRepFile);
  // The handlers read the path without a lock: a fatal signal during this copy may see a mix,
  // which at worst writes that one report elsewhere.
  std::snprintf(gReportPath, sizeof gReportPath, "%s", path.c_str());
  gLimit.store(settings.BugRepFileSize);
  gToStderr.store(settings.GeneralShowSetting != TKIVOShowSetting::ssNothing);
  gAutoSave.store(settings.AutoSave);
  gEnabled.store(settings.Enabled);
}

TKIVOCrashReporterSettings TKIVOCrashReporter::Settings() const {
  std::lock_guard lk(mu_);
  return settings_;
}

std::string TKIVOCrashReporter::ReportFilePath() const {
  std::lock_guard lk(mu_);
  return ResolvePath(settings_.BugRepFile);
}

bool TKIVOCrashReporter::Installed() const {
  std::lock_guard lk(mu_);
  return installed_;
}

// Settings are applied on every call, so a second Install only updates them; the handlers are
// installed once.
void TKIVOCrashReporter::Install(const TKIVOCrashReporterSettings& settings) {
  SetSettings(settings);
  {
    std::lock_guard lk(mu_);
    if (installed_) return;
    installed_ = true;
  }
  // Only the installing thread gets an alternate stack here; other threads call PrepareThread
  // themselves.
  PrepareThread();
  struct sigaction sa {};
  sa.sa_sigaction = OnFatalSignal;
  // SA_ONSTACK uses the thread's alternate stack where one is set.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // The empty mask leaves the other fatal signals unblocked, so a second fault reaches
  // EnterFatalOnce.
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) ::sigaction(sig, &sa, nullptr);
  std::set_terminate(OnTerminate);
}

void TKIVOCrashReporter::PrepareThread() noexcept {
  struct AltStack {
    void* mem = nullptr;
    AltStack() {
      // If mmap or sigaltstack fails, the thread simply has no alternate stack.
      mem = ::mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1,
                   0);
      if (mem == MAP_FAILED) {
        mem = nullptr;
        return;
      }
      stack_t ss{};
      ss.ss_sp = mem;
      ss.ss_size = kAltStackSize;
      if (::sigaltstack(&ss, nullptr) != 0) {
        ::munmap(mem, kAltStackSize);
        mem = nullptr;
      }
    }
    // Disables the alternate stack before unmapping it, so the kernel never delivers onto freed
    // memory when the thread ends.
    ~AltStack() {
      if (!mem) return;
      stack_t ss{};
      ss.ss_flags = SS_DISABLE;
      ::sigaltstack(&ss, nullptr);
      ::munmap(mem, kAltStackSize);
    }
  };
  // Built on a thread's first call and torn down when that thread exits; later calls do nothing.
  thread_local AltStack altStack;
  (void)altStack;
}

bool TKIVOCrashReporter::HandleException(const std::exception& e, std::string_view where) noexcept {
  try {
    KIVOLog().SendException(where, e);
    // skipFrames 2 removes the reporter's own frames from the top of the trace.
    return Report(foundation::ExceptionClassName(e), e.what(), where, 2);
  } catch (...) {
    return false;
  }
}

bool TKIVOCrashReporter::HandleCurrentException(std::string_view where) noexcept {
  try {
    auto ep = std::current_exception();
    // Called outside a catch there is nothing in flight, so nothing is reported.
    if (!ep) return false;
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      return HandleException(e, where);
    } catch (...) {
      const std::type_info* t = abi::__cxa_current_exception_type();
      const std::string cls = t ? foundation::ClassName(*t) : std::string("(unknown)");
      KIVOLog().SendError(fmt::format("{}: {}", where, cls));
      return Report(cls, "(not derived from std::exception)", where, 2);
    }
  } catch (...) {
    return false;
  }
}

bool TKIVOCrashReporter::Report(const std::string& className, const std::string& message,
                                std::string_view where, int skipFrames) noexcept {
  try {
    // Settings are copied under the lock, so the body is built without holding mu_.
    TKIVOCrashReporterSettings s;
    {
      std::lock_guard lk(mu_);
      if (!settings_.Enabled) return false;
      for (const auto& c : settings_.Filter1.Classes)
        if (c == className && settings_.Filter1.NoReport) return false;
      if (settings_.NoDupExcepts) {
        const std::string key = className + '\n' + message + '\n' + std::string(where);
        // The key is recorded before writing, so a repeat stays suppressed even if this report's
        // write fails.
        if (!reported_.insert(key).second) return false;
      }
      s = settings_;
    }
    std::string body = Header("Crash report: exception");
    std::string safe;  // no server password, no control character in a report
    body += fmt::format(
        "catch point       : {}\nexception class   : {}\nexception message : {}\n"
        "continue          : {}\n\nStack trace:\n",
        where.empty() ? std::string_view("(not named)") : where, className,
        foundation::SafeLogText(message, safe), "yes, the program goes on");
    backward::StackTrace st;
    st.load_here(kMaxFrames);
    st.skip_n_firsts(static_cast<std::size_t>(skipFrames));
    body += StackText(st);
    body += '\n';
    // Locked again so appends from different threads don't interleave; the fatal path doesn't take
    // this lock.
    std::lock_guard lk(mu_);
    const std::string path = ResolvePath(s.BugRepFile);
    if (s.AutoSave) {
      std::error_code ec;
      const auto folder = std::filesystem::path(path).parent_path();
      // Creates missing folders; errors are ignored, so a failing folder shows up as a failed
      // open.
      if (!folder.empty()) std::filesystem::create_directories(folder, ec);
      foundation::AppendReport(path.c_str(), body.data(), body.size(), s.BugRepFileSize);
    }
    if (s.GeneralShowSetting != TKIVOShowSetting::ssNothing) WriteStderr(body);
    return true;
  } catch (...) {
    return false;
  }
}

// Example with limit 100000: a 95000-byte file plus an 8000-byte report exceeds it, so the file
// moves to "<path>.1" and the report starts a new file. A 150000-byte report is cut to 100000
// minus the note's length and then the note is added, so the file ends exactly at the limit.
bool AppendReport(const char* path, const char* report, std::size_t size,
                  std::int64_t limit) noexcept {
  static constexpr char kCut[] = "\n(report cut at the size limit of the report file)\n";
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return false;
  struct stat st {};
  const std::int64_t current = ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
  // current > 0 means an empty file is never rotated; an oversized first report falls through to
  // the cut.
  if (limit > 0 && current > 0 && current + static_cast<std::int64_t>(size) > limit) {
    ::close(fd);
    // Room for a path that fits gReportPath plus ".1"; a longer result fails.
    char old[4200];
    const int n = std::snprintf(old, sizeof old, "%s.1", path);
    // If the rename fails, the report is not written and false is returned.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof old || ::rename(path, old) != 0)
      return false;
    // O_TRUNC empties a file recreated at the path after the rename.
    fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) return false;
  }
  bool cut = false;
  if (limit > 0 && static_cast<std::int64_t>(size) > limit) {
    const auto room = static_cast<std::int64_t>(limit) - static_cast<std::int64_t>(sizeof kCut - 1);
    size = room > 0 ? static_cast<std::size_t>(room) : 0;
    cut = true;
  }
  bool ok = true;
  auto writeAll = [&](const char* p, std::size_t n) {
    while (ok && n > 0) {
      const ssize_t w = ::write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  };
  writeAll(report, size);
  if (cut) writeAll(kCut, sizeof kCut - 1);
  ::close(fd);
  // False if any write failed; part of the report may already be in the file.
  return ok;
}

}  // namespace kivo::foundation
