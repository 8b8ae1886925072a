#include "platform/ChildProcess.h"
#include "platform/FolderListing.h"
#include "platform/SystemCall.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace kivo::platform {
namespace {

using Ms = std::chrono::milliseconds;

// How long KillChild waits for a child it killed to end.
constexpr Ms kKilledReapLimit{2000};
// The longest pause between two looks of WaitForExitWithin, and how often it serves its caller.
constexpr Ms kServeEvery{50};
// How often the reaper looks for the end of the children handed to it.
constexpr Ms kReaperLook{100};

// Called through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++ callers.
int PidfdOpen(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}
int PidfdSendSignal(int fd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

constexpr std::string_view kSetupFailed = "Cannot prepare the start of a program";

// posix_spawn's C structures, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    CheckedErrorNumber(posix_spawn_file_actions_init(&actions_), "posix_spawn_file_actions_init",
                       kSetupFailed);
    if (const int rc = posix_spawnattr_init(&attr_); rc != 0) {
      posix_spawn_file_actions_destroy(&actions_);
      CheckedErrorNumber(rc, "posix_spawnattr_init", kSetupFailed);
    }
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> byName;
  std::vector<std::string> order;
  auto put = [&](const std::string& entry) {
    const auto eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    if (byName.emplace(name, entry).second)
      order.push_back(name);
    else
      byName[name] = entry;
  };
  for (char** e = environ; e && *e; ++e) put(*e);
  for (const auto& e : extra) put(e);
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& n : order) out.push_back(byName[n]);
  return out;
}

std::vector<char*> CPointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::optional<pid_t> SpawnWith(const TSpawnOptions& o, SpawnSetup& s, int& error) {
  error = 0;
  if (o.Argv.empty() || o.Argv[0].empty()) {
    error = ENOENT;
    return std::nullopt;
  }
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (o.NewSession) flags |= POSIX_SPAWN_SETSID;
  // A step that could not be set up would start the child on the caller's descriptors, folder
  // or signals: each one is checked, and a failure raises instead of starting anything.
  CheckedErrorNumber(posix_spawnattr_setflags(s.attr(), flags), "posix_spawnattr_setflags",
                     kSetupFailed);
  CheckedErrorNumber(posix_spawnattr_setsigmask(s.attr(), &none), "posix_spawnattr_setsigmask",
                     kSetupFailed);
  CheckedErrorNumber(posix_spawnattr_setsigdefault(s.attr(), &all), "posix_spawnattr_setsigdefault",
                     kSetupFailed);

  if (o.NullStdin)
    CheckedErrorNumber(posix_spawn_file_actions_addopen(s.actions(), 0, "/dev/null", O_RDONLY, 0),
                       "posix_spawn_file_actions_addopen", kSetupFailed);
  if (!o.OutputFile.empty() || o.NullOutput) {
    const char* out = o.OutputFile.empty() ? "/dev/null" : o.OutputFile.c_str();
    const int how = o.OutputFile.empty() ? O_WRONLY : O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW;
    CheckedErrorNumber(posix_spawn_file_actions_addopen(s.actions(), 1, out, how, 0640),
                       "posix_spawn_file_actions_addopen", kSetupFailed);
    CheckedErrorNumber(posix_spawn_file_actions_adddup2(s.actions(), 1, 2),
                       "posix_spawn_file_actions_adddup2", kSetupFailed);
  }
  if (!o.WorkDir.empty())
    CheckedErrorNumber(posix_spawn_file_actions_addchdir_np(s.actions(), o.WorkDir.c_str()),
                       "posix_spawn_file_actions_addchdir_np", kSetupFailed);
  if (o.PassFd >= 0)
    CheckedErrorNumber(posix_spawn_file_actions_adddup2(s.actions(), o.PassFd, 3),
                       "posix_spawn_file_actions_adddup2", kSetupFailed);
  CheckedErrorNumber(posix_spawn_file_actions_addclosefrom_np(s.actions(), o.PassFd >= 0 ? 4 : 3),
                     "posix_spawn_file_actions_addclosefrom_np", kSetupFailed);

  std::vector<std::string> argv = o.Argv;
  std::vector<std::string> env = MergedEnvironment(o.Env);
  auto argvP = CPointers(argv);
  auto envP = CPointers(env);
  pid_t pid = -1;
  const bool search = o.Argv[0].find('/') == std::string::npos;
  const int rc =
      search ? posix_spawnp(&pid, argvP[0], s.actions(), s.attr(), argvP.data(), envP.data())
             : posix_spawn(&pid, argvP[0], s.actions(), s.attr(), argvP.data(), envP.data());
  if (rc != 0) {
    error = rc;
    return std::nullopt;
  }
  return pid;
}

}  // namespace

