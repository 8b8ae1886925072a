#pragma once
// The service manager over systemd. A service is the unit "<name>.service" in the unit folder:
// Description is the display name, Type=notify (the service's host reports readiness once its
// start-up has finished), each dependency becomes Requires= and After=, and an automatic service
// is enabled for multi-user.target. States come from `systemctl show`; start and stop are queued
// with `systemctl --no-block`, and the caller polls. systemctl is always run from an argument
// list with "--" before unit names, and names are checked to be plain unit names first.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/ChildProcess.h"
#include "platform/ServiceManager.h"

namespace kivo::platform {

class TSystemdServiceManager final : public IServiceManager {
 public:
  // `systemctl` names the program to run (searched on PATH unless it holds a "/"); each run is
  // killed when it takes longer than `systemctlLimit`, and then counts as failed.
  static constexpr std::chrono::milliseconds kSystemctlLimit{30000};
  explicit TSystemdServiceManager(std::filesystem::path unitDir,
                                  std::string systemctl = "systemctl",
                                  std::chrono::milliseconds systemctlLimit = kSystemctlLimit);

  std::vector<TServiceEntry> List(TServiceListFilter filter) override;
  std::optional<TServiceStatus> Query(const std::string& name) override;
  std::optional<TServiceRegistration> Registration(const std::string& name) override;
  void Install(const TServiceRegistration& registration) override;
  void Uninstall(const std::string& name) override;
  TServiceRequestResult Start(const std::string& name) override;
  TServiceRequestResult Stop(const std::string& name) override;
  std::string BackEndName() const override { return "systemd"; }

  // The unit file written for a registration; throws Exception for values a unit file cannot
  // carry (line breaks, a program without a full path).
  static std::string UnitFileText(const TServiceRegistration& registration);

 private:
  TCaptureResult Systemctl(std::vector<std::string> args);
  // The unit's real name when a unit of that name, ignoring case, is known.
  std::optional<std::string> ResolveUnit(const std::string& name);
  std::vector<std::pair<std::string, std::string>> Show(const std::string& unit);

  std::filesystem::path unitDir_;
  std::string systemctl_;
  std::chrono::milliseconds systemctlLimit_;
};

// A name systemd takes as a service unit name as it stands: letters, digits, ":", "_", "." and
// "-", not starting with "-". (Other names would be escaped or read as templates by systemd.)
bool IsPlainUnitName(const std::string& name);

}  // namespace kivo::platform
