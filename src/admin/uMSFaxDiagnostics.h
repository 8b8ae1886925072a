#pragma once
// The fax service diagnostics dialog: tells which level of the fax service can be reached, shows
// its activity counters, counts the jobs of the incoming and outgoing queues (per fax account at
// the accounts level) and, after a warning, cancels every outgoing job. Findings are lines of
// text in the output box.
//
// Each action connects anew and disconnects when it ends. What cannot be read is said so in the
// output, never counted as 0: "Count for account <name>: not readable (<error>)", and "No fax
// service detected." in place of a total or count when no level connects. A job that is gone by
// the time the purge cancels it (sent or cancelled meanwhile) is skipped; the purge always ends
// with its count, also when a cancel fails.
//
// This is the dialog's logic; the dialog is a widget over it (src/admin/ui). The action handlers
// never throw: a failure is shown in the error box and the lines written so far stay.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "admin/uAdminUI.h"
#include "platform/IFaxService.h"

namespace kivo::admin {

// Disconnects a fax server object when it is released.
struct TDisconnectFaxService {
  void operator()(platform::IFaxService* Server) const;
};
using TConnectedFaxService = std::unique_ptr<platform::IFaxService, TDisconnectFaxService>;

class TfrmMSFaxDiagnostics {
 public:
  // Dialogs and Busy are borrowed and must outlive the dialog. Options name the fax service's
  // spool (empty: the default).
  TfrmMSFaxDiagnostics(IAdminDialogs& Dialogs, IAdminBusy& Busy,
                       platform::TFaxServiceOptions Options = {});

  // Appends one line to the output.
  void AddToOutput(const std::string& Msg);
  const std::vector<std::string>& Output() const { return FOutput; }
  // The output as the box shows it: the lines joined by line feeds.
  std::string OutputText() const;
  // Runs after each line added.
  std::function<void(const std::string&)> OnLineAdded;

  void bbnDetectServicesClick();
  void bbnActivtyCountsClick();
  void bbnListAllIncomingClick();
  void bbnListAllOutgoingClick();
  void bbnPurgeOutgoingClick();

  static constexpr const char* kPurgeWarning =
      "This will purge ALL outgoing faxes on this system.  There is NO undo for this operation.  "
      "ARE YOU SURE YOU WANT TO DO THIS?";

 private:
  enum class TQueue { Incoming, Outgoing };
  void StartOutputSection();
  // A connected server object of the machine-wide or the accounts level, or null.
  TConnectedFaxService GetFaxServer();
  TConnectedFaxService GetFaxServer2();
  TConnectedFaxService Connect(platform::TFaxApiLevel Level);
  void DetectServices();
  void ActivityCounts();
  void ListAll(TQueue Queue);
  void PurgeOutgoing();
  void PurgeQueue(platform::IFaxOutgoingQueue& Queue, int& Purged);
  void WriteActivity(platform::IFaxService& Server);
  void Run(const std::function<void()>& Action);

  IAdminDialogs& FDialogs;
  IAdminBusy& FBusy;
  platform::TFaxServiceOptions FOptions;
  std::vector<std::string> FOutput;
};

}  // namespace kivo::admin
