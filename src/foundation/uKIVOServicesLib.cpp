/*
 * Lists, queries, starts and stops services through one process-wide service manager that is made
 * on first use and can be replaced. The queries build the full list with GetServices and search it
 * by name. Start and stop send one request, then poll the status until it reaches the target,
 * falls back, goes back in its checkpoint or runs out of time. Each path first checks that the
 * machine name means this host.
 */
#include "foundation/uKIVOServicesLib.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "foundation/uKIVOLogger.h"
#include "platform/Exception.h"

namespace kivo::foundation {

using namespace kivo::platform;

namespace {

// Guards only the making and replacing of gManager; callers of Manager keep their own shared_ptr,
// so a replacement does not free a manager one of them is using.
std::mutex gManagerLock;
std::shared_ptr<platform::IServiceManager> gManager;

std::shared_ptr<platform::IServiceManager> Manager() {
  std::lock_guard lock(gManagerLock);
  if (!gManager) gManager = platform::CreateServiceManager();
  return gManager;
}

bool FindService(const std::string& machine, const std::string& name,
                 TKIVOServiceStateFilter filter) {
  // A list that cannot be had raises: it tells nothing of whether the service is there.
  std::vector<TKIVOService> list;
  KIVOServicesLib::GetServices(machine, filter, list);
  return std::any_of(list.begin(), list.end(), [&](const TKIVOService& s) {
    return platform::SameServiceName(s.ServiceName, name);
  });
}

enum class TDirection { Start, Stop };

bool ChangeAndWait(const std::string& machine, const std::string& name, TDirection dir,
                   std::chrono::milliseconds limit) {
  KIVOLog().SendValue("MachineName", machine);
  KIVOLog().SendValue("ServiceName", name);
  // Another machine answers False here, where GetServices throws.
  if (!KIVOServicesLib::IsLocalMachine(machine)) return false;
  try {
    auto mgr = Manager();
    const auto target = dir == TDirection::Start ? platform::TServiceState::Running
                                                 : platform::TServiceState::Stopped;
    const auto request = dir == TDirection::Start ? mgr->Start(name) : mgr->Stop(name);
    // A refused start is always False, even when the service is already running.
    if (!request.Accepted) {
      KIVOLog().SendValue("Refused", request.Error);
      // A refused stop still reports the status it found: a stopped service answers True.
      return dir == TDirection::Stop && request.Error == platform::kErrorServiceNotActive &&
             request.Status.State() == target;
    }
    auto status = mgr->Query(name);
    // No status after an accepted request counts as failure.
    if (!status) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool seenPending = false;
    while (status->State() != target) {
      // seenPending marks any state other than stopped or running, so a later stopped state means
      // the start began and then failed.
      seenPending |= status->State() != platform::TServiceState::Stopped &&
                     status->State() != platform::TServiceState::Running;
      // A start that has fallen back to stopped will not get there; so has one whose process
      // ended (with an exit code) before the first look.
      if (dir == TDirection::Start && status->State() == platform::TServiceState::Stopped &&
          (seenPending || status->Win32ExitCode != 0))
        break;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        KIVOLog().SendError("Service did not reach its state within the time limit");
        break;
      }
      const auto checkPoint = status->CheckPoint;
      // The wait hint is the sleep, at least 10 ms and never past the deadline: a hint of 0 sleeps
      // 10 ms, a hint of 5000 with 2000 ms left sleeps 2000 ms.
      const auto hint = std::chrono::milliseconds(std::max<std::uint32_t>(status->WaitHint, 10));
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(hint, deadline - now));
      auto next = mgr->Query(name);
      if (!next) {
        // Uninstalled while it ran, and now ended: for a stop, the state is reached.
        if (dir == TDirection::Stop) status->CurrentState = static_cast<std::uint32_t>(target);
        break;
      }
      status = next;
      // A checkpoint that goes back, e.g. from 3 to 1, ends the wait; this break comes before the
      // state is tested again.
      if (status->CheckPoint < checkPoint) break;
    }
    KIVOLog().SendValue("CurrentState", status->CurrentState);
    // The answer rests on the last status alone, so the checkpoint break above still answers True
    // when that status already shows the target.
    return status->State() == target;
  } catch (const std::exception& e) {
    KIVOLog().SendException(e);
    return false;
  }
}

}  // namespace

