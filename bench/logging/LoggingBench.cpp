// What a logging call costs: with logging off (targets: a few nanoseconds, no allocation) and with
// the log file on (target: at least 500,000 lines a second on one thread). The counter
// "allocs/call" counts calls of operator new per logging call.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "foundation/uKIVOCodeSitePersistedConfig.h"
#include "foundation/uKIVOLogManager.h"
#include "foundation/uKIVOLogger.h"

using namespace kivo;
using namespace kivo::foundation;

namespace {
std::atomic<long> gAllocs{0};
}

// Counting replacements of the global allocation functions; GCC cannot see that they pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

struct LogFolder {
  std::filesystem::path path;
  LogFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cvfax-bench-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~LogFolder() { std::filesystem::remove_all(path); }
};

void SwitchFile(bool on, const LogFolder* folder = nullptr) {
  KIVOLogManager().SetupDefaultDestination();
  TKIVOCodeSiteConfig c;
  c.FileLog = on;
  if (folder) c.FileLogFileName = (folder->path / "CVFaxClient.log").string();
  KIVOCodeSitePersistedConfig::ApplySettings(c);
}

void ReportAllocs(benchmark::State& state, long before) {
  state.counters["allocs/call"] = benchmark::Counter(static_cast<double>(gAllocs.load() - before) /
                                                     static_cast<double>(state.iterations()));
}

void TracedCall(benchmark::State& state) {
  KIVO_TRACE("KIVOBench.TracedCall");
  benchmark::DoNotOptimize(state.iterations());
}

void BM_TracedCallOff(benchmark::State& state) {
  SwitchFile(false);
  const long before = gAllocs.load();
  for (auto _ : state) TracedCall(state);
  ReportAllocs(state, before);
}
BENCHMARK(BM_TracedCallOff);

void BM_NamedValueOff(benchmark::State& state) {
  SwitchFile(false);
  const std::string id = "FC-000123-PRACTICE";
  const long before = gAllocs.load();
  for (auto _ : state) {
    KIVOLog().SendValue("FaxClientID", id);
    KIVOLog().SendValue("Job.Status", 42);
  }
  ReportAllocs(state, before);
}
BENCHMARK(BM_NamedValueOff);

void BM_NamedValueFileOn(benchmark::State& state) {
  LogFolder folder;
  SwitchFile(true, &folder);
  const std::string id = "FC-000123-PRACTICE";
  const long before = gAllocs.load();
  for (auto _ : state) KIVOLog().SendValue("FaxClientID", id);
  ReportAllocs(state, before);
  state.SetItemsProcessed(state.iterations());
  SwitchFile(false);
}
BENCHMARK(BM_NamedValueFileOn);

void BM_TracedCallFileOn(benchmark::State& state) {
  LogFolder folder;
  SwitchFile(true, &folder);
  for (auto _ : state) TracedCall(state);
  state.SetItemsProcessed(2 * state.iterations());  // entry and exit lines
  SwitchFile(false);
}
BENCHMARK(BM_TracedCallFileOn);

}  // namespace

BENCHMARK_MAIN();
