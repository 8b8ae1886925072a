#pragma once
// The project's logger: what every program logs through. Method tracing, messages, named values
// and exceptions go to the destinations the "Logging" settings switch on (a log file, the live
// viewer; see uKIVOLogManager.h). Logging is off at program start; while it is off every call
// returns after one relaxed atomic load, before anything is formatted or allocated.
//
// Every Send... call is safe from any thread and never throws: a failing destination loses the
// line, never the caller's work.
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>

namespace kivo::foundation {

// Kinds of log messages. 24 to 27 are the numbered kinds the fax client marks its milestones with.
enum class TLogMsgType : int {
  Info = 0,
  Note = 1,
  Warning = 2,
  Error = 3,
  Exception = 4,
  Value = 5,
  EnterMethod = 6,
  ExitMethod = 7,
  Separator = 8,
  Status = 9,
  Custom24 = 24,
  Custom25 = 25,
  Custom26 = 26,
  Custom27 = 27,
};

// What a logger shows besides its messages: the category text and its colours ($00BBGGRR).
struct TKIVOLoggerProperties {
  std::string Category;
  std::uint32_t CategoryColor = 0x00FFFFFF;
  std::uint32_t CategoryFontColor = 0;
};

class TKIVOTraceMethod;

class TKIVOLogger {
 public:
  explicit TKIVOLogger(std::string category = {});
  // A logger that is still in the logger manager's list takes itself out.
  ~TKIVOLogger();
  TKIVOLogger(const TKIVOLogger&) = delete;
  TKIVOLogger& operator=(const TKIVOLogger&) = delete;

  // The process-wide switch; only the logging settings turn it on.
  static bool Enabled() noexcept { return enabled_.load(std::memory_order_relaxed); }
  static void SetEnabled(bool on) noexcept { enabled_.store(on, std::memory_order_relaxed); }

  void Send(std::string_view text) { SendMsg(TLogMsgType::Info, text); }
  void SendNote(std::string_view text) { SendMsg(TLogMsgType::Note, text); }
  void SendWarning(std::string_view text) { SendMsg(TLogMsgType::Warning, text); }
  void SendError(std::string_view text) { SendMsg(TLogMsgType::Error, text); }
  void SendMsg(TLogMsgType type, std::string_view text) {
    if (Enabled()) Write(type, text);
  }
  template <class... Args>
  void SendFmt(TLogMsgType type, fmt::format_string<Args...> format, Args&&... args) {
    if (Enabled()) Write(type, FormatOrEmpty(format, std::forward<Args>(args)...));
  }

  // A named value, "Name = value". Booleans read "True"/"False".
  // A name that contains "password" or "passphrase" (any case) is always written masked, so a
  // secret sent here by mistake still never reaches a log.
  template <class T>
  void SendValue(std::string_view name, const T& value) {
    if (!Enabled()) return;
    if constexpr (std::is_same_v<T, bool>)
      WriteValue(name, value ? "True" : "False");
    else if constexpr (std::is_convertible_v<const T&, std::string_view>)
      WriteValue(name, std::string_view(value));
    else
      WriteValue(name, FormatOrEmpty("{}", value));
  }
  // A named value that holds a secret (password, passphrase, encrypted text): only the name and
  // a mask are written, never the value. The two-argument form keeps call sites that hold the
  // value readable; the value is not looked at.
  void SendSecret(std::string_view name) {
    if (Enabled()) WriteValue(name, kSecretMask);
  }
  template <class T>
  void SendSecret(std::string_view name, const T&) {
    SendSecret(name);
  }
  // A named value whose item is marked secret (for example an encrypted settings item): masked
  // when `secret` is true, written as SendValue otherwise.
  template <class T>
  void SendValueMasked(std::string_view name, const T& value, bool secret) {
    if (secret)
      SendSecret(name);
    else
      SendValue(name, value);
  }

