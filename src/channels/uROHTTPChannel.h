#pragma once
// The HTTP channel: each message is POSTed to the target URL with the content type
// "application/octet-stream"; the body of a 200 answer is the reply, every other status is a
// transport error. Built on libcurl, loaded by the first call (channels/uROCurl.h); connections
// are kept alive and reused, one per call in flight, so calls from several threads run side by
// side, and a reused connection's handle keeps its options until the settings change.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "channels/uROTransportChannel.h"

namespace kivo::channels {

class TROHTTPChannel final : public TROTransportChannel {
 public:
  static constexpr const char* kDefaultUserAgent = "RemObjects SDK";

  TROHTTPChannel();
  ~TROHTTPChannel() override;

  std::string TargetURL() const;
  void SetTargetURL(std::string url);
  std::string UserAgent() const;
  void SetUserAgent(std::string agent);
  // Off by default: https peers must present a certificate that verifies, for the host named.
  bool TrustInvalidCA() const;
  void SetTrustInvalidCA(bool trust);
  // 0 means no limit (the default for the whole request); the connect limit defaults to 30 s.
  void SetConnectTimeout(std::chrono::milliseconds t);
  void SetTimeout(std::chrono::milliseconds t);

  std::string Describe() const override;

 protected:
  std::string DoDispatch(std::string_view request) override;
  void AbortCalls() override {}

 private:
  struct Settings {
    std::string url = "http://127.0.0.1:8099/BIN";
    std::string userAgent = kDefaultUserAgent;
    bool trustInvalidCA = false;
    std::chrono::milliseconds connectTimeout{30000};
    std::chrono::milliseconds timeout{0};
    bool operator==(const Settings&) const = default;
  };
  struct Handle;

  std::unique_ptr<Handle> TakeHandle();
  void ReturnHandle(std::unique_ptr<Handle> h);

  mutable std::mutex mutex_;
  Settings settings_;
  std::vector<std::unique_ptr<Handle>> idle_;
};

}  // namespace kivo::channels
