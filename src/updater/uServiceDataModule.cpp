#include "updater/uServiceDataModule.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/KIVO.Processes.Lib.h"
#include "foundation/uCorvanAllAppsInclude.h"
#include "foundation/uKIVOAppUpdateNames.h"
#include "foundation/uKIVOCrashReporter.h"
#include "foundation/uKIVOLib.h"
#include "foundation/uKIVOLogger.h"
#include "foundation/uKIVOServicesLib.h"
#include "platform/AtomicFile.h"
#include "platform/ChildProcess.h"
#include "platform/Exception.h"
#include "platform/SystemCall.h"
#include "updater/uKIVOAppUpdateService.h"
#include "updater/uKIVOColorLib.h"

namespace kivo::updater {

using namespace kivo::foundation;
using namespace kivo::platform;
namespace {

namespace fs = std::filesystem;
using Ms = std::chrono::milliseconds;

// How a supervised run hands its work to an attempt: the mode, and the single-instance lock as
// descriptor 3 (the same open lock, so it stays held while either process lives).
constexpr const char* kWorkerVariable = "CVFAX_UPDATER_WORKER";
constexpr const char* kReasonVariable = "CVFAX_UPDATER_REASON";
constexpr const char* kRunVariable = "CVFAX_UPDATER_RUN";
constexpr const char* kExpiredVariable = "CVFAX_UPDATER_EXPIRED";
constexpr int kLockFd = 3;
// The exit code of a child that was started by one that reached its own limit.
constexpr std::uint32_t kExpiredCode = 124;

Ms MsFromEnvironment(const char* Name, Ms Default) {
  const char* text = std::getenv(Name);
  long long v = 0;
  if (!text || !*text) return Default;
  const auto [end, ec] = std::from_chars(text, text + std::strlen(text), v);
  return ec == std::errc() && *end == 0 && v > 0 ? Ms(v) : Default;
}

// The updater's own program file, as the service runs it.
std::string OwnProgram(const std::string& AppDirectory) {
  std::error_code ec;
  const auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : AppDirectory + exe.filename().string();
}

#ifdef CVFAX_UPDATE_FAULTS
// Tests make an attempt die (SIGKILL) or hang at one step: CVFAX_UPDATE_FAULT_AT names the step
// (its name as the step hook sees it), CVFAX_UPDATE_FAULT is "kill" (default) or "hang".
void ArmFault(TKIVOAppUpdateService& Service) {
  const char* at = std::getenv("CVFAX_UPDATE_FAULT_AT");
  if (!at || !*at) return;
  const std::string step = at;
  const char* how = std::getenv("CVFAX_UPDATE_FAULT");
  const bool hang = how && std::string(how) == "hang";
  Service.SetStepHook([step, hang](const std::string& Name) {
    if (Name != step) return;
    if (!hang) ::raise(SIGKILL);
    for (;;) ::pause();
  });
}
#endif

}  // namespace

TSupervisorLimits TSupervisorLimits::FromEnvironment() {
  TSupervisorLimits l;
  l.Attempts = static_cast<int>(MsFromEnvironment("CVFAX_UPDATE_ATTEMPTS", Ms(l.Attempts)).count());
  l.AttemptLimit = MsFromEnvironment("CVFAX_UPDATE_ATTEMPT_LIMIT_MS", l.AttemptLimit);
  l.RollBackLimit = MsFromEnvironment("CVFAX_UPDATE_ROLLBACK_LIMIT_MS", l.RollBackLimit);
  l.Pause = MsFromEnvironment("CVFAX_UPDATE_PAUSE_MS", l.Pause);
  l.Grace = MsFromEnvironment("CVFAX_UPDATE_GRACE_MS", l.Grace);
  return l;
}

std::chrono::milliseconds TSupervisorLimits::RunBound() const {
  return Attempts * (AttemptLimit + RollBackLimit + Pause + 2 * Grace) +
         3 * (RollBackLimit + Grace);
}

TUpdaterWorker TakeUpdaterWorkerEnvironment() {
  TUpdaterWorker w;
  if (const char* m = std::getenv(kWorkerVariable)) w.Mode = m;
  if (const char* r = std::getenv(kReasonVariable)) w.Reason = r;
  if (const char* r = std::getenv(kRunVariable)) w.Run = r;
  w.Expired = std::getenv(kExpiredVariable) != nullptr;
  for (const char* v : {kWorkerVariable, kReasonVariable, kRunVariable, kExpiredVariable})
    ::unsetenv(v);
  return w;
}

TServiceDataModule::TServiceDataModule(servicehost::TServiceHost& Host,
                                       std::vector<std::string> InstanceParameters,
                                       TUpdaterWorker Worker)
    : FHost(Host),
      FInstanceParameters(std::move(InstanceParameters)),
      FWorker(std::move(Worker)),
      FLimits(TSupervisorLimits::FromEnvironment()) {
  const auto& colors = CorvanAllAppsConsts.CodeSite.Colors.FaxClient;
  KIVOLog().SetCategory(std::string(CorvanAllAppsConsts.CodeSite.Categories.Updater));
  KIVOLog().SetCategoryColor(KIVOColorLib::MakeDarker(colors.Color));
  KIVOLog().SetCategoryFontColor(colors.FontColor);
  FHost.QueueAfter(TimerInterval, [this] { TimerTimer(); });
}

TServiceDataModule::~TServiceDataModule() = default;

void TServiceDataModule::End(std::uint32_t Code) {
  FHost.SetExitCode(Code);
  if (IsService)
    KIVOServicesLib::StopService(FHost);
  else
    FHost.Terminate();
}

void TServiceDataModule::TimerTimer() {
  if (!FTimerEnabled.exchange(false)) return;
  if (FWorker.Mode == "guard") {
    End(Guard());
    return;
  }
  if (!FWorker.Mode.empty()) {
    End(RunAttempt(FWorker.Mode));
    return;
  }
  try {
    // One run at a time in a program folder: a second updater (a service and a hand-started
    // one, or the plain service and an instance) would work on the same journal. The lock is the
    // folder's, not the service name's. Only a lock held by another process means another
    // updater is at work; a lock that cannot be taken at all fails the run, with its reason in
    // the log.
    FService = std::make_unique<TKIVOAppUpdateService>();
    const std::string lockName = foundation::UpdaterLockName(FService->TargetDir());
    for (int tries = 0;; ++tries) {
      try {
        FLock = KIVOProcessesLib::RegisterAppRunning(lockName);
        break;
      } catch (const ESemaphoreExists&) {
        // The fax client looks at the lock with a shared lock of a moment: ask again a few times
        // before taking it as another updater's.
        if (tries == 20) break;
        std::this_thread::sleep_for(Ms(25));
      }
    }
    if (!FLock) {
      std::printf("CVFaxClientUpd: another updater is at work; nothing to do here\n");
      std::fflush(stdout);
      End(0);
      return;
    }
    if (!FService->HasWork()) {
      std::printf("CVFaxClientUpd: nothing to apply: no update is staged in %s\n",
                  FService->SourceDir().c_str());
      std::fflush(stdout);
      End(0);
      return;
    }
  } catch (const std::exception& e) {
    LockFailed(e);
    End(1);
    return;
  }
  FRunId = std::to_string(::getpid()) + "-" +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
  FService->SetRunId(FRunId);
  StartGuard();
  NextAttempt();
}

std::uint32_t TServiceDataModule::RunAttempt(const std::string& Mode) {
  try {
    // Only under the supervisor's lock of this folder (descriptor 3): never a second updater on
    // one journal.
    TKIVOAppUpdateService service;
    if (!KIVOProcessesLib::HoldsAppRunning(foundation::UpdaterLockName(service.TargetDir()),
                                           kLockFd))
      throw Exception("An update attempt was started without the updater's lock: " + Mode);
    ::fcntl(kLockFd, F_SETFD, FD_CLOEXEC);
    ArmOwnLimit(Mode);
    service.SetOwnServiceName(FHost.Name());
    service.SetRunId(FWorker.Run);
    if (FWorker.Expired)
      service.Log("An update step reached its own time limit without its supervisor", Mode);
    if (Mode == "apply") {
#ifdef CVFAX_UPDATE_FAULTS
      ArmFault(service);
#endif
      service.BeginUpdate("", nullptr);
    } else if (Mode == "rollback") {
      service.RollBackUnfinished();
    } else if (Mode == "refuse") {
      service.Refuse(FWorker.Reason.empty() ? "The update was refused" : FWorker.Reason);
    } else if (Mode == "client") {
      service.StartClientIfStopped();
    } else {
      throw Exception("Unknown update attempt: " + Mode);
    }
    return FWorker.Expired ? kExpiredCode : 0;
  } catch (const std::exception& e) {
    KIVOCrashReporter().HandleException(e, "TServiceDataModule.RunAttempt");
    return FWorker.Expired ? kExpiredCode : 1;
  }
}

void TServiceDataModule::ArmOwnLimit(const std::string& Mode) {
  const std::string next = Mode == "apply"                          ? "rollback"
                           : Mode == "rollback" || Mode == "refuse" ? "client"
                                                                    : "";
  const Ms limit = (Mode == "apply" ? FLimits.AttemptLimit : FLimits.RollBackLimit) + FLimits.Grace;
  // Everything the exec needs is made now: the thread only formats pointers.
  std::vector<std::string> argv{OwnProgram(KIVOLib::AppDirectory()), "/standalone"};
  argv.insert(argv.end(), FInstanceParameters.begin(), FInstanceParameters.end());
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kWorkerVariable) + "=" + next);
  env.push_back(std::string(kReasonVariable) + "=" + FWorker.Reason);
  env.push_back(std::string(kRunVariable) + "=" + FWorker.Run);
  env.push_back(std::string(kExpiredVariable) + "=1");
  std::thread([limit, next, argv = std::move(argv), env = std::move(env)] {
    std::this_thread::sleep_for(limit);
    if (next.empty()) ::_exit(static_cast<int>(kExpiredCode));
    std::vector<char*> a, v;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    for (const auto& s : env) v.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    v.push_back(nullptr);
    // The lock goes on to the next step (the same open file, so it stays held throughout).
    ::fcntl(kLockFd, F_SETFD, 0);
    ::execve("/proc/self/exe", a.data(), v.data());
    ::_exit(static_cast<int>(kExpiredCode));
  }).detach();
}

