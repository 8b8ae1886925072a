#pragma once
// The host that runs a program as a service or as an application. The program hands it its
// registration values and its start and stop work; the host reads the switches, installs or
// removes the service (exit code 0, also after a failure unless InstallFailureExitsNonZero), or
// runs the program:
//  - service mode: opens the channel to the service manager that started it, reports start
//    pending, runs CreateService on the main thread, reports running (READY=1 under systemd),
//    then runs the main-thread call loop until a stop arrives (SIGTERM, SIGINT, or Control(1),
//    which KIVOServicesLib::StopService sends), reports stop pending, runs DestroyService and
//    reports stopped. A CreateService that raises writes one line with the reason to standard
//    error and to the log. Started by hand while registered (no channel), it logs to syslog and
//    ends without starting the program's work.
//  - application mode: runs RunApplication, or the main-thread call loop until Terminate().
// main() first calls StartServiceProgram() (servicehost/ProgramStart.h), before any thread
// exists, so that the stop signals are blocked in every thread; in service mode (and in
// RunLoopUntilStopped) one thread of the host takes them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Exception.h"
#include "platform/ServiceControlChannel.h"
#include "platform/ServiceManager.h"
#include "platform/ServiceObject.h"
#include "servicehost/ServiceHostSwitches.h"

namespace kivo::servicehost {

// Registration values a program hands to the host at every start.
struct TServiceDefinition {
  std::string Name;  // blanks are turned into "_" when registering
  std::string DisplayName;
  std::string Description;
  // Extra command-line arguments of the registered program (as a list: never re-split).
  std::vector<std::string> Parameters;
  platform::TServiceStartType StartType = platform::TServiceStartType::Manual;
  std::vector<std::string> Dependencies;
  std::string Account;  // empty: the system account
  std::string LoadOrderGroup;
  bool Interactive = false;
  // See TServiceRegistration::StopMainProcessOnly.
  bool StopMainProcessOnly = false;
  bool RestartOnFailure = false;  // see TServiceRegistration
};

// A start the program refuses on purpose (another instance holds its lock): an expected refusal,
// not a crash. The host tells it in its one line, on standard error and in the log, and never
// hands it to OnException, so no crash report is written for it.
class EStartRefused : public platform::Exception {
 public:
  using Exception::Exception;
};

struct TServiceHostCallbacks {
  // Service mode: creates what the program works with; runs on the main thread before readiness
  // is reported. An exception goes to OnException and the service still reports running.
  std::function<void()> CreateService;
  // Service mode, after the stop: frees it, on the main thread.
  std::function<void()> DestroyService;
  // Application mode: runs the program and returns the exit code. When unset, the host's
  // main-thread loop runs until Terminate().
  std::function<int()> RunApplication;
  // Tells the person who started the program (confirmations, install failures). Default:
  // standard error.
  std::function<void(const std::string& caption, const std::string& text)> ShowMessage;
  // Exceptions from CreateService, DestroyService and queued calls (the crash reporter's hook),
  // an EStartRefused excepted. Default: logged.
  std::function<void(const std::exception&)> OnException;
};

// Opt-in behaviours of a program (defaults keep the host's original ones).
struct TServiceHostOptions {
  // Non-zero: a CreateService that raises ends the service instead of leaving it running idle:
  // nothing is reported running (no READY=1 under systemd), the stop is reported with this exit
  // code, DestroyService runs, and Run answers 1, so a service manager sees a failed start.
  std::uint32_t CreateFailureExitCode = 0;
  // Install and uninstall failures make Run answer 1 (else 0).
  bool InstallFailureExitsNonZero = false;
};

class TServiceHost final : public platform::TService {
 public:
  // Without a manager the process-wide one of KIVOServicesLib is used.
  TServiceHost(TServiceDefinition definition, TServiceHostCallbacks callbacks,
               std::shared_ptr<platform::IServiceManager> manager = nullptr);
  ~TServiceHost() override;
  TServiceHost(const TServiceHost&) = delete;
  TServiceHost& operator=(const TServiceHost&) = delete;

  void SetOptions(const TServiceHostOptions& options) { options_ = options; }

  // The whole run; returns the process's exit code. `args` excludes the program name.
  int Run(const std::vector<std::string>& args);

  // The registered service name (blanks turned into "_").
  std::string Name() const override;
  // 1 (stop): ends the service loop; in application mode the same as Terminate().
  void Control(std::uint32_t code) override;

  // Hands a call to the main thread; any thread may call it. Calls run in the order given,
  // one at a time. Calls still waiting when the loop ends are dropped unrun.
  void Queue(std::function<void()> call);
  void QueueAfter(std::chrono::milliseconds delay, std::function<void()> call);
  // Application mode with a loop of the program's own (Qt): Queue hands calls to it instead.
  void SetDispatcher(std::function<void(std::function<void()>)> dispatcher);
  // Runs queued calls until Terminate() or a stop; returns 0.
  int RunLoop();
  // Application mode: RunLoop, with SIGTERM and SIGINT (blocked by StartServiceProgram) taken on
  // a thread of the host's and turned into Terminate(), so the program ends after the call that
  // runs, never in the middle of it.
  int RunLoopUntilStopped();
  void Terminate();

  // The exit code of the run (0 unless set). In service mode a code other than 0 is also
  // reported with the stopped state (as a service-specific error), so the service manager sees
  // the failure. Set it before the stop.
  void SetExitCode(std::uint32_t code) { exitCode_.store(code); }
  std::uint32_t ExitCode() const { return exitCode_.load(); }
  static constexpr std::uint32_t kErrorServiceSpecificError = 1066;

  bool IsService() const { return mode_ == TServiceHostMode::Service; }
  TServiceHostMode Mode() const { return mode_; }
  const TServiceHostSwitches& Switches() const { return switches_; }

  // The texts shown after installing and removing.
  static constexpr const char* kInstalledText = "Service installed successfully";
  static constexpr const char* kUninstalledText = "Service uninstalled successfully";
  // "<service>: the service could not start: <reason>", the line a failed start writes.
  static constexpr const char* kStartFailedText = "the service could not start";
  static constexpr const char* kNoControllerText =
      "The service process could not connect to the service controller.";

 private:
  int RunInstall(bool install);
  int RunService();
  void Report(platform::TServiceState state, std::uint32_t exitCode = 0,
              std::uint32_t specificExitCode = 0);
  void Show(const std::string& caption, const std::string& text);
  void Fail(const std::exception& e);
  // One line naming why CreateService failed, on standard error (the journal under systemd, the
  // service's output file under the local manager) and in the log.
  void ReportStartFailure(const std::exception& e);
  platform::IServiceManager& Manager();

  TServiceDefinition def_;
  TServiceHostCallbacks cb_;
  TServiceHostOptions options_;
  std::shared_ptr<platform::IServiceManager> manager_;
  TServiceHostSwitches switches_;
  TServiceHostMode mode_ = TServiceHostMode::Application;
  std::unique_ptr<platform::IServiceControlChannel> channel_;
  std::uint32_t checkPoint_ = 0;
  std::atomic<std::uint32_t> exitCode_{0};

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> calls_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timed_;
  std::function<void(std::function<void()>)> dispatcher_;
  bool stop_ = false;
};

}  // namespace kivo::servicehost
