// cvfax-svc: lists, queries, starts and stops the services of the local service manager, and
// starts the automatic ones at boot (run it from the container's or machine's start script).
//   cvfax-svc [--state-dir DIR] list | status NAME | start NAME | stop NAME | boot
// The state folder is --state-dir, else CVFAX_SERVICE_DIR, else /var/lib/cvfax/services. Exit
// codes: 0 done, 1 failed (the service did not reach its state, or is not installed), 2 wrong
// usage. A start or stop that fails shows, on standard error, what the service and the manager
// wrote to its output file meanwhile (either writes its reason there), and one that ended at the
// 120 s of its wait says so; status shows the last
// failure's number and reason. Every command judges the state folder first and refuses one that
// others could change, naming it.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/uKIVOServicesLib.h"
#include "platform/CommandLine.h"
#include "platform/LocalServiceManager.h"

using namespace kivo;
using namespace kivo::foundation;

namespace {

const char* StateText(platform::TServiceState s) {
  switch (s) {
    case platform::TServiceState::Stopped:
      return "stopped";
    case platform::TServiceState::StartPending:
      return "start-pending";
    case platform::TServiceState::StopPending:
      return "stop-pending";
    case platform::TServiceState::Running:
      return "running";
    case platform::TServiceState::Paused:
      return "paused";
    default:
      return "pending";
  }
}

const platform::TProgramUsage kUsage{
    "cvfax-svc",
    "usage: cvfax-svc [--state-dir DIR] list | status NAME | start NAME | stop NAME | boot\n"
    "       cvfax-svc --help | --version\n"
    "Lists, queries, starts and stops the services of the local service manager; 'boot' starts\n"
    "the automatic ones. The state folder is --state-dir, else CVFAX_SERVICE_DIR, else\n"
    "/var/lib/cvfax/services.\n"};

std::uint64_t OutputSize(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  return ec ? 0 : size;
}

// The last lines (at most 20) written to a service's output file after it had `from` bytes; all
// of it when the file has been started anew since.
std::vector<std::string> OutputSince(const std::filesystem::path& file, std::uint64_t from) {
  constexpr std::size_t kMaxLines = 20;
  constexpr std::uint64_t kMaxBytes = 64 * 1024;
  std::vector<std::string> lines;
  std::ifstream in(file, std::ios::binary);
  if (!in) return lines;
  const std::uint64_t size = OutputSize(file);
  if (size < from) from = 0;
  if (size - from > kMaxBytes) from = size - kMaxBytes;
  in.seekg(static_cast<std::streamoff>(from));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    lines.push_back(line);
    if (lines.size() > kMaxLines) lines.erase(lines.begin());
  }
  return lines;
}

// Why a service ended with its exit code: the manager's own reason for a start it could not make,
// else what the code means.
std::string FailureText(const platform::TLocalServiceStatusRecord& rec) {
  if (!rec.Reason.empty()) return rec.Reason;
  if (rec.Status.Win32ExitCode == platform::kErrorProcessAborted)
    return rec.Killed ? "it did not stop in time and was killed"
                      : "its process ended without reporting its stop";
  if (rec.Status.Win32ExitCode == 1066)
    return "it ended with its own error " + std::to_string(rec.Status.ServiceSpecificExitCode);
  return "see its output file";
}

