#include "intern/apiserver/identity.h"

#include <nlohmann/json.hpp>

#include "intern/apiserver/host_greeting.h"
#include "intern/apiserver/log_text.h"
#include "intern/logging/logging.h"
#include "pkg/jsondepth/depth.h"

namespace palvenor::apiserver {

std::string IdentityText(const models::Config& cfg) {
  std::string text = cfg.GUID;
  text += ' ';
  text += kHostGreeting;
  text += '\n';
  return text;
}

Answer HostIDHandler(std::string_view method, const models::Config& cfg, std::string_view body, bool body_error) {
  if (method == "GET") return Answer{.status = 200, .body = IdentityText(cfg)};
  if (method == "POST") {
    if (body_error) return Answer{.status = 400, .body = "Error reading request body"};
    // At most 1 KiB to decode: checked on the connection's own task, which
    // nothing else waits for, instead of a task per request.
    if (body.size() > 10) CheckPeerAnnouncement(body);
    return Answer{.status = 200, .body = IdentityText(cfg)};
  }
  return Answer{.status = 405, .body = "Method not allowed\n"};
}

void CheckPeerAnnouncement(std::string_view body) {
  PeerIDdata data;
  // A body nested too deeply counts as invalid data, like one that is no JSON.
  nlohmann::json j = jsondepth::CheckJSON(body) ? nlohmann::json::parse(body, nullptr, false) : nlohmann::json();
  if (j.is_object()) {
    if (auto it = j.find("NodeID"); it != j.end() && it->is_string()) data.NodeID = it->get<std::string>();
    if (auto it = j.find("GUID"); it != j.end() && it->is_string()) data.GUID = it->get<std::string>();
  }
  if (!j.is_object() || data.NodeID.empty() || data.GUID.empty()) {
    // Anyone who reaches the port can send these: at most 10 lines a minute.
    static LogBudget budget(10, std::chrono::minutes(1));
    int64_t held_back = 0;
    bool log = budget.Allow(held_back);
    if (held_back > 0) {
      logging::Warnf("api", "received invalid data: {} more such warnings held back in the last minute", held_back);
    }
    if (log) {
      logging::Warnf("api", "received invalid data: NodeID={}, GUID={}", EscapeLogText(data.NodeID, 256),
                     EscapeLogText(data.GUID, 256));
    }
  }
}

}  // namespace palvenor::apiserver
