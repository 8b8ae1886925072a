#pragma once
// The updater's data module: gives the process logger the updater's category and colours, and
// runs the staged update once, 500 ms after it was created, on the host's main thread. After the
// run the service stops itself (exit code 0 after success, 1 after a refusal or failure, so it
// never stays idle and the fax client's next hand-over can start it again); in application mode
// the program ends with the same code.
//
// The process the service manager starts is the one owner of an update run (docs/updater.md): it
// takes the single-instance lock and runs each attempt as a child of its own (this program again,
// with the same instance switch and the lock handed down), with a time limit. An attempt that
// dies or is ended for taking too long is rolled back by another child, so the fax client works
// on the old version during a pause, and then tried again; the attempts are counted durably per
// update, and after the last one the update is refused with a record.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/KIVO.Processes.Lib.h"
#include "servicehost/ServiceHost.h"

namespace kivo::updater {

class TKIVOAppUpdateService;

// The bounds of one update run. Tests set them through the environment (CVFAX_UPDATE_ATTEMPTS,
// CVFAX_UPDATE_ATTEMPT_LIMIT_MS, CVFAX_UPDATE_ROLLBACK_LIMIT_MS, CVFAX_UPDATE_PAUSE_MS) to show
// the bounds in seconds; the defaults are the deployed values.
struct TSupervisorLimits {
  int Attempts = 3;                                        // per update (staged manifest's digest)
  std::chrono::milliseconds AttemptLimit{5 * 60 * 1000};   // one attempt, then it is killed
  std::chrono::milliseconds RollBackLimit{2 * 60 * 1000};  // one roll-back or refusal
  std::chrono::milliseconds Pause{2 * 60 * 1000};          // between attempts; the client works
  // How long past its own limit a child waits for the supervisor before it ends itself (the
  // supervisor ends it at the limit while it lives).
  std::chrono::milliseconds Grace{10 * 1000};
  static TSupervisorLimits FromEnvironment();
  // The longest a whole run can take, every child to its own limit: the guard waits that long at
  // most for the run's lock.
  std::chrono::milliseconds RunBound() const;
};

// What a supervised attempt is to do, handed down through the environment; empty in the process
// the service manager (or a person) starts.
struct TUpdaterWorker {
  std::string Mode;      // "apply", "rollback", "refuse", "client" or "guard"
  std::string Reason;    // of a refusal
  std::string Run;       // the supervised run it works for
  bool Expired = false;  // started by a child that reached its own limit (ends with 124)
};
// Reads the attempt's variables and takes them out of the environment, so that nothing this
// process starts (the fax client, restarted through the local service manager) inherits them.
// Call it first in main, before any thread exists (unsetenv is not safe beside threads).
TUpdaterWorker TakeUpdaterWorkerEnvironment();

class TServiceDataModule {
 public:
  // DataModuleCreate: the logger's category, then the one-shot timer. InstanceParameters are the
  // program's instance switch ("/servicename", NAME), handed to every attempt.
  explicit TServiceDataModule(servicehost::TServiceHost& Host,
                              std::vector<std::string> InstanceParameters = {},
                              TUpdaterWorker Worker = {});
  ~TServiceDataModule();
  TServiceDataModule(const TServiceDataModule&) = delete;
  TServiceDataModule& operator=(const TServiceDataModule&) = delete;

  // Runs the update (once: later calls do nothing), then stops the service or ends the program.
  void TimerTimer();

  bool IsService = false;
  static constexpr std::chrono::milliseconds TimerInterval{500};

 private:
  // A child started by the supervising process: one attempt ("apply"), a roll-back or a refusal,
  // or (after a child reached its own limit) only the client's start; 0 when it ended in order,
  // 1 when it failed in order, 124 when it was started by a child that reached its own limit.
  std::uint32_t RunAttempt(const std::string& Mode);
  // A child keeps its own time limit, so that one whose supervisor is gone (killed, its service
  // stopped) still ends: past the limit it becomes the next step in place (exec, the same
  // process and lock): an attempt a roll-back, a roll-back or refusal the client's start.
  void ArmOwnLimit(const std::string& Mode);
  // The guard: a process of its own session started with the run. When the supervisor ends in
  // order it ends too; when the supervisor dies, it waits (at most RunBound) until no process
  // holds the run's lock and then starts the fax client when it does not run, so that a run whose
  // supervisor and attempt were both killed still ends with the client running.
  std::uint32_t Guard();
  void StartGuard();
  // The run's lock could not be taken: counted like an attempt, and after the last one the
  // update is refused (recorded, without a roll-back: the journal is not ours to touch unlocked).
  void LockFailed(const std::exception& E);
  // Starts such a child and waits for it at most Limit (then kills it): its exit code as
  // kivo::platform::WaitForExit, -1 when it could not be started.
  int RunWorker(const std::string& Mode, std::chrono::milliseconds Limit, const std::string& Reason,
                bool& TimedOut);
  void NextAttempt();
  std::uint32_t Refuse(const std::string& Reason);
  void Finish(std::uint32_t Code);
  void End(std::uint32_t Code);

  servicehost::TServiceHost& FHost;  // outlives the data module
  std::vector<std::string> FInstanceParameters;
  TUpdaterWorker FWorker;
  TSupervisorLimits FLimits;
  std::string FRunId;
  int FGuardPipe = -1;  // the write end of the guard's pipe
  std::atomic<bool> FTimerEnabled{true};
  std::unique_ptr<foundation::TKIVOProcessesLibSemaphore> FLock;
  std::unique_ptr<TKIVOAppUpdateService> FService;
};

}  // namespace kivo::updater
