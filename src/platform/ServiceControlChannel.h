#pragma once
// How a running service tells the service manager that started it about its state: through the
// local manager's status file, or through systemd's notification socket. The host of a service
// program opens the channel once at start; a program that was not started by a service manager
// has none.
#include <memory>
#include <string>

#include "platform/ServiceManager.h"

namespace kivo::platform {

// Names of the environment variables the local manager starts a service with.
inline constexpr const char* kLocalServiceControlVar = "CVFAX_SERVICE_CONTROL";  // state folder
inline constexpr const char* kLocalServiceNameVar = "CVFAX_SERVICE_NAME";        // its key name

class IServiceControlChannel {
 public:
  virtual ~IServiceControlChannel() = default;
  // Reports the service's state; the states the back end has no word for are left out. Never
  // throws: a manager that has gone away must not take the service down with it.
  virtual void ReportStatus(const TServiceStatus& status) = 0;
  // "local" or "systemd".
  virtual std::string BackEndName() const = 0;
  // The service name the manager started this process as (empty when the back end does not say).
  virtual std::string ServiceName() const = 0;
};

// Takes the service manager's variables out of the environment and keeps them for
// OpenServiceControlChannel, so programs started from here do not inherit them. unsetenv is not
// safe beside threads that read the environment: a service program calls this first in main(),
// before any thread exists (servicehost/ProgramStart.h). A second call changes nothing until the
// channel was opened.
void TakeServiceControlEnvironment();

// The channel this process was started with, from the variables taken above (taken now when they
// were not yet); nullptr when there is none. Call it once.
std::unique_ptr<IServiceControlChannel> OpenServiceControlChannel();

// Sends one message over systemd's notification socket (the NOTIFY_SOCKET protocol: a datagram
// of "KEY=value" lines to a Unix socket, "@" naming an abstract one). False when it cannot.
bool SendSystemdNotification(const std::string& socketPath, const std::string& message);

}  // namespace kivo::platform
