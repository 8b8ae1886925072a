/*
 * Checks how ResolveServiceManagerSettings layers its inputs: environment variables first, then
 * the settings passed in, then defaults. The default back end is systemd only when
 * /run/systemd/system is a directory. CreateServiceManager builds the resolved back end and throws
 * for a name it does not know.
 */
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/Exception.h"
#include "platform/ServiceManager.h"

using namespace kivo;
using namespace kivo::platform;

namespace kp = kivo::platform;

TEST(ServiceManagerSettings, TheEnvironmentOverridesTheSettingsAndDefaultsFillTheRest) {
  const char* vars[] = {"CVFAX_SERVICE_MANAGER", "CVFAX_SERVICE_DIR", "CVFAX_SYSTEMD_UNIT_DIR"};
  // Cleared first so the caller's environment cannot decide the default case.
  for (const char* v : vars) unsetenv(v);
  const std::string systemdRuns =
      std::filesystem::is_directory("/run/systemd/system") ? "systemd" : "local";

  auto d = kp::ResolveServiceManagerSettings();
  EXPECT_EQ(d.BackEnd, systemdRuns);
  EXPECT_EQ(d.LocalStateDir, "/var/lib/cvfax/services");
  EXPECT_EQ(d.SystemdUnitDir, "/etc/systemd/system");

  kp::TServiceManagerSettings set{"systemd", "/srv/state", "/srv/units"};
  auto s = kp::ResolveServiceManagerSettings(set);
  EXPECT_EQ(s.BackEnd, "systemd");
  EXPECT_EQ(s.LocalStateDir, "/srv/state");

  setenv("CVFAX_SERVICE_MANAGER", "local", 1);
  setenv("CVFAX_SERVICE_DIR", "/tmp/elsewhere", 1);
  // CVFAX_SYSTEMD_UNIT_DIR stays unset here, so the passed unit folder survives while the back end
  // and state folder are overridden.
  s = kp::ResolveServiceManagerSettings(set);
  EXPECT_EQ(s.BackEnd, "local");
  EXPECT_EQ(s.LocalStateDir, "/tmp/elsewhere");
  EXPECT_EQ(s.SystemdUnitDir, "/srv/units");
  EXPECT_EQ(kp::CreateServiceManager(set)->BackEndName(), "local");

  setenv("CVFAX_SERVICE_MANAGER", "launchd", 1);
  EXPECT_THROW(kp::CreateServiceManager(), Exception);
  // Cleared again so later tests see no override.
  for (const char* v : vars) unsetenv(v);
}
