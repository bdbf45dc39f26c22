/*
 * Fills the rpc registry with an encoder and a decoder for each wire name. RegisterTypes runs
 * RegisterAll once and keeps its status; RegisterAll passes every registration through add, which
 * remembers the first failure. The small templates only choose which conversion serves a type, and
 * RegisterList and RegisterTextMap lift such a pair to whole containers.
 */
#include "intern/rpctypes/register.h"

#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "intern/models/acl.h"
#include "intern/models/config.h"
#include "intern/rpc/codec.h"
#include "intern/rpctypes/full_config.h"
#include "intern/rpctypes/records.h"
#include "intern/stores/alerts.h"
#include "intern/stores/app_state.h"
#include "intern/stores/peer_state.h"
#include "intern/stores/vdevices.h"
#include "pkg/services/services.h"

namespace palvenor::rpctypes {
namespace {

using rpc::Json;

template <class T>
using Enc = std::function<Json(const T&)>;
template <class T>
using Dec = std::function<Status(const Json&, T&)>;

// A list of T in the element's form.
template <class T>
Status RegisterList(std::string name, Enc<T> enc, Dec<T> dec) {
  // The pair is captured by value, so the lambdas stay usable after this call has returned and its
  // parameters are gone.
  return rpc::Register<std::vector<T>>(
      std::move(name),
      [enc](const std::vector<T>& v) {
        Json out = Json::array();
        for (const auto& e : v) out.push_back(enc(e));
        return out;
      },
      [dec](const Json& j, std::vector<T>& v) -> Status {
        // A null list is accepted and adds nothing, so v stays as the caller passed it.
        if (j.is_null()) return {};
        if (!j.is_array()) return Failf("json: cannot decode {} into a list", j.type_name());
        for (const auto& e : j) {
          // Elements are decoded into a fresh T and appended, so a field missing from one element
          // cannot carry over from the one before. The first bad element ends the decoding, with
          // the elements before it already in v.
          T item{};
          if (auto st = dec(e, item); !st) return st;
          v.push_back(std::move(item));
        }
        return {};
      });
}

// A map of text to T in the element's form.
template <class T>
Status RegisterTextMap(std::string name, Enc<T> enc, Dec<T> dec) {
  return rpc::Register<std::map<std::string, T>>(
      std::move(name),
      [enc](const std::map<std::string, T>& m) {
        Json out = Json::object();
        for (const auto& [k, v] : m) out[k] = enc(v);
        return out;
      },
      [dec](const Json& j, std::map<std::string, T>& m) -> Status {
        if (j.is_null()) return {};
        if (!j.is_object()) return Failf("json: cannot decode {} into a map", j.type_name());
        for (const auto& [k, e] : j.items()) {
          T item{};
          if (auto st = dec(e, item); !st) return st;
          // An entry with the same key is overwritten, while keys that m held before and j lacks
          // stay.
          m.insert_or_assign(k, std::move(item));
        }
        return {};
      });
}

// This pair and the Own and Stores pairs below differ in where they find the conversion: in
// jsonfields, among the unqualified overloads for T, or in stores. The lambda fixes T, which turns
// an overload set into one callable.
template <class T>
Enc<T> JsonFieldsEnc() {
  return [](const T& v) { return jsonfields::ToJson(v); };
}
template <class T>
Dec<T> JsonFieldsDec() {
  return [](const Json& j, T& v) { return jsonfields::FromJson(j, v); };
}
template <class T>
Enc<T> OwnEnc() {
  return [](const T& v) { return ToJson(v); };
}
template <class T>
Dec<T> OwnDec() {
  return [](const Json& j, T& v) { return FromJson(j, v); };
}
template <class T>
Enc<T> StoresEnc() {
  return [](const T& v) { return stores::ToJson(v); };
}
template <class T>
Dec<T> StoresDec() {
  return [](const Json& j, T& v) { return stores::FromJson(j, v); };
}

template <class T>
Enc<T> Plain() {
  return [](const T& v) { return Json(v); };
}

template <class T>
Dec<T> PlainDec() {
  return [](const Json& j, T& v) -> Status {
    // get<T> throws when the JSON has another type, and the catch turns that into a Status. For a
    // map of text to text, {"a": 1} fails because 1 is not a string.
    try {
      v = j.get<T>();
      return {};
    } catch (const std::exception&) {
      return Failf("json: cannot decode {}", j.type_name());
    }
  };
}

// Integers decode only from JSON integers that fit.
template <class T>
Dec<T> IntDec() {
  return [](const Json& j, T& v) -> Status {
    // The integer test comes after the decode but decides first: for 1.5 or "7" the caller gets
    // the fixed message, whatever d collected. For an integer, d tells whether it fits T, so
    // 3000000000 fails for int32_t.
    jsonfields::Decoder d;
    jsonfields::Codec<T>::Decode(v, j, d);
    if (!j.is_number_integer()) return Fail("json: expected an integer");
    return d.status();
  };
}

Status RegisterAll() {
  Status st;
  auto add = [&](Status s) {
    // Later failures do not replace the first, and the remaining kinds are still registered.
    if (!s && st) st = s;
  };
  // 1-10: the records.
  add(rpc::Register<AgentState>(
      "AgentState", [](const AgentState& s) { return AgentStateJson(s, true); },
      [](const Json& j, AgentState& s) { return AgentStateFrom(j, s, true); }));
  add(rpc::Register<stores::AppState>("AppState", StoresEnc<stores::AppState>(), StoresDec<stores::AppState>()));
  // Config and Wireguard use the wrapped form with the Self port; the plain jsonfields form would
  // lose it between the two ends.
  add(rpc::Register<models::Config>("Config", FullConfigJson, FullConfigFrom));
  add(rpc::Register<Credentials>("Credentials", OwnEnc<Credentials>(), OwnDec<Credentials>()));
  add(RegisterJsonRecord<models::Peer>("Peer"));
  add(RegisterJsonRecord<models::Route>("Route"));
  add(RegisterJsonRecord<models::Routes>("Routes"));
  add(rpc::Register<models::Wireguard>("Wireguard", FullWireguardJson, FullWireguardFrom));
  add(rpc::Register<stores::Alert>("Alert", StoresEnc<stores::Alert>(), StoresDec<stores::Alert>()));
  add(RegisterJsonRecord<models::Alerts>("Alerts"));
  // 11-14: lists.
  add(RegisterList<models::Peer>("[]Peer", JsonFieldsEnc<models::Peer>(), JsonFieldsDec<models::Peer>()));
  add(RegisterList<models::Route>("[]Route", JsonFieldsEnc<models::Route>(), JsonFieldsDec<models::Route>()));
  add(RegisterList<stores::Alert>("[]Alert", StoresEnc<stores::Alert>(), StoresDec<stores::Alert>()));
  // The type test takes the place of the exception that get<std::string> would throw for a number
  // or null.
  add(RegisterList<std::string>("[]string", Plain<std::string>(), [](const Json& j, std::string& v) -> Status {
    if (!j.is_string()) return Failf("json: cannot decode {} into string", j.type_name());
    v = j.get<std::string>();
    return {};
  }));
  // 15-16 (list of values, map of text to value) are built into rpc::Value.
  // 17: a list of maps of text to value, distinct from a list of values.
  add(RegisterList<rpc::Map>(
      "[]map[string]any",
      [](const rpc::Map& m) {
        auto j = rpc::EncodeMap(m);
        // Caught by the codec and reported as a value that cannot travel.
        if (!j) throw std::runtime_error(j.error().text());
        return *j;
      },
      [](const Json& j, rpc::Map& m) -> Status {
        // m is replaced only after the whole map has decoded.
        auto d = rpc::DecodeMap(j, 2);
        if (!d) return Fail(d.error());
        m = std::move(*d);
        return {};
      }));
  // 18-20: access control.
  add(RegisterJsonRecord<models::ACLEntry>("ACLEntry"));
  add(RegisterJsonRecord<models::ACL>("ACL"));
  add(RegisterList<models::ACLEntry>("[]ACLEntry", JsonFieldsEnc<models::ACLEntry>(),
                                     JsonFieldsDec<models::ACLEntry>()));
  // 21 (time) is built in. 22-24: device peers and peer states.
  add(rpc::Register<DevicePeer>("DevicePeer", OwnEnc<DevicePeer>(), OwnDec<DevicePeer>()));
  add(RegisterTextMap<DevicePeer>("map[string]DevicePeer", OwnEnc<DevicePeer>(), OwnDec<DevicePeer>()));
  add(RegisterTextMap<stores::PeerState>("map[string]PeerState", StoresEnc<stores::PeerState>(),
                                         StoresDec<stores::PeerState>()));
  add(rpc::Register<stores::PeerState>("PeerState", StoresEnc<stores::PeerState>(), StoresDec<stores::PeerState>()));
  // 25-28.
  add(RegisterList<IDCheckResult>("[]IDCheckResult", OwnEnc<IDCheckResult>(), OwnDec<IDCheckResult>()));
  add(RegisterList<IDProbeResult>("[]IDProbeResult", OwnEnc<IDProbeResult>(), OwnDec<IDProbeResult>()));
  add(RegisterJsonRecord<services::Def>("Def"));
  add(RegisterList<services::Def>("[]Def", JsonFieldsEnc<services::Def>(), JsonFieldsDec<services::Def>()));
  // Writing uses the JSON library's own integer conversion, but reading goes through IntDec, since
  // get<int64_t> would accept 1.5 and cut it to 1.
  add(RegisterList<int64_t>("[]int", Plain<int64_t>(), IntDec<int64_t>()));
  add(RegisterList<int32_t>("[]int32", Plain<int32_t>(), IntDec<int32_t>()));
  // The WireGuard device replies: text-to-text maps and lists of them
  // (durations are built in).
  add(rpc::Register<std::map<std::string, std::string>>(
      "map[string]string", [](const std::map<std::string, std::string>& m) { return Json(m); },
      PlainDec<std::map<std::string, std::string>>()));
  // PlainDec takes each map as a whole, so one value that is not text rejects its map and with it
  // the list.
  add(RegisterList<std::map<std::string, std::string>>(
      "[]map[string]string", [](const std::map<std::string, std::string>& m) { return Json(m); },
      PlainDec<std::map<std::string, std::string>>()));
  // Virtual devices as the device methods hand them out.
  add(rpc::Register<stores::VirtualDevice>("VirtualDevice", StoresEnc<stores::VirtualDevice>(),
                                           StoresDec<stores::VirtualDevice>()));
  add(RegisterList<stores::VirtualDevice>("[]VirtualDevice", StoresEnc<stores::VirtualDevice>(),
                                          StoresDec<stores::VirtualDevice>()));
  return st;
}

}  // namespace

// Every caller gets the status of the first completed run, so a failed registration is not tried
// again.
Status RegisterTypes() {
  static std::once_flag once;
  static Status result;
  // Callers that arrive during the first run wait here until result is written, which lets them
  // read it without a lock.
  std::call_once(once, [] { result = RegisterAll(); });
  return result;
}

}  // namespace palvenor::rpctypes
