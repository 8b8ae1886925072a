/*
 * Connects to the fax service as the engine's bridge to its owner: the accounts level is tried
 * first, with the machine-wide level as fallback. SendFax prepares a TIFF and submits it; the
 * Check methods walk the outgoing queue and the incoming and outgoing archives, report each fax to
 * IKIVOFaxStatusCallback, and then delete, cancel or (on EKIVOFaxLeaveInPlace) leave it.
 * FFaxServer owns the service; FFaxServer2 is a non-owning alias that is set only at the accounts
 * level and decides whether walks go per account. Service events are passed on to the owner as
 * progress or a new-fax signal.
 */
#include "faxengine/uKIVOMSFaxMain.h"

#include <functional>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "foundation/KIVO.TempFile.Lib.h"
#include "foundation/uKIVOLogger.h"

namespace kivo::faxengine {

using namespace kivo::foundation;
using namespace kivo::platform;

namespace fs = std::filesystem;

namespace {

// Events the engine asks for: incoming queue, outgoing queue, incoming archive, incoming call.
constexpr std::uint32_t kServerEvents =
    fsetIN_QUEUE | fsetOUT_QUEUE | fsetIN_ARCHIVE | fsetINCOMING_CALL;
// Fails the build if the combined flags ever change value.
static_assert(kServerEvents == 547);
// The count passed to each GetMessages call.
constexpr int kPrefetchSize = 100;

// The message whose fax the owner is being told of on this thread.
thread_local const std::string* tIncomingMessageID = nullptr;

// Keeps a 64-bit size within int: 5,000,000,000 becomes 2,147,483,647 and -3 becomes 0.
int ClampToInt(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, 0, std::numeric_limits<int>::max()));
}

}  // namespace

// The options are copied into the connector, so the caller's object need not outlive construction.
TdatKIVOMSFaxMain::TdatKIVOMSFaxMain(IKIVOFaxStatusCallback& Callback,
                                     const TFaxServiceOptions& options)
    : TdatKIVOMSFaxMain(
          Callback, [options](TFaxApiLevel level) { return IFaxService::Create(level, options); }) {
}

TdatKIVOMSFaxMain::TdatKIVOMSFaxMain(IKIVOFaxStatusCallback& Callback,
                                     TKIVOFaxServiceConnector connector)
    : FaxStatusCallback(Callback) {
  DataModuleCreate(connector);
}

TdatKIVOMSFaxMain::~TdatKIVOMSFaxMain() {
  DataModuleDestroy();
}

void TdatKIVOMSFaxMain::DataModuleCreate(const TKIVOFaxServiceConnector& connector) {
  KIVO_TRACE("DataModuleCreate");
  try {
    // A failure anywhere in creating, wiring or connecting at this level falls back below.
    auto server2 = connector(TFaxApiLevel::Accounts);
    server2->SetEventSink(this);
    server2->Connect("");
    KIVOLog().Send("Using Vista or higher fax services");
    FFaxServer = std::move(server2);
    // Set only after Connect succeeded, so a server that failed to connect is never kept.
    FFaxServer2 = FFaxServer.get();
  } catch (const std::exception&) {
    // No accounts level here: the machine-wide level below is the answer, not an error.
    FFaxServer.reset();
    FFaxServer2 = nullptr;
  }
  if (!FFaxServer2) {
    // A failure at this level is not caught and leaves the constructor with the exception.
    auto server = connector(TFaxApiLevel::MachineWide);
    server->SetEventSink(this);
    server->Connect("");
    KIVOLog().Send("Using XP/2003 fax services");
    FFaxServer = std::move(server);
  }
  // Events are requested only after either connection succeeded.
  FFaxServer->ListenToServerEvents(kServerEvents);
  // The service never redials: a failed fax is reported and cancelled instead.
  IFaxOutgoingQueue& queue = FFaxServer->Folders().OutgoingQueue();
  queue.SetRetries(0);
  queue.Save();
}

