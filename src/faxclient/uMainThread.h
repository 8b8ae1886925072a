#pragma once
// The fax client's main loop: a timer thread whose tick either (re)registers the client with the
// server, checking first for an application update, or, for a registered client, reports that it
// is alive and runs the fax legs. Ticks never overlap; the next comes an interval after the end
// of the last. Every error of a tick is caught and logged here, so the loop never ends on one.
#include <chrono>
#include <cstdint>
#include <optional>

#include "foundation/uKIVOThread.h"

namespace kivo::faxclient {

class TServiceDataModule;

class TMainThread final : public foundation::TKIVOTimerThread {
 public:
  // The controller is borrowed: it creates the thread last and kills it first.
  TMainThread(TServiceDataModule& DataModule, std::uint32_t IntervalInMS);

 protected:
  void OnTimer() override;

 private:
  // One fax step under its own guard: its exception is logged and the next step still runs.
  template <class Step>
  void RunFaxStep(const char* Name, Step&& step);
  void RegistrationTick();
  void WorkingTick();
  // While handed over to the updater, or while an unfinished update waits for it: True when
  // this tick is to do nothing.
  bool WaitingForUpdater();

  TServiceDataModule& FDataModule;
  // Set when the updater took over; the client then waits to be stopped by it.
  std::optional<std::chrono::steady_clock::time_point> FHandedOverAt;
  // Whether an unfinished update of the updater's own files was looked for (and undone).
  bool FUpdaterFilesChecked = false;
  // The last failed look for an unfinished update of the updater's own files.
  std::optional<std::chrono::steady_clock::time_point> FUpdaterFilesFailedAt;
  // The last time the updater could not be started, or ended again without finishing: the next
  // start waits UpdaterRetryPause.
  std::optional<std::chrono::steady_clock::time_point> FRecoveryFailedAt;
  // Starts of the updater for the unfinished update at hand (0 once none is left).
  int FRecoveryStarts = 0;
  // The last time the wait for the updater was said in the log (once a minute while it lasts,
  // or a tenth of the hand-over limit when that is shorter).
  std::optional<std::chrono::steady_clock::time_point> FWaitLoggedAt;
  // Set once a wait for the updater reached UpdaterHandOverLimit: the client works beside that
  // updater and waits again only once no updater runs.
  bool FWaitedOut = false;
  // Whether working beside a running updater was said in the log (once, until none runs).
  bool FBesideLogged = false;
  // Says in the log that the work is handed over: what the client waits for, and for how long.
  void HandedOver(const char* What);
};

}  // namespace kivo::faxclient
