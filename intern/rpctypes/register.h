// The value kinds of the local RPC, registered once per program at start,
// before its first call or its server starts. Both ends of every call run
// the same registration, so every kind arrives as it was sent.
//
// Besides the built-in kinds of rpc::Value (texts, booleans, integers of
// every width, floats, byte lists, times, durations, lists of values and
// maps of text to value) the registry holds, by wire name:
//   AgentState, AppState, Config, Credentials, Peer, Route, Routes,
//   Wireguard, Alert, Alerts (the webhook settings), []Peer, []Route,
//   []Alert, []string, []map[string]any, ACLEntry, ACL, []ACLEntry,
//   DevicePeer, map[string]DevicePeer, map[string]PeerState, PeerState,
//   []IDCheckResult, []IDProbeResult, Def, []Def, []int, []int32,
//   map[string]string, []map[string]string, VirtualDevice, []VirtualDevice.
// A later record plugs in with one rpc::Register call (or RegisterJsonRecord
// for a record with a field table).
#pragma once

#include <string>

#include "intern/common/error.h"
#include "intern/rpc/value.h"
#include "pkg/jsonfields/jsonfields.h"

namespace palvenor::rpctypes {

// Registers every kind above; safe to call more than once.
Status RegisterTypes();

// Registers a record that has a jsonfields table, carried in that form.
template <class T>
Status RegisterJsonRecord(std::string name) {
  return rpc::Register<T>(
      std::move(name), [](const T& v) { return jsonfields::ToJson(v); },
      [](const rpc::Json& j, T& v) { return jsonfields::FromJson(j, v); });
}

}  // namespace palvenor::rpctypes
