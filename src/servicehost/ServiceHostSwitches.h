#pragma once
// The command-line switches of a service program and the mode they lead to. Pure functions: no
// service manager is asked here.
#include <optional>
#include <string>
#include <vector>

namespace kivo::servicehost {

struct TServiceHostSwitches {
  bool Install = false;
  bool Uninstall = false;
  bool Silent = false;
  bool Standalone = false;
  // The value after "servicename" (an instance name), when the switch is given with a value.
  std::optional<std::string> ServiceName;
};

// "install", "uninstall" and "SILENT" count after "-" or "/"; "standalone" and "servicename" also
// after "\"; letters in any case. The word after "servicename" is its value. Everything else is
// ignored. `args` excludes the program name.
TServiceHostSwitches ParseServiceHostSwitches(const std::vector<std::string>& args);

enum class TServiceHostMode { Install, Uninstall, Application, Service };

// "install" wins over "uninstall"; "standalone" gives application mode; otherwise service mode
// exactly when the service is registered.
TServiceHostMode DecideServiceHostMode(const TServiceHostSwitches& switches,
                                       bool serviceRegistered);

// The service name as registered: blanks become "_".
std::string ServiceNameWithoutBlanks(std::string name);

}  // namespace kivo::servicehost