  // A caught exception with its class and message.
  void SendException(const std::exception& e) {
    if (Enabled()) WriteException({}, e);
  }
  void SendException(std::string_view context, const std::exception& e) {
    if (Enabled()) WriteException(context, e);
  }
  void SendSeparator() {
    if (Enabled()) Write(TLogMsgType::Separator, {});
  }
  void EnterMethod(std::string_view name) {
    if (Enabled()) WriteEnter(name);
  }
  void ExitMethod(std::string_view name) {
    if (Enabled()) WriteExit(name);
  }

  std::string Category() const;
  void SetCategory(std::string category);
  // Colours as $00BBGGRR numbers.
  std::uint32_t CategoryColor() const noexcept { return color_.load(); }
  void SetCategoryColor(std::uint32_t c) noexcept { color_.store(c); }
  std::uint32_t CategoryFontColor() const noexcept { return fontColor_.load(); }
  void SetCategoryFontColor(std::uint32_t c) noexcept { fontColor_.store(c); }
  TKIVOLoggerProperties Properties() const;

  static constexpr std::string_view kSecretMask = "********";

 private:
  friend class TKIVOTraceMethod;
  template <class... Args>
  static std::string FormatOrEmpty(fmt::format_string<Args...> format, Args&&... args) noexcept {
    try {
      return fmt::format(format, std::forward<Args>(args)...);
    } catch (...) {
      return {};
    }
  }
  void Write(TLogMsgType type, std::string_view text) noexcept;
  void WriteValue(std::string_view name, std::string_view value) noexcept;
  void WriteException(std::string_view context, const std::exception& e) noexcept;
  void WriteEnter(std::string_view name) noexcept;
  void WriteExit(std::string_view name) noexcept;
  // The end of a trace whose entry was written: the nesting always goes back, the line is written
  // only while logging is on.
  void LeaveTraced(std::string_view name) noexcept;

  static std::atomic<bool> enabled_;
  mutable std::mutex categoryMutex_;
  std::string category_;
  std::atomic<std::uint32_t> color_{0x00FFFFFF};
  std::atomic<std::uint32_t> fontColor_{0};
};

// True for a value name that says it holds a secret ("password", "passphrase", any case).
bool IsSecretName(std::string_view name) noexcept;
// The demangled name of a class as logs and crash reports give it ("Exception",
// "std::runtime_error"): the project's root namespace, and a folder's namespace below it, are left
// off a name directly in them.
std::string ClassName(const std::type_info& type);
// The class name of an exception (ClassName of its dynamic type).
std::string ExceptionClassName(const std::exception& e);

// The process-wide logger, created on first use and never freed by callers.
TKIVOLogger& KIVOLog();

// Traces a method's entry and exit by name; the exit is logged also when an exception leaves.
// An exit is written only for an entry that was written, so switching logging off and on while a
// method runs (as every re-apply of the settings does) never unbalances the nesting.
class TKIVOTraceMethod {
 public:
  TKIVOTraceMethod(TKIVOLogger& logger, std::string_view name)
      : logger_(logger), name_(name), entered_(TKIVOLogger::Enabled()) {
    if (entered_) logger_.WriteEnter(name_);
  }
  ~TKIVOTraceMethod() {
    if (entered_) logger_.LeaveTraced(name_);
  }
  TKIVOTraceMethod(const TKIVOTraceMethod&) = delete;
  TKIVOTraceMethod& operator=(const TKIVOTraceMethod&) = delete;

 private:
  TKIVOLogger& logger_;
  std::string_view name_;  // names are string literals
  bool entered_;
};

#define KIVO_CONCAT_INNER(a, b) a##b
#define KIVO_CONCAT(a, b) KIVO_CONCAT_INNER(a, b)
// KIVO_TRACE("KIVOServicesLib.StartRemoteService");
#define KIVO_TRACE(name)                                                  \
  ::kivo::foundation::TKIVOTraceMethod KIVO_CONCAT(kivoTrace_, __LINE__)( \
      ::kivo::foundation::KIVOLog(), (name))

}  // namespace kivo::foundation
