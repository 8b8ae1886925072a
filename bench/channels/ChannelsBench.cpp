// The transport against its anchors, in one run (docs/performance.md):
// - StillAlive round trips over TCP and SuperTCP beside a raw loopback ping-pong of the same
//   bytes (blocking sockets, no framing, no message layer), and over HTTP beside a minimal HTTP
//   client and server exchanging the same bytes on a kept connection (and libcurl's own POST of
//   them to the stand-in's listener);
// - the upload of a 20 MB file in 64 KiB chunks over each channel, plain and in the AES envelope,
//   by 1, 4 and 16 callers at once, beside `curl -T` streaming the same 20 MB to a plain listener
//   (one that reads the body and answers 200), timed by curl itself (-w %{time_total});
// - the resident memory of the process (stand-in server and client) before and after 15 uploads
//   of 20 MB that are then deleted.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "channels/uROHTTPChannel.h"
#include "channels/uROSuperTCPChannel.h"
#include "channels/uROTCPChannel.h"
#include "faxserver/uFaxServer.h"
#include "interfaces/CVSvrCoreAliases_Intf.h"
#include "interfaces/CVSvrDocMan_Intf.h"
#include "interfaces/FaxClientInterfaces.h"
#include "interfaces/KIVOServerFaxClientLib_Intf.h"
#include "platform/ChildProcess.h"
#include "remoting/uROBinMessage.h"
#include "remoting/uROProxy.h"

using namespace kivo;
using namespace kivo::remoting;
using namespace kivo::channels;
using namespace kivo::interfaces;

namespace {

using kivo::faxserver::TFaxServer;

constexpr std::size_t kFileSize = 20u * 1024u * 1024u;
constexpr std::size_t kChunk = 65536;
const char* kPass = "bench passphrase";

TFaxServer& Server(bool encrypted) {
  static std::unique_ptr<TFaxServer> servers[2];
  auto& s = servers[encrypted ? 1 : 0];
  if (!s) {
    RegisterFaxClientInterfaces();
    kivo::faxserver::TFaxServerOptions options;
    if (encrypted) options.Passphrase = kPass;
    options.MaxUploadSize = 64u << 20;
    s = std::make_unique<TFaxServer>(options);
    s->AddClient({"BENCH", "pw", "DB", true, {}});
    s->Start();
  }
  return *s;
}

struct Client {
  Client(int kind, bool encrypted) : envelope("CorvantaStrongEncryption", kPass) {
    TFaxServer& server = Server(encrypted);
    if (kind == 0) {
      auto c = std::make_unique<TROHTTPChannel>();
      c->SetTargetURL(server.HTTPURL());
      channel = std::move(c);
    } else if (kind == 1) {
      auto c = std::make_unique<TROTCPChannel>();
      c->SetPort(server.TCPPort());
      channel = std::move(c);
    } else {
      auto c = std::make_unique<TROSuperTCPChannel>();
      c->SetPort(server.SuperTCPPort());
      channel = std::move(c);
    }
    if (encrypted) channel->SetEnvelope(&envelope);
    services = std::make_unique<TRORemoteService>(message, *channel);
    TKIVOFaxClient identity;
    identity.SetFaxClientID("BENCH");
    identity.SetFaxClientPassword("pw");
    identity.SetDatabaseName("DB");
    if (!services->As<IFaxClientRegisterSvc>()->RegisterClient(&identity))
      throw std::runtime_error("registration refused");
  }
  TROAESEncryptionEnvelope envelope;
  TROBinMessage message;
  std::unique_ptr<TROTransportChannel> channel;
  std::unique_ptr<TRORemoteService> services;
};

const char* KindName(int kind) {
  return kind == 0 ? "HTTP" : kind == 1 ? "TCP" : "SuperTCP";
}

// The bytes of a StillAlive request and its reply, as the message layer makes them.
std::pair<std::string, std::string> StillAliveBytes() {
  const TROMessageNames names{"KIVOServerFaxClientLib", "FaxClientSvc", "StillAlive"};
  const TROBytes request =
      TROMessageBuilder(TROMessageType::Message, TROGuid::NewGuid(), names).Finish();
  const TROBytes reply =
      TROMessageBuilder(TROMessageType::Message, TROGuid::NewGuid(), names).Finish();
  return {std::string(request.begin(), request.end()), std::string(reply.begin(), reply.end())};
}

void BM_StillAlive(benchmark::State& state) {
  Client client(static_cast<int>(state.range(0)), state.range(1) != 0);
  auto svc = client.services->As<IFaxClientSvc>();
  for (auto _ : state) svc->StillAlive();
  state.SetLabel(std::string(KindName(static_cast<int>(state.range(0)))) +
                 (state.range(1) ? " AES" : " plain"));
  state.counters["calls/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// StillAlive calls of several threads at once on one channel (on SuperTCP one connection carries
// them all), each thread with a message object and session of its own, as the fax client's main
// thread and timer thread share its channel: calls a second of them all.
void BM_StillAliveCallers(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const auto callers = static_cast<std::size_t>(state.range(1));
  constexpr int kCallsEach = 200;
  Client client(kind, false);
  struct Caller {
    TROBinMessage message;
    std::unique_ptr<TRORemoteService> services;
  };
  std::vector<std::unique_ptr<Caller>> each;
  for (std::size_t i = 0; i < callers; ++i) {
    auto c = std::make_unique<Caller>();
    c->services = std::make_unique<TRORemoteService>(c->message, *client.channel);
    TKIVOFaxClient identity;
    identity.SetFaxClientID("BENCH");
    identity.SetFaxClientPassword("pw");
    identity.SetDatabaseName("DB");
    if (!c->services->As<IFaxClientRegisterSvc>()->RegisterClient(&identity))
      throw std::runtime_error("registration refused");
    each.push_back(std::move(c));
  }
  std::uint64_t calls = 0;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (auto& c : each)
      threads.emplace_back([&c] {
        auto svc = c->services->As<IFaxClientSvc>();
        for (int k = 0; k < kCallsEach; ++k) svc->StillAlive();
      });
    for (auto& t : threads) t.join();
    calls += callers * kCallsEach;
  }
  state.SetLabel(std::string(KindName(kind)) + " plain, " + std::to_string(callers) + " callers");
  state.counters["calls/s"] =
      benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate);
}

// ---- anchor: raw loopback ping-pong of the StillAlive bytes

int ListenLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("cannot listen");
  port = ntohs(a.sin_port);
  return fd;
}

