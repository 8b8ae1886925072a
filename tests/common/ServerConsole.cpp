/*
 * Starts a server with a pipe as its stdin and one file as its stdout and stderr, then waits for
 * "ready\n" in that file. After that it drives the server as a console. Each command is followed
 * by "counts", and the reply is the set of lines from offset_ up to the counts line. offset_ then
 * moves past that line, so later replies read only new output. Quit, EndInput, Signal and the
 * destructor all end through AwaitEnd, which waits up to 60 s and then kills the server.
 */
#include "common/ServerConsole.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "common/TestSupport.h"
#include "platform/ChildProcess.h"

extern char** environ;

namespace kivo {

namespace testsupport {

namespace kp = kivo::platform;
using namespace std::chrono_literals;

namespace {

// The sanitizer presets start programs several times slower than the plain one.
constexpr auto kLimit = std::chrono::seconds(60);

// "queued N handed-out N ...", told from the "queued FAX<n>" of the queue command.
bool IsCountsLine(const std::string& line) {
  // For example, "queued 3 handed-out 1 ..." matches, while "queued FAX12" does not, because it
  // lacks " handed-out ".
  return line.rfind("queued ", 0) == 0 && line.find(" handed-out ") != std::string::npos;
}

}  // namespace

TServerConsole::TServerConsole(const std::string& program, const std::vector<std::string>& args,
                               const std::filesystem::path& output)
    : output_(output) {
  // A server that ends early must not end the test with SIGPIPE on the next command.
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  // Both ends are close-on-exec, so the child holds the read end only as fd 0 and never the write
  // end; closing stdin_ then gives it end of input.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  // The child opens the output file itself, truncating it, and stderr is duplicated onto it, so
  // both streams land in one file in the order they are written.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The child starts with default signal dispositions and an empty mask, whatever the test's.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // TMPDIR is replaced by the output file's folder, so the server's temporary files land beside
  // its output; every other variable is passed through.
  std::vector<std::string> env{"TMPDIR=" +
                               std::filesystem::absolute(output).parent_path().string()};
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("TMPDIR=", 0) != 0) env.emplace_back(*e);
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[0]);
  stdin_ = fds[1];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  }
  // The wait also ends when the process is gone, so a server that fails at start is reported with
  // its output instead of after 60 s.
  const bool ready = testsupport::WaitFor(
      [&] {
        const std::string out = Output();
        return out.find("ready\n") != std::string::npos || !kp::IsProcessAlive(pid_);
      },
      kLimit);
  const std::string out = Output();
  const auto at = out.find("ready\n");
  if (!ready || at == std::string::npos)
    throw std::runtime_error("the server did not start: " + out);
  // 6 is the length of "ready\n"; replies are read starting just past it.
  offset_ = at + 6;
}

TServerConsole::~TServerConsole() {
  if (pid_ > 0) {
    try {
      // Send throws if stdin_ is closed or the write fails; with SIGPIPE ignored, a server that
      // has ended gives EPIPE here instead of a signal.
      Send("quit\n");
    } catch (const std::exception&) {
      // ended already: it is still waited for
    }
    AwaitEnd();
  }
  if (stdin_ >= 0) ::close(stdin_);
}

int TServerConsole::Port(const std::string& listener) const {
  for (const auto& line : Lines(Output())) {
    if (line.rfind(listener + " ", 0) != 0) continue;
    const auto colon = line.rfind(':');
    // "HTTP http://127.0.0.1:<port>/BIN" ends in a path; the others in the port.
    return std::stoi(line.substr(colon + 1));
  }
  return -1;
}

std::vector<std::string> TServerConsole::Command(const std::string& line) {
  // The counts command marks the end of the reply: Reply collects lines up to the counts line, and
  // that line is not among them.
  Send(line + "\ncounts\n");
  std::string counts;
  return Reply(counts);
}

std::string TServerConsole::Counts() {
  Send("counts\n");
  std::string counts;
  // Any lines before the counts line are discarded; only the counts line is returned.
  Reply(counts);
  return counts;
}

int TServerConsole::Quit() {
  if (pid_ <= 0) return -1;
  Send("quit\n");
  return AwaitEnd();
}

// Sends nothing: AwaitEnd closes stdin_, so the server sees end of input.
int TServerConsole::EndInput() {
  if (pid_ <= 0) return -1;
  return AwaitEnd();
}

int TServerConsole::Signal(int signal) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  return AwaitEnd();
}

int TServerConsole::AwaitEnd() {
  // Closing stdin_ first gives the server end of input, so a server that stops at EOF ends without
  // quit.
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
  const pid_t pid = pid_;
  // pid_ is cleared before the wait, so later calls and the destructor return -1 or skip, and
  // never wait a second time.
  pid_ = -1;
  int error = 0;
  auto handle = kp::TProcessHandle::Open(pid, error);
  // If no handle can be opened, the 60 s wait and the kill are skipped, and WaitForExit does the
  // waiting alone.
  if (handle && handle->WaitForEnd(kLimit) != kp::TProcessHandle::TWaitResult::Ended)
    handle->Signal(SIGKILL, error);
  return kp::WaitForExit(pid);
}

std::string TServerConsole::Output() const {
  return testsupport::ReadFile(output_);
}

void TServerConsole::Send(const std::string& text) {
  if (stdin_ < 0) throw std::runtime_error("the server's console is closed");
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(stdin_, text.data() + done, text.size() - done);
    // A write interrupted by a signal is retried, and a partial write continues from done.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the server's console does not take commands");
    done += static_cast<std::size_t>(n);
  }
}

std::vector<std::string> TServerConsole::Reply(std::string& counts) {
  std::vector<std::string> lines;
  const bool done = testsupport::WaitFor(
      [&] {
        const std::string out = Output();
        lines.clear();
        // Each poll rescans from offset_ and rebuilds lines, since the file may hold only part of
        // a reply; an unfinished last line waits for the next poll.
        std::size_t at = offset_;
        for (;;) {
          const auto end = out.find('\n', at);
          if (end == std::string::npos) return false;
          std::string line = out.substr(at, end - at);
          at = end + 1;
          if (IsCountsLine(line)) {
            counts = line;
            // offset_ moves only when the counts line is found; after a timeout, the next command
            // rescans from the old offset.
            offset_ = at;
            return true;
          }
          lines.push_back(std::move(line));
        }
      },
      kLimit);
  if (!done) throw std::runtime_error("the server did not answer: " + Output());
  return lines;
}

// Splits at newlines; a last line without a newline is still returned, and a trailing newline adds
// no empty line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace testsupport

}  // namespace kivo
