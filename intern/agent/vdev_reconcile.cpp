/*
 * Aligns the server's list of this node's virtual devices with the local store, whose names and
 * descriptions win. reconcileVDevs matches entries by SecureIP, posts changed texts, and
 * deallocates a server entry only after two passes have found it missing locally. The marks
 * between those passes live in process memory under a mutex, so a restart begins the confirmation
 * again. Both kinds of post go through postVDevRequest, and their failures are logged without
 * stopping the pass.
 */
#include "intern/agent/vdev_reconcile.h"

#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "intern/logging/logging.h"
#include "intern/httpclient/http.h"
#include "intern/stores/vdevices.h"

namespace palvenor::agent {
namespace {

constexpr std::string_view kArea = "sync";

std::mutex g_orphan_mu;
std::set<std::string>& OrphanMarks() {
  static auto* marks = new std::set<std::string>();
  return *marks;
}

Status PostVDev(const models::Config& cfg, std::string_view path, const nlohmann::ordered_json& body,
                std::chrono::seconds timeout, bool not_found_ok) {
  auto resp = postVDevRequest(cfg, path, body, timeout);
  if (!resp) return Fail(resp.error());
  // For a deallocation, 404 counts as success: the device is already gone, which is the state
  // wanted.
  if (resp->status == 200 || (not_found_ok && resp->status == 404)) return {};
  return Failf("server returned {}: {}", resp->status, resp->body);
}

}  // namespace

Result<VDevServerAnswer> postVDevRequest(const models::Config& cfg, std::string_view path,
                                         const nlohmann::ordered_json& body, std::chrono::seconds timeout,
                                         bool read_errors_bare) {
  std::string server = cfg.ConfigServer;
  if (!server.empty() && server.back() == '/') server.pop_back();
  httpclient::HTTPRequest req;
  req.method = "POST";
  req.url = server + std::string(path);
  // dump() throws on text that is not valid UTF-8, which a device name or description could hold;
  // the exception becomes an ordinary error here.
  try {
    req.body = body.dump();
  } catch (const std::exception& e) {
    return Fail(Wrap("encoding request", Error(e.what())));
  }
  req.headers = {{"Authorization", "Bearer " + cfg.AuthToken},
                 {"X-Palvenor-User", cfg.Username},
                 {"Content-Type", "application/json"},
                 {"User-Agent", httpclient::UserAgent()}};
  auto resp = httpclient::CreateIPv4OnlyClientWithTimeout(timeout).Do(req);
  if (!resp) {
    const std::string& t = resp.error().text();
    // These tests depend on the wording of the HTTP client's errors; changing that wording there
    // changes which errors get the "request failed" prefix.
    if (t.starts_with("creating request") || (read_errors_bare && t.starts_with("reading response"))) {
      return Fail(resp.error());
    }
    return Fail(Wrap("request failed", resp.error()));
  }
  // Any HTTP status counts as an answer here; judging it is left to the caller.
  return VDevServerAnswer{resp->status, std::move(resp->body)};
}

bool orphanConfirmed(const std::string& secure_ip) {
  std::lock_guard lock(g_orphan_mu);
  auto& marks = OrphanMarks();
  if (marks.erase(secure_ip) > 0) return true;
  marks.insert(secure_ip);
  return false;
}

// Called when the device is found locally, so two absences with a sighting between them do not add
// up to a confirmation.
void orphanForget(const std::string& secure_ip) {
  std::lock_guard lock(g_orphan_mu);
  OrphanMarks().erase(secure_ip);
}

Status updateVDevOnServer(const models::Config& cfg, const std::string& secure_ip, const std::string& name,
                          const std::string& description) {
  nlohmann::ordered_json body = {
      {"GUID", cfg.GUID}, {"SecureIP", secure_ip}, {"Name", name}, {"Description", description}};
  return PostVDev(cfg, "/api/vdev/update", body, std::chrono::seconds(30), false);
}

Status deallocateVDevOnServer(const models::Config& cfg, const std::string& secure_ip) {
  nlohmann::ordered_json body = {{"GUID", cfg.GUID}, {"SecureIP", secure_ip}};
  return PostVDev(cfg, "/api/vdev/deallocate", body, std::chrono::seconds(10), true);
}

void reconcileVDevs(const models::Config& cfg, const stores::DevicesManager& store) {
  const auto& self = cfg.Wireguard.Self;
  // An unset list means there is nothing to compare, unlike an empty one, which still leads to the
  // warnings about local devices at the end.
  if (!self || !self->VirtualDevices) return;
  const auto& server_list = *self->VirtualDevices;

  auto [loaded, load_err] = store.LoadState();
  // Stops unless the local list was really loaded: an empty list from a failed load would make
  // every server entry look like an orphan and get it deallocated on the second pass. A missing
  // file with an empty server list is normal and stays silent.
  if (!loaded) {
    const bool missing = load_err && load_err->sys_errno() == ENOENT;
    if (missing && server_list.empty()) return;
    if (missing) {
      logging::Warnf(kArea, "vdev reconcile skipped: local vdevices.json absent but server lists {} vdev(s) for this node",
                     server_list.size());
    } else if (load_err) {
      logging::Warnf(kArea, "vdev reconcile skipped: local vdevices.json could not be loaded: {}", *load_err);
    } else {
      logging::Warnf(kArea, "vdev reconcile skipped: local vdevices.json not loaded");
    }
    return;
  }

  std::map<std::string, stores::VirtualDevice> local;
  std::vector<stores::VirtualDevice> local_order = store.GetDevices();
  // emplace keeps the first device when two share a SecureIP.
  for (const auto& d : local_order) local.emplace(d.SecureIP, d);

  std::set<std::string> listed;
  for (const auto& entry : server_list) {
    if (entry.SecureIP.empty()) continue;
    listed.insert(entry.SecureIP);
    auto it = local.find(entry.SecureIP);
    if (it != local.end()) {
      orphanForget(entry.SecureIP);
      const auto& d = it->second;
      // The local text is what gets sent, so an edit made only on the server is overwritten.
      if (entry.Name != d.Name || entry.Description != d.Description) {
        logging::Infof(kArea, "vdev reconcile: updating server name {:?}->{:?} desc {:?}->{:?} ({})", entry.Name,
                       d.Name, entry.Description, d.Description, entry.SecureIP);
        if (auto st = updateVDevOnServer(cfg, entry.SecureIP, d.Name, d.Description); !st) {
          logging::Warnf(kArea, "vdev reconcile: update {} failed: {} (retry next sync)", entry.SecureIP, st.error());
        }
      }
      continue;
    }
    if (orphanConfirmed(entry.SecureIP)) {
      logging::Infof(kArea, "vdev reconcile: deallocating orphan {:?} ({}) not in local list", entry.Name,
                     entry.SecureIP);
      if (auto st = deallocateVDevOnServer(cfg, entry.SecureIP); !st) {
        logging::Warnf(kArea, "vdev reconcile: deallocate {} failed: {} (retry next sync)", entry.SecureIP,
                       st.error());
      }
    } else {
      logging::Debugf(kArea, "vdev reconcile: {:?} ({}) not in local list, confirming next sync", entry.Name,
                      entry.SecureIP);
    }
  }
  // The reverse case is only reported: nothing is created on the server or removed locally.
  for (const auto& d : local_order) {
    if (listed.contains(d.SecureIP)) continue;
    logging::Warnf(kArea, "vdev reconcile: local vdev {:?} ({}) missing from server; leaving local intact", d.Name,
                   d.SecureIP);
  }
}

}  // namespace palvenor::agent
