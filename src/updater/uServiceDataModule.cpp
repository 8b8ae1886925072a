#include "updater/uServiceDataModule.h"

#include <fcntl.h>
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

#include "foundation/KIVO.Processes.Lib.h"
#include "foundation/uCorvanAllAppsInclude.h"
#include "foundation/uKIVOAppUpdateNames.h"
#include "foundation/uKIVOCrashReporter.h"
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
namespace kp = kivo::platform;
using Ms = std::chrono::milliseconds;

// How a supervised run hands its work to an attempt: the mode, and the single-instance lock as
// descriptor 3 (the same open lock, so it stays held while either process lives).
constexpr const char* kWorkerVariable = "CVFAX_UPDATER_WORKER";
constexpr const char* kReasonVariable = "CVFAX_UPDATER_REASON";
constexpr int kLockFd = 3;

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
  return l;
}

TUpdaterWorker TakeUpdaterWorkerEnvironment() {
  TUpdaterWorker w;
  if (const char* m = std::getenv(kWorkerVariable)) w.Mode = m;
  if (const char* r = std::getenv(kReasonVariable)) w.Reason = r;
  ::unsetenv(kWorkerVariable);
  ::unsetenv(kReasonVariable);
  return w;
}

TServiceDataModule::TServiceDataModule(kivo::servicehost::TServiceHost& Host,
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
  if (!FWorker.Mode.empty()) {
    End(RunAttempt(FWorker.Mode));
    return;
  }
  std::uint32_t code = 0;
  try {
    // One run at a time in a program folder: a second updater (a service and a hand-started
    // one, or the plain service and an instance) would work on the same journal. The lock is the
    // folder's, not the service name's. Only a lock held by another process means another
    // updater is at work; a lock that cannot be taken at all fails the run, with its reason in
    // the log.
    FService = std::make_unique<TKIVOAppUpdateService>();
    const std::string lockName = kivo::foundation::UpdaterLockName(FService->TargetDir());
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
    if (FService) {
      FService->Log("Cannot take the updater's single-instance lock", e.what());
      FService->Log("EXCEPTION: " + kivo::foundation::ExceptionClassName(e) + " - " + e.what());
    }
    KIVOCrashReporter().HandleException(e, "TServiceDataModule.TimerTimer");
    code = 1;
  }
  if (code != 0) {
    End(code);
    return;
  }
  NextAttempt();
}

std::uint32_t TServiceDataModule::RunAttempt(const std::string& Mode) {
  try {
    // Only under the supervisor's lock of this folder (descriptor 3): never a second updater on
    // one journal.
    TKIVOAppUpdateService service;
    if (!KIVOProcessesLib::HoldsAppRunning(kivo::foundation::UpdaterLockName(service.TargetDir()),
                                           kLockFd))
      throw Exception("An update attempt was started without the updater's lock: " + Mode);
    ::fcntl(kLockFd, F_SETFD, FD_CLOEXEC);
    service.SetOwnServiceName(FHost.Name());
    if (Mode == "apply") {
#ifdef CVFAX_UPDATE_FAULTS
      ArmFault(service);
#endif
      service.BeginUpdate("", nullptr);
    } else if (Mode == "rollback") {
      service.RollBackUnfinished();
    } else if (Mode == "refuse") {
      service.Refuse(FWorker.Reason.empty() ? "The update was refused" : FWorker.Reason);
    } else {
      throw Exception("Unknown update attempt: " + Mode);
    }
    return 0;
  } catch (const std::exception& e) {
    KIVOCrashReporter().HandleException(e, "TServiceDataModule.RunAttempt");
    return 1;
  }
}

int TServiceDataModule::RunWorker(const std::string& Mode, std::chrono::milliseconds Limit,
                                  const std::string& Reason, bool& TimedOut) {
  TimedOut = false;
  kp::TSpawnOptions o;
  o.Argv = {OwnProgram(FService->TargetDir()), "/standalone"};
  // The same instance, so the same names and lock.
  o.Argv.insert(o.Argv.end(), FInstanceParameters.begin(), FInstanceParameters.end());
  o.Env = {std::string(kWorkerVariable) + "=" + Mode, std::string(kReasonVariable) + "=" + Reason};
  o.PassFd = FLock->Handle;
  int error = 0;
  const auto pid = kp::Spawn(o, error);
  if (!pid) {
    FService->Log("Could not start an update attempt", kp::ErrorText(error));
    return -1;
  }
  if (const auto code = kp::WaitForExitWithin(*pid, Limit)) return *code;
  // Our own child, not yet reaped: its ID cannot belong to another process.
  TimedOut = true;
  ::kill(*pid, SIGKILL);
  return kp::WaitForExit(*pid);
}

namespace {

const std::string kAttemptsName = "$APPUPDATE$.attempts";

// The attempts made at the update with Digest ("Digest=", "Attempts=" lines; another update's
// count is no count).
int ReadAttempts(const std::string& Dir, const std::string& Digest) {
  const std::string path = Dir + kAttemptsName;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return 0;
  const std::string text(buf, static_cast<size_t>(n));
  if (text.find("Digest=" + Digest + "\n") != 0) return 0;
  const auto at = text.find("\nAttempts=");
  return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + 10);
}

// Whether the update journal is still there; one that cannot even be looked at counts as there.
bool JournalLeft(const std::string& Dir) {
  struct stat st {};
  return ::lstat((Dir + kivo::foundation::kUpdateJournalName).c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

void TServiceDataModule::NextAttempt() {
  TKIVOAppUpdateService& service = *FService;
  const std::string dir = service.TargetDir();
  const std::string digest = service.UpdateDigest();
  const int made = ReadAttempts(dir, digest);
  bool timedOut = false;
  if (made >= FLimits.Attempts) {
    Finish(Refuse("The update failed " + std::to_string(made) +
                  " times without an orderly end; it is refused"));
    return;
  }
  // Counted before the attempt, durably: a count that a power cut loses would let an update that
  // kills the updater run for ever.
  try {
    kp::ReplaceFileContents(dir + kAttemptsName,
                            "Digest=" + digest + "\nAttempts=" + std::to_string(made + 1) + "\n",
                            0600);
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
      timedOut     ? "was ended after " + std::to_string(FLimits.AttemptLimit.count()) + " ms"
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
  FService->WriteRefusedRecord(FService->UpdateDigest(), Reason);
  FService->Log("EXCEPTION: Exception - " + Reason);
  return 1;
}

void TServiceDataModule::Finish(std::uint32_t Code) {
  if (FLock) KIVOProcessesLib::UnregisterAppRunning(*FLock);
  End(Code);
}

}  // namespace kivo::updater
