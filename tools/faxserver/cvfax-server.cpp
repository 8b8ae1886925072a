// cvfax-server: the stand-in central server for people. Listens on 127.0.0.1, prints its ports,
// and takes commands on standard input (see --help and docs/faxserver.md).
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "faxserver/uFaxServer.h"
#include "foundation/uFaxClientInclude.h"
#include "interfaces/FaxClientInterfaces.h"
#include "platform/CommandLine.h"
#include "platform/FolderListing.h"
#include "platform/SystemCall.h"
#include "platform/WholeFile.h"

using namespace kivo;

using namespace kivo::faxserver;
using namespace kivo::interfaces;
using namespace kivo::foundation;

namespace {

// Shown by -h and, through usage, by the standard options handled at the start of main.
const char* kHelp = R"(usage: cvfax-server [options]

The stand-in central server of the fax client, on 127.0.0.1 only.

Options:
  --http-port N         HTTP listener port (default 0: a free port; -1: off)
  --tcp-port N          TCP listener port (default 0; -1: off)
  --supertcp-port N     SuperTCP listener port (default 0; -1: off)
  --passphrase-file F   AES envelope passphrase, the first line of F (or set
                        CVFAX_SERVER_PASSPHRASE); without one, messages are plain
  --clients-file F      known clients, one per line: ID<tab>password<tab>database
                        [<tab>deny] [<tab>FIELD=VALUE]... with profile fields
                        StationID, EnableSend, EnableReceive, AnswerRings,
                        LocalPrefixes, AllPrefixesLocal, LocalAreaCode, DialPrefix,
                        IncomingUserID, DialSecurityCode, TenDigitDialing
  --state-dir DIR       keep the outgoing queue, handed-out faxes, reports and files
                        in DIR across a restart (default: memory only)
  --queue NUMBER=FILE   queue the TIFF FILE as an outgoing fax to NUMBER (repeatable)
  --no-console          read no commands; run until SIGTERM or SIGINT
  --help                this text
  --version             the version

The listeners' addresses are printed on standard output, one per line:
  HTTP http://127.0.0.1:<port>/BIN
  TCP 127.0.0.1:<port>
  SuperTCP 127.0.0.1:<port>
then "ready". Commands on standard input (one per line):
  queue NUMBER FILE     queue a TIFF file as an outgoing fax
  config [ID]           raise ConfigurationChanged (for one client or all)
  shutdown              raise ServerShutdownNow
  warning [MINUTES]     raise ServerShutdownWarning (default 5 minutes)
  drop [ID]             end the session of a client (or all sessions)
  sent                  list the reported outcomes of outgoing faxes
  cut OPERATION         cut off the next reply to OPERATION midway
  spoil OPERATION [KIND]
                        carry out the next call of OPERATION but answer it with a
                        whole reply that cannot be read; KIND: other-operation,
                        other-type, wrong-record, garbage (default), over-limit
  counts                queued, handed out, sent, failed, received and repeated
                        reports, on one line
  received              list the received faxes
  save FILEID PATH      save an uploaded file
  journal               list every call so far
  offer product|updater PATH [APPID]
                        offer an update to the next update check of APPID (default:
                        the fax client's): PATH is a ZIP archive, or a folder whose
                        files (with their modes) are put in one
  quit                  stop the server (end of input does the same)
)";

// A wrong option or a missing value: the usage goes to standard error and the exit code is 2.
struct EUsage : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A file named on the command line or made here, whole; one that cannot be opened or read (a
// folder in its place, no right to it) raises with its reason, never reads as empty.
std::string ReadFile(const std::string& path) {
  return platform::ReadWholeFile(path, "cannot read");
}

// An update archive from a folder (every regular file below it, with its mode) or a ZIP file as
// it stands. The archive is made in a temporary file, which goes on every way out: a file the
// archive refuses, an archive that cannot be opened or written, a folder that cannot be read.
std::string UpdateArchive(const std::string& path) {
  namespace fs = std::filesystem;
  // Anything that is not a folder is sent as read, without any check that it is a ZIP archive.
  if (!fs::is_directory(path)) return ReadFile(path);
  // In the server's temporary folder, as its uploads are.
  const std::string folder = fs::temp_directory_path().string();
  std::string name = folder + "/cvfax-offer-XXXXXX";
  ::close(platform::CheckedCall(::mkstemp(name.data()), "mkstemp",
                                "cannot create a temporary archive in {}", folder));
  zip_t* z = nullptr;
  try {
    int err = 0;
    // ZIP_TRUNCATE makes libzip treat the empty file from mkstemp as a new archive.
    z = zip_open(name.c_str(), ZIP_TRUNCATE, &err);
    if (!z) {
      // zip_open reports failure as a code in err, not through an archive, so the code is turned
      // into text here.
      zip_error_t error;
      zip_error_init_with_code(&error, err);
      const std::string why = zip_error_strerror(&error);
      zip_error_fini(&error);
      throw std::runtime_error("cannot create an archive: " + why);
    }
    // Every regular file below the folder (links are not followed); a folder that cannot be
    // listed raises with its reason.
    const std::function<void(const fs::path&, const std::string&)> add =
        [&](const fs::path& dir, const std::string& prefix) {
          for (const auto& e : platform::FolderEntriesAt(AT_FDCWD, dir)
                                   .value_or(std::vector<platform::TFolderEntry>{})) {
            const fs::path file = dir / e.Name;
            // Archive names use "/" and carry the path from the top folder, e.g. file a in folder
            // sub becomes "sub/a".
            const std::string rel = prefix + e.Name;
            const std::string shown = file.string();
            struct stat st {};
            // A name gone since the listing is left out; one that cannot be looked at stops the
            // offer, rather than leave the file out of the update.
            if (::lstat(file.c_str(), &st) != 0) {
              if (errno == ENOENT) continue;
              // CheckedCall with -1 raises with the errno that lstat left.
              platform::CheckedCall(-1, "lstat", "cannot read {}", shown);
            }
            if (S_ISDIR(st.st_mode)) {
              add(file, rel + "/");
              continue;
            }
            // Links, devices and other non-regular entries are left out of the archive.
            if (!S_ISREG(st.st_mode)) continue;
            // Offset 0 and length -1 take the whole file.
            zip_source_t* src = zip_source_file(z, file.c_str(), 0, -1);
            if (!src) throw std::runtime_error("cannot add " + rel + ": " + zip_strerror(z));
            // A source the archive refused is still the caller's.
            const zip_int64_t i = zip_file_add(z, rel.c_str(), src, ZIP_FL_ENC_UTF_8);
            if (i < 0) {
              zip_source_free(src);
              throw std::runtime_error("cannot add " + rel + ": " + zip_strerror(z));
            }
            // Only the permission bits are kept. The Unix mode goes in the high 16 bits of the
            // external attributes, e.g. 0755 stores (S_IFREG | 0755) << 16.
            const auto mode = static_cast<zip_uint32_t>(st.st_mode) & 0777;
            zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
                                             (S_IFREG | mode) << 16);
          }
        };
    add(path, "");
    // A failed close leaves the archive open: discarded below.
    if (zip_close(z) != 0)
      throw std::runtime_error(std::string("cannot write the archive: ") + zip_strerror(z));
    // Cleared so the handler below does not discard an archive that is already closed.
    z = nullptr;
    std::string zip = ReadFile(name);
    ::unlink(name.c_str());
    return zip;
  } catch (...) {
    // Frees an archive still open and removes the temporary file, then raises the same error
    // again.
    if (z) zip_discard(z);
    ::unlink(name.c_str());
    throw;
  }
}

// getline gives no item for a trailing separator, so "a\n" gives {"a"} and "" gives nothing. An
// empty line between two others stays as "". A "\r" before "\n" stays in the item.
std::vector<std::string> Split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(line);
  while (std::getline(in, item, sep)) out.push_back(item);
  return out;
}

