#pragma once
// The updater's data module: gives the process logger the updater's category and colours, and
// runs the staged update once, 500 ms after it was created, on the host's main thread. After the
// run the service stops itself (exit code 0 after success, 1 after a refusal or failure, so it
// never stays idle and the fax client's next hand-over can start it again); in application mode
// the program ends with the same code.
#include <atomic>
#include <chrono>

#include "servicehost/ServiceHost.h"

namespace kivo::updater {

class TServiceDataModule {
 public:
  // DataModuleCreate: the logger's category, then the one-shot timer.
  explicit TServiceDataModule(kivo::servicehost::TServiceHost& Host);
  TServiceDataModule(const TServiceDataModule&) = delete;
  TServiceDataModule& operator=(const TServiceDataModule&) = delete;

  // Runs the update (once: later calls do nothing), then stops the service or ends the program.
  void TimerTimer();

  bool IsService = false;
  static constexpr std::chrono::milliseconds TimerInterval{500};

 private:
  kivo::servicehost::TServiceHost& FHost;  // outlives the data module
  std::atomic<bool> FTimerEnabled{true};
};

}  // namespace kivo::updater
