/*
 * Runs a remoting server for fax clients over HTTP, TCP and SuperTCP. It registers known clients,
 * hands out queued outgoing faxes, serves their archives and update files in chunks, stores client
 * uploads in files of their own, and records the clients' reports of sent and received faxes.
 * TFaxServer is a thin front over Impl, whose single mutex m guards all shared maps and queues;
 * each service class forwards to Impl. Every request passes through Impl::Handle, which journals
 * it, applies any delay, failure, cut or spoiled reply set up through TFaxServer, and refuses
 * session services to connections that have not registered. With a state folder, the queues,
 * reports and counts are rewritten to one state file on each change and reloaded by the
 * constructor, and served and received archives sit beside it. Start must follow construction to
 * open the channels; the destructor calls Stop.
 */
#include "faxserver/uFaxServer.h"

#include <openssl/crypto.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "channels/uROEventReceiver.h"
#include "channels/uROHTTPServer.h"
#include "channels/uROTCPServer.h"
#include "foundation/uKIVOCompression.h"
#include "foundation/uKIVOLogger.h"
#include "interfaces/CVSvrDocMan_Intf.h"
#include "interfaces/KIVOServerClientUpdateLib_Intf.h"
#include "interfaces/KIVOServerFaxClientLib_Intf.h"
#include "interfaces/KIVOServerFileTransferLib_Intf.h"
#include "interfaces/KIVOServerSharedLib_Intf.h"
#include "platform/AtomicFile.h"
#include "platform/FieldText.h"
#include "platform/FolderListing.h"
#include "platform/FolderTrust.h"
#include "platform/MemoryStream.h"
#include "platform/SystemCall.h"
#include "platform/WholeFile.h"
#include "remoting/uROBinMessage.h"
#include "remoting/uROEvents.h"
#include "remoting/uRORegistry.h"
#include "remoting/uROServer.h"

namespace kivo::faxserver {

using namespace kivo::remoting;
using namespace kivo::channels;
using namespace kivo::interfaces;
using namespace kivo::foundation;
using namespace kivo::platform;
namespace {

// An upload that cannot be stored, as the server tells its client.
EROException StoreFailure(int error) {
  // Builds the exception from an errno value; it serves both as the failure handler of CheckedCall
  // when an upload file is opened and for a failed write.
  return EROException("Cannot store the file: " + platform::ErrorText(error));
}

// Per-connection cap on the event queue: StoreEventData drops the oldest event once a queue holds
// this many, so a client that never polls keeps at most 1000.
constexpr std::size_t kMaxQueuedEvents = 1000;

// Interfaces that Handle answers with EROSessionNotFound for a client ID without a session;
// FaxClientRegisterSvc, ClientUpdateSvc and the update download queue are not listed, so they
// answer without one.
const std::set<std::string> kSessionServices = {"FaxClientSvc", "TmpFileStorageSvc",
                                                "ServerToClientFileTransferQueueSvc"};

// Compares with CRYPTO_memcmp, whose time does not depend on where the bytes differ; strings of
// different lengths are unequal without any byte compare.
bool SameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The client ID of the request this thread is serving, or a default-constructed TROGuid when no
// call is current.
TROGuid CurrentClient() {
  const TROCallContext* call = TROServer::CurrentCall();
  return call ? call->ClientID : TROGuid{};
}

// A fresh GUID as text, used as the ID of served files and uploads.
std::string NewID() {
  return TROGuid::NewGuid().ToString();
}

// Splits at commas and drops empty pieces: "a,,b," gives {a, b} and "" gives nothing. The loop
// runs while start <= size so a last piece without a trailing comma is taken, with comma clamped
// to the size when none is left.
std::vector<std::string> SplitNames(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    if (comma > start) out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// One upload, in a file of its own: chunks are written as they come, under the upload's own lock,
// so that uploads of several clients go on side by side and memory does not grow with them.
struct Upload {
  // Takes over descriptor, already open on path; the destructor closes it and deletes the file, so
  // the Upload must be the only owner of both.
  Upload(TROGuid owner, std::string faxClient, std::filesystem::path path, int descriptor)
      : Owner(owner), FaxClient(std::move(faxClient)), Path(std::move(path)), fd(descriptor) {}
  // Runs when the last shared_ptr goes, which may be the map entry or a call still holding one
  // from OwnUpload; a failed removal is ignored.
  ~Upload() {
    ::close(fd);
    std::error_code ignored;
    std::filesystem::remove(Path, ignored);
  }
  // Not copyable: a copy would close the same descriptor and remove the same file a second time.
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;

  const TROGuid Owner;          // the connection that started it: only it may go on with it
  const std::string FaxClient;  // the session's FaxClientID: the limits count per client
  const std::filesystem::path Path;
  const int fd;
  // Lock of Size and Finished; wherever both are held it is taken inside the server's m, never the
  // other way round.
  std::mutex m;
  std::size_t Size = 0;   // guarded by m
  bool Finished = false;  // guarded by m

  // Reads back the first Size bytes with pread at explicit offsets, so no file position is
  // involved; retries on EINTR and holds the upload's lock so no chunk is written meanwhile.
  std::string Content() {
    std::lock_guard lock(m);
    std::string out(Size, '\0');
    std::size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
      const int error = n == 0 ? EIO : platform::CallError(n);  // a file cut short: an I/O error
      if (error == EINTR) continue;
      if (error != 0)
        throw EROException("Cannot read the stored file: " + platform::ErrorText(error));
      got += static_cast<std::size_t>(n);
    }
    return out;
  }
};

// Names from the wire longer than this are cut before they enter the journal.
constexpr std::size_t kMaxJournalName = 256;
// Distinct operation names callCounts holds; once full, new names are journaled but not counted,
// so names sent by clients cannot grow the map without bound.
constexpr std::size_t kMaxCountedOperations = 4096;

// A 300-character name is kept as its first 256 characters plus "..."; 256 or fewer are kept as
// they are.
std::string JournalName(const std::string& name) {
  if (name.size() <= kMaxJournalName) return name;
  return name.substr(0, kMaxJournalName) + "...";
}

// A fax waiting in outgoing or, once given to a client, in handedOut; FileID names its archive in
// served.
struct OutgoingFax {
  std::string FaxID, Number, FileID;
  std::string HandedTo;  // the FaxClientID it was handed out to; empty while queued
};

// State-file fields: tab-separated, escaped (platform/FieldText.h).
using kivo::platform::EscapeField;
using kivo::platform::UnescapeField;

// Splits a state-file line at tabs and unescapes each field; it returns at least one field, so
// f[0] exists even for an empty line. "a\tb" gives {a, b}.
std::vector<std::string> TabFields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    out.push_back(UnescapeField(line.substr(start, tab == std::string::npos ? tab : tab - start)));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

// File IDs are the server's own GUID texts; anything else never becomes a file name.
bool SafeFileName(const std::string& id) {
  // Accepts 1 to 64 characters, each a hex digit, a brace or a hyphen, so no slash or dot can make
  // an ID name a file outside its folder.
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == '{' || c == '}' || c == '-';
  });
}

// A file of the state folder, whole: one that cannot be read (a folder in its place, no
// descriptor left, a read error) raises with its reason, never reads as empty.
std::string ReadStateFile(const std::filesystem::path& path) {
  return platform::ReadWholeFile(path, "Cannot read the stand-in server's state file");
}

}  // namespace

