#pragma once
// The fax engine: the fax client's only contact with the fax service. It submits prepared faxes,
// walks the archives and the outgoing queue when its owner asks, and reports everything through
// IKIVOFaxStatusCallback. It never talks to the central server.
//
// Threads: in service mode every public operation runs on the owner's worker thread, one at a
// time. In application mode the test window's "Test Receive" also calls DebugSimRecv on the
// window's thread, beside the worker's ticks; the image work of a call uses only objects of its
// own. The two event handlers run on a thread of the fax service and touch nothing but the
// callback.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "faxengine/uKIVOFaxImage.h"
#include "faxengine/uKIVOFaxSharedTypes.h"
#include "platform/IFaxService.h"

namespace kivo::faxengine {

// Makes an unconnected server object of a level; the default makes the spool service.
using TKIVOFaxServiceConnector =
    std::function<std::unique_ptr<platform::IFaxService>(platform::TFaxApiLevel)>;

class TdatKIVOMSFaxMain final : private platform::IFaxServiceEvents {
 public:
  // Connects at once: the accounts level first, else the machine-wide level; raises when neither
  // is there. Callback is borrowed and must outlive the engine.
  explicit TdatKIVOMSFaxMain(IKIVOFaxStatusCallback& Callback,
                             const platform::TFaxServiceOptions& options = {});
  TdatKIVOMSFaxMain(IKIVOFaxStatusCallback& Callback, TKIVOFaxServiceConnector connector);
  ~TdatKIVOMSFaxMain() override;
  TdatKIVOMSFaxMain(const TdatKIVOMSFaxMain&) = delete;
  TdatKIVOMSFaxMain& operator=(const TdatKIVOMSFaxMain&) = delete;

  IKIVOFaxStatusCallback& FaxStatusCallback;

  // True when the accounts level is in use (archives are walked per account).
  bool UsesAccounts() const { return FFaxServer2 != nullptr; }

  // A pass of the fax service for walks made in a row (one tick): while it lives the service's
  // configuration and accounts are read once and its outgoing queue listed once
  // (IFaxService::BeginPass).
  [[nodiscard]] platform::TFaxServicePass Pass() { return platform::TFaxServicePass(*FFaxServer); }

  // True while the fax service is sending or has faxes waiting to be sent.
  bool OutgoingInProgress();
  // Prepares FileName in place and submits it with UserData as the document name. Answers false,
  // submitting nothing, when the file has no page to send; raises on any failure.
  bool SendFax(const std::string& UserData, const std::filesystem::path& FileName,
               const std::string& PhoneNumber, const std::string& StationID);
  // Reports and deletes each received fax of the incoming archive(s).
  void CheckIncomingQueue();
  // Treats a local TIFF as a received fax (resampled in place when low resolution), Pages 0.
  void DebugSimRecv(const std::filesystem::path& FileName, const std::string& RemoteID);
  // Reports and cancels every job of the outgoing queue that is neither pending nor in progress.
  void CheckOutgoingQueue();
  // Reports and deletes each sent fax of the outgoing archive(s).
  void CheckOutgoingArchive();
  // Has no effect.
  void CancelFax() {}

  // Where the fax service holds a document of this name: a job of the outgoing queue (in any
  // status), a message of an outgoing archive (any account), or nowhere. The queue is looked at
  // first, so a fax that moves on to the archive meanwhile is still found. Raises when the queue
  // or an archive cannot be read.
  enum class TDocumentPlace { None, Queue, Archive };
  TDocumentPlace FindDocument(const std::string& DocumentName);

  // The ID of the incoming archive message whose fax is being reported to the owner on the
  // calling thread (inside FaxReceivedFax); empty on the test path (DebugSimRecv) and elsewhere.
  static std::string IncomingMessageID();

  // Copies one archived fax, reports it and deletes it from the archive only when the report
  // returned.
  void ProcessIncomingMsg(platform::IFaxMessage& Msg);
  // A file that cannot be read as a TIFF is passed on as it is stored, with ErrorCode -1 and
  // "Received fax could not be read", so that one damaged fax does not hold up the others.
  void ProcessIncomingFile(const std::filesystem::path& FileName, const std::string& RemoteID,
                           int Pages);

  void FaxServerOutgoingJobChanged(platform::IFaxService& pFaxServer, const std::string& bstrJobId,
                                   const platform::TFaxJobStatusInfo& pJobStatus);
  void FaxServerIncomingMessageAdded(platform::IFaxService& pFaxServer,
                                     const std::string& bstrMessageId);

  static std::string ExtendedStatusText(int Code);
  static std::string JobStatusText(std::uint32_t Status);

  // Limits of the TIFF reader for both roads.
  TKIVOFaxImageLimits ImageLimits;

 private:
  void DataModuleCreate(const TKIVOFaxServiceConnector& connector);
  void DataModuleDestroy();
  // The log lines of one archive walk; an empty text is not logged.
  struct TWalkTexts {
    std::string_view Refresh, GetMessages;
  };
  using TArchiveOf = std::function<platform::IFaxArchive&(platform::IFaxFolders&)>;
  using TMessagesWalk = std::function<void(platform::IFaxMessageIterator&)>;
  // Walks the chosen archive of every fax account at the newer level, or the machine-wide one.
  void WalkArchives(const TArchiveOf& ArchiveOf, const TWalkTexts& AccountTexts,
                    const TWalkTexts& ServerTexts, const TMessagesWalk& Walk);
  std::unique_ptr<platform::IFaxMessageIterator> OpenMessages(
      const std::function<platform::IFaxArchive&()>& Archive, const TWalkTexts& Texts);
  void ProcessIncomingMsgs(platform::IFaxMessageIterator& Msgs);
  void ProcessOutgoingMsgs(platform::IFaxMessageIterator& Msgs);

  void OnOutgoingJobChanged(platform::IFaxService& server, const std::string& jobId,
                            const platform::TFaxJobStatusInfo& status) override {
    FaxServerOutgoingJobChanged(server, jobId, status);
  }
  void OnIncomingMessageAdded(platform::IFaxService& server,
                              const std::string& messageId) override {
    FaxServerIncomingMessageAdded(server, messageId);
  }

  std::unique_ptr<platform::IFaxService> FFaxServer;
  platform::IFaxService* FFaxServer2 = nullptr;  // FFaxServer when it is at the accounts level
};

}  // namespace kivo::faxengine
