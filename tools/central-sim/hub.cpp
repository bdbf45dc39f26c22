/*
 * Routes JSON envelopes between websocket connections that have proved which node they are. The
 * transport reports each connection through OnOpen, OnText and OnClose; while a session has no id
 * its messages go to Authenticate, afterwards to Serve, which answers frames meant for the hub and
 * relays the rest. A lookup by node id goes through two maps: by_id_ gives a connection's address
 * and sessions_ gives the session at that address, so both have to change together. One
 * non-recursive mutex guards the maps, counters, frame log and armed failures, so code running
 * under it must not call the public methods.
 */
#include "tools/central-sim/hub.h"

#include "intern/common/clock.h"
#include "intern/logging/logging.h"

namespace palvenor::centralsim {

using nlohmann::json;

namespace {

constexpr std::string_view kArea = "central-sim";

// A non-object, a missing key and a value that is no string all give "", so callers handle a
// malformed field like an absent one and nothing throws.
std::string Text(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Hub::Hub(Central& central) : central_(central) {}

json Hub::Envelope(const std::string& to, const json& payload, const std::string& type) const {
  json e = {{"from", central_.account().signal_hub}, {"to", to}, {"payload", payload}};
  // An empty type leaves the key out altogether instead of sending "type": "".
  if (!type.empty()) e["type"] = type;
  return e;
}

void Hub::OnOpen(const std::shared_ptr<HubConnection>& conn) {
  std::lock_guard lock(mu_);
  // Forget connections that went away without a close (server shutdown), so
  // a new connection at a reused address starts clean.
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second.conn.expired()) {
      // The id may already belong to a newer connection, so its entry goes only if it still points
      // at this address.
      if (auto by = by_id_.find(it->second.id); by != by_id_.end() && by->second == it->first) by_id_.erase(by);
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  // The session holds a weak_ptr, so the hub does not keep a connection alive. The empty id marks
  // it as not yet authenticated.
  sessions_[conn.get()] = Session{conn, "", ""};
}

void Hub::OnClose(HubConnection* conn) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(conn);
  if (it == sessions_.end()) return;
  // Copied because the erase below destroys the session, while its id and guid are still needed.
  Session s = it->second;
  sessions_.erase(it);
  // The id is empty if the connection did not authenticate or if Authenticate cleared it on a
  // takeover; neither case is announced as offline.
  if (s.id.empty()) return;
  auto by = by_id_.find(s.id);
  if (by == by_id_.end() || by->second != conn) return;  // replaced by a newer connection
  by_id_.erase(by);
  logging::Infof(kArea, "hub: {} disconnected", s.id);
  if (auto_events_) {
    if (auto node = central_.FindNode(s.guid)) {
      BroadcastLocked(s.id, json{{"event", "offline"}, {"nodeID", node->node_id}});
    }
  }
}

void Hub::RecordLocked(const std::string& conn_id, const json& msg, std::string outcome) {
  constexpr size_t kKeep = 10000;
  // Dropping the oldest tenth at once means the costly shift of the vector happens once per 1000
  // frames: at 10000 entries it falls to 9000, then grows again.
  if (frames_.size() >= kKeep) frames_.erase(frames_.begin(), frames_.begin() + kKeep / 10);
  HubFrame f;
  f.time = Now();
  f.conn_id = conn_id;
  if (msg.is_object()) {
    f.type = Text(msg, "type");
    f.from = Text(msg, "from");
    f.to = Text(msg, "to");
    if (auto p = msg.find("payload"); p != msg.end()) f.payload = *p;
    // Blanks the token in the record's copy; msg itself is untouched, so a relayed frame still
    // goes out as received.
    if (f.payload.is_object() && f.payload.contains("authToken")) f.payload["authToken"] = "";
  }
  f.outcome = std::move(outcome);
  frames_.push_back(std::move(f));
}

void Hub::OnText(const std::shared_ptr<HubConnection>& conn, std::string_view text) {
  // Parsed before the lock is taken, so a large message does not hold up other connections.
  json msg = ParseClientJSON(text);
  std::lock_guard lock(mu_);
  auto it = sessions_.find(conn.get());
  if (it == sessions_.end()) return;
  Session& s = it->second;
  if (!msg.is_object()) {
    RecordLocked(s.id, json(), "dropped-invalid");
    logging::Warnf(kArea, "hub: dropped a message that is no JSON object from {}", s.id.empty() ? "(unauthenticated)" : s.id);
    return;
  }
  if (s.id.empty()) {
    Authenticate(conn, s, msg);
    return;
  }
  Serve(conn, s, msg);
}

void Hub::Authenticate(const std::shared_ptr<HubConnection>& conn, Session& s, const json& msg) {
  // One arm is a temporary, so the expression yields a copy, which the reference keeps alive to
  // the end of the method.
  const json& payload = msg.contains("payload") ? msg["payload"] : json();
  std::string from = Text(msg, "from");
  // SendText comes before Close because Close lets queued messages out first; that is how the
  // client gets to read the reason.
  auto reject = [&](std::string_view why) {
    ++stats_.auth_failures;
    RecordLocked("", msg, "auth-refused");
    logging::Warnf(kArea, "hub: authentication of {:?} refused: {}", from, why);
    conn->SendText(Envelope(from, json{{"error", why}}).dump());
    conn->Close();
  };
  // Only the JSON boolean true passes, not 1 or "true". The contains check must come first, as
  // operator[] on a const object needs the key to exist.
  if (!payload.is_object() || !payload.contains("auth") || payload["auth"] != true) {
    reject("authentication required");
    return;
  }
  if (!central_.TokenValid(Text(payload, "username"), Text(payload, "authToken"))) {
    reject("invalid credentials");
    return;
  }
  auto node = central_.FindNodeBySignalID(from);
  if (!node) {
    reject("unknown node");
    return;
  }
  s.id = from;
  s.guid = node->guid;
  if (auto old = by_id_.find(from); old != by_id_.end() && old->second != conn.get()) {
    // A node has one connection; a new one replaces the old.
    auto prev = sessions_.find(old->second);
    if (prev != sessions_.end()) {
      if (auto c = prev->second.conn.lock()) c->Close();
      // With its id cleared, the old connection's OnClose returns early, so the takeover sends no
      // "offline" for a node that is still connected.
      prev->second.id.clear();
    }
  }
  by_id_[from] = conn.get();
  RecordLocked(from, msg, "auth-ok");
  logging::Infof(kArea, "hub: {} authenticated", from);
  conn->SendText(Envelope(from, json{{"auth", "ok"}}).dump());
}

void Hub::Serve(const std::shared_ptr<HubConnection>& conn, Session& s, const json& msg) {
  std::string from = Text(msg, "from");
  std::string to = Text(msg, "to");
  std::string type = Text(msg, "type");
  // A frame without "from" reads as "" and counts as forged too, since s.id is not empty here.
  if (from != s.id) {
    ++stats_.dropped_forged;
    RecordLocked(s.id, msg, "dropped-forged");
    logging::Warnf(kArea, "hub: dropped a frame from {} claiming to be {:?}", s.id, from);
    return;
  }
  const json payload = msg.contains("payload") ? msg["payload"] : json();
  // Chosen by type before "to" is looked at, so hub_connect is served whatever its address.
  if (type == "hub_connect") {
    RecordLocked(s.id, msg, "served");
    HubConnect(conn, s, payload);
    return;
  }
  if (to == central_.account().signal_hub || to == "hub") {
    RecordLocked(s.id, msg, "served");
    std::string cmd = Text(payload, "cmd");
    std::string event = Text(payload, "event");
    if (cmd == "ping") {
      // The count includes the sender: with two nodes connected each of them is told 2.
      conn->SendText(Envelope(s.id, json{{"cmd", "pong"}, {"peers", by_id_.size()}}).dump());
    } else if (cmd == "echo") {
      // payload.value throws on a non-object, but cmd can only be "echo" if payload is an object.
      conn->SendText(Envelope(s.id, json{{"cmd", "echo"}, {"data", payload.value("data", json(""))}}).dump());
    } else if (event == "online") {
      logging::Infof(kArea, "hub: {} is online", s.id);
      if (auto_events_) {
        if (auto peer = central_.PeerRecord(s.guid)) {
          BroadcastLocked(s.id, json{{"event", "peer_update"}, {"nodeID", (*peer)["NodeID"]}, {"peer", *peer}});
        }
      }
    }
    return;
  }
  auto target = by_id_.find(to);
  if (target == by_id_.end()) {
    ++stats_.dropped_no_target;
    RecordLocked(s.id, msg, "dropped-no-target");
    logging::Infof(kArea, "hub: no connection for {:?}, frame from {} dropped", to, s.id);
    return;
  }
  auto t = sessions_.find(target->second);
  if (t == sessions_.end()) return;
  if (auto c = t->second.conn.lock()) {
    ++stats_.relayed;
    RecordLocked(s.id, msg, "relayed");
    // The parsed message is written out again, so the receiver gets equal JSON, though key order
    // and spacing may differ from the sender's text.
    c->SendText(msg.dump());
  }
}

void Hub::HubConnect(const std::shared_ptr<HubConnection>& conn, Session& s, const json& payload) {
  auto node = central_.FindNode(s.guid);
  auto error = [&](const std::string& code, const std::string& text) {
    logging::Warnf(kArea, "hub: hub_connect of {} refused: {}", s.id, code);
    conn->SendText(Envelope(s.id, json{{"error", text}, {"code", code}}, "hub_error").dump());
  };
  if (auto f = fail_hub_connect_.find(s.guid); f != fail_hub_connect_.end()) {
    // Copies the pair before the erase destroys it. Erasing makes the failure count for one
    // request; the next one is checked normally.
    auto [code, text] = f->second;
    fail_hub_connect_.erase(f);
    error(code, text);
    return;
  }
  if (!node) {
    error("NODE_NOT_FOUND", "node is not registered");
    return;
  }
  std::string guid = Text(payload, "guid");
  // An empty or missing guid is accepted; one that is given has to match the node of this session.
  if (!guid.empty() && guid != node->guid) {
    error("GUID_MISMATCH", "guid does not belong to this node");
    return;
  }
  logging::Infof(kArea, "hub: hub_connect of {} answered", s.id);
  conn->SendText(Envelope(s.id, central_.HubReady(*node), "hub_ready").dump());
}

void Hub::SendLocked(const std::string& id, const json& envelope) {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return;
  auto s = sessions_.find(it->second);
  if (s == sessions_.end()) return;
  if (auto c = s->second.conn.lock()) c->SendText(envelope.dump());
}

size_t Hub::BroadcastLocked(const std::string& except_id, const json& payload) {
  size_t n = 0;
  for (const auto& [id, conn] : by_id_) {
    if (id == except_id) continue;
    // Each receiver gets its own envelope, with its own id in "to".
    SendLocked(id, Envelope(id, payload));
    ++n;
  }
  return n;
}

void Hub::SetAutoEvents(bool on) {
  std::lock_guard lock(mu_);
  auto_events_ = on;
}

void Hub::FailHubConnect(const std::string& guid, std::string code, std::string error) {
  std::lock_guard lock(mu_);
  // Arming the same guid again before its next hub_connect replaces the earlier failure.
  fail_hub_connect_[guid] = {std::move(code), std::move(error)};
}

size_t Hub::PushPeerUpdate(const std::string& guid) {
  auto node = central_.FindNode(guid);
  auto peer = central_.PeerRecord(guid);
  if (!node || !peer) return 0;
  std::lock_guard lock(mu_);
  return BroadcastLocked(node->SignalID(central_.account().account_id),
                         json{{"event", "peer_update"}, {"nodeID", node->node_id}, {"peer", *peer}});
}

size_t Hub::PushOffline(const std::string& guid) {
  auto node = central_.FindNode(guid);
  if (!node) return 0;
  std::lock_guard lock(mu_);
  return BroadcastLocked(node->SignalID(central_.account().account_id),
                         json{{"event", "offline"}, {"nodeID", node->node_id}});
}

bool Hub::SendTo(const std::string& signal_id, const json& payload, const std::string& type) {
  std::lock_guard lock(mu_);
  if (!by_id_.contains(signal_id)) return false;
  SendLocked(signal_id, Envelope(signal_id, payload, type));
  return true;
}

bool Hub::SendRawTo(const std::string& signal_id, std::string text) {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(signal_id);
  if (it == by_id_.end()) return false;
  auto s = sessions_.find(it->second);
  if (s == sessions_.end()) return false;
  auto c = s->second.conn.lock();
  if (!c) return false;
  // Sent without parsing or recording, so the text may be something that is no valid envelope, and
  // it does not show up in Frames.
  c->SendText(std::move(text));
  return true;
}

std::vector<std::string> Hub::ConnectedIDs() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  // The map is ordered, so the ids come out sorted.
  for (const auto& [id, conn] : by_id_) out.push_back(id);
  return out;
}

std::vector<HubFrame> Hub::Frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

HubStats Hub::Stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

}  // namespace palvenor::centralsim
