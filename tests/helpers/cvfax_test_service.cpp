// A service program for service tests, run through the service host.
//   cvfax_test_service --name N --marker-dir D [--depends X] [--auto] [--stop-self]
//                      [--chatter KIB] [--lock LOCK [--busy THREADS]] [switches]
// Service mode: CreateService writes D/N.created (holding "dep-ready" when the dependency's
// .created marker existed by then), then a worker thread hands a call to the main thread that
// writes D/N.queued; --stop-self makes that call stop the service through KIVOServicesLib.
// DestroyService writes D/N.destroyed. Application mode writes D/N.app and ends. --chatter writes
// KIB KiB of lines to standard output at creation, then D/N.chattered, and "goodbye" at the end.
// --lock takes the single-instance lock LOCK at creation and writes its process ID to D/N.locked
// (D/N.lockfailed when the lock is held); --busy keeps THREADS threads spinning meanwhile.
// Messages the host shows go to standard error.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/KIVO.Processes.Lib.h"
#include "foundation/uKIVOServicesLib.h"
#include "servicehost/ServiceHost.h"

using namespace kivo;

namespace fs = std::filesystem;
using namespace kivo::servicehost;
using namespace kivo::foundation;

namespace {
void Write(const fs::path& p, const std::string& text) {
  std::ofstream(p.string() + ".tmp") << text;
  fs::rename(p.string() + ".tmp", p);
}
}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string name, depends, lock;
  long busy = 0;
  fs::path dir;
  bool stopSelf = false;
  long chatter = 0;
  TServiceDefinition def;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--name" && i + 1 < args.size()) name = args[++i];
    if (args[i] == "--marker-dir" && i + 1 < args.size()) dir = args[++i];
    if (args[i] == "--depends" && i + 1 < args.size()) depends = args[++i];
    if (args[i] == "--auto") def.StartType = kivo::platform::TServiceStartType::Automatic;
    if (args[i] == "--stop-self") stopSelf = true;
    if (args[i] == "--chatter" && i + 1 < args.size()) chatter = std::stol(args[++i]);
    if (args[i] == "--lock" && i + 1 < args.size()) lock = args[++i];
    if (args[i] == "--busy" && i + 1 < args.size()) busy = std::stol(args[++i]);
  }
  def.Name = name;
  def.DisplayName = "Test service " + name;
  def.Parameters = {"--name", name, "--marker-dir", dir.string()};
  if (!depends.empty()) {
    def.Dependencies = {depends};
    def.Parameters.insert(def.Parameters.end(), {"--depends", depends});
  }
  if (def.StartType == kivo::platform::TServiceStartType::Automatic)
    def.Parameters.push_back("--auto");
  if (stopSelf) def.Parameters.push_back("--stop-self");
  if (chatter) def.Parameters.insert(def.Parameters.end(), {"--chatter", std::to_string(chatter)});
  if (!lock.empty()) def.Parameters.insert(def.Parameters.end(), {"--lock", lock});
  if (busy) def.Parameters.insert(def.Parameters.end(), {"--busy", std::to_string(busy)});

  std::thread worker;
  std::unique_ptr<TKIVOProcessesLibSemaphore> held;
  std::atomic<bool> spin{true};
  std::vector<std::thread> spinners;
  TServiceHostCallbacks cb;
  TServiceHost* hostPtr = nullptr;
  cb.CreateService = [&] {
    if (chatter) {
      const std::string line(1023, 'x');
      for (long i = 0; i < chatter; ++i) std::printf("%s\n", line.c_str());
      std::fflush(stdout);
      Write(dir / (name + ".chattered"), "");
    }
    if (!lock.empty()) {
      try {
        held = KIVOProcessesLib::RegisterAppRunning(lock);
      } catch (...) {
        Write(dir / (name + ".lockfailed"), std::to_string(getpid()));
        throw;
      }
      for (long i = 0; i < busy; ++i)
        spinners.emplace_back([&] {
          while (spin.load(std::memory_order_relaxed)) {
          }
        });
      Write(dir / (name + ".locked"), std::to_string(getpid()));
    }
    const bool depReady = !depends.empty() && fs::exists(dir / (depends + ".created"));
    Write(dir / (name + ".created"), depReady ? "dep-ready" : "alone");
    worker = std::thread([&] {
      hostPtr->Queue([&] {
        Write(dir / (name + ".queued"), std::to_string(hostPtr->IsService()));
        if (stopSelf) KIVOServicesLib::StopService(*hostPtr);
      });
    });
  };
  cb.DestroyService = [&] {
    if (chatter) {
      std::printf("goodbye\n");
      std::fflush(stdout);
    }
    if (worker.joinable()) worker.join();
    spin = false;
    for (auto& t : spinners) t.join();
    Write(dir / (name + ".destroyed"), "done");
  };
  cb.RunApplication = [&] {
    Write(dir / (name + ".app"), "app");
    return 0;
  };
  TServiceHost host(def, cb);
  hostPtr = &host;
  return host.Run(args);
}