// Holds all server state behind m and serves as the event repository into which event writers
// store through StoreEventData.
struct TFaxServer::Impl : IROEventRepository {
  // Members are built in declaration order: options first so the body can use it, endpoint routing
  // every received message to Handle, and each service keeping a reference to this Impl. The body
  // sets the envelope, registers the services, adds the event operations, checks the state folder,
  // prepares the upload folder and only then loads the state.
  explicit Impl(TFaxServerOptions o)
      : options(std::move(o)),
        endpoint([this](const TROServerRequest& r) { return Handle(r); }),
        faxClient(*this),
        registration(*this),
        faxQueue(*this),
        updateQueue(*this),
        storage(*this),
        update(*this) {
    endpoint.SetEnvelope(options.EnvelopeMarker, options.Passphrase);
    // Builds the reply the endpoint sends for a refused request: an exception reply with the
    // reason, addressed with the request's names and client ID when it decodes, else with empty
    // names and a default client ID.
    endpoint.SetRefusalBuilder([](std::string_view request, const std::string& reason) {
      TROMessageNames names;
      TROGuid client;
      try {
        const TRODecodedMessage d = DecodeMessage(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
        names = d.Names;
        client = d.ClientID;
      } catch (const std::exception&) {
      }
      const TROBytes reply = EncodeExceptionReply(names, client, EROException(reason));
      return std::string(reply.begin(), reply.end());
    });
    // Each service is registered under the interface name clients call; the two download queues
    // are two instances of one class under separate names, both reading served.
    TKIVOFaxClientSvc_Invoker::Register(server, faxClient, "FaxClientSvc");
    TKIVOFaxClientRegisterSvc_Invoker::Register(server, registration, "FaxClientRegisterSvc");
    TKIVOServerToClientFileTransferQueueSvc_Invoker::Register(server, faxQueue,
                                                              "ServerToClientFileTransferQueueSvc");
    TKIVOServerToClientFileTransferQueueSvc_Invoker::Register(
        server, updateQueue, "UpdServerToClientFileTransferQueueSvc");
    TKIVOTmpFileStorageSvc_Invoker::Register(server, storage, "TmpFileStorageSvc");
    TKIVOClientUpdateSvc_Invoker::Register(server, update, "ClientUpdateSvc");
    AddEventOperations();
    // The state folder holds what survives a restart, the envelope's replay memory among it: one
    // that others could change (writable by them, theirs, behind a link, on a way they can
    // change) is refused with its reason, as every trusted folder is; a missing one is made 0700.
    if (!options.StateDir.empty())
      platform::MakeOrCheckOwnFolder(options.StateDir,
                                     "Refusing the stand-in server's state folder");
    // Runs after the state folder is made or checked, because without an explicit UploadFolder the
    // uploads go into its uploads subfolder.
    OpenUploadFolder();
    if (!options.StateDir.empty()) {
      LoadState();
      // A restart must not let a message through again.
      if (auto* envelope = endpoint.Envelope())
        envelope->KeepReplayMemoryIn(options.StateDir / "replay");
    }
  }

  // ---- state across a restart: one state file rewritten whole at every change, and the files
  // (served documents, received archives) each written once beside it.
  void LoadState() {
    namespace fs = std::filesystem;
    // Loads every served archive whose name passes SafeFileName from files, then replays the state
    // file line by line, dispatching on the first field and the field count; lines of no known
    // form are skipped. Received reports also read their archive back from received.
    fs::create_directories(options.StateDir / "files");
    fs::create_directories(options.StateDir / "received");
    for (const auto& e : platform::FolderEntriesAt(AT_FDCWD, options.StateDir / "files")
                             .value_or(std::vector<platform::TFolderEntry>{}))
      if (SafeFileName(e.Name)) served[e.Name] = ReadStateFile(options.StateDir / "files" / e.Name);
    const fs::path file = options.StateDir / "state";
    // No state file yet: only the served archives are loaded and the queues stay empty.
    if (!fs::exists(file)) return;
    std::istringstream in(ReadStateFile(file));
    std::string line;
    while (std::getline(in, line)) {
      const auto f = TabFields(line);
      // The fax counter, so new FaxIDs continue after the last one issued before a restart.
      if (f[0] == "counter" && f.size() == 2) {
        faxNumber = std::stoi(f[1]);
      } else if (f[0] == "queue" && f.size() == 4) {
        // Queued faxes come back with no HandedTo, in the order they were saved.
        outgoing.push_back({f[1], f[2], f[3], {}});
      } else if (f[0] == "out" && f.size() == 5) {
        // Handed-out faxes keep their HandedTo, so they are offered again when that client
        // registers.
        handedOut.push_back({f[1], f[2], f[3], f[4]});
      } else if (f[0] == "sent" && f.size() == 6) {
        // sentOutcome is rebuilt from the reports, so a report repeated after a restart still
        // counts as repeated.
        sent.push_back({f[1], f[2], f[3] == "1", std::stoi(f[4]), f[5]});
        sentOutcome[f[2]] = f[3] == "1";
      } else if (f[0] == "recv" && f.size() == 7 && SafeFileName(f[2])) {
        received.push_back({f[1], f[2], f[3], std::stoi(f[4]), f[5], std::stoi(f[6]),
                            ReadStateFile(options.StateDir / "received" / f[2])});
      } else if (f[0] == "counts" && f.size() == 4) {
        counts = {std::stoul(f[1]), std::stoul(f[2]), std::stoul(f[3])};
      }
    }
  }

  // Caller holds m. Writes the whole state as text, one line per entry, and hands it to
  // ReplaceFileContents; without a state folder nothing is written. The lines follow the forms
  // LoadState reads back, e.g. a queued fax FAX3 to 555 gives queue, FAX3, 555 and its file ID
  // separated by tabs.
  void SaveStateLocked() {
    if (options.StateDir.empty()) return;
    std::string text = "counter\t" + std::to_string(faxNumber) + "\n";
    // No tab before the first field; each field goes through EscapeField, the counterpart of the
    // UnescapeField that TabFields applies on reading.
    const auto line = [&](std::initializer_list<std::string> fields) {
      bool first = true;
      for (const auto& f : fields) {
        if (!first) text += '\t';
        text += EscapeField(f);
        first = false;
      }
      text += '\n';
    };
    for (const auto& f : outgoing) line({"queue", f.FaxID, f.Number, f.FileID});
    for (const auto& f : handedOut) line({"out", f.FaxID, f.Number, f.FileID, f.HandedTo});
    for (const auto& r : sent)
      line({"sent", r.FaxClientID, r.FaxID, r.Successful ? "1" : "0", std::to_string(r.ErrorCode),
            r.ErrorMsg});
    for (const auto& r : received)
      line({"recv", r.FaxClientID, r.FileID, r.RemoteID, std::to_string(r.ErrorCode), r.ErrorMsg,
            std::to_string(r.Pages)});
    line({"counts", std::to_string(counts.RepeatedSent), std::to_string(counts.ConflictingSent),
          std::to_string(counts.RepeatedReceived)});
    platform::ReplaceFileContents(options.StateDir / "state", text);
  }

  // Writes a served or received archive under folder once; with no state folder, or an ID failing
  // SafeFileName, it stays in memory only.
  void SaveFile(const char* folder, const std::string& id, std::string_view content) {
    if (options.StateDir.empty() || !SafeFileName(id)) return;
    platform::ReplaceFileContents(options.StateDir / folder / id, content);
  }
  // Clears the uploads, closing and deleting their files, and then empties or removes the upload
  // folder.
  ~Impl() override { CloseUploadFolder(); }

  // ---- services, each a thin class over the shared state
  struct FaxClientSvc final : IKIVOFaxClientSvc {
    // Forwards fax client calls to Impl; FaxProgress and StillAlive do nothing here, but as
    // FaxClientSvc calls they still pass the session check in Handle and are journaled and
    // counted.
    explicit FaxClientSvc(Impl& i) : s(i) {}
    Impl& s;
    void FaxProgress(const TKIVOFaxProgress*) override {}
    void ReceivedFax(const TKIVOIncomingFax* Fax) override { s.ReceivedFax(Fax); }
    void SentFax(const TKIVOSentFax* Fax) override { s.SentFax(Fax); }
    // Ends only the calling connection's session; other connections of the same FaxClientID keep
    // theirs.
    void UnregisterClient() override { s.EndSession(CurrentClient()); }
    // Null when nothing is queued.
    std::unique_ptr<TKIVOOutgoingFax> CheckForOutgoing() override { return s.NextFax(); }
    void StillAlive() override {}
  };

  // Registration is the fax client call that needs no session, as it is the one that creates it.
  struct RegisterSvc final : IKIVOFaxClientRegisterSvc {
    explicit RegisterSvc(Impl& i) : s(i) {}
    Impl& s;
    std::unique_ptr<TKIVOFaxClientProfile> RegisterClient(const TKIVOFaxClient* c) override {
      return s.Register(c);
    }
  };

  // Serves entries of served chunk by chunk; Finished and Cancel only look the file up, so they
  // raise for an unknown ID and otherwise leave the file served.
  struct DownloadQueue final : IKIVOServerToClientFileTransferQueueSvc {
    explicit DownloadQueue(Impl& i) : s(i) {}
    Impl& s;
    void TransferFileStart(const std::string& FileID, std::int64_t& TotalSize) override {
      // The full size in bytes of the archive as served, before any chunk fault is applied.
      TotalSize = static_cast<std::int64_t>(s.ServedFile(FileID).size());
    }
    std::unique_ptr<TROBinaryMemoryStream> TransferFileChunk(const std::string& FileID,
                                                             std::int32_t Sequence) override {
      return s.Chunk(FileID, Sequence);
    }
    void TransferFileFinished(const std::string& FileID) override { s.ServedFile(FileID); }
    void TransferFileCancel(const std::string& FileID) override { s.ServedFile(FileID); }
  };

  // Client uploads; the name given to TransferFileStart is not used, and cancel, delete and batch
  // delete all discard the upload.
  struct TmpStorage final : IKIVOTmpFileStorageSvc {
    explicit TmpStorage(Impl& i) : s(i) {}
    Impl& s;
    std::string TransferFileStart(const std::string&) override { return s.UploadStart(); }
    void TransferFileChunk(const std::string& FileID, const TROBinaryMemoryStream* Data) override {
      s.UploadChunk(FileID, Data);
    }
    void TransferFileFinished(const std::string& FileID) override { s.UploadEnd(FileID, true); }
    void TransferFileCancel(const std::string& FileID) override { s.UploadEnd(FileID, false); }
    void DeleteFile(const std::string& FileID) override { s.UploadEnd(FileID, false); }
    // A null list deletes nothing; each listed ID must be an upload of this connection, or the
    // call raises at that item.
    void DeleteFiles(const TKIVOTmpFileStorageFiles* Files) override {
      if (!Files) return;
      for (int i = 0; i < Files->Count(); ++i) s.UploadEnd(Files->Items(i), false);
    }
  };

  // Each call hands out once the file offered for that kind and AppID; the second string argument
  // is not read.
  struct UpdateSvc final : IKIVOClientUpdateSvc {
    explicit UpdateSvc(Impl& i) : s(i) {}
    Impl& s;
    bool UpdateToProduct(const std::string& AppID, const std::string&,
                         std::string& FileID) override {
      return s.TakeOffer("product", AppID, FileID);
    }
    bool UpdateToServiceUpdater(const std::string& AppID, const std::string&,
                                std::string& FileID) override {
      return s.TakeOffer("updater", AppID, FileID);
    }
  };

  TFaxServerOptions options;
  // Dispatches decoded messages to the registered invokers and to the event operations added in
  // AddEventOperations.
  TROServer server;
  // One endpoint shared by all channels, so each channel goes through Handle.
  TROServerEndpoint endpoint;
  // Null until Start opens them, and for a channel whose port is negative.
  std::unique_ptr<TROHTTPServer> http;
  // superTcp is also used by StoreEventData to push events to connected clients.
  std::unique_ptr<TROTCPServer> tcp, superTcp;
  // Service objects are members, so they live as long as the server that holds references to them.
  FaxClientSvc faxClient;
  RegisterSvc registration;
  DownloadQueue faxQueue, updateQueue;
  TmpStorage storage;
  UpdateSvc update;

  // Guards every field below; never taken while an Upload's m is held.
  mutable std::mutex m;
  // Known clients by FaxClientID, as given to AddClient; only these can register.
  std::map<std::string, TKnownClient> clients;
  std::map<TROGuid, std::string> sessions;  // message client ID -> FaxClientID
  // Event interface names each connection subscribed to.
  std::map<TROGuid, std::set<std::string>> eventSinks;
  // Encoded events waiting for GetEventsData, per connection.
  std::map<TROGuid, std::deque<TROBytes>> eventQueues;
  // Faxes not yet handed out, front first.
  std::deque<OutgoingFax> outgoing;
  std::vector<OutgoingFax> handedOut;       // in the order they were handed out
  std::map<std::string, bool> sentOutcome;  // FaxID -> Successful of its first report
  // Repeated and conflicting reports, saved with the state.
  TReportCounts counts;
  // Keyed by file ID; archives stay here after they are downloaded.
  std::map<std::string, std::string> served;  // download queue files
  // (kind, AppID) to a file ID in served, removed once taken.
  std::map<std::pair<std::string, std::string>, std::string> offers;
  // By upload ID; shared_ptr lets a call keep using an upload after its entry is erased.
  std::map<std::string, std::shared_ptr<Upload>> uploads;
  std::filesystem::path uploadFolder;
  // Set only for a folder made by mkdtemp, which CloseUploadFolder removes whole.
  bool ownUploadFolder = false;
  bool stateUploadFolder = false;  // "uploads" in the state folder: emptied at start and end
  // Reports in the order they arrived.
  std::vector<TSentFaxReport> sent;
  std::vector<TReceivedFaxReport> received;
  // Newest last, trimmed in Record.
  std::deque<TJournalEntry> journal;
  std::map<std::string, std::size_t> callCounts;
  // Operation to (exception class, message) for its next call.
  std::map<std::string, std::pair<std::string, std::string>> failNext;
  std::map<std::string, int> failSkip;  // calls of the operation still let through first
  // Kept until changed and applied to every call of the operation.
  std::map<std::string, std::chrono::milliseconds> delays;
  // One-shot: erased by the call it cuts.
  std::set<std::string> cutNext;
  // One-shot: erased by the call whose reply it spoils.
  std::map<std::string, TReplyFault> spoilNext;
  // Applies to every chunk served until it is set again.
  TChunkFault chunkFault = TChunkFault::None;
  // Number of the last FAX ID issued.
  int faxNumber = 0;

  // ---- the request path
  TROServerReply Handle(const TROServerRequest& r) {
    // Decodes once to learn the names and client ID; a message that does not decode is still
    // handed to server.HandleMessage, which answers it, and journaled with the reason as its
    // outcome.
    const auto bytes = std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(r.message.data()), r.message.size());
    TROServerReply reply;
    // Outcome starts as "ok" and becomes the exception class when the reply is an exception.
    TJournalEntry entry{std::chrono::system_clock::now(), r.channel, {}, {}, {}, {}, "ok"};
    std::optional<TRODecodedMessage> decoded;
    try {
      decoded = DecodeMessage(bytes, server.Limits);
    } catch (const std::exception& e) {
      entry.Outcome = std::string("refused: ") + e.what();
    }
    if (!decoded) {
      const TROBytes out = server.HandleMessage(bytes);
      reply.message.assign(out.begin(), out.end());
      Record(std::move(entry));
      return reply;
    }
    const TRODecodedMessage& d = *decoded;
    entry.ClientID = d.ClientID.ToString();
    entry.Library = JournalName(d.Names.Library);
    entry.Service = JournalName(d.Names.Interface);
    entry.Operation = JournalName(d.Names.Operation);

    std::chrono::milliseconds delay{0};
    std::optional<std::pair<std::string, std::string>> failure;
    bool cut = false, hasSession;
    std::optional<TReplyFault> spoil;
    {
      std::lock_guard lock(m);
      if (auto it = delays.find(d.Names.Operation); it != delays.end()) delay = it->second;
      // After FailNext(op, ..., 2), the first two calls of op pass, each lowering the skip count,
      // the third fails and the failure is removed; a skip count with no pending failure is left
      // alone.
      if (auto skip = failSkip.find(d.Names.Operation);
          skip != failSkip.end() && failNext.count(d.Names.Operation) && skip->second > 0) {
        --skip->second;
      } else if (auto it = failNext.find(d.Names.Operation); it != failNext.end()) {
        failure = it->second;
        failNext.erase(it);
      }
      cut = cutNext.erase(d.Names.Operation) > 0;
      if (auto it = spoilNext.find(d.Names.Operation); it != spoilNext.end()) {
        spoil = it->second;
        spoilNext.erase(it);
      }
      hasSession = sessions.count(d.ClientID) > 0;
    }
    // Sleeps outside m, so other requests go on meanwhile.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);

    TROBytes out;
    // An injected failure comes before the session check, and neither reaches the service.
    if (failure) {
      out = EncodeExceptionReply(d.Names, d.ClientID, *MakeException(*failure));
    } else if (kSessionServices.count(d.Names.Interface) && !hasSession) {
      out = EncodeExceptionReply(
          d.Names, d.ClientID,
          EROSessionNotFound("Session " + d.ClientID.ToString() + " could not be found"));
    } else {
      out = server.HandleMessage(bytes);
    }
    // The byte at offset 6 of the header is read as the message type; for an exception reply the
    // class name becomes the outcome.
    if (out.size() > kROHeaderSize &&
        out[6] == static_cast<std::uint8_t>(TROMessageType::Exception))
      entry.Outcome = ExceptionClassOf(out);
    // Spoiling comes after the outcome is set, so the journal shows both the real outcome and the
    // spoiling.
    if (spoil) {
      out = Spoiled(out, *spoil);
      entry.Outcome += " (reply spoiled)";
    }
    reply.message.assign(out.begin(), out.end());
    reply.cutMidReply = cut;
    {
      std::lock_guard lock(m);
      // Checked after the call, so a RegisterClient that just created the session binds this
      // connection to its client ID, and an UnregisterClient that ended it does not.
      if (sessions.count(d.ClientID)) reply.bindClient = d.ClientID.Bytes;
    }
    Record(std::move(entry));
    return reply;
  }

