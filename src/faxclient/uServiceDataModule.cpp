#include "faxclient/uServiceDataModule.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "faxclient/uMainThread.h"
#include "foundation/uCommunicationEndpointIncludeShared.h"
#include "foundation/uCorvanAllAppsInclude.h"
#include "foundation/uCorvanEncryption.h"
#include "foundation/uFaxClientInclude.h"
#include "foundation/uKIVOCodeSiteLib.h"
#include "foundation/uKIVOCodeSiteManager.h"
#include "foundation/uKIVOCodeSitePersistedConfig.h"
#include "foundation/uKIVOConfigCodeSiteConsts.h"
#include "foundation/uKIVOLib.h"
#include "foundation/uKIVOLogger.h"
#include "platform/AsciiText.h"

namespace kivo::faxclient {

using namespace kivo::faxengine;
using namespace kivo::faxconfig;
using namespace kivo::remoting;
using namespace kivo::channels;
using namespace kivo::interfaces;
using namespace kivo::foundation;
using namespace kivo::platform;

TServiceDataModule* ServiceDataModule = nullptr;

namespace {

const auto& kComms = FaxClientConsts.Client.Config.Comms;

TKIVODataList& FindList(TFaxClientPersistedConfig& config, std::string_view name) {
  TKIVODataList* list = config.ConfigList.FindByConfigName(name);
  if (!list) throw Exception("The settings have no list \"" + std::string(name) + "\"");
  return *list;
}

TKIVODataListItem& FindItem(TKIVODataList& list, std::string_view name) {
  TKIVODataListItem* item = list.LookUp(name);
  if (!item)
    throw Exception("The settings list \"" + list.ConfigName() + "\" has no item \"" +
                    std::string(name) + "\"");
  return *item;
}

// A port item: decimal digits only, 1 to 65535. AsInteger would read "abc" as 0 and 70000 as a
// port the socket cuts to another one.
int PortItem(TKIVODataList& list, std::string_view name) {
  const std::string& text = FindItem(list, name).AsString();
  int port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 1 ||
      port > 65535)
    throw Exception("Settings item \"" + std::string(name) + "\" of \"" + list.ConfigName() +
                    "\" is not a port number from 1 to 65535: \"" + text + "\"");
  return port;
}

// The HTTP target: an http or https URL. Only the scheme is named in the error, since a URL may
// carry a user name and password.
std::string URLItem(TKIVODataList& list, std::string_view name) {
  const std::string& url = FindItem(list, name).AsString();
  const auto colon = url.find("://");
  const std::string scheme = platform::AsciiLower(
      colon == std::string::npos ? std::string_view() : std::string_view(url).substr(0, colon));
  if (scheme != "http" && scheme != "https")
    throw Exception("Settings item \"" + std::string(name) + "\" of \"" + list.ConfigName() +
                    "\" must be an http:// or https:// URL" +
                    (scheme.empty() ? std::string() : " (not \"" + scheme + "\")"));
  return url;
}

std::string HostItem(TKIVODataList& list, std::string_view name) {
  const std::string& host = FindItem(list, name).AsString();
  for (const unsigned char c : host)
    if (c == ' ' || platform::IsControlByte(c))
      throw Exception("Settings item \"" + std::string(name) + "\" of \"" + list.ConfigName() +
                      "\" is not a host name");
  if (host.empty())
    throw Exception("Settings item \"" + std::string(name) + "\" of \"" + list.ConfigName() +
                    "\" is empty");
  return host;
}

std::string ProgramPath() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

}  // namespace

TServiceDataModule::TServiceDataModule(TServiceDataModuleOptions Options)
    : FOptions(std::move(Options)) {
  // The program's folder is the one it was started from: taken once, not at every tick.
  if (FOptions.AppDirectory.empty()) FOptions.AppDirectory = KIVOLib::AppDirectory();
  try {
    DataModuleCreate();
  } catch (...) {
    // No controller exists half made: what was created is stopped and freed before the failure
    // reaches the caller.
    DataModuleDestroy();
    throw;
  }
}

