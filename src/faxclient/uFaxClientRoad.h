#pragma once
// The fax legs of the controller: outgoing faxes fetched from the server, handed to the fax
// service and their outcome reported; received faxes uploaded and reported. The controller's
// operations of the same names (CheckForOutgoing, CheckOutgoingArchive, CheckOutgoingQueue,
// CheckForIncoming, ReceiveFaxFromFile, FaxSendFax, FaxReceivedFax) call these.
//
// Every step that the server or the fax service must not see twice, or must not miss, is written
// to the journal (TFaxClientJournal) before it is taken; the order of the durable steps is in
// docs/faxlegs.md. A fax that the server or the fax service refuses is left where it is and
// the others go on.
//
// Threads: everything runs on the main timer thread, one tick at a time, except
// ReceiveFaxFromFile, which the test window calls on the main thread at any time (the journal
// serialises itself; the rest of a received fax is local to the call).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "faxclient/uFaxClientJournal.h"
#include "faxengine/uKIVOMSFaxMain.h"
#include "interfaces/KIVOServerFaxClientLib_Intf.h"
#include "interfaces/KIVOServerFileTransferLib_Intf.h"
#include "platform/MemoryStream.h"

namespace kivo::faxclient {

// The server's services the fax legs call (the controller's proxies).
struct TFaxClientServices {
  std::shared_ptr<interfaces::IKIVOFaxClientSvc> FaxClientSvc;
  std::shared_ptr<interfaces::IKIVOServerToClientFileTransferQueueSvc> DownloadQueue;
  std::shared_ptr<interfaces::IKIVOTmpFileStorageSvc> TmpFileStorage;
};

struct TFaxClientRoadOptions {
  // The journal's folder.
  std::filesystem::path StateDir;
  // The client's own folder of temporary files; emptied when the road is made.
  std::filesystem::path TempDir;
  // Free bytes needed in both folders before a new fax is asked for.
  std::int64_t MinFreeBytes = std::int64_t{16} << 20;
  // The largest fax document the client downloads.
  std::int64_t MaxDownloadSize = std::int64_t{64} << 20;
  // Downloads the server answers without the whole file before the fax is reported failed.
  int MaxDownloadAttempts = 3;
  // How long a submitted fax must be missing from the fax service's queue and archives, on every
  // check, before it counts as lost and is reported failed. A fax moving from the queue to the
  // archive is briefly in neither.
  std::chrono::seconds LostFaxGrace{60};
  // The clock the grace is measured on; empty: std::chrono::steady_clock::now. Tests step it.
  std::function<std::chrono::steady_clock::time_point()> Clock;
  // Called when the answer to CheckForOutgoing was lost on the way (a transport error, or a reply
  // that arrived but cannot be read): it may have carried a fax that the server now counts as
  // handed out, and the server offers such a fax again only after a new registration. The
  // controller arms one.
  std::function<void()> OnOfferLost;

  // StateDir from TFaxClientJournal::StateDirectory(ProgramFolder), TempDir its folder "tmp",
  // MinFreeBytes from $CVFAX_CLIENT_MIN_FREE_BYTES when set (whole bytes; anything else raises,
  // naming it).
  static TFaxClientRoadOptions FromEnvironment(const std::filesystem::path& ProgramFolder);
};

// Texts of the server's records that the client keeps and passes on: FaxID, FileID, number.
// Usable: 1 to 255 characters, no control character.
bool UsableServerText(const std::string& Text);

class TFaxClientRoad {
 public:
  // Engine is borrowed and must outlive the road. Sets the process's temporary-file folder to
  // Options.TempDir after emptying it.
  TFaxClientRoad(TFaxClientServices Services, faxengine::TdatKIVOMSFaxMain& Engine,
                 std::string FaxClientID, TFaxClientRoadOptions Options);
  TFaxClientRoad(const TFaxClientRoad&) = delete;
  TFaxClientRoad& operator=(const TFaxClientRoad&) = delete;

  // Fetches and submits at most one outgoing fax: an unfinished one of the journal first, else the
  // server's next. Nothing without a profile, with EnableSend False, or when a folder is low on
  // space.
  void CheckForOutgoing(const interfaces::TKIVOFaxClientProfile* Profile);
  // Sends the journal's pending reports, then reports and deletes the sent faxes of the archive.
  void CheckOutgoingArchive();
  // Reports and cancels the failed jobs of the outgoing queue; a submitted fax that the fax
  // service no longer holds anywhere (on every check for LostFaxGrace) is reported failed.
  void CheckOutgoingQueue();
  // Uploads and reports the received faxes of the incoming archive.
  void CheckForIncoming();
  // The test path: a local TIFF as a received fax.
  void ReceiveFaxFromFile(const std::string& FileName, const std::string& RemoteID);

  // IKIVOFaxStatusCallback's two reporting operations.
  void FaxSendFax(const std::string& FaxID, int ErrorCode, const std::string& ErrorMsg,
                  bool Successful);
  void FaxReceivedFax(platform::TMemoryStream* TIFStream, const std::string& RemoteID,
                      int ErrorCode, const std::string& ErrorMsg, int Pages);

  TFaxClientJournal& Journal() { return FJournal; }
  const TFaxClientRoadOptions& Options() const { return FOptions; }

 private:
  static const std::filesystem::path& CheckedStateDir(const TFaxClientRoadOptions& Options);
  void Process(TOutgoingFaxEntry Entry, const interfaces::TKIVOFaxClientProfile& Profile);
  void OfferedAgain(const TOutgoingFaxEntry& Entry);
  // Journals the failure and reports it.
  void Fail(TOutgoingFaxEntry Entry, const std::string& ErrorMsg);
  // SentFax with the entry's outcome; the entry is journaled Reported when the server took it.
  // False when the server refused it (it stays pending); transport and session errors raise.
  bool SendReport(TOutgoingFaxEntry Entry);
  void SendPendingReports();
  bool EnoughSpace() const;

  TFaxClientServices FServices;
  faxengine::TdatKIVOMSFaxMain& FEngine;
  std::string FFaxClientID;
  TFaxClientRoadOptions FOptions;
  TFaxClientJournal FJournal;
  // The archived fax whose upload the server refused in the last walk, and, in the running walk,
  // the fax up to which (itself included) received faxes wait without an upload (main timer
  // thread only; the test path has no message ID and uses neither).
  std::string FUploadRefusedMessage;
  std::string FWaitUntilMessage;
  // Submitted faxes that the checks since the time given did not find at the fax service (main
  // timer thread only).
  std::map<std::string, std::chrono::steady_clock::time_point> FMissingSince;
};

}  // namespace kivo::faxclient
