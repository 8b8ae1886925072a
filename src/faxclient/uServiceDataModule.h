#pragma once
// The controller of the fax client service: owns the connection to the server (one binary message,
// three transport channels of which one is chosen at load, the six remote services, the event
// receiver and the AES envelope), the fax engine, the settings, the compression facade, the string
// encryption, the client identity and the profile the server answered, and the two worker threads
// (the main timer thread, uMainThread.h, and the logging-settings monitor).
//
// Life: the constructor runs the whole creation (settings read, channel chosen, proxies bound,
// threads started); a failure on the way frees what was made and raises, so no controller exists
// half made. The destructor stops the main timer thread (waiting for its tick, aborting calls in
// flight after StopWait), stops the monitor, unregisters from the server and frees the rest.
//
// Threads (docs/faxclient.md, "Threads"):
//  - the main timer thread runs every tick, the fax legs and the registration; FProfile, the
//    proxies, FDumbFax and FCompression are used from there;
//  - the process's main thread runs creation, destruction, the server's events (through the event
//    receiver's synchronizer) and the test window's handlers;
//  - FNeedToRegister is the one flag both write; it is atomic.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "channels/uROAESEncryptionEnvelope.h"
#include "channels/uROEventReceiver.h"
#include "channels/uROHTTPChannel.h"
#include "channels/uROSuperTCPChannel.h"
#include "channels/uROTCPChannel.h"
#include "faxclient/uFaxClientRoad.h"
#include "faxconfig/uFaxClientPersistedConfig.h"
#include "faxconfig/uMonitorCodeSiteConfigThread.h"
#include "faxengine/uKIVOFaxSharedTypes.h"
#include "faxengine/uKIVOMSFaxMain.h"
#include "foundation/uKIVOAppUpdateNames.h"
#include "foundation/uKIVOCompression.h"
#include "foundation/uKIVOEncryption.h"
#include "foundation/uKIVORefusedUpdateRecord.h"
#include "interfaces/CVSvrCoreAliases_Intf.h"
#include "interfaces/CVSvrDocMan_Intf.h"
#include "interfaces/KIVOServerFaxClientLib_Intf.h"
#include "interfaces/KIVOServerSharedLib_Intf.h"
#include "platform/Exception.h"
#include "platform/IFaxService.h"
#include "remoting/uROBinMessage.h"
#include "remoting/uROProxy.h"
#include "transfer/uKIVOAppUpdateHelper.h"

