#include "platform/ServiceControlChannel.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/ChildProcess.h"
#include "platform/LocalServiceManager.h"

namespace kivo::platform {
namespace {

// Keeps the service's output file (its standard output and error) under its cap while it runs:
// a process that writes for months must not fill the disk. Sleeps until the file is written to
// (inotify), then looks at most once a second while writes go on; a quiet service never wakes.
// Without inotify, or while the file cannot be watched, it looks once a second.
class TOutputCap {
 public:
  explicit TOutputCap(std::filesystem::path file) : file_(std::move(file)) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Made here, not in the thread, so that the service's start takes its descriptors in one
    // order every time.
    in_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // The thread takes no signal: the host's stop signals belong to its own watcher thread.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    thread_ = std::thread([this] { Run(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  ~TOutputCap() {
    stop_ = true;
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    thread_.join();
    if (in_ >= 0) ::close(in_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }
  TOutputCap(const TOutputCap&) = delete;
  TOutputCap& operator=(const TOutputCap&) = delete;

 private:
  // Waits for the stop or for the descriptor fd (-1: none) to become readable; true on the stop.
  bool Wait(int fd, int timeoutMs) {
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {fd, POLLIN, 0}};
    ::poll(fds, fd >= 0 ? 2 : 1, timeoutMs);
    return stop_;
  }

  void Run() {
    ::pthread_setname_np(::pthread_self(), "output-cap");
    const int in = in_;
    int wd = -1;
    auto watch = [&] {
      if (in < 0) return;
      if (wd >= 0) ::inotify_rm_watch(in, wd);
      wd = ::inotify_add_watch(in, file_.c_str(), IN_MODIFY);
    };
    watch();
    for (;;) {
      if (Wait(in, in >= 0 && wd >= 0 ? -1 : 1000)) break;
      if (in >= 0) {
        alignas(inotify_event) char buf[4096];
        while (::read(in, buf, sizeof buf) > 0) {
        }
      }
      // A rotation starts a new file, which is watched from then on; what was written to it
      // before the watch is measured at once.
      while (Rotate()) watch();
      if (wd < 0) watch();
      // Writes that go on are looked at again a second later, not once per write.
      if (Wait(-1, 1000)) break;
    }
  }

  // One rotation; true when a new file was started. A failure is written to standard error,
  // which then still goes to the renamed file, and the service runs on.
  bool Rotate() {
    try {
      return RotateLocalServiceOutput(file_);
    } catch (const std::exception& e) {
      const std::string line =
          std::string("The service's output file was not rotated: ") + e.what() + "\n";
      (void)!::write(STDERR_FILENO, line.data(), line.size());
      return true;
    }
  }

  std::filesystem::path file_;
  int wakeFd_ = -1;
  int in_ = -1;  // inotify, or -1 without it
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class TLocalControlChannel final : public IServiceControlChannel {
 public:
  TLocalControlChannel(std::filesystem::path dir, std::string name)
      : dir_(std::move(dir)), name_(std::move(name)), cap_(LocalServiceOutputFile(dir_, name_)) {}
  void ReportStatus(const TServiceStatus& status) override {
    TLocalServiceStatusRecord r;
    r.Status = status;
    r.Pid = getpid();
    try {
      r.PidStartTime = ProcessStartTime(r.Pid).value_or(0);
      // Waits for the status lock a bounded time: a report never keeps the service from ending.
      WriteLocalServiceStatus(dir_, name_, r);
    } catch (const std::exception& e) {
      // The manager's folder is gone or read-only, its lock is held past the limit, or this
      // process cannot look at itself; the service keeps running (or ends) regardless, and its
      // output says why.
      const std::string line = std::string(e.what()) + "\n";
      (void)!::write(STDERR_FILENO, line.data(), line.size());
    } catch (...) {
    }
  }
  std::string BackEndName() const override { return "local"; }
  std::string ServiceName() const override { return name_; }

 private:
  std::filesystem::path dir_;
  std::string name_;
  TOutputCap cap_;
};

class TSystemdControlChannel final : public IServiceControlChannel {
 public:
  explicit TSystemdControlChannel(std::string socket) : socket_(std::move(socket)) {}
  void ReportStatus(const TServiceStatus& status) override {
    switch (status.State()) {
      case TServiceState::StartPending:
        SendSystemdNotification(socket_, "STATUS=Starting");
        break;
      case TServiceState::Running:
        SendSystemdNotification(socket_, "READY=1\nSTATUS=Running");
        break;
      case TServiceState::StopPending:
        SendSystemdNotification(socket_, "STOPPING=1\nSTATUS=Stopping");
        break;
      case TServiceState::Stopped:
        if (status.Win32ExitCode != 0)
          SendSystemdNotification(socket_, "ERRNO=" + std::to_string(status.Win32ExitCode));
        break;
      default:
        break;
    }
  }
  std::string BackEndName() const override { return "systemd"; }
  std::string ServiceName() const override { return {}; }

 private:
  std::string socket_;
};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

bool SendSystemdNotification(const std::string& socketPath, const std::string& message) {
  if (socketPath.empty() || (socketPath[0] != '/' && socketPath[0] != '@')) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
  if (socketPath[0] == '@') addr.sun_path[0] = '\0';
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size() +
                                               (socketPath[0] == '@' ? 0 : 1));
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const ssize_t n = sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&addr), len);
  close(fd);
  return n == static_cast<ssize_t>(message.size());
}

namespace {

struct TControlEnvironment {
  std::string Dir, Name, Socket;
};

// What TakeServiceControlEnvironment took, until OpenServiceControlChannel uses it.
std::mutex gTakenMutex;
std::optional<TControlEnvironment> gTaken;

}  // namespace

void TakeServiceControlEnvironment() {
  std::lock_guard lock(gTakenMutex);
  if (gTaken) return;
  gTaken = TControlEnvironment{Env(kLocalServiceControlVar), Env(kLocalServiceNameVar),
                               Env("NOTIFY_SOCKET")};
  // Programs this one starts must not take the channel for their own.
  unsetenv(kLocalServiceControlVar);
  unsetenv(kLocalServiceNameVar);
  unsetenv("NOTIFY_SOCKET");
}

std::unique_ptr<IServiceControlChannel> OpenServiceControlChannel() {
  TakeServiceControlEnvironment();
  TControlEnvironment taken;
  {
    std::lock_guard lock(gTakenMutex);
    taken = std::move(*gTaken);
    gTaken.reset();
  }
  const std::string& dir = taken.Dir;
  const std::string& name = taken.Name;
  const std::string& socket = taken.Socket;
  if (!dir.empty() && !name.empty() && !InvalidServiceNameReason(name))
    return std::make_unique<TLocalControlChannel>(dir, name);
  if (!socket.empty()) return std::make_unique<TSystemdControlChannel>(socket);
  return nullptr;
}

}  // namespace kivo::platform