void TServiceDataModule::StartGuard() {
  // The guard's descriptor 3 is the read end of a pipe whose write end only this process holds:
  // a byte on it is the run's orderly end (nothing left to guard), its end without one is this
  // process's death.
  int ends[2];
  if (const int error = platform::CallError(::pipe2(ends, O_CLOEXEC))) {
    FService->Log("Could not start the update run's guard", platform::ErrorText(error));
    return;
  }
  platform::TSpawnOptions o;
  o.Argv = {OwnProgram(FService->TargetDir()), "/standalone"};
  o.Argv.insert(o.Argv.end(), FInstanceParameters.begin(), FInstanceParameters.end());
  o.Env = {std::string(kWorkerVariable) + "=guard"};
  o.PassFd = ends[0];
  // Not in the service's process group: a stop of the service that ends more than its main
  // process leaves the guard.
  o.NewSession = true;
  o.NullOutput = true;
  int error = 0;
  const auto pid = platform::Spawn(o, error);
  ::close(ends[0]);
  if (!pid) {
    ::close(ends[1]);
    FService->Log("Could not start the update run's guard", platform::ErrorText(error));
    return;
  }
  FGuardPipe = ends[1];
  // Reaped when it ends, never waited for: it may outlive this process by design.
  std::thread([p = *pid] { platform::WaitForExit(p); }).detach();
}

