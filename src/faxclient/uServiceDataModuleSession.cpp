// The controller's session with the server: registration, still-alive, events, update check.
#include <filesystem>

#include "faxclient/uServiceDataModule.h"
#include "foundation/KIVO.Processes.Lib.h"
#include "foundation/uFaxClientInclude.h"
#include "foundation/uKIVOAppUpdateInclude.h"
#include "foundation/uKIVOAppUpdateNames.h"
#include "foundation/uKIVODigest.h"
#include "foundation/uKIVOLogger.h"
#include "foundation/uKIVOServicesLib.h"

namespace kivo::faxclient {

using namespace kivo::transfer;
using namespace kivo::channels;
using namespace kivo::interfaces;
using namespace kivo::foundation;

namespace fs = std::filesystem;

namespace {

const std::vector<TROEventSinkRef>& Sinks() {
  static const std::vector<TROEventSinkRef> sinks = {
      {"FaxClientEvt", IFaxClientEvt::IID}, {"KIVOGeneralServerEvt", IKIVOGeneralServerEvt::IID}};
  return sinks;
}

void LogProfile(const TKIVOFaxClientProfile* p) {
  if (!p) {
    KIVOLog().SendValue("FaxClientProfile", "nil");
    return;
  }
  KIVOLog().SendFmt(TLogMsgType::Value,
                    "FaxClientProfile = StationID={} EnableSend={} EnableReceive={} "
                    "AnswerRings={} LocalPrefixes={} AllPrefixesLocal={} LocalAreaCode={} "
                    "DialPrefix={} IncomingUserID={} DialSecurityCode={} TenDigitDialing={}",
                    p->StationID(), p->EnableSend(), p->EnableReceive(), p->AnswerRings(),
                    p->LocalPrefixes(), p->AllPrefixesLocal(), p->LocalAreaCode(), p->DialPrefix(),
                    p->IncomingUserID(), p->DialSecurityCode(), p->TenDigitDialing());
}

}  // namespace

void TServiceDataModule::StillAlive() {
  KIVO_TRACE("StillAlive");
  FFaxClientSvc->StillAlive();
}

bool TServiceDataModule::RegisterWithServer() {
  KIVO_TRACE("RegisterWithServer");
  try {
    FProfile.reset();
    UnhookEvents();
    KIVOLog().Send("Registering client");
    // Cleared before the call, not after it: a ConfigurationChanged that arrives while the
    // registration runs must still lead to the next one.
    FNeedToRegister = false;
    FProfile = FFaxClientRegisterSvc->RegisterClient(&FFaxClient);
    LogProfile(FProfile.get());
    if (!FProfile) throw EFaxClientDeniedAccess(kClientDeniedText);
    KIVOLog().Send("Client accepted");
    if (!FEvents->Active()) HookEvents();
    return true;
  } catch (const std::exception& e) {
    KIVOLog().SendException(e);
    FProfile.reset();
    FNeedToRegister = true;
    return false;
  }
}

void TServiceDataModule::UnregisterClient() {
  KIVO_TRACE("UnregisterClient");
  UnhookEvents();
  try {
    FFaxClientSvc->UnregisterClient();
  } catch (const std::exception& e) {
    KIVOLog().SendException(e);
  }
}

void TServiceDataModule::HookEvents() {
  KIVO_TRACE("HookEvents");
  FEvents->SetChannel(FSelectedChannel);
  FEvents->RegisterEventHandlers(Sinks(), *this);
  FEvents->Activate();
}

void TServiceDataModule::UnhookEvents() {
  KIVO_TRACE("UnhookEvents");
  if (!FEvents->Active()) return;
  try {
    FEvents->Deactivate();
    FEvents->UnregisterEventHandlers(Sinks());
  } catch (const std::exception& e) {
    KIVOLog().SendException(e);
  }
  FEvents->SetChannel(nullptr);
}

bool TServiceDataModule::UpdaterLockHeld() const {
  // The lock every updater of this program folder takes, whatever its instance.
  return KIVOProcessesLib::IsAppRunning(foundation::UpdaterLockName(AppDirectory()));
}

std::optional<bool> TServiceDataModule::UpdaterRunning() {
  if (UpdaterLockHeld()) return true;
  try {
    const bool runs =
        KIVOServicesLib::IsLocalServiceRunning(std::string(FaxClientConsts.Updater.ServiceName));
    FRunningFailureLogged.clear();
    return runs;
  } catch (const std::exception& e) {
    // The service manager cannot tell (a systemctl cut off at its limit): that is no answer
    // that the updater has ended. The caller neither resumes nor starts another updater on it.
    if (FRunningFailureLogged != e.what()) {
      FRunningFailureLogged = e.what();
      KIVOLog().SendError(std::string("Cannot tell whether the updater runs: ") + e.what());
    }
    return std::nullopt;
  }
}

bool TServiceDataModule::UnfinishedUpdate(bool& Journal) {
  const fs::path app(AppDirectory());
  std::error_code ec;
  const fs::path staged = app / std::string(AppUpdateConsts.Client.TempUpdDirName);
  // A name that cannot be looked at counts as there (as the updater counts it): an unfinished
  // update is never taken for none.
  const auto look = foundation::LookForUnfinishedUpdate(AppDirectory());
  if (!look.Unknown.empty() && FLookFailureLogged != look.Unknown)
    KIVOLog().SendError(look.Unknown + "; taken as there");
  FLookFailureLogged = look.Unknown;
  Journal = look.Journal;
  const bool isStaged = look.Staged;
  if (!Journal && !isStaged) return false;
  bool heldBack = false;
  try {
    heldBack = HeldBack();
  } catch (const std::exception& e) {
    // Whether updates are held back cannot be told now: nothing is handed over and nothing is
    // removed; the client works, and the next tick looks again.
    if (FRecordFailureLogged != e.what()) {
      FRecordFailureLogged = e.what();
      KIVOLog().SendException("UnfinishedUpdate", e);
    }
    Journal = false;
    return false;
  }
  FRecordFailureLogged.clear();
  if (!heldBack) return true;
  // The refusal's end state is a client working on the old version, journal or not; the update
  // it brought back is removed, unless an updater is at work on it (or it was not seen).
  if (!Journal && isStaged && look.Unknown.empty() && !UpdaterLockHeld())
    fs::remove_all(staged, ec);
  Journal = false;
  return false;
}

bool TServiceDataModule::StartUpdaterToRecover() {
  const std::string updater(FaxClientConsts.Updater.ServiceName);
  KIVOLog().Send("An unfinished update was found; starting the updater to finish or undo it");
  try {
    KIVOServicesLib::StartLocalService(updater);
    return KIVOServicesLib::IsLocalServiceRunning(updater);
  } catch (const std::exception& e) {
    KIVOLog().SendException("StartUpdaterToRecover", e);
    return false;
  }
}

bool TServiceDataModule::HeldBack() {
  using TState = foundation::TRefusedUpdateRecordLook::TState;
  const auto found = foundation::LookAtRefusedUpdateRecord(AppDirectory());
  if (found.State == TState::None) return false;
  // Whether updates are held back cannot be told: the callers take no update and remove nothing.
  if (found.State == TState::Unreadable) throw platform::Exception(found.Why);
  if (found.State == TState::NotOwn) {
    if (FHoldLoggedFor != found.Why) {
      FHoldLoggedFor = found.Why;
      KIVOLog().SendError(found.Why + "; it is not the updater's record and holds no update back");
    }
    return false;
  }
  const bool record = found.State == TState::Record;
  const auto& r = found.Record;
  const auto hold = !record || r.Refusals >= foundation::kRefusalsForLongHold
                        ? FOptions.RefusedUpdateLongHold
                        : FOptions.RefusedUpdateHold;
  // Held from its time, and at the latest from the first time this client saw it: a record
  // stamped ahead of the clock (a clock set back since) holds no longer than the hold from now,
  // and one that cannot be used (damaged, over the limit) holds the long hold from then.
  const std::string key = record ? foundation::RecordTimeText(r.Time) + " " + r.Digest + " " +
                                       std::to_string(r.Refusals) + " " + r.Reason
                                 : found.Why;
  const auto seenNow = std::chrono::steady_clock::now();
  if (!FHoldSeen || FHoldSeen->first != key) FHoldSeen.emplace(key, seenNow);
  using Ms = std::chrono::milliseconds;
  Ms left = hold - std::chrono::duration_cast<Ms>(seenNow - FHoldSeen->second);
  if (record) {
    const auto age = std::chrono::duration_cast<Ms>(std::chrono::system_clock::now() - r.Time);
    // A record stamped more than the hold ahead holds nothing (docs/updater.md).
    if (age < -hold) return false;
    left = std::min(left, hold - age);
  }
  if (left <= Ms(0)) return false;
  // The updater refused or rolled back an update a short while ago: taking one again, this one
  // or any other the server offers, would stop and start the services again and again.
  if (FHoldLoggedFor != key) {
    FHoldLoggedFor = key;
    const std::string more =
        "no update is taken for " +
        std::to_string(std::chrono::duration_cast<std::chrono::minutes>(left).count()) +
        " more minute(s), or until " + foundation::kRefusedUpdateRecordName +
        " is removed; the fax client works on the installed version";
    KIVOLog().SendError(record
                            ? "The updater refused or rolled back an update (" + r.Reason +
                                  "; refusal " + std::to_string(r.Refusals) + " in a row); " + more
                            : found.Why + "; it counts as the long hold: " + more);
  }
  return true;
}

bool TServiceDataModule::CheckForAppUpdate() {
  KIVO_TRACE("CheckForAppUpdate");
  try {
    TKIVOAppUpdateHelper helper(FAppUpdateSvc, FUpdServerToClientFileTransferQueueSvc,
                                *FCompression, this);
    helper.SetAppDirectory(AppDirectory());
    const std::string manifest = AppDirectory() + std::string(AppUpdateConsts.Manifest.FileName);
    KIVOLog().SendValue("Manifest file", manifest);
    if (!fs::exists(manifest)) {
      KIVOLog().SendError("Manifest file not found.");
      return false;
    }
    // Nothing is downloaded while updates are held back after a refusal.
    if (HeldBack()) return false;
    if (!helper.UpdateToProduct(std::string(FaxClientConsts.Client.AppID), manifest, "", ""))
      return false;
    KIVOLog().Send("Starting updater service");
    const std::string updater(FaxClientConsts.Updater.ServiceName);
    KIVOServicesLib::StartLocalService(updater);
    // Only an updater that runs will stop this service and start it again; otherwise the
    // client registers and goes on working with the update left staged.
    if (!KIVOServicesLib::IsLocalServiceRunning(updater)) {
      KIVOLog().SendError("The updater service " + updater +
                          " could not be started; the update stays staged");
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    KIVOLog().SendException(e);
    return false;
  }
}

// ---- events (main thread)

void TServiceDataModule::SendFax(const TFax* /*Fax*/) {}

void TServiceDataModule::ConfigurationChanged() {
  KIVO_TRACE("ConfigurationChanged");
  FNeedToRegister = true;
}

void TServiceDataModule::ServerShutdownWarning(std::int32_t MinutesUntil) {
  KIVO_TRACE("ServerShutdownWarning");
  KIVOLog().SendValue("MinutesUntil", MinutesUntil);
}

void TServiceDataModule::ServerShutdownNow() {
  KIVO_TRACE("ServerShutdownNow");
  UnregisterClient();
  FNeedToRegister = true;
}

void TServiceDataModule::ServerShutdownCanceled() {
  KIVO_TRACE("ServerShutdownCanceled");
}

void TServiceDataModule::ServerShutdownInitiated() {
  KIVO_TRACE("ServerShutdownInitiated");
}

void TServiceDataModule::UpdateAvailable() {
  KIVO_TRACE("UpdateAvailable");
}

void TServiceDataModule::UpdateStatus(int Progress, const std::string& StatusMsg) {
  KIVO_TRACE("UpdateStatus");
  KIVOLog().SendValue("UpdateStatus Progress", Progress);
  KIVOLog().SendValue("UpdateStatus StatusMsg", StatusMsg);
}

void TServiceDataModule::BroadcastMessage(const std::string& Msg) {
  KIVO_TRACE("BroadcastMessage");
  KIVOLog().SendValue("Msg", Msg);
}

}  // namespace kivo::faxclient