std::optional<pid_t> Spawn(const TSpawnOptions& options, int& error) {
  SpawnSetup setup;
  return SpawnWith(options, setup, error);
}

int WaitForExit(pid_t pid) {
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::optional<int> WaitForExitWithin(pid_t pid, std::chrono::milliseconds limit,
                                     const std::function<void()>& whileWaiting) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + limit;
  auto served = Clock::now();
  for (auto pause = Ms(1);; pause = std::min(pause * 2, kServeEvery)) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (r < 0 && errno != EINTR) return -1;
    auto now = Clock::now();
    if (now >= end) return std::nullopt;
    if (whileWaiting && now - served >= kServeEvery) {
      whileWaiting();
      served = now = Clock::now();
      if (now >= end) continue;  // one more look before the limit is taken as passed
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, end - now));
  }
}

TCaptureResult RunAndCapture(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env,
                             std::optional<std::chrono::milliseconds> timeLimit) {
  TCaptureResult result;
  int outPipe[2];
  int errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    result.StartError = errno;
    return result;
  }
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    result.StartError = errno;
    close(outPipe[0]);
    close(outPipe[1]);
    return result;
  }
  TSpawnOptions o;
  o.Argv = argv;
  o.Env = env;
  int error = 0;
  std::optional<pid_t> pid;
  try {
    SpawnSetup setup;
    CheckedErrorNumber(posix_spawn_file_actions_adddup2(setup.actions(), outPipe[1], 1),
                       "posix_spawn_file_actions_adddup2", kSetupFailed);
    CheckedErrorNumber(posix_spawn_file_actions_adddup2(setup.actions(), errPipe[1], 2),
                       "posix_spawn_file_actions_adddup2", kSetupFailed);
    pid = SpawnWith(o, setup, error);
  } catch (...) {
    for (const int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
    throw;
  }
  close(outPipe[1]);
  close(errPipe[1]);
  if (!pid) {
    close(outPipe[0]);
    close(errPipe[0]);
    result.StartError = error;
    return result;
  }
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.Output, &result.Errors};
  int open = 2;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + timeLimit.value_or(Ms(0));
  const auto left = [&] {
    return std::max(Ms(0),
                    std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now()));
  };
  int pollError = 0;
  while (open > 0) {
    int wait = -1;
    if (timeLimit) {
      const auto rest = left().count();
      if (rest <= 0) break;
      wait = static_cast<int>(std::min<long long>(rest, 1000));
    }
    const int ready = poll(fds, 2, wait);
    if (ready == 0) continue;
    if (const int error = CallError(ready)) {
      if (error == EINTR) continue;
      pollError = error;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  // The output is read (or cannot be): the child's end is waited for within what is left of the
  // limit, as a child may close its output long before it ends.
  std::optional<int> code =
      timeLimit ? WaitForExitWithin(*pid, left()) : std::optional<int>(WaitForExit(*pid));
  if (!code) {
    result.TimedOut = true;
    code = KillChild(*pid);
    result.Unreaped = !code;
  }
  result.ExitCode = code.value_or(-1);
  if (pollError != 0)
    throw ESystemCallFailed("Cannot read the output of " + argv.front(), "poll", pollError);
  return result;
}

namespace {
// Fields of /proc/<pid>/stat after the command name, which may itself hold blanks and brackets.
// Read with one open, read and close: the services' status queries read it on every look.
// std::nullopt when there is no such process (it has ended and been reaped); a file that cannot
// be read for any other reason (no descriptor left, say) raises: a process that cannot be looked
// at has not ended for that.
std::optional<std::vector<std::string>> StatFields(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (const int error = CallError(fd)) {
    if (error == ENOENT || error == ESRCH) return std::nullopt;
    throw ESystemCallFailed("Cannot look at process " + std::to_string(pid), "open", error);
  }
  char buffer[4096];
  ssize_t n;
  int error = 0;
  do {
    n = ::read(fd, buffer, sizeof buffer - 1);
    error = CallError(n);
  } while (error == EINTR);
  ::close(fd);
  // A process reaped between the open and the read reads as none.
  if (error == ESRCH || n == 0) return std::nullopt;
  if (error)
    throw ESystemCallFailed("Cannot look at process " + std::to_string(pid), "read", error);
  const std::string line(buffer, static_cast<std::size_t>(n));
  const auto close = line.rfind(')');
  std::vector<std::string> fields;
  if (close != std::string::npos) {
    std::istringstream rest(line.substr(close + 1));
    for (std::string f; rest >> f;) fields.push_back(f);
  }
  if (fields.size() < 20)
    throw Exception(fmt::format("Cannot look at process {}: {} reads \"{}\"", pid, path, line));
  return fields;  // fields[0] is field 3 (state)
}

// Field 22, the start time in clock ticks since boot.
std::uint64_t StartTimeField(const std::vector<std::string>& fields, pid_t pid) {
  const std::string& text = fields[19];
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size())
    throw Exception(
        fmt::format("Cannot look at process {}: its start time reads \"{}\"", pid, text));
  return value;
}
}  // namespace