void TdatKIVOMSFaxMain::DataModuleDestroy() {
  KIVO_TRACE("DataModuleDestroy");
  // Does nothing if construction never got a server.
  if (!FFaxServer) return;
  try {
    FFaxServer->Disconnect();
  } catch (const std::exception& e) {
    KIVOLog().SendException(e);
  }
  // The alias is cleared before the server it points into is destroyed.
  FFaxServer2 = nullptr;
  FFaxServer.reset();
}

// Unknown codes give an empty string, so a failure text can end in ": ".
std::string TdatKIVOMSFaxMain::ExtendedStatusText(int Code) {
  switch (Code) {
    case fjesDISCONNECTED:
      return "Disconnected";
    case fjesDIALING:
      return "Dialing";
    case fjesTRANSMITTING:
      return "Transmitting";
    case fjesANSWERED:
      return "Answered";
    case fjesRECEIVING:
      return "Receiving";
    case fjesLINE_UNAVAILABLE:
      return "Line unavailable";
    case fjesBUSY:
      return "Busy";
    case fjesNO_ANSWER:
      return "No answer";
    case fjesBAD_ADDRESS:
      return "Bad address";
    case fjesNO_DIAL_TONE:
      return "No dial tone";
    case fjesFATAL_ERROR:
      return "Fatal error";
    case fjesPARTIALLY_RECEIVED:
      return "Partially received";
    case fjesCALL_ABORTED:
      return "Call aborted";
    default:
      return {};
  }
}

std::string TdatKIVOMSFaxMain::JobStatusText(std::uint32_t Status) {
  switch (Status) {
    case fjsFAILED:
      return "Failed";
    case fjsNOLINE:
      return "No Line";
    case fjsRETRIES_EXCEEDED:
      return "Retries Exceeded";
    case fjsCANCELED:
      return "Cancelled";
    case fjsCANCELING:
      return "Cancelling";
    default:
      // Codes other than the listed ones show "In progress..." when the in-progress bit is set,
      // otherwise nothing.
      return (Status & fjsINPROGRESS) ? "In progress..." : "";
  }
}

bool TdatKIVOMSFaxMain::OutgoingInProgress() {
  IFaxActivity& activity = FFaxServer->Activity();
  // Refreshes first, so the counts are read fresh.
  activity.Refresh();
  return activity.OutgoingMessages() > 0 || activity.QueuedMessages() > 0;
}

bool TdatKIVOMSFaxMain::SendFax(const std::string& UserData, const fs::path& FileName,
                                const std::string& PhoneNumber, const std::string& StationID) {
  KIVO_TRACE("SendFax");
  KIVOLog().SendValue("Loading file into TIFFHandler", FileName.string());
  // Thumbnails are dropped and the pages reworked in one pass; the file is replaced only when the
  // whole rework succeeded.
  TKIVOFaxSendPrep prep = TKIVOFaxImage::PrepareForSending(FileName, ImageLimits);
  // Nothing is submitted when preparing left no pages; the caller gets false rather than an
  // exception.
  if (prep.PagesOut == 0) {
    KIVOLog().SendWarning("No page to send: nothing submitted");
    return false;
  }
  KIVOLog().Send("Creating FaxDoc");
  TFaxDocument doc;
  doc.Body = FileName;
  // This name is what the queue and archive walks later report to FaxSendFax as FaxID.
  doc.DocumentName = UserData;
  doc.Priority = 1;
  KIVOLog().SendValue("Phone number", PhoneNumber);
  doc.Recipients.push_back({PhoneNumber, ""});
  doc.CoverPageType = 0;
  doc.Sender.Name = "";
  doc.Sender.TSID = StationID;
  KIVOLog().Send("Submitting fax to Fax Server");
  try {
    FFaxServer->ConnectedSubmit(doc);
  } catch (const std::exception& e) {
    KIVOLog().SendException(e);
    // A failed submission is logged and still reaches the caller.
    throw;
  }
  KIVOLog().Send("Successfully submitted fax to Fax Server");
  return true;
}