// Empty, "." and "localhost" mean this machine without asking for the host name; otherwise a
// leading "\\" is dropped and the name compared with SameServiceName to the host name or to its
// first 15 characters.
bool KIVOServicesLib::IsLocalMachine(const std::string& MachineName) {
  if (MachineName.empty() || MachineName == "." ||
      platform::SameServiceName(MachineName, "localhost"))
    return true;
  char host[256] = {};
  // One byte less than the buffer is passed, so a cut host name still ends with a zero.
  if (gethostname(host, sizeof host - 1) != 0) return false;
  std::string name = host;
  std::string given = MachineName;
  if (given.rfind("\\\\", 0) == 0) given = given.substr(2);
  // For the host "buildserver-primary" the name "buildserver-pri" also matches.
  return platform::SameServiceName(given, name) ||
         platform::SameServiceName(given, name.substr(0, 15));
}

void KIVOServicesLib::GetServices(const std::string& MachineName,
                                  TKIVOServiceStateFilter StateFilter,
                                  std::vector<TKIVOService>& ServiceList) {
  // The list is emptied before the machine check, so a throw leaves it empty.
  ServiceList.clear();
  if (!IsLocalMachine(MachineName)) throw Exception("The RPC server is unavailable.");
  const auto filter = StateFilter == ssfActive     ? platform::TServiceListFilter::Active
                      : StateFilter == ssfInactive ? platform::TServiceListFilter::Inactive
                                                   : platform::TServiceListFilter::All;
  for (auto& e : Manager()->List(filter))
    ServiceList.push_back({std::move(e.Name), std::move(e.DisplayName), e.Status});
}

bool KIVOServicesLib::IsRemoteServiceInstalled(const std::string& MachineName,
                                               const std::string& ServiceName) {
  return FindService(MachineName, ServiceName, ssfAll);
}

bool KIVOServicesLib::IsRemoteServiceRunning(const std::string& MachineName,
                                             const std::string& ServiceName) {
  return FindService(MachineName, ServiceName, ssfActive);
}

bool KIVOServicesLib::IsLocalServiceInstalled(const std::string& ServiceName) {
  return IsRemoteServiceInstalled("", ServiceName);
}

bool KIVOServicesLib::IsLocalServiceRunning(const std::string& ServiceName) {
  return IsRemoteServiceRunning("", ServiceName);
}

bool KIVOServicesLib::StartRemoteService(const std::string& MachineName,
                                         const std::string& ServiceName) {
  // The forms without a time limit wait up to ServiceWaitLimit, 120000 ms.
  return StartRemoteService(MachineName, ServiceName, ServiceWaitLimit);
}

bool KIVOServicesLib::StopRemoteService(const std::string& MachineName,
                                        const std::string& ServiceName) {
  return StopRemoteService(MachineName, ServiceName, ServiceWaitLimit);
}

bool KIVOServicesLib::StartRemoteService(const std::string& MachineName,
                                         const std::string& ServiceName,
                                         std::chrono::milliseconds TimeLimit) {
  KIVO_TRACE("KIVOServicesLib.StartRemoteService");
  return ChangeAndWait(MachineName, ServiceName, TDirection::Start, TimeLimit);
}

bool KIVOServicesLib::StopRemoteService(const std::string& MachineName,
                                        const std::string& ServiceName,
                                        std::chrono::milliseconds TimeLimit) {
  KIVO_TRACE("KIVOServicesLib.StopRemoteService");
  return ChangeAndWait(MachineName, ServiceName, TDirection::Stop, TimeLimit);
}

bool KIVOServicesLib::StartLocalService(const std::string& ServiceName) {
  return StartRemoteService("", ServiceName);
}

bool KIVOServicesLib::StopLocalService(const std::string& ServiceName) {
  return StopRemoteService("", ServiceName);
}

void KIVOServicesLib::StopService(TService& Service) {
  // Goes straight to the service object's control handler, not through the service manager.
  Service.Control(platform::kServiceControlStop);
}

platform::IServiceManager& KIVOServicesLib::ServiceManager() {
  return *Manager();
}

void KIVOServicesLib::SetServiceManager(std::shared_ptr<platform::IServiceManager> Manager) {
  std::lock_guard lock(gManagerLock);
  // The old manager is freed here unless a caller still holds a copy from Manager.
  gManager = std::move(Manager);
}

}  // namespace kivo::foundation
