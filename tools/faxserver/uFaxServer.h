#pragma once
// The stand-in central server: speaks the fax client's contracts over HTTP, TCP and SuperTCP on
// the loopback interface, optionally in the AES envelope, and keeps everything in memory so that
// tests and people can see and steer what happens. Not a model of the real server's inner
// working: only of what the fax client relies on.
//
// Sessions are keyed by the message's client ID. "FaxClientSvc", "TmpFileStorageSvc" and
// "ServerToClientFileTransferQueueSvc" refuse a client without a session with
// EROSessionNotFound; registration, the update service and the update download queue need none.
//
// Every method may be called from any thread while the server runs.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::faxserver {

struct TFaxServerOptions {
  std::string Host = "127.0.0.1";
  // 0 picks a free port; -1 leaves the listener off.
  int HTTPPort = 0;
  int TCPPort = 0;
  int SuperTCPPort = 0;
  std::string Passphrase;  // empty: no AES envelope
  std::string EnvelopeMarker = "CorvantaStrongEncryption";
  std::size_t ChunkSize = 65536;           // download chunks
  std::size_t MaxUploadSize = 256u << 20;  // one temporary file
  std::size_t MaxOpenUploads = 16;         // per client (FaxClientID)
  // Per client (FaxClientID), open and finished together; a finished upload counts until
  // ReceivedFax takes it or it is deleted.
  std::size_t MaxStoredUploads = 64;
  // Where uploads are kept, one file each; empty: "uploads" in StateDir (emptied at start), else
  // a private folder under the temporary folder, removed when the server ends.
  std::filesystem::path UploadFolder;
  std::size_t JournalSize = 10000;  // the most recent calls kept in the journal
  // Where the outgoing queue, the handed-out faxes, the reports and the stored files are kept
  // across a restart (docs/faxserver.md, "State across a restart"); empty: memory only.
  std::filesystem::path StateDir;
};

// What the server answers a registration with.
struct TFaxServerProfile {
  std::string StationID = "CVFAX";
  bool EnableSend = true;
  bool EnableReceive = true;
  int AnswerRings = 2;
  std::string LocalPrefixes;
  bool AllPrefixesLocal = false;
  std::string LocalAreaCode;
  std::string DialPrefix;
  int IncomingUserID = 0;
  std::string DialSecurityCode;
  bool TenDigitDialing = false;
};

struct TKnownClient {
  std::string FaxClientID;
  std::string Password;
  std::string DatabaseName;
  bool Accept = true;  // false: every registration is denied
  TFaxServerProfile Profile;
};

struct TSentFaxReport {
  std::string FaxClientID;
  std::string FaxID;
  bool Successful = false;
  int ErrorCode = 0;
  std::string ErrorMsg;
};

struct TReceivedFaxReport {
  std::string FaxClientID;
  std::string FileID;
  std::string RemoteID;
  int ErrorCode = 0;
  std::string ErrorMsg;
  int Pages = 0;
  std::string File;  // the uploaded archive
};

struct TJournalEntry {
  std::chrono::system_clock::time_point Time;
  std::string Channel;   // "HTTP", "TCP", "SuperTCP"
  std::string ClientID;  // the message's client ID, "{...}"
  std::string Library, Service, Operation;
  std::string Outcome;  // "ok", the exception class of the reply, or "refused: ..."
};

// Replies that arrive whole but cannot be read: naming another operation, of another message
// type, carrying a record of another class, a body of garbage, or a compressed body that unpacks
// beyond the reader's limit of 64 MiB.
enum class TReplyFault { OtherOperation, OtherType, WrongRecord, Garbage, OverLimit };

enum class TChunkFault { None, Short, Damaged };

// Reports beyond the first for one fax: counted, never recorded twice.
struct TReportCounts {
  std::size_t RepeatedSent = 0;      // SentFax for a FaxID already reported
  std::size_t ConflictingSent = 0;   // ... with the other outcome (sent versus failed)
  std::size_t RepeatedReceived = 0;  // ReceivedFax for a FileID already reported
};

class TFaxServer final {
 public:
  explicit TFaxServer(TFaxServerOptions options = {});
  ~TFaxServer();
  TFaxServer(const TFaxServer&) = delete;
  TFaxServer& operator=(const TFaxServer&) = delete;

  void Start();
  void Stop();
  int HTTPPort() const;
  int TCPPort() const;
  int SuperTCPPort() const;
  std::string HTTPURL() const;

  // ---- known clients and sessions
  void AddClient(TKnownClient client);
  // Ends the sessions of a FaxClientID (all sessions for an empty ID); answers how many.
  std::size_t DropSession(const std::string& faxClientID = {});
  bool HasSession(const std::string& faxClientID) const;

  // ---- outgoing faxes: the TIFF is stored as a ZIP archive with one entry "data.dat"
  std::string QueueFax(const std::string& number, const std::string& tiff);
  // The same with the document as it is to be downloaded (tests of damaged documents).
  std::string QueueFaxArchive(const std::string& number, const std::string& archive);
  std::size_t PendingFaxCount() const;
  // Faxes handed out by CheckForOutgoing whose outcome has not been reported yet. A client that
  // registers again is offered its unreported faxes again, before anything new.
  std::size_t HandedOutFaxCount() const;
  // One report per FaxID: the first SentFax; later ones are only counted (ReportCounts).
  std::vector<TSentFaxReport> SentFaxes() const;
  TReportCounts ReportCounts() const;

  // ---- received faxes and temporary files
  std::vector<TReceivedFaxReport> ReceivedFaxes() const;
  // The stored content of a finished upload; nullopt when there is none.
  std::optional<std::string> TemporaryFile(const std::string& fileID) const;

  // ---- update offers: the next UpdateToProduct / UpdateToServiceUpdater of the application
  // answers True with a file of the update download queue holding the archive.
  std::string OfferProductUpdate(const std::string& appID, const std::string& zip);
  std::string OfferUpdaterUpdate(const std::string& appID, const std::string& zip);

  // ---- events: queued for polling, or pushed over SuperTCP when the client is connected there
  void RaiseConfigurationChanged(const std::string& faxClientID = {});
  void RaiseServerShutdownNow();
  void RaiseServerShutdownWarning(int minutesUntil);
  std::size_t QueuedEventCount(const std::string& faxClientID = {}) const;

  // ---- journal of the most recent calls that reached the server (JournalSize of them; names
  // longer than 256 bytes are cut), and the count of every call by operation since the start
  std::vector<TJournalEntry> Journal() const;
  std::size_t CallCount(const std::string& operation) const;

  // ---- fault switches (each applies to the named operation, any service)
  // The next call fails with the named exception class (registered ones keep their class;
  // others travel by name) and message; with skip, the calls before it go through first.
  void FailNext(const std::string& operation, const std::string& exceptionClass,
                const std::string& message, int skip = 0);
  // Every call waits this long before it is answered (0 switches it off).
  void SetDelay(const std::string& operation, std::chrono::milliseconds delay);
  // The next reply is cut off midway and the connection closed.
  void CutNextReply(const std::string& operation);
  // Download chunks: Short leaves the last byte of the file out, Damaged changes a byte.
  void SetChunkFault(TChunkFault fault);
  // The next call is carried out, but its reply arrives whole and cannot be read (see
  // TReplyFault).
  void SpoilNextReply(const std::string& operation, TReplyFault fault);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::faxserver
