#pragma once
// The logging platform's manager: the process-wide switch, the default destination (a log file
// and the live viewer) and the clock that stamps every message. Loggers (uKIVOLogger.h) hand
// their messages here; the "Logging" settings (uKIVOCodeSitePersistedConfig.h) configure it.
//
// Start-up of every program: KIVOLogManager().SetupDefaultDestination() gives the manager its
// default destination (viewer at localhost:3434, both destinations inactive) and switches logging
// off; until then messages go nowhere and applying the "Logging" settings is a programming error.
#include <chrono>
#include <memory>
#include <mutex>

#include "foundation/uKIVOLogFileDestination.h"
#include "foundation/uKIVOLogRecord.h"
#include "foundation/uKIVOLogViewerDestination.h"

namespace kivo::foundation {

// The destinations one manager writes to.
struct TKIVOLogDefaultDestination {
  TKIVOLogFileDestination LogFile;
  TKIVOLogViewerDestination Viewer;
};

class TKIVOLogManager {
 public:
  using ClockFn = std::chrono::system_clock::time_point (*)();

  // The process's manager; lives until the process ends and is never freed.
  static TKIVOLogManager* Instance() noexcept;

  bool Enabled() const noexcept { return TKIVOLogger::Enabled(); }
  void SetEnabled(bool on) noexcept { TKIVOLogger::SetEnabled(on); }

  // Null until SetupDefaultDestination; afterwards the same object for the rest of the process.
  TKIVOLogDefaultDestination* DefaultDestination() const noexcept;
  // Creates the default destination once (later calls only switch logging off again).
  TKIVOLogDefaultDestination& SetupDefaultDestination();

  // Hands a record to every active destination; never throws.
  void Dispatch(const TKIVOLogRecord& r) noexcept;
  // Writes out what the log file has buffered (also run at normal process exit).
  void Flush() noexcept;
  // For the crash reporter: flushes unless another thread holds the log file.
  void TryFlush() noexcept;

  // The time stamped on messages; tests put a fake clock here (nullptr restores the real one).
  void SetClock(ClockFn clock) noexcept;
  std::chrono::system_clock::time_point Now() const noexcept;

  // Told of every logger that is destroyed (the logger manager's list forgets it).
  using LoggerGoneFn = void (*)(TKIVOLogger*);
  void SetLoggerGoneHook(LoggerGoneFn fn) noexcept { loggerGone_.store(fn); }
  void LoggerGone(TKIVOLogger* logger) noexcept {
    if (auto fn = loggerGone_.load()) fn(logger);
  }

 private:
  TKIVOLogManager() = default;
  std::atomic<TKIVOLogDefaultDestination*> destination_{nullptr};
  std::atomic<ClockFn> clock_{nullptr};
  std::atomic<LoggerGoneFn> loggerGone_{nullptr};
  std::mutex setupMutex_;
};

inline TKIVOLogManager& KIVOLogManager() noexcept {
  return *TKIVOLogManager::Instance();
}

}  // namespace kivo::foundation
