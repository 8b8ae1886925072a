#pragma once
// The project's logger: what every program logs through. Method tracing, messages, named values
// and exceptions go to the destinations the "Logging" settings switch on (a log file, the live
// viewer). Logging is off at program start; while it is off every call returns after one relaxed
// atomic load, before anything is formatted or allocated.
#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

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

class TKIVOLogger {
 public:
  explicit TKIVOLogger(std::string category = {});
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
    if (Enabled()) Write(type, fmt::format(format, std::forward<Args>(args)...));
  }

  // A named value, "Name = value". Booleans read "True"/"False".
  template <class T>
  void SendValue(std::string_view name, const T& value) {
    if (!Enabled()) return;
    if constexpr (std::is_same_v<T, bool>)
      WriteValue(name, value ? "True" : "False");
    else if constexpr (std::is_convertible_v<const T&, std::string_view>)
      WriteValue(name, std::string_view(value));
    else
      WriteValue(name, fmt::format("{}", value));
  }
  // A named value that holds a secret (password, passphrase, encrypted text): only the name and
  // a mask are written, never the value.
  void SendSecret(std::string_view name) {
    if (Enabled()) WriteValue(name, "********");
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
    if (Enabled()) Write(TLogMsgType::EnterMethod, name);
  }
  void ExitMethod(std::string_view name) {
    if (Enabled()) Write(TLogMsgType::ExitMethod, name);
  }

  std::string Category() const;
  void SetCategory(std::string category);
  // Colours as $00BBGGRR numbers.
  std::uint32_t CategoryColor() const noexcept { return color_.load(); }
  void SetCategoryColor(std::uint32_t c) noexcept { color_.store(c); }
  std::uint32_t CategoryFontColor() const noexcept { return fontColor_.load(); }
  void SetCategoryFontColor(std::uint32_t c) noexcept { fontColor_.store(c); }

 private:
  void Write(TLogMsgType type, std::string_view text);
  void WriteValue(std::string_view name, std::string_view value);
  void WriteException(std::string_view context, const std::exception& e);

  static std::atomic<bool> enabled_;
  std::string category_;
  std::atomic<std::uint32_t> color_{0x00FFFFFF};
  std::atomic<std::uint32_t> fontColor_{0};
};

// The process-wide logger, created on first use and never freed by callers.
TKIVOLogger& KIVOLog();

// Traces a method's entry and exit by name; the exit is logged also when an exception leaves.
class TKIVOTraceMethod {
 public:
  TKIVOTraceMethod(TKIVOLogger& logger, std::string_view name) : logger_(logger), name_(name) {
    logger_.EnterMethod(name_);
  }
  ~TKIVOTraceMethod() { logger_.ExitMethod(name_); }
  TKIVOTraceMethod(const TKIVOTraceMethod&) = delete;
  TKIVOTraceMethod& operator=(const TKIVOTraceMethod&) = delete;

 private:
  TKIVOLogger& logger_;
  std::string_view name_;  // names are string literals
};

#define KIVO_CONCAT_INNER(a, b) a##b
#define KIVO_CONCAT(a, b) KIVO_CONCAT_INNER(a, b)
// KIVO_TRACE("KIVOServicesLib.StartRemoteService");
#define KIVO_TRACE(name) ::TKIVOTraceMethod KIVO_CONCAT(kivoTrace_, __LINE__)(::KIVOLog(), (name))
