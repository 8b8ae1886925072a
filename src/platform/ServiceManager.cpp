/*
 * Chooses and builds the service manager back end and checks service key names.
 * ResolveServiceManagerSettings takes each setting from its environment variable, else the
 * caller's value, else a default; CreateServiceManager resolves first, so empty settings are
 * enough.
 */
#include "platform/ServiceManager.h"

#include <cstdlib>

#include "platform/AsciiText.h"
#include "platform/Exception.h"
#include "platform/LocalServiceManager.h"
#include "platform/SystemdServiceManager.h"

namespace kivo::platform {
namespace {
// A variable set to an empty string counts as unset, so CVFAX_SERVICE_MANAGER= keeps the caller's
// back end.
std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : fallback;
}
}  // namespace

TServiceManagerSettings ResolveServiceManagerSettings(TServiceManagerSettings s) {
  s.BackEnd = EnvOr("CVFAX_SERVICE_MANAGER", s.BackEnd);
  if (s.BackEnd.empty()) {
    std::error_code ec;
    // The error_code overload does not throw; a folder that cannot be checked reads as absent and
    // picks local.
    s.BackEnd = std::filesystem::is_directory("/run/systemd/system", ec) ? "systemd" : "local";
  }
  s.LocalStateDir = EnvOr("CVFAX_SERVICE_DIR", s.LocalStateDir.string());
  if (s.LocalStateDir.empty()) s.LocalStateDir = "/var/lib/cvfax/services";
  s.SystemdUnitDir = EnvOr("CVFAX_SYSTEMD_UNIT_DIR", s.SystemdUnitDir.string());
  if (s.SystemdUnitDir.empty()) s.SystemdUnitDir = "/etc/systemd/system";
  return s;
}

std::unique_ptr<IServiceManager> CreateServiceManager(const TServiceManagerSettings& settings) {
  const auto s = ResolveServiceManagerSettings(settings);
  if (s.BackEnd == "local") return std::make_unique<TLocalServiceManager>(s.LocalStateDir);
  if (s.BackEnd == "systemd") return std::make_unique<TSystemdServiceManager>(s.SystemdUnitDir);
  // The comparisons are exact, so "Systemd" or "LOCAL" ends here too.
  throw Exception("Unknown service manager back end: " + s.BackEnd);
}

std::optional<std::string> InvalidServiceNameReason(const std::string& name) {
  if (name.empty()) return "the name is empty";
  if (name.size() > kMaxServiceNameLength)
    return "the name is longer than " + std::to_string(kMaxServiceNameLength) + " characters";
  if (name == "." || name == "..") return "the name is a folder reference";
  if (name[0] == '-') return "the name starts with \"-\"";
  // The first failing byte decides the reason: for "a b/c" the blank at index 1 is reported, not
  // the slash.
  for (unsigned char c : name) {
    if (IsControlByte(c)) return "the name holds a control character";
    if (c == '/' || c == '\\') return "the name holds a slash or backslash";
    if (c == ' ') return "the name holds a blank";
  }
  return std::nullopt;
}

bool SameServiceName(const std::string& a, const std::string& b) {
  return SameIgnoringAsciiCase(a, b);
}

}  // namespace kivo::platform
