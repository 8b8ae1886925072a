#include "LoggingTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "common/TestSupport.h"
#include "foundation/uKIVOCodeSitePersistedConfig.h"
#include "foundation/uKIVOLogManager.h"

extern char** environ;

namespace kivo {

namespace logtest {

Listener::Listener(bool read, int port) : read_(read) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listenFd_, 8) != 0)
    throw std::runtime_error("listener: cannot listen");
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  if (::pipe2(wakeFd_, O_CLOEXEC) != 0) throw std::runtime_error("listener: pipe");
  thread_ = std::thread([this] { Run(); });
}

Listener::~Listener() {
  Close();
}

void Listener::Close() {
  if (thread_.joinable()) {
    const char c = 'x';
    (void)::write(wakeFd_[1], &c, 1);
    thread_.join();
  }
  for (int& fd : wakeFd_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void Listener::Run() {
  std::vector<pollfd> fds{{wakeFd_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
  std::vector<std::string> partial(2);
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) break;
    if (fds[1].fd >= 0 && (fds[1].revents & POLLIN)) {
      const int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        accepted_.fetch_add(1);
        // A stalled viewer takes one connection and then is unreachable.
        if (!read_) {
          ::close(listenFd_);
          fds[1].fd = -1;
        }
        fds.push_back({c, static_cast<short>(read_ ? POLLIN : 0), 0});
        partial.emplace_back();
      }
    }
    for (std::size_t i = 2; i < fds.size() && read_; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        continue;
      }
      partial[i].append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = partial[i].find('\n')) != std::string::npos) {
        std::lock_guard lk(mu_);
        lines_.push_back(partial[i].substr(0, nl));
        partial[i].erase(0, nl + 1);
      }
    }
    for (std::size_t i = fds.size(); i-- > 2;)
      if (fds[i].fd < 0) {
        fds.erase(fds.begin() + static_cast<long>(i));
        partial.erase(partial.begin() + static_cast<long>(i));
      }
  }
  for (std::size_t i = 1; i < fds.size(); ++i)
    if (fds[i].fd >= 0) ::close(fds[i].fd);
}

std::vector<std::string> Listener::Lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

bool Listener::HasLineContaining(const std::string& text) const {
  std::lock_guard lk(mu_);
  for (const auto& l : lines_)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

int SpawnChild(const std::vector<std::string>& args, const std::filesystem::path& dir) {
  const auto outPath = dir / "child.out";
  const auto errPath = dir / "child.err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The crash reporter's fatal-signal handler allocates while it symbolises the stack (see
  // uKIVOCrashReporter.h); the thread sanitizer would report every allocation there.
  std::vector<std::string> env;
  bool tsanSet = false;
  for (char** e = environ; *e; ++e) {
    env.emplace_back(*e);
    if (env.back().rfind("TSAN_OPTIONS=", 0) == 0) {
      env.back() += ":report_signal_unsafe=0";
      tsanSet = true;
    }
  }
  if (!tsanSet) env.emplace_back("TSAN_OPTIONS=report_signal_unsafe=0");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

ChildResult RunChild(const std::vector<std::string>& args, const std::filesystem::path& dir) {
  const pid_t pid = SpawnChild(args, dir);
  ChildResult r;
  r.exited = testsupport::WaitFor([&] { return ::waitpid(pid, &r.status, WNOHANG) == pid; },
                                  std::chrono::seconds(60));
  if (!r.exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &r.status, 0);
  }
  r.out = testsupport::ReadFile(dir / "child.out");
  r.err = testsupport::ReadFile(dir / "child.err");
  return r;
}

int CountOf(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (auto p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1))
    ++n;
  return n;
}

void LogToViewer(int viewerPort, const std::filesystem::path& logFile) {
  foundation::KIVOLogManager().SetupDefaultDestination();
  foundation::TKIVOCodeSiteConfig c;
  if (!logFile.empty()) {
    c.FileLog = true;
    c.FileLogFileName = logFile.string();
  }
  c.LiveLog = true;
  c.TCPHost = "127.0.0.1";
  c.TCPPort = viewerPort;
  foundation::KIVOCodeSitePersistedConfig::ApplySettings(c);
}

}  // namespace logtest

}  // namespace kivo
