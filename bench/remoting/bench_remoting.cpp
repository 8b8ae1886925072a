// Body codec throughput: a 1,000-element array of fax client profiles and a 1 MB Binary, each
// encoded and decoded, reported in bytes per second beside memcpy of the same number of bytes.
// Targets: Binary within 2x of memcpy, records at least 100 MB/s.
#include <benchmark/benchmark.h>

#include <cstring>

#include "interfaces/KIVOServerFaxClientLib_Intf.h"

using namespace kivo;
using namespace kivo::remoting;
using namespace kivo::interfaces;

namespace {

// A record array of fax client profiles that answers its own type info, so the writer can name it
// and ReadArrayAs can build it.
class TProfiles final : public TRORecordArray<TKIVOFaxClientProfile> {
 public:
  static const TROTypeInfo ClassInfo;
  const TROTypeInfo& ClassType() const override { return ClassInfo; }
};
// The type info registers TROCreateInstance<TProfiles> as the creator and marks the type as an
// array, which is what WriteArray and ReadArrayAs are given here.
const TROTypeInfo TProfiles::ClassInfo{"TProfiles", nullptr, &TROCreateInstance<TProfiles>,
                                       TROTypeKind::Array};

// Builds 1,000 profiles whose station IDs run from "Practice Fax 0" to "Practice Fax 999", so the
// encoded records differ in length; ten-digit dialing alternates with the index.
std::unique_ptr<TProfiles> MakeProfiles() {
  auto list = std::make_unique<TProfiles>();
  for (int i = 0; i < 1000; ++i) {
    auto& p = list->Add();
    p.SetStationID("Practice Fax " + std::to_string(i));
    p.SetEnableSend(true);
    p.SetAnswerRings(3);
    p.SetLocalPrefixes("555 556 557 558");
    p.SetLocalAreaCode("212");
    p.SetDialPrefix("9");
    p.SetIncomingUserID(i);
    p.SetDialSecurityCode("");
    p.SetTenDigitDialing(i % 2 == 0);
  }
  return list;
}

// Encodes the list under the field name "A"; used to measure the encoded size and to produce
// decoder input outside the timed loops.
TROBytes Encode(const TROArray& list) {
  TROBytes out;
  TROBinaryWriter w(out);
  w.WriteArray("A", &list, TProfiles::ClassInfo);
  return out;
}

// Built once on first call and shared by every benchmark, so building the list is never timed.
const TProfiles& Profiles() {
  static const std::unique_ptr<TProfiles> p = MakeProfiles();
  return *p;
}

void BM_ProfilesEncode(benchmark::State& state) {
  // The size is measured once, outside the loop, so each iteration can reserve exactly that much
  // and times encoding rather than buffer growth.
  const std::size_t size = Encode(Profiles()).size();
  for (auto _ : state) {
    TROBytes out;
    out.reserve(size);
    TROBinaryWriter w(out);
    w.WriteArray("A", &Profiles(), TProfiles::ClassInfo);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_ProfilesDecode(benchmark::State& state) {
  // Initialisation runs before any decoding and outside the timed loop.
  KIVOServerFaxClientLib_Intf_Initialize();
  const TROBytes bytes = Encode(Profiles());
  for (auto _ : state) {
    TROBinaryReader r(bytes);
    auto list = r.ReadArrayAs<TProfiles>("A");
    benchmark::DoNotOptimize(list.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_BinaryEncode(benchmark::State& state) {
  // 1 << 20 is 1,048,576 bytes, all 0x5A.
  const TROBinaryMemoryStream data(std::vector<std::uint8_t>(1 << 20, 0x5A));
  for (auto _ : state) {
    TROBytes out;
    // Reserves five bytes beyond the payload and allocates on every iteration, as BM_Memcpy does.
    out.reserve(data.Size() + 5);
    TROBinaryWriter w(out);
    w.WriteBinary("B", &data);
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput counts only the payload bytes, not the encoded framing, so the figure compares
  // directly with memcpy of 1 << 20 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.Size()));
}

void BM_BinaryDecode(benchmark::State& state) {
  // Encoded once before the loop, so only ReadBinary is timed.
  const TROBinaryMemoryStream data(std::vector<std::uint8_t>(1 << 20, 0x5A));
  TROBytes bytes;
  TROBinaryWriter w(bytes);
  w.WriteBinary("B", &data);
  for (auto _ : state) {
    TROBinaryReader r(bytes);
    auto back = r.ReadBinary("B");
    benchmark::DoNotOptimize(back->Bytes().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.Size()));
}

// memcpy into a freshly allocated buffer, as the codec must allocate its output too.
void BM_Memcpy(benchmark::State& state) {
  // The byte count comes from Arg: either the encoded profile list size or 1 << 20.
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> src(size, 0x5A);
  for (auto _ : state) {
    std::vector<std::uint8_t> dst(size);
    std::memcpy(dst.data(), src.data(), size);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

}  // namespace

BENCHMARK(BM_ProfilesEncode);
BENCHMARK(BM_ProfilesDecode);
// The argument is the encoded size of the profile list, computed at registration, so memcpy moves
// the same number of bytes that the profile benchmarks report.
BENCHMARK(BM_Memcpy)->Arg(static_cast<std::int64_t>(Encode(Profiles()).size()));
BENCHMARK(BM_BinaryEncode);
BENCHMARK(BM_BinaryDecode);
// Matches the 1 MB payload of the two Binary benchmarks.
BENCHMARK(BM_Memcpy)->Arg(1 << 20);
BENCHMARK_MAIN();