int PortArg(const std::string& value) {
  std::size_t used = 0;
  const int port = std::stoi(value, &used);
  // The whole text must be the number: "80x" uses 2 of 3 characters and is refused. -1 means off
  // and 0 means any free port. Text with no leading digits makes stoi raise std::invalid_argument,
  // which main reports with exit code 1.
  if (used != value.size() || port < -1 || port > 65535) throw EUsage("not a port: " + value);
  return port;
}

// "Field=Value" of the clients file into the profile the server answers a registration with.
void SetProfileField(TFaxServerProfile& p, const std::string& item) {
  // The split is at the first '=', so a value may itself contain '='.
  const auto eq = item.find('=');
  if (eq == std::string::npos) throw EUsage("not a profile field: " + item);
  const std::string name = item.substr(0, eq), v = item.substr(eq + 1);
  const auto flag = [&] {
    // Exactly "0" or "1"; "true" or "01" is a usage error.
    if (v != "0" && v != "1") throw EUsage(name + " takes 0 or 1");
    return v == "1";
  };
  const auto number = [&] {
    std::size_t used = 0;
    const int n = std::stoi(v, &used);
    if (used != v.size()) throw EUsage(name + " takes a number");
    return n;
  };
  if (name == "StationID") {
    p.StationID = v;
  } else if (name == "EnableSend") {
    p.EnableSend = flag();
  } else if (name == "EnableReceive") {
    p.EnableReceive = flag();
  } else if (name == "AnswerRings") {
    p.AnswerRings = number();
  } else if (name == "LocalPrefixes") {
    p.LocalPrefixes = v;
  } else if (name == "AllPrefixesLocal") {
    p.AllPrefixesLocal = flag();
  } else if (name == "LocalAreaCode") {
    p.LocalAreaCode = v;
  } else if (name == "DialPrefix") {
    p.DialPrefix = v;
  } else if (name == "IncomingUserID") {
    p.IncomingUserID = number();
  } else if (name == "DialSecurityCode") {
    p.DialSecurityCode = v;
  } else if (name == "TenDigitDialing") {
    p.TenDigitDialing = flag();
  } else {
    throw EUsage("unknown profile field " + name);
  }
}

