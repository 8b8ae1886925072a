#pragma once
// Ends what a test started through the local service manager.
#include "platform/LocalServiceManager.h"

namespace kivo {

namespace testsupport {

// Stops every service registered in the manager's folder whose process still runs, and waits
// until none does: again when a stop starts another (an updater that restarts the services it
// stopped), and by a kill for one that outlasts its stop limit. A service process left running
// would write into the test's folder while it is removed, and outlive the test.
void EndLocalServices(kivo::platform::TLocalServiceManager& manager);

}  // namespace testsupport

}  // namespace kivo
