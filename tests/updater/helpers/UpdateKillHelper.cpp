// Runs one update of a program folder through the update service and sends itself SIGKILL at
// the n-th step boundary, the way a power cut or an OOM kill would end the updater there.
//   cvfax_update_kill_helper --app-dir D [--kill-at N] [--locked-waits N]
// Without --kill-at (or when the run has fewer steps) it runs to the end and prints "steps=<n>".
// Exit code 0 after success, 1 after a failure. The service manager comes from the environment.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "updater/uKIVOAppUpdateService.h"

using namespace kivo;

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string dir;
  long killAt = 0;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--app-dir") dir = args[i + 1];
    if (args[i] == "--kill-at") killAt = std::strtol(args[i + 1].c_str(), nullptr, 10);
  }
  kivo::updater::TKIVOAppUpdateService service(dir);
  long steps = 0;
  service.SetStepHook([&](const std::string&) {
    if (++steps == killAt) ::raise(SIGKILL);
  });
  try {
    service.BeginUpdate("", nullptr);
  } catch (const std::exception& e) {
    std::printf("failed: %s\n", e.what());
    return 1;
  }
  std::printf("steps=%ld\n", steps);
  return 0;
}
