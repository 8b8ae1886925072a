#include "faxclient/uFaxClientProgram.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "faxconfig/uFaxClientPersistedConfig.h"
#include "foundation/uFaxClientInclude.h"
#include "foundation/uKIVOCodeSitePersistedConfig.h"
#include "foundation/uKIVOConfigCodeSiteConsts.h"
#include "foundation/uKIVODataListXML.h"
#include "foundation/uKIVOLogger.h"

namespace kivo::faxclient {

using namespace kivo::faxconfig;
using namespace kivo::foundation;
using namespace kivo::platform;
namespace {

// A start that fails before the controller has applied the "Logging" settings (the lock, a
// settings file that cannot be read whole) would leave its reason out of the log the technician
// switched on: the file's "Logging" list alone is applied on the way out, when it can be read.
void ApplyLoggingForFailedStart(const std::string& settingsFile) noexcept {
  if (TKIVOLogger::Enabled()) return;
  try {
    std::error_code ec;
    if (!std::filesystem::exists(settingsFile, ec)) return;
    TKIVODataListXML list(settingsFile, TFaxClientPersistedConfig::RootSettingsNodeName(),
                          "DataLists", KIVOConfigCodeSiteConsts.ConfigName);
    KIVOCodeSitePersistedConfig::InitDataList(list);
    list.ReadConfigFromStorage();
    KIVOCodeSitePersistedConfig::ApplyConfig(list);
  } catch (...) {
    // the reason still goes to standard error
  }
}

}  // namespace

servicehost::TServiceDefinition FaxClientServiceDefinition() {
  servicehost::TServiceDefinition d;
  d.Name = std::string(FaxClientConsts.Client.ServiceName);
  d.DisplayName = std::string(FaxClientConsts.Client.DisplayName);
  d.Description = std::string(FaxClientConsts.Client.Description);
  d.StartType = platform::TServiceStartType::Automatic;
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

std::uint32_t TickIntervalMs(const char* Text) {
  constexpr std::uint32_t kDefault = 1000;
  if (!Text || !*Text) return kDefault;
  const std::string_view text(Text);
  std::uint32_t ms = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec != std::errc() || end != text.data() + text.size() || ms < 1 || ms > kDefault)
    throw Exception(std::string(kTickIntervalVariable) +
                    " must be a whole number of milliseconds from 1 to 1000, not \"" +
                    std::string(text) + "\"");
  return ms;
}

std::uint32_t TickIntervalFromEnvironment() {
  return TickIntervalMs(std::getenv(kTickIntervalVariable));
}

TFaxClientInstance::TFaxClientInstance(TServiceDataModuleOptions options) {
  const std::string settingsFile = options.SettingsFilePath.empty()
                                       ? TFaxClientPersistedConfig::PersistedConfigFilePath()
                                       : options.SettingsFilePath;
  try {
    try {
      FLock = KIVOProcessesLib::RegisterAppRunning(std::string(FaxClientConsts.Client.ServiceName));
    } catch (const ESemaphoreExists&) {
      throw servicehost::EStartRefused(kAlreadyRunningText);
    }  // any other failure of the guard goes on as raised: it names the lock's path and the reason
    FDataModule = std::make_unique<TServiceDataModule>(std::move(options));
  } catch (...) {
    ApplyLoggingForFailedStart(settingsFile);
    throw;
  }
  ServiceDataModule = FDataModule.get();
}

TFaxClientInstance::~TFaxClientInstance() {
  ServiceDataModule = nullptr;
  FDataModule.reset();
  if (FLock) KIVOProcessesLib::UnregisterAppRunning(*FLock);
}

}  // namespace kivo::faxclient