// Arguments are read as blank-separated words, so a FILE or PATH cannot contain a blank. A missing
// word leaves its string empty.
void Command(TFaxServer& server, const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd == "queue") {
    std::string number, file;
    in >> number >> file;
    const std::string id = server.QueueFax(number, ReadFile(file));
    std::cout << "queued " << id << "\n";
  } else if (cmd == "config") {
    std::string id;
    in >> id;
    // An empty id stands for every client, as the help text states.
    server.RaiseConfigurationChanged(id);
    std::cout << "ConfigurationChanged raised\n";
  } else if (cmd == "shutdown") {
    server.RaiseServerShutdownNow();
    std::cout << "ServerShutdownNow raised\n";
  } else if (cmd == "warning") {
    int minutes = 5;
    in >> minutes;
    server.RaiseServerShutdownWarning(minutes);
    std::cout << "ServerShutdownWarning raised (" << minutes << " minutes)\n";
  } else if (cmd == "drop") {
    std::string id;
    in >> id;
    std::cout << "dropped " << server.DropSession(id) << " session(s)\n";
  } else if (cmd == "sent") {
    for (const auto& s : server.SentFaxes())
      std::cout << s.FaxClientID << " " << s.FaxID << " " << (s.Successful ? "sent" : "failed")
                << " " << s.ErrorCode << " " << s.ErrorMsg << "\n";
  } else if (cmd == "cut") {
    std::string op;
    in >> op;
    server.CutNextReply(op);
    std::cout << "cut " << op << "\n";
  } else if (cmd == "spoil") {
    std::string op, kind;
    in >> op >> kind;
    // An empty kind, meaning none given, maps to Garbage, the default.
    static const std::map<std::string, TReplyFault> kinds = {
        {"other-operation", TReplyFault::OtherOperation},
        {"other-type", TReplyFault::OtherType},
        {"wrong-record", TReplyFault::WrongRecord},
        {"garbage", TReplyFault::Garbage},
        {"", TReplyFault::Garbage},
        {"over-limit", TReplyFault::OverLimit}};
    const auto it = kinds.find(kind);
    if (op.empty() || it == kinds.end()) {
      std::cout << "usage: spoil OPERATION [other-operation|other-type|wrong-record|garbage|"
                   "over-limit]\n";
    } else {
      server.SpoilNextReply(op, it->second);
      std::cout << "spoil " << op << "\n";
    }
  } else if (cmd == "counts") {
    std::size_t ok = 0, failed = 0;
    // Each reported outcome counts once, as either sent or failed.
    for (const auto& s : server.SentFaxes()) (s.Successful ? ok : failed)++;
    const TReportCounts c = server.ReportCounts();
    std::cout << "queued " << server.PendingFaxCount() << " handed-out "
              << server.HandedOutFaxCount() << " sent " << ok << " failed " << failed
              << " received " << server.ReceivedFaxes().size() << " repeated-sent "
              << c.RepeatedSent << " conflicting " << c.ConflictingSent << " repeated-received "
              << c.RepeatedReceived << "\n";
  } else if (cmd == "received") {
    for (const auto& r : server.ReceivedFaxes())
      std::cout << r.FaxClientID << " " << r.FileID << " from \"" << r.RemoteID << "\" " << r.Pages
                << " page(s) " << r.File.size() << " bytes\n";
  } else if (cmd == "save") {
    std::string id, path;
    in >> id >> path;
    const auto file = server.TemporaryFile(id);
    if (!file) throw std::runtime_error("no finished file " + id);
    // Binary mode keeps the uploaded bytes unchanged.
    std::ofstream(path, std::ios::binary) << *file;
    std::cout << "saved " << file->size() << " bytes\n";
  } else if (cmd == "offer") {
    std::string kind, path, appID(FaxClientConsts.Client.AppID);
    in >> kind >> path >> appID;
    if ((kind != "product" && kind != "updater") || path.empty())
      throw std::runtime_error("offer needs product or updater and a PATH");
    const std::string zip = UpdateArchive(path);
    const std::string id = kind == "product" ? server.OfferProductUpdate(appID, zip)
                                             : server.OfferUpdaterUpdate(appID, zip);
    std::cout << "offered " << kind << " update " << id << " (" << zip.size() << " bytes)\n";
  } else if (cmd == "journal") {
    for (const auto& e : server.Journal())
      std::cout << e.Channel << " " << e.ClientID << " " << e.Library << "." << e.Service << "."
                << e.Operation << " " << e.Outcome << "\n";
  } else if (!cmd.empty()) {
    std::cout << "unknown command: " << cmd << " (see --help)\n";
  }
}

