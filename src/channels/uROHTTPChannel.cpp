#include "channels/uROHTTPChannel.h"

#include <optional>

#include "channels/uROCurl.h"
#include "foundation/uKIVOLogText.h"
#include "foundation/uKIVOLogger.h"

namespace kivo::channels {

using namespace kivo::remoting;
using namespace kivo::foundation;

namespace {

constexpr std::size_t kMaxIdleHandles = 8;
constexpr long kUploadBufferSize = 512L * 1024;

struct Sink {
  std::string data;
  std::size_t limit = 0;
  bool overflow = false;
};

std::size_t OnWrite(char* ptr, std::size_t size, std::size_t nmemb, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * nmemb;
  if (sink->data.size() + n > sink->limit) {
    sink->overflow = true;
    return 0;  // aborts the transfer
  }
  sink->data.append(ptr, n);
  return n;
}

}  // namespace

struct TROHTTPChannel::Handle {
  const TROCurl& api;
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  // The settings the handle's options were last set from; a call sets them again only when the
  // channel's settings have changed since.
  std::optional<Settings> applied;
  explicit Handle(const TROCurl& a) : api(a) {
    curl = api.easy_init();
    if (!curl) throw EROTransportError("HTTP channel: cannot create a libcurl handle");
    headers = api.slist_append(headers, "Content-Type: application/octet-stream");
    // No "Expect: 100-continue" round trip before large bodies.
    headers = api.slist_append(headers, "Expect:");
  }
  ~Handle() {
    api.slist_free_all(headers);
    api.easy_cleanup(curl);
  }
};

TROHTTPChannel::TROHTTPChannel() = default;
TROHTTPChannel::~TROHTTPChannel() = default;

std::string TROHTTPChannel::TargetURL() const {
  std::lock_guard lock(mutex_);
  return settings_.url;
}
void TROHTTPChannel::SetTargetURL(std::string url) {
  std::lock_guard lock(mutex_);
  settings_.url = std::move(url);
}
std::string TROHTTPChannel::UserAgent() const {
  std::lock_guard lock(mutex_);
  return settings_.userAgent;
}
void TROHTTPChannel::SetUserAgent(std::string agent) {
  std::lock_guard lock(mutex_);
  settings_.userAgent = std::move(agent);
}
bool TROHTTPChannel::TrustInvalidCA() const {
  std::lock_guard lock(mutex_);
  return settings_.trustInvalidCA;
}
void TROHTTPChannel::SetTrustInvalidCA(bool trust) {
  std::lock_guard lock(mutex_);
  settings_.trustInvalidCA = trust;
}
void TROHTTPChannel::SetConnectTimeout(std::chrono::milliseconds t) {
  std::lock_guard lock(mutex_);
  settings_.connectTimeout = t;
}
void TROHTTPChannel::SetTimeout(std::chrono::milliseconds t) {
  std::lock_guard lock(mutex_);
  settings_.timeout = t;
}

std::string TROHTTPChannel::Describe() const {
  return "HTTP " + foundation::MaskUrlPasswords(TargetURL());
}

std::unique_ptr<TROHTTPChannel::Handle> TROHTTPChannel::TakeHandle() {
  const TROCurl& api = ROCurl();
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  return std::make_unique<Handle>(api);
}

void TROHTTPChannel::ReturnHandle(std::unique_ptr<Handle> h) {
  std::lock_guard lock(mutex_);
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(h));
}

std::string TROHTTPChannel::DoDispatch(std::string_view request) {
  Settings s;
  {
    std::lock_guard lock(mutex_);
    s = settings_;
  }
  std::unique_ptr<Handle> h = TakeHandle();
  const TROCurl& curl = h->api;
  CURL* c = h->curl;
  Sink sink;
  sink.limit = WireLimit();
  char errorText[CURL_ERROR_SIZE] = {};

  if (h->applied != s) {
    curl.easy_setopt(c, CURLOPT_URL, s.url.c_str());
    curl.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl.easy_setopt(c, CURLOPT_POST, 1L);
    curl.easy_setopt(c, CURLOPT_HTTPHEADER, h->headers);
    curl.easy_setopt(c, CURLOPT_USERAGENT, s.userAgent.c_str());
    curl.easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnWrite);
    curl.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // A chunk of an upload (64 KiB and its message head) goes out in one send, not in two
    // through libcurl's default 64 KiB upload buffer, each after a poll.
    curl.easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
    curl.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, s.trustInvalidCA ? 0L : 1L);
    curl.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, s.trustInvalidCA ? 0L : 2L);
    curl.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connectTimeout.count()));
    curl.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(s.timeout.count()));
    // Called by libcurl about once a second and on every transfer step: a channel aborted from
    // another thread ends the transfer at once.
    curl.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl.easy_setopt(c, CURLOPT_XFERINFODATA, this);
    curl.easy_setopt(
        c, CURLOPT_XFERINFOFUNCTION,
        +[](void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
          return static_cast<TROHTTPChannel*>(self)->Aborted() ? 1 : 0;
        });
    h->applied = s;
  }
  curl.easy_setopt(c, CURLOPT_POSTFIELDS, request.data());
  curl.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.size()));
  curl.easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl.easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  curl.easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.limit));
  const CURLcode rc = curl.easy_perform(c);
  long status = 0;
  curl.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The request body, the reply's sink and the error buffer must not outlive this call.
  curl.easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
  curl.easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
  curl.easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);

  // A password in the URL never reaches an exception text or a log.
  const std::string shownUrl = foundation::MaskUrlPasswords(s.url);
  if (sink.overflow || rc == CURLE_FILESIZE_EXCEEDED) {
    // The connection holds the rest of a reply nobody reads: drop the handle with it.
    throw EROTransportError("HTTP reply from " + shownUrl + " exceeds the limit of " +
                            std::to_string(sink.limit) + " bytes");
  }
  if (rc != CURLE_OK) {
    const std::string why = errorText[0] ? errorText : curl.easy_strerror(rc);
    KIVOLog().SendError("HTTP request to " + shownUrl + " failed: " + why);
    if (rc == CURLE_OPERATION_TIMEDOUT)
      throw EROTimeout("HTTP request to " + shownUrl + " timed out: " + why);
    throw EROTransportError("HTTP request to " + shownUrl + " failed: " + why);
  }
  ReturnHandle(std::move(h));
  if (status != 200)
    throw EROTransportError("HTTP request to " + shownUrl + " answered with status " +
                            std::to_string(status));
  return std::move(sink.data);
}

}  // namespace kivo::channels
