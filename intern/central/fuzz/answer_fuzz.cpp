// libFuzzer target for the central service's configuration download answer
// as the sync pass reads it: the JSON document, then this node's record, the
// hub servers, the peers merged onto stored ones, the port definitions and
// the records' addresses and times.
//
// Checks: nothing crashes; every merged peer keeps a public key; merging the
// answer onto its own result gives that result again when no key is sent
// twice; and each peer's WireGuard settings can be computed for every
// connection state.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <set>
#include <string_view>

#include "intern/central/records.h"
#include "intern/logging/logging.h"
#include "intern/models/queries.h"
#include "intern/peerplan/peer_plan.h"
#include "intern/stores/peer_state.h"
#include "pkg/jsonfields/jsonfields.h"

using namespace palvenor;
using namespace palvenor::central;

namespace {

#define FUZZ_CHECK(cond)  \
  do {                    \
    if (!(cond)) abort(); \
  } while (0)

models::Peer StoredPeer() {
  models::Peer p;
  p.NodeID = "bravo.acme";
  p.Name = "bravo";
  p.PublicKey = "YmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmI=";
  p.SecureIP = "10.77.0.12";
  p.Endpoint = "198.51.100.12:51820";
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (logging::SetSink([](std::string_view) {}), true);
  (void)quiet;
  auto doc = jsonfields::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc || !doc->is_object()) return 0;
  const Json& a = *doc;

  models::Config cfg;
  ApplySelf(Member(a, "Wireguard.Self"), cfg);
  FUZZ_CHECK(cfg.Wireguard.Self.has_value());
  (void)models::ParsePortDefs(Member(a, "PortDefs"));
  (void)parseInt(Member(a, "SyncInterval"), 60);
  if (const Json* t = Member(a, "Time"); t != nullptr && t->is_string()) (void)ParseServerTime(t->get<std::string>());

  const std::string network = "10.77.0.0/24";
  auto servers = BuildServers(Member(a, "Wireguard.Servers"));
  const Json* list = Member(a, "Wireguard.Peers");
  auto peers = MergePeers(list, {StoredPeer()});
  for (const auto* l : {&servers, &peers}) {
    for (const auto& p : *l) {
      for (auto state : {stores::ConnectionState::Unknown, stores::ConnectionState::Direct,
                         stores::ConnectionState::Local, stores::ConnectionState::Dead}) {
        (void)peerplan::PlanPeer(p, state, peerplan::getRouteIPsForGateway(p, cfg.Routes), network);
      }
    }
  }
  std::set<std::string> keys;
  for (const auto& p : peers) {
    FUZZ_CHECK(!p.PublicKey.empty());
    keys.insert(p.PublicKey);
  }
  if (keys.size() == peers.size()) FUZZ_CHECK(MergePeers(list, peers) == peers);
  return 0;
}
