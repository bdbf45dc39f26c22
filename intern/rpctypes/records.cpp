/*
 * Turns the RPC records into JSON objects and reads them back. The writers for DevicePeer and
 * AgentState build their objects by hand, while the three small records are written from static
 * field tables. The readers go through a JsonReader, which gathers problems while the remaining
 * keys are still read, so a failed status can come with a partly filled record. AgentState uses
 * the DevicePeer pair for its WgPeers and leaves its other nested parts to stores, jsonfields and
 * the full Config form.
 */
#include "intern/rpctypes/records.h"

#include "intern/rpctypes/full_config.h"
#include "intern/stores/json_util.h"
#include "pkg/jsonfields/jsonfields.h"

namespace palvenor::rpctypes {
namespace {

using stores::JsonReader;

// Names the JSON type that was found, so an array given for Credentials yields "json: cannot
// decode array into Credentials".
Status NotObject(std::string_view what, const Json& j) {
  return Failf("json: cannot decode {} into {}", j.type_name(), what);
}

template <class T>
Json PeersJson(const std::vector<T>& list) {
  Json out = Json::array();
  for (const auto& p : list) out.push_back(jsonfields::ToJson(p));
  return out;
}

template <class T>
Status PeersFrom(const Json& j, std::vector<T>& out) {
  return jsonfields::FromJson(j, out);
}

}  // namespace

Json ToJson(const DevicePeer& p) {
  Json j = Json::object();
  j["PublicKey"] = p.PublicKey;
  // An explicit null lets the reader clear an endpoint that the target already holds; a left-out
  // key would keep the old one.
  j["Endpoint"] = p.Endpoint ? Json(p.Endpoint->String()) : Json(nullptr);
  j["PersistentKeepaliveInterval"] = p.PersistentKeepaliveInterval.count();
  j["LastHandshakeTime"] = p.LastHandshakeTime.RFC3339();
  j["ReceiveBytes"] = p.ReceiveBytes;
  j["TransmitBytes"] = p.TransmitBytes;
  Json ips = Json::array();
  for (const auto& n : p.AllowedIPs) ips.push_back(n.String());
  j["AllowedIPs"] = std::move(ips);
  j["ProtocolVersion"] = p.ProtocolVersion;
  return j;
}

// A null counts as success and leaves p untouched. PresharedKey is not read, so p keeps whatever
// key it had.
Status FromJson(const Json& j, DevicePeer& p) {
  if (j.is_null()) return {};
  if (!j.is_object()) return NotObject("DevicePeer", j);
  JsonReader r("DevicePeer");
  r.Text(j, "PublicKey", p.PublicKey);
  // A missing key and a text that does not parse both leave the old endpoint in place, but the
  // second is also noted as an error.
  if (auto it = j.find("Endpoint"); it != j.end()) {
    if (it->is_null()) {
      p.Endpoint.reset();
    } else if (!it->is_string()) {
      r.Mismatch("Endpoint", *it);
    } else if (auto ap = AddrPort::Parse(it->get_ref<const std::string&>()); ap) {
      p.Endpoint = *ap;
    } else {
      r.Note(Wrap("json: DevicePeer.Endpoint", ap.error()));
    }
  }
  // The local starts at the current interval, because it is written back whether or not r.Int
  // stored a value.
  int64_t keepalive = p.PersistentKeepaliveInterval.count();
  r.Int(j, "PersistentKeepaliveInterval", keepalive);
  p.PersistentKeepaliveInterval = Duration(keepalive);
  r.TimeAt(j, "LastHandshakeTime", p.LastHandshakeTime);
  r.Int(j, "ReceiveBytes", p.ReceiveBytes);
  r.Int(j, "TransmitBytes", p.TransmitBytes);
  if (auto it = j.find("AllowedIPs"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) {
      r.Mismatch("AllowedIPs", *it);
    } else {
      std::vector<IPPrefix> nets;
      for (const auto& e : *it) {
        if (!e.is_string()) {
          r.Mismatch("AllowedIPs", e);
          continue;
        }
        auto n = IPPrefix::Parse(e.get_ref<const std::string&>());
        if (!n) {
          r.Note(Wrap("json: DevicePeer.AllowedIPs", n.error()));
          continue;
        }
        nets.push_back(*n);
      }
      p.AllowedIPs = std::move(nets);
    }
  }
  r.Int(j, "ProtocolVersion", p.ProtocolVersion);
  return r.status();
}

// The keys appear in the order they are assigned here, since Json is an ordered_json. The flag
// full changes only the Config member; AuthToken is written in both forms.
Json AgentStateJson(const AgentState& s, bool full) {
  Json j = Json::object();
  j["Authenticated"] = s.Authenticated;
  j["AuthToken"] = s.AuthToken;
  j["AppState"] = stores::ToJson(s.AppState);
  j["Peers"] = PeersJson(s.Peers);
  Json wg = Json::object();
  for (const auto& [k, p] : s.WgPeers) wg[k] = ToJson(p);
  j["WgPeers"] = std::move(wg);
  Json st = Json::object();
  for (const auto& [k, p] : s.PeersStatus) st[k] = stores::ToJson(p);
  j["PeersStatus"] = std::move(st);
  j["Servers"] = PeersJson(s.Servers);
  j["Config"] = full ? FullConfigJson(s.Config) : jsonfields::ToJson(s.Config);
  j["Test"] = s.Test;
  return j;
}

// The flag full has to match the one the writer used: with full set, a Config object that has no
// "record" key is reported as malformed. A part looked up with find stays as it was in s when its
// key is absent.
Status AgentStateFrom(const Json& j, AgentState& s, bool full) {
  if (j.is_null()) return {};
  if (!j.is_object()) return NotObject("AgentState", j);
  JsonReader r("AgentState");
  r.Bool(j, "Authenticated", s.Authenticated);
  r.Text(j, "AuthToken", s.AuthToken);
  // Folds the status of a nested decoder into r, so that one bad part does not stop the parts
  // after it.
  auto note = [&](const Status& st) {
    if (!st) r.Note(st.error());
  };
  if (auto it = j.find("AppState"); it != j.end()) note(stores::FromJson(*it, s.AppState));
  if (auto it = j.find("Peers"); it != j.end()) note(PeersFrom(*it, s.Peers));
  if (auto it = j.find("WgPeers"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) {
      r.Mismatch("WgPeers", *it);
    } else {
      DevicePeerMap m;
      // m[k] creates the entry before its value is decoded, so {"a": null} yields a default
      // DevicePeer under "a", and a value that fails to decode still leaves its key in the map.
      for (const auto& [k, v] : it->items()) note(FromJson(v, m[k]));
      // Peers missing from the input disappear, because the new map replaces the old one as a
      // whole.
      s.WgPeers = std::move(m);
    }
  }
  if (auto it = j.find("PeersStatus"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) {
      r.Mismatch("PeersStatus", *it);
    } else {
      stores::PeerStateMap m;
      for (const auto& [k, v] : it->items()) note(stores::FromJson(v, m[k]));
      s.PeersStatus = std::move(m);
    }
  }
  if (auto it = j.find("Servers"); it != j.end()) note(PeersFrom(*it, s.Servers));
  if (auto it = j.find("Config"); it != j.end()) {
    note(full ? FullConfigFrom(*it, s.Config) : jsonfields::FromJson(*it, s.Config));
  }
  r.Text(j, "Test", s.Test);
  return r.status();
}

Json ToJson(const AgentState& s) { return AgentStateJson(s, false); }
Status FromJson(const Json& j, AgentState& s) { return AgentStateFrom(j, s, false); }

// The encoders' field tables; decoding stays with the readers below, whose
// error texts callers see.
static const jsonfields::Table<Credentials>& JsonFields(const Credentials*) {
  // The pointer parameter has no name and only selects the overload for the record type. Row order
  // is the order of the keys in the output, and a new row needs a matching read in FromJson, or
  // the field is sent but not restored.
  static const jsonfields::FieldDesc<Credentials> f[] = {
      jsonfields::Field<&Credentials::Username>("Username"),
      jsonfields::Field<&Credentials::Password>("Password"),
  };
  static const jsonfields::Table<Credentials> t{"Credentials", f};
  return t;
}

static const jsonfields::Table<IDCheckResult>& JsonFields(const IDCheckResult*) {
  static const jsonfields::FieldDesc<IDCheckResult> f[] = {
      jsonfields::Field<&IDCheckResult::Name>("Name"),
      jsonfields::Field<&IDCheckResult::SecureIP>("SecureIP"),
      jsonfields::Field<&IDCheckResult::Response>("Response"),
      jsonfields::Field<&IDCheckResult::ElapsedMs>("ElapsedMs"),
      jsonfields::Field<&IDCheckResult::ConnMode>("ConnMode"),
      jsonfields::Field<&IDCheckResult::TestType>("TestType"),
  };
  static const jsonfields::Table<IDCheckResult> t{"IDCheckResult", f};
  return t;
}

static const jsonfields::Table<IDProbeResult>& JsonFields(const IDProbeResult*) {
  static const jsonfields::FieldDesc<IDProbeResult> f[] = {
      jsonfields::Field<&IDProbeResult::Name>("Name"),
      jsonfields::Field<&IDProbeResult::ProbeOk>("ProbeOk"),
      jsonfields::Field<&IDProbeResult::ProbeRTT>("ProbeRTT"),
      jsonfields::Field<&IDProbeResult::TunnelOk>("TunnelOk"),
      jsonfields::Field<&IDProbeResult::TunnelRTT>("TunnelRTT"),
      jsonfields::Field<&IDProbeResult::Endpoint>("Endpoint"),
      jsonfields::Field<&IDProbeResult::ConnMode>("ConnMode"),
      jsonfields::Field<&IDProbeResult::Caps>("Caps"),
      jsonfields::Field<&IDProbeResult::Version>("Version"),
      jsonfields::Field<&IDProbeResult::Build>("Build"),
      jsonfields::Field<&IDProbeResult::ProbeSkip>("ProbeSkip"),
      jsonfields::Field<&IDProbeResult::Skip>("Skip"),
  };
  static const jsonfields::Table<IDProbeResult> t{"IDProbeResult", f};
  return t;
}

Json ToJson(const Credentials& c) { return jsonfields::ToJson(c); }

Status FromJson(const Json& j, Credentials& c) {
  if (j.is_null()) return {};
  if (!j.is_object()) return NotObject("Credentials", j);
  JsonReader r("Credentials");
  r.Text(j, "Username", c.Username);
  r.Text(j, "Password", c.Password);
  return r.status();
}

Json ToJson(const IDCheckResult& x) { return jsonfields::ToJson(x); }

Status FromJson(const Json& j, IDCheckResult& x) {
  if (j.is_null()) return {};
  if (!j.is_object()) return NotObject("IDCheckResult", j);
  JsonReader r("IDCheckResult");
  r.Text(j, "Name", x.Name);
  r.Text(j, "SecureIP", x.SecureIP);
  r.Text(j, "Response", x.Response);
  r.Int(j, "ElapsedMs", x.ElapsedMs);
  r.Text(j, "ConnMode", x.ConnMode);
  r.Text(j, "TestType", x.TestType);
  return r.status();
}

Json ToJson(const IDProbeResult& x) { return jsonfields::ToJson(x); }

Status FromJson(const Json& j, IDProbeResult& x) {
  // A null is accepted and x keeps its present values, which are the defaults when RegisterList
  // passes a fresh item.
  if (j.is_null()) return {};
  if (!j.is_object()) return NotObject("IDProbeResult", j);
  JsonReader r("IDProbeResult");
  r.Text(j, "Name", x.Name);
  r.Bool(j, "ProbeOk", x.ProbeOk);
  r.Int(j, "ProbeRTT", x.ProbeRTT);
  r.Bool(j, "TunnelOk", x.TunnelOk);
  r.Int(j, "TunnelRTT", x.TunnelRTT);
  r.Text(j, "Endpoint", x.Endpoint);
  r.Text(j, "ConnMode", x.ConnMode);
  r.Text(j, "Caps", x.Caps);
  r.Text(j, "Version", x.Version);
  r.Text(j, "Build", x.Build);
  r.Text(j, "ProbeSkip", x.ProbeSkip);
  r.Text(j, "Skip", x.Skip);
  return r.status();
}

}  // namespace palvenor::rpctypes
