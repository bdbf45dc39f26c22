/*
 * Turns the central service's JSON answer into configuration records. ApplySelf writes this node's
 * record into the Config, BuildServers makes the hub peers from scratch, and MergePeers lays each
 * entry over the stored peer with the same public key. They share small typed readers that leave a
 * field alone when its member is absent or of another kind, so the effect of a missing member
 * depends on what the field held before the read. A malformed list entry is skipped and the rest
 * of the answer is still used.
 */
#include "intern/central/records.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "intern/logging/logging.h"
#include "intern/models/acl.h"
#include "intern/peerplan/peer_plan.h"
#include "pkg/endpoint/endpoint.h"

namespace palvenor::central {
namespace {

constexpr std::string_view kArea = "sync";

// Copies a text member into field (into its own storage, when it fits);
// any other kind leaves field as it is.
bool TakeText(const Json& obj, std::string_view key, std::string& field) {
  const Json* v = Member(obj, key);
  if (v == nullptr || !v->is_string()) return false;
  // An empty string counts as sent: it overwrites field and the result is true.
  field = v->get_ref<const std::string&>();
  return true;
}

// The pointer leads into the JSON document and lives no longer than it does. Null means absent or
// not text, which lets callers tell that apart from an empty string.
const std::string* TextOf(const Json& obj, std::string_view key) {
  const Json* v = Member(obj, key);
  return (v != nullptr && v->is_string()) ? v->get_ptr<const std::string*>() : nullptr;
}

// Takes a real JSON boolean only. Unlike with parseBool, the text "true" leaves field untouched
// and returns false.
bool JsonBool(const Json& obj, std::string_view key, bool& field) {
  const Json* v = Member(obj, key);
  if (v == nullptr || !v->is_boolean()) return false;
  field = v->get<bool>();
  return true;
}

// Keeps "not sent" apart from "sent empty": an absent, null or non-array member gives nullopt,
// while [] gives an empty list.
std::optional<std::vector<models::PeerVDev>> VDevsOf(const Json& obj) {
  const Json* v = Member(obj, "VirtualDevices");
  if (v == nullptr || !v->is_array()) return std::nullopt;
  return ParseVDevList(*v);
}

std::string_view NameOr(const Json& obj) {
  const std::string* n = TextOf(obj, "Name");
  return n != nullptr ? std::string_view(*n) : std::string_view("unknown");
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// The key is matched whole, with no splitting at dots, so "Wireguard.Self" is one member name. A
// member holding JSON null yields a pointer to that null, not nullptr.
const Json* Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

int64_t parseInt(const Json* value, int64_t def) {
  if (value == nullptr) return def;
  if (value->is_number_integer()) {
    // A value above the int64_t maximum would turn negative in the cast, so it gives def instead.
    if (value->is_number_unsigned()) {
      auto u = value->get<uint64_t>();
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? def : static_cast<int64_t>(u);
    }
    return value->get<int64_t>();
  }
  if (value->is_number_float()) {
    // Fractions are cut toward zero: 25.9 gives 25 and -1.5 gives -1. The bounds lie just inside
    // the int64_t range, about 9.22e18, because converting a double outside that range is
    // undefined.
    double d = std::trunc(value->get<double>());
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return def;
    return static_cast<int64_t>(d);
  }
  if (value->is_string()) {
    const auto& s = value->get_ref<const std::string&>();
    std::string_view t = s;
    // std::from_chars accepts a leading minus but no plus, so "+25" needs its sign removed to give
    // 25.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    int64_t out = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    // The whole text must be a number: "25s" stops before the end and " 25" fails at the blank, so
    // both give def.
    if (ec == std::errc() && p == t.data() + t.size() && !t.empty()) return out;
    return def;
  }
  return def;
}

// Text must be exactly "true"; "True", "1" and the number 1 all count as false.
bool parseBool(const Json* value) {
  if (value == nullptr) return false;
  if (value->is_boolean()) return value->get<bool>();
  return value->is_string() && value->get_ref<const std::string&>() == "true";
}

Result<Time> ParseServerTime(std::string_view text) {
  // yyyy-mm-dd hh:mm:ss[.f{1,9}] ±hhmm ZONE
  auto fail = [&] { return Failf("parsing time {:?}: not in the form \"2006-01-02 15:04:05 -0700 MST\"", text); };
  // 19 is the length of date, blank and shortest clock (10 + 1 + 8). Checking the size first also
  // keeps text[10] and the cuts below in range.
  if (text.size() < 19 || text[10] != ' ') return fail();
  std::string_view date = text.substr(0, 10);
  std::string_view rest = text.substr(11);
  size_t sp = rest.find(' ');
  if (sp == std::string_view::npos) return fail();
  std::string_view clock = rest.substr(0, sp);
  rest = rest.substr(sp + 1);
  sp = rest.find(' ');
  if (sp == std::string_view::npos) return fail();
  std::string_view offset = rest.substr(0, sp);
  std::string_view zone = rest.substr(sp + 1);
  // The zone must be one word, but its name is then dropped, since the numeric offset alone fixes
  // the instant.
  if (zone.empty() || zone.find(' ') != std::string_view::npos) return fail();
  if (offset.size() != 5 || (offset[0] != '+' && offset[0] != '-') || !AllDigits(offset.substr(1))) return fail();
  if (clock.size() < 8) return fail();
  // A fraction is a dot and one to nine digits, so the clock has at most 8 + 1 + 9 = 18
  // characters. A bare trailing dot fails because AllDigits rejects empty text.
  if (clock.size() > 8) {
    if (clock[8] != '.' || clock.size() > 18 || !AllDigits(clock.substr(9))) return fail();
  }
  // Rebuilds the text as RFC 3339 and leaves the range checks on its fields to that parser:
  // "2006-01-02 15:04:05 -0700 MST" becomes "2006-01-02T15:04:05-07:00". The 7 extra characters
  // are the T, the sign and four digits of the offset, and its colon.
  std::string rfc;
  rfc.reserve(date.size() + clock.size() + 7);
  rfc.append(date).append(1, 'T').append(clock).append(offset.substr(0, 3)).append(1, ':').append(offset.substr(3, 2));
  auto t = Time::ParseRFC3339(rfc);
  if (!t) return fail();
  return *t;
}

std::vector<models::PeerVDev> ParseVDevList(const Json& list) {
  std::vector<models::PeerVDev> out;
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    if (!e.is_object()) continue;
    models::PeerVDev d;
    TakeText(e, "SecureIP", d.SecureIP);
    // The address is the one required member; a device without it is dropped before the others are
    // read.
    if (d.SecureIP.empty()) continue;
    TakeText(e, "Name", d.Name);
    TakeText(e, "Description", d.Description);
    TakeText(e, "PreviewPorts", d.PreviewPorts);
    out.push_back(std::move(d));
  }
  return out;
}

// Builds a fresh Self and swaps it in at the end, so a member the server left out falls back to
// its default there. The copies kept directly in cfg, such as NodeName or AccessControl, change
// only when their member was sent with the right kind.
void ApplySelf(const Json* value, models::Config& cfg) {
  models::Self s;
  // The proxy's port is this node's run-time fact, not the server's: it
  // stays, so an answer that changed nothing leaves the record as it was.
  if (cfg.Wireguard.Self) s.ProxyPort = cfg.Wireguard.Self->ProxyPort;
  // Self is replaced even here, so it has a value after every call; the fields of cfg outside Self
  // stay as they were.
  if (value == nullptr || !value->is_object()) {
    logging::Warnf(kArea, "server didn't send Wireguard.Self, using empty");
    s.HostIDPort = kHostIDPort;
    cfg.Wireguard.Self = std::move(s);
    return;
  }
  const Json& o = *value;
  logging::Trace(kArea, "processing Wireguard.Self object");
  if (TakeText(o, "NodeID", s.NodeID)) {
    cfg.NodeID = s.NodeID;
    cfg.Wireguard.Name = s.NodeID;
  }
  if (TakeText(o, "Name", s.Name)) cfg.NodeName = s.Name;
  if (JsonBool(o, "AccessControl", s.AccessControl)) cfg.AccessControl = s.AccessControl;
  if (const Json* acl = Member(o, "ACL")) {
    auto parsed = models::ParseACLValue(*acl);
    if (parsed) {
      s.ACL = std::move(*parsed);
    } else {
      logging::Warnf(kArea, "Self.ACL parse failed: {}", parsed.error().text());
    }
  }
  if (TakeText(o, "SecureIP", s.SecureIP)) cfg.Wireguard.SecureIP = s.SecureIP;
  // PublicIP, like PublicDNS below, is written straight to cfg, so an answer without it keeps the
  // earlier value.
  TakeText(o, "PublicIP", cfg.Wireguard.PublicIP);
  TakeText(o, "LocalIP", s.LocalIP);
  if (TakeText(o, "PublicEndpoint", s.PublicEndpoint)) {
    logging::Tracef(kArea, "server sent PublicEndpoint: {}", s.PublicEndpoint);
  }
  if (const std::string* ep = TextOf(o, "Endpoint")) {
    // A loopback endpoint or a bracketed (IPv6) one is of no use to peers.
    if (!ep->starts_with("127.") && ep->find('[') == std::string::npos) s.Endpoint = *ep;
  }
  TakeText(o, "AllowedIPs", s.AllowedIPs);
  JsonBool(o, "RelayHost", s.RelayHost);
  // The second condition only limits the log line; s.NetworkGateway has already been set by the
  // call, to false as well.
  if (JsonBool(o, "NetworkGateway", s.NetworkGateway) && s.NetworkGateway) {
    logging::Trace(kArea, "this node is a NetworkGateway");
  }
  if (TakeText(o, "PrivateDNS", s.PrivateDNS)) cfg.Wireguard.PrivateDNS = s.PrivateDNS;
  TakeText(o, "PublicDNS", cfg.Wireguard.PublicDNS);
  TakeText(o, "PublicKey", s.PublicKey);
  TakeText(o, "GUID", s.GUID);
  TakeText(o, "Description", s.Description);
  TakeText(o, "NodeType", s.NodeType);
  TakeText(o, "PersistentKeepalive", s.PersistentKeepalive);
  TakeText(o, "Version", s.Version);
  TakeText(o, "Build", s.Build);
  TakeText(o, "LastHandshakeHub", s.LastHandshakeHub);
  TakeText(o, "LastHandshake", s.LastHandshake);
  TakeText(o, "Keepalive", s.Keepalive);
  TakeText(o, "LocalHTTPPort", s.LocalHTTPPort);
  TakeText(o, "PreviewPorts", s.PreviewPorts);
  if (TakeText(o, "Capabilities", s.Capabilities) && !s.Capabilities.empty()) {
    logging::Tracef(kArea, "Self.Capabilities: {}", s.Capabilities);
  }
  s.HostIDPort = parseInt(Member(o, "HostIDPort"), kHostIDPort);
  s.Cloak = parseBool(Member(o, "Cloak"));
  if (s.Cloak) logging::Trace(kArea, "Self.Cloak: enabled by server");
  s.VirtualDevices = VDevsOf(o);
  if (s.VirtualDevices) {
    logging::Tracef(kArea, "Self.VirtualDevices: {} from server", s.VirtualDevices->size());
  } else {
    logging::Trace(kArea, "Self.VirtualDevices: not sent by server (nil)");
  }
  cfg.Wireguard.Self = std::move(s);
}

// Starts each entry from a new Peer, so nothing from an earlier answer survives. Only entries that
// are not objects are dropped, and the order of the answer is kept.
std::vector<models::Peer> BuildServers(const Json* servers) {
  std::vector<models::Peer> out;
  if (servers == nullptr || !servers->is_array()) {
    logging::Warnf(kArea, "no Wireguard.Servers in response");
    return out;
  }
  out.reserve(servers->size());
  for (const auto& e : *servers) {
    if (!e.is_object()) {
      logging::Warnf(kArea, "invalid server data format");
      continue;
    }
    models::Peer p;
    p.HostIDPort = kHostIDPort;
    std::string_view name = NameOr(e);
    logging::Tracef(kArea, "adding server {}", name);
    if (const std::string* ep = TextOf(e, "Endpoint")) {
      logging::Debugf(kArea, "server {} endpoint: {}", name, *ep);
    } else {
      logging::Debugf(kArea, "server {} has no Endpoint field", name);
    }
    // The member names match the fields except for the last: "Keepalive" fills
    // PersistentKeepalive.
    for (auto [key, field] : {std::pair{"Name", &p.Name}, {"Description", &p.Description}, {"NodeID", &p.NodeID},
                              {"PrivateDNS", &p.PrivateDNS}, {"Endpoint", &p.Endpoint}, {"SecureIP", &p.SecureIP},
                              {"PublicKey", &p.PublicKey}, {"AllowedIPs", &p.AllowedIPs}, {"GUID", &p.GUID},
                              {"NodeType", &p.NodeType}, {"Capabilities", &p.Capabilities},
                              {"Keepalive", &p.PersistentKeepalive}}) {
      TakeText(e, key, *field);
    }
    p.RelayHost = parseBool(Member(e, "RelayHost"));
    p.Cloak = parseBool(Member(e, "Cloak"));
    p.HostIDPort = parseInt(Member(e, "HostIDPort"), kHostIDPort);
    out.push_back(std::move(p));
  }
  return out;
}

namespace {

// A missing or unreadable time leaves field alone, which in MergePeers means the stored peer's
// time stays.
void TakeTime(const Json& o, std::string_view key, Time& field) {
  const std::string* t = TextOf(o, key);
  if (t == nullptr) return;
  auto parsed = ParseServerTime(*t);
  if (!parsed) {
    logging::Warnf(kArea, "Error parsing {} time: {}", key, parsed.error().text());
    return;
  }
  field = *parsed;
}

}  // namespace

// Works in two passes: the first pairs entries with stored peers, the second builds the result in
// the answer's order. Stored peers that no entry names are left out, and without a list the result
// is empty.
std::vector<models::Peer> MergePeers(const Json* peers, std::vector<models::Peer> stored) {
  std::vector<models::Peer> out;
  if (peers == nullptr || !peers->is_array()) {
    logging::Warnf(kArea, "no Wireguard.Peers in response");
    return out;
  }
  // Each entry's stored peer (the first with its public key), found before
  // any is taken apart: a stored peer is moved into the last entry that
  // starts from it and copied into any before that (a key sent twice).
  std::vector<models::Peer*> base_of(peers->size(), nullptr);
  std::vector<int> uses(stored.size(), 0);
  {
    // The map's keys are views into the stored peers' own strings, so it must be gone before the
    // second pass moves those peers; the enclosing block sees to that. try_emplace keeps the first
    // index when two stored peers share a key.
    std::unordered_map<std::string_view, size_t> by_key;
    by_key.reserve(stored.size());
    for (size_t i = 0; i < stored.size(); ++i) by_key.try_emplace(stored[i].PublicKey, i);
    size_t n = 0;
    for (const auto& e : *peers) {
      const std::string* key = e.is_object() ? TextOf(e, "PublicKey") : nullptr;
      if (key != nullptr && !key->empty()) {
        if (auto it = by_key.find(*key); it != by_key.end()) {
          base_of[n] = &stored[it->second];
          ++uses[it->second];
        }
      }
      // Counts malformed entries too, so base_of stays aligned with the positions in the array.
      ++n;
    }
  }
  // Room for every entry: the peer built in place below stays where it is.
  out.reserve(peers->size());

  size_t n = 0;
  for (const auto& e : *peers) {
    models::Peer* base = base_of[n++];
    if (!e.is_object()) {
      logging::Warnf(kArea, "invalid peer data format");
      continue;
    }
    logging::Tracef(kArea, "adding peer {}", NameOr(e));
    const std::string* key = TextOf(e, "PublicKey");
    // Built in its place in the result; an entry skipped below is removed.
    models::Peer& p = out.emplace_back();
    if (base != nullptr) {
      // The pointer difference is the stored peer's index. For a key sent twice, uses starts at 2:
      // the first entry lowers it to 1 and copies, the second lowers it to 0 and moves. Moving
      // earlier would leave the second entry an emptied base.
      if (--uses[static_cast<size_t>(base - stored.data())] == 0) {
        p = std::move(*base);
      } else {
        p = *base;
      }
    } else {
      p.HostIDPort = kHostIDPort;
    }
    TakeText(e, "Name", p.Name);
    TakeText(e, "Description", p.Description);
    // The entry itself must carry NodeID; one inherited from the stored peer does not save it.
    if (!TakeText(e, "NodeID", p.NodeID)) {
      logging::Warnf(kArea, "Peer missing NodeID, skipping");
      out.pop_back();
      continue;
    }
    TakeText(e, "PrivateDNS", p.PrivateDNS);
    TakeText(e, "GUID", p.GUID);
    const Json* relay = Member(e, "RelayHost");
    // The older-looking fallback matters only when RelayHost is absent or null; an explicit false
    // wins over Relay. Like the other parseBool fields, the flag is reset rather than inherited
    // when nothing is sent.
    p.RelayHost = parseBool((relay != nullptr && !relay->is_null()) ? relay : Member(e, "Relay"));
    p.NetworkGateway = parseBool(Member(e, "NetworkGateway"));
    // With no ACL sent, or one that fails to parse, the peer keeps the ACL it started with.
    if (const Json* acl = Member(e, "ACL")) {
      auto parsed = models::ParseACLValue(*acl);
      if (parsed) {
        p.ACL = std::move(*parsed);
      } else {
        logging::Warnf(kArea, "peer.ACL parse failed for {}: {}", p.NodeID, parsed.error().text());
      }
    }
    // These are filled before the endpoint is chosen, because AnswerEndpoint receives the whole
    // peer: it sees the new addresses while p.Endpoint still holds the stored value.
    for (auto [k, field] : {std::pair{"NodeType", &p.NodeType}, {"SecureIP", &p.SecureIP}, {"LocalIP", &p.LocalIP},
                            {"LocalEndpoint", &p.LocalEndpoint}, {"PublicEndpoint", &p.PublicEndpoint}}) {
      TakeText(e, k, *field);
    }
    // The answer's endpoint; an empty or undialable one keeps the earlier
    // answer's.
    if (const std::string* answer_ep = TextOf(e, "Endpoint")) p.Endpoint = peerplan::AnswerEndpoint(p, *answer_ep);
    if (key == nullptr) {
      logging::Warnf(kArea, "Peer {} missing PublicKey, skipping", p.NodeID);
      out.pop_back();
      continue;
    }
    p.PublicKey = *key;
    for (auto [k, field] : {std::pair{"Version", &p.Version}, {"Build", &p.Build},
                            {"LocalHTTPPort", &p.LocalHTTPPort}, {"Capabilities", &p.Capabilities}}) {
      TakeText(e, k, *field);
    }
    p.Cloak = parseBool(Member(e, "Cloak"));
    // A missing Keepalive means 25, not the stored peer's value.
    if (const std::string* ka = TextOf(e, "Keepalive")) {
      p.PersistentKeepalive = *ka;
    } else {
      p.PersistentKeepalive = "25";
    }
    p.HostIDPort = parseInt(Member(e, "HostIDPort"), kHostIDPort);
    // From a missing member, PreviewPorts and DiscoveredEndpoint become empty, unlike the TakeText
    // fields, which keep the stored text.
    const std::string* pp = TextOf(e, "PreviewPorts");
    p.PreviewPorts = pp != nullptr ? *pp : std::string();
    const std::string* disc = TextOf(e, "DiscoveredEndpoint");
    p.DiscoveredEndpoint = disc != nullptr ? *disc : std::string();
    // The stored discovered endpoint is already overwritten here, so rejecting the new one leaves
    // none.
    if (!p.DiscoveredEndpoint.empty() && endpoint::IsUndialable(p.DiscoveredEndpoint)) {
      logging::Debugf(kArea, "{} - ignoring undialable discovered endpoint {}", p.Name, p.DiscoveredEndpoint);
      p.DiscoveredEndpoint.clear();
    }
    // Replaces the stored list even when none was sent, leaving nullopt.
    p.VirtualDevices = VDevsOf(e);
    TakeTime(e, "LastHandshake", p.LastHandshakeHub);
    TakeTime(e, "ConnectedHub", p.ConnectedHub);
    // Checked first so that the text copies for this line are not made when it would not be
    // logged.
    if (logging::LevelEnabled(logging::Level::Trace) && logging::AreaEnabled(kArea)) {
      auto txt = [&](std::string_view k) {
        const std::string* t = TextOf(e, k);
        return t != nullptr ? *t : std::string();
      };
      logging::Tracef(kArea, "Peer {}: server[ep={:?} disc={:?} pubEP={:?}] using[ep={:?} disc={:?} localEP={:?}]",
                      p.Name, txt("Endpoint"), txt("DiscoveredEndpoint"), txt("PublicEndpoint"), p.Endpoint,
                      p.DiscoveredEndpoint, p.LocalEndpoint);
    }

    // What the answer lists for the peer; the device's networks are planned
    // from the connection state where the device is written.
    const std::string* allowed = TextOf(e, "AllowedIPs");
    // Networks from the stored peer are cleared when the answer lists none.
    p.AllowedIPs = allowed != nullptr ? *allowed : std::string();
  }
  return out;
}

}  // namespace palvenor::central
