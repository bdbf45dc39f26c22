// Wire-format costs of the connection proxy, per packet, and a check that the
// per-packet paths never touch the heap: operator new is replaced by a
// counting version, and every benchmark reports "allocs/op" (and fails when
// it is not zero).
//
//   build/rel/bench/connproxy_bench    (RelWithDebInfo build)
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "bench/alloc_counter.h"
#include "pkg/connproxy/cloak.h"
#include "pkg/connproxy/probe_packet.h"
#include "pkg/connproxy/quic_frame.h"
#include "pkg/connproxy/transform.h"
#include "pkg/connproxy/wire.h"

namespace palvenor::connproxy {
namespace {

constexpr std::string_view kGUID = "0123abcd-4567-89ef-0123-456789abcdef";
constexpr std::string_view kPeerGUID = "fedcba98-7654-3210-fedc-ba9876543210";
constexpr ConnectionID kCID = {1, 2, 3, 4, 5, 6, 7, 8};

// Counts heap allocations made inside the timed loop.
class AllocationCheck {
 public:
  // The count starts at construction, so a benchmark creates this after its buffers and transform;
  // otherwise their allocations would count against the loop. It keeps a reference to the state
  // and reports from the destructor, when the scope around the loop ends.
  explicit AllocationCheck(benchmark::State& state) : state_(state), start_(palvenor::bench::AllocationCount()) {}
  ~AllocationCheck() {
    // Read before the counter is added below, since that insertion may itself allocate.
    uint64_t made = palvenor::bench::AllocationCount() - start_;
    // kAvgIterations divides the total by the iterations: 3 allocations over 1000 rounds show as
    // 0.003. The check below uses the undivided total, so even one allocation in a long run fails
    // the benchmark.
    state_.counters["allocs/op"] =
        benchmark::Counter(static_cast<double>(made), benchmark::Counter::kAvgIterations);
    if (made != 0) state_.SkipWithError("heap allocation on the per-packet path");
  }