void TdatKIVOMSFaxMain::CheckIncomingQueue() {
  KIVO_TRACE("CheckIncomingQueue");
  // Account walks pass empty texts, so OpenMessages logs no step for them.
  WalkArchives([](IFaxFolders& folders) -> IFaxArchive& { return folders.IncomingArchive(); },
               {{}, {}},
               {"FFaxServer.Folders.IncomingArchive.Refresh",
                "FFaxServer.Folders.IncomingArchive.GetMessages(100)"},
               [this](IFaxMessageIterator& msgs) { ProcessIncomingMsgs(msgs); });
}

void TdatKIVOMSFaxMain::ProcessIncomingMsgs(IFaxMessageIterator& Msgs) {
  KIVO_TRACE("ProcessMsgs");
  while (!Msgs.AtEOF()) {
    KIVOLog().Send("Getting Msgs.Message");
    auto msg = Msgs.Message();
    // Only EKIVOFaxLeaveInPlace is handled here; any other exception from the message ends the
    // walk.
    try {
      ProcessIncomingMsg(*msg);
    } catch (const EKIVOFaxLeaveInPlace& e) {
      KIVOLog().SendException("Left in the archive", e);
    }
    KIVOLog().Send("Msgs.MoveNext");
    // The iterator moves on whether the message was deleted or left.
    Msgs.MoveNext();
  }
}

void TdatKIVOMSFaxMain::CheckOutgoingArchive() {
  KIVO_TRACE("CheckOutgoingArchive");
  WalkArchives([](IFaxFolders& folders) -> IFaxArchive& { return folders.OutgoingArchive(); },
               {"Accounts[i].Folders.OutgoingArchive.Refresh",
                "Accounts[i].Folders.OutgoingArchive.GetMessages(100)"},
               {"FFaxServer.Folders.OutgoingArchive.Refresh",
                "FFaxServer.Folders.OutgoingArchive.GetMessages(100)"},
               [this](IFaxMessageIterator& msgs) { ProcessOutgoingMsgs(msgs); });
}

// At the accounts level every account's archive is walked (1-based), otherwise the server's single
// archive; an archive that cannot be opened is skipped.
void TdatKIVOMSFaxMain::WalkArchives(const TArchiveOf& ArchiveOf, const TWalkTexts& AccountTexts,
                                     const TWalkTexts& ServerTexts, const TMessagesWalk& Walk) {
  if (FFaxServer2) {
    auto accounts = FFaxServer2->FaxAccountSet().GetAccounts();
    const int count = accounts->Count();
    for (int i = 1; i <= count; ++i) {
      IFaxAccount& account = accounts->Item(i);
      KIVOLog().SendValue("Checking account", account.AccountName());
      if (auto msgs = OpenMessages([&]() -> IFaxArchive& { return ArchiveOf(account.Folders()); },
                                   AccountTexts))
        Walk(*msgs);
    }
  } else if (auto msgs = OpenMessages(
                 [&]() -> IFaxArchive& { return ArchiveOf(FFaxServer->Folders()); }, ServerTexts)) {
    Walk(*msgs);
  }
}

std::unique_ptr<IFaxMessageIterator> TdatKIVOMSFaxMain::OpenMessages(
    const std::function<IFaxArchive&()>& Archive, const TWalkTexts& Texts) {
  // An archive that cannot be walked now is logged and left for the next tick.
  try {
    IFaxArchive& archive = Archive();
    if (!Texts.Refresh.empty()) KIVOLog().Send(Texts.Refresh);
    archive.Refresh();
    if (!Texts.GetMessages.empty()) KIVOLog().Send(Texts.GetMessages);
    auto msgs = archive.GetMessages(kPrefetchSize);
    KIVOLog().Send("FaxMsgs.MoveFirst");
    // Rewound here, so every walk starts at the first message.
    msgs->MoveFirst();
    return msgs;
  } catch (const std::exception& e) {
    KIVOLog().SendException("Trapped exception", e);
    return nullptr;
  }
}

