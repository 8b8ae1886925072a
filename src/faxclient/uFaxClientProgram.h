#pragma once
// The start-up of the program CVFaxClient without its window: the service's registration values,
// the one-instance lock, the controller made for service mode and for application mode.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "faxclient/uServiceDataModule.h"
#include "foundation/KIVO.Processes.Lib.h"
#include "servicehost/ServiceHost.h"

namespace kivo::faxclient {

// "CVFaxClient", "Corvanta Fax Client", automatic, depending on "Fax", group "---", interactive,
// empty description, restarted by the service manager when it ends in failure.
servicehost::TServiceDefinition FaxClientServiceDefinition();

// The text shown when application mode is started without administrator rights.
std::string NotAdministratorText();

// The tick interval of the main timer thread: 1000 ms, unless $CVFAX_CLIENT_TICK_MS asks for a
// shorter one (whole milliseconds, 1 to 1000). The fault run and other long tests drive hundreds
// of faxes through the program and cannot wait a second a tick; a practice never sets it. Any
// other value raises, naming the variable, so a typo never leaves a client ticking at an
// unintended rate.
std::uint32_t TickIntervalMs(const char* Text);
std::uint32_t TickIntervalFromEnvironment();
inline constexpr const char* kTickIntervalVariable = "CVFAX_CLIENT_TICK_MS";

// The controller of one process with the lock that keeps it the only one: a second fax client
// (a "standalone" start beside the running service) would walk the same archives and report
// the same faxes twice.
class TFaxClientInstance {
 public:
  // Takes the lock, then creates the controller; raises EStartRefused "Another fax client is
  // already running on this computer" (an expected refusal, no crash) when another holds the
  // lock, and the lock's own error (naming its path) when it cannot be taken at all. The
  // controller is also ServiceDataModule.
  explicit TFaxClientInstance(TServiceDataModuleOptions options);
  ~TFaxClientInstance();
  TFaxClientInstance(const TFaxClientInstance&) = delete;
  TFaxClientInstance& operator=(const TFaxClientInstance&) = delete;
  TServiceDataModule& DataModule() { return *FDataModule; }

  static constexpr const char* kAlreadyRunningText =
      "Another fax client is already running on this computer";

 private:
  std::unique_ptr<foundation::TKIVOProcessesLibSemaphore> FLock;
  std::unique_ptr<TServiceDataModule> FDataModule;
};

}  // namespace kivo::faxclient