// Runs the commands read from standard input until "quit", the end of the input or a stop signal
// (blocked in every thread, so it is only ever read here).
void RunConsole(TFaxServer& server, const sigset_t& stopSignals) {
  // signalfd reports only signals that are blocked, which main does before this is called, so
  // SIGTERM and SIGINT arrive here as readable data instead of ending the process.
  const int signals = platform::CheckedCall(::signalfd(-1, &stopSignals, SFD_CLOEXEC), "signalfd",
                                            "Cannot watch the stop signals");
  const auto run = [&](const std::string& line) {
    // A failing command prints its error and the console goes on with the next line.
    try {
      Command(server, line);
    } catch (const std::exception& e) {
      std::cout << "error: " << e.what() << "\n";
    }
    std::cout.flush();
  };
  std::string pending;
  for (;;) {
    // Rebuilt on each pass so no revents from the previous poll remain.
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      platform::CheckedCall(-1, "poll", "Cannot read the console");
    }
    // A stop signal is checked first, so it ends the loop even when input is waiting.
    if (fds[1].revents & POLLIN) break;
    if (!fds[0].revents) continue;
    char buffer[4096];
    // A read may end mid-line or hold several lines, so bytes collect in pending until a newline
    // completes a line.
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The end of the input: a last line without its line end still counts.
      if (!pending.empty() && pending != "quit") run(pending);
      break;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    bool quit = false;
    // After "quit", the loop stops taking the remaining lines of the same read.
    for (std::size_t end; !quit && (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      quit = line == "quit";
      if (!quit) run(line);
    }
    if (quit) break;
  }
  ::close(signals);
}

}  // namespace

