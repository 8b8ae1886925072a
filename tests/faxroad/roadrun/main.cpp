// cvfax-roadrun: the fax legs as a process of their own, for the tests that kill it between two
// durable steps (CVFAX_CRASH_AT, debug builds) and start it again.
//   cvfax-roadrun --port N --spool DIR --state DIR [--interval MS]
// Registers with the stand-in server on 127.0.0.1:N and runs a working tick every interval
// (default 5 ms) until it is killed or gets SIGTERM.
#include <chrono>
#include <string>
#include <thread>

#include "../RoadRig.h"
#include "platform/CommandLine.h"

using namespace kivo;

int main(int argc, char** argv) {
  const kivo::platform::TProgramUsage usage{
      "cvfax-roadrun", "usage: cvfax-roadrun --port N --spool DIR --state DIR [--interval MS]\n"};
  if (const auto rc = kivo::platform::HandleStandardOptions(argc, argv, usage)) return *rc;
  int port = 0, interval = 5;
  std::string spool, state;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i], value = argv[i + 1];
    if (arg == "--port") {
      port = std::stoi(value);
    } else if (arg == "--spool") {
      spool = value;
    } else if (arg == "--state") {
      state = value;
    } else if (arg == "--interval") {
      interval = std::stoi(value);
    } else {
      return kivo::platform::UsageError(usage, "unknown option " + arg);
    }
  }
  if (port <= 0 || spool.empty() || state.empty()) return kivo::platform::UsageError(usage);
  roadtest::TRoadRig rig(port, spool, state);
  for (;;) {
    rig.Tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(interval));
  }
}
