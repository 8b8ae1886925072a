#include "faxclient/uFaxClientRoad.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "faxclient/uFaxClientCrashPoint.h"
#include "faxclient/uFaxNumberToDial.h"
#include "foundation/KIVO.TempFile.Lib.h"
#include "foundation/uKIVOCompression.h"
#include "foundation/uKIVOCrashReporter.h"
#include "foundation/uKIVODigest.h"
#include "foundation/uKIVOLib.h"
#include "foundation/uKIVOLogger.h"
#include "platform/AsciiText.h"
#include "platform/FolderTrust.h"
#include "platform/IFaxService.h"
#include "remoting/uROException.h"
#include "remoting/uROTransport.h"
#include "transfer/uKIVOServerToClientFileTransferQueueSvcHelper.h"
#include "transfer/uKIVOTmpFileStorageSvcHelper.h"

namespace kivo::faxclient {

using namespace kivo::faxengine;
using namespace kivo::transfer;
using namespace kivo::remoting;
using namespace kivo::interfaces;
using namespace kivo::foundation;
using namespace kivo::platform;

namespace fs = std::filesystem;

namespace {

constexpr const char* kProcessError = "Error trying to process fax";
constexpr const char* kInvalidNumber = "Not a valid fax number";

// A server's exception reply that is not the loss of the session: the server refused this one
// call, and the next may well go through. Transport errors and a lost session are not refusals:
// they end the step, and the tick after the next registration tries again.
bool IsRefusal(const std::exception& e) {
  return dynamic_cast<const EROException*>(&e) && !dynamic_cast<const EROSessionNotFound*>(&e);
}

// Blanks and control characters off both ends.
std::string TrimmedRemoteID(const std::string& s) {
  const auto keep = [](char c) { return static_cast<unsigned char>(c) > ' '; };
  const auto first = std::find_if(s.begin(), s.end(), keep);
  const auto last = std::find_if(s.rbegin(), s.rend(), keep).base();
  return first < last ? std::string(first, last) : std::string();
}

// The temporary files of one fetch, deleted when it ends, whatever happened.
class TFetchFiles {
 public:
  ~TFetchFiles() { KIVOLib::DeleteFiles(FFiles); }
  void Add(const std::string& Name) {
    if (!Name.empty()) FFiles.push_back(Name);
  }

 private:
  std::vector<std::string> FFiles;
};

// Between two chunks of a download: the crash-window tests die here.
class TDownloadStep final : public IKIVOServerToClientFileTransferQueueSvcHelperCallback {
 public:
  void ServerToClientFileTransferStatus(int, bool&) override { CrashPoint("mid-download"); }
};

}  // namespace

bool UsableServerText(const std::string& Text) {
  return !Text.empty() && Text.size() <= 255 && !platform::HasControlByte(Text);
}

TFaxClientRoadOptions TFaxClientRoadOptions::FromEnvironment(
    const std::filesystem::path& ProgramFolder) {
  TFaxClientRoadOptions o;
  o.StateDir = TFaxClientJournal::StateDirectory(ProgramFolder);
  o.TempDir = o.StateDir / "tmp";
  if (const char* env = std::getenv("CVFAX_CLIENT_MIN_FREE_BYTES"); env && *env) {
    // A typo must not switch the floor off (strtoll reads "16M" as 16 and "abc" as 0).
    const std::string_view text(env);
    std::int64_t bytes = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bytes);
    if (ec != std::errc() || end != text.data() + text.size() || bytes < 0)
      throw Exception(
          "CVFAX_CLIENT_MIN_FREE_BYTES must be a whole number of bytes from 0 up, not \"" +
          std::string(text) + "\"");
    o.MinFreeBytes = bytes;
  }
  return o;
}

// The state folder and the temporary folder must be the client's own (created by it, or of its
// user and writable by no one else, and no system folder): it empties one and trusts the other's
// journal. Raises, naming the folder, before anything is read or removed.
const fs::path& TFaxClientRoad::CheckedStateDir(const TFaxClientRoadOptions& Options) {
  platform::MakeOrCheckOwnFolder(Options.StateDir, "Refusing the fax client's state folder");
  platform::MakeOrCheckOwnFolder(Options.TempDir, "Refusing the fax client's temporary folder");
  return Options.StateDir;
}

