#pragma once
// The service manager stand-in: registers, removes, lists, starts and stops the services of this
// machine. Two back ends sit behind it, a file-based local manager (tests, containers) and
// systemd; callers never see which one runs. Requests answer like the platform's service control
// manager did, so the code above keeps its meaning: a start request for a running service is
// refused, a stop request for a stopped one is refused with a status that says stopped.
// Start and stop requests do not wait; callers poll the status (KIVOServicesLib does).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::platform {

// Current states as the platform numbered them.
enum class TServiceState : std::uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

enum class TServiceStartType : std::uint32_t { Automatic = 2, Manual = 3, Disabled = 4 };

// Service types and accepted controls as the platform numbered them.
inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kServiceInteractiveProcess = 0x100;
inline constexpr std::uint32_t kServiceAcceptStop = 0x1;
inline constexpr std::uint32_t kServiceControlStop = 1;

// Error numbers a request is refused with (the platform's, so that logs read the same).
inline constexpr std::uint32_t kErrorServiceRequestTimeout = 1053;
inline constexpr std::uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kErrorServiceNotActive = 1062;
inline constexpr std::uint32_t kErrorServiceDependencyFail = 1068;
inline constexpr std::uint32_t kErrorServiceDisabled = 1058;
inline constexpr std::uint32_t kErrorDependentServicesRunning = 1051;
inline constexpr std::uint32_t kErrorServiceExists = 1073;
inline constexpr std::uint32_t kErrorProcessAborted = 1067;
inline constexpr std::uint32_t kErrorInvalidServiceName = 123;
inline constexpr std::uint32_t kErrorAccessDenied = 5;

// The status record, field for field as the platform kept it.
struct TServiceStatus {
  std::uint32_t ServiceType = kServiceWin32OwnProcess;
  std::uint32_t CurrentState = static_cast<std::uint32_t>(TServiceState::Stopped);
  std::uint32_t ControlsAccepted = 0;
  std::uint32_t Win32ExitCode = 0;
  std::uint32_t ServiceSpecificExitCode = 0;
  std::uint32_t CheckPoint = 0;
  std::uint32_t WaitHint = 0;

  TServiceState State() const { return static_cast<TServiceState>(CurrentState); }
};

// What a service is registered with.
struct TServiceRegistration {
  std::string Name;         // key name; compared ignoring case
  std::string DisplayName;  // shown to people, never used to find a service
  std::string Description;
  std::string Program;  // absolute path of the executable
  std::vector<std::string> Arguments;
  TServiceStartType StartType = TServiceStartType::Manual;
  std::vector<std::string> Dependencies;  // services that must run first
  std::string Account;                    // empty: the system account (root)
  std::string LoadOrderGroup;
  bool Interactive = false;
  // A stop ends only the service's own process; programs it started keep running (systemd:
  // KillMode=process). The updater needs it: the programs it restarts must outlive its stop.
  // Such a service supervises what it starts itself, so no back end restarts it.
  bool StopMainProcessOnly = false;
  // Restart after any failed end (non-zero exit code included), a bounded number of times; the
  // systemd back end writes it into the unit. Otherwise only a crash restarts the service (under
  // systemd; never one with StopMainProcessOnly).
  bool RestartOnFailure = false;
};

struct TServiceEntry {
  std::string Name;
  std::string DisplayName;
  TServiceStatus Status;
};

enum class TServiceListFilter { Active, Inactive, All };

// The answer to a start or stop request: whether it was accepted, the error it was refused with,
// and the status the manager knew at that moment.
struct TServiceRequestResult {
  bool Accepted = false;
  std::uint32_t Error = 0;
  TServiceStatus Status;
};

class IServiceManager {
 public:
  virtual ~IServiceManager() = default;
  // Installed services with their status, filtered by state (active: every state but stopped).
  virtual std::vector<TServiceEntry> List(TServiceListFilter filter) = 0;
  // The status of one service; std::nullopt when it is not installed.
  virtual std::optional<TServiceStatus> Query(const std::string& name) = 0;
  virtual std::optional<TServiceRegistration> Registration(const std::string& name) = 0;
  bool IsRegistered(const std::string& name) { return Registration(name).has_value(); }
  // Registers a service; throws Exception when it exists or cannot be written.
  virtual void Install(const TServiceRegistration& registration) = 0;
  // Removes a registration; throws Exception when there is none. A running service keeps
  // running until it is stopped.
  virtual void Uninstall(const std::string& name) = 0;
  virtual TServiceRequestResult Start(const std::string& name) = 0;
  virtual TServiceRequestResult Stop(const std::string& name) = 0;
  // "local" or "systemd".
  virtual std::string BackEndName() const = 0;
};

// Which back end to use and where its files live (the settings). The environment overrides them
// (CVFAX_SERVICE_MANAGER = local|systemd, CVFAX_SERVICE_DIR, CVFAX_SYSTEMD_UNIT_DIR); what neither
// sets takes the defaults: systemd when /run/systemd/system exists, else local under
// /var/lib/cvfax/services; unit files in /etc/systemd/system.
struct TServiceManagerSettings {
  std::string BackEnd;
  std::filesystem::path LocalStateDir;
  std::filesystem::path SystemdUnitDir;
};

TServiceManagerSettings ResolveServiceManagerSettings(TServiceManagerSettings settings = {});
std::unique_ptr<IServiceManager> CreateServiceManager(const TServiceManagerSettings& settings = {});

// A service key name the managers accept: 1 to 239 characters, none of them a control character,
// "/", "\" or a blank, not "." or "..", not starting with "-". Returns the reason when refused.
// (The platform allowed 256; here every file made for a service, the longest being
// "<name>.service" with the 8-character suffix of its temporary file, must fit the 255-byte file
// name limit.)
inline constexpr std::size_t kMaxServiceNameLength = 239;
std::optional<std::string> InvalidServiceNameReason(const std::string& name);

// Compares letters a to z without regard to case.
bool SameServiceName(const std::string& a, const std::string& b);

}  // namespace kivo::platform
