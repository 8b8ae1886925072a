#pragma once
// The fax service: its server object, folders, fax accounts, queues and jobs, archives and their
// messages, activity counters, document submission and server events.
//
// Callers see only these interfaces. The one back end on Linux is the spool (FaxSpoolService.h):
// a folder tree that the fax simulator (tools/faxsimd) works on as the fax service and modem.
//
// Two levels of the service exist. The machine-wide level has one set of folders for the whole
// machine. The accounts level additionally keeps the archives per fax account. A caller asks for
// the accounts level first and falls back to the machine-wide level when the service does not
// offer it (Connect raises).
//
// Every failing operation raises EFaxServiceError; nothing answers an error code.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/Exception.h"

namespace kivo::platform {

// Status bits of a job. A status word is a set: several bits may be on together.
enum TFaxJobStatus : std::uint32_t {
  fjsPENDING = 0x1,
  fjsINPROGRESS = 0x2,
  fjsFAILED = 0x8,
  fjsPAUSED = 0x10,
  fjsNOLINE = 0x20,
  fjsRETRYING = 0x40,
  fjsRETRIES_EXCEEDED = 0x80,
  fjsCOMPLETED = 0x100,
  fjsCANCELED = 0x200,
  fjsCANCELING = 0x400,
  fjsROUTING = 0x800,
};

// The extended status of a job: one number, not a set.
enum TFaxJobExtendedStatus : int {
  fjesNONE = 0,
  fjesDISCONNECTED = 1,
  fjesINITIALIZING = 2,
  fjesDIALING = 3,
  fjesTRANSMITTING = 4,
  fjesANSWERED = 5,
  fjesRECEIVING = 6,
  fjesLINE_UNAVAILABLE = 7,
  fjesBUSY = 8,
  fjesNO_ANSWER = 9,
  fjesBAD_ADDRESS = 10,
  fjesNO_DIAL_TONE = 11,
  fjesFATAL_ERROR = 12,
  fjesCALL_DELAYED = 13,
  fjesCALL_BLACKLISTED = 14,
  fjesNOT_FAX_CALL = 15,
  fjesPARTIALLY_RECEIVED = 16,
  fjesHANDLED = 17,
  fjesCALL_COMPLETED = 18,
  fjesCALL_ABORTED = 19,
};

// Kinds of server events a caller can listen to (a mask).
enum TFaxServerEventsType : std::uint32_t {
  fsetNONE = 0x0,
  fsetIN_QUEUE = 0x1,
  fsetOUT_QUEUE = 0x2,
  fsetCONFIG = 0x4,
  fsetACTIVITY = 0x8,
  fsetQUEUE_STATE = 0x10,
  fsetIN_ARCHIVE = 0x20,
  fsetOUT_ARCHIVE = 0x40,
  fsetFXSSVC_ENDED = 0x80,
  fsetDEVICE_STATUS = 0x100,
  fsetINCOMING_CALL = 0x200,
};

enum class TFaxApiLevel { MachineWide, Accounts };

// A failure of the fax service. Code tells the kind; the message says what and where.
class EFaxServiceError : public Exception {
 public:
  enum class TCode {
    NotConnected,     // an object was used before Connect or after Disconnect
    Unavailable,      // no fax service, or not at the level asked for
    NotFound,         // the job, message or account is gone
    InvalidArgument,  // a document or value the service refuses
    Io,               // the service's storage failed
    Busy,             // the service's storage is held by another program past the wait's limit
  };
  EFaxServiceError(TCode code, const std::string& message, int systemError = 0)
      : Exception(message), code_(code), systemError_(systemError) {}
  TCode Code() const noexcept { return code_; }
  // The errno value behind an Io failure (ENOSPC for a full disk), 0 when there is none.
  int SystemError() const noexcept { return systemError_; }