namespace {

// The children KillChild could not reap within its wait, and the one thread that reaps them. Made
// once and never destroyed: the thread may still look while the program ends.
struct TReaper {
  std::mutex Mutex;
  std::vector<pid_t> Pending;
  bool Running = false;
  std::function<void(const std::string&)> Notes;
};

TReaper& Reaper() {
  static auto* reaper = new TReaper;
  return *reaper;
}

void Note(const std::string& text) {
  std::function<void(const std::string&)> notes;
  {
    std::lock_guard lock(Reaper().Mutex);
    notes = Reaper().Notes;
  }
  if (notes)
    notes(text);
  else
    std::fprintf(stderr, "%s\n", text.c_str());
}

std::string ProgramName(pid_t pid) {
  const std::string exe = ProcessExePath(pid);
  return fmt::format("{} (PID {})", exe.empty() ? std::string("a program") : exe, pid);
}

// The reaper's loop: every child on the list is looked at (waitpid of its own ID, without
// waiting) every kReaperLook, reaped once it has ended and taken off; the thread ends with the
// list empty.
void Reap() {
  auto& reaper = Reaper();
  for (;;) {
    std::this_thread::sleep_for(kReaperLook);
    std::vector<std::string> notes;
    {
      std::lock_guard lock(reaper.Mutex);
      std::erase_if(reaper.Pending, [&](pid_t pid) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return true;
        if (const int error = CallError(r); error != 0 && error != EINTR) {
          // No child of this process any more (reaped elsewhere, or SIGCHLD ignored): its ID
          // is not looked at again.
          notes.push_back(fmt::format("The reaper lets go of process {}: waitpid failed: {}", pid,
                                      ErrorText(error)));
          return true;
        }
        return false;
      });
      if (reaper.Pending.empty()) {
        reaper.Running = false;
        break;
      }
    }
    for (const auto& n : notes) Note(n);
  }
}

// Hands a killed child that has not ended to the reaper, within its cap.
void LeaveToReaper(pid_t pid) {
  auto& reaper = Reaper();
  const std::string program = ProgramName(pid);
  std::string note;
  {
    std::lock_guard lock(reaper.Mutex);
    if (reaper.Pending.size() >= kMaxPendingReaps) {
      note = fmt::format(
          "{} has not ended 2 s after SIGKILL, and {} killed programs wait to be reaped already "
          "(the most there may be): it is left unreaped until this process ends",
          program, reaper.Pending.size());
    } else {
      reaper.Pending.push_back(pid);
      note = fmt::format(
          "{} has not ended 2 s after SIGKILL (a hung disk?): it is reaped when it ends ({} of at "
          "most {} killed programs wait for that)",
          program, reaper.Pending.size(), kMaxPendingReaps);
      if (!reaper.Running) {
        try {
          std::thread(Reap).detach();
          reaper.Running = true;
        } catch (const std::system_error& e) {
          reaper.Pending.pop_back();
          note = fmt::format(
              "{} has not ended 2 s after SIGKILL, and no thread can be started to reap it ({}): "
              "it is left unreaped until this process ends",
              program, e.what());
        }
      }
    }
  }
  Note(note);
}

}  // namespace

