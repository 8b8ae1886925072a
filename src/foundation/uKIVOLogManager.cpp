#include "foundation/uKIVOLogManager.h"

#include <cstdlib>

#include "foundation/uKIVOLogger.h"
#include "platform/ChildProcess.h"

namespace kivo::foundation {

TKIVOLogManager* TKIVOLogManager::Instance() noexcept {
  // Never freed: loggers may still write from other threads and from static destructors while
  // the process ends.
  static TKIVOLogManager* const manager = new TKIVOLogManager();
  return manager;
}

TKIVOLogDefaultDestination* TKIVOLogManager::DefaultDestination() const noexcept {
  return destination_.load(std::memory_order_acquire);
}

TKIVOLogDefaultDestination& TKIVOLogManager::SetupDefaultDestination() {
  std::lock_guard lk(setupMutex_);
  SetEnabled(false);
  if (auto* d = destination_.load(std::memory_order_acquire)) return *d;
  auto* d = new TKIVOLogDefaultDestination();  // lives as long as the manager
  d->Viewer.Connect(TKIVOLogViewerDestination::kDefaultHost,
                    TKIVOLogViewerDestination::kDefaultPort);
  destination_.store(d, std::memory_order_release);
  // What the child-process unit notes of killed programs that do not end goes to the log.
  platform::SetChildProcessNotes([](const std::string& text) { KIVOLog().SendWarning(text); });
  std::atexit([] { KIVOLogManager().Flush(); });
  return *d;
}

void TKIVOLogManager::Dispatch(const TKIVOLogRecord& r) noexcept {
  auto* d = destination_.load(std::memory_order_acquire);
  if (!d) return;
  if (d->LogFile.Active()) d->LogFile.Write(r);
  if (d->Viewer.Active()) d->Viewer.Write(r);
}

void TKIVOLogManager::Flush() noexcept {
  if (auto* d = destination_.load(std::memory_order_acquire)) d->LogFile.Flush();
}

void TKIVOLogManager::TryFlush() noexcept {
  if (auto* d = destination_.load(std::memory_order_acquire)) d->LogFile.TryFlush();
}

void TKIVOLogManager::SetClock(ClockFn clock) noexcept {
  clock_.store(clock);
}

std::chrono::system_clock::time_point TKIVOLogManager::Now() const noexcept {
  if (auto fn = clock_.load(std::memory_order_relaxed)) return fn();
  return std::chrono::system_clock::now();
}

}  // namespace kivo::foundation