std::uint32_t TServiceDataModule::Guard() {
  try {
    // Until the supervisor ends: in order (a byte), or killed (the pipe's end).
    for (;;) {
      pollfd p{kLockFd, POLLIN, 0};
      const int n = ::poll(&p, 1, -1);
      if (n < 0 && errno == EINTR) continue;
      char byte = 0;
      if (n > 0 && ::read(kLockFd, &byte, 1) == 1) return 0;
      break;
    }
    ::close(kLockFd);
    // Then until no attempt of its run holds the lock (one that outlived it ends itself at its
    // limit), at most for the whole run's bound.
    TKIVOAppUpdateService service;
    const std::string lockName = foundation::UpdaterLockName(service.TargetDir());
    const auto until = std::chrono::steady_clock::now() + FLimits.RunBound();
    while (std::chrono::steady_clock::now() < until) {
      try {
        auto lock = KIVOProcessesLib::RegisterAppRunning(lockName);
        KIVOProcessesLib::UnregisterAppRunning(*lock);
        break;
      } catch (const ESemaphoreExists&) {
        std::this_thread::sleep_for(Ms(500));
      } catch (const std::exception&) {
        break;  // no updater can hold a lock that cannot be taken
      }
    }
    service.Log(
        "The update run's supervisor ended without finishing; the guard looks at the fax "
        "client");
    service.StartClientIfStopped();
    return 0;
  } catch (const std::exception& e) {
    // The guard always ends: it is never a process that stays behind.
    KIVOCrashReporter().HandleException(e, "TServiceDataModule.Guard");
    return 1;
  }
}

