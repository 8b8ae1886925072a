#include "faxclient/uMainThread.h"

#include <algorithm>

#include "faxclient/uServiceDataModule.h"
#include "foundation/uKIVOLogger.h"
#include "transfer/uKIVOAppUpdateHelper.h"

namespace kivo::faxclient {

using namespace kivo::transfer;
using namespace kivo::foundation;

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
  // Whether it runs is asked of the service manager only while an update is under way; else its
  // lock tells.
  bool journal = false;
  const bool underWay = FDataModule.UnfinishedUpdate(journal);
  // A service manager that cannot tell counts as an updater at work: nothing is handed over.
  const bool updaterRuns =
      underWay ? FDataModule.UpdaterRunning().value_or(true) : FDataModule.UpdaterLockHeld();
  if (!updaterRuns && FDataModule.CheckForAppUpdate()) {
    FHandedOverAt = std::chrono::steady_clock::now();
    HandedOver("to apply the staged update");
    return;
  }
  FDataModule.RegisterWithServer();
}

void TMainThread::HandedOver(const char* What) {
  const auto minutes =
      std::chrono::duration_cast<std::chrono::minutes>(FDataModule.FOptions.UpdaterHandOverLimit)
          .count();
  KIVOLog().SendWarning(std::string("Handed over to the updater ") + What +
                        ": no fax work until the updater has ended (at most " +
                        std::to_string(minutes) + " minute(s))");
  FWaitLoggedAt = FHandedOverAt;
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
  // The steps look at the fax service one after another: one pass reads its configuration and
  // accounts and lists its outgoing queue once for all of them.
  const auto pass = dm.FDumbFax->Pass();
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

// The recovery rule: whoever finds an unfinished update while no updater runs starts the updater,
// which finishes or undoes it. Here that is the client, at its first tick after a start (a power
// cut, a crash) and at once when the updater it handed over to has ended without stopping it.
// Every wait here has an end in which the client works: it does no work while the updater it
// started runs, nor while an updater is at work on a journal (the folder may be half-replaced: an
// attempt left running after its supervisor was killed, an updater someone else started), each
// at most UpdaterHandOverLimit, after which it works beside that updater until it has ended; and
// for its first start after finding a journal. An updater that ended without finishing, or could
// not be started, is started again only after UpdaterRetryPause, and the client works meanwhile.
// A service manager that cannot tell whether the updater runs counts as an updater at work: the
// client neither resumes early nor starts another, within the same limit. An idle tick (nothing
// staged, no journal, no hand-over) asks no service manager: it looks at two names in the
// program folder.
bool TMainThread::WaitingForUpdater() {
  const auto now = std::chrono::steady_clock::now();
  const auto pause = FDataModule.FOptions.UpdaterRetryPause;
  if (!FUpdaterFilesChecked && (!FUpdaterFilesFailedAt || now - *FUpdaterFilesFailedAt >= pause)) {
    // An update of the updater killed half-way is undone first: the updater cannot be trusted to
    // recover its own half-replaced files, and the client hands nothing over to it before then.
    try {
      TKIVOAppUpdateHelper::RecoverUpdaterUpdate(FDataModule.AppDirectory());
      FUpdaterFilesChecked = true;
    } catch (const std::exception& e) {
      KIVOLog().SendException("RecoverUpdaterUpdate", e);
      FUpdaterFilesFailedAt = now;
      return false;
    }
  }
  if (!FUpdaterFilesChecked) return false;
  bool journal = false;
  const bool unfinished = FDataModule.UnfinishedUpdate(journal);
  if (!FHandedOverAt && !unfinished) {
    FRecoveryStarts = 0;
    FWaitedOut = false;
    FBesideLogged = false;
    return false;
  }
  const auto running = FDataModule.UpdaterRunning();
  const bool updaterRuns = running.value_or(true);
  const auto limit = FDataModule.FOptions.UpdaterHandOverLimit;
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(limit).count();
  if (!FHandedOverAt && updaterRuns && journal && !FWaitedOut) {
    // Not handed over by this client, yet an updater is at work on a journal (or whether one
    // is cannot be told): the folder may be half-replaced, so the client waits as after a
    // hand-over, within the same limit.
    FHandedOverAt = now;
    FWaitLoggedAt = now;
    KIVOLog().SendWarning(
        std::string(running ? "An updater is at work on an unfinished update (its journal is "
                              "there)"
                            : "An update is unfinished (its journal is there) and whether an "
                              "updater is at work on it cannot be told") +
        ": no fax work until the updater has ended (at most " + std::to_string(minutes) +
        " minute(s))");
    return true;
  }
  if (FHandedOverAt && updaterRuns) {
    if (now - *FHandedOverAt < limit) {
      // Said once a minute (a tenth of the limit, when that is shorter).
      const auto every =
          std::min<std::chrono::steady_clock::duration>(std::chrono::minutes(1), limit / 10);
      if (!FWaitLoggedAt || now - *FWaitLoggedAt >= every) {
        FWaitLoggedAt = now;
        const auto waited =
            std::chrono::duration_cast<std::chrono::seconds>(now - *FHandedOverAt).count();
        const auto left =
            std::chrono::duration_cast<std::chrono::seconds>(limit - (now - *FHandedOverAt))
                .count();
        KIVOLog().SendWarning("Waiting for the updater to end: " + std::to_string(waited) +
                              " s so far; fax work resumes when it has ended, at the latest in " +
                              std::to_string(left) + " s");
      }
      return true;
    }
    // The updater was to stop this service and start it again, or to end; it did neither (or
    // whether it did cannot be told). Going on beats a client that never works again: it works
    // beside that updater, and waits again only once no updater runs.
    KIVOLog().SendError(running
                            ? "The updater did not stop the fax client within " +
                                  std::to_string(minutes) + " minute(s); resuming work beside it"
                            : "Whether the updater has ended still cannot be told after " +
                                  std::to_string(minutes) + " minute(s); resuming work");
    FHandedOverAt.reset();
    FWaitLoggedAt.reset();
    FWaitedOut = true;
    FBesideLogged = true;
    FDataModule.FNeedToRegister = true;
    return false;
  }
  if (updaterRuns) {
    // It restarts services itself; nothing to recover meanwhile. A staged update alone (the
    // supervisor's pause between attempts) does not stop the fax work.
    if (!FBesideLogged) {
      FBesideLogged = true;
      KIVOLog().SendWarning(
          running ? "An updater is at work on the staged update; the fax client works until it "
                    "stops the client"
                  : "Whether an updater is at work on the staged update cannot be told; the fax "
                    "client works and starts none");
    }
    return false;
  }
  FWaitedOut = false;
  FBesideLogged = false;
  if (FHandedOverAt) {
    FHandedOverAt.reset();
    FWaitLoggedAt.reset();
    FDataModule.FNeedToRegister = true;
    if (!unfinished) {
      KIVOLog().SendError("The updater ended without restarting the fax client; resuming work");
      FRecoveryStarts = 0;
      return false;
    }
    KIVOLog().SendError("The updater ended before it finished the update");
    // Once at once (it was killed, say); an updater that again ends without finishing is not
    // started in a loop: the client works for a pause first.
    if (FRecoveryStarts > 0) {
      FRecoveryFailedAt = now;
      KIVOLog().SendWarning(
          "The fax client resumes its work and starts the updater again in " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(pause).count()) + " s");
    }
  }
  if (!unfinished) return false;
  if (FRecoveryFailedAt && now - *FRecoveryFailedAt < pause) return false;
  if (FDataModule.StartUpdaterToRecover()) {
    ++FRecoveryStarts;
    FRecoveryFailedAt.reset();
    FHandedOverAt = now;
    HandedOver(journal ? "to finish or undo the interrupted update" : "to apply the staged update");
    return true;
  }
  FRecoveryFailedAt = now;
  KIVOLog().SendError(journal
                          ? "The updater could not be started to finish an interrupted update; "
                            "the fax client works on and tries again later"
                          : "The updater service could not be started; the update stays staged");
  return false;
}

}  // namespace kivo::faxclient
