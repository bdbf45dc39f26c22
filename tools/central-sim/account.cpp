/*
 * Turns a hand-written JSON account into checked Account data, or into an error for the first
 * thing found wrong. LoadAccount reads and parses the text, then hands the document to
 * ParseAccount, which passes each entry of Nodes to ParseNodeSpec. Every level refuses unknown
 * keys first and then copies fields over the defaults in the structs, so an absent key keeps its
 * default. Servers are read before Nodes because their addresses count as taken when the nodes are
 * checked. Messages start with the place of the fault, such as Nodes[1].
 */
#include "tools/central-sim/account.h"

#include <fstream>
#include <set>
#include <sstream>

namespace palvenor::centralsim {
namespace {

using nlohmann::json;

// Callers check that obj is an object first, since for a list items() would yield index texts such
// as "0" as keys. A new account or node field must also be added to the caller's key set, or files
// that use it are refused.
Status CheckKeys(const json& obj, const std::set<std::string>& allowed, std::string_view where) {
  for (const auto& [key, value] : obj.items()) {
    if (!allowed.contains(key)) return Failf("{}: unknown key {:?}", where, key);
  }
  return {};
}

// A missing or null key succeeds and leaves out untouched, which is how defaults survive: without
// DNSDomain the account keeps "mesh". An empty text does overwrite the default, so fields that
// must not be empty need their own check afterwards.
Status GetText(const json& obj, const char* key, std::string& out, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Failf("{}: {} must be a text", where, key);
  out = it->get<std::string>();
  return {};
}

// Same rule for missing and null as GetText. Nothing is converted: "yes" and 1 are both refused.
Status GetBool(const json& obj, const char* key, bool& out, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return Failf("{}: {} must be true or false", where, key);
  out = it->get<bool>();
  return {};
}

}  // namespace

Result<NodeSpec> ParseNodeSpec(const json& obj, std::string_view where) {
  if (!obj.is_object()) return Failf("{}: must be an object", where);
  static const std::set<std::string> keys = {"GUID",     "Name",      "NodeID",         "Description",
                                             "SecureIP", "PublicKey", "Endpoint",       "RelayHost",
                                             "Cloak",    "ACL",       "NetworkGateway", "AccessControl",
                                             "Offline"};
  if (auto st = CheckKeys(obj, keys, where); !st) return Fail(st.error());
  NodeSpec n;
  // Each pair holds a JSON key and a pointer into n, so GetText writes straight into the field.
  // The first pair spells out its type for the bare braces that follow.
  for (auto [key, field] : {std::pair{"GUID", &n.guid}, {"Name", &n.name}, {"NodeID", &n.node_id},
                            {"Description", &n.description}, {"SecureIP", &n.secure_ip},
                            {"PublicKey", &n.public_key}, {"Endpoint", &n.endpoint}}) {
    if (auto st = GetText(obj, key, *field, where); !st) return Fail(st.error());
  }
  for (auto [key, field] : {std::pair{"RelayHost", &n.relay_host}, {"NetworkGateway", &n.network_gateway},
                            {"Cloak", &n.cloak}, {"AccessControl", &n.access_control}, {"Offline", &n.offline}}) {
    if (auto st = GetBool(obj, key, *field, where); !st) return Fail(st.error());
  }
  // Only the list itself is checked; its entries are copied as they stand. Without the key, or
  // with null, acl stays the empty list.
  if (auto it = obj.find("ACL"); it != obj.end() && !it->is_null()) {
    if (!it->is_array()) return Failf("{}: ACL must be a list", where);
    n.acl = *it;
  }
  // Either one is enough. An entry with just a Name, for example, is refused.
  if (n.guid.empty() && n.public_key.empty()) {
    return Failf("{}: needs a GUID (a node that downloads) or a PublicKey (a static peer)", where);
  }
  // ParseAccount parses this text again and uses the result without a test, so it relies on bad
  // addresses being refused here. An empty SecureIP is allowed.
  if (!n.secure_ip.empty() && !IPAddr::TryParse(n.secure_ip)) {
    return Failf("{}: SecureIP {:?} is no address", where, n.secure_ip);
  }
  return n;
}

Result<Account> ParseAccount(const json& doc) {
  if (!doc.is_object()) return Fail("account: must be a JSON object");
  static const std::set<std::string> keys = {"AccountID",     "Users",          "Network",      "DNSDomain",
                                             "SignalHub",     "PortalServer",   "ConfigServer", "SyncInterval",
                                             "UpgradeVersion", "UpgradeBuild",  "PortDefs",     "Servers",
                                             "Nodes"};
  if (auto st = CheckKeys(doc, keys, "account"); !st) return Fail(st.error());
  Account a;
  for (auto [key, field] : {std::pair{"AccountID", &a.account_id}, {"DNSDomain", &a.dns_domain},
                            {"SignalHub", &a.signal_hub}, {"PortalServer", &a.portal_server},
                            {"ConfigServer", &a.config_server}, {"UpgradeVersion", &a.upgrade_version},
                            {"UpgradeBuild", &a.upgrade_build}}) {
    if (auto st = GetText(doc, key, *field, "account"); !st) return Fail(st.error());
  }
  // Fails only when the file gives an empty text, because an absent key leaves the default "demo".
  // The same holds for SignalHub and "hub".
  if (a.account_id.empty()) return Fail("account: AccountID must not be empty");
  if (a.signal_hub.empty()) return Fail("account: SignalHub must not be empty");

  // Used when the file names no network.
  std::string network = "10.77.0.0/16";
  if (auto st = GetText(doc, "Network", network, "account"); !st) return Fail(st.error());
  auto prefix = IPPrefix::Parse(network);
  if (!prefix || !prefix->addr().Is4() || prefix->bits() < 8 || prefix->bits() > 30) {
    return Failf("account: Network {:?} must be an IPv4 network from /8 to /30", network);
  }
  a.network = prefix->Masked();

  // Without the key the optional stays empty, which differs from a given 0. A quoted "60" and a
  // fractional form such as 60.0 are refused.
  if (auto it = doc.find("SyncInterval"); it != doc.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Fail("account: SyncInterval must be a whole number");
    a.sync_interval = it->get<int>();
  }
  if (auto it = doc.find("PortDefs"); it != doc.end()) a.port_defs = *it;

  // Unlike Servers and Nodes, this list is required and needs at least one entry.
  auto users = doc.find("Users");
  if (users == doc.end() || !users->is_array() || users->empty()) {
    return Fail("account: Users must be a non-empty list");
  }
  for (size_t i = 0; i < users->size(); ++i) {
    const json& u = (*users)[i];
    std::string where = fmt::format("Users[{}]", i);
    if (!u.is_object()) return Failf("{}: must be an object", where);
    if (auto st = CheckKeys(u, {"Username", "Password", "Token"}, where); !st) return Fail(st.error());
    User user;
    for (auto [key, field] : {std::pair{"Username", &user.username}, {"Password", &user.password},
                              {"Token", &user.token}}) {
      if (auto st = GetText(u, key, *field, where); !st) return Fail(st.error());
    }
    // Token may stay empty, so it is not tested here.
    if (user.username.empty() || user.password.empty()) {
      return Failf("{}: Username and Password must not be empty", where);
    }
    a.users.push_back(std::move(user));
  }

  if (auto it = doc.find("Servers"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("account: Servers must be a list");
    for (size_t i = 0; i < it->size(); ++i) {
      if (!(*it)[i].is_object()) return Failf("Servers[{}]: must be an object", i);
    }
    a.servers = *it;
  }
  // Addresses already in use, seeded from the servers so that no node can claim the address of a
  // hub server.
  std::set<std::string> addresses;
  for (const auto& s : a.servers) {
    if (auto ip = s.find("SecureIP"); ip != s.end() && ip->is_string()) addresses.insert(ip->get<std::string>());
  }
  std::set<std::string> guids;
  if (auto it = doc.find("Nodes"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("account: Nodes must be a list");
    for (size_t i = 0; i < it->size(); ++i) {
      std::string where = fmt::format("Nodes[{}]", i);
      auto node = ParseNodeSpec((*it)[i], where);
      if (!node) return Fail(node.error());
      // insert reports false in second when the GUID is already in the set. Static peers without a
      // GUID skip the test, so there may be several of them.
      if (!node->guid.empty() && !guids.insert(node->guid).second) {
        return Failf("{}: GUID {} appears twice", where, node->guid);
      }
      if (!node->secure_ip.empty()) {
        auto ip = IPAddr::TryParse(node->secure_ip);
        if (!a.network.Contains(*ip)) return Failf("{}: SecureIP {} lies outside {}", where, node->secure_ip, a.network.String());
        // The parsed address is written out again before the comparison, so the set holds one form
        // per node address, however the file spells it.
        if (!addresses.insert(ip->String()).second) return Failf("{}: SecureIP {} is already taken", where, node->secure_ip);
      }
      a.nodes.push_back(std::move(*node));
    }
  }
  return a;
}

Result<Account> LoadAccount(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Fail(PathError("open", path, errno));
  std::stringstream ss;
  ss << in.rdbuf();
  // The false argument turns parse exceptions off; broken text gives a discarded value instead,
  // tested next.
  json doc = json::parse(ss.str(), nullptr, false);
  if (doc.is_discarded()) return Failf("{}: not valid JSON", path);
  auto account = ParseAccount(doc);
  // ParseAccount does not know the file, so its path is added to the error here.
  if (!account) return Fail(Wrap(path, account.error()));
  return account;
}

}  // namespace palvenor::centralsim
