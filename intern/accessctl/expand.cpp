// Expansion and compaction of access lists; no state, no firewall.
#include <algorithm>
#include <string_view>

#include "intern/accessctl/accessctl.h"
#include "intern/common/strings.h"
#include "intern/logging/logging.h"

namespace palvenor::accessctl {
namespace {

// Turns an access list into rights per peer, and turns rights back into a short list. Expansion
// sorts the entries by what their id names, then applies them from the narrowest to the widest,
// marking each peer as decided so that a wider entry can't change it. Compaction starts from that
// expanded result, not from the raw entries, and looks for peers with equal rights: first across
// the account, then per group. Both work only on their arguments, leave out the node's own id and
// treat an absent peer as having no rights.
constexpr std::string_view kArea = "acl";

// "x.y" of a node id "x.y[.z...]"; nullopt for an id without a point.
std::optional<std::string> GroupOf(std::string_view node_id) {
  // "acme.ops.me" has points at 4 and 8, giving "acme.ops". With a single point the second search
  // yields npos and substr keeps the whole id, so "acme.ops" is its own group.
  const size_t first = node_id.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = node_id.find('.', first + 1);
  return std::string(node_id.substr(0, second));
}

struct Leaf {
  std::string nodeID;
  bool device = false;
  bool network = false;
};

bool SamePair(const Leaf& a, const Leaf& b) { return a.device == b.device && a.network == b.network; }

// All leaves share one pair of rights, and it is not both off.
bool Uniform(const std::vector<const Leaf*>& leaves) {
  // Guards the front() calls here and lets callers read front() after a true result. Both rights
  // off also counts as not uniform, because leaving the peers out already says that.
  if (leaves.empty()) return false;
  for (const Leaf* l : leaves) {
    if (!SamePair(*l, *leaves.front())) return false;
  }
  return leaves.front()->device || leaves.front()->network;
}

}  // namespace

std::map<std::string, models::ACLEntry> ExpandACL(const std::vector<models::ACLEntry>& entries,
                                                  const std::vector<models::Peer>& peers, const std::string& node_id,
                                                  const std::string& account_id) {
  std::vector<std::string> peer_ids;
  std::set<std::string, std::less<>> known;
  std::map<std::string, std::vector<std::string>, std::less<>> groups;
  for (const auto& p : peers) {
    if (p.NodeID == node_id) continue;
    peer_ids.push_back(p.NodeID);
    known.insert(p.NodeID);
    if (auto g = GroupOf(p.NodeID)) groups[*g].push_back(p.NodeID);
  }
  const std::string wildcard = "all." + account_id;
  logging::Tracef(kArea, "ExpandACL: entries={} peers={} userGroups={}", entries.size(), peers.size(), groups.size());

  // Group and account entries are only collected in the first pass, so a peer's own entry wins
  // even when it stands after them in the list.
  std::optional<models::ACLEntry> wildcard_grant;
  std::vector<std::pair<std::string, models::ACLEntry>> group_grants;
  std::map<std::string, models::ACLEntry> out;
  std::set<std::string, std::less<>> assigned;
  for (const auto& e : entries) {
    const std::string_view id = Trim(e.ID);
    if (id.empty()) continue;
    if (id == wildcard) {
      // A later account entry replaces an earlier one.
      wildcard_grant = e;
    } else if (groups.contains(id)) {
      group_grants.emplace_back(std::string(id), e);
    } else if (id == node_id) {
      // The node's own id grants nothing.
    } else if (known.contains(id)) {
      // A second entry for the same peer overwrites the first; their rights are not merged.
      out[std::string(id)] = models::ACLEntry{.ID = std::string(id), .Device = e.Device, .Network = e.Network};
      // Marked even with both rights off, which is what keeps later grants away from this peer.
      assigned.emplace(id);
    } else {
      logging::Debugf(kArea, "ExpandACL: skipping unknown nodeID {:?}", std::string(id));
    }
  }
  for (const auto& [group, grant] : group_grants) {
    // The find can't miss: only ids present in groups were collected, and groups no longer
    // changes.
    for (const auto& member : groups.find(group)->second) {
      if (assigned.contains(member)) continue;
      out[member] = models::ACLEntry{.ID = member, .Device = grant.Device, .Network = grant.Network};
      // Makes the first group entry win: "acme.ops" with device, then "acme.ops" with network,
      // leaves its members with device only.
      assigned.insert(member);
    }
  }
  if (wildcard_grant) {
    for (const auto& id : peer_ids) {
      if (assigned.contains(id)) continue;
      out[id] = models::ACLEntry{.ID = id, .Device = wildcard_grant->Device, .Network = wildcard_grant->Network};
      assigned.insert(id);
    }
  }
  return out;
}

std::vector<models::ACLEntry> CompactACL(const std::vector<models::ACLEntry>& entries,
                                         const std::vector<models::Peer>& peers, const std::string& node_id,
                                         const std::string& account_id) {
  const auto expanded = ExpandACL(entries, peers, node_id, account_id);
  std::vector<Leaf> leaves;
  leaves.reserve(peers.size());
  for (const auto& p : peers) {
    if (p.NodeID == node_id) continue;
    Leaf leaf{.nodeID = p.NodeID};
    if (auto it = expanded.find(p.NodeID); it != expanded.end()) {
      leaf.device = it->second.Device;
      leaf.network = it->second.Network;
    }
    leaves.push_back(std::move(leaf));
  }

  std::vector<models::ACLEntry> out;
  // Pointers into leaves are taken only once it is complete, since growth could move its elements.
  std::vector<const Leaf*> all;
  for (const auto& l : leaves) all.push_back(&l);
  if (Uniform(all)) {
    out.push_back({.ID = "all." + account_id, .Device = all.front()->device, .Network = all.front()->network});
    return out;
  }

  // Groups in the order first met; a peer without a group is a bucket of
  // its own at its place, so its rights are kept by an entry of its own.
  struct Bucket {
    std::optional<std::string> group;
    std::vector<const Leaf*> leaves;
  };
  std::vector<Bucket> buckets;
  std::map<std::string, size_t> group_index;
  for (const auto& l : leaves) {
    auto g = GroupOf(l.nodeID);
    if (!g) {
      buckets.push_back({std::nullopt, {&l}});
      continue;
    }
    // The index stored for a new group is the position its bucket gets from the push right below,
    // so nothing may be added in between. Indexes stay valid while buckets grows.
    auto [it, fresh] = group_index.try_emplace(*g, buckets.size());
    if (fresh) buckets.push_back({*g, {}});
    buckets[it->second].leaves.push_back(&l);
  }
  for (const auto& b : buckets) {
    if (b.group && Uniform(b.leaves)) {
      out.push_back({.ID = *b.group, .Device = b.leaves.front()->device, .Network = b.leaves.front()->network});
      continue;
    }
    // Reached by mixed groups, groups without rights and peers without a group. If acme.ops.a has
    // device and acme.ops.b nothing, only acme.ops.a is written.
    for (const Leaf* l : b.leaves) {
      if (l->device || l->network) out.push_back({.ID = l->nodeID, .Device = l->device, .Network = l->network});
    }
  }
  return out;
}

}  // namespace palvenor::accessctl