  // The reply carried out, made unreadable in the way asked for.
  static TROBytes Spoiled(const TROBytes& reply, TReplyFault fault) {
    // Rebuilds the header from the decoded reply, always as a Message unless OtherType, then
    // damages it: OtherOperation prefixes the operation with Not, so Send becomes NotSend;
    // OtherType sends the same body as an Event; WrongRecord a sent-fax record for FAX0; Garbage
    // 64 bytes of 0xFF; OverLimit a compressed result one byte past the default message size.
    const TRODecodedMessage d = DecodeMessage(reply);
    TROMessageNames names = d.Names;
    TROMessageType type = TROMessageType::Message;
    if (fault == TReplyFault::OtherOperation) names.Operation = "Not" + names.Operation;
    if (fault == TReplyFault::OtherType) type = TROMessageType::Event;
    TROMessageBuilder b(type, d.ClientID, names);
    switch (fault) {
      case TReplyFault::OtherOperation:
      case TReplyFault::OtherType: {
        TROBytes out = b.Finish();
        out.insert(out.end(), d.Body.begin(), d.Body.end());
        return out;
      }
      case TReplyFault::WrongRecord: {
        TKIVOSentFax other;
        other.SetFaxID("FAX0");
        b.Body().WriteStruct("Result", &other, TKIVOSentFax::ClassInfo);
        return b.Finish();
      }
      case TReplyFault::Garbage: {
        TROBytes out = b.Finish();
        out.insert(out.end(), 64, 0xFF);
        return out;
      }
      case TReplyFault::OverLimit: {
        // Zeros pack to about 64 KiB on the wire and unpack past the reader's 64 MiB.
        TROBinaryMemoryStream zeros;
        zeros.Bytes().assign(TROReaderLimits{}.MaxMessageSize + 1, 0);
        b.Body().WriteBinary("Result", &zeros);
        return b.Finish(true);
      }
    }
    // Reached only for a value outside the cases, which leaves the reply as it was.
    return reply;
  }

