/*
 * Checks by table how ParseServiceHostSwitches reads argument lists into the install, uninstall,
 * silent, standalone and service name switches, and how DecideServiceHostMode picks a mode from
 * those switches and whether the service is registered. Each case goes through the same loop, and
 * a failure is labelled with the case's joined arguments.
 */
#include <gtest/gtest.h>

#include "servicehost/ServiceHostSwitches.h"

using namespace kivo;

using namespace kivo::servicehost;

TEST(ServiceHostSwitches, ParsesTheSwitchesAsTheProgramsUseThem) {
  struct Case {
    std::vector<std::string> args;
    bool install, uninstall, silent, standalone;
    std::optional<std::string> serviceName;
  };
  // Switches start with "/" or "-" and match in any case. "/servicename" takes the next argument
  // as the name, so "/servicename B2 /install" gives the name B2 and also sets install. With
  // nothing after it, no name is set.
  const Case cases[] = {
      {{}, false, false, false, false, {}},
      {{"/INSTALL", "/SILENT"}, true, false, true, false, {}},
      {{"-uninstall"}, false, true, false, false, {}},
      {{"-UnInstall", "-silent"}, false, true, true, false, {}},
      // "\" introduces only standalone and servicename.
      {{"\\install", "\\silent", "\\standalone"}, false, false, false, true, {}},
      {{"/StandAlone"}, false, false, false, true, {}},
      // Bare words and longer words are not switches.
      {{"install", "SILENT", "/installer", "--install"}, false, false, false, false, {}},
      {{"/servicename", "B2", "/install"}, true, false, false, false, "B2"},
      {{"\\SERVICENAME", "Branch two"}, false, false, false, false, "Branch two"},
      {{"/servicename"}, false, false, false, false, {}},
  };
  for (const auto& c : cases) {
    const auto s = ParseServiceHostSwitches(c.args);
    std::string label;
    // Joins the arguments with a trailing blank each; for example {"/INSTALL", "/SILENT"} gives
    // "/INSTALL /SILENT ".
    for (const auto& a : c.args) label += a + " ";
    EXPECT_EQ(s.Install, c.install) << label;
    EXPECT_EQ(s.Uninstall, c.uninstall) << label;
    EXPECT_EQ(s.Silent, c.silent) << label;
    EXPECT_EQ(s.Standalone, c.standalone) << label;
    EXPECT_EQ(s.ServiceName, c.serviceName) << label;
  }
}

TEST(ServiceHostSwitches, DecidesTheMode) {
  struct Case {
    std::vector<std::string> args;
    bool registered;
    TServiceHostMode mode;
  };
  // Install wins over uninstall, and uninstall wins over standalone. Standalone gives Application
  // even when the service is registered. With no switches, the registration alone decides between
  // Service and Application.
  const Case cases[] = {
      {{"/install", "/uninstall"}, true, TServiceHostMode::Install},
      {{"/uninstall", "/standalone"}, true, TServiceHostMode::Uninstall},
      {{"/standalone"}, true, TServiceHostMode::Application},
      {{}, true, TServiceHostMode::Service},
      {{}, false, TServiceHostMode::Application},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DecideServiceHostMode(ParseServiceHostSwitches(c.args), c.registered), c.mode);
  // The blank in the name becomes an underscore, and the rest of the name is kept as written.
  EXPECT_EQ(ServiceNameWithoutBlanks("CVFaxClientUpd_Branch two"), "CVFaxClientUpd_Branch_two");
}
