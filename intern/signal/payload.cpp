#include "intern/signal/payload.h"

#include <utility>

namespace palvenor::signal {

using Json = jsonfields::Json;

namespace {

// Reads key as a text into out: absent or null leaves out as it is; false
// for any other kind.
bool TextField(const Json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

bool DecodePayload(const Json& doc, MessagePayload& p) {
  if (!doc.is_object()) return false;
  auto integer = [&](const char* key, int64_t& out) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return true;
    if (!it->is_number_integer() && !it->is_number_unsigned()) return false;
    out = it->get<int64_t>();
    return true;
  };
  if (auto it = doc.find("peer"); it != doc.end() && !it->is_null()) p.peer = &*it;
  return TextField(doc, "event", p.event) && TextField(doc, "nodeID", p.node_id) && TextField(doc, "cmd", p.cmd) &&
         TextField(doc, "type", p.type) && TextField(doc, "testType", p.test_type) &&
         TextField(doc, "guid", p.guid) && TextField(doc, "endpoint", p.endpoint) &&
         TextField(doc, "reason", p.reason) && TextField(doc, "vdevIPs", p.vdev_ips) && integer("peers", p.peers) &&
         integer("listenPort", p.listen_port);
}

Result<HubReadyResponse> DecodeHubReady(std::string_view payload) {
  auto doc = jsonfields::Parse(payload);
  if (!doc) return std::unexpected(doc.error());
  HubReadyResponse r;
  bool ok = doc->is_object();
  if (ok) {
    if (auto it = doc->find("success"); it != doc->end() && !it->is_null()) {
      if (it->is_boolean()) {
        r.Success = it->get<bool>();
      } else {
        ok = false;
      }
    }
    ok = ok && TextField(*doc, "nodeID", r.NodeID) && TextField(*doc, "secureIP", r.SecureIP) &&
         TextField(*doc, "hubEndpoint", r.HubEndpoint) && TextField(*doc, "hubPublicKey", r.HubPublicKey) &&
         TextField(*doc, "hubSecureIP", r.HubSecureIP) && TextField(*doc, "network", r.Network);
  }
  if (!ok) return Fail("unexpected field kinds");
  return r;
}

Result<HubErrorResponse> DecodeHubError(std::string_view payload) {
  auto doc = jsonfields::Parse(payload);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return Fail("unexpected field kinds");
  HubErrorResponse r;
  if (!TextField(*doc, "error", r.Error) || !TextField(*doc, "code", r.Code)) return Fail("unexpected field kinds");
  return r;
}

}  // namespace palvenor::signal
