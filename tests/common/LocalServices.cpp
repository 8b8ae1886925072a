#include "common/LocalServices.h"

#include <signal.h>

#include <string>
#include <utility>
#include <vector>

#include "common/TestSupport.h"
#include "platform/ChildProcess.h"

namespace kivo {

namespace testsupport {

namespace kp = kivo::platform;

namespace {

// The registered services whose process runs, with their status records.
std::vector<std::pair<std::string, kp::TLocalServiceStatusRecord>> Running(
    kp::TLocalServiceManager& manager) {
  std::vector<std::pair<std::string, kp::TLocalServiceStatusRecord>> running;
  try {
    for (const auto& s : manager.List(kp::TServiceListFilter::All)) {
      const auto r = kp::ReadLocalServiceStatus(manager.StateDir(), s.Name);
      if (r && r->Pid > 0 && kp::IsProcessAlive(r->Pid, r->PidStartTime))
        running.emplace_back(s.Name, *r);
    }
  } catch (const std::exception&) {
    // a state folder the test left untrusted or removed: nothing more to find there
  }
  return running;
}

}  // namespace

void EndLocalServices(kp::TLocalServiceManager& manager) {
  WaitFor(
      [&] {
        const auto running = Running(manager);
        for (const auto& [name, record] : running) {
          try {
            // The first time a stop request; after it the status query, which kills a service
            // whose stop has outlasted its limit.
            if (record.StopRequestedMs == 0) {
              manager.Stop(name);
            } else {
              manager.Query(name);
            }
          } catch (const std::exception&) {
            // tried again on the next round
          }
        }
        return running.empty();
      },
      std::chrono::seconds(60));
  for (const auto& [name, record] : Running(manager)) ::kill(record.Pid, SIGKILL);
}

}  // namespace testsupport

}  // namespace kivo
