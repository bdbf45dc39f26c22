// The config.json field tables. Each table lists a record's keys in file
// order with their omission rules; encoding and decoding both follow it.
#include "intern/logging/logging.h"
#include "intern/models/config.h"

namespace palvenor::models {

using jsonfields::Field;
using jsonfields::FieldDesc;
using jsonfields::Json;
using jsonfields::Omit;
using jsonfields::Table;

// The pointer is never read; its type selects the overload, which is how each record finds its own
// table. The statics are built once, on the first call, and the language makes that initialisation
// thread-safe, so the returned reference stays valid for later callers.
const Table<PeerVDev>& JsonFields(const PeerVDev*) {
  static const FieldDesc<PeerVDev> f[] = {
      Field<&PeerVDev::SecureIP>("SecureIP"),
      Field<&PeerVDev::Name, Omit::Empty>("Name"),
      Field<&PeerVDev::Description, Omit::Empty>("Description"),
      Field<&PeerVDev::PreviewPorts, Omit::Empty>("PreviewPorts"),
  };
  static const Table<PeerVDev> t{"PeerVDev", f};
  return t;
}

// A member added to Self without an entry here still compiles, but is neither written nor read,
// while the defaulted operator== does compare it. ProxyPort shows the effect: a Self with
// ProxyPort 7000, written and decoded into a fresh Self, comes back with 0 and compares unequal.
const Table<Self>& JsonFields(const Self*) {
  static const FieldDesc<Self> f[] = {
      Field<&Self::NodeID>("NodeID"),
      Field<&Self::Name>("Name"),
      Field<&Self::Description>("Description"),
      Field<&Self::GUID>("GUID"),
      Field<&Self::SecureIP>("SecureIP"),
      Field<&Self::PrivateDNS>("PrivateDNS"),
      Field<&Self::AllowedIPs>("AllowedIPs"),
      Field<&Self::PublicKey>("PublicKey"),
      Field<&Self::NodeType>("NodeType"),
      Field<&Self::RelayHost>("RelayHost"),
      Field<&Self::NetworkGateway>("NetworkGateway"),
      Field<&Self::PersistentKeepalive>("PersistentKeepalive"),
      Field<&Self::AccessControl>("AccessControl"),
      Field<&Self::ACL>("ACL"),
      Field<&Self::LocalIP>("LocalIP"),
      Field<&Self::LocalEndpoint>("LocalEndpoint"),
      Field<&Self::PublicEndpoint>("PublicEndpoint"),
      Field<&Self::PublicIP>("PublicIP"),
      Field<&Self::Endpoint>("Endpoint"),
      Field<&Self::DiscoveredEndpoint, Omit::Empty>("DiscoveredEndpoint"),
      Field<&Self::Gateway>("Gateway"),
      Field<&Self::Version>("Version"),
      Field<&Self::Build>("Build"),
      Field<&Self::LastHandshakeHub>("LastHandshakeHub"),
      Field<&Self::LastHandshake>("LastHandshake"),
      Field<&Self::Keepalive>("Keepalive"),
      Field<&Self::LocalHTTPPort, Omit::Empty>("LocalHTTPPort"),
      Field<&Self::HostIDPort, Omit::Empty>("HostIDPort"),
      Field<&Self::PreviewPorts, Omit::Empty>("PreviewPorts"),
      Field<&Self::VirtualDevices>("VirtualDevices"),
      Field<&Self::Cloak, Omit::Empty>("Cloak"),
      // ProxyPort is run-time state and has no key.
      Field<&Self::ProbeEnabled, Omit::Empty>("ProbeEnabled"),
      Field<&Self::Capabilities, Omit::Empty>("Capabilities"),
  };
  static const Table<Self> t{"Self", f};
  return t;
}

// Not a copy of the Self table, though many keys match: the order differs, and LastHandshakeHub is
// a Time here but plain text in Self. The ACL key goes through the codec in acl.cpp, so three
// peers with text lists raise the legacy count by three.
const Table<Peer>& JsonFields(const Peer*) {
  static const FieldDesc<Peer> f[] = {
      Field<&Peer::NodeID>("NodeID"),
      Field<&Peer::Name>("Name"),
      Field<&Peer::Description>("Description"),
      Field<&Peer::GUID>("GUID"),
      Field<&Peer::PrivateDNS>("PrivateDNS"),
      Field<&Peer::PublicKey>("PublicKey"),
      Field<&Peer::SecureIP>("SecureIP"),
      Field<&Peer::LocalIP>("LocalIP"),
      Field<&Peer::LocalEndpoint>("LocalEndpoint"),
      Field<&Peer::PublicEndpoint>("PublicEndpoint"),
      Field<&Peer::Endpoint>("Endpoint"),
      Field<&Peer::AllowedIPs>("AllowedIPs"),
      Field<&Peer::NodeType>("NodeType"),
      Field<&Peer::RelayHost>("RelayHost"),
      Field<&Peer::NetworkGateway>("NetworkGateway"),
      Field<&Peer::PersistentKeepalive>("PersistentKeepalive"),
      Field<&Peer::LocalHTTPPort, Omit::Empty>("LocalHTTPPort"),
      Field<&Peer::HostIDPort, Omit::Empty>("HostIDPort"),
      Field<&Peer::ACL>("ACL"),
      Field<&Peer::LastHandshakeHub>("LastHandshakeHub"),
      Field<&Peer::ConnectedHub>("ConnectedHub"),
      Field<&Peer::Version>("Version"),
      Field<&Peer::Build>("Build"),
      Field<&Peer::VirtualDevices>("VirtualDevices"),
      Field<&Peer::Cloak, Omit::Empty>("Cloak"),
      Field<&Peer::DiscoveredEndpoint, Omit::Empty>("DiscoveredEndpoint"),
      Field<&Peer::Capabilities, Omit::Empty>("Capabilities"),
      Field<&Peer::PreviewPorts, Omit::Empty>("PreviewPorts"),
  };
  static const Table<Peer> t{"Peer", f};
  return t;
}

// No key has an omission rule, so a default Route still writes all seven, with "resolved_ips" as
// null and "resolved_at" as 0.
const Table<Route>& JsonFields(const Route*) {
  static const FieldDesc<Route> f[] = {
      Field<&Route::Dest>("dest"),
      Field<&Route::Gateway>("gateway"),
      Field<&Route::ResolvedIPs>("resolved_ips"),
      Field<&Route::ResolvedAt>("resolved_at"),
      Field<&Route::Enabled>("enabled"),
      Field<&Route::SystemRouteAdded>("system_route_added"),
      Field<&Route::GatewayIP>("gateway_ip"),
  };
  static const Table<Route> t{"Route", f};
  return t;
}

// Routes::Routes names the data member, which hides the struct's own name inside it. C++ permits
// such a member only while the struct has no user-declared constructor, so adding one to Routes
// would stop this from compiling.
const Table<Routes>& JsonFields(const Routes*) {
  static const FieldDesc<Routes> f[] = {
      Field<&Routes::Enabled>("enabled"),
      Field<&Routes::Gateway>("gateway"),
      Field<&Routes::Routes>("routes"),
  };
  static const Table<Routes> t{"Routes", f};
  return t;
}

// The member NodeTypes is stored under "Types", the same word the older form uses one level up,
// beside "Enabled", where DecodeLegacyAlerts reads it.
const Table<Webhook>& JsonFields(const Webhook*) {
  static const FieldDesc<Webhook> f[] = {
      Field<&Webhook::URL>("URL"),
      Field<&Webhook::NodeTypes>("Types"),
      Field<&Webhook::APIKey>("APIKey"),
  };
  static const Table<Webhook> t{"Webhook", f};
  return t;
}

namespace {

// A webhook URL for log lines: scheme and host only. Webhook URLs commonly
// carry their access token in the path or query, so the rest is cut.
std::string RedactURL(std::string_view url) {
  auto scheme = url.find("://");
  size_t host_start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("/?#", host_start);
  std::string_view host = url.substr(host_start, end == std::string_view::npos ? std::string_view::npos : end - host_start);
  // Drops a user name and password written before the host; the last '@' is used, so one inside
  // the password does not leave part of it behind.
  if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  std::string out = std::string(url.substr(0, host_start)) + std::string(host);
  if (end != std::string_view::npos && end + 1 < url.size()) out += "/...";
  return out;
}

// The older single-webhook form: "URL", "APIKey" and "Types" beside
// "Enabled". The URL becomes the only webhook when the list is empty, and
// "Types" fills every webhook that has no filter of its own.
void DecodeLegacyAlerts(Alerts& a, const Json& obj, jsonfields::Decoder& d) {
  std::string url, api_key, types;
  // A missing key leaves out empty, so below it counts the same as a key holding empty text. The
  // scope ties the key to d while its value is being decoded.
  auto text = [&](const char* key, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end()) return;
    jsonfields::Decoder::Scope s(d, key);
    jsonfields::Codec<std::string>::Decode(out, *it, d);
  };
  text("URL", url);
  text("APIKey", api_key);
  text("Types", types);
  // A list that already has entries wins, and the older URL and key are then ignored; an absent
  // list and an empty one are both replaced.
  if ((!a.Webhooks || a.Webhooks->empty()) && !url.empty()) {
    // The values follow the member order of Webhook: URL, NodeTypes, APIKey. All three are
    // strings, so swapping the last two would compile and put the secret into the filter.
    a.Webhooks = std::vector<Webhook>{Webhook{url, types, api_key}};
    logging::Infof("daemon", "Alerts: migrated legacy webhook {} to the webhook list", RedactURL(url));
  }
  // Runs for existing lists too: with "Types" as "a,b" and webhook filters "" and "c", the first
  // becomes "a,b" and the second stays "c". A webhook just created above already carries the
  // types, so the loop leaves it alone.
  if (!types.empty() && a.Webhooks) {
    for (auto& w : *a.Webhooks) {
      if (w.NodeTypes.empty()) w.NodeTypes = types;
    }
  }
}

}  // namespace