  // Creates the registered exception class of that name with the message; an unknown name becomes
  // EROUnregisteredServerException carrying both.
  static std::unique_ptr<EROException> MakeException(const std::pair<std::string, std::string>& f) {
    if (const TROExceptionInfo* info = FindExceptionClass(f.first)) return info->Create(f.second);
    return std::make_unique<EROUnregisteredServerException>(f.first, f.second);
  }

  // Reads the ClassName field from an exception reply's body; a reply that does not decode gives
  // "exception".
  static std::string ExceptionClassOf(const TROBytes& reply) {
    try {
      const TRODecodedMessage d = DecodeMessage(reply);
      TROBinaryReader reader(d.Body);
      return reader.ReadUTF8String("ClassName");
    } catch (const std::exception&) {
      return "exception";
    }
  }

  // Counts the call per operation and appends it to the journal, dropping the oldest entries so at
  // most JournalSize remain, and one even when JournalSize is 0. Entries without an operation,
  // such as undecodable messages, are journaled but not counted.
  void Record(TJournalEntry entry) {
    std::lock_guard lock(m);
    if (!entry.Operation.empty()) {
      auto it = callCounts.find(entry.Operation);
      if (it != callCounts.end())
        ++it->second;
      else if (callCounts.size() < kMaxCountedOperations)
        callCounts.emplace(entry.Operation, 1);
    }
    journal.push_back(std::move(entry));
    while (journal.size() > std::max<std::size_t>(1, options.JournalSize)) journal.pop_front();
  }

