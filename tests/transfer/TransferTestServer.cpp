#include "TransferTestServer.h"

#include <algorithm>
#include <mutex>

#include "interfaces/FaxClientInterfaces.h"

namespace kivo {

using namespace kivo::remoting;
using namespace kivo::channels;
using namespace kivo::interfaces;

namespace transfertest {

namespace {

// call_once makes interface registration happen only once per process, even though each test
// builds its own server.
void RegisterOnce() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterFaxClientInterfaces(); });
}

// Lets Record tell the two names the same Queue object is registered under apart; outside a
// request it yields an empty name.
std::string CurrentService() {
  const TROCallContext* call = TROServer::CurrentCall();
  return call ? call->Names.Interface : std::string();
}

}  // namespace

struct TTransferServer::Services {
  struct Queue final : IKIVOServerToClientFileTransferQueueSvc {
    explicit Queue(TTransferServer& s) : s(s) {}
    TTransferServer& s;
    // The caller must hold s.mutex_. An unknown ID throws EROException, which reaches the client
    // as a server error.
    const TServedFile& File(const std::string& id) {
      auto it = s.files_.find(id);
      if (it == s.files_.end()) throw EROException("File " + id + " not found");
      return it->second;
    }
    void TransferFileStart(const std::string& FileID, std::int64_t& TotalSize) override {
      // Record takes mutex_ itself, so it runs before the lock here; the call is logged even when
      // the ID turns out to be unknown.
      s.Record("TransferFileStart", FileID);
      std::lock_guard lock(s.mutex_);
      const TServedFile& f = File(FileID);
      // AnnouncedTotal overrides the real size, so a test can announce 251 for 250 bytes (short)
      // or 249 (long); nullopt announces the true size.
      TotalSize = f.AnnouncedTotal.value_or(static_cast<std::int64_t>(f.Content.size()));
    }
    std::unique_ptr<TROBinaryMemoryStream> TransferFileChunk(const std::string& FileID,
                                                             std::int32_t Sequence) override {
      s.Record("TransferFileChunk", FileID + ":" + std::to_string(Sequence));
      std::lock_guard lock(s.mutex_);
      const std::string& content = File(FileID).Content;
      auto chunk = std::make_unique<TROBinaryMemoryStream>();
      // Sequence is 1-based. With chunk size 100 and 250 bytes: sequence 1 gives offset 0 and 100
      // bytes, 3 gives offset 200 and min(100, 50) = 50 bytes, and 4 gives offset 300, past the
      // end, so an empty chunk. The Sequence >= 1 test keeps sequence 0 from being used.
      const std::size_t offset = static_cast<std::size_t>(Sequence - 1) * s.chunkSize_;
      if (Sequence >= 1 && offset < content.size()) {
        const std::size_t n = std::min(s.chunkSize_, content.size() - offset);
        chunk->Bytes().assign(content.begin() + static_cast<std::ptrdiff_t>(offset),
                              content.begin() + static_cast<std::ptrdiff_t>(offset + n));
      }
      return chunk;
    }
    // Finished and Cancel only log the call; served files are not changed, so tests see them only
    // through Calls.
    void TransferFileFinished(const std::string& FileID) override {
      s.Record("TransferFileFinished", FileID);
    }
    void TransferFileCancel(const std::string& FileID) override {
      s.Record("TransferFileCancel", FileID);
    }
  };

  struct Storage final : IKIVOTmpFileStorageSvc {
    explicit Storage(TTransferServer& s) : s(s) {}
    TTransferServer& s;
    TUpload& Upload(const std::string& id) {
      auto it = s.uploads_.find(id);
      if (it == s.uploads_.end()) throw EROException("File " + id + " not found");
      return it->second;
    }
    std::string TransferFileStart(const std::string& OrigFilename) override {
      s.Record("TransferFileStart", OrigFilename);
      std::lock_guard lock(s.mutex_);
      // Each upload gets a fresh "TMP" ID from the counter, so IDs are unique within one server.
      const std::string id = "TMP" + std::to_string(s.nextUpload_++);
      s.uploads_[id].OrigFilename = OrigFilename;
      return id;
    }
    void TransferFileChunk(const std::string& FileID, const TROBinaryMemoryStream* Data) override {
      // A null stream is handled as an empty chunk and logged as "ID:0".
      const std::size_t n = Data ? Data->Size() : 0;
      s.Record("TransferFileChunk", FileID + ":" + std::to_string(n));
      std::lock_guard lock(s.mutex_);
      TUpload& u = Upload(FileID);
      // Once finished or cancelled, any further chunk throws; an empty End means the upload is
      // still open. Zero-length chunks are still counted in ChunkSizes.
      if (!u.End.empty()) throw EROException("File " + FileID + " is closed");
      u.ChunkSizes.push_back(n);
      if (n) u.Data.append(reinterpret_cast<const char*>(Data->Bytes().data()), n);
    }
    void TransferFileFinished(const std::string& FileID) override {
      s.Record("TransferFileFinished", FileID);
      std::lock_guard lock(s.mutex_);
      Upload(FileID).End = "finished";
    }
    void TransferFileCancel(const std::string& FileID) override {
      s.Record("TransferFileCancel", FileID);
      std::lock_guard lock(s.mutex_);
      Upload(FileID).End = "cancelled";
    }
    void DeleteFile(const std::string& FileID) override {
      s.Record("DeleteFile", FileID);
      std::lock_guard lock(s.mutex_);
      s.uploads_.erase(FileID);
    }
    void DeleteFiles(const TKIVOTmpFileStorageFiles* Files) override {
      s.Record("DeleteFiles", Files ? std::to_string(Files->Count()) : "absent");
      std::lock_guard lock(s.mutex_);
      // An absent list is stored as nullopt, so tests can tell it from an empty list. Unknown IDs
      // in a list are ignored by erase.
      if (!Files) {
        s.deleteFiles_.push_back(std::nullopt);
        return;
      }
      std::vector<std::string> ids;
      for (int i = 0; i < Files->Count(); ++i) ids.push_back(Files->Items(i));
      for (const auto& id : ids) s.uploads_.erase(id);
      s.deleteFiles_.push_back(std::move(ids));
    }
  };