const Table<Alerts>& JsonFields(const Alerts*) {
  static const FieldDesc<Alerts> f[] = {
      Field<&Alerts::Enabled>("Enabled"),
      Field<&Alerts::Webhooks>("Webhooks"),
  };
  // The hook is the way in for keys that have no entry in f. Encoding follows f alone, so "URL",
  // "APIKey" and "Types" are not written back beside "Enabled", and a saved file holds just the
  // list form.
  static const Table<Alerts> t{"Alerts", f, &DecodeLegacyAlerts};
  return t;
}

// MTU is the one key left out when empty; an unset ListenPort is still written as "". Servers and
// Peers both hold Peer records, so a change to the Peer table alters both lists.
const Table<Wireguard>& JsonFields(const Wireguard*) {
  static const FieldDesc<Wireguard> f[] = {
      Field<&Wireguard::Name>("Name"),
      Field<&Wireguard::Interface>("Interface"),
      Field<&Wireguard::SecureIP>("SecureIP"),
      Field<&Wireguard::LocalIP>("LocalIP"),
      Field<&Wireguard::LocalEndpoint>("LocalEndpoint"),
      Field<&Wireguard::ListenPort>("ListenPort"),
      Field<&Wireguard::MTU, Omit::Empty>("MTU"),
      Field<&Wireguard::PrivateKey>("PrivateKey"),
      Field<&Wireguard::PublicKey>("PublicKey"),
      Field<&Wireguard::PrivateDNS>("PrivateDNS"),
      Field<&Wireguard::PublicDNS>("PublicDNS"),
      Field<&Wireguard::Network>("Network"),
      Field<&Wireguard::PublicIP>("PublicIP"),
      Field<&Wireguard::Self>("Self"),
      Field<&Wireguard::Servers>("Servers"),
      Field<&Wireguard::Peers>("Peers"),
  };
  static const Table<Wireguard> t{"Wireguard", f};
  return t;
}