TFaxClientRoad::TFaxClientRoad(TFaxClientServices Services, TdatKIVOMSFaxMain& Engine,
                               std::string FaxClientID, TFaxClientRoadOptions Options)
    : FServices(std::move(Services)),
      FEngine(Engine),
      FFaxClientID(std::move(FaxClientID)),
      FOptions(std::move(Options)),
      FJournal(CheckedStateDir(FOptions)) {
  // Temporary files a killed process left belong to no fetch any more; only files of the
  // client's own names are removed.
  TKIVOTempFileLib::RemoveOwnFiles(FOptions.TempDir.string());
  KIVOTempFileLib().SetDefaultTempPath(FOptions.TempDir.string());
}

bool TFaxClientRoad::EnoughSpace() const {
  for (const fs::path& dir : {FOptions.StateDir, FOptions.TempDir}) {
    const std::int64_t free = KIVOLib::DiskFree(dir.string());
    if (free >= 0 && free < FOptions.MinFreeBytes) return false;
  }
  return true;
}

// ---- outgoing

void TFaxClientRoad::CheckForOutgoing(const TKIVOFaxClientProfile* Profile) {
  KIVO_TRACE("CheckForOutgoing");
  if (!Profile) return;
  KIVOLog().SendValue("Profile EnableSend", Profile->EnableSend());
  if (!Profile->EnableSend()) return;
  if (!EnoughSpace()) {
    KIVOLog().SendWarning("Too little free disk space: no outgoing fax is fetched");
    return;
  }
  // A fetch that a restart or an error cut short goes first: one fax a tick.
  const auto unfinished =
      FJournal.OutgoingIn({TOutgoingState::Fetched, TOutgoingState::Submitting});
  if (!unfinished.empty()) {
    KIVOLog().SendValue("Resuming outgoing fax", unfinished.front().FaxID);
    Process(unfinished.front(), *Profile);
    return;
  }

  std::unique_ptr<TKIVOOutgoingFax> fax;
  try {
    fax = FServices.FaxClientSvc->CheckForOutgoing();
  } catch (const EROException&) {
    throw;  // the server's own answer: it refused the call and handed nothing out
  } catch (...) {
    // Every other failure is an answer lost on the way: cut, timed out, or whole but unreadable
    // (another message, another type, a record of another class, garbage, over the limit).
    if (FOptions.OnOfferLost) FOptions.OnOfferLost();
    throw;
  }
  if (!fax) return;
  CrashPoint("after-checkforoutgoing");
  KIVOLog().SendMsg(TLogMsgType::Custom27, "Outgoing fax found...");
  TOutgoingFaxEntry entry;
  entry.FaxID = fax->FaxID();
  entry.FileID = fax->FileID();
  entry.FaxNumber = fax->FaxNumber();
  fax.reset();
  if (!UsableServerText(entry.FaxID)) {
    KIVOLog().SendError("Outgoing fax with an unusable FaxID: neither sent nor reported");
    return;
  }
  if (auto known = FJournal.FindOutgoing(entry.FaxID)) {
    OfferedAgain(*known);
    return;
  }
  if (!UsableServerText(entry.FaxNumber)) {
    KIVOLog().SendError(kInvalidNumber);
    Fail(entry, kInvalidNumber);
    return;
  }
  if (!UsableServerText(entry.FileID)) {
    KIVOLog().SendError("Outgoing fax with an unusable FileID");
    Fail(entry, kProcessError);
    return;
  }
  FJournal.PutOutgoing(entry);
  CrashPoint("after-fetched");
  Process(entry, *Profile);
}

void TFaxClientRoad::OfferedAgain(const TOutgoingFaxEntry& Entry) {
  KIVOLog().SendFmt(TLogMsgType::Warning, "Fax {} offered again; it is {} here", Entry.FaxID,
                    TFaxClientJournal::StateName(Entry.State));
  switch (Entry.State) {
    case TOutgoingState::Fetched:
    case TOutgoingState::Submitting:
      // Resumed by the next CheckForOutgoing (before any new fax is asked for).
      break;
    case TOutgoingState::Submitted:
      // The fax service has it; its outcome comes from the archive or the queue.
      break;
    case TOutgoingState::Report:
    case TOutgoingState::Reported:
      // The server did not keep the outcome: tell it again.
      SendReport(Entry);
      break;
  }
}