  // ---- sessions
  std::unique_ptr<TKIVOFaxClientProfile> Register(const TKIVOFaxClient* c) {
    // Grants a session only to a known client with Accept set, the same password and the same
    // DatabaseName; otherwise it logs the ID and returns null. The session maps this connection's
    // client ID to the FaxClientID, so several connections may each hold a session for one
    // FaxClientID.
    if (!c) return nullptr;
    const TROGuid client = CurrentClient();
    std::lock_guard lock(m);
    auto it = clients.find(c->FaxClientID());
    if (it == clients.end() || !it->second.Accept ||
        !SameSecret(it->second.Password, c->FaxClientPassword()) ||
        it->second.DatabaseName != c->DatabaseName()) {
      KIVOLog().SendValue("Registration denied", c->FaxClientID());
      return nullptr;
    }
    // A connection that registers again under another FaxClientID is moved to that one.
    sessions[client] = it->first;
    // Only the connection that started an upload can finish or report it, and a client that
    // registers from a new connection (a new process) never goes back to the old one's: what
    // other connections of this client left unreported is given up, so that it does not fill
    // the client's room for good.
    std::erase_if(uploads, [&](const auto& u) {
      return u.second->FaxClient == it->first && u.second->Owner != client;
    });
    // What the client was given and has not reported is offered again, first: the real server
    // does the same for a client that comes back.
    std::deque<OutgoingFax> again;
    // Faxes handed to this FaxClientID go back to the front of outgoing in the order they were
    // handed out: with A and B handed out and C queued, the queue becomes A, B, C.
    for (auto h = handedOut.begin(); h != handedOut.end();) {
      if (h->HandedTo == it->first) {
        again.push_back(*h);
        again.back().HandedTo.clear();
        h = handedOut.erase(h);
      } else {
        ++h;
      }
    }
    if (!again.empty()) {
      outgoing.insert(outgoing.begin(), again.begin(), again.end());
      // State is saved only when a fax was moved back.
      SaveStateLocked();
    }
    const TFaxServerProfile& p = it->second.Profile;
    auto profile = std::make_unique<TKIVOFaxClientProfile>();
    profile->SetStationID(p.StationID);
    profile->SetEnableSend(p.EnableSend);
    profile->SetEnableReceive(p.EnableReceive);
    profile->SetAnswerRings(p.AnswerRings);
    profile->SetLocalPrefixes(p.LocalPrefixes);
    profile->SetAllPrefixesLocal(p.AllPrefixesLocal);
    profile->SetLocalAreaCode(p.LocalAreaCode);
    profile->SetDialPrefix(p.DialPrefix);
    profile->SetIncomingUserID(p.IncomingUserID);
    profile->SetDialSecurityCode(p.DialSecurityCode);
    profile->SetTenDigitDialing(p.TenDigitDialing);
    return profile;
  }

  // Removes the connection's session and event subscriptions; its queued events and uploads
  // remain.
  void EndSession(const TROGuid& client) {
    std::lock_guard lock(m);
    sessions.erase(client);
    eventSinks.erase(client);
  }

  // Caller holds m. Gives the connection's FaxClientID or throws EROSessionNotFound, the same
  // exception Handle sends without a session.
  std::string SessionClientLocked(const TROGuid& client) const {
    auto it = sessions.find(client);
    if (it == sessions.end())
      throw EROSessionNotFound("Session " + client.ToString() + " could not be found");
    return it->second;
  }

  // ---- outgoing faxes and the download queues
  std::unique_ptr<TKIVOOutgoingFax> NextFax() {
    // Moves the front fax to handedOut, marked with the caller's FaxClientID, and saves that, so a
    // restart or a new registration can offer it again.
    std::lock_guard lock(m);
    if (outgoing.empty()) return nullptr;
    OutgoingFax f = outgoing.front();
    outgoing.pop_front();
    f.HandedTo = SessionClientLocked(CurrentClient());
    handedOut.push_back(f);
    SaveStateLocked();
    auto fax = std::make_unique<TKIVOOutgoingFax>();
    fax->SetFaxID(f.FaxID);
    fax->SetFaxNumber(f.Number);
    fax->SetFileID(f.FileID);
    return fax;
  }

  // Returns a copy, so chunk faults and callers never change the stored archive.
  std::string ServedFile(const std::string& id) {
    std::lock_guard lock(m);
    auto it = served.find(id);
    if (it == served.end()) throw EROException("File " + id + " not found");
    return it->second;
  }

  // Sequence numbers start at 1: chunk n begins at byte (n-1)*ChunkSize. With ChunkSize 1000 and a
  // 2500-byte file, chunk 3 holds bytes 2000 to 2499 and chunk 4 is empty. Short drops the file's
  // last byte before slicing, so TotalSize no longer matches; Damaged flips the first byte of
  // chunk 1.
  std::unique_ptr<TROBinaryMemoryStream> Chunk(const std::string& id, std::int32_t sequence) {
    if (sequence < 1) throw EROException("Invalid chunk sequence " + std::to_string(sequence));
    std::string file = ServedFile(id);
    TChunkFault fault;
    {
      std::lock_guard lock(m);
      fault = chunkFault;
    }
    if (fault == TChunkFault::Short && !file.empty()) file.pop_back();
    const std::size_t offset = static_cast<std::size_t>(sequence - 1) * options.ChunkSize;
    auto chunk = std::make_unique<TROBinaryMemoryStream>();
    if (offset < file.size()) {
      const std::size_t n = std::min(options.ChunkSize, file.size() - offset);
      chunk->Bytes().assign(file.begin() + offset, file.begin() + offset + n);
      if (fault == TChunkFault::Damaged && sequence == 1) chunk->Bytes()[0] ^= 0xFF;
    }
    return chunk;
  }

  // An offer is given once: it is removed when taken, while its file stays in served for the
  // download.
  bool TakeOffer(const std::string& kind, const std::string& appID, std::string& fileID) {
    std::lock_guard lock(m);
    auto it = offers.find({kind, appID});
    if (it == offers.end()) return false;
    fileID = it->second;
    offers.erase(it);
    return true;
  }

  // ---- temporary file storage
  void OpenUploadFolder() {
    // Picks where uploads go: the UploadFolder option as it is, else the state folder's uploads
    // folder emptied of leftover .upload files, else a new private temporary folder.
    if (!options.UploadFolder.empty()) {
      uploadFolder = options.UploadFolder;
      std::filesystem::create_directories(uploadFolder);
      return;
    }
    if (!options.StateDir.empty()) {
      // Uploads are not kept across a restart: what a killed server left here is emptied now,
      // rather than piling up under the temporary folder one private folder per killed server.
      uploadFolder = options.StateDir / "uploads";
      std::filesystem::create_directories(uploadFolder);
      RemoveUploadFiles();
      stateUploadFolder = true;
      return;
    }
    // mkdtemp replaces the six X in place with a unique suffix and creates the folder with
    // owner-only access; pattern then holds its name.
    std::string pattern = (std::filesystem::temp_directory_path() / "cvfax-server-XXXXXX").string();
    platform::CheckedCall(::mkdtemp(pattern.data()) ? 0 : -1, [](int error) {
      return Exception("Cannot create a folder for uploads: " + platform::ErrorText(error));
    });
    uploadFolder = pattern;
    ownUploadFolder = true;
  }