namespace kivo::faxclient {

class TMainThread;

// The server refused the registration ("Client denied").
class EFaxClientDeniedAccess : public platform::Exception {
 public:
  using Exception::Exception;
};

// What the program (or a test) hands the controller. Every default is the deployed value.
struct TServiceDataModuleOptions {
  // Logged as "Running as a service?".
  bool IsService = true;
  // "SETTINGS.XML"; empty: TFaxClientPersistedConfig::PersistedConfigFilePath().
  std::string SettingsFilePath;
  // The program folder (with or without a trailing "/"): "manifest.xml" and the update staging
  // folder; empty: KIVOLib::AppDirectory(), taken when the controller is made.
  std::string AppDirectory;
  // The fax service the engine connects to (spool folder).
  platform::TFaxServiceOptions FaxService;
  // Runs a call on the process's main thread (TServiceHost::Queue, or Qt's loop); events are
  // handled there. Required: without it events would run on the receiver's or the SuperTCP
  // channel's own thread, where a handler's server call (ServerShutdownNow) cannot complete.
  channels::TROMainThreadQueue MainThreadQueue;
  std::uint32_t TickIntervalMs = 1000;
  std::uint32_t MonitorIntervalMs = 5000;
  // How often events are polled over HTTP and TCP.
  std::chrono::milliseconds EventInterval{13000};
  // Limit of one call on every channel.
  std::chrono::milliseconds CallTimeout{600000};
  // How long the stop waits for a running tick before it aborts the calls in flight, and the
  // limit of the stop's own calls (unhooking the events, UnregisterClient), so that a server that
  // stopped answering cannot hold the stop beyond the service manager's limit (30 s here, 90 s
  // under systemd).
  std::chrono::milliseconds StopWait{5000};
  std::chrono::milliseconds UnregisterTimeout{5000};
  // After a hand-over to the updater: how long the client waits to be stopped by it before it
  // resumes its work.
  std::chrono::milliseconds UpdaterHandOverLimit{std::chrono::minutes(10)};
  // After an updater that ended without finishing an update (or could not be started): how long
  // the client works before it starts the updater again. (The updater counts its own attempts
  // and refuses an update that keeps failing: docs/updater.md.)
  std::chrono::milliseconds UpdaterRetryPause{std::chrono::minutes(1)};
  // After the updater rolled back or refused an update, how long no update is taken at all
  // (whatever the server offers, nothing is downloaded or handed over, and an update journal the
  // refusal left is not handed over either): RefusedUpdateHold, and RefusedUpdateLongHold after
  // kRefusalsForLongHold refusals in a row, or until a person removes "$APPUPDATE$.refused".
  std::chrono::milliseconds RefusedUpdateHold{foundation::kRefusedUpdateHold};
  std::chrono::milliseconds RefusedUpdateLongHold{foundation::kRefusedUpdateLongHold};
  // The fax legs' folders and limits (docs/faxlegs.md). With StateDir empty the controller takes
  // $CVFAX_CLIENT_STATE_DIR, else the folder "state" in the program folder, and MinFreeBytes from
  // $CVFAX_CLIENT_MIN_FREE_BYTES.
  faxclient::TFaxClientRoadOptions Road;
};

class TServiceDataModule final : public interfaces::IFaxClientEvt,
                                 public interfaces::IKIVOGeneralServerEvt,
                                 public faxengine::IKIVOFaxStatusCallback,
                                 public transfer::IKIVOAppUpdateHelperCallback {
 public:
  explicit TServiceDataModule(TServiceDataModuleOptions Options = {});
  ~TServiceDataModule() override;
  TServiceDataModule(const TServiceDataModule&) = delete;
  TServiceDataModule& operator=(const TServiceDataModule&) = delete;

  // ---- session (main timer thread; StillAlive also from tests)
  void StillAlive();

  // ---- server events, sink "FaxClientEvt" (main thread)
  void SendFax(const interfaces::TFax* Fax) override;
  void ConfigurationChanged() override;
  // ---- sink "KIVOGeneralServerEvt" (main thread)
  void ServerShutdownWarning(std::int32_t MinutesUntil) override;
  void ServerShutdownNow() override;
  void ServerShutdownCanceled() override;
  void ServerShutdownInitiated() override;

  // ---- IKIVOAppUpdateHelperCallback (main timer thread, during the update check)
  void UpdateAvailable() override;
  void UpdateStatus(int Progress, const std::string& StatusMsg) override;
  void BroadcastMessage(const std::string& Msg);

  // ---- IKIVOFaxStatusCallback (uServiceDataModuleFax.cpp)
  void FaxException(const std::string& Msg) override;
  void FaxStatus(int Page, int Bytes, int StatusCode, const std::string& Msg) override;
  void FaxSendFax(const std::string& FaxID, int ErrorCode, const std::string& ErrorMsg,
                  bool Successful) override;
  void FaxReceivedFax(platform::TMemoryStream* TIFStream, const std::string& RemoteID,
                      int ErrorCode, const std::string& ErrorMsg, int Pages) override;
  void FaxProgress(int StatusCode, const std::string& StatusMsg, int Page, int Bytes,
                   bool Sending) override;
  void FaxGotRemoteID(const std::string& RemoteID) override;
  void FaxGotSessionParams(int BitRate, int VerticalResolution) override;
  void FaxNewFaxInIncomingQueue() override;

  // ---- fax legs called from outside the tick (uServiceDataModuleFax.cpp)
  // Turns a stored number into the digits to dial for the client's location (the dial prefix is
  // the caller's); False when the number is not valid.
  bool ProcessNumberToDial(const std::string& LocalAreaCode, const std::string& LocalPrefixes,
                           const std::string& DialSecurityCode, bool AllPrefixesLocal,
                           bool TenDigitDialing, std::string& NumToDial);
  // The test window's "Test Receive" (main thread).
  void ReceiveFaxFromFile(const std::string& FileName, const std::string& RemoteID);

  // ---- for the test window and tests
  // The channel in use (the one of "HTTP", "TCP", "SuperTCP" chosen at load).
  channels::TROTransportChannel& SelectedChannel() const { return *FSelectedChannel; }
  std::string SelectedChannelName() const;
  channels::TROSuperTCPChannel& SuperTCPChannel() const { return *FSuperTCPChannel; }
  channels::TROEventReceiver& Events() const { return *FEvents; }
  const channels::TROAESEncryptionEnvelope& Envelope() const { return FROAESEncryptionEnvelope; }
  bool EncryptionEnabled() const { return FEncryptionEnabled; }
  const interfaces::TKIVOFaxClient& FaxClient() const { return FFaxClient; }
  const TServiceDataModuleOptions& Options() const { return FOptions; }
  bool NeedToRegister() const { return FNeedToRegister.load(); }
  // The program folder with a trailing "/".
  std::string AppDirectory() const;

  static constexpr const char* kClientDeniedText = "Client denied";
  static constexpr const char* kNoChannelText = "No channel selected!";
  static constexpr const char* kPassphraseText =
      "Encryption Passphrase cannot be blank if encryption is enabled!";

 private:
  friend class TMainThread;

  // ---- creation and destruction (uServiceDataModule.cpp)
  void DataModuleCreate();
  void DataModuleDestroy();
  void SetupLogging();
  void LoadConfig();
  void AssignChannel(channels::TROTransportChannel& Channel, remoting::TROBinMessage& Message);
  void SetupEncryption(remoting::TROBinMessage& Message, bool Enabled,
                       const std::string& Passphrase);
  void AssignServiceInterfaces();
  // The login-needed handler of the three channels: a refused call arms a registration.
  void TCPChannelLoginNeeded(channels::TROTransportChannel& Sender,
                             const std::exception& anException, bool& aRetry);
  // A new channel to the same endpoint as the chosen one, with the same envelope and the limit
  // given on every call.
  std::unique_ptr<channels::TROTransportChannel> NewChannelLikeSelected(
      std::chrono::milliseconds Limit) const;
  // The stop's unregistration: over a channel of its own with UnregisterTimeout, the chosen
  // channel's calls cut off first; every error ignored.
  void UnregisterOnStop();

  // ---- session (uServiceDataModuleSession.cpp)
  bool RegisterWithServer();
  void UnregisterClient();
  void HookEvents();
  void UnhookEvents();
  // True when an update was staged and the updater runs: the client hands over.
  bool CheckForAppUpdate();
  // Whether an updater holds its single-instance lock: asks no service manager.
  bool UpdaterLockHeld() const;
  // The lock, or else the service manager's view: asked only while an update is under way.
  // Nothing when the service manager cannot tell (its failure is logged once): no answer that
  // the updater has ended.
  std::optional<bool> UpdaterRunning();
  std::string FRunningFailureLogged;
  // An update the updater has not finished: its journal, or a staged update. The journal means
  // the program folder may be half-replaced. Neither counts while updates are held back after a
  // refusal (a staged one is removed, unless an updater runs): the client works on the old
  // version meanwhile. A refused-update record that cannot be read counts as neither: nothing is
  // handed over or removed until it can be read (logged once). A journal or staged folder that
  // cannot be looked at counts as there (logged once).
  bool UnfinishedUpdate(bool& Journal);
  std::string FLookFailureLogged;
  // Starts the updater to finish or undo an unfinished update; True when it runs.
  bool StartUpdaterToRecover();
  // Whether updates are held back after the updater's last refusal (said in the log once per
  // refusal). Raises when the record is there but cannot be read.
  bool HeldBack();
  // The record (or what stands in its place) last said in the log, and the first sight of the
  // record at hand, from which no hold lasts longer than its own length.
  std::string FHoldLoggedFor;
  std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> FHoldSeen;
  // The last failure to read the refused-update record that was logged: logged once, not at
  // every tick.
  std::string FRecordFailureLogged;

  // ---- fax legs run by the tick (uServiceDataModuleFax.cpp)
  void CheckForOutgoing();
  void CheckOutgoingArchive();
  void CheckOutgoingQueue();
  void CheckForIncoming();

  TServiceDataModuleOptions FOptions;

  // Components, in creation order.
  std::unique_ptr<channels::TROEventReceiver> FEvents;
  remoting::TROBinMessage FBINMessage;
  std::unique_ptr<channels::TROHTTPChannel> FHTTPChannel;
  std::unique_ptr<channels::TROTCPChannel> FTCPChannel;
  std::unique_ptr<channels::TROSuperTCPChannel> FSuperTCPChannel;
  std::unique_ptr<remoting::TRORemoteService> FRemoteService;  // the six services share one binding
  channels::TROAESEncryptionEnvelope FROAESEncryptionEnvelope;
  bool FEncryptionEnabled = false;

  std::unique_ptr<TMainThread> FMainThread;
  std::unique_ptr<faxconfig::TMonitorCodeSiteConfigThread> FMonitorCodeSiteConfigThread;
  channels::TROTransportChannel* FSelectedChannel = nullptr;  // one of the three channels
  std::unique_ptr<foundation::IKIVOEncryption> FEncryption;
  std::unique_ptr<foundation::TKIVOCompression> FCompression;
  std::unique_ptr<faxconfig::TFaxClientPersistedConfig> FPersistedConfig;
  std::unique_ptr<faxengine::TdatKIVOMSFaxMain> FDumbFax;
  std::shared_ptr<interfaces::IFaxClientRegisterSvc> FFaxClientRegisterSvc;
  std::shared_ptr<interfaces::IClientUpdateSvc> FAppUpdateSvc;
  std::shared_ptr<interfaces::IUpdServerToClientFileTransferQueueSvc>
      FUpdServerToClientFileTransferQueueSvc;
  interfaces::TKIVOFaxClient FFaxClient;
  std::shared_ptr<interfaces::ITmpFileStorageSvc> FTmpFileStorageSvc;
  std::shared_ptr<interfaces::IFaxClientSvc> FFaxClientSvc;
  std::shared_ptr<interfaces::IServerToClientFileTransferQueueSvc>
      FServerToClientFileTransferQueueSvc;
  // The profile of the last successful registration; null before it and after a failed one.
  // Written only by a registration tick, so the fax legs see one profile for a whole tick.
  std::unique_ptr<interfaces::TKIVOFaxClientProfile> FProfile;
  // The fax legs with their journal; made once the proxies are bound (uServiceDataModuleFax.cpp).
  std::unique_ptr<faxclient::TFaxClientRoad> FRoad;
  std::atomic<bool> FNeedToRegister{false};
};

// The one controller of the process (set by the program's start-up; null otherwise).
extern TServiceDataModule* ServiceDataModule;

}  // namespace kivo::faxclient
