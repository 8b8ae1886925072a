/*
 * Blocks SIGTERM and SIGINT in the calling thread, then takes the service manager's control
 * variables out of the environment.
 */
#include "servicehost/ProgramStart.h"

#include <pthread.h>
#include <signal.h>

#include "platform/ServiceControlChannel.h"

namespace kivo::servicehost {

void StartServiceProgram() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  platform::TakeServiceControlEnvironment();
}

}  // namespace kivo::servicehost