  void CloseUploadFolder() {
    {
      // Clearing the map destroys each Upload whose last reference it held, closing and deleting
      // its file.
      std::lock_guard lock(m);
      uploads.clear();
    }
    if (stateUploadFolder) {
      // At the end nothing is left to stop: the files stay for the next start to remove.
      try {
        RemoveUploadFiles();
      } catch (const std::exception& e) {
        KIVOLog().SendError(std::string("Cannot remove the uploads cut off: ") + e.what());
      }
    }
    // Only a folder this server made with mkdtemp is removed whole; a given UploadFolder and the
    // state folder's uploads folder stay.
    if (!ownUploadFolder) return;
    std::error_code ignored;
    std::filesystem::remove_all(uploadFolder, ignored);
  }

  // Uploads cut off are removed; a folder that cannot be listed raises with its reason.
  void RemoveUploadFiles() {
    // Only names with the extension .upload, the files UploadStart makes, are touched; a file that
    // cannot be removed is passed over.
    std::error_code ignored;
    for (const auto& e : platform::FolderEntriesAt(AT_FDCWD, uploadFolder)
                             .value_or(std::vector<platform::TFolderEntry>{}))
      if (std::filesystem::path(e.Name).extension() == ".upload")
        std::filesystem::remove(uploadFolder / e.Name, ignored);
  }

  // Checks both limits for the caller's FaxClientID: open counts unfinished uploads, stored counts
  // all of them, so with MaxStoredUploads 3 and three finished uploads a fourth start is refused
  // until one is deleted or reported. O_EXCL makes an existing file of that name fail the call,
  // and mode 0600 keeps it to the owner.
  std::string UploadStart() {
    const TROGuid client = CurrentClient();
    std::lock_guard lock(m);
    // Counted per client, not per connection: a client that registers again and again from new
    // connections gets no more room.
    const std::string faxClient = SessionClientLocked(client);
    std::size_t open = 0, stored = 0;
    for (const auto& [id, u] : uploads) {
      if (u->FaxClient != faxClient) continue;
      ++stored;
      std::lock_guard ul(u->m);
      if (!u->Finished) ++open;
    }
    if (open >= options.MaxOpenUploads) throw EROException("Too many open uploads");
    if (stored >= options.MaxStoredUploads)
      throw EROException("Too many stored files; delete finished ones first");
    const std::string id = NewID();
    const std::filesystem::path path = uploadFolder / (id + ".upload");
    const int fd = platform::CheckedCall(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600), StoreFailure);
    // Owner is the connection, which alone may continue it; FaxClient is what the limits count by.
    uploads[id] = std::make_shared<Upload>(client, faxClient, path, fd);
    return id;
  }

  // An upload of another connection raises the same error as a missing one, so callers cannot tell
  // the two apart.
  std::shared_ptr<Upload> OwnUpload(const std::string& id) {
    std::lock_guard lock(m);
    auto it = uploads.find(id);
    if (it == uploads.end() || it->second->Owner != CurrentClient())
      throw EROException("File " + id + " not found");
    return it->second;
  }

  // Appends at offset Size with pwrite, retrying short writes and EINTR; Size grows only once the
  // whole chunk is written. A null stream counts as an empty chunk.
  void UploadChunk(const std::string& id, const TROBinaryMemoryStream* data) {
    const std::shared_ptr<Upload> u = OwnUpload(id);
    std::unique_lock lock(u->m);
    if (u->Finished) throw EROException("File " + id + " is already finished");
    const std::size_t n = data ? data->Size() : 0;
    // With MaxUploadSize 100 and 90 bytes stored, a 20-byte chunk removes the upload and raises.
    if (u->Size + n > options.MaxUploadSize) {
      // It can never be finished: given up at once rather than left open against the limits
      // (the server's lock is never taken under an upload's).
      lock.unlock();
      {
        std::lock_guard all(m);
        uploads.erase(id);
      }
      throw EROException("File " + id + " exceeds the limit of " +
                         std::to_string(options.MaxUploadSize) + " bytes");
    }
    std::size_t done = 0;
    while (done < n) {
      const ssize_t w = ::pwrite(u->fd, data->Bytes().data() + done, n - done,
                                 static_cast<off_t>(u->Size + done));
      // The write's own errno, taken before the truncation below can change it.
      const int error = w == 0 ? EIO : platform::CallError(w);
      if (error == EINTR) continue;
      if (error != 0) {
        // Nothing of a failed chunk counts: the client sends it again or gives up.
        if (::ftruncate(u->fd, static_cast<off_t>(u->Size)) != 0) {
        }
        throw StoreFailure(error);
      }
      done += static_cast<std::size_t>(w);
    }
    u->Size += n;
  }

  // Finishing only marks the upload; its file stays until a delete, a cancel or a ReceivedFax
  // report takes it. Finishing twice is allowed. Discarding erases the entry, and the file goes
  // when no call still holds the upload.
  void UploadEnd(const std::string& id, bool keep) {
    const std::shared_ptr<Upload> u = OwnUpload(id);
    if (keep) {
      std::lock_guard lock(u->m);
      u->Finished = true;
      return;
    }
    std::lock_guard lock(m);
    uploads.erase(id);  // the file goes with the last reference
  }

  // The report must name the session's own FaxClientID and a finished upload of this same
  // connection; its archive is copied into the report, written to received and the state saved
  // before the upload is dropped.
  void ReceivedFax(const TKIVOIncomingFax* fax) {
    if (!fax) throw EROException("No fax given");
    const TROGuid client = CurrentClient();
    std::lock_guard lock(m);
    const std::string faxClient = SessionClientLocked(client);
    if (fax->FaxClientID() != faxClient)
      throw EROException("The fax client ID does not match the session");
    // A report repeated by a client that did not hear the first answer counts once.
    for (const auto& r : received)
      if (r.FileID == fax->FileID() && r.FaxClientID == faxClient) {
        ++counts.RepeatedReceived;
        SaveStateLocked();
        return;
      }
    auto it = uploads.find(fax->FileID());
    bool finished = false;
    if (it != uploads.end() && it->second->Owner == client) {
      std::lock_guard ul(it->second->m);
      finished = it->second->Finished;
    }
    // An unfinished upload, or one of another connection, reads as not found, as in OwnUpload.
    if (!finished) throw EROException("File " + fax->FileID() + " not found");
    received.push_back({faxClient, fax->FileID(), fax->RemoteID(), fax->ErrorCode(),
                        fax->ErrorMsg(), fax->Pages(), it->second->Content()});
    SaveFile("received", fax->FileID(), received.back().File);
    SaveStateLocked();
    // The report takes the file: it no longer counts against the client's stored files (the
    // client never deletes what it uploaded).
    uploads.erase(it);
  }

  // Needs a session, but not that the fax was handed to this client. Only the first report per
  // FaxID is kept; later ones count as repeated, and also as conflicting when their success
  // differs: a failure then a success for FAX2 adds 1 to both counts.
  void SentFax(const TKIVOSentFax* fax) {
    if (!fax) throw EROException("No fax given");
    std::lock_guard lock(m);
    const std::string faxClient = SessionClientLocked(CurrentClient());
    // A reported fax is done: neither handed out any more nor offered again (a registration may
    // have put it back in the queue before the client's report came).
    const auto done = [&](const OutgoingFax& f) { return f.FaxID == fax->FaxID(); };
    std::erase_if(handedOut, done);
    std::erase_if(outgoing, done);
    if (auto known = sentOutcome.find(fax->FaxID()); known != sentOutcome.end()) {
      ++counts.RepeatedSent;
      if (known->second != fax->Successful()) ++counts.ConflictingSent;
      SaveStateLocked();
      return;
    }
    sent.push_back({faxClient, fax->FaxID(), fax->Successful(), fax->ErrorCode(), fax->ErrorMsg()});
    sentOutcome[fax->FaxID()] = fax->Successful();
    SaveStateLocked();
  }

  // ---- events
  void AddEventOperations() {
    // Adds the three event operations to FaxClientSvc of the event receiver library; being
    // FaxClientSvc calls, they too need a session in Handle.
    const char* lib = TROEventReceiver::kLibrary;
    server.AddOperation(lib, "FaxClientSvc", "RegisterEventClient",
                        [this](TROSerializer& in, TROSerializer&) {
                          // Adds the named event interfaces; a name subscribed twice is kept once.
                          const auto names = SplitNames(in.ReadAnsiString("EventTypes"));
                          std::lock_guard lock(m);
                          auto& sinks = eventSinks[CurrentClient()];
                          sinks.insert(names.begin(), names.end());
                        });
    server.AddOperation(lib, "FaxClientSvc", "UnregisterEventClient",
                        [this](TROSerializer& in, TROSerializer&) {
                          const auto names = SplitNames(in.ReadAnsiString("EventTypes"));
                          std::lock_guard lock(m);
                          auto it = eventSinks.find(CurrentClient());
                          if (it == eventSinks.end()) return;
                          for (const auto& n : names) it->second.erase(n);
                          // An empty list, or removing the last name, drops the connection's whole
                          // subscription.
                          if (names.empty() || it->second.empty()) eventSinks.erase(it);
                        });
    // Packs whole events, oldest first, each as a 4-byte little-endian length followed by its
    // bytes, while the total stays within half the message limit; the rest stay queued for the
    // next call. A 100-byte event takes 104 bytes.
    server.AddOperation(
        lib, "FaxClientSvc", "GetEventsData", [this](TROSerializer&, TROSerializer& out) {
          TROBinaryMemoryStream data;
          {
            std::lock_guard lock(m);
            auto& q = eventQueues[CurrentClient()];
            const std::size_t budget = server.Limits.MaxMessageSize / 2;
            while (!q.empty() && data.Size() + q.front().size() + 4 <= budget) {
              const auto n = static_cast<std::uint32_t>(q.front().size());
              for (int i = 0; i < 4; ++i)
                data.Bytes().push_back(static_cast<std::uint8_t>(n >> (8 * i)));
              data.Bytes().insert(data.Bytes().end(), q.front().begin(), q.front().end());
              q.pop_front();
            }
          }
          out.WriteBinary("Result", &data);
        });
  }

  // The event's interface name picks the subscribers; an event that does not decode is dropped. An
  // empty session list reaches every subscriber; otherwise excludeSessionList false reaches only
  // listed client IDs and true all others. Each target gets a SuperTCP push if one succeeds, else
  // the event is queued for GetEventsData.
  void StoreEventData(const TROGuid& sender, TROBytes message, const std::string& sessionList,
                      bool excludeSessionList, bool excludeSender) override {
    std::string sink;
    try {
      sink = DecodeMessage(message).Names.Interface;
    } catch (const std::exception&) {
      return;
    }
    const auto listed = SplitNames(sessionList);
    std::vector<TROGuid> targets;
    {
      std::lock_guard lock(m);
      for (const auto& [client, sinks] : eventSinks) {
        if (!sinks.count(sink)) continue;
        if (excludeSender && client == sender) continue;
        const bool inList =
            std::find(listed.begin(), listed.end(), client.ToString()) != listed.end();
        // With a list: when excluding, listed clients are skipped; when including, unlisted ones
        // are.
        if (!listed.empty() && inList == excludeSessionList) continue;
        targets.push_back(client);
      }
    }
    const std::string bytes(message.begin(), message.end());
    for (const TROGuid& client : targets) {
      // Pushing runs outside m; m is taken only to queue an event whose push did not go through.
      if (superTcp && superTcp->PushEvent(client.Bytes, bytes)) continue;
      std::lock_guard lock(m);
      auto& q = eventQueues[client];
      if (q.size() >= kMaxQueuedEvents) q.pop_front();
      q.push_back(message);
    }
  }

  // Client IDs of the sessions of a FaxClientID (all sessions for an empty one).
  std::vector<std::string> SessionList(const std::string& faxClientID) {
    std::lock_guard lock(m);
    std::vector<std::string> list;
    for (const auto& [client, id] : sessions)
      if (faxClientID.empty() || id == faxClientID) list.push_back(client.ToString());
    return list;
  }
};

