// cvfax-logview: listens for the programs' live-viewer connections and prints what arrives, the
// category in its colours, errors in red and warnings in yellow.
//
//   cvfax-logview [--port N] [--bind ADDRESS] [--color | --no-color]
//
// Listens on 127.0.0.1:3434 unless told otherwise (port 0 picks a free port). The first line of
// output names the address it listens on. Several programs may be connected at once.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "foundation/uKIVOLogRecord.h"
#include "foundation/uKIVOLogText.h"
#include "platform/CommandLine.h"
#include "platform/SystemCall.h"

using namespace kivo;
using namespace kivo::foundation;

namespace {

// Set only by the SIGINT/SIGTERM handler and checked once per poll round.
volatile sig_atomic_t gStop = 0;

// Colour is on by default only when standard output is a terminal.
struct Options {
  std::string bind = "127.0.0.1";
  int port = 3434;
  bool color = ::isatty(STDOUT_FILENO) != 0;
};

const platform::TProgramUsage kUsage{
    "cvfax-logview",
    "usage: cvfax-logview [--port N] [--bind ADDRESS] [--color | --no-color]\n"
    "       cvfax-logview --help | --version\n"
    "Listens for the live log of the fax client programs (default 127.0.0.1:3434)\n"
    "and prints each message as it arrives.\n"};

// A flag missing its value falls through to the final else and is rejected.
bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--port" || a == "-p") && i + 1 < argc) {
      char* end = nullptr;
      // The whole argument must be a number from 0 to 65535, so "80x" or "70000" fails.
      const long p = std::strtol(argv[++i], &end, 10);
      if (*end || p < 0 || p > 65535) return false;
      o.port = static_cast<int>(p);
    } else if (a == "--bind" && i + 1 < argc) {
      o.bind = argv[++i];
    } else if (a == "--color") {
      o.color = true;
    } else if (a == "--no-color") {
      o.color = false;
    } else {
      return false;
    }
  }
  return true;
}

// $00BBGGRR to an RGB escape for the background (48) or foreground (38).
std::string Rgb(int layer, std::uint32_t bbggrr) {
  // The low byte is red. Example: 0x00FF8000 with layer 38 gives "\x1b[38;2;0;128;255m".
  return fmt::format("\x1b[{};2;{};{};{}m", layer, bbggrr & 0xFF, (bbggrr >> 8) & 0xFF,
                     (bbggrr >> 16) & 0xFF);
}

// An empty string leaves the terminal's default colour; Render resets after the label.
std::string TypeColor(TLogMsgType t) {
  switch (t) {
    case TLogMsgType::Error:
    case TLogMsgType::Exception:
      return "\x1b[1;31m";
    case TLogMsgType::Warning:
      return "\x1b[33m";
    case TLogMsgType::EnterMethod:
    case TLogMsgType::ExitMethod:
      return "\x1b[2m";
    case TLogMsgType::Custom24:
    case TLogMsgType::Custom25:
    case TLogMsgType::Custom26:
    case TLogMsgType::Custom27:
      return "\x1b[36m";
    default:
      return {};
  }
}

// A line that does not parse as a wire record is still printed, cleaned of control characters.
std::string Render(std::string_view raw, bool color) {
  const auto w = foundation::ParseWireLine(raw);
  std::string safeRaw;
  if (!w) return std::string(foundation::SafeLogText(raw, safeRaw)) + "\n";  // not ours
  const std::string indent(2 * static_cast<std::size_t>(w->Depth), ' ');
  // Anyone on this machine can connect: what arrives must not drive the terminal (escape
  // sequences, bells, carriage returns) or show a server password.
  std::string safeText, safeCategory;
  // The buffers passed to SafeLogText are declared in this scope and live until the result is
  // copied into a string.
  std::string text(foundation::SafeLogText(w->Text, safeText));
  if (w->Type == TLogMsgType::Separator) text = std::string(40, '=');
  // Continuation lines stay under the message.
  const std::string pad(w->Time.size() + 1, ' ');
  for (std::size_t p = 0; (p = text.find('\n', p)) != std::string::npos; p += pad.size() + 1)
    text.insert(p + 1, pad);
  // An empty category prints as "-" so the columns stay aligned.
  const std::string category =
      w->Category.empty() ? "-" : std::string(foundation::SafeLogText(w->Category, safeCategory));
  const auto label = foundation::TypeLabel(w->Type);
  if (!color)
    return fmt::format("{} {} {} {} {}{}\n", w->Time, w->ThreadId, category, label, indent, text);
  const std::string reset = "\x1b[0m";
  // The category gets its own background and foreground, then a reset. The type colour covers
  // label, indent and text until the final reset.
  return fmt::format("{} {} {}{} {} {} {}{} {}{}{}\n", w->Time, w->ThreadId,
                     Rgb(48, w->CategoryColor), Rgb(38, w->CategoryFontColor), category, reset,
                     TypeColor(w->Type), label, indent, text, reset);
}