 private:
  TCode code_;
  int systemError_ = 0;
};

// One job of a queue, as it was when the collection was taken. Reading never touches the service;
// Cancel does.
class IFaxJob {
 public:
  virtual ~IFaxJob() = default;
  virtual std::string Id() const = 0;
  virtual std::uint32_t Status() const = 0;
  virtual int ExtendedStatusCode() const = 0;
  virtual std::string DocumentName() const = 0;
  virtual std::string RecipientNumber() const = 0;
  virtual std::string TSID() const = 0;
  virtual std::string AccountName() const = 0;
  virtual int CurrentPage() const = 0;
  virtual int Pages() const = 0;
  virtual std::int64_t Size() const = 0;
  // Removes the job from its queue; raises NotFound when it is no longer there.
  virtual void Cancel() = 0;
};

// A snapshot of a queue's jobs. Indexes run from 1 to Count and stay valid while jobs of the
// snapshot are cancelled.
class IFaxJobCollection {
 public:
  virtual ~IFaxJobCollection() = default;
  virtual int Count() const = 0;
  // 1-based; raises InvalidArgument outside 1..Count.
  virtual IFaxJob& Item(int index) = 0;
};

class IFaxIncomingQueue {
 public:
  virtual ~IFaxIncomingQueue() = default;
  virtual void Refresh() = 0;
  virtual std::unique_ptr<IFaxJobCollection> GetJobs() = 0;
};

class IFaxOutgoingQueue {
 public:
  virtual ~IFaxOutgoingQueue() = default;
  // Rereads the queue configuration (Retries).
  virtual void Refresh() = 0;
  virtual std::unique_ptr<IFaxJobCollection> GetJobs() = 0;
  // How often the service redials a failed call. A change takes effect with Save.
  virtual int Retries() const = 0;
  virtual void SetRetries(int retries) = 0;
  virtual void Save() = 0;
};

// One archived fax. It stays readable until it is deleted (by anyone).
class IFaxMessage {
 public:
  virtual ~IFaxMessage() = default;
  virtual std::string Id() const = 0;
  virtual std::string DocumentName() const = 0;
  // The sending station's ID (received faxes) or the sender's station ID (sent faxes).
  virtual std::string TSID() const = 0;
  virtual std::string RecipientNumber() const = 0;
  virtual int Pages() const = 0;
  virtual std::int64_t Size() const = 0;
  // Copies the fax's TIFF to path (replacing a file there).
  virtual void CopyTiff(const std::filesystem::path& path) = 0;
  virtual void Delete() = 0;
};

// Walks an archive in arrival order. The listing is taken when the iterator is made.
class IFaxMessageIterator {
 public:
  virtual ~IFaxMessageIterator() = default;
  virtual int PrefetchSize() const = 0;
  virtual bool AtEOF() const = 0;
  virtual void MoveFirst() = 0;
  virtual void MoveNext() = 0;
  // The current message; raises InvalidArgument at the end.
  virtual std::unique_ptr<IFaxMessage> Message() = 0;
};

class IFaxArchive {
 public:
  virtual ~IFaxArchive() = default;
  virtual void Refresh() = 0;
  // prefetchSize: how many messages the iterator fetches at a time (at least 1).
  virtual std::unique_ptr<IFaxMessageIterator> GetMessages(int prefetchSize) = 0;
};

class IFaxFolders {
 public:
  virtual ~IFaxFolders() = default;
  virtual IFaxIncomingQueue& IncomingQueue() = 0;
  virtual IFaxOutgoingQueue& OutgoingQueue() = 0;
  virtual IFaxArchive& IncomingArchive() = 0;
  virtual IFaxArchive& OutgoingArchive() = 0;
};

class IFaxAccount {
 public:
  virtual ~IFaxAccount() = default;
  virtual std::string AccountName() const = 0;
  // The account's own archives; its queues list the account's jobs of the machine's queues.
  virtual IFaxFolders& Folders() = 0;
};

class IFaxAccountCollection {
 public:
  virtual ~IFaxAccountCollection() = default;
  virtual int Count() const = 0;
  virtual IFaxAccount& Item(int index) = 0;  // 1-based
};

class IFaxAccountSet {
 public:
  virtual ~IFaxAccountSet() = default;
  virtual std::unique_ptr<IFaxAccountCollection> GetAccounts() = 0;
};

class IFaxActivity {
 public:
  virtual ~IFaxActivity() = default;
  virtual void Refresh() = 0;
  virtual int IncomingMessages() const = 0;  // being received
  virtual int OutgoingMessages() const = 0;  // being sent
  virtual int QueuedMessages() const = 0;    // waiting in the outgoing queue
  virtual int RoutingMessages() const = 0;
};

struct TFaxRecipient {
  std::string FaxNumber;
  std::string Name;
};

struct TFaxSender {
  std::string Name;
  std::string TSID;
};

// A fax document to submit. The service keeps its own copy of Body: the caller may delete the
// file once ConnectedSubmit has returned.
struct TFaxDocument {
  std::filesystem::path Body;
  std::string DocumentName;
  int Priority = 1;  // 0 low, 1 normal, 2 high
  std::vector<TFaxRecipient> Recipients;
  int CoverPageType = 0;  // 0 none
  TFaxSender Sender;
};

// Status of a job as an event reports it.
struct TFaxJobStatusInfo {
  std::uint32_t Status = 0;
  int ExtendedStatusCode = 0;
  int CurrentPage = 0;
  int Pages = 0;
  std::int64_t Size = 0;
};

class IFaxService;

// Receives server events on a thread of the service. Handlers must be quick and must not call
// Disconnect on the service that delivers them.
class IFaxServiceEvents {
 public:
  virtual ~IFaxServiceEvents() = default;
  virtual void OnOutgoingJobChanged(IFaxService& server, const std::string& jobId,
                                    const TFaxJobStatusInfo& status) = 0;
  virtual void OnIncomingMessageAdded(IFaxService& server, const std::string& messageId) = 0;
};

// Where the service object finds its fax service.
struct TFaxServiceOptions {
  // The spool folder; empty: $CVFAX_FAX_SPOOL, else /var/spool/cvfax.
  std::filesystem::path SpoolRoot;
  // The fax account submissions belong to at the accounts level; empty: the service's default.
  std::string Account;
  // Events come from inotify; this slow pass over the spool catches what it could not report.
  std::chrono::milliseconds SafetyRescan{30000};
};

class IFaxService {
 public:
  virtual ~IFaxService() = default;