  struct Updates final : IKIVOClientUpdateSvc {
    explicit Updates(TTransferServer& s) : s(s) {}
    TTransferServer& s;
    // The unavailable check comes first and throws even if an offer is pending. An offer is
    // one-shot: it is handed out once, then reset, so the next call returns false.
    bool Offer(const char* op, std::optional<std::string>& offer, const std::string& AppID,
               const std::string& Manifest, std::string& FileID) {
      s.Record(op, AppID + "|" + Manifest);
      std::lock_guard lock(s.mutex_);
      if (s.unavailable_) throw EKIVOClientUpdateUnavailable("No update can be offered now");
      if (!offer) return false;
      FileID = *offer;
      offer.reset();
      return true;
    }
    bool UpdateToProduct(const std::string& AppID, const std::string& AppManifestXML,
                         std::string& FileID) override {
      return Offer("UpdateToProduct", s.productOffer_, AppID, AppManifestXML, FileID);
    }
    bool UpdateToServiceUpdater(const std::string& AppID, const std::string& AppManifestXML,
                                std::string& FileID) override {
      return Offer("UpdateToServiceUpdater", s.updaterOffer_, AppID, AppManifestXML, FileID);
    }
  };

  explicit Services(TTransferServer& s) : queue(s), storage(s), updates(s) {}
  Queue queue;
  Storage storage;
  Updates updates;
};

// All services are registered before the listener starts. Both queue names dispatch to the same
// Queue object.
TTransferServer::TTransferServer() : services_(std::make_unique<Services>(*this)) {
  RegisterOnce();
  TKIVOServerToClientFileTransferQueueSvc_Invoker::Register(server_, services_->queue,
                                                            "ServerToClientFileTransferQueueSvc");
  TKIVOServerToClientFileTransferQueueSvc_Invoker::Register(
      server_, services_->queue, "UpdServerToClientFileTransferQueueSvc");
  TKIVOTmpFileStorageSvc_Invoker::Register(server_, services_->storage, "TmpFileStorageSvc");
  TKIVOClientUpdateSvc_Invoker::Register(server_, services_->updates, "ClientUpdateSvc");

  // The lambda captures this, so the endpoint must not be used after the server is destroyed.
  // Request bytes go to HandleMessage and its bytes come back as the reply.
  endpoint_ = std::make_unique<TROServerEndpoint>([this](const TROServerRequest& r) {
    const TROBytes out = server_.HandleMessage(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(r.message.data()), r.message.size()));
    TROServerReply reply;
    reply.message.assign(out.begin(), out.end());
    return reply;
  });
  listener_ = std::make_unique<TROTCPServer>(*endpoint_, kivo::channels::TFraming::TCP);
  listener_->Start();
  channel_.SetHost("127.0.0.1");
  // The listener picks the port; the client channel is pointed at it only after Start.
  channel_.SetPort(listener_->Port());
  remote_ = std::make_unique<TRORemoteService>(message_, channel_);
}

TTransferServer::~TTransferServer() {
  // The client channel is disconnected before the listener stops.
  channel_.Disconnect();
  listener_->Stop();
}

void TTransferServer::Record(const std::string& Operation, const std::string& Args) {
  std::lock_guard lock(mutex_);
  calls_.push_back({CurrentService(), Operation, Args});
}

void TTransferServer::Serve(const std::string& FileID, TServedFile File) {
  Locked([&] { files_[FileID] = std::move(File); });
}

void TTransferServer::SetChunkSize(std::size_t Size) {
  Locked([&] { chunkSize_ = Size; });
}

// The getters return copies taken under the lock, so tests can inspect them while the server
// thread may still be handling requests.
std::map<std::string, TUpload> TTransferServer::Uploads() const {
  std::lock_guard lock(mutex_);
  return uploads_;
}

std::vector<std::optional<std::vector<std::string>>> TTransferServer::DeleteFilesCalls() const {
  std::lock_guard lock(mutex_);
  return deleteFiles_;
}

std::vector<TCall> TTransferServer::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Filters a snapshot from Calls, which takes the lock itself, so no lock is held here.
std::vector<TCall> TTransferServer::CallsOf(const std::string& Operation) const {
  std::vector<TCall> out;
  for (const TCall& c : Calls())
    if (c.Operation == Operation) out.push_back(c);
  return out;
}

// Every proxy shares remote_ and the one channel to the loopback listener.
std::shared_ptr<IServerToClientFileTransferQueueSvc> TTransferServer::DownloadQueue() {
  return remote_->As<IServerToClientFileTransferQueueSvc>();
}
std::shared_ptr<IUpdServerToClientFileTransferQueueSvc> TTransferServer::UpdateQueue() {
  return remote_->As<IUpdServerToClientFileTransferQueueSvc>();
}
std::shared_ptr<ITmpFileStorageSvc> TTransferServer::Storage() {
  return remote_->As<ITmpFileStorageSvc>();
}
std::shared_ptr<IClientUpdateSvc> TTransferServer::Updates() {
  return remote_->As<IClientUpdateSvc>();
}

}  // namespace transfertest

}  // namespace kivo