int TServiceDataModule::RunWorker(const std::string& Mode, std::chrono::milliseconds Limit,
                                  const std::string& Reason, bool& TimedOut) {
  TimedOut = false;
  platform::TSpawnOptions o;
  o.Argv = {OwnProgram(FService->TargetDir()), "/standalone"};
  // The same instance, so the same names and lock.
  o.Argv.insert(o.Argv.end(), FInstanceParameters.begin(), FInstanceParameters.end());
  o.Env = {std::string(kWorkerVariable) + "=" + Mode, std::string(kReasonVariable) + "=" + Reason,
           std::string(kRunVariable) + "=" + FRunId};
  o.PassFd = FLock->Handle;
  int error = 0;
  const auto pid = platform::Spawn(o, error);
  if (!pid) {
    FService->Log("Could not start an update attempt", platform::ErrorText(error));
    return -1;
  }
  if (const auto code = platform::WaitForExitWithin(*pid, Limit)) return *code;
  // Our own child, not yet reaped: its ID cannot belong to another process. One that does not end
  // within 2 s of SIGKILL (in an uninterruptible sleep) is left to KillChild's reaper, which reaps
  // it when it ends; it can do nothing more before then, so the run goes on as after a kill.
  TimedOut = true;
  return platform::KillChild(*pid).value_or(128 + SIGKILL);
}

