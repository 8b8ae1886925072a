/*
 * Runs a program in one of four modes chosen from its switches and from whether its service is
 * registered. Install and uninstall turn the definition into a registration for the manager;
 * service mode talks to the manager over a control channel and reports each state change around
 * CreateService, the call loop and DestroyService. The call loop, Queue, QueueAfter and Terminate
 * share the queues and the stop flag under one mutex, and a condition variable wakes the loop.
 * While the loop runs, a watcher thread turns SIGTERM and SIGINT into Control(stop), which sets
 * the same flag.
 */
#include "servicehost/ServiceHost.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "foundation/uKIVOLogger.h"
#include "foundation/uKIVOServicesLib.h"
#include "platform/LocalServiceManager.h"
#include "platform/SystemCall.h"

namespace kivo::servicehost {

using namespace kivo::foundation;
using namespace kivo::platform;

namespace {

// Takes SIGTERM and SIGINT for the whole process while it runs as a service and turns them into
// a stop of the service; its own descriptor wakes it to end.
class TStopSignalWatcher {
 public:
  explicit TStopSignalWatcher(TService& service) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // The previous mask is saved so that the destructor, or a failed construction, can restore it.
    platform::CheckedErrorNumber(pthread_sigmask(SIG_BLOCK, &set, &oldMask_), "pthread_sigmask",
                                 "Cannot block the stop signals");
    // Without either descriptor the watcher could neither see a stop nor be told to end (its
    // owner's join would never return): the service does not start.
    try {
      // The signals are already blocked, so they stay pending for this descriptor to read instead
      // of taking their default action.
      signalFd_ = platform::CheckedCall(signalfd(-1, &set, SFD_CLOEXEC), "signalfd",
                                        "Cannot watch the stop signals");
      wakeFd_ = platform::CheckedCall(eventfd(0, EFD_CLOEXEC), "eventfd",
                                      "Cannot make the stop signal watcher's wake-up");
      // The thread holds `service` by reference; it is safe because the destructor joins it before
      // the watcher, a local of the host's methods, goes away.
      thread_ = std::thread([this, &service] { Watch(service); });
    } catch (...) {
      // Both descriptors start at -1, so only the ones actually opened are closed here.
      if (signalFd_ >= 0) close(signalFd_);
      if (wakeFd_ >= 0) close(wakeFd_);
      pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
      throw;
    }
  }
  // Wakes the thread, joins it, and only then closes the descriptors it polls; the mask is
  // restored last, once no signal can be taken any more.
  ~TStopSignalWatcher() {
    // An eventfd write fails only when its counter would overflow, which one write cannot do.
    const std::uint64_t one = 1;
    while (write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
    close(signalFd_);
    close(wakeFd_);
    pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
  }
  TStopSignalWatcher(const TStopSignalWatcher&) = delete;
  TStopSignalWatcher& operator=(const TStopSignalWatcher&) = delete;

 private:
  // Waits on both descriptors with no timeout; a failed poll is simply retried.
  void Watch(TService& service) {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) continue;
      // The wake descriptor is tested first, so an end request wins over a signal that arrives at
      // the same time; it is never read, so it stays readable.
      if (fds[1].revents) return;
      if (fds[0].revents) {
        signalfd_siginfo info;
        // Each whole siginfo record gives one stop request; a short read is ignored.
        if (read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
          service.Control(platform::kServiceControlStop);
      }
    }
  }