// The root of the file: Routes, Alerts and Wireguard nest through their own tables, and decoding
// Alerts from here also runs its legacy hook. Version, Build and AccessControl also occur in Self,
// as separate values one level further down.
const Table<Config>& JsonFields(const Config*) {
  static const FieldDesc<Config> f[] = {
      Field<&Config::NodeID>("NodeID"),
      Field<&Config::NodeName>("NodeName"),
      Field<&Config::Username>("Username"),
      Field<&Config::AuthToken>("AuthToken"),
      Field<&Config::Authenticated>("Authenticated"),
      Field<&Config::AccountID>("AccountID"),
      Field<&Config::PortDefs, Omit::Empty>("PortDefs"),
      Field<&Config::GUID>("GUID"),
      Field<&Config::ConfigServer>("ConfigServer"),
      Field<&Config::PortalServer>("PortalServer"),
      Field<&Config::SignalHub>("SignalHub"),
      Field<&Config::UpgradeChannel, Omit::Empty>("UpgradeChannel"),
      Field<&Config::AutoStart>("AutoStart"),
      Field<&Config::SyncInterval>("SyncInterval"),
      Field<&Config::LogLevel>("LogLevel"),
      Field<&Config::LogAreas>("LogAreas"),
      Field<&Config::Version>("Version"),
      Field<&Config::Build>("Build"),
      Field<&Config::Updated>("Updated"),
      Field<&Config::LegacyFirewall>("LegacyFirewall"),
      Field<&Config::LegacyWireGuard>("LegacyWireGuard"),
      Field<&Config::AccessControl>("AccessControl"),
      Field<&Config::Routes>("Routes"),
      Field<&Config::Alerts>("Alerts"),
      Field<&Config::Wireguard>("Wireguard"),
      Field<&Config::UpgradeBuild>("UpgradeBuild"),
      Field<&Config::UpgradeVersion>("UpgradeVersion"),
      Field<&Config::UpgradeAvailable>("UpgradeAvailable"),
  };
  static const Table<Config> t{"Config", f};
  return t;
}

// Shares the table with EncodeConfigCompact and differs from it just in the indent argument, so
// keys, order and omissions agree in both forms.
std::string EncodeConfigFile(const Config& c) { return jsonfields::EncodeText(c, 2); }

std::string EncodeConfigCompact(const Config& c) { return jsonfields::EncodeText(c, -1); }

// An error does not mean c is untouched, since fields that decoded well are already stored. A
// caller that needs all or nothing should decode into a separate Config and move it over on
// success.
Status DecodeConfig(std::string_view text, Config& c) { return jsonfields::DecodeText(text, c, "Config"); }

}  // namespace palvenor::models
