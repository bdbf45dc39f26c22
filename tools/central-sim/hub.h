// The signalling hub of the stand-in central service.
//
// Every websocket text message is one JSON envelope {"type", "from", "to",
// "payload"}. The first message of a connection authenticates it (payload
// {"auth": true, "username", "authToken"}, "from" the node's id on the
// channel); the hub answers {"auth": "ok"} or {"error": text} and from then on
// accepts only frames whose "from" is that id. Frames to the hub's id are
// served here (ping, echo, online, hub_connect); all others are relayed to the
// connection of their "to" id.
//
// The hub does not know about sockets: the transport hands it connections
// through the HubConnection interface.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/central-sim/central.h"

namespace palvenor::centralsim {

class HubConnection {
 public:
  virtual ~HubConnection() = default;
  // Queues one text message; safe from any thread.
  virtual void SendText(std::string text) = 0;
  // Closes the connection once everything queued has been written.
  virtual void Close() = 0;
};

// One frame the hub received, for assertions.
struct HubFrame {
  Time time;
  std::string conn_id;  // the connection's authenticated id; empty before auth
  std::string type;
  std::string from;
  std::string to;
  nlohmann::json payload;  // "authToken" blanked
  // "auth-ok", "auth-refused", "served", "relayed", "dropped-forged",
  // "dropped-no-target", "dropped-invalid"
  std::string outcome;
};

struct HubStats {
  size_t relayed = 0;
  size_t dropped_forged = 0;     // "from" was not the sender's own id
  size_t dropped_no_target = 0;  // nobody connected under "to"
  size_t auth_failures = 0;
};

class Hub {
 public:
  explicit Hub(Central& central);

  void OnOpen(const std::shared_ptr<HubConnection>& conn);
  void OnText(const std::shared_ptr<HubConnection>& conn, std::string_view text);
  void OnClose(HubConnection* conn);

  // Whether a node's disconnection is pushed to the others as "offline", and
  // an "online" event as "peer_update" (both on by default).
  void SetAutoEvents(bool on);
  // The next hub_connect of this node is answered by hub_error.
  void FailHubConnect(const std::string& guid, std::string code, std::string error);

  // Pushes {"event": "peer_update", "nodeID", "peer"} about a node to every
  // other connected node of the account; returns how many got it.
  size_t PushPeerUpdate(const std::string& guid);
  // Pushes {"event": "offline", "nodeID"} about a node to every other connected node.
  size_t PushOffline(const std::string& guid);
  // Sends a payload from the hub to one node id; false when it is not connected.
  bool SendTo(const std::string& signal_id, const nlohmann::json& payload, const std::string& type = "");
  // Sends one text frame to a node id exactly as given, the way the hub
  // relays a peer's frame; false when it is not connected.
  bool SendRawTo(const std::string& signal_id, std::string text);

  std::vector<std::string> ConnectedIDs() const;
  HubStats Stats() const;
  // The frames received, oldest first (the last 10000).
  std::vector<HubFrame> Frames() const;

 private:
  struct Session {
    std::weak_ptr<HubConnection> conn;
    std::string id;    // authenticated id on the channel; empty before auth
    std::string guid;  // the node behind it
  };

  void Authenticate(const std::shared_ptr<HubConnection>& conn, Session& s, const nlohmann::json& msg);
  void Serve(const std::shared_ptr<HubConnection>& conn, Session& s, const nlohmann::json& msg);
  void HubConnect(const std::shared_ptr<HubConnection>& conn, Session& s, const nlohmann::json& payload);
  // All below need mu_ held.
  void RecordLocked(const std::string& conn_id, const nlohmann::json& msg, std::string outcome);
  void SendLocked(const std::string& id, const nlohmann::json& envelope);
  size_t BroadcastLocked(const std::string& except_id, const nlohmann::json& payload);
  nlohmann::json Envelope(const std::string& to, const nlohmann::json& payload, const std::string& type = "") const;

  Central& central_;
  mutable std::mutex mu_;
  std::map<HubConnection*, Session> sessions_;
  std::map<std::string, HubConnection*> by_id_;
  std::map<std::string, std::pair<std::string, std::string>> fail_hub_connect_;
  bool auto_events_ = true;
  HubStats stats_;
  std::vector<HubFrame> frames_;
};

}  // namespace palvenor::centralsim
