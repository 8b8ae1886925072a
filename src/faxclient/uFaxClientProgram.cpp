#include "faxclient/uFaxClientProgram.h"

#include <filesystem>

#include "foundation/uFaxClientInclude.h"

namespace kivo::faxclient {

kivo::servicehost::TServiceDefinition FaxClientServiceDefinition() {
  kivo::servicehost::TServiceDefinition d;
  d.Name = std::string(FaxClientConsts.Client.ServiceName);
  d.DisplayName = std::string(FaxClientConsts.Client.DisplayName);
  d.Description = std::string(FaxClientConsts.Client.Description);
  d.StartType = kivo::platform::TServiceStartType::Automatic;
  d.Dependencies = {"Fax"};
  d.LoadOrderGroup = "---";
  d.Interactive = true;
  // A fax service that is not ready at boot makes the creation fail; the manager tries again.
  d.RestartOnFailure = true;
  return d;
}

std::string NotAdministratorText() {
  std::error_code ec;
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  return "Application must be \"Run as Administrator\":\r\n" + exe;
}

TFaxClientInstance::TFaxClientInstance(TServiceDataModuleOptions options) {
  try {
    FLock = KIVOProcessesLib::RegisterAppRunning(std::string(FaxClientConsts.Client.ServiceName));
  } catch (const std::exception&) {
    throw Exception(kAlreadyRunningText);
  }
  FDataModule = std::make_unique<TServiceDataModule>(std::move(options));
  ServiceDataModule = FDataModule.get();
}

TFaxClientInstance::~TFaxClientInstance() {
  ServiceDataModule = nullptr;
  FDataModule.reset();
  if (FLock) KIVOProcessesLib::UnregisterAppRunning(*FLock);
}

}  // namespace kivo::faxclient
