#include "updater/uServiceDataModule.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "foundation/KIVO.Processes.Lib.h"
#include "foundation/uCorvanAllAppsInclude.h"
#include "foundation/uKIVOCrashReporter.h"
#include "foundation/uKIVOLogger.h"
#include "foundation/uKIVOServicesLib.h"
#include "updater/uKIVOAppUpdateService.h"
#include "updater/uKIVOColorLib.h"

namespace kivo::updater {
namespace {

// Stands by beside a run: when this process dies before the run has ended (SIGKILL, a crash), a
// new updater is started at once, as an application, which finishes or undoes what the journal
// says. The fax client may be stopped by then, and no service manager restarts a killed service
// by itself (systemd does, the local manager does not), so without this the client would stay
// stopped until the next start of the machine. The guard is a forked child that waits on a pipe:
// a byte means the run ended; an end of file without one means this process died.
class TRecoveryGuard {
 public:
  explicit TRecoveryGuard(const std::string& AppDirectory) {
    std::error_code ec;
    const std::string program =
        AppDirectory + std::filesystem::read_symlink("/proc/self/exe", ec).filename().string();
    const std::string journal = AppDirectory + kJournalName;
    const std::string standalone = "/standalone";
    char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(standalone.c_str()),
                          nullptr};
    int fds[2];
    if (ec || ::pipe2(fds, O_CLOEXEC) != 0) return;
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls from here on: the parent has threads.
      ::close(fds[1]);
      char byte = 0;
      ssize_t n;
      while ((n = ::read(fds[0], &byte, 1)) < 0 && errno == EINTR) {
      }
      if (n != 0 || ::access(journal.c_str(), F_OK) != 0) ::_exit(0);
      ::execv(program.c_str(), argv);
      ::_exit(127);
    }
    ::close(fds[0]);
    if (pid < 0) {
      ::close(fds[1]);
      return;
    }
    writeFd_ = fds[1];
    pid_ = pid;
  }
  ~TRecoveryGuard() {
    if (writeFd_ < 0) return;
    const char byte = 1;
    while (::write(writeFd_, &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(writeFd_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  TRecoveryGuard(const TRecoveryGuard&) = delete;
  TRecoveryGuard& operator=(const TRecoveryGuard&) = delete;

 private:
  int writeFd_ = -1;
  pid_t pid_ = -1;
};

}  // namespace

TServiceDataModule::TServiceDataModule(kivo::servicehost::TServiceHost& Host) : FHost(Host) {
  const auto& colors = CorvanAllAppsConsts.CodeSite.Colors.FaxClient;
  KIVOLog().SetCategory(std::string(CorvanAllAppsConsts.CodeSite.Categories.Updater));
  KIVOLog().SetCategoryColor(KIVOColorLib::MakeDarker(colors.Color));
  KIVOLog().SetCategoryFontColor(colors.FontColor);
  FHost.QueueAfter(TimerInterval, [this] { TimerTimer(); });
}

void TServiceDataModule::TimerTimer() {
  if (!FTimerEnabled.exchange(false)) return;
  std::uint32_t code = 0;
  try {
    // One run at a time: a second updater (a service and a hand-started one) would apply the
    // same update twice over.
    std::unique_ptr<TKIVOProcessesLibSemaphore> running;
    try {
      running = KIVOProcessesLib::RegisterAppRunning(FHost.Name());
    } catch (const std::exception&) {
      // Another updater (its guard's, or a hand-started one) is at work: it finishes the run.
      std::printf("CVFaxClientUpd: another updater is at work; nothing to do here\n");
      std::fflush(stdout);
    }
    TKIVOAppUpdateService service;
    if (running && service.HasWork()) {
      const TRecoveryGuard guard(service.TargetDir());
      service.SetOwnServiceName(FHost.Name());
      service.BeginUpdate("", nullptr);
    } else if (running) {
      std::printf("CVFaxClientUpd: nothing to apply: no update is staged in %s\n",
                  service.SourceDir().c_str());
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    KIVOCrashReporter().HandleException(e, "TServiceDataModule.TimerTimer");
    code = 1;
  }
  FHost.SetExitCode(code);
  if (IsService)
    KIVOServicesLib::StopService(FHost);
  else
    FHost.Terminate();
}

}  // namespace kivo::updater
