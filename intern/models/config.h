// The configuration record of one node and its config.json form.
//
// Config is the whole configuration: identity, login, servers, agent
// settings, the WireGuard interface with this node's own description (Self),
// the hub servers and peers, user routes and alert webhooks. All records are
// plain values: a copy is a deep copy and shares nothing with its source.
//
// JSON keys equal the field names unless a field's comment says otherwise,
// and are written in declaration order. Lists that may be absent are
// std::optional: absent is written as null, an empty list as [].
// Readers must treat an absent Wireguard.Self as an empty one.
//
// Any single record converts with the generic field-table functions, e.g.
// jsonfields::ToJson(peer) and jsonfields::FromJson(value, peer) for the RPC
// value encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/error.h"
#include "intern/common/time.h"
#include "intern/models/acl.h"
#include "pkg/jsonfields/jsonfields.h"
#include "pkg/services/services.h"

namespace palvenor::models {

// A virtual device as a peer publishes it.
struct PeerVDev {
  std::string SecureIP;      // its tunnel address
  std::string Name;          // omitted when empty
  std::string Description;   // omitted when empty
  std::string PreviewPorts;  // omitted when empty

  friend bool operator==(const PeerVDev&, const PeerVDev&) = default;
};

// This node as the central server describes it; replaced as a whole by each
// configuration download.
struct Self {
  std::string NodeID;
  std::string Name;
  std::string Description;
  std::string GUID;
  std::string SecureIP;
  std::string PrivateDNS;
  std::string AllowedIPs;  // comma-separated networks
  std::string PublicKey;
  std::string NodeType;
  bool RelayHost = false;
  bool NetworkGateway = false;
  std::string PersistentKeepalive;  // seconds as text
  bool AccessControl = false;
  models::ACL ACL;
  std::string LocalIP;
  std::string LocalEndpoint;
  std::string PublicEndpoint;
  std::string PublicIP;
  std::string Endpoint;
  std::string DiscoveredEndpoint;  // omitted when empty
  std::string Gateway;             // the host's default gateway, filled at each download
  std::string Version;
  std::string Build;
  std::string LastHandshakeHub;  // the server's text
  std::string LastHandshake;     // the server's text
  std::string Keepalive;         // the server's text
  std::string LocalHTTPPort;     // omitted when empty
  int64_t HostIDPort = 0;        // omitted when 0
  std::string PreviewPorts;      // omitted when empty
  std::optional<std::vector<PeerVDev>> VirtualDevices;
  bool Cloak = false;            // omitted when false
  // The connection proxy's public UDP port, set at run time by the daemon;
  // never written to or read from JSON, so a decode leaves it as it was.
  int64_t ProxyPort = 0;
  bool ProbeEnabled = false;     // omitted when false
  std::string Capabilities;      // comma-separated words; omitted when empty

  // Capabilities holds word exactly (items trimmed).
  bool HasCapability(std::string_view word) const;

  friend bool operator==(const Self&, const Self&) = default;
};

// One remote node or hub server.
struct Peer {
  std::string NodeID;  // the key by which the system finds a peer
  std::string Name;
  std::string Description;
  std::string GUID;  // the identity tunnel identity probes expect
  std::string PrivateDNS;
  std::string PublicKey;  // the key of the peer on the device
  std::string SecureIP;
  std::string LocalIP;
  std::string LocalEndpoint;
  std::string PublicEndpoint;
  std::string Endpoint;
  std::string AllowedIPs;  // comma-separated networks
  std::string NodeType;
  bool RelayHost = false;
  bool NetworkGateway = false;
  std::string PersistentKeepalive;
  std::string LocalHTTPPort;  // omitted when empty
  int64_t HostIDPort = 0;     // omitted when 0
  models::ACL ACL;
  Time LastHandshakeHub;
  Time ConnectedHub;  // zero when the server gave none
  std::string Version;
  std::string Build;
  std::optional<std::vector<PeerVDev>> VirtualDevices;
  bool Cloak = false;              // omitted when false
  std::string DiscoveredEndpoint;  // omitted when empty
  std::string Capabilities;        // omitted when empty
  std::string PreviewPorts;        // omitted when empty

  // Capabilities holds word exactly (items trimmed).
  bool HasCapability(std::string_view word) const;
  // Cloaked transport: the "cloak" capability or version 1.3.1 or later.
  bool HasCloak() const;
  // Answers path probes: the "probe" capability or HasCloak.
  bool HasProbe() const;
  // Runs the tunnel identity responder: the "peerid" capability or HasCloak.
  bool HasTunnelID() const;
  // The hub saw the peer within the last 300 s, or gave no time at all.
  bool IsOnline() const;
  bool IsOnline(Time now) const;

