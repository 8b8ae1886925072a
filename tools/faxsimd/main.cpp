// cvfax-faxsimd: the fax simulator as a daemon (the service "Fax"), or one command at a time.
//
//   cvfax-faxsimd [--spool DIR] [--interval MS]          run until SIGTERM or SIGINT
//   cvfax-faxsimd [--spool DIR] [--interval MS] /install [/SILENT] | /uninstall [/SILENT]
//                                                        register or remove the service "Fax"
//   cvfax-faxsimd [--spool DIR] --init [--level accounts|machine] [--account NAME] [--retries N]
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

#include <memory>
#include <vector>

#include "faxsimd/FaxSimulator.h"
#include "foundation/uKIVOThread.h"
#include "platform/CommandLine.h"
#include "platform/FaxSpool.h"
#include "platform/IFaxService.h"
#include "servicehost/ProgramStart.h"
#include "servicehost/ServiceHost.h"

using namespace kivo;

using namespace kivo::servicehost;
using namespace kivo::foundation;
using namespace kivo::platform;

namespace {

const platform::TProgramUsage kUsage{
    "cvfax-faxsimd",
    "usage: cvfax-faxsimd [--spool DIR] [--interval MS] [/INSTALL | /UNINSTALL | -standalone]\n"
    "       cvfax-faxsimd [--spool DIR] --init [--level accounts|machine] "
    "[--account NAME] [--retries N]\n"
    "       cvfax-faxsimd [--spool DIR] --step | --until-idle\n"
    "       cvfax-faxsimd [--spool DIR] --line on|off | --pause | --resume | "
    "--add-account NAME\n"
    "       cvfax-faxsimd [--spool DIR] --receive FILE [--tsid TSID] [--account NAME]\n"
    "       cvfax-faxsimd --help | --version\n"
    "Plays the fax service and its modem over the spool (default /var/spool/cvfax).\n"};

int Usage() {
  return platform::UsageError(kUsage);
}

// A failure that lasts (a full disk, a missing spool) is told once, not at every interval, and
// its end once more: the service's output file is read by people and is capped in size.
class TFailureLog {
 public:
  void Failed(const std::string& what) {
    if (what != last_) std::fprintf(stderr, "cvfax-faxsimd: %s\n", what.c_str());
    last_ = what;
  }
  void Succeeded() {
    if (!last_.empty()) std::fprintf(stderr, "cvfax-faxsimd: working again\n");
    last_.clear();
  }

 private:
  std::string last_;
};

// Steps the simulator on the service's timer thread; the spool may appear after the start.
class TFaxSimThread final : public TKIVOTimerThread {
 public:
  TFaxSimThread(std::filesystem::path root, std::uint32_t intervalMs)
      : TKIVOTimerThread(intervalMs, false, "FaxSim", true), root_(std::move(root)) {}

 protected:
  void OnTimer() override {
    try {
      if (!sim_) sim_ = std::make_unique<TFaxSimulator>(root_);
      while (!BeenKilled() && sim_->Step()) {
      }
      failures_.Succeeded();
    } catch (const std::exception& e) {
      failures_.Failed(e.what());
    }
  }

 private:
  std::filesystem::path root_;
  std::unique_ptr<TFaxSimulator> sim_;
  TFailureLog failures_;
};

bool IsHostSwitch(const std::string& arg) {
  const auto s = ParseServiceHostSwitches({arg});
  return s.Install || s.Uninstall || s.Silent || s.Standalone;
}

int RunDaemon(const std::filesystem::path& root, long intervalMs) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  TFaxSimulator sim(root);
  TFailureLog failures;
  for (;;) {
    try {
      while (sim.Step()) {
        timespec zero{0, 0};
        if (sigtimedwait(&set, nullptr, &zero) > 0) goto done;
      }
      failures.Succeeded();
    } catch (const std::exception& e) {
      failures.Failed(e.what());
    }
    timespec wait{intervalMs / 1000, (intervalMs % 1000) * 1000000L};
    if (sigtimedwait(&set, nullptr, &wait) > 0) break;
  }
done:
  return 0;
}

// Registered as the service "Fax" (automatic start), so that the fax client's dependency on the
// fax service is real; run by hand it is an application with the same loop.
int RunHosted(const std::filesystem::path& root, long intervalMs,
              const std::vector<std::string>& args) {
  TServiceDefinition def;
  def.Name = "Fax";
  def.DisplayName = "Fax";
  def.Description = "Fax service simulator over the fax spool";
  def.Parameters = {"--spool", std::filesystem::absolute(root).string(), "--interval",
                    std::to_string(intervalMs)};
  def.StartType = platform::TServiceStartType::Automatic;
  std::unique_ptr<TFaxSimThread> stepper;
  TServiceHostCallbacks cb;
  cb.CreateService = [&] {
    stepper = KIVONewThread<TFaxSimThread>(root, static_cast<std::uint32_t>(intervalMs));
  };
  cb.DestroyService = [&] {
    if (stepper) stepper->KillAndWait(-1);
    stepper.reset();
  };
  cb.RunApplication = [&] { return RunDaemon(root, intervalMs); };
  TServiceHost host(def, cb);
  return host.Run(args);
}

}  // namespace

int main(int argc, char** argv) {
  servicehost::StartServiceProgram();  // before any thread: SIGTERM stops in order
  if (const auto rc = platform::HandleStandardOptions(argc, argv, kUsage)) return *rc;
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
      else if (a == "--init" || a == "--step" || a == "--until-idle" || a == "--pause" ||
               a == "--resume")
        command = a;
      else if (a == "--line" || a == "--add-account" || a == "--receive") {
        command = a;
        opt[a] = value();
      } else if (!IsHostSwitch(a))
        return Usage();
    } catch (const std::exception&) {
      return Usage();
    }
  }
  try {
    TFaxServiceOptions so;
    if (opt.count("--spool")) so.SpoolRoot = opt["--spool"];
    const std::filesystem::path root = IFaxService::SpoolRootFor(so);
    if (command == "--init") {
      platform::TSpoolConfig c;
      if (opt["--level"] == "machine")
        c.Level = TFaxApiLevel::MachineWide;
      else if (!opt["--level"].empty() && opt["--level"] != "accounts")
        return Usage();
      if (opt.count("--account")) c.DefaultAccount = opt["--account"];
      if (opt.count("--retries")) c.Retries = std::stoi(opt["--retries"]);
      platform::TFaxSpool::Install(root, c, /*replace=*/true);
      return 0;
    }
    if (command == "--receive") {
      TFaxSimulator::DropIncoming(root, opt["--receive"], opt["--tsid"], opt["--account"]);
      return 0;
    }
    if (command == "--add-account") {
      platform::TFaxSpool(root).AddAccount(opt["--add-account"]);
      return 0;
    }
    if (command.empty()) {
      long interval = opt.count("--interval") ? std::stol(opt["--interval"]) : 1000;
      if (interval < 10) interval = 10;
      return RunHosted(root, interval, std::vector<std::string>(argv + 1, argv + argc));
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
    return Usage();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cvfax-faxsimd: %s\n", e.what());
    return 1;
  }
}
