// Runs one update of a program folder through the update service and sends itself SIGKILL at
// the n-th step boundary, the way a power cut or an OOM kill would end the updater there.
//   cvfax_update_kill_helper --app-dir D [--kill-at N] [--no-descriptors-at STEP]
// Without --kill-at (or when the run has fewer steps) it runs to the end and prints "steps=<n>".
// --no-descriptors-at takes every descriptor the process may open at the step named STEP (as
// "rollback"), so that the run meets a full descriptor table there (EMFILE) until it ends.
// Exit code 0 after success, 1 after a failure ("failed: <message>"). The service manager comes
// from the environment.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/ScarceDescriptors.h"
#include "updater/uKIVOAppUpdateService.h"

using namespace kivo;

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string dir, scarceAt;
  long killAt = 0;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--app-dir") dir = args[i + 1];
    if (args[i] == "--kill-at") killAt = std::strtol(args[i + 1].c_str(), nullptr, 10);
    if (args[i] == "--no-descriptors-at") scarceAt = args[i + 1];
  }
  kivo::updater::TKIVOAppUpdateService service(dir);
  long steps = 0;
  std::unique_ptr<testsupport::TScarceDescriptors> scarce;
  service.SetStepHook([&](const std::string& step) {
    if (++steps == killAt) ::raise(SIGKILL);
    if (step == scarceAt && !scarce) scarce = std::make_unique<testsupport::TScarceDescriptors>(0);
  });
  try {
    service.BeginUpdate("", nullptr);
  } catch (const std::exception& e) {
    scarce.reset();
    std::printf("failed: %s\n", e.what());
    return 1;
  }
  scarce.reset();
  std::printf("steps=%ld\n", steps);
  return 0;
}
