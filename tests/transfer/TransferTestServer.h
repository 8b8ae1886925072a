#pragma once
// A small server of the three transfer services (download queues, temporary file storage, update
// offers) behind a real TCP listener on 127.0.0.1, and a client bound to it. It records every call
// so that tests can hold the helpers to the exact call sequence, and it can answer with faults the
// stand-in server has no switch for (a file longer than its announced total).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "channels/uROServerEndpoint.h"
#include "channels/uROTCPChannel.h"
#include "channels/uROTCPServer.h"
#include "interfaces/CVSvrCoreAliases_Intf.h"
#include "remoting/uROProxy.h"
#include "remoting/uROServer.h"

namespace kivo {

namespace transfertest {

// One recorded call: service name, operation and its arguments as text.
struct TCall {
  std::string Service;
  std::string Operation;
  std::string Args;
  bool operator==(const TCall&) const = default;
};

struct TServedFile {
  std::string Content;
  std::optional<std::int64_t> AnnouncedTotal;  // the content's size unless set
};

struct TUpload {
  std::string OrigFilename;
  std::string Data;
  std::vector<std::size_t> ChunkSizes;
  std::string End;  // "", "finished" or "cancelled"
};

class TTransferServer {
 public:
  TTransferServer();
  ~TTransferServer();

  // ---- download queues (both names serve the same files)
  void Serve(const std::string& FileID, TServedFile File);
  void SetChunkSize(std::size_t Size);

  // ---- temporary file storage
  std::map<std::string, TUpload> Uploads() const;
  // Each DeleteFiles call: nullopt when the array was absent.
  std::vector<std::optional<std::vector<std::string>>> DeleteFilesCalls() const;

  // ---- update offers
  void OfferUpdater(const std::string& FileID) {
    Locked([&] { updaterOffer_ = FileID; });
  }
  void OfferProduct(const std::string& FileID) {
    Locked([&] { productOffer_ = FileID; });
  }
  void SetUnavailable(bool On) {
    Locked([&] { unavailable_ = On; });
  }

  std::vector<TCall> Calls() const;
  std::vector<TCall> CallsOf(const std::string& Operation) const;

  // ---- the client side, bound through the alias services as the fax client binds them
  std::shared_ptr<interfaces::IServerToClientFileTransferQueueSvc> DownloadQueue();
  std::shared_ptr<interfaces::IUpdServerToClientFileTransferQueueSvc> UpdateQueue();
  std::shared_ptr<interfaces::ITmpFileStorageSvc> Storage();
  std::shared_ptr<interfaces::IClientUpdateSvc> Updates();

 private:
  struct Services;
  template <class F>
  void Locked(F f) {
    std::lock_guard lock(mutex_);
    f();
  }
  void Record(const std::string& Operation, const std::string& Args);

  mutable std::mutex mutex_;
  std::map<std::string, TServedFile> files_;
  std::size_t chunkSize_ = 65536;
  std::map<std::string, TUpload> uploads_;
  int nextUpload_ = 1;
  std::vector<std::optional<std::vector<std::string>>> deleteFiles_;
  std::optional<std::string> updaterOffer_, productOffer_;
  bool unavailable_ = false;
  std::vector<TCall> calls_;

  std::unique_ptr<Services> services_;
  remoting::TROServer server_;
  std::unique_ptr<channels::TROServerEndpoint> endpoint_;
  std::unique_ptr<channels::TROTCPServer> listener_;
  remoting::TROBinMessage message_;
  channels::TROTCPChannel channel_;
  std::unique_ptr<remoting::TRORemoteService> remote_;
};

}  // namespace transfertest

}  // namespace kivo