std::optional<int> KillChild(pid_t pid) {
  ::kill(pid, SIGKILL);
  // SIGKILL ends any process at once but one in an uninterruptible sleep (a hung disk or network
  // file system), which ends only when its call returns: such a child is left to the reaper, and
  // the call returns now.
  auto code = WaitForExitWithin(pid, kKilledReapLimit);
  if (!code) LeaveToReaper(pid);
  return code;
}

std::size_t PendingReaps() {
  std::lock_guard lock(Reaper().Mutex);
  return Reaper().Pending.size();
}

void SetChildProcessNotes(std::function<void(const std::string&)> notes) {
  std::lock_guard lock(Reaper().Mutex);
  Reaper().Notes = std::move(notes);
}

std::optional<std::uint64_t> ProcessStartTime(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const auto fields = StatFields(pid);
  if (!fields) return std::nullopt;
  return StartTimeField(*fields, pid);
}

bool IsProcessAlive(pid_t pid, std::optional<std::uint64_t> startTime) {
  if (pid <= 0) return false;
  const auto fields = StatFields(pid);
  if (!fields) return false;
  // A process has ended only when every one of its threads has: a leader that is a zombie while
  // other threads still run (killed, and they are still on their way out; or a leader that left
  // with pthread_exit) still holds its descriptors, and with them its locks. Field 20 counts the
  // threads, the zombie leader included, until the last of the others has gone; a leader being
  // reaped reads "X" with 0 (its count is no longer kept), and has ended as much.
  const std::string& state = (*fields)[0];
  const bool leaderGone = state == "Z" || state == "X" || state == "x";
  if (leaderGone && ((*fields)[17] == "1" || (*fields)[17] == "0")) return false;
  return !startTime || StartTimeField(*fields, pid) == *startTime;
}

std::string ProcessExePath(pid_t pid) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return {};
  std::string path = target.string();
  static const std::string kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() &&
      path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    path.resize(path.size() - kDeleted.size());
  return path;
}

std::vector<pid_t> ListProcessIds() {
  std::vector<pid_t> ids;
  const auto entries = FolderEntriesAt(AT_FDCWD, "/proc");
  if (!entries) throw ESystemCallFailed("Cannot list the processes", "open", ENOENT);
  for (const auto& e : *entries) {
    char* end = nullptr;
    const long v = std::strtol(e.Name.c_str(), &end, 10);
    if (end && *end == '\0' && v > 0 && !e.Name.empty()) ids.push_back(static_cast<pid_t>(v));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::optional<TProcessHandle> TProcessHandle::Open(pid_t pid, int& error) {
  error = 0;
  if (pid <= 0) {
    error = ESRCH;
    return std::nullopt;
  }
  const int fd = PidfdOpen(pid);
  if (fd < 0) {
    error = errno;
    return std::nullopt;
  }
  return TProcessHandle(fd, pid);
}

TProcessHandle::TProcessHandle(TProcessHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pid_(other.pid_) {}

TProcessHandle& TProcessHandle::operator=(TProcessHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    pid_ = other.pid_;
  }
  return *this;
}

TProcessHandle::~TProcessHandle() {
  if (fd_ >= 0) close(fd_);
}

bool TProcessHandle::Signal(int signal, int& error) {
  error = 0;
  if (PidfdSendSignal(fd_, signal) != 0) {
    error = errno;
    return false;
  }
  return true;
}

TProcessHandle::TWaitResult TProcessHandle::WaitForEnd(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (r > 0) return (p.revents & POLLIN) ? TWaitResult::Ended : TWaitResult::Failed;
    if (r == 0) return TWaitResult::TimedOut;
    if (errno != EINTR) return TWaitResult::Failed;
  }
}

}  // namespace kivo::platform
