// Installs an extracted updater update through the fax client's journaled install and sends
// itself SIGKILL at the n-th boundary between two durable steps, as a kill or a power cut would.
//   cvfax_updater_update_kill_helper --src D --dst D [--kill-at N]
//   cvfax_updater_update_kill_helper --recover D [--spare-descriptors N]
// Without --kill-at (or when the install has fewer steps) it runs to the end and prints
// "steps=<n>"; --recover runs the client's recovery of the folder D and prints "recovered=<0|1>",
// with --spare-descriptors in a process that can open only N more descriptors (EMFILE after).
// Exit code 0 after success, 1 after a failure (its message on standard error).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/ScarceDescriptors.h"
#include "transfer/uKIVOAppUpdateHelper.h"

using namespace kivo;
using namespace kivo::transfer;

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string src, dst, recover;
  long killAt = 0, spare = -1;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--src") src = args[i + 1];
    if (args[i] == "--dst") dst = args[i + 1];
    if (args[i] == "--kill-at") killAt = std::strtol(args[i + 1].c_str(), nullptr, 10);
    if (args[i] == "--recover") recover = args[i + 1];
    if (args[i] == "--spare-descriptors") spare = std::strtol(args[i + 1].c_str(), nullptr, 10);
  }
  long steps = 0;
  try {
    if (!recover.empty()) {
      bool recovered = false;
      {
        std::optional<testsupport::TScarceDescriptors> scarce;
        if (spare >= 0) scarce.emplace(static_cast<int>(spare));
        recovered = TKIVOAppUpdateHelper::RecoverUpdaterUpdate(recover);
      }
      std::printf("recovered=%d\n", recovered ? 1 : 0);
      return 0;
    }
    TKIVOAppUpdateHelper::InstallUpdaterFiles(src, dst, [&](const std::string&) {
      if (++steps == killAt) ::raise(SIGKILL);
    });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::printf("steps=%ld\n", steps);
  return 0;
}