  // Only meaningful once the constructor has blocked the signals.
  sigset_t oldMask_;
  int signalFd_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;
};

// Resolves the running executable through the /proc link; on any error the answer is empty, and
// that empty path is what gets registered.
std::string OwnProgramPath() {
  std::error_code ec;
  const auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

}  // namespace

TServiceHost::TServiceHost(TServiceDefinition definition, TServiceHostCallbacks callbacks,
                           std::shared_ptr<platform::IServiceManager> manager)
    : def_(std::move(definition)), cb_(std::move(callbacks)), manager_(std::move(manager)) {}

TServiceHost::~TServiceHost() = default;

std::string TServiceHost::Name() const {
  return ServiceNameWithoutBlanks(def_.Name);
}

// An injected manager takes precedence over the process-wide one.
platform::IServiceManager& TServiceHost::Manager() {
  return manager_ ? *manager_ : KIVOServicesLib::ServiceManager();
}

void TServiceHost::Show(const std::string& caption, const std::string& text) {
  if (cb_.ShowMessage)
    cb_.ShowMessage(caption, text);
  else
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
}

void TServiceHost::ReportStartFailure(const std::exception& e) {
  // For example "My_Service: the service could not start: lock held".
  const std::string line = Name() + ": " + kStartFailedText + ": " + e.what();
  KIVOLog().SendError(line);
  // Time-stamped: the service's output file keeps earlier starts' lines too.
  std::fprintf(stderr, "%s\n", platform::StampedOutputLine(line).c_str());
  std::fflush(stderr);
}

// Every exception other than EStartRefused is logged, and it is also handed to OnException when
// that callback is set.
void TServiceHost::Fail(const std::exception& e) {
  if (dynamic_cast<const EStartRefused*>(&e)) return;  // told by ReportStartFailure, no crash
  KIVOLog().SendException(e);
  if (cb_.OnException) cb_.OnException(e);
}

int TServiceHost::Run(const std::vector<std::string>& args) {
  switches_ = ParseServiceHostSwitches(args);
  bool registered = false;
  // The manager is asked only when no install, uninstall or standalone switch is given; if it
  // throws, `registered` stays false and the program runs as an application.
  if (!switches_.Install && !switches_.Uninstall && !switches_.Standalone) {
    try {
      registered = Manager().IsRegistered(Name());
    } catch (const std::exception& e) {
      KIVOLog().SendException(e);  // no manager to ask: an application it is
    }
  }
  mode_ = DecideServiceHostMode(switches_, registered);
  switch (mode_) {
    case TServiceHostMode::Install:
      return RunInstall(true);
    case TServiceHostMode::Uninstall:
      return RunInstall(false);
    case TServiceHostMode::Service:
      return RunService();
    case TServiceHostMode::Application:
      break;
  }
  // Without RunApplication, the loop's own result (always 0) is ignored and the stored exit code
  // is returned instead.
  if (cb_.RunApplication) return cb_.RunApplication();
  RunLoopUntilStopped();
  return static_cast<int>(ExitCode());
}

int TServiceHost::RunLoopUntilStopped() {
  // The watcher lives exactly as long as the loop, and its destructor restores the signal mask
  // when the method returns.
  TStopSignalWatcher watcher(*this);
  return RunLoop();
}

int TServiceHost::RunInstall(bool install) {
  try {
    if (install) {
      platform::TServiceRegistration r;
      r.Name = Name();
      r.DisplayName = def_.DisplayName;
      r.Description = def_.Description;
      r.Program = OwnProgramPath();
      r.Arguments = def_.Parameters;
      r.StartType = def_.StartType;
      r.Dependencies = def_.Dependencies;
      r.Account = def_.Account;
      r.LoadOrderGroup = def_.LoadOrderGroup;
      r.Interactive = def_.Interactive;
      r.StopMainProcessOnly = def_.StopMainProcessOnly;
      r.RestartOnFailure = def_.RestartOnFailure;
      Manager().Install(r);
    } else {
      Manager().Uninstall(Name());
    }
    // With the silent switch set, neither the confirmation nor the error is shown; the error is
    // still logged.
    if (!switches_.Silent) Show("Information", install ? kInstalledText : kUninstalledText);
  } catch (const std::exception& e) {
    KIVOLog().SendException(e);
    if (!switches_.Silent) Show("Error", Name() + ": " + e.what());
    // By default a failed install still ends with 0.
    return options_.InstallFailureExitsNonZero ? 1 : 0;
  }
  return 0;
}

void TServiceHost::Report(platform::TServiceState state, std::uint32_t exitCode,
                          std::uint32_t specificExitCode) {
  // Without a channel, reports are dropped.
  if (!channel_) return;
  platform::TServiceStatus s;
  s.ServiceType = platform::kServiceWin32OwnProcess |
                  (def_.Interactive ? platform::kServiceInteractiveProcess : 0);
  s.CurrentState = static_cast<std::uint32_t>(state);
  // Stop is offered only while running.
  s.ControlsAccepted = state == platform::TServiceState::Running ? platform::kServiceAcceptStop : 0;
  s.Win32ExitCode = exitCode;
  s.ServiceSpecificExitCode = specificExitCode;
  const bool pending = state == platform::TServiceState::StartPending ||
                       state == platform::TServiceState::StopPending;
  // The counter is never reset, so successive pending reports rise: StartPending gives 1 and the
  // later StopPending gives 2; every other state reports 0.
  s.CheckPoint = pending ? ++checkPoint_ : 0;
  s.WaitHint = pending ? 100 : 0;
  channel_->ReportStatus(s);
}

int TServiceHost::RunService() {
  channel_ = platform::OpenServiceControlChannel();
  // A channel that gives no service name is accepted as ours.
  if (channel_ && !channel_->ServiceName().empty() &&
      !platform::SameServiceName(channel_->ServiceName(), Name()))
    channel_.reset();  // a channel meant for another service
  if (!channel_) {
    // Registered, but not started by the service manager: nothing to report to, so no work is
    // started; the reason goes where an administrator looks for it.
    openlog(Name().c_str(), LOG_PID, LOG_DAEMON);
    syslog(LOG_ERR, "%s", kNoControllerText);
    closelog();
    std::fprintf(stderr, "%s: %s\n", Name().c_str(), kNoControllerText);
    return 1;
  }
  // The watcher starts before CreateService, so a stop that arrives during creation only sets
  // stop_; RunLoop then breaks at once, and the service reports Running, then StopPending.
  TStopSignalWatcher watcher(*this);
  Report(platform::TServiceState::StartPending);
  if (cb_.CreateService) {
    try {
      cb_.CreateService();
    } catch (const std::exception& e) {
      ReportStartFailure(e);
      Fail(e);
      // With the default of 0, the failure is only logged and the service goes on to report
      // Running.
      if (options_.CreateFailureExitCode != 0) {
        Report(platform::TServiceState::StopPending);
        if (cb_.DestroyService) {
          try {
            cb_.DestroyService();
          } catch (const std::exception& e2) {
            Fail(e2);
          }
        }
        Report(platform::TServiceState::Stopped, options_.CreateFailureExitCode);
        return 1;
      }
    }
  }
  Report(platform::TServiceState::Running);
  RunLoop();
  Report(platform::TServiceState::StopPending);
  if (cb_.DestroyService) {
    try {
      cb_.DestroyService();
    } catch (const std::exception& e) {
      Fail(e);
    }
  }
  // For example SetExitCode(3) reports Stopped with 1066 and 3, and the process exits with 3.
  const std::uint32_t code = ExitCode();
  if (code == 0)
    Report(platform::TServiceState::Stopped);
  else
    Report(platform::TServiceState::Stopped, kErrorServiceSpecificError, code);
  return static_cast<int>(code);
}

void TServiceHost::Control(std::uint32_t code) {
  // Every other control code is ignored.
  if (code == platform::kServiceControlStop) Terminate();
}

void TServiceHost::Terminate() {
  {
    // The flag is set under the lock, so RunLoop cannot miss it between its check and its wait.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
}

// The dispatcher is copied under the lock but called outside it, so it may call back into the host
// without deadlocking on the non-recursive mutex.
void TServiceHost::Queue(std::function<void()> call) {
  std::function<void(std::function<void()>)> dispatcher;
  {
    std::lock_guard lock(mutex_);
    if (!dispatcher_) {
      calls_.push_back(std::move(call));
      wake_.notify_all();
      return;
    }
    dispatcher = dispatcher_;
  }
  dispatcher(std::move(call));
}

// Timed calls always go to RunLoop's map, even when a dispatcher is set; calls with equal
// deadlines keep the order they were queued in.
void TServiceHost::QueueAfter(std::chrono::milliseconds delay, std::function<void()> call) {
  {
    std::lock_guard lock(mutex_);
    timed_.emplace(std::chrono::steady_clock::now() + delay, std::move(call));
  }
  wake_.notify_all();
}

// Calls already waiting in calls_ are not passed to the new dispatcher.
void TServiceHost::SetDispatcher(std::function<void(std::function<void()>)> dispatcher) {
  std::lock_guard lock(mutex_);
  dispatcher_ = std::move(dispatcher);
}

int TServiceHost::RunLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // The flag is checked before each call, so a stop takes effect after the call that is running;
    // because stop_ is never reset, a second RunLoop returns at once.
    if (stop_) break;
    const auto now = std::chrono::steady_clock::now();
    // Due timed calls are placed behind the calls already queued.
    while (!timed_.empty() && timed_.begin()->first <= now) {
      calls_.push_back(std::move(timed_.begin()->second));
      timed_.erase(timed_.begin());
    }
    if (!calls_.empty()) {
      auto call = std::move(calls_.front());
      calls_.pop_front();
      // The lock is released while the call runs, so the call itself can queue more work or
      // terminate.
      lock.unlock();
      try {
        call();
      } catch (const std::exception& e) {
        Fail(e);
      }
      lock.lock();
      continue;
    }
    // A spurious or early wake simply goes round the loop again.
    if (timed_.empty())
      wake_.wait(lock);
    else
      wake_.wait_until(lock, timed_.begin()->first);
  }
  // Dropped calls are destroyed outside the lock: their destructors may queue again.
  auto dropped = std::move(calls_);
  auto droppedTimed = std::move(timed_);
  // The moved-from containers are cleared to leave them in a known empty state.
  calls_.clear();
  timed_.clear();
  lock.unlock();
  return 0;
}

}  // namespace kivo::servicehost
