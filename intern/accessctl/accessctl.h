// Access control: a node's access list turned into the firewall's two
// address sets.
//
// Each entry of the list (Self.ACL) grants rights to one peer (its node id),
// to a user group (the first two point-separated parts of node ids: node
// x.y.z is in group x.y) or to the whole account ("all." + the account id).
// Precedence: a peer's own entry, then the first group entry that reaches
// it, then the last account entry. An entry with both rights off still
// decides: it shields the peers it names from later grants.
//
// The device right fills acl_device_ips (palvenor_filter: who may reach this
// node), the network right acl_network_ips (palvenor_forward: whose traffic
// this node forwards to its LAN, devices and routes). Hub servers and relay
// hosts are always in both. With access control off both sets hold every
// known address, so the drop rules that consult them match nothing.
//
// Every set is replaced by one nft transaction ("flush set" + "add
// element") under the firewall lock; a failed batch leaves its set as it
// was. An update with the members both sets were last loaded with runs no
// nft command while the nftables ruleset generation is still the one read
// right after that load (nothing in nftables changed since). Log area "acl".
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "intern/models/acl.h"
#include "intern/models/config.h"

namespace palvenor::accessctl {

// The effective rights per peer node id; a peer that is absent has none.
// Peers with the node's own id are left out; entries naming nothing known
// are skipped with a debug line.
std::map<std::string, models::ACLEntry> ExpandACL(const std::vector<models::ACLEntry>& entries,
                                                  const std::vector<models::Peer>& peers, const std::string& node_id,
                                                  const std::string& account_id);

// The shortest list with the same effect: one account entry when every peer
// has the same rights (not both off); else per group one entry when all its
// peers agree, or one entry per peer that has a right. A peer whose node id
// has no point belongs to no group and gets an entry of its own, so its
// rights survive compaction.
std::vector<models::ACLEntry> CompactACL(const std::vector<models::ACLEntry>& entries,
                                         const std::vector<models::Peer>& peers, const std::string& node_id,
                                         const std::string& account_id);

// The device and network address lists with access control on; a list that
// received no address is absent. Addresses are canonical, each once, in the
// order first met; one that fails the address check is skipped with a
// warning.
struct ACLIPs {
  std::optional<std::vector<std::string>> device;
  std::optional<std::vector<std::string>> network;
};
ACLIPs CalculateACLIPs(const models::Config& cfg);

// Every hub server's and peer's address (checked, each once).
std::vector<std::string> allPeerSecureIPs(const models::Config& cfg);

// Computes both sets for cfg and loads them; failures are logged. With
// access control on and no address at all, both sets are emptied (a revoked
// peer loses access).
void UpdateACLs(const models::Config& cfg);

// Loads both sets (nothing when both lists are absent; nothing either when
// they hold what was last loaded and nftables did not change since). A
// missing table or chain is repaired once by a full rebuild first, with a
// warning. legacy: the legacy iptables firewall is in force
// (firewall::LegacyFirewallInForce), whose verification runs through iptables.
void updateFirewallACLs(const std::optional<std::vector<std::string>>& device,
                        const std::optional<std::vector<std::string>>& network, bool legacy);
void pushNetworkACLs(const std::optional<std::vector<std::string>>& network);

// Logs the members that entered and left each set since the previous call
// (the first call in a process only records).
void logACLTransitions(const std::optional<std::vector<std::string>>& device,
                       const std::optional<std::vector<std::string>>& network);
// (added, removed), each sorted.
std::pair<std::vector<std::string>, std::vector<std::string>> diffSets(const std::set<std::string>& previous,
                                                                       const std::set<std::string>& current);
// Forgets the recorded previous sets and what the sets were last loaded
// with.
void ResetTransitionsForTesting();

}  // namespace palvenor::accessctl