  friend bool operator==(const Peer&, const Peer&) = default;
};

// One user route. JSON keys in lower case with underscores.
struct Route {
  std::string Dest;     // "dest": host name, address or network
  std::string Gateway;  // "gateway": node id of the gateway peer; "" means Routes.Gateway
  std::optional<std::vector<std::string>> ResolvedIPs;  // "resolved_ips"
  int64_t ResolvedAt = 0;        // "resolved_at": seconds since 1970-01-01 UTC
  bool Enabled = false;          // "enabled"
  bool SystemRouteAdded = false; // "system_route_added"
  std::string GatewayIP;         // "gateway_ip": tunnel address of the gateway peer

  friend bool operator==(const Route&, const Route&) = default;
};

// The user routes. JSON keys "enabled", "gateway", "routes".
struct Routes {
  bool Enabled = false;
  std::string Gateway;  // node id of the default gateway peer
  // Absent only in a record that never went through NewConfig or a load.
  std::optional<std::vector<Route>> Routes;

  friend bool operator==(const models::Routes&, const models::Routes&) = default;
};

// One alert webhook.
struct Webhook {
  std::string URL;
  std::string NodeTypes;  // key "Types": comma-separated node types this webhook receives
  std::string APIKey;     // sent with each post; a secret

  friend bool operator==(const Webhook&, const Webhook&) = default;
};

// Alert webhook settings. Decoding also accepts the older single-webhook
// form (keys "URL", "APIKey", "Types" beside "Enabled"), which becomes the
// first webhook; "Types" fills every webhook without a filter.
struct Alerts {
  bool Enabled = false;
  std::optional<std::vector<Webhook>> Webhooks;

  friend bool operator==(const Alerts&, const Alerts&) = default;
};

// The WireGuard interface, this node and its peers.
struct Wireguard {
  std::string Name;  // the node id
  std::string Interface;
  std::string SecureIP;
  std::string LocalIP;
  std::string LocalEndpoint;
  std::string ListenPort;  // decimal text; "" means not set
  int64_t MTU = 0;         // omitted when 0; 0 means the default
  std::string PrivateKey;  // base64 of 32 bytes; a secret
  std::string PublicKey;
  std::string PrivateDNS;
  std::string PublicDNS;
  std::string Network;
  std::string PublicIP;
  std::optional<models::Self> Self;
  std::optional<std::vector<Peer>> Servers;  // the hub servers
  std::optional<std::vector<Peer>> Peers;

  friend bool operator==(const Wireguard&, const Wireguard&) = default;
};

struct Config {
  std::string NodeID;
  std::string NodeName;
  std::string Username;
  std::string AuthToken;  // a secret
  bool Authenticated = false;
  std::string AccountID;
  std::vector<services::Def> PortDefs;  // omitted when empty
  std::string GUID;
  std::string ConfigServer;
  std::string PortalServer;
  std::string SignalHub;
  std::string UpgradeChannel;  // omitted when empty
  bool AutoStart = false;
  int64_t SyncInterval = 0;
  std::string LogLevel;
  std::optional<std::vector<std::string>> LogAreas;
  std::string Version;
  std::string Build;
  std::string Updated;  // local "yyyy-mm-dd hh:mm:ss" of the last download
  bool LegacyFirewall = false;
  bool LegacyWireGuard = false;
  bool AccessControl = false;
  models::Routes Routes;
  models::Alerts Alerts;
  models::Wireguard Wireguard;
  std::string UpgradeBuild;
  std::string UpgradeVersion;
  bool UpgradeAvailable = false;

  friend bool operator==(const Config&, const Config&) = default;
};

// The field tables that drive encoding and decoding (found by lookup on the
// record type; see pkg/jsonfields).
const jsonfields::Table<PeerVDev>& JsonFields(const PeerVDev*);
const jsonfields::Table<Self>& JsonFields(const Self*);
const jsonfields::Table<Peer>& JsonFields(const Peer*);
const jsonfields::Table<Route>& JsonFields(const Route*);
const jsonfields::Table<Routes>& JsonFields(const Routes*);
const jsonfields::Table<Webhook>& JsonFields(const Webhook*);
const jsonfields::Table<Alerts>& JsonFields(const Alerts*);
const jsonfields::Table<Wireguard>& JsonFields(const Wireguard*);
const jsonfields::Table<Config>& JsonFields(const Config*);

// config.json's text: indented by two blanks, no final newline.
std::string EncodeConfigFile(const Config& c);
// The same record as one compact JSON text (the RPC form).
std::string EncodeConfigCompact(const Config& c);
// Decodes text into c (merging; see pkg/jsonfields). A mistyped field is
// skipped, the rest still decoded, and the first error returned.
Status DecodeConfig(std::string_view text, Config& c);

}  // namespace palvenor::models