  // A server object of the given level; it does nothing until Connect.
  static std::unique_ptr<IFaxService> Create(TFaxApiLevel level,
                                             const TFaxServiceOptions& options = {});
  // The spool folder the options name (the default applied).
  static std::filesystem::path SpoolRootFor(const TFaxServiceOptions& options);

  virtual TFaxApiLevel Level() const = 0;
  // serverName empty (or this machine's name) means the local fax service; no other is reachable.
  // Raises Unavailable when there is no fax service, or none at this object's level.
  virtual void Connect(const std::string& serverName) = 0;
  // Stops event delivery (waits for a running handler) and releases the service.
  virtual void Disconnect() = 0;
  virtual bool Connected() const = 0;

  virtual IFaxFolders& Folders() = 0;
  virtual IFaxActivity& Activity() = 0;
  // Raises Unavailable on the machine-wide level.
  virtual IFaxAccountSet& FaxAccountSet() = 0;

  // The sink receives events from ListenToServerEvents on; borrowed, must outlive the listening.
  virtual void SetEventSink(IFaxServiceEvents* sink) = 0;
  // mask: TFaxServerEventsType bits; fsetNONE stops listening.
  virtual void ListenToServerEvents(std::uint32_t mask) = 0;

  // Queues the document for each recipient; answers the new jobs' IDs.
  virtual std::vector<std::string> ConnectedSubmit(const TFaxDocument& document) = 0;

  // A pass (TFaxServicePass): from BeginPass to the matching EndPass the service's configuration
  // and its accounts are read at the first look and kept, and the outgoing queue is listed once
  // (its jobs that this object cancels or submits kept in step), so that a caller whose walks
  // look several times in a row (the fax client's tick) reads each of them once. What others
  // change meanwhile shows in the next pass. Passes nest; outside one every look reads again.
  virtual void BeginPass() = 0;
  virtual void EndPass() = 0;
};

// A pass of the service for the life of this object.
class TFaxServicePass {
 public:
  explicit TFaxServicePass(IFaxService& service) : service_(&service) { service.BeginPass(); }
  ~TFaxServicePass() {
    if (service_) service_->EndPass();
  }
  TFaxServicePass(TFaxServicePass&& other) noexcept : service_(other.service_) {
    other.service_ = nullptr;
  }
  TFaxServicePass(const TFaxServicePass&) = delete;
  TFaxServicePass& operator=(const TFaxServicePass&) = delete;
  TFaxServicePass& operator=(TFaxServicePass&&) = delete;

 private:
  IFaxService* service_;
};

}  // namespace kivo::platform