// Tries each address getaddrinfo returns until one binds and listens, returning -1 if none does.
// shown comes from getsockname, so port 0 reports the port actually picked.
int Listen(const Options& o, std::string& shown) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (getaddrinfo(o.bind.c_str(), std::to_string(o.port).c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      fd = -1;
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, serv, sizeof serv,
                NI_NUMERICHOST | NI_NUMERICSERV);
    shown = std::string(host) + ":" + serv;
  }
  freeaddrinfo(res);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto rc = platform::HandleStandardOptions(argc, argv, kUsage)) return *rc;
  Options o;
  if (!ParseArgs(argc, argv, o)) return platform::UsageError(kUsage);
  ::signal(SIGPIPE, SIG_IGN);
  // With no SA_RESTART flag, a signal makes poll fail with EINTR, and the loop then sees gStop.
  struct sigaction sa {};
  sa.sa_handler = [](int) { gStop = 1; };
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  std::string shown;
  const int listenFd = Listen(o, shown);
  if (const int error = platform::CallError(listenFd)) {
    std::fprintf(stderr, "cvfax-logview: cannot listen on %s:%d: %s\n", o.bind.c_str(), o.port,
                 platform::ErrorText(error).c_str());
    return 1;
  }
  // Flushed so a reader on a pipe learns the address, including a picked port, at once.
  std::printf("cvfax-logview: listening on %s\n", shown.c_str());
  std::fflush(stdout);

  // fds[0] is the listener. partial[i] belongs to fds[i], so partial[0] is unused, and both
  // vectors grow and shrink together.
  std::vector<pollfd> fds{{listenFd, POLLIN, 0}};
  std::vector<std::string> partial(1);
  while (!gStop) {
    // A failed poll, such as one interrupted by a signal, just re-checks gStop.
    if (::poll(fds.data(), fds.size(), 500) < 0) continue;
    if (fds[0].revents & POLLIN) {
      const int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        fds.push_back({c, POLLIN, 0});
        partial.emplace_back();
      }
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[16384];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // End of stream or a read error closes the connection, and any unfinished line is dropped.
      // The entry is removed only after the loop, so indices stay aligned meanwhile.
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        continue;
      }
      // Only complete lines are rendered; the tail without a newline waits for the next read.
      partial[i].append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0, nl;
      std::string out;
      while ((nl = partial[i].find('\n', start)) != std::string::npos) {
        out += Render(std::string_view(partial[i]).substr(start, nl - start), o.color);
        start = nl + 1;
      }
      partial[i].erase(0, start);
      // A buffer past 1 MiB without a newline is discarded instead of growing without bound.
      if (partial[i].size() > 1024 * 1024) partial[i].clear();  // no line is that long
      std::fwrite(out.data(), 1, out.size(), stdout);
      std::fflush(stdout);
    }
    // Erasing from the back keeps the indices of entries not yet visited valid.
    for (std::size_t i = fds.size(); i-- > 1;)
      if (fds[i].fd < 0) {
        fds.erase(fds.begin() + static_cast<long>(i));
        partial.erase(partial.begin() + static_cast<long>(i));
      }
  }
  // Closes the listener and every connection still open.
  for (const auto& p : fds) ::close(p.fd);
  return 0;
}
