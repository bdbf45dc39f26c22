// Decoding and encoding a large configuration (config.json of an account
// with 1000 peers), the deep copy that every snapshot reader pays, and what
// the configuration manager pays per save, reload and read of a record that
// did not change (as in an idle sync pass).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "bench/alloc_counter.h"
#include "intern/config/manager.h"
#include "intern/models/config.h"
#include "intern/paths/paths.h"

namespace {

using palvenor::Time;
using namespace palvenor::models;

Peer MakePeer(int i) {
  Peer p;
  p.NodeID = fmt::format("acme.ops.node-{}", i);
  p.Name = fmt::format("node-{}", i);
  p.Description = "workstation";
  p.GUID = fmt::format("6f1c2a9e-1b7d-4c55-9a0e-{:012d}", i);
  p.PrivateDNS = fmt::format("node-{}.ops.acme.internal", i);
  p.PublicKey = "hV0sQSKRrL5fDR0oUx6gO5c1bDyvNfz9LM1F4Q7m7Rk=";
  p.SecureIP = fmt::format("100.96.{}.{}", i / 250, i % 250 + 1);
  p.LocalIP = "192.168.1.20";
  p.LocalEndpoint = "192.168.1.20:51820";
  p.PublicEndpoint = fmt::format("198.51.100.{}:{}", i % 250 + 1, 40000 + i);
  p.Endpoint = p.PublicEndpoint;
  p.AllowedIPs = p.SecureIP + "/32";
  p.NodeType = "Client";
  p.PersistentKeepalive = "25";
  p.ACL = ACL{{"acme.ops", true, true}, {"all.acc-42", false, true}};
  p.LastHandshakeHub = Time::FromUnix(1767603787 + i, 45000000);
  p.ConnectedHub = Time::FromUnix(1767603787 + i, 123456789, 3600);
  p.Version = "1.3.3";
  p.Build = "260105.0903";
  if (i % 10 == 0) p.VirtualDevices = std::vector<PeerVDev>{{"100.99.0.1", "camera", "", "554"}};
  p.Cloak = i % 2 == 0;
  p.Capabilities = "cloak,probe,peerid";
  return p;
}

Config MakeConfig(int peers) {
  Config c;
  c.NodeID = "acme.ops.self";
  c.AuthToken = "tok-0123456789abcdef";
  c.Authenticated = true;
  c.AutoStart = true;
  c.SyncInterval = 60;
  c.LogLevel = "info";
  c.Routes.Routes = std::vector<Route>{};
  c.Wireguard.Interface = "pwg0";
  c.Wireguard.PrivateKey = "kBK9bF8SjMBvXo3wzGvZYrWEpmJ4TQ3QaJPfMF2q4Gs=";
  c.Wireguard.Self = Self{.NodeID = "acme.ops.self", .Capabilities = "cloak"};
  c.Wireguard.Servers = std::vector<Peer>{MakePeer(100000)};
  c.Wireguard.Peers = std::vector<Peer>{};
  for (int i = 0; i < peers; ++i) c.Wireguard.Peers->push_back(MakePeer(i));
  return c;
}

void BM_DecodeConfig1000(benchmark::State& state) {
  const std::string text = EncodeConfigFile(MakeConfig(1000));
  for (auto _ : state) {
    Config c;
    auto st = DecodeConfig(text, c);
    if (!st) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["file_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DecodeConfig1000)->Unit(benchmark::kMillisecond);

void BM_EncodeConfig1000(benchmark::State& state) {
  const Config c = MakeConfig(1000);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = EncodeConfigFile(c);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeConfig1000)->Unit(benchmark::kMillisecond);

// Encoding the 1000-peer file two ways: by building the record's JSON tree and
// dumping it (still what ToJson callers pay), and by writing the text directly
// (what EncodeConfigFile does), fresh and into a string kept between calls.
// "allocs" counts heap allocations per encode.
enum EncodePath { kTree, kDirect, kDirectReused };

void BM_EncodeConfig1000Path(benchmark::State& state) {
  const Config c = MakeConfig(1000);
  const auto path = static_cast<EncodePath>(state.range(0));
  std::string reused;
  size_t bytes = 0;
  const uint64_t allocs_before = palvenor::bench::AllocationCount();
  for (auto _ : state) {
    switch (path) {
      case kTree: {
        std::string text = palvenor::jsonfields::Dump(palvenor::jsonfields::ToJson(c), 2);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
        break;
      }
      case kDirect: {
        std::string text = palvenor::jsonfields::EncodeText(c, 2);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
        break;
      }
      case kDirectReused:
        reused.clear();
        palvenor::jsonfields::AppendText(c, reused, 2);
        bytes = reused.size();
        benchmark::DoNotOptimize(reused);
        break;
    }
  }
  const uint64_t allocs = palvenor::bench::AllocationCount() - allocs_before;
  state.counters["allocs"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetLabel(path == kTree ? "tree+dump" : path == kDirect ? "direct" : "direct, reused buffer");
}
BENCHMARK(BM_EncodeConfig1000Path)->Arg(kTree)->Arg(kDirect)->Arg(kDirectReused)->Unit(benchmark::kMillisecond);

void BM_DecodeAndReencode1000(benchmark::State& state) {
  const std::string text = EncodeConfigFile(MakeConfig(1000));
  for (auto _ : state) {
    Config c;
    (void)DecodeConfig(text, c);
    std::string out = EncodeConfigFile(c);
    if (out.size() != text.size()) state.SkipWithError("round trip changed the text");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeAndReencode1000)->Unit(benchmark::kMillisecond);

// What a GetConfigCopy reader pays.
void BM_DeepCopy1000(benchmark::State& state) {
  const Config c = MakeConfig(1000);
  for (auto _ : state) {
    Config copy = c;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_DeepCopy1000)->Unit(benchmark::kMicrosecond);

// A manager whose config.json lives under a temporary root, holding a
// 1000-peer record that is saved once.
class ManagerRoot {
 public:
  ManagerRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "config-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    std::filesystem::create_directories(root_ / "etc");
    palvenor::paths::SetPathsRoot(root_.string());
    mgr_ = palvenor::config::ConfigManager::Create({.as_root = true});
    std::unique_lock lock(mgr_->Mutex());
    mgr_->Instance() = MakeConfig(1000);
    if (!mgr_->SaveWhileLocked()) throw std::runtime_error("first save failed");
  }
  ~ManagerRoot() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  palvenor::config::ConfigManager& mgr() { return *mgr_; }

 private:
  std::filesystem::path root_;
  std::unique_ptr<palvenor::config::ConfigManager> mgr_;
};

// A save of a record equal to what config.json holds: nothing to write.
void BM_SaveUnchanged1000(benchmark::State& state) {
  ManagerRoot r;
  for (auto _ : state) {
    if (!r.mgr().Save()) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_SaveUnchanged1000)->Unit(benchmark::kMicrosecond);

// A save after one field changed: encodes and writes the file.
void BM_SaveChanged1000(benchmark::State& state) {
  ManagerRoot r;
  int64_t n = 0;
  for (auto _ : state) {
    std::unique_lock lock(r.mgr().Mutex());
    r.mgr().Instance().Updated = fmt::format("2026-12-18 10:{:02}:{:02}", n / 60 % 60, n % 60);
    ++n;
    if (!r.mgr().SaveWhileLocked()) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_SaveChanged1000)->Unit(benchmark::kMillisecond);

// A reload of the file last written.
void BM_LoadUnchanged1000(benchmark::State& state) {
  ManagerRoot r;
  for (auto _ : state) {
    if (!r.mgr().Load()) state.SkipWithError("load failed");
  }
}
BENCHMARK(BM_LoadUnchanged1000)->Unit(benchmark::kMicrosecond);

// A reader's copy of the snapshot.
void BM_GetConfigCopy1000(benchmark::State& state) {
  ManagerRoot r;
  for (auto _ : state) {
    palvenor::models::Config c = r.mgr().GetConfigCopy();
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_GetConfigCopy1000)->Unit(benchmark::kMicrosecond);

// A reader's hold of the shared snapshot.
void BM_Snapshot1000(benchmark::State& state) {
  ManagerRoot r;
  for (auto _ : state) {
    auto snap = r.mgr().Snapshot();
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_Snapshot1000)->Unit(benchmark::kMicrosecond);

// What the sync pass does with the configuration when nothing changed: a
// reload, then saves and looks at the record in turn.
void BM_IdlePassConfig1000(benchmark::State& state) {
  ManagerRoot r;
  for (auto _ : state) {
    if (!r.mgr().Load()) state.SkipWithError("load failed");
    auto c = r.mgr().Snapshot();
    for (int i = 0; i < 4; ++i) {
      if (!r.mgr().Save()) state.SkipWithError("save failed");
      c = r.mgr().Snapshot();
    }
    r.mgr().SyncInstanceCopy();
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_IdlePassConfig1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
