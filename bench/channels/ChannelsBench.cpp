// StillAlive round trips per second and the upload of a 20 MB file in 64 KiB chunks over HTTP,
// TCP and SuperTCP (plain and in the AES envelope) to the stand-in server on loopback, and a raw
// `curl` POST of the same 20 MB to the stand-in's HTTP port in the same run, for comparison.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "channels/uROHTTPChannel.h"
#include "channels/uROSuperTCPChannel.h"
#include "channels/uROTCPChannel.h"
#include "faxserver/uFaxServer.h"
#include "interfaces/CVSvrCoreAliases_Intf.h"
#include "interfaces/CVSvrDocMan_Intf.h"
#include "interfaces/FaxClientInterfaces.h"
#include "interfaces/KIVOServerFaxClientLib_Intf.h"
#include "platform/ChildProcess.h"
#include "remoting/uROProxy.h"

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

void BM_StillAlive(benchmark::State& state) {
  Client client(static_cast<int>(state.range(0)), state.range(1) != 0);
  auto svc = client.services->As<IFaxClientSvc>();
  for (auto _ : state) svc->StillAlive();
  state.SetLabel(std::string(KindName(static_cast<int>(state.range(0)))) +
                 (state.range(1) ? " AES" : " plain"));
  state.counters["calls/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Upload20MB(benchmark::State& state) {
  Client client(static_cast<int>(state.range(0)), state.range(1) != 0);
  auto storage = client.services->As<ITmpFileStorageSvc>();
  const std::string file(kFileSize, 'f');
  for (auto _ : state) {
    const std::string id = storage->TransferFileStart("");
    for (std::size_t at = 0; at < file.size(); at += kChunk) {
      TROBinaryMemoryStream chunk(file.data() + at, std::min(kChunk, file.size() - at));
      storage->TransferFileChunk(id, &chunk);
    }
    storage->TransferFileFinished(id);
    storage->DeleteFile(id);
  }
  state.SetLabel(std::string(KindName(static_cast<int>(state.range(0)))) +
                 (state.range(1) ? " AES" : " plain"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

// The same 20 MB in one POST by the curl program (a process of its own per iteration, as a
// person would run it).
void BM_RawCurlPost20MB(benchmark::State& state) {
  TFaxServer& server = Server(false);
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("cvfax-bench-" + std::to_string(getpid()));
  std::ofstream(path, std::ios::binary) << std::string(kFileSize, 'f');
  for (auto _ : state) {
    const auto r = kivo::platform::RunAndCapture(
        {"curl", "-sS", "--data-binary", "@" + path.string(), "-H",
         "Content-Type: application/octet-stream", "-o", "/dev/null", server.HTTPURL()});
    if (r.ExitCode != 0) state.SkipWithError(r.Errors.c_str());
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

}  // namespace

BENCHMARK(BM_StillAlive)->ArgsProduct({{0, 1, 2}, {0, 1}})->UseRealTime();
BENCHMARK(BM_Upload20MB)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawCurlPost20MB)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
