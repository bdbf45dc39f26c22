// `proxy [filter...]`: the connection proxy's peer table as the daemon sees
// it, each peer under its DNS name in the mesh where the configuration has
// one.
#include <algorithm>
#include <cctype>
#include <map>
#include <ostream>

#include "cmd/palvenor/handlers/mesh_commands.h"
#include "cmd/palvenor/handlers/parts.h"
#include "cmd/palvenor/handlers/screen_commands.h"
#include "cmd/palvenor/screens/fetchers.h"
#include "cmd/palvenor/screens/text.h"
#include "intern/common/strings.h"

namespace palvenor::handlers {
namespace {

// One line of the peer table. The display name is the one shown and sorted by; name keeps what the
// proxy itself reports, so that filters can match either.
struct Row {
  std::string display;
  std::string name;
  std::string endpoint;
  std::string guid;
  int64_t local_port = 0;
  bool cloaked = false;
  bool registered = false;
  std::string last_seen;
};

// A missing key and a value of another type both give empty text. The type is tested first because
// get throws when the JSON value is not a string.
std::string JsonString(const nlohmann::ordered_json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool JsonBool(const nlohmann::ordered_json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

Status HandleProxy(const CommandParts& parts, const std::vector<std::string>& words) {
  screens::Env env = parts.Env();
  std::ostream& out = *env.out;
  auto cfg = screens::GetConfigFromDaemon(*env.rpc);
  if (!cfg) return Failf("getting config: {}", cfg.error().text());
  // Maps a peer's GUID to its DNS name. Peers lacking either are left out, so a proxy entry
  // without a GUID finds no match here and falls back to its own name.
  std::map<std::string, std::string> names;
  if (cfg->Wireguard.Peers) {
    for (const auto& p : *cfg->Wireguard.Peers) {
      if (!p.GUID.empty() && !p.PrivateDNS.empty()) names[p.GUID] = p.PrivateDNS;
    }
  }
  screens::CloakInfo info = screens::GetCloakInfo(*env.rpc);
  const bool cloak = cfg->Wireguard.Self && cfg->Wireguard.Self->Cloak;
  out << fmt::format("{} - cloak: {}  ProxyPort: {}\n\n", cfg->NodeName, cloak, info.proxy_port);

  if (info.has_peer_info) {
    std::vector<Row> rows;
    for (const auto& j : info.peer_info) {
      if (!j.is_object()) continue;
      Row r;
      r.name = JsonString(j, "name");
      r.endpoint = JsonString(j, "endpoint");
      r.guid = JsonString(j, "guid");
      if (auto it = j.find("localPort"); it != j.end() && it->is_number_integer()) r.local_port = it->get<int64_t>();
      r.cloaked = JsonBool(j, "cloaked");
      r.registered = JsonBool(j, "registered");
      r.last_seen = JsonString(j, "lastSeen");
      auto it = names.find(r.guid);
      r.display = it != names.end() ? it->second : r.name;
      rows.push_back(std::move(r));
    }
    // Sorting ignores case, and being stable it leaves names that differ only in case in the order
    // the daemon sent them.
    std::ranges::stable_sort(rows, [](const Row& a, const Row& b) { return Lower(a.display) < Lower(b.display); });
    // Holds pointers into rows, which stay valid because rows is neither sorted nor grown after
    // this point.
    std::vector<const Row*> selected;
    for (const auto& r : rows) {
      // Without words every peer is kept. Otherwise one word found in one of the four fields is
      // enough, with case respected.
      bool keep = words.empty();
      for (const auto& w : words) {
        // An empty word would be found in every text and so select everything; skipped, it selects
        // nothing, even when it is the only word.
        if (w.empty()) continue;
        for (const std::string* field : {&r.display, &r.name, &r.endpoint, &r.guid}) {
          keep = keep || field->find(w) != std::string::npos;
        }
      }
      if (keep) selected.push_back(&r);
    }
    // Starts at 4, the length of the heading "Name". An empty name counts as 1 for the dash
    // printed in its place, and the others are measured in code points, since counting bytes would
    // make accented names too wide.
    size_t width = 4;
    for (const Row* r : selected) width = std::max(width, r->display.empty() ? size_t{1} : screens::CodePoints(r->display));
    auto line = [&](std::string_view a, std::string_view b, std::string_view c, std::string_view d,
                    std::string_view e, std::string_view f, std::string_view g) {
      out << screens::PadRight(a, width) << "  " << screens::PadRight(b, 28) << "  " << screens::PadRight(c, 10)
          << "  " << screens::PadRight(d, 5) << "  " << screens::PadRight(e, 4) << "  " << screens::PadRight(f, 10)
          << "  " << g << "\n";
    };
    line("Name", "RemoteEndpoint", "WGPort", "Cloak", "Type", "LastSeen", "GUID");
    for (const Row* r : selected) {
      line(r->display.empty() ? "-" : r->display, r->endpoint, fmt::format("lo:{}", r->local_port),
           r->cloaked ? "yes" : "-", r->registered ? "cfg" : "auto", r->last_seen, r->guid.empty() ? "-" : r->guid);
    }
    out << fmt::format("\n{} entries\n", selected.size());
    return {};
  }
  // Reached only when the daemon sent no peer details: the plain list of ports and endpoints is
  // shown without names, and the filter words have no effect on it.
  if (info.has_endpoints) {
    out << fmt::format("{:<8}  {}\n", "WGPort", "RemoteEndpoint");
    for (const auto& [port, endpoint] : info.endpoints) out << fmt::format("{:<8}  {}\n", port, endpoint);
    out << fmt::format("\n{} entries\n", info.endpoints.size());
    return {};
  }
  out << "Proxy not running (no endpoint data)\n";
  return {};
}

}  // namespace palvenor::handlers