int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("cannot connect");
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool ReadExactly(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

void BM_RawPingPong(benchmark::State& state) {
  const auto [request, reply] = StillAliveBytes();
  int port = 0;
  const int listener = ListenLoopback(port);
  std::thread echo([&, listener] {
    const int c = ::accept(listener, nullptr, nullptr);
    const int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string in(request.size(), '\0');
    while (ReadExactly(c, in.data(), in.size()))
      if (::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
    ::close(c);
  });
  const int fd = ConnectLoopback(port);
  std::string in(reply.size(), '\0');
  for (auto _ : state) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (!ReadExactly(fd, in.data(), in.size())) state.SkipWithError("echo ended");
  }
  ::close(fd);
  echo.join();
  ::close(listener);
  state.SetLabel("anchor for TCP and SuperTCP");
  state.counters["calls/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// ---- anchor: a minimal HTTP client and server exchanging the StillAlive bytes

// Reads one HTTP message (head and a Content-Length body) from fd; false at the end.
bool ReadHttpMessage(int fd, std::string& buffer, std::string& body) {
  std::size_t end;
  char chunk[16384];
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  const auto at = buffer.find("Content-Length: ");
  const std::size_t length = at < end ? std::stoull(buffer.substr(at + 16)) : 0;
  while (buffer.size() < end + 4 + length) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  body.assign(buffer, end + 4, length);
  buffer.erase(0, end + 4 + length);
  return true;
}

// A kept connection, one send a message each way (head and body together), no parsing beyond
// the head's Content-Length: what any HTTP exchange of these bytes costs at the least.
void BM_RawHTTPPingPong(benchmark::State& state) {
  const auto [request, reply] = StillAliveBytes();
  int port = 0;
  const int listener = ListenLoopback(port);
  std::thread server([&, listener] {
    const int c = ::accept(listener, nullptr, nullptr);
    const int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
        "Content-Length: " +
        std::to_string(reply.size()) + "\r\n\r\n" + reply;
    std::string buffer, body;
    while (ReadHttpMessage(c, buffer, body))
      if (::send(c, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
    ::close(c);
  });
  const int fd = ConnectLoopback(port);
  const std::string ask = "POST /bin HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                          std::to_string(request.size()) + "\r\n\r\n" + request;
  std::string buffer, body;
  for (auto _ : state) {
    ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
    if (!ReadHttpMessage(fd, buffer, body)) state.SkipWithError("server ended");
  }
  ::close(fd);
  server.join();
  ::close(listener);
  state.SetLabel("anchor for HTTP");
  state.counters["calls/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// ---- libcurl's own POST of the StillAlive bytes to the stand-in's HTTP listener

std::size_t Discard(char*, std::size_t size, std::size_t n, void*) {
  return size * n;
}

void BM_CurlRoundTrip(benchmark::State& state) {
  TFaxServer& server = Server(false);
  const std::string request = StillAliveBytes().first;
  CURL* c = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
  curl_easy_setopt(c, CURLOPT_URL, server.HTTPURL().c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Discard);
  for (auto _ : state)
    if (curl_easy_perform(c) != CURLE_OK) state.SkipWithError("curl failed");
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  state.SetLabel("libcurl to the stand-in");
  state.counters["calls/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// ---- uploads

void Upload(TRORemoteService& services, const std::string& file) {
  auto storage = services.As<ITmpFileStorageSvc>();
  const std::string id = storage->TransferFileStart("");
  for (std::size_t at = 0; at < file.size(); at += kChunk) {
    TROBinaryMemoryStream chunk(file.data() + at, std::min(kChunk, file.size() - at));
    storage->TransferFileChunk(id, &chunk);
  }
  storage->TransferFileFinished(id);
  storage->DeleteFile(id);
}

// range(0): channel, range(1): AES, range(2): callers, each uploading its own 20 MB.
void BM_Upload20MB(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const bool aes = state.range(1) != 0;
  const auto callers = static_cast<std::size_t>(state.range(2));
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < callers; ++i) clients.push_back(std::make_unique<Client>(kind, aes));
  const std::string file(kFileSize, 'f');
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (auto& c : clients) threads.emplace_back([&] { Upload(*c->services, file); });
    for (auto& t : threads) t.join();
  }
  state.SetLabel(std::string(KindName(kind)) + (aes ? " AES" : " plain") + ", " +
                 std::to_string(callers) + " caller(s)");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize * callers));
}

// ---- anchor: curl -T to a plain listener

void BM_CurlUploadToPlainListener(benchmark::State& state) {
  int port = 0;
  const int listener = ListenLoopback(port);
  std::atomic<bool> stop{false};
  std::thread sink([&, listener] {
    std::vector<char> buffer(1 << 20);
    while (!stop) {
      const int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) break;
      // Reads the head, then the announced body, then answers.
      std::string head;
      std::size_t body = 0, length = 0;
      bool inBody = false;
      ssize_t n;
      while ((n = ::recv(c, buffer.data(), buffer.size(), 0)) > 0) {
        std::size_t used = static_cast<std::size_t>(n);
        if (!inBody) {
          head.append(buffer.data(), used);
          const auto end = head.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          const auto at = head.find("Content-Length: ");
          length = at == std::string::npos ? 0 : std::stoull(head.substr(at + 16));
          if (head.find("100-continue") != std::string::npos)
            ::send(c, "HTTP/1.1 100 Continue\r\n\r\n", 25, MSG_NOSIGNAL);
          used = head.size() - end - 4;
          inBody = true;
        }
        body += used;
        if (body >= length) break;
      }
      const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      ::send(c, ok, sizeof ok - 1, MSG_NOSIGNAL);
      ::close(c);
    }
  });
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("cvfax-bench-" + std::to_string(getpid()));
  std::ofstream(path, std::ios::binary) << std::string(kFileSize, 'f');
  // curl's own transfer time: a new curl process per iteration would add its start and its
  // libraries' loading (50-130 ms) to the anchor.
  for (auto _ : state) {
    const auto r = kivo::platform::RunAndCapture(
        {"curl", "-sS", "-T", path.string(), "-o", "/dev/null", "-w", "%{time_total}",
         "http://127.0.0.1:" + std::to_string(port) + "/upload"});
    if (r.ExitCode != 0) {
      state.SkipWithError(r.Errors.c_str());
      break;
    }
    state.SetIterationTime(std::stod(r.Output));
  }
  stop = true;
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  sink.join();
  std::filesystem::remove(path);
  state.SetLabel("anchor for uploads");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

// ---- memory returned after uploads are deleted

std::int64_t ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  return 0;
}

void BM_ResidentAfter15DeletedUploads(benchmark::State& state) {
  std::int64_t before = 0, after = 0;
  for (auto _ : state) {
    Client client(1, false);
    client.services->As<IFaxClientSvc>()->StillAlive();
    before = ResidentKiB();
    const std::string file(kFileSize, 'm');
    for (int i = 0; i < 15; ++i) Upload(*client.services, file);
    after = ResidentKiB();
  }
  state.counters["RSS before KiB"] = static_cast<double>(before);
  state.counters["RSS after KiB"] = static_cast<double>(after);
  state.counters["ratio"] = before ? static_cast<double>(after) / static_cast<double>(before) : 0;
}

}  // namespace

BENCHMARK(BM_RawPingPong)->UseRealTime();
BENCHMARK(BM_RawHTTPPingPong)->UseRealTime();
BENCHMARK(BM_StillAlive)->ArgsProduct({{1, 2}, {0}})->UseRealTime();
BENCHMARK(BM_StillAliveCallers)->ArgsProduct({{1, 2}, {8}})->UseRealTime();
// A fixed number of SuperTCP round trips, for counting system calls (compare-supertcp-calls
// traces both and takes the difference, so that what a run does once drops out).
BENCHMARK(BM_StillAlive)->Name("BM_StillAliveTraced/2000")->Args({2, 0})->Iterations(2000);
BENCHMARK(BM_StillAlive)->Name("BM_StillAliveTraced/12000")->Args({2, 0})->Iterations(12000);
BENCHMARK(BM_CurlRoundTrip)->UseRealTime();
BENCHMARK(BM_StillAlive)->ArgsProduct({{0}, {0}})->UseRealTime();
BENCHMARK(BM_StillAlive)->ArgsProduct({{0, 1, 2}, {1}})->UseRealTime();
BENCHMARK(BM_CurlUploadToPlainListener)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Upload20MB)
    ->ArgsProduct({{0, 1, 2}, {0, 1}, {1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Upload20MB)
    ->ArgsProduct({{0, 1, 2}, {0}, {4, 16}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResidentAfter15DeletedUploads)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
