// cvfax-faxsimd: the fax simulator as a daemon, or one command at a time.
//
//   cvfax-faxsimd [--spool DIR] [--interval MS]          run until SIGTERM or SIGINT
//   cvfax-faxsimd [--spool DIR] --install [--level accounts|machine] [--account NAME] [--retries N]
//   cvfax-faxsimd [--spool DIR] --step | --until-idle
//   cvfax-faxsimd [--spool DIR] --line on|off | --pause | --resume | --add-account NAME
//   cvfax-faxsimd [--spool DIR] --receive FILE [--tsid TSID] [--account NAME]
//
// The spool defaults to $CVFAX_FAX_SPOOL, else /var/spool/cvfax.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <map>
#include <string>

#include "FaxSimulator.h"
#include "FaxSpool.h"
#include "IFaxService.h"

namespace {

int Usage() {
  std::fprintf(
      stderr,
      "usage: cvfax-faxsimd [--spool DIR] [--interval MS]\n"
      "       cvfax-faxsimd [--spool DIR] --install [--level accounts|machine] "
      "[--account NAME] [--retries N]\n"
      "       cvfax-faxsimd [--spool DIR] --step | --until-idle\n"
      "       cvfax-faxsimd [--spool DIR] --line on|off | --pause | --resume | "
      "--add-account NAME\n"
      "       cvfax-faxsimd [--spool DIR] --receive FILE [--tsid TSID] [--account NAME]\n");
  return 2;
}

// Hook for the service manager: once the local service manager is on main, the simulator is
// registered as the service "Fax" and reports its states here (running after the first step,
// stopped on the way out), so the fax client's dependency on "Fax" is real.
void ReportServiceState(const char* /*state*/) {}

int RunDaemon(const std::filesystem::path& root, long intervalMs) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  TFaxSimulator sim(root);
  ReportServiceState("running");
  for (;;) {
    try {
      while (sim.Step()) {
        timespec zero{0, 0};
        if (sigtimedwait(&set, nullptr, &zero) > 0) goto done;
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "cvfax-faxsimd: %s\n", e.what());
    }
    timespec wait{intervalMs / 1000, (intervalMs % 1000) * 1000000L};
    if (sigtimedwait(&set, nullptr, &wait) > 0) break;
  }
done:
  ReportServiceState("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  std::string command;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error("missing value after " + a);
      return argv[++i];
    };
    try {
      if (a == "--spool" || a == "--interval" || a == "--level" || a == "--account" ||
          a == "--retries" || a == "--tsid")
        opt[a] = value();
      else if (a == "--install" || a == "--step" || a == "--until-idle" || a == "--pause" ||
               a == "--resume")
        command = a;
      else if (a == "--line" || a == "--add-account" || a == "--receive") {
        command = a;
        opt[a] = value();
      } else
        return Usage();
    } catch (const std::exception&) {
      return Usage();
    }
  }
  try {
    TFaxServiceOptions so;
    if (opt.count("--spool")) so.SpoolRoot = opt["--spool"];
    const std::filesystem::path root = IFaxService::SpoolRootFor(so);
    if (command == "--install") {
      cvfax::fax::TSpoolConfig c;
      if (opt["--level"] == "machine")
        c.Level = TFaxApiLevel::MachineWide;
      else if (!opt["--level"].empty() && opt["--level"] != "accounts")
        return Usage();
      if (opt.count("--account")) c.DefaultAccount = opt["--account"];
      if (opt.count("--retries")) c.Retries = std::stoi(opt["--retries"]);
      cvfax::fax::TFaxSpool::Install(root, c, /*replace=*/true);
      return 0;
    }
    if (command == "--receive") {
      TFaxSimulator::DropIncoming(root, opt["--receive"], opt["--tsid"], opt["--account"]);
      return 0;
    }
    if (command == "--add-account") {
      cvfax::fax::TFaxSpool(root).AddAccount(opt["--add-account"]);
      return 0;
    }
    TFaxSimulator sim(root);
    if (command == "--step") return sim.Step() ? 0 : 1;
    if (command == "--until-idle") {
      std::printf("%d\n", sim.RunUntilIdle());
      return 0;
    }
    if (command == "--line") {
      if (opt["--line"] != "on" && opt["--line"] != "off") return Usage();
      sim.SetLine(opt["--line"] == "on");
      return 0;
    }
    if (command == "--pause" || command == "--resume") {
      sim.SetPaused(command == "--pause");
      return 0;
    }
    long interval = opt.count("--interval") ? std::stol(opt["--interval"]) : 1000;
    if (interval < 10) interval = 10;
    return RunDaemon(root, interval);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cvfax-faxsimd: %s\n", e.what());
    return 1;
  }
}