// All setup, loading the state included, happens here; no channel listens until Start.
TFaxServer::TFaxServer(TFaxServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

// Stops the channels before impl_ and its uploads are destroyed.
TFaxServer::~TFaxServer() {
  Stop();
}

// Opens each channel whose port option is not negative, all on the same host; a negative port
// leaves that channel off.
void TFaxServer::Start() {
  Impl& s = *impl_;
  TROServerOptions o;
  o.host = s.options.Host;
  if (s.options.HTTPPort >= 0) {
    o.port = s.options.HTTPPort;
    s.http = std::make_unique<TROHTTPServer>(s.endpoint, o);
    s.http->Start();
  }
  if (s.options.TCPPort >= 0) {
    o.port = s.options.TCPPort;
    s.tcp = std::make_unique<TROTCPServer>(s.endpoint, channels::TFraming::TCP, o);
    s.tcp->Start();
  }
  if (s.options.SuperTCPPort >= 0) {
    o.port = s.options.SuperTCPPort;
    s.superTcp = std::make_unique<TROTCPServer>(s.endpoint, channels::TFraming::SuperTCP, o);
    s.superTcp->Start();
  }
}

// Channels never started are skipped.
void TFaxServer::Stop() {
  Impl& s = *impl_;
  if (s.http) s.http->Stop();
  if (s.tcp) s.tcp->Stop();
  if (s.superTcp) s.superTcp->Stop();
}

// -1 for a channel that is not open; the same holds for the other port getters, and HTTPURL gives
// "" then.
int TFaxServer::HTTPPort() const {
  return impl_->http ? impl_->http->Port() : -1;
}
int TFaxServer::TCPPort() const {
  return impl_->tcp ? impl_->tcp->Port() : -1;
}
int TFaxServer::SuperTCPPort() const {
  return impl_->superTcp ? impl_->superTcp->Port() : -1;
}
std::string TFaxServer::HTTPURL() const {
  return impl_->http ? impl_->http->URL() : "";
}

// Replaces a known client of the same ID; sessions it already has keep running.
void TFaxServer::AddClient(TKnownClient client) {
  std::lock_guard lock(impl_->m);
  const std::string id = client.FaxClientID;
  impl_->clients[id] = std::move(client);
}

// Ends every session of the FaxClientID, or every session for an empty one, together with its
// event subscriptions, and returns how many ended.
std::size_t TFaxServer::DropSession(const std::string& faxClientID) {
  std::lock_guard lock(impl_->m);
  std::size_t n = 0;
  for (auto it = impl_->sessions.begin(); it != impl_->sessions.end();) {
    if (faxClientID.empty() || it->second == faxClientID) {
      impl_->eventSinks.erase(it->first);
      it = impl_->sessions.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

// True when any connection holds a session for this FaxClientID.
bool TFaxServer::HasSession(const std::string& faxClientID) const {
  std::lock_guard lock(impl_->m);
  for (const auto& [client, id] : impl_->sessions)
    if (id == faxClientID) return true;
  return false;
}

// Compresses the given TIFF document into an archive and queues it as QueueFaxArchive does.
std::string TFaxServer::QueueFax(const std::string& number, const std::string& tiff) {
  TMemoryStream source(tiff), zip;
  TKIVOCompression().CompressStream(&source, &zip, 1);
  return QueueFaxArchive(number, std::string(zip.AsStringView()));
}

// FaxIDs are FAX followed by the counter: after two queued faxes the next is FAX3. The archive is
// served under a new file ID, written to files, and the fax appended to the queue and saved.
std::string TFaxServer::QueueFaxArchive(const std::string& number, const std::string& archive) {
  const TMemoryStream zip(archive);
  std::lock_guard lock(impl_->m);
  const std::string faxID = "FAX" + std::to_string(++impl_->faxNumber);
  const std::string fileID = NewID();
  impl_->served[fileID] = std::string(zip.AsStringView());
  impl_->SaveFile("files", fileID, zip.AsStringView());
  impl_->outgoing.push_back({faxID, number, fileID, {}});
  impl_->SaveStateLocked();
  return faxID;
}

// Faxes not yet handed out; handed-out faxes are counted by HandedOutFaxCount.
std::size_t TFaxServer::PendingFaxCount() const {
  std::lock_guard lock(impl_->m);
  return impl_->outgoing.size();
}

std::size_t TFaxServer::HandedOutFaxCount() const {
  std::lock_guard lock(impl_->m);
  return impl_->handedOut.size();
}

TReportCounts TFaxServer::ReportCounts() const {
  std::lock_guard lock(impl_->m);
  return impl_->counts;
}

std::vector<TSentFaxReport> TFaxServer::SentFaxes() const {
  std::lock_guard lock(impl_->m);
  return impl_->sent;
}

std::vector<TReceivedFaxReport> TFaxServer::ReceivedFaxes() const {
  std::lock_guard lock(impl_->m);
  return impl_->received;
}

// Gives the content of a finished upload of any connection; an unknown or unfinished one gives
// nullopt. The shared_ptr keeps the upload alive while it is read outside m.
std::optional<std::string> TFaxServer::TemporaryFile(const std::string& fileID) const {
  std::shared_ptr<Upload> u;
  {
    std::lock_guard lock(impl_->m);
    auto it = impl_->uploads.find(fileID);
    if (it == impl_->uploads.end()) return std::nullopt;
    u = it->second;
  }
  {
    std::lock_guard ul(u->m);
    if (!u->Finished) return std::nullopt;
  }
  return u->Content();
}

// A new offer for the same AppID replaces one not yet taken, whose file stays served; offers and
// their files are not saved in the state.
std::string TFaxServer::OfferProductUpdate(const std::string& appID, const std::string& zip) {
  std::lock_guard lock(impl_->m);
  const std::string id = NewID();
  impl_->served[id] = zip;
  impl_->offers[{"product", appID}] = id;
  return id;
}

std::string TFaxServer::OfferUpdaterUpdate(const std::string& appID, const std::string& zip) {
  std::lock_guard lock(impl_->m);
  const std::string id = NewID();
  impl_->served[id] = zip;
  impl_->offers[{"updater", appID}] = id;
  return id;
}

// Sends the event only to the sessions of that FaxClientID, or to every session for an empty ID;
// with no session nothing is sent. The writer stores it through this Impl's StoreEventData.
void TFaxServer::RaiseConfigurationChanged(const std::string& faxClientID) {
  TFaxClientEvt_Writer writer(*impl_);
  writer.SessionList = impl_->SessionList(faxClientID);
  if (writer.SessionList.empty()) return;
  writer.ConfigurationChanged(TROGuid{});
}

// No session list is set, so every subscriber of the event's interface gets it.
void TFaxServer::RaiseServerShutdownNow() {
  TKIVOGeneralServerEvt_Writer writer(*impl_);
  writer.ServerShutdownNow(TROGuid{});
}

void TFaxServer::RaiseServerShutdownWarning(int minutesUntil) {
  TKIVOGeneralServerEvt_Writer writer(*impl_);
  writer.ServerShutdownWarning(TROGuid{}, minutesUntil);
}

// Counts the queued events of that FaxClientID's connections; an empty ID counts every queue,
// those of connections without a session included.
std::size_t TFaxServer::QueuedEventCount(const std::string& faxClientID) const {
  std::lock_guard lock(impl_->m);
  std::size_t n = 0;
  for (const auto& [client, q] : impl_->eventQueues) {
    auto s = impl_->sessions.find(client);
    if (faxClientID.empty() || (s != impl_->sessions.end() && s->second == faxClientID))
      n += q.size();
  }
  return n;
}

// A copy, oldest first.
std::vector<TJournalEntry> TFaxServer::Journal() const {
  std::lock_guard lock(impl_->m);
  return {impl_->journal.begin(), impl_->journal.end()};
}

std::size_t TFaxServer::CallCount(const std::string& operation) const {
  std::lock_guard lock(impl_->m);
  auto it = impl_->callCounts.find(operation);
  return it == impl_->callCounts.end() ? 0 : it->second;
}

// Replaces any pending failure and skip count of the operation; the failure is used once, after
// skip calls have passed.
void TFaxServer::FailNext(const std::string& operation, const std::string& exceptionClass,
                          const std::string& message, int skip) {
  std::lock_guard lock(impl_->m);
  impl_->failNext[operation] = {exceptionClass, message};
  impl_->failSkip[operation] = skip;
}

// Applies to every later call of the operation until changed; a zero delay ends it.
void TFaxServer::SetDelay(const std::string& operation, std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->m);
  impl_->delays[operation] = delay;
}

// One-shot: only the next reply of the operation is cut.
void TFaxServer::CutNextReply(const std::string& operation) {
  std::lock_guard lock(impl_->m);
  impl_->cutNext.insert(operation);
}

// One-shot, replacing any spoiling still pending for the operation.
void TFaxServer::SpoilNextReply(const std::string& operation, TReplyFault fault) {
  std::lock_guard lock(impl_->m);
  impl_->spoilNext[operation] = fault;
}

// Stays in force for every chunk until set again; None ends it.
void TFaxServer::SetChunkFault(TChunkFault fault) {
  std::lock_guard lock(impl_->m);
  impl_->chunkFault = fault;
}

}  // namespace kivo::faxserver
