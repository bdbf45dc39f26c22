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
// The agent's Firewall loads the sets (Firewall::UpdateACLs, with
// ACLSetMembers as its source): every set is replaced by one nft
// transaction ("flush set" + "add element") under the firewall lock; a
// failed batch leaves its set as it was. An update with the members both
// sets were last loaded with runs no nft command while the nftables ruleset
// generation is still the one read right after that load (nothing in
// nftables changed since). Log area "acl".
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "intern/firewall/firewall.h"
#include "intern/models/acl.h"
#include "intern/models/config.h"

namespace palvenor::hostnet {
class Underlay;
}  // namespace palvenor::hostnet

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

// The members of both sets for cfg, as Firewall::UpdateACLs loads them:
// with access control off every known address in both (present, maybe
// empty); with it on the lists of CalculateACLIPs. Answered from the
// agent's one ACLMemberCache.
firewall::ACLMembers ACLSetMembers(const models::Config& cfg);

// The members of the last configuration asked about, computed again only
// when what they are made of (the node and account ids, the access list,
// each hub's and peer's id, name, address and relay flag, and the underlay
// of hostnet::ConfigUnderlay, which stands for the endpoints and the
// configuration server) changed: a pass over an unchanged configuration
// costs a compare of those texts. Thread-safe.
class ACLMemberCache {
 public:
  firewall::ACLMembers Members(const models::Config& cfg);
  // How often the members were computed rather than taken from the memo.
  size_t computed() const;

  static ACLMemberCache& Shared();

 private:
  struct Entry {
    std::string key;
    // Held, so that no other underlay can take its address while the
    // entry lives.
    std::shared_ptr<const hostnet::Underlay> underlay;
    firewall::ACLMembers members;
  };
  mutable std::mutex mu_;
  std::shared_ptr<const Entry> last_;
  size_t computed_ = 0;
};

}  // namespace palvenor::accessctl
