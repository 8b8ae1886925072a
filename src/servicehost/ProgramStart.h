#pragma once
// The first step of a service program's main(), taken before anything can start a thread (the
// logger, the crash reporter, Qt, the interface units):
//  - SIGTERM and SIGINT are blocked in the calling thread, so every thread started later inherits
//    them blocked. The service host then takes them on a thread of its own and turns them into
//    an orderly stop; without this, a stop signal lands in whichever thread does not block it and
//    ends the process there, half-way through whatever it was doing.
//  - The service manager's control variables are taken out of the environment (see
//    kivo::platform::TakeServiceControlEnvironment): changing the environment is only safe while
//    no other thread can read it.
// Programs that want the stop signals themselves (a window program's main loop, a daemon that
// waits for them) unblock or wait for them as they need.
namespace kivo::servicehost {

void StartServiceProgram();

}  // namespace kivo::servicehost
