/*
 * Runs one pass over the configured nodes and, on request, a retest outside that rhythm. A pass
 * sorts the online nodes into process-wide lists, shuffles the regular ones, and hands pointers
 * into those lists to a fresh ConnectionOrchestrator, so the lists must not change until the tests
 * are done. Reset, tests and relay step share the orchestrator's store, which is saved last. A
 * retest leaves the lists alone and picks its nodes straight from a configuration snapshot, online
 * or not.
 */
#include "intern/connectivity/connection_check.h"

#include <algorithm>
#include <set>

#include "intern/connectivity/relay_allowed_ips.h"
#include "intern/common/clock.h"
#include "intern/common/random.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/stores/connection_state.h"
#include "intern/wireguard/peer_write.h"

namespace palvenor::connectivity {
namespace {

using stores::ConnectionState;

constexpr std::string_view kArea = "conn";

// The process-wide lists of the current check (the relay-host list lives
// with the relay-host step). Only the check's task touches them.
std::vector<models::Peer>& PriorityList() {
  // Allocated once and never freed, so no destructor can take the list away from a task still
  // running at process exit.
  static auto* l = new std::vector<models::Peer>();
  return *l;
}
std::vector<models::Peer>& RegularList() {
  static auto* l = new std::vector<models::Peer>();
  return *l;
}

// Reads an absent list as an empty one. It returns a reference, never a copy, so pointers to its
// peers stay valid as long as the configuration does.
const std::vector<models::Peer>& Listed(const std::optional<std::vector<models::Peer>>& list) {
  static const std::vector<models::Peer> kNone;
  return list ? *list : kNone;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Compares case-sensitively, so callers lower both sides first. No terms means no match, while an
// empty term would match every text.
bool ContainsAny(const std::string& text, const std::vector<std::string>& terms) {
  for (const auto& t : terms) {
    if (text.find(t) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

ConnectionCheckDeps DefaultConnectionCheckDeps(const ConnOps& ops) {
  ConnectionCheckDeps d;
  d.orchestrator = DefaultOrchestratorDeps(ops);
  d.clear_allowed_ips = [](const std::vector<const models::Peer*>& peers) {
    std::vector<std::string> keys;
    keys.reserve(peers.size());
    for (const models::Peer* p : peers) keys.push_back(p->PublicKey);
    // The interface name is looked up at the time of the call, not when the dependencies are put
    // together.
    return wireguard::ClearNetworks(paths::WgInterface(), keys);
  };
  d.clear_port_roll_state = [] { connproxy::ClearPortRollState(); };
  d.relay_step = [](const models::Config& cfg, stores::PeerStateManager* store) {
    updateRelayAllowedIPs(cfg, store);
  };
  return d;
}

// With servers hub and rh (a relay host) and peers p1, twin (same NodeID as hub), relay (a relay
// host) and p2, all online, the priority list becomes hub, rh, relay, the relay-host list relay,
// rh, and the regular list p1, p2.
void categorizePeers(const models::Config& cfg) {
  auto& priority = PriorityList();
  auto& regular = RegularList();
  priority.clear();
  regular.clear();
  // AppendRelayHost adds to this list below, so without clearing it the relay hosts of earlier
  // passes would stay in.
  ClearRelayHostList();

  // One clock reading for the whole list: a thousand offline peers cost a
  // comparison each, not a clock and time-zone lookup each.
  const Time now = Now();
  for (const auto& s : Listed(cfg.Wireguard.Servers)) {
    if (s.IsOnline(now)) {
      priority.push_back(s);
    } else {
      logging::Tracef(kArea, "skipping offline server {}", s.Name);
    }
  }
  // Holds the online servers' ids, so a node listed both as server and as peer is tested once. An
  // offline server does not hide a peer with its id.
  std::set<std::string> seen;
  for (const auto& p : priority) seen.insert(p.NodeID);

  std::vector<models::Peer> relays;
  for (const auto& p : Listed(cfg.Wireguard.Peers)) {
    if (!p.IsOnline(now)) {
      logging::Tracef(kArea, "skipping offline peer {}", p.Name);
    } else if (p.RelayHost) {
      relays.push_back(p);
    } else if (!seen.contains(p.NodeID)) {
      regular.push_back(p);
    }
  }
  // Relay servers follow the relay peers, which sets their order in the relay-host list.
  for (const auto& s : Listed(cfg.Wireguard.Servers)) {
    if (s.RelayHost && s.IsOnline(now)) relays.push_back(s);
  }
  for (const auto& r : relays) {
    AppendRelayHost(r);
    // A relay server is already in the priority list from the first loop; a relay peer usually is
    // not.
    if (!seen.contains(r.NodeID)) priority.push_back(r);
  }
}

void randomizeRegularPeers() {
  auto& regular = RegularList();
  // On an empty list size() - 1 would wrap around to a huge index.
  if (regular.empty()) return;
  // Fisher-Yates with the process's random source, so a seeded source gives
  // the same order every time.
  auto& rnd = GetRandom();
  // Each draw covers 0 to i inclusive, so an entry may stay where it is. Four peers take three
  // draws, from ranges of 4, 3 and 2.
  for (size_t i = regular.size() - 1; i > 0; --i) {
    std::swap(regular[i], regular[static_cast<size_t>(rnd.Intn(i + 1))]);
  }
}

// Returns a copy, which stays valid when the next pass rebuilds the list.
std::vector<models::Peer> PriorityPeers() { return PriorityList(); }
std::vector<models::Peer> RegularPeers() { return RegularList(); }

int clearAllDirectState(const models::Config& cfg, stores::PeerStateManager& store, const ConnectionCheckDeps& deps) {
  int n = 0;
  // Points into cfg, so cfg must stay unchanged until the device write below is done.
  std::vector<const models::Peer*> cleared;
  for (const auto* list : {&cfg.Wireguard.Servers, &cfg.Wireguard.Peers}) {
    for (const auto& p : Listed(*list)) {
      // Relay hosts keep their allowed IPs and state, since the other nodes are to be reached
      // through them.
      if (p.RelayHost) continue;
      cleared.push_back(&p);
      (void)stores::ConnectionStateMachine(store).ResetToUnknown(p.NodeID);
      ++n;
    }
  }
  // One device write for every peer: a write per peer would make the next
  // peer's check read the whole device again.
  if (deps.clear_allowed_ips && !cleared.empty()) (void)deps.clear_allowed_ips(cleared);
  if (deps.clear_port_roll_state) deps.clear_port_roll_state();
  logging::Debugf(kArea, "cleared /32 and backoff for {} peers (start on relay)", n);
  return n;
}


void ConnectionCheck(const models::Config& cfg, const ConnectionCheckDeps& deps) {
  logging::Tracef(kArea, "starting connection check on {}", "unix");
  categorizePeers(cfg);
  randomizeRegularPeers();
  const auto& priority = PriorityList();
  const auto& regular = RegularList();
  logging::Tracef(kArea, "processing {} priority, {} regular peers", priority.size(), regular.size());

  ConnectionOrchestrator orchestrator(deps.orchestrator);
  auto& store = orchestrator.store();

  // The run reads the peers where the lists hold them: no second copy.
  std::vector<const models::Peer*> list;
  list.reserve(priority.size() + regular.size());
  for (const auto& p : priority) list.push_back(&p);
  // Reads and clears the flag in one step, so one tunnel start causes one reset. The priority
  // nodes are already in the list and are tested in both branches.
  if (tunnelJustStarted.exchange(false)) {
    // Must come before TestAllPeers, or it would wipe the results of this pass.
    clearAllDirectState(cfg, store, deps);
    size_t probe = 0;
    for (const auto& p : regular) {
      // Peers without the probe capability are left on the relay for now; the next normal pass
      // tests them if they are online.
      if (!p.HasProbe()) continue;
      list.push_back(&p);
      ++probe;
    }
    // With one hub and five regular peers, two of them with probe, this logs 3 tested (1 + 2) and
    // 3 skipped.
    logging::Infof(kArea, "first sync: testing {} peers ({} priority + {} probe), skipping {} legacy", list.size(),
                   priority.size(), probe, regular.size() - probe);
  } else {
    for (const auto& p : regular) list.push_back(&p);
  }

  orchestrator.TestAllPeers(list);
  // Follows the tests so that it works on the states they just stored, and precedes Save so that
  // its own changes are saved too.
  if (deps.relay_step) deps.relay_step(cfg, &store);
  store.Save();
  logging::Tracef(kArea, "connection check complete");
}

// ---- retest and resets ----

std::vector<std::string> RetestTerms(std::string_view filter) {
  std::vector<std::string> terms;
  size_t start = 0;
  // For "web,db" start goes 0, 4, 7 and the loop ends, as 7 is past the length of 6. A trailing
  // comma gives one more, empty piece, which is dropped.
  while (start <= filter.size()) {
    size_t comma = filter.find(',', start);
    if (comma == std::string_view::npos) comma = filter.size();
    std::string term = Lower(paths::TrimSpace(filter.substr(start, comma - start)));
    if (!term.empty()) terms.push_back(std::move(term));
    start = comma + 1;
  }
  return terms;
}

std::vector<models::Peer> RetestChoice(const models::Config& cfg, std::string_view filter) {
  std::vector<models::Peer> chosen;
  // Looks at the raw filter, not at its terms: "" chooses every node, but " , " has no terms and
  // chooses none.
  if (filter.empty()) {
    for (const auto& s : Listed(cfg.Wireguard.Servers)) chosen.push_back(s);
    for (const auto& p : Listed(cfg.Wireguard.Peers)) chosen.push_back(p);
    return chosen;
  }
  const auto terms = RetestTerms(filter);
  for (const auto& p : Listed(cfg.Wireguard.Peers)) {
    if (ContainsAny(Lower(p.Name), terms) || ContainsAny(Lower(p.NodeID), terms)) chosen.push_back(p);
  }
  return chosen;
}

void ResetPeersBackoff(std::string_view filter, const models::Config& cfg, stores::PeerStateManager& store) {
  const auto terms = RetestTerms(filter);
  std::map<std::string, std::string> names;
  // Holds peers but no hub servers, so a hub's record can match by NodeID alone. For a repeated
  // NodeID the first name stays.
  for (const auto& p : Listed(cfg.Wireguard.Peers)) names.emplace(p.NodeID, p.Name);
  const int count = stores::ConnectionStateMachine(store).ResetBackoffWhere([&](const std::string& node_id) {
    // Unlike in RetestChoice, a filter of nothing but commas counts as no filter here and resets
    // every record.
    if (terms.empty()) return true;
    auto name = names.find(node_id);
    const std::string lname = name != names.end() ? Lower(name->second) : std::string();
    return ContainsAny(Lower(node_id), terms) || ContainsAny(lname, terms);
  });
  if (count > 0) logging::Infof("daemon", "Reset backoff for {} peers", count);
}

void RunRetestTask(const std::string& filter, const ConnectionCheckDeps& deps) {
  if (filter.empty()) {
    logging::Infof("daemon", "Retest triggered for all peers");
  } else {
    logging::Infof("daemon", "Retest triggered for peers matching '{}'", filter);
  }
  ConnectionOrchestrator orchestrator(deps.orchestrator);
  // Holding the snapshot keeps cfg alive for the whole run even if the configuration is replaced
  // meanwhile. Without a config function the retest sees an empty configuration and finds no
  // peers.
  const auto snap = deps.orchestrator.config ? deps.orchestrator.config() : std::make_shared<const models::Config>();
  const models::Config& cfg = *snap;
  // Done before the tests, so an old back-off cannot hold them back and the back-off they set is
  // not erased. It also happens when no node is chosen: "HUB" can reset a hub's record and still
  // test nothing.
  ResetPeersBackoff(filter, cfg, orchestrator.store());
  if (deps.clear_port_roll_state) deps.clear_port_roll_state();
  auto chosen = RetestChoice(cfg, filter);
  if (chosen.empty()) {
    logging::Warnf("daemon", "No peers matched filter for retest");
    return;
  }
  logging::Infof("daemon", "Testing {} peers", chosen.size());
  orchestrator.TestAllPeers(chosen);
  logging::Infof("daemon", "Retest complete");
}

void ResetPeersState(stores::PeerStateManager& store) {
  stores::ConnectionStateMachine(store).RestartAll();
  // Saved here because no connection pass follows within this call to do it.
  store.Save();
}

}  // namespace palvenor::connectivity