int main(int argc, char** argv) {
  const platform::TProgramUsage usage{"cvfax-server", kHelp};
  // A non-empty result means a standard option was handled and main returns that exit code.
  if (const auto rc = platform::HandleStandardOptions(argc, argv, usage)) return *rc;
  try {
    TFaxServerOptions options;
    std::vector<std::pair<std::string, std::string>> queue;
    std::vector<TKnownClient> clients;
    bool console = true;
    // Read before the options, so a later --passphrase-file overrides it.
    if (const char* env = std::getenv("CVFAX_SERVER_PASSPHRASE")) options.Passphrase = env;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw EUsage(arg + " needs a value");
        return argv[++i];
      };
      if (arg == "-h") {
        std::cout << kHelp;
        return 0;
      } else if (arg == "--http-port") {
        options.HTTPPort = PortArg(value());
      } else if (arg == "--tcp-port") {
        options.TCPPort = PortArg(value());
      } else if (arg == "--supertcp-port") {
        options.SuperTCPPort = PortArg(value());
      } else if (arg == "--passphrase-file") {
        // Only the first line counts. An empty file has no line, and at(0) raises
        // std::out_of_range, ending with exit code 1.
        options.Passphrase = Split(ReadFile(value()), '\n').at(0);
      } else if (arg == "--clients-file") {
        for (const auto& line : Split(ReadFile(value()), '\n')) {
          const auto f = Split(line, '\t');
          // Lines with fewer than ID, password and database are skipped without a message.
          if (f.size() < 3) continue;
          TKnownClient c;
          c.FaxClientID = f[0];
          c.Password = f[1];
          c.DatabaseName = f[2];
          for (std::size_t k = 3; k < f.size(); ++k) {
            if (f[k] == "deny") {
              c.Accept = false;
            } else if (!f[k].empty()) {
              SetProfileField(c.Profile, f[k]);
            }
          }
          clients.push_back(c);
        }
      } else if (arg == "--state-dir") {
        options.StateDir = value();
      } else if (arg == "--no-console") {
        console = false;
      } else if (arg == "--queue") {
        const std::string v = value();
        const auto eq = v.find('=');
        if (eq == std::string::npos) throw EUsage("--queue needs NUMBER=FILE");
        queue.emplace_back(v.substr(0, eq), v.substr(eq + 1));
      } else {
        throw EUsage("unknown option " + arg);
      }
    }
    // A stop signal ends the server as "quit" does, so that it removes what it keeps under the
    // temporary folder: the signals are blocked here, before any thread starts, and taken below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Threads inherit the signal mask of the thread that creates them, so blocking before the
    // server is made keeps the stop signals out of every thread.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    RegisterFaxClientInterfaces();
    TFaxServer server(options);
    for (auto& c : clients) server.AddClient(std::move(c));
    // Queued after the known clients are added and before Start. A file that cannot be read ends
    // the program with exit code 1.
    for (const auto& [number, file] : queue) server.QueueFax(number, ReadFile(file));
    server.Start();
    // Only listeners whose port reads back as zero or more get a line.
    if (server.HTTPPort() >= 0) std::cout << "HTTP " << server.HTTPURL() << "\n";
    if (server.TCPPort() >= 0) std::cout << "TCP 127.0.0.1:" << server.TCPPort() << "\n";
    if (server.SuperTCPPort() >= 0)
      std::cout << "SuperTCP 127.0.0.1:" << server.SuperTCPPort() << "\n";
    // endl flushes, so a process reading the output sees every address and "ready" before it sends
    // commands.
    std::cout << "ready" << std::endl;
    if (!console) {
      int signal = 0;
      // Waits for the blocked SIGTERM or SIGINT without a console, then stops the server as "quit"
      // does.
      sigwait(&stopSignals, &signal);
      server.Stop();
      return 0;
    }
    RunConsole(server, stopSignals);
    server.Stop();
    return 0;
  } catch (const EUsage& e) {
    // Caught before std::exception, which EUsage derives from, so usage errors get the usage text
    // and exit code 2.
    return platform::UsageError(usage, e.what());
  } catch (const std::exception& e) {
    std::cerr << "cvfax-server: " << e.what() << "\n";
    return 1;
  }
}