void TdatKIVOMSFaxMain::ProcessOutgoingMsgs(IFaxMessageIterator& Msgs) {
  KIVO_TRACE("ProcessMsgs");
  while (!Msgs.AtEOF()) {
    auto msg = Msgs.Message();
    const std::string documentName = msg->DocumentName();
    KIVOLog().SendValue("Msg.DocumentName", documentName);
    try {
      // Every message in the outgoing archive is reported as sent. It is deleted only after the
      // owner returned, so a leave-in-place keeps it for the next walk.
      FaxStatusCallback.FaxSendFax(documentName, 0, "", true);
      KIVOLog().Send("Deleting Msg");
      msg->Delete();
    } catch (const EKIVOFaxLeaveInPlace& e) {
      KIVOLog().SendException("Left in the archive", e);
    }
    Msgs.MoveNext();
  }
}

void TdatKIVOMSFaxMain::CheckOutgoingQueue() {
  KIVO_TRACE("CheckOutgoingQueue");
  std::unique_ptr<IFaxJobCollection> jobs;
  try {
    IFaxOutgoingQueue& queue = FFaxServer->Folders().OutgoingQueue();
    queue.Refresh();
    jobs = queue.GetJobs();
  } catch (const std::exception&) {
    return;  // the queue cannot be read now; the next tick looks again
  }
  const int count = jobs->Count();
  for (int i = 1; i <= count; ++i) {
    IFaxJob& job = jobs->Item(i);
    const std::uint32_t status = job.Status();
    KIVOLog().SendValue("Job.Status", status);
    KIVOLog().SendValue("IsPending", (status & fjsPENDING) != 0);
    KIVOLog().SendValue("IsInProgress", (status & fjsINPROGRESS) != 0);
    // Pending or running jobs are left until a later tick.
    if (status & (fjsPENDING | fjsINPROGRESS)) continue;
    // A completed job has been sent: the outgoing archive reports it as sent. Reporting it here
    // would tell the server that a delivered fax failed.
    if (status & fjsCOMPLETED) continue;
    const int code = job.ExtendedStatusCode();
    // e.g. a failed job with a busy line gives "Failed: Busy".
    const std::string text = JobStatusText(status) + ": " + ExtendedStatusText(code);
    try {
      FaxStatusCallback.FaxSendFax(job.DocumentName(), code, text, false);
    } catch (const EKIVOFaxLeaveInPlace& e) {
      KIVOLog().SendException("Left in the queue", e);
      // The job is not cancelled, so the next tick reports it again.
      continue;
    }
    // A job is cancelled only after the owner accepted the failure report.
    job.Cancel();
    KIVOLog().SendFmt(TLogMsgType::Info, "Sent Fax - Error Code:{}, Msg:{}", code, text);
  }
}

void TdatKIVOMSFaxMain::ProcessIncomingMsg(IFaxMessage& Msg) {
  KIVO_TRACE("ProcessIncomingMsg");
  // The temporary copy is removed on success and on any exception, which is then rethrown.
  const fs::path tempFile = KIVOTempFileLib().MakeTempFile();
  try {
    Msg.CopyTiff(tempFile);
    const int pages = Msg.Pages();
    const std::string tsid = Msg.TSID();
    const std::string id = Msg.Id();
    struct TInHand {
      // Publishes id to IncomingMessageID only while ProcessIncomingFile runs; the destructor
      // clears it even on an exception, and id outlives the guard.
      explicit TInHand(const std::string& id) { tIncomingMessageID = &id; }
      ~TInHand() { tIncomingMessageID = nullptr; }
    } inHand(id);
    ProcessIncomingFile(tempFile, tsid, pages);
    // The message is deleted only after the owner has taken the fax.
    Msg.Delete();
  } catch (...) {
    std::error_code ec;
    fs::remove(tempFile, ec);
    throw;
  }
  std::error_code ec;
  fs::remove(tempFile, ec);
}