void TFaxClientRoad::Process(TOutgoingFaxEntry Entry, const TKIVOFaxClientProfile& Profile) {
  if (Entry.State == TOutgoingState::Submitting &&
      FEngine.FindDocument(Entry.FaxID) != TdatKIVOMSFaxMain::TDocumentPlace::None) {
    // Submitted before the journal could say so.
    Entry.State = TOutgoingState::Submitted;
    FJournal.PutOutgoing(Entry);
    return;
  }

  TFetchFiles files;
  std::string zipFile;
  bool downloaded = false;
  {
    TDownloadStep step;
    TKIVOServerToClientFileTransferQueueSvcHelper helper(FServices.DownloadQueue, &step);
    helper.MaxFileSize = FOptions.MaxDownloadSize;
    try {
      downloaded = helper.GetFileToTempFile(Entry.FileID, zipFile);
      files.Add(zipFile);
    } catch (const EKIVODownloadTooLarge& e) {
      files.Add(zipFile);
      KIVOLog().SendException(e);
      Fail(Entry, kProcessError);
      return;
    } catch (const std::exception& e) {
      files.Add(zipFile);
      if (!IsRefusal(e)) throw;  // not the server's answer: tried again later, not counted
      KIVOLog().SendException("Download refused", e);
    }
  }
  if (!downloaded) {
    ++Entry.DownloadAttempts;
    KIVOLog().SendValue("Download attempts", Entry.DownloadAttempts);
    if (Entry.DownloadAttempts >= FOptions.MaxDownloadAttempts) {
      Fail(Entry, kProcessError);
    } else {
      Entry.State = TOutgoingState::Fetched;
      FJournal.PutOutgoing(Entry);
    }
    return;
  }
  CrashPoint("after-download");

  const std::string tiffFile = KIVOTempFileLib().MakeTempFile();
  files.Add(tiffFile);
  try {
    // Streamed to the file: memory stays small whatever the document inflates to.
    TKIVOCompression().GetDecompressIntf(1)->ExtractFileToFile("data.dat", zipFile, tiffFile);
  } catch (const std::exception& e) {
    if (!EnoughSpace()) throw;  // the disk, not the document: tried again later
    KIVOLog().SendException("The fax document cannot be unpacked", e);
    Fail(Entry, kProcessError);
    return;
  }

  std::string numToDial = Entry.FaxNumber;
  if (!ProcessNumberToDial(Profile.LocalAreaCode(), Profile.LocalPrefixes(),
                           Profile.DialSecurityCode(), Profile.AllPrefixesLocal(),
                           Profile.TenDigitDialing(), numToDial) ||
      !IsDialableText(Profile.DialPrefix())) {
    KIVOLog().SendError(kInvalidNumber);
    Fail(Entry, kInvalidNumber);
    return;
  }
  numToDial = Profile.DialPrefix() + numToDial;
  KIVOLog().Send("Valid fax number");
  KIVOLog().SendValue("NumToDial", numToDial);

  Entry.State = TOutgoingState::Submitting;
  FJournal.PutOutgoing(Entry);
  CrashPoint("before-submit");
  bool submitted = false;
  try {
    submitted = FEngine.SendFax(Entry.FaxID, tiffFile, numToDial, Profile.StationID());
  } catch (const std::exception& e) {
    // The fax service may hold it although something after the submission failed; a failure
    // report would then contradict the outcome the archive or the queue gives later. A look-up
    // that fails itself leaves the fax submitting, to be looked up again next tick.
    if (FEngine.FindDocument(Entry.FaxID) != TdatKIVOMSFaxMain::TDocumentPlace::None) {
      Entry.State = TOutgoingState::Submitted;
      FJournal.PutOutgoing(Entry);
      throw;
    }
    if (!EnoughSpace()) throw;  // the disk, not the document: tried again later
    // The fax service's storage held by another program: nothing was queued, and the next tick
    // submits the fax again.
    if (const auto* service = dynamic_cast<const EFaxServiceError*>(&e);
        service && service->Code() == EFaxServiceError::TCode::Busy)
      throw;
    Entry.State = TOutgoingState::Report;
    Entry.Successful = false;
    Entry.ErrorCode = -1;
    Entry.ErrorMsg = kProcessError;
    FJournal.PutOutgoing(Entry);
    KIVOCrashReporter().HandleException(e, "TServiceDataModule.CheckForOutgoing");
    KIVOLog().SendException(e);
    try {
      SendReport(Entry);
    } catch (const std::exception& report) {
      KIVOLog().SendException("The failure report stays pending", report);
    }
    throw;
  }
  CrashPoint("after-submit");
  if (!submitted) {
    Fail(Entry, kProcessError);  // no page to send
    return;
  }
  Entry.State = TOutgoingState::Submitted;
  FJournal.PutOutgoing(Entry);
  CrashPoint("after-submitted");
}