int Usage() {
  return platform::UsageError(kUsage);
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto rc = platform::HandleStandardOptions(argc, argv, kUsage)) return *rc;
  std::vector<std::string> args(argv + 1, argv + argc);
  platform::TServiceManagerSettings settings;
  settings.BackEnd = "local";
  if (args.size() >= 2 && args[0] == "--state-dir") {
    settings.LocalStateDir = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return Usage();
  const auto stateDir = settings.LocalStateDir.empty()
                            ? platform::ResolveServiceManagerSettings(settings).LocalStateDir
                            : settings.LocalStateDir;
  auto manager = std::make_shared<platform::TLocalServiceManager>(stateDir);
  KIVOServicesLib::SetServiceManager(manager);
  const std::string& cmd = args[0];
  try {
    if (cmd == "list" && args.size() == 1) {
      for (const auto& e : manager->List(platform::TServiceListFilter::All))
        std::printf("%s\t%s\t%s\n", e.Name.c_str(), StateText(e.Status.State()),
                    e.DisplayName.c_str());
      return 0;
    }
    if (args.size() == 2 && cmd == "status") {
      const auto rec = manager->LiveRecord(args[1]);
      if (!rec) {
        std::fprintf(stderr, "%s: not installed\n", args[1].c_str());
        return 1;
      }
      const auto& st = rec->Status;
      std::printf("%s\t%s\texit=%u", args[1].c_str(), StateText(st.State()), st.Win32ExitCode);
      if (st.Win32ExitCode != 0) std::printf("\t%s", FailureText(*rec).c_str());
      std::printf("\n");
      return 0;
    }
    if (args.size() == 2 && (cmd == "start" || cmd == "stop")) {
      // A state folder, registration or status the manager refuses to trust says why here (and
      // the request is refused).
      const auto before = manager->LiveRecord(args[1]);
      if (cmd == "start") (void)manager->Registration(args[1]);
      const bool registered = before && manager->Registration(args[1]).has_value();
      const auto outFile = platform::LocalServiceOutputFile(stateDir, args[1]);
      const std::uint64_t outBefore = OutputSize(outFile);
      const auto began = std::chrono::steady_clock::now();
      const bool ok = cmd == "start" ? KIVOServicesLib::StartLocalService(args[1])
                                     : KIVOServicesLib::StopLocalService(args[1]);
      const bool waitedOut =
          std::chrono::steady_clock::now() - began >= KIVOServicesLib::ServiceWaitLimit;
      const auto rec = manager->LiveRecord(args[1]);
      if (cmd == "stop" && ok && before && !registered)
        std::printf("%s\tstopped\tuninstalled while it ran\n", args[1].c_str());
      else
        std::printf("%s\t%s\n", args[1].c_str(),
                    rec ? StateText(rec->Status.State()) : "not installed");
      // A failed request says why, and so does a stop that had to kill: what the service and the
      // manager wrote to its output since.
      if (!ok || (cmd == "stop" && rec && rec->Killed)) {
        std::fflush(stdout);
        for (const auto& line : OutputSince(outFile, outBefore))
          std::fprintf(stderr, "%s\n", line.c_str());
      }
      if (cmd == "stop" && rec && rec->Killed)
        std::fprintf(stderr, "%s: did not stop within %u ms of SIGTERM and was killed\n",
                     args[1].c_str(), rec->StopLimitMs);
      // A wait that ended at its limit: the service is still on its way (a program hung before
      // it reported running, say), and nothing else may have said so.
      if (!ok && waitedOut && rec)
        std::fprintf(stderr, "%s: did not report %s within %lld s; it is %s\n", args[1].c_str(),
                     cmd == "start" ? "running" : "stopped",
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                                KIVOServicesLib::ServiceWaitLimit)
                                                .count()),
                     StateText(rec->Status.State()));
      return ok ? 0 : 1;
    }
    if (cmd == "boot" && args.size() == 1) {
      // A start refused says why, as start does: what was written to its output meanwhile.
      std::map<std::string, std::uint64_t> outBefore;
      for (const auto& e : manager->List(platform::TServiceListFilter::All))
        outBefore[e.Name] = OutputSize(platform::LocalServiceOutputFile(stateDir, e.Name));
      int rc = 0;
      for (const auto& [name, result] : manager->StartAutomatic()) {
        std::printf("%s\t%s\n", name.c_str(), result.Accepted ? "started" : "refused");
        if (result.Accepted) continue;
        rc = 1;
        std::fflush(stdout);
        for (const auto& line :
             OutputSince(platform::LocalServiceOutputFile(stateDir, name), outBefore[name]))
          std::fprintf(stderr, "%s\n", line.c_str());
      }
      return rc;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cvfax-svc: %s\n", e.what());
    return 1;
  }
  return Usage();
}