TServiceDataModule::~TServiceDataModule() {
  DataModuleDestroy();
}

std::string TServiceDataModule::AppDirectory() const {
  std::string dir = FOptions.AppDirectory;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

std::string TServiceDataModule::SelectedChannelName() const {
  if (FSelectedChannel == FHTTPChannel.get()) return "HTTP";
  if (FSelectedChannel == FTCPChannel.get()) return "TCP";
  if (FSelectedChannel == FSuperTCPChannel.get()) return "SuperTCP";
  return {};
}

void TServiceDataModule::SetupLogging() {
  KIVOCodeSiteManager().Add(KIVOLog());
  KIVOCodeSiteManager().SetCategoryColor(CorvanAllAppsConsts.CodeSite.Colors.FaxClient.Color);
  KIVOCodeSiteManager().SetCategoryFontColor(
      CorvanAllAppsConsts.CodeSite.Colors.FaxClient.FontColor);
}

void TServiceDataModule::DataModuleCreate() {
  SetupLogging();
  KIVO_TRACE("DataModuleCreate");
  // The form's components.
  FEvents = std::make_unique<TROEventReceiver>();
  FEvents->SetServiceName("FaxClientSvc");
  FEvents->SetInterval(FOptions.EventInterval);
  if (FOptions.MainThreadQueue) FEvents->SetSynchronizer(FOptions.MainThreadQueue);
  FHTTPChannel = std::make_unique<TROHTTPChannel>();
  FTCPChannel = std::make_unique<TROTCPChannel>();
  FSuperTCPChannel = std::make_unique<TROSuperTCPChannel>();
  // A server that stops answering must not hold a call, and with it the tick and the stop, for
  // ever: every channel gets the SuperTCP channel's limit.
  FHTTPChannel->SetTimeout(FOptions.CallTimeout);
  FTCPChannel->SetTimeout(FOptions.CallTimeout);
  FSuperTCPChannel->SetRequestTimeout(FOptions.CallTimeout);
  const auto loginNeeded = [this](TROTransportChannel& sender, const std::exception& e,
                                  bool& retry) { TCPChannelLoginNeeded(sender, e, retry); };
  FHTTPChannel->SetOnLoginNeeded(loginNeeded);
  FTCPChannel->SetOnLoginNeeded(loginNeeded);
  FSuperTCPChannel->SetOnLoginNeeded(loginNeeded);

  FEncryption = std::make_unique<TCorvanEncryption>();
  FCompression = std::make_unique<TKIVOCompression>();
  FPersistedConfig =
      FOptions.SettingsFilePath.empty()
          ? std::make_unique<TFaxClientPersistedConfig>(*FEncryption)
          : std::make_unique<TFaxClientPersistedConfig>(*FEncryption, FOptions.SettingsFilePath);
  FDumbFax = std::make_unique<TdatKIVOMSFaxMain>(*this, FOptions.FaxService);
  LoadConfig();
  FMonitorCodeSiteConfigThread = KIVONewThread<TMonitorCodeSiteConfigThread>(
      FPersistedConfig->SettingsFilePath(),
      &FindList(*FPersistedConfig, KIVOConfigCodeSiteConsts.ConfigName), FOptions.MonitorIntervalMs,
      false, "TMonitorCodeSiteConfigThread", false);
  FMainThread = KIVONewThread<TMainThread>(*this, FOptions.TickIntervalMs);
}

void TServiceDataModule::LoadConfig() {
  KIVO_TRACE("LoadConfig");
  try {
    FPersistedConfig->ReadAll();
    // The settings store keeps the defaults of what it cannot take, so a damaged file would pass
    // for an empty one: a file that is there must be a settings file.
    if (!FPersistedConfig->FileProblem().empty()) throw Exception(FPersistedConfig->FileProblem());
  } catch (const std::exception& e) {
    throw Exception("The settings file " + FPersistedConfig->SettingsFilePath() +
                    " cannot be read: " + e.what());
  }
  KIVOCodeSitePersistedConfig::ApplyConfig(
      FindList(*FPersistedConfig, KIVOConfigCodeSiteConsts.ConfigName));
  KIVOCodeSiteLib::SendAppStatusInfo(KIVOLog(), true);
  // What the settings leave to their defaults without a word is told where a technician looks:
  // the service's output and the log.
  std::vector<std::string> warnings = FPersistedConfig->ReadWarnings();
  if (auto loose =
          TFaxClientPersistedConfig::LooseModeWarning(FPersistedConfig->SettingsFilePath());
      !loose.empty())
    warnings.push_back(std::move(loose));
  for (const std::string& warning : warnings) {
    KIVOLog().SendWarning(warning);
    std::fprintf(stderr, "%s: warning: %s\n",
                 std::string(FaxClientConsts.Client.ServiceName).c_str(), warning.c_str());
  }
  std::fflush(stderr);
  KIVOLog().SendValue("Running as a service?", FOptions.IsService);
  KIVOLog().SendValue("Command line", ProgramPath() + KIVOLib::AppParamStr());

  TKIVODataList& main = FindList(*FPersistedConfig, FaxClientConsts.Client.Config.ConfigName);
  FFaxClient.SetFaxClientID(FindItem(main, FaxClientConsts.Client.Config.ID).AsString());
  KIVOLog().SendValue("FaxClientID", FFaxClient.FaxClientID());
  const std::string& storedPassword =
      FindItem(main, FaxClientConsts.Client.Config.Password).AsString();
  if (!storedPassword.empty()) {
    try {
      FFaxClient.SetFaxClientPassword(KIVOLib::AnsiToUTF8(FEncryption->DecryptString(
          KIVOLib::UTF8ToAnsi(storedPassword), KIVOLib::UTF8ToAnsi(FFaxClient.FaxClientID()))));
    } catch (const std::exception& e) {
      throw Exception("Settings item \"Password\" of \"Main\" cannot be decrypted: " +
                      std::string(e.what()));
    }
  }

  TKIVODataList& comms = FindList(*FPersistedConfig, kComms.ConfigName);
  FFaxClient.SetDatabaseName(FindItem(comms, kComms.Database).AsString());
  KIVOLog().SendValue("Database", FFaxClient.DatabaseName());
  const bool encryption = FindItem(comms, kComms.Encryption).AsBoolean();
  const std::string passphrase = FindItem(comms, kComms.EncryptionPassphrase).AsString();

  std::string using_;
  if (FindItem(comms, kComms.HTTPBinEnabled).AsBoolean()) {
    FHTTPChannel->SetTargetURL(URLItem(comms, kComms.HTTPURL));
    FSelectedChannel = FHTTPChannel.get();
    using_ = "Using HTTP Bin";
  } else if (FindItem(comms, kComms.TCPEnabled).AsBoolean()) {
    FTCPChannel->SetHost(HostItem(comms, kComms.TCPHost));
    FTCPChannel->SetPort(PortItem(comms, kComms.TCPPort));
    FSelectedChannel = FTCPChannel.get();
    using_ = "Using TCP";
  } else if (FindItem(comms, kComms.SuperTCPEnabled).AsBoolean()) {
    FSuperTCPChannel->SetHost(HostItem(comms, kComms.TCPHost));
    FSuperTCPChannel->SetPort(PortItem(comms, kComms.TCPPort));
    FSelectedChannel = FSuperTCPChannel.get();
    using_ = "Using SuperTCP";
  } else {
    throw Exception(kNoChannelText);
  }
  AssignChannel(*FSelectedChannel, FBINMessage);
  SetupEncryption(FBINMessage, encryption, passphrase);
  KIVOLog().SendValue(using_, FSelectedChannel->Describe());
  // The SuperTCP channel keeps its connection standing, so that pushed events come and Break
  // Comms and the stop have a connection to drop.
  if (FSelectedChannel == FSuperTCPChannel.get()) FSuperTCPChannel->SetActive(true);

  FFaxClient.SetComputerName(KIVOLib::ComputerName());
  AssignServiceInterfaces();
}

void TServiceDataModule::AssignChannel(TROTransportChannel& Channel, TROBinMessage& Message) {
  FRemoteService = std::make_unique<TRORemoteService>(Message, Channel);
  FEvents->SetChannel(&Channel);
  FEvents->SetMessage(&Message);
}

void TServiceDataModule::SetupEncryption(TROBinMessage& /*Message*/, bool Enabled,
                                         const std::string& Passphrase) {
  if (!Enabled) return;
  KIVO_ASSERT(!Passphrase.empty(), kPassphraseText);
  FROAESEncryptionEnvelope.SetEnvelopeMarker(
      std::string(CommunicationEndpointIncludeSharedConsts.AESEnvelopeMarker));
  FROAESEncryptionEnvelope.SetPassword(Passphrase);
  // Every request and reply of every service and of the event receiver goes through the one
  // channel, so the envelope sits there.
  FSelectedChannel->SetEnvelope(&FROAESEncryptionEnvelope);
  FEncryptionEnabled = true;
}

void TServiceDataModule::AssignServiceInterfaces() {
  KIVO_TRACE("AssignServiceInterfaces");
  FFaxClientSvc = FRemoteService->As<IFaxClientSvc>();
  FFaxClientRegisterSvc = FRemoteService->As<IFaxClientRegisterSvc>();
  FAppUpdateSvc = FRemoteService->As<IClientUpdateSvc>();
  FUpdServerToClientFileTransferQueueSvc =
      FRemoteService->As<IUpdServerToClientFileTransferQueueSvc>();
  FTmpFileStorageSvc = FRemoteService->As<ITmpFileStorageSvc>();
  FServerToClientFileTransferQueueSvc = FRemoteService->As<IServerToClientFileTransferQueueSvc>();
  faxclient::TFaxClientRoadOptions road = FOptions.Road;
  if (road.StateDir.empty()) {
    const auto fromEnvironment = faxclient::TFaxClientRoadOptions::FromEnvironment(AppDirectory());
    road.StateDir = fromEnvironment.StateDir;
    road.MinFreeBytes = fromEnvironment.MinFreeBytes;
  }
  if (road.TempDir.empty()) road.TempDir = road.StateDir / "tmp";
  // A lost answer to CheckForOutgoing may have carried a fax; the server offers it again only
  // after a new registration.
  road.OnOfferLost = [this] { FNeedToRegister = true; };
  FRoad = std::make_unique<faxclient::TFaxClientRoad>(
      faxclient::TFaxClientServices{FFaxClientSvc, FServerToClientFileTransferQueueSvc,
                                    FTmpFileStorageSvc},
      *FDumbFax, FFaxClient.FaxClientID(), road);
}

void TServiceDataModule::TCPChannelLoginNeeded(TROTransportChannel& /*Sender*/,
                                               const std::exception& anException, bool& aRetry) {
  KIVO_TRACE("TCPChannelLoginNeeded");
  KIVOLog().SendException(anException);
  // Never a retry here: the refused call fails, and the next tick registers again (one
  // registration a tick at most). The channel would bound a retry too (kMaxLoginRetries).
  FNeedToRegister = true;
  aRetry = false;
}

std::unique_ptr<TROTransportChannel> TServiceDataModule::NewChannelLikeSelected(
    std::chrono::milliseconds Limit) const {
  std::unique_ptr<TROTransportChannel> channel;
  if (FSelectedChannel == FHTTPChannel.get()) {
    auto http = std::make_unique<TROHTTPChannel>();
    http->SetTargetURL(FHTTPChannel->TargetURL());
    http->SetTrustInvalidCA(FHTTPChannel->TrustInvalidCA());
    http->SetConnectTimeout(Limit);
    http->SetTimeout(Limit);
    channel = std::move(http);
  } else if (FSelectedChannel == FTCPChannel.get()) {
    auto tcp = std::make_unique<TROTCPChannel>();
    tcp->SetHost(FTCPChannel->Host());
    tcp->SetPort(FTCPChannel->Port());
    tcp->SetConnectTimeout(Limit);
    tcp->SetTimeout(Limit);
    channel = std::move(tcp);
  } else {
    auto superTCP = std::make_unique<TROSuperTCPChannel>();
    superTCP->SetHost(FSuperTCPChannel->Host());
    superTCP->SetPort(FSuperTCPChannel->Port());
    superTCP->SetConnectTimeout(Limit);
    superTCP->SetRequestTimeout(Limit);
    channel = std::move(superTCP);
  }
  channel->SetEnvelope(FSelectedChannel->Envelope());
  channel->SetMaxMessageSize(FSelectedChannel->MaxMessageSize());
  return channel;
}

void TServiceDataModule::UnregisterOnStop() {
  KIVO_TRACE("UnregisterOnStop");
  if (!FSelectedChannel) return;
  std::unique_ptr<TROTransportChannel> channel;
  try {
    channel = NewChannelLikeSelected(FOptions.UnregisterTimeout);
  } catch (const std::exception& e) {
    KIVOLog().SendException(e);
  }
  // Nothing may wait on the chosen channel any more (an event poll to a server that stopped
  // answering would hold the stop for the whole call limit).
  FSelectedChannel->Abort();
  if (!channel) return;
  // The message (and with it the client ID the server knows the session by) stays the same.
  FEvents->SetChannel(channel.get());
  TRORemoteService service(FBINMessage, *channel);
  FFaxClientSvc = service.As<IFaxClientSvc>();
  UnregisterClient();
  FEvents->Deactivate();
  FEvents->SetChannel(nullptr);
  FFaxClientSvc.reset();
}

void TServiceDataModule::DataModuleDestroy() {
  KIVO_TRACE("DataModuleDestroy");
  if (FMainThread) {
    // A tick waits at most StopWait; then the calls it is waiting on are cut off, which ends it.
    if (FMainThread->KillAndWait(static_cast<int>(FOptions.StopWait.count()))) {
      KIVOLog().SendWarning("The running tick did not end in time; aborting its server calls");
      if (FSelectedChannel) FSelectedChannel->Abort();
      FMainThread->KillAndWait(-1);
    }
    KIVOFreeTimerThread(FMainThread);
  }
  if (FMonitorCodeSiteConfigThread) {
    FMonitorCodeSiteConfigThread->Kill();
    KIVOFreeTimerThread(FMonitorCodeSiteConfigThread);
  }
  if (FFaxClientSvc) UnregisterOnStop();
  if (FEvents) FEvents->Deactivate();
  if (FSuperTCPChannel) FSuperTCPChannel->SetActive(false);
  FRoad.reset();
  FDumbFax.reset();
  FCompression.reset();
  FProfile.reset();
  FFaxClientSvc.reset();
  FFaxClientRegisterSvc.reset();
  FAppUpdateSvc.reset();
  FUpdServerToClientFileTransferQueueSvc.reset();
  FTmpFileStorageSvc.reset();
  FServerToClientFileTransferQueueSvc.reset();
  FRemoteService.reset();
  FPersistedConfig.reset();
  FEncryption.reset();
  FEvents.reset();
  FSelectedChannel = nullptr;
  FSuperTCPChannel.reset();
  FTCPChannel.reset();
  FHTTPChannel.reset();
}

}  // namespace kivo::faxclient