void TFaxClientRoad::Fail(TOutgoingFaxEntry Entry, const std::string& ErrorMsg) {
  Entry.State = TOutgoingState::Report;
  Entry.Successful = false;
  Entry.ErrorCode = -1;
  Entry.ErrorMsg = ErrorMsg;
  FJournal.PutOutgoing(Entry);
  SendReport(Entry);
}

bool TFaxClientRoad::SendReport(TOutgoingFaxEntry Entry) {
  TKIVOSentFax record;
  record.SetFaxID(Entry.FaxID);
  record.SetSuccessful(Entry.Successful);
  record.SetErrorCode(Entry.ErrorCode);
  record.SetErrorMsg(Entry.ErrorMsg);
  try {
    FServices.FaxClientSvc->SentFax(&record);
  } catch (const std::exception& e) {
    if (!IsRefusal(e)) throw;
    KIVOLog().SendException(fmt::format("The report of fax {} stays pending", Entry.FaxID), e);
    return false;
  }
  CrashPoint("after-sentfax");
  if (Entry.State != TOutgoingState::Reported) {
    Entry.State = TOutgoingState::Reported;
    FJournal.PutOutgoing(Entry);
  }
  CrashPoint("after-reported");
  return true;
}

void TFaxClientRoad::SendPendingReports() {
  for (const TOutgoingFaxEntry& e : FJournal.OutgoingIn({TOutgoingState::Report})) SendReport(e);
}

void TFaxClientRoad::FaxSendFax(const std::string& FaxID, int ErrorCode,
                                const std::string& ErrorMsg, bool Successful) {
  KIVO_TRACE("FaxSendFax");
  KIVOLog().SendMsg(TLogMsgType::Custom26, "FaxSendFax info received...");
  if (!UsableServerText(FaxID)) {
    KIVOLog().SendError("A fax whose document name is no FaxID: not reported");
    return;
  }
  std::optional<TOutgoingFaxEntry> known = FJournal.FindOutgoing(FaxID);
  if (known && known->State == TOutgoingState::Reported) {
    KIVOLog().SendValue("Already reported", FaxID);
    return;
  }
  TOutgoingFaxEntry entry = known.value_or(TOutgoingFaxEntry{});
  entry.FaxID = FaxID;
  entry.State = TOutgoingState::Report;
  entry.Successful = Successful;
  entry.ErrorCode = ErrorCode;
  entry.ErrorMsg = ErrorMsg;
  FJournal.PutOutgoing(entry);
  if (!SendReport(entry))
    throw EKIVOFaxLeaveInPlace("The server refused the report of fax " + FaxID);
}

void TFaxClientRoad::CheckOutgoingArchive() {
  KIVO_TRACE("CheckOutgoingArchive");
  SendPendingReports();
  FEngine.CheckOutgoingArchive();
}

void TFaxClientRoad::CheckOutgoingQueue() {
  KIVO_TRACE("CheckOutgoingQueue");
  FEngine.CheckOutgoingQueue();
  // A submitted fax leaves the fax service only through the archive or the queue walks, which
  // journal its outcome first. One that is nowhere, on every check for a while, was lost by it.
  std::map<std::string, std::chrono::steady_clock::time_point> missing;
  const auto now = FOptions.Clock ? FOptions.Clock() : std::chrono::steady_clock::now();
  for (const TOutgoingFaxEntry& e : FJournal.OutgoingIn({TOutgoingState::Submitted})) {
    if (FEngine.FindDocument(e.FaxID) != TdatKIVOMSFaxMain::TDocumentPlace::None) continue;
    const auto since = FMissingSince.count(e.FaxID) ? FMissingSince[e.FaxID] : now;
    if (now - since < FOptions.LostFaxGrace) {
      missing[e.FaxID] = since;
      continue;
    }
    KIVOLog().SendError(fmt::format("Fax {} is no longer at the fax service", e.FaxID));
    Fail(e, kProcessError);
  }
  FMissingSince = std::move(missing);
}

// ---- incoming