void TdatKIVOMSFaxMain::ProcessIncomingFile(const fs::path& FileName, const std::string& RemoteID,
                                            int Pages) {
  KIVO_TRACE("ProcessIncomingFile");
  int errorCode = 0;
  std::string errorMsg;
  try {
    TKIVOFaxImage::PrepareReceived(FileName, ImageLimits);
  } catch (const EKIVOFaxImageError& e) {
    // Left in the archive it would end every walk before the faxes behind it; the server gets it
    // as the fax service stored it, marked as unreadable.
    KIVOLog().SendException("Received fax could not be read", e);
    // An unreadable fax is still delivered, with code -1; other exceptions from preparing pass on
    // to the caller.
    errorCode = -1;
    errorMsg = "Received fax could not be read";
  }
  TMemoryStream stream;
  // Loaded after preparing, so the stream holds the file as it now stands; it lives only for the
  // callback.
  stream.LoadFromFile(FileName);
  FaxStatusCallback.FaxReceivedFax(&stream, RemoteID, errorCode, errorMsg, Pages);
  KIVOLog().SendFmt(TLogMsgType::Info, "Received Fax - CSID: {}, Error Code:{}, Msg:{}, File:{}",
                    RemoteID, errorCode, errorMsg, FileName.string());
}

std::string TdatKIVOMSFaxMain::IncomingMessageID() {
  // Empty outside ProcessIncomingMsg, e.g. during DebugSimRecv.
  return tIncomingMessageID ? *tIncomingMessageID : std::string();
}

// Looks first in the outgoing queue, then in the outgoing archives, and returns the first place
// where the name matches; failures of the service are not caught here.
TdatKIVOMSFaxMain::TDocumentPlace TdatKIVOMSFaxMain::FindDocument(const std::string& DocumentName) {
  KIVO_TRACE("FindDocument");
  IFaxOutgoingQueue& queue = FFaxServer->Folders().OutgoingQueue();
  queue.Refresh();
  auto jobs = queue.GetJobs();
  for (int i = 1; i <= jobs->Count(); ++i)
    if (jobs->Item(i).DocumentName() == DocumentName) return TDocumentPlace::Queue;
  const auto inArchive = [&](IFaxArchive& archive) {
    archive.Refresh();
    auto msgs = archive.GetMessages(kPrefetchSize);
    for (msgs->MoveFirst(); !msgs->AtEOF(); msgs->MoveNext())
      if (msgs->Message()->DocumentName() == DocumentName) return true;
    return false;
  };
  if (FFaxServer2) {
    auto accounts = FFaxServer2->FaxAccountSet().GetAccounts();
    for (int i = 1; i <= accounts->Count(); ++i)
      if (inArchive(accounts->Item(i).Folders().OutgoingArchive())) return TDocumentPlace::Archive;
  } else if (inArchive(FFaxServer->Folders().OutgoingArchive())) {
    return TDocumentPlace::Archive;
  }
  return TDocumentPlace::None;
}

void TdatKIVOMSFaxMain::DebugSimRecv(const fs::path& FileName, const std::string& RemoteID) {
  KIVO_TRACE("DebugSimRecv");
  // No message id is published and the file is not deleted; the page count is 0.
  ProcessIncomingFile(FileName, RemoteID, 0);
}

void TdatKIVOMSFaxMain::FaxServerOutgoingJobChanged(IFaxService&, const std::string&,
                                                    const TFaxJobStatusInfo& pJobStatus) {
  KIVO_TRACE("FaxServerOutgoingJobChanged");
  // Only the exact in-progress status is forwarded, with status code 0 and the size clamped to
  // int.
  if (pJobStatus.Status != fjsINPROGRESS) return;
  FaxStatusCallback.FaxProgress(0, ExtendedStatusText(pJobStatus.ExtendedStatusCode),
                                pJobStatus.CurrentPage, ClampToInt(pJobStatus.Size), true);
}

void TdatKIVOMSFaxMain::FaxServerIncomingMessageAdded(IFaxService&, const std::string&) {
  KIVO_TRACE("FaxServerIncomingMessageAdded");
  FaxStatusCallback.FaxNewFaxInIncomingQueue();
}

}  // namespace kivo::faxengine
