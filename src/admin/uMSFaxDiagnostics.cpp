/*
 * Carries out the fax diagnostics dialog's actions. Each handler runs its action through Run,
 * which holds the busy state and turns a thrown error into the error box. Each action connects a
 * fresh server object through Connect, often trying the accounts level before the machine-wide
 * one. Findings are written with AddToOutput, which keeps the line and passes it to OnLineAdded.
 * TConnectedFaxService owns each server object and disconnects it when it goes out of scope, so no
 * connection outlives its action. StartOutputSection separates the results of successive actions
 * with a blank line.
 */
#include "admin/uMSFaxDiagnostics.h"

#include <fmt/format.h>

#include "foundation/uKIVOLogger.h"

namespace kivo::admin {

using namespace kivo::foundation;
using namespace kivo::platform;

// Takes ownership first, so the object is freed even when Disconnect throws. The error is only
// logged, because this runs while the pointer is being released.
void TDisconnectFaxService::operator()(IFaxService* Server) const {
  std::unique_ptr<IFaxService> owned(Server);
  try {
    if (owned->Connected()) owned->Disconnect();
  } catch (const std::exception& e) {
    KIVOLog().SendException("TfrmMSFaxDiagnostics.Disconnect", e);
  }
}

TfrmMSFaxDiagnostics::TfrmMSFaxDiagnostics(IAdminDialogs& Dialogs, IAdminBusy& Busy,
                                           TFaxServiceOptions Options)
    : FDialogs(Dialogs), FBusy(Busy), FOptions(std::move(Options)) {}

void TfrmMSFaxDiagnostics::AddToOutput(const std::string& Msg) {
  FOutput.push_back(Msg);
  if (OnLineAdded) OnLineAdded(Msg);
}

// Lines "a", "" and "b" give "a\n\nb"; no line feed follows the last line.
std::string TfrmMSFaxDiagnostics::OutputText() const {
  std::string text;
  for (std::size_t i = 0; i < FOutput.size(); ++i) {
    if (i > 0) text += '\n';
    text += FOutput[i];
  }
  return text;
}

// Adds a blank line only between sections, so the first action writes no leading blank line.
void TfrmMSFaxDiagnostics::StartOutputSection() {
  if (!FOutput.empty()) AddToOutput("");
}

TConnectedFaxService TfrmMSFaxDiagnostics::Connect(TFaxApiLevel Level) {
  try {
    // The created object goes into the owning pointer before Connect, so a failed Connect still
    // releases it through the deleter.
    TConnectedFaxService server(IFaxService::Create(Level, FOptions).release());
    server->Connect("");
    return server;
  } catch (const std::exception& e) {
    KIVOLog().SendException("TfrmMSFaxDiagnostics.Connect", e);
    return nullptr;
  }
}

TConnectedFaxService TfrmMSFaxDiagnostics::GetFaxServer() {
  return Connect(TFaxApiLevel::MachineWide);
}

TConnectedFaxService TfrmMSFaxDiagnostics::GetFaxServer2() {
  return Connect(TFaxApiLevel::Accounts);
}

// The busy scope lives inside the try, so it has already ended when the error box opens.
void TfrmMSFaxDiagnostics::Run(const std::function<void()>& Action) {
  try {
    TBusyScope busy(FBusy);
    Action();
  } catch (const std::exception& e) {
    ShowException(FDialogs, e);
  }
}

void TfrmMSFaxDiagnostics::bbnDetectServicesClick() {
  Run([this] { DetectServices(); });
}
void TfrmMSFaxDiagnostics::bbnActivtyCountsClick() {
  Run([this] { ActivityCounts(); });
}
void TfrmMSFaxDiagnostics::bbnListAllIncomingClick() {
  Run([this] { ListAll(TQueue::Incoming); });
}
void TfrmMSFaxDiagnostics::bbnListAllOutgoingClick() {
  Run([this] { ListAll(TQueue::Outgoing); });
}
void TfrmMSFaxDiagnostics::bbnPurgeOutgoingClick() {
  // The warning is asked before the window turns busy: a busy window takes no input.
  StartOutputSection();
  // Any answer but Yes cancels, including closing the box; the default button is No. The blank
  // section line written above stays even when the user declines.
  if (FDialogs.MessageDlg("Warning!", kPurgeWarning, TMsgDlgType::mtWarning, mbYes | mbNo,
                          TModalResult::mrNo) != TModalResult::mrYes)
    return;
  Run([this] { PurgeOutgoing(); });
}

void TfrmMSFaxDiagnostics::DetectServices() {
  KIVO_TRACE("TfrmMSFaxDiagnostics.bbnDetectServicesClick");
  StartOutputSection();
  AddToOutput("Checking for Vista or higher fax services...");
  // The temporary server is disconnected at the end of the condition. The machine-wide level is
  // tried only when the accounts level is not reached.
  if (GetFaxServer2()) {
    AddToOutput("Vista or higher fax services detected.");
    return;
  }
  AddToOutput("Vista or higher fax services not detected.");
  AddToOutput("Checking for XP/2003 fax services...");
  AddToOutput(GetFaxServer() ? "XP/2003 fax services detected."
                             : "XP/2003 fax services not detected.");
}

void TfrmMSFaxDiagnostics::WriteActivity(IFaxService& Server) {
  IFaxActivity& activity = Server.Activity();
  AddToOutput(fmt::format("IncomingMessages: {}", activity.IncomingMessages()));
  AddToOutput(fmt::format("OutgoingMessages: {}", activity.OutgoingMessages()));
  AddToOutput(fmt::format("QueuedMessages: {}", activity.QueuedMessages()));
}

void TfrmMSFaxDiagnostics::ActivityCounts() {
  KIVO_TRACE("TfrmMSFaxDiagnostics.bbnActivtyCountsClick");
  bool detected = false;
  if (auto server = GetFaxServer()) {
    detected = true;
    // Counters are refreshed before they are read. When both levels connect, both are reported,
    // and each is disconnected at the end of its own block.
    server->Activity().Refresh();
    AddToOutput("Checking via XP/2003 interface");
    WriteActivity(*server);
  }
  if (auto server = GetFaxServer2()) {
    detected = true;
    server->Activity().Refresh();
    AddToOutput("");
    AddToOutput("Checking via Vista or higher interface");
    WriteActivity(*server);
  }
  if (!detected) AddToOutput("No fax service detected.");
}

void TfrmMSFaxDiagnostics::ListAll(TQueue Queue) {
  KIVO_TRACE("TfrmMSFaxDiagnostics.ListAll");
  const bool incoming = Queue == TQueue::Incoming;
  const std::string total =
      incoming ? "Total number of incoming items: " : "Total number of outgoing items: ";
  // Picks the incoming or outgoing queue from a folder set, so the same counting serves both the
  // per-account and the machine-wide folders.
  auto jobsOf = [incoming](IFaxFolders& folders) {
    return incoming ? folders.IncomingQueue().GetJobs() : folders.OutgoingQueue().GetJobs();
  };
  StartOutputSection();
  AddToOutput(incoming ? "Checking incoming queues..." : "Checking outgoing queues...");
  if (auto server = GetFaxServer2()) {
    auto accounts = server->FaxAccountSet().GetAccounts();
    long sum = 0;
    bool complete = true;
    // The account collection is indexed from 1 to Count.
    for (int i = 1; i <= accounts->Count(); ++i) {
      IFaxAccount& account = accounts->Item(i);
      const std::string name = account.AccountName();
      // One unreadable account does not stop the listing. It is reported and turns the total into
      // a lower bound: 3 jobs from one account plus an unreadable one gives "at least 3".
      try {
        const int count = jobsOf(account.Folders())->Count();
        sum += count;
        AddToOutput(fmt::format("Count for account {}: {}", name, count));
      } catch (const std::exception& e) {
        complete = false;
        AddToOutput(fmt::format("Count for account {}: not readable ({})", name, e.what()));
      }
    }
    AddToOutput(total + (complete ? "" : "at least ") + std::to_string(sum));
  } else if (auto server = GetFaxServer()) {
    try {
      const int count = jobsOf(server->Folders())->Count();
      AddToOutput(total + std::to_string(count));
    } catch (const std::exception& e) {
      AddToOutput(total + fmt::format("not readable ({})", e.what()));
    }
  } else {
    AddToOutput("No fax service detected.");
  }
}

void TfrmMSFaxDiagnostics::PurgeQueue(IFaxOutgoingQueue& Queue, int& Purged) {
  // Works on a snapshot of the queue's jobs. If the snapshot cannot be read, that is reported and
  // the caller moves on to the next queue.
  std::unique_ptr<IFaxJobCollection> jobs;
  try {
    jobs = Queue.GetJobs();
  } catch (const std::exception& e) {
    AddToOutput(fmt::format("Outgoing queue not readable ({})", e.what()));
    return;
  }
  for (int i = 1; i <= jobs->Count(); ++i) {
    // Called once per job while cancelling.
    FBusy.KeepPainting();
    try {
      jobs->Item(i).Cancel();
      // Only successful cancels are counted; skipped jobs are not.
      ++Purged;
    } catch (const EFaxServiceError& e) {
      // Sent, failed or cancelled since the snapshot: nothing left to purge.
      if (e.Code() != EFaxServiceError::TCode::NotFound) throw;
      KIVOLog().SendException("TfrmMSFaxDiagnostics.PurgeQueue", e);
    }
  }
}

void TfrmMSFaxDiagnostics::PurgeOutgoing() {
  KIVO_TRACE("TfrmMSFaxDiagnostics.bbnPurgeOutgoingClick");
  int purged = 0;
  const auto writeCount = [&] { AddToOutput(fmt::format("Number of purged items: {}", purged)); };
  TConnectedFaxService server = GetFaxServer2();
  // Remembers which level answered: the accounts level purges each account's outgoing queue, the
  // machine-wide level its single queue.
  const bool accountsLevel = server != nullptr;
  if (!server) server = GetFaxServer();
  if (!server) {
    AddToOutput("No fax service detected.");
    return;
  }
  try {
    if (accountsLevel) {
      auto accounts = server->FaxAccountSet().GetAccounts();
      for (int i = 1; i <= accounts->Count(); ++i) {
        IFaxAccount& account = accounts->Item(i);
        AddToOutput("Purging outgoing queue for account: " + account.AccountName());
        PurgeQueue(account.Folders().OutgoingQueue(), purged);
      }
    } else {
      AddToOutput("Purging outgoing queue...");
      PurgeQueue(server->Folders().OutgoingQueue(), purged);
    }
  } catch (...) {
    writeCount();
    throw;
  }
  writeCount();
}

}  // namespace kivo::admin