void TFaxClientRoad::CheckForIncoming() {
  KIVO_TRACE("CheckForIncoming");
  KIVOLog().SendMsg(TLogMsgType::Custom24, "Checking incoming queue...");
  // After a refused upload the faxes up to and including the refused one wait this walk, so
  // that the ones behind it get their turn and a fax the server always refuses holds up nothing.
  FWaitUntilMessage = std::exchange(FUploadRefusedMessage, std::string());
  FEngine.CheckIncomingQueue();
}

void TFaxClientRoad::ReceiveFaxFromFile(const std::string& FileName, const std::string& RemoteID) {
  KIVO_TRACE("ReceiveFaxFromFile");
  FEngine.DebugSimRecv(FileName, RemoteID);
}

void TFaxClientRoad::FaxReceivedFax(TMemoryStream* TIFStream, const std::string& RemoteID,
                                    int ErrorCode, const std::string& ErrorMsg, int Pages) {
  KIVO_TRACE("FaxReceivedFax");
  KIVOLog().SendMsg(TLogMsgType::Custom25, "Receiving fax...");
  KIVOLog().SendValue("RemoteID", RemoteID);
  KIVOLog().SendValue("Pages", Pages);
  if (!TIFStream) {
    // Returning would let the engine delete a fax that nobody has.
    KIVOLog().SendError("TIFStream is nil!");
    throw Exception("TIFStream is nil!");
  }
  const std::string messageID = TdatKIVOMSFaxMain::IncomingMessageID();
  const std::string digest = Sha256Hex(TIFStream->AsStringView());
  std::optional<TReceivedFaxEntry> known;
  if (!messageID.empty()) known = FJournal.FindReceived(messageID);
  if (known && known->Digest != digest) known.reset();  // another fax under a reused ID
  if (known && known->Reported) {
    KIVOLog().SendValue("Already reported", messageID);
    return;
  }

  TKIVOIncomingFax record;
  record.SetRemoteID(TrimmedRemoteID(RemoteID));
  record.SetFaxClientID(FFaxClientID);
  record.SetErrorCode(ErrorCode);
  record.SetErrorMsg(ErrorMsg);
  record.SetPages(Pages);
  const auto report = [&](const std::string& fileID) {
    record.SetFileID(fileID);
    FServices.FaxClientSvc->ReceivedFax(&record);
    CrashPoint("after-receivedfax");
    if (!messageID.empty()) FJournal.PutReceived({messageID, digest, fileID, true});
    CrashPoint("after-received-reported");
  };
  try {
    if (known) {
      // Uploaded before; only the report is missing. A server that no longer has the file
      // refuses it, and the fax is uploaded again.
      try {
        report(known->FileID);
        return;
      } catch (const std::exception& e) {
        if (!IsRefusal(e)) throw;
        KIVOLog().SendException("The report of the uploaded fax was refused; uploading again", e);
      }
    }
    if (!messageID.empty() && !FWaitUntilMessage.empty()) {
      if (messageID == FWaitUntilMessage) FWaitUntilMessage.clear();
      throw EKIVOFaxLeaveInPlace("The server refused an upload on the last check; this fax waits");
    }
    TKIVOTmpFileStorageSvcHelper helper(FServices.TmpFileStorage, nullptr);
    std::string fileID;
    {
      TIFStream->SetPosition(0);
      TMemoryStream archive;
      KIVOLog().Send("Compressing with PkZip");
      TKIVOCompression().CompressStream(TIFStream, &archive, 1);
      KIVOLog().Send("Sending via PutStream");
      try {
        if (!helper.PutStream(archive, "", fileID))
          throw Exception("The upload of the received fax " + fileID + " did not complete");
      } catch (const std::exception& e) {
        if (!IsRefusal(e) || messageID.empty()) throw;
        // The server refuses uploads (full, or this fax): one refusal a walk is enough to know.
        // The walk ends here; this fax and the others stay in the archive.
        FUploadRefusedMessage = messageID;
        throw Exception(std::string("The server refused the upload of a received fax; the "
                                    "received faxes wait for the next check: ") +
                        e.what());
      }
    }
    CrashPoint("after-upload");
    if (!messageID.empty()) FJournal.PutReceived({messageID, digest, fileID, false});
    CrashPoint("after-upload-journaled");
    report(fileID);
  } catch (const std::exception& e) {
    if (!IsRefusal(e)) throw;
    // This fax stays in the archive; the faxes behind it go on.
    throw EKIVOFaxLeaveInPlace(std::string("The server refused the received fax: ") + e.what());
  }
}

}  // namespace kivo::faxclient