 private:
  benchmark::State& state_;
  uint64_t start_;
};

// Writes a repeatable pattern, (i * 13 + 7) modulo 256, so byte 4 is 59 and byte 20 is 11. The
// first four bytes are then replaced by the type and three zeros, the start of a WireGuard
// message, so m must hold at least four bytes.
void FillMessage(std::span<uint8_t> m, uint8_t type) {
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(i * 13 + 7);
  m[0] = type;
  m[1] = m[2] = m[3] = 0;
}

// Send path of a 1420-byte transport message (mask + short header in the
// reader's buffer), then the receive path (classify + uncloak in place).
void BM_TransportRoundTrip1420(benchmark::State& state) {
  auto t = NewXORTransform(kDefaultMaxPad, kCloakingKey);
  std::vector<uint8_t> buf(65546);
  // The message starts behind room for the short header, so the header can be written in front of
  // it later without moving the message.
  std::span<uint8_t> body = std::span(buf).subspan(kShortHeaderSize);
  FillMessage(body.first(1420), kWGTransportData);
  {
    AllocationCheck check(state);
    for (auto _ : state) {
      auto w = t->Wrap(body, 1420);
      fillQUICHeader(std::span<uint8_t, kShortHeaderSize>(buf.data(), kShortHeaderSize), &kCID);
      // The frame length comes from what Wrap returned, not from 1420, so anything Wrap adds is
      // part of the datagram that is classified and unwrapped.
      std::span<uint8_t> frame = std::span(buf).first(kShortHeaderSize + w->size());
      if (Classify(frame, true) != DatagramKind::kShortHeader) state.SkipWithError("misclassified");
      // Uncloaking in place also gives the next round a plain message to wrap, so the loop needs
      // no copy.
      auto p = t->Unwrap(frame.subspan(kShortHeaderSize));
      benchmark::DoNotOptimize(p->data());
    }
  }
  // Counts the 1420 message bytes once per round, although each round masks and unmasks them; the
  // header is left out.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1420);
}
BENCHMARK(BM_TransportRoundTrip1420);

void BM_Wrap1420(benchmark::State& state) {
  auto t = NewXORTransform(kDefaultMaxPad, kCloakingKey);
  std::vector<uint8_t> buf(65536);
  FillMessage(std::span(buf).first(1420), kWGTransportData);
  {
    AllocationCheck check(state);
    for (auto _ : state) {
      auto w = t->Wrap(buf, 1420);  // masks; the next call unmasks again
      benchmark::DoNotOptimize(w->data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1420);
}
BENCHMARK(BM_Wrap1420);

void BM_Unwrap1420(benchmark::State& state) {
  auto t = NewXORTransform(kDefaultMaxPad, kCloakingKey);
  std::vector<uint8_t> buf(1420);
  FillMessage(buf, kWGTransportData);
  {
    AllocationCheck check(state);
    for (auto _ : state) {
      // The buffer is not wrapped between rounds, so the mask is applied to whatever the previous
      // call left: plain bytes first, masked bytes next. The work per byte is the same either way.
      auto p = t->Unwrap(buf);
      benchmark::DoNotOptimize(p->data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1420);
}
BENCHMARK(BM_Unwrap1420);

// A keepalive: masked, padded and framed in the reader's buffer.
void BM_CloakKeepalive(benchmark::State& state) {
  auto t = NewXORTransform(kDefaultMaxPad, kCloakingKey);
  std::vector<uint8_t> buf(65546);
  std::span<uint8_t> body = std::span(buf).subspan(kShortHeaderSize);
  std::array<uint8_t, 32> keepalive;
  FillMessage(keepalive, kWGTransportData);
  {
    AllocationCheck check(state);
    for (auto _ : state) {
      // Restores the 32 plain bytes, so that no round depends on what the last one left in the
      // buffer. The copy is part of the measured time.
      std::copy(keepalive.begin(), keepalive.end(), body.begin());
      auto w = t->Wrap(body, 32);
      fillQUICHeader(std::span<uint8_t, kShortHeaderSize>(buf.data(), kShortHeaderSize), &kCID);
      // Unwrap gets the padded length from Wrap, as a receiver would see it, not the 32 bytes of
      // the message.
      auto p = t->Unwrap(std::span(buf).subspan(kShortHeaderSize, w->size()));
      benchmark::DoNotOptimize(p->data());
    }
  }
}
BENCHMARK(BM_CloakKeepalive);

// Times Classify over five prepared datagrams of different kinds, taken in turn. The reported time
// is therefore an average over the mix and says nothing about a single kind.
void BM_Classify(benchmark::State& state) {
  std::vector<std::vector<uint8_t>> datagrams;
  datagrams.emplace_back(1420, 0x11);  // cloaked
  datagrams.back()[0] = 0x24;
  datagrams.emplace_back(1430, 0x11);  // short header
  datagrams.back()[0] = 0x55;
  datagrams.emplace_back(148, 0x00);  // plain initiation
  datagrams.back()[0] = 1;
  auto raw = MakeRawPing(MakeProbePacket(ProbeType::kPing, kGUID, ProbeNonce{}), kPeerGUID);
  datagrams.emplace_back(raw.begin(), raw.end());
  // Adds a zeroed buffer of the full Initial size, which the next call fills in place through a
  // view of the vector's bytes.
  datagrams.emplace_back(kInitialSize);
  makeQUICInitialWithGUID(InitialBuffer(datagrams.back().data(), kInitialSize), kGUID, kPeerGUID, nullptr, nullptr);
  size_t i = 0;
  {
    AllocationCheck check(state);
    for (auto _ : state) {
      benchmark::DoNotOptimize(Classify(datagrams[i], true));
      // Wraps the index by comparison: it runs 0 to 4, then starts at 0 again.
      if (++i == datagrams.size()) i = 0;
    }
  }
}
BENCHMARK(BM_Classify);

// A handshake initiation cloaked into a 1200-byte Initial (per-thread
// scratch), as the send path does: the body comes from getrandom.
void BM_InitialWithWGData(benchmark::State& state) {
  auto t = NewXORTransform(kDefaultMaxPad, kCloakingKey);
  std::vector<uint8_t> buf(65536);
  std::array<uint8_t, kWGInitiationSize> initiation;
  FillMessage(initiation, kWGHandshakeInitiation);
  {
    AllocationCheck check(state);
    for (auto _ : state) {
      // Wrap masks buf in place, so the plain initiation is put back first; otherwise every second
      // round would start from masked bytes.
      std::copy(initiation.begin(), initiation.end(), buf.begin());
      auto w = t->Wrap(buf, initiation.size());
      // The scratch is reused by the thread, so each round overwrites the Initial of the one
      // before.
      InitialBuffer out = InitialScratch();
      makeQUICInitialWithWGData(out, *w, kGUID, kPeerGUID, &kCID, &kCID);
      benchmark::DoNotOptimize(out.data());
    }
  }
}
BENCHMARK(BM_InitialWithWGData);

void BM_InitialWithGUID(benchmark::State& state) {
  // There is nothing to set up here, so the check spans the whole function and reports on return.
  AllocationCheck check(state);
  for (auto _ : state) {
    InitialBuffer out = InitialScratch();
    makeQUICInitialWithGUID(out, kGUID, kPeerGUID, &kCID, &kCID);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_InitialWithGUID);

// Receive side of an Initial: classify, read the identity, find and uncloak
// the WireGuard data.
void BM_ReadInitial(benchmark::State& state) {
  auto t = NewXORTransform(kDefaultMaxPad, kCloakingKey);
  // The 64 bytes behind the initiation are room for Wrap to pad into.
  std::vector<uint8_t> wg(kWGInitiationSize + 64);
  FillMessage(std::span(wg).first(kWGInitiationSize), kWGHandshakeInitiation);
  auto w = t->Wrap(wg, kWGInitiationSize);
  std::vector<uint8_t> d(kInitialSize);
  // The Initial is built once, before the check and the timed loop, so only the receiving side is
  // measured.
  makeQUICInitialWithWGData(InitialBuffer(d.data(), kInitialSize), *w, kGUID, kPeerGUID, &kCID, &kCID);
  std::vector<uint8_t> copy(d);
  {
    AllocationCheck check(state);
    for (auto _ : state) {
      // This span points into d itself, so unwrapping it changes the datagram, and the same span
      // serves to mask it again at the end of the round.
      std::span<uint8_t> wg_data = InitialWGData(d);
      if (Classify(d, true) != DatagramKind::kInitial) state.SkipWithError("misclassified");
      GUIDText guid = extractGUIDFromPacket(d);
      auto p = t->Unwrap(wg_data);
      benchmark::DoNotOptimize(guid);
      benchmark::DoNotOptimize(p->data());
      // Without this step the next Unwrap would mask plain data instead of uncloaking it. The mask
      // goes over the whole of wg_data, since the span Unwrap returns may be shorter when padding
      // was removed.
      t->codec().ApplyMask(wg_data);  // mask again for the next round
    }
  }
}
BENCHMARK(BM_ReadInitial);

void BM_ParseProbeGUID(benchmark::State& state) {
  // Built before the check starts, so only the parsing is timed and counted.
  ProbePacket p = MakeProbePacket(ProbeType::kPong, kGUID, ProbeNonce{});
  AllocationCheck check(state);
  for (auto _ : state) {
    GUIDText g = ParseProbeGUID(p);
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_ParseProbeGUID);

void BM_MakeProbeForms(benchmark::State& state) {
  // One fixed nonce serves all rounds, so drawing a random one is not part of the cost.
  ProbeNonce nonce{};
  AllocationCheck check(state);
  for (auto _ : state) {
    // The same ping goes into both the raw and the framed form, so the reported time covers
    // building all three packets together.
    ProbePacket ping = MakeProbePacket(ProbeType::kPing, kGUID, nonce);
    RawPing raw = MakeRawPing(ping, kPeerGUID);
    FramedProbe framed = MakeFramedProbe(ping, &kCID);
    benchmark::DoNotOptimize(raw);
    benchmark::DoNotOptimize(framed);
  }
}
BENCHMARK(BM_MakeProbeForms);

}  // namespace
}  // namespace palvenor::connproxy

BENCHMARK_MAIN();