namespace {

// The attempts made at the update with Digest ("Digest=", "Attempts=" lines). Only a small
// non-negative count in a regular file of this user counts: another update's count, another
// user's file, a link, a FIFO or a number out of range is no count. An error other than "does not
// exist" raises (the run is then refused: an uncounted attempt could repeat for ever).
int ReadAttempts(const std::string& Dir, const std::string& Digest) {
  const auto text = ReadOwnStateFile(Dir + kAttemptsName, 512);
  if (!text || text->rfind("Digest=" + Digest + "\n", 0) != 0) return 0;
  const auto at = text->find("\nAttempts=");
  if (at == std::string::npos) return 0;
  int n = -1;
  const char* begin = text->data() + at + 10;
  const auto [end, ec] = std::from_chars(begin, text->data() + text->size(), n);
  return ec == std::errc() && end != begin && *end == '\n' && n >= 0 && n <= 100 ? n : 0;
}

void CountAttempt(const std::string& Dir, const std::string& Digest, int Made) {
  platform::ReplaceFileContents(
      Dir + kAttemptsName, "Digest=" + Digest + "\nAttempts=" + std::to_string(Made) + "\n", 0600);
}

// Whether the update journal is still there; one that cannot even be looked at counts as there.
bool JournalLeft(const std::string& Dir) {
  struct stat st {};
  return ::lstat((Dir + foundation::kUpdateJournalName).c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

void TServiceDataModule::NextAttempt() {
  TKIVOAppUpdateService& service = *FService;
  const std::string dir = service.TargetDir();
  std::string digest;
  try {
    digest = service.UpdateDigest();
  } catch (const std::exception& e) {
    // Which update is at hand cannot be told: no attempt is made, and the count stays as it
    // stands (keyed on no digest it would start again at 0). The run ends failed with the client
    // running; the next run that can read the manifest or journal counts on.
    service.Log("Could not tell the update at hand", e.what());
    service.Log(std::string("EXCEPTION: Exception - The update at hand cannot be told; no attempt "
                            "is made and its count is kept: ") +
                e.what());
    Finish(1);
    return;
  }
  int made = 0;
  try {
    made = ReadAttempts(dir, digest);
  } catch (const std::exception& e) {
    service.Log("Could not read the update attempts", e.what());
    Finish(Refuse(std::string("The update attempts cannot be counted: ") + e.what()));
    return;
  }
  bool timedOut = false;
  if (made >= FLimits.Attempts) {
    Finish(Refuse("The update failed " + std::to_string(made) +
                  " times without an orderly end; it is refused"));
    return;
  }
  // Counted before the attempt, durably: a count that a power cut loses would let an update that
  // kills the updater run for ever.
  try {
    CountAttempt(dir, digest, made + 1);
  } catch (const std::exception& e) {
    service.Log("Could not count the update attempt", e.what());
    Finish(Refuse(std::string("The update attempts cannot be counted: ") + e.what()));
    return;
  }
  service.Log("Update attempt",
              std::to_string(made + 1) + " of " + std::to_string(FLimits.Attempts));
  const int code = RunWorker("apply", FLimits.AttemptLimit, "", timedOut);
  // An attempt that failed but left its journal (it could not read it, or its roll-back failed)
  // has not put the folder right: like one that died, it is counted and tried again, never
  // ended on and handed back to the client's once-a-minute restart without a bound.
  const bool journalLeft = JournalLeft(dir);
  if (code == 0 || (code == 1 && !journalLeft)) {
    // Applied, or ended in order (refused or rolled back, recorded, the client restarted).
    std::error_code ec;
    fs::remove(dir + kAttemptsName, ec);
    Finish(static_cast<std::uint32_t>(code));
    return;
  }
  const std::string how =
      timedOut ? "was ended after " + std::to_string(FLimits.AttemptLimit.count()) + " ms"
      : code == static_cast<int>(kExpiredCode)
          ? "ended itself at its limit of " + std::to_string(FLimits.AttemptLimit.count()) + " ms"
      : code > 128 ? "died of signal " + std::to_string(code - 128)
      : code == 1  ? "failed and left its journal"
                   : "ended with exit code " + std::to_string(code);
  service.Log("Update attempt " + std::to_string(made + 1) + " " + how);
  if (made + 1 >= FLimits.Attempts) {
    Finish(Refuse("The update attempt " + how + ", " + std::to_string(made + 1) +
                  " times; it is refused"));
    return;
  }
  // Rolled back now, so the client works on the old version during the pause.
  RunWorker("rollback", FLimits.RollBackLimit, "", timedOut);
  service.Log("Next update attempt in " + std::to_string(FLimits.Pause.count()) + " ms");
  FHost.SetExitCode(1);  // a stop during the pause ends the run as failed
  FHost.QueueAfter(FLimits.Pause, [this] { NextAttempt(); });
}

std::uint32_t TServiceDataModule::Refuse(const std::string& Reason) {
  bool timedOut = false;
  for (int i = 0; i < 2; ++i)
    if (RunWorker("refuse", FLimits.RollBackLimit, Reason, timedOut) == 0) return 1;
  // The roll-back itself keeps failing: the record at least keeps the client from handing the
  // update over again for a while.
  if (FService->WriteRefusedRecord(FService->UpdateDigestOrNone(), Reason))
    ::unlink((FService->TargetDir() + kAttemptsName).c_str());
  FService->StartClientIfStopped();
  FService->Log("EXCEPTION: Exception - " + Reason);
  return 1;
}

void TServiceDataModule::LockFailed(const std::exception& E) {
  KIVOCrashReporter().HandleException(E, "TServiceDataModule.TimerTimer");
  if (!FService) return;
  FService->Log("Cannot take the updater's single-instance lock", E.what());
  std::string refused;
  try {
    // Counted like an attempt, so that an update that can never start is refused after the same
    // bound: the client then holds it back and works on.
    if (FService->HasWork()) {
      const std::string dir = FService->TargetDir();
      const std::string digest = FService->UpdateDigest();
      const int made = ReadAttempts(dir, digest) + 1;
      FService->Log("Update attempt", std::to_string(made) + " of " +
                                          std::to_string(FLimits.Attempts) + " could not start");
      if (made < FLimits.Attempts) {
        CountAttempt(dir, digest, made);
      } else {
        refused = "The updater's lock could not be taken, " + std::to_string(made) +
                  " times; the update is refused: " + E.what();
        if (FService->WriteRefusedRecord(digest, refused)) ::unlink((dir + kAttemptsName).c_str());
        FService->StartClientIfStopped();
      }
    }
  } catch (const std::exception& e) {
    FService->Log("Could not count the update attempt", e.what());
  }
  if (!refused.empty())
    FService->Log("EXCEPTION: Exception - " + refused);
  else
    FService->Log("EXCEPTION: " + foundation::ExceptionClassName(E) + " - " + E.what());
}

void TServiceDataModule::Finish(std::uint32_t Code) {
  // Every end of a run leaves the fax client running (one killed meanwhile, say).
  if (FService) FService->StartClientIfStopped();
  if (FGuardPipe >= 0) {
    // The orderly end: the guard has nothing left to do.
    [[maybe_unused]] const ssize_t n = ::write(FGuardPipe, "e", 1);
    ::close(FGuardPipe);
    FGuardPipe = -1;
  }
  if (FLock) KIVOProcessesLib::UnregisterAppRunning(*FLock);
  End(Code);
}

}  // namespace kivo::updater
