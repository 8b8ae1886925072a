#include "faxclient/uMainThread.h"

#include "faxclient/uServiceDataModule.h"
#include "foundation/uKIVOLogger.h"

TMainThread::TMainThread(TServiceDataModule& DataModule, std::uint32_t IntervalInMS)
    : TKIVOTimerThread(IntervalInMS, false, "TMainThread", false), FDataModule(DataModule) {}

void TMainThread::OnTimer() {
  KIVO_TRACE("OnTimer");
  try {
    if (WaitingForUpdater()) return;
    if (FDataModule.FNeedToRegister.load())
      RegistrationTick();
    else
      WorkingTick();
  } catch (const std::exception& e) {
    KIVOLog().SendException(e);
  } catch (...) {
    KIVOLog().SendError("OnTimer: an exception of an unknown class");
  }
}

void TMainThread::RegistrationTick() {
  // While the updater runs it may be about to stop this service: staging another update under
  // its feet is never right, so only the registration is tried.
  if (!FDataModule.UpdaterRunning() && FDataModule.CheckForAppUpdate()) {
    FHandedOverAt = std::chrono::steady_clock::now();
    return;
  }
  FDataModule.RegisterWithServer();
}

template <class Step>
void TMainThread::RunFaxStep(const char* Name, Step&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    KIVOLog().SendException(Name, e);
  }
}

void TMainThread::WorkingTick() {
  TServiceDataModule& dm = FDataModule;
  // A refusal for want of a session raises here and ends the tick; the flag is set by then.
  dm.StillAlive();
  // After each step: a session lost on the way makes the rest pointless until the next
  // registration.
  const auto sessionLost = [&] { return dm.FNeedToRegister.load(); };
  RunFaxStep("CheckForIncoming", [&] { dm.CheckForIncoming(); });
  if (sessionLost()) return;
  RunFaxStep("CheckOutgoingArchive", [&] { dm.CheckOutgoingArchive(); });
  if (sessionLost()) return;
  RunFaxStep("CheckOutgoingQueue", [&] { dm.CheckOutgoingQueue(); });
  if (sessionLost()) return;
  const bool busy = dm.FDumbFax->OutgoingInProgress();
  KIVOLog().SendValue("FDumbFax.OutgoingInProgress", busy);
  if (!busy) RunFaxStep("CheckForOutgoing", [&] { dm.CheckForOutgoing(); });
}

bool TMainThread::WaitingForUpdater() {
  if (!FHandedOverAt) return false;
  if (std::chrono::steady_clock::now() - *FHandedOverAt < FDataModule.FOptions.UpdaterHandOverLimit)
    return true;
  // The updater was to stop this service and start it again; it did neither. Going on beats a
  // client that never works again.
  KIVOLog().SendError(
      "The updater did not stop the fax client after the update was handed over; resuming work");
  FHandedOverAt.reset();
  FDataModule.FNeedToRegister = true;
  return false;
}
