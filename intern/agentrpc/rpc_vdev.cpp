// The virtual-device methods: add (from an address or a scanned host name,
#include "intern/agentrpc/rpc_access.h"
#include "intern/agent/agent.h"
// allocating the tunnel address on the central server), update locally,
// remove and list. After an add or a remove the managed firewall, the
// access-control sets and the virtual-device NAT follow at once.
#include <algorithm>
#include <arpa/inet.h>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "intern/agent/events.h"
#include "intern/agent/host_prefs.h"
#include "intern/agentrpc/rpc_handlers.h"
#include "intern/agentrpc/scan_cache.h"
#include "intern/agent/sync_services.h"
#include "intern/agent/sync_task.h"
#include "intern/agent/vdev_reconcile.h"
#include "intern/central/vdev_reach.h"
#include "intern/common/clock.h"
#include "intern/common/strings.h"
#include "intern/config/manager.h"
#include "intern/logging/logging.h"
#include "intern/hostnet/addrlist.h"
#include "intern/hostnet/arp.h"
#include "intern/httpclient/http.h"
#include "intern/hostnet/reach.h"
#include "intern/stores/vdevices.h"

namespace palvenor::agentrpc {

using agent::QueueEvent;
using agent::RequestSync;
using agent::SyncStoredVDevNAT;
using agent::deallocateVDevOnServer;
using agent::forgetHostPrefs;
using agent::kEventVDevChanged;
using agent::postVDevRequest;
using agent::updateVDevOnServer;

namespace {

constexpr std::string_view kArea = "daemon";
// VDevAdd holds g_add_mu while it waits for the allocation, so a slow server also delays other
// adds by up to about this long.
constexpr auto kAllocateTimeout = std::chrono::seconds(30);

// Two adds at once could both allocate an address for the same device.
std::mutex g_add_mu;

}  // namespace

// Fills in only the probes that are still empty, so a caller can replace some and keep the real
// rest. VDevAdd calls all three without a check, so none may be left empty.
VDevProbes WithRealProbes(VDevProbes p, std::shared_ptr<const config::ConfigManager> config) {
  // A ping that fails with an error counts as no answer.
  if (!p.ping) p.ping = [](const std::string& ip) { return hostnet::PingFast(ip).value_or(false); };
  if (!p.arp_mac) {
    p.arp_mac = [](const std::string& ip) {
      (void)hostnet::ArpCacheUpdate();
      // An empty table gets one more refresh and read. An address that is still not listed gives
      // an empty MAC, which VDevAdd treats as unknown.
      auto entries = hostnet::ArpEntries();
      if (entries.empty()) {
        (void)hostnet::ArpCacheUpdate();
        entries = hostnet::ArpEntries();
      }
      for (const auto& e : entries) {
        if (e.ip == ip) return e.mac;
      }
      return std::string();
    };
  }
  if (!p.ports) {
    // The closure owns a share of the configuration, which keeps it alive as long as the probe. It
    // is dereferenced on each call, so it must not be null when this default is used.
    p.ports = [config = std::move(config)](const std::string& ip) { return probeCommonPorts(*config, ip); };
  }
  return p;
}

namespace {

bool IsIPAddress(const std::string& s) {
  in_addr a4{};
  in6_addr a6{};
  return ::inet_pton(AF_INET, s.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

bool IsIPv4(const std::string& s) {
  in_addr a4{};
  return ::inet_pton(AF_INET, s.c_str(), &a4) == 1;
}

std::string PrivateDNS(const models::Config& cfg) {
  return cfg.Wireguard.Self ? cfg.Wireguard.Self->PrivateDNS : std::string();
}

// "nas" in "acme.example" gives "nas.acme.example". Without a private DNS name the result is
// empty, not "nas." with a dangling dot.
std::string FQDN(const std::string& name, const std::string& dns) { return dns.empty() ? "" : name + "." + dns; }

std::string TimeText(Time t) {
  // A zero time is written as the start of year 1, which is that many seconds before 1970. Other
  // times lose their fraction of a second and keep their offset.
  Time at = t.IsZero() ? Time::FromUnix(-62135596800) : Time::FromUnix(t.Unix(), 0, t.Offset());
  return at.RFC3339();
}

// Folds a missing argument into an empty string, so callers test for empty only and cannot tell
// the two apart: VDevUpdate called without Description stores an empty one.
std::string TextOr(const rpc::Map& args, std::string_view key) {
  const std::string* s = TextArg(args, key);
  return s != nullptr ? *s : std::string();
}

Status LocalTarget(const std::string& target) {
  if (hostnet::IsLocalIP(target)) {
    return Failf("TargetIP {} is local to this device; vdevs must point at LAN devices, not this host", target);
  }
  // A link-local target is no LAN device of the mesh's to reach (the cloud
  // metadata service lives at 169.254.169.254).
  if (auto ip = IPAddr::TryParse(target); ip && ip->Unmap().IsLinkLocalUnicast()) {
    return Failf("TargetIP {} is a link-local address; vdevs must point at LAN devices", target);
  }
  return {};
}

// The firewall, the access-control sets and the NAT after a change.
void FollowDeviceChange(agent::Agent& agent, const char* what) {
  // Call this after the store has changed, since the device list is read from there. The change is
  // already saved by then, so a failing step is logged and the others still run.
  FirewallOps& fw = *agent.firewall();
  models::Config cfg = agent.config().GetConfigCopy();
  if (auto st = fw.SetupFirewallLinux(true); !st) {
    logging::Warnf(kArea, "Failed to reconfigure firewall after VDev {}: {}", what, st.error());
  }
  fw.UpdateACLs(cfg);
  if (agent.devices().GetDevices().empty()) {
    // The sync pass skips the NAT when there is no device; after the last
    // one went, its rules must still go, so the empty list is handed on.
    std::vector<bool> in_place;
    if (auto st = fw.SyncVDevNAT({}, in_place); !st) logging::Errorf(kArea, "failed to sync VDev NAT: {}", st.error());
    return;
  }
  SyncStoredVDevNAT(fw, agent.devices());
}

// The device's fields and its name in the private DNS, as the add and
// update answers carry them.
void DeviceReply(const stores::VirtualDevice& d, const std::string& dns, rpc::Map& reply) {
  reply["SecureIP"] = d.SecureIP;
  reply["Name"] = d.Name;
  reply["Description"] = d.Description;
  reply["TargetIP"] = d.TargetIP;
  reply["MAC"] = d.MAC;
  reply["Ports"] = d.Ports;
  reply["DefaultPort"] = d.DefaultPort;
  reply["DefaultService"] = d.DefaultService;
  reply["FQDN"] = FQDN(d.Name, dns);
}

// What the server answered, which may differ from what was asked for.
struct Allocation {
  std::string secure_ip, name, description;
};

Result<Allocation> Allocate(const models::Config& cfg, const std::string& name, const std::string& description) {
  nlohmann::ordered_json body;
  body["GUID"] = cfg.GUID;
  body["Name"] = name;
  body["Description"] = description;
  auto resp = postVDevRequest(cfg, "/api/vdev/allocate", body, kAllocateTimeout, true);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Failf("server returned {}: {}", resp->status, resp->body);
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // turns into an error.
  nlohmann::json answer = nlohmann::json::parse(resp->body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) return Fail(Wrap("parsing response", Error("invalid JSON")));
  // A missing key or one that is not a string reads as empty, so an answer without Error counts as
  // a success, while status 200 with a filled Error still fails.
  auto text = [&](const char* k) {
    auto it = answer.find(k);
    return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (std::string e = text("Error"); !e.empty()) return Failf("server error: {}", e);
  return Allocation{text("SecureIP"), text("Name"), text("Description")};
}

}  // namespace

namespace methods {

// Settles address and name first, then probes the device, then looks for a stored one that
// matches. A match is updated and keeps its SecureIP; otherwise the server allocates a new one.
Status VDevAdd(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply) {
  std::string target = TextOr(args, "TargetIP");
  if (target.empty()) return Fail("missing or invalid TargetIP");
  std::string name = TextOr(args, "Name");
  std::string description = TextOr(args, "Description");
  std::string mac = TextOr(args, "MAC");

  if (!IsIPAddress(target)) {
    CacheHit hit = lookupIPFromCacheByName(target);
    if (!hit.found) {
      return Failf(
          "device '{}' not found in scan cache\nRun 'palvenor vdevice scan' first, or specify: vdevice add <ip> "
          "[name] [desc]",
          target);
    }
    // Must come before target is overwritten with the address, or the device would be named after
    // its address.
    if (name.empty()) name = target;
    if (description.empty()) description = hit.vendor;
    target = hit.value;
  } else if (name.empty()) {
    // An address without a name needs a cache entry to supply one. An address given with a name
    // skips the cache altogether.
    CacheHit hit = lookupDeviceFromCache(target);
    if (!hit.found) {
      return Failf(
          "device {} not found in scan cache\nRun 'palvenor vdevice scan' first, or specify: vdevice add <ip> "
          "<name> [desc]",
          target);
    }
    name = hit.value;
    if (description.empty()) description = hit.vendor;
  }
  // Checked only now, so that an address taken from the scan cache goes through the same tests as
  // a typed one.
  if (auto st = LocalTarget(target); !st) return st;
  // The NAT rules translate to an IPv4 address only.
  if (!IsIPv4(target)) return Failf("TargetIP {} is not an IPv4 address", target);

  // Held until the method returns, so the search for an existing device and the later save are one
  // step to other adds. The probes and the server call run under it too.
  std::lock_guard serial(g_add_mu);
  models::Config cfg = agent.config().GetConfigCopy();
  if (!cfg.Authenticated) return Fail("not authenticated, run: palvenor login");

  const VDevProbes& probes = hooks.vdev_probes;
  bool pinged = probes.ping(target);
  // A MAC given by the caller wins over the ARP table. The ping comes first because reaching a LAN
  // host makes the kernel resolve its MAC, which this lookup can then find.
  if (mac.empty()) mac = probes.arp_mac(target);
  std::string ports = probes.ports(target);
  // One sign of life is enough: a host that drops pings but has an open port is not silent. A
  // silent target only earns a warning, and the add goes on.
  bool silent = ports.empty() && !pinged;
  if (silent) {
    reply["Warning"] = "Device does not answer. Check it is on and reachable from this device.";
    logging::Warnf(kArea, "VDev {} -> {}: target does not answer from this device", name, target);
  }
  auto [default_port, default_service] = getDefaultPortService(agent.config(), ports);
  const std::string dns = PrivateDNS(cfg);

  auto& store = agent.devices();
  // A local copy of the list. existing points into it, so the vector must not grow or be reordered
  // while that pointer is in use.
  std::vector<stores::VirtualDevice> devices = store.GetDevices();
  const stores::VirtualDevice* existing = nullptr;
  if (!mac.empty()) {
    auto it = std::ranges::find_if(devices, [&](const auto& d) { return !d.MAC.empty() && d.MAC == mac; });
    if (it != devices.end()) existing = &*it;
  }
  // Name, then target address, serve as fallbacks when the MAC is unknown or not stored.
  if (existing == nullptr) {
    auto it = std::ranges::find_if(devices, [&](const auto& d) { return d.Name == name; });
    if (it != devices.end()) existing = &*it;
  }
  if (existing == nullptr) {
    auto it = std::ranges::find_if(devices, [&](const auto& d) { return d.TargetIP == target; });
    if (it != devices.end()) existing = &*it;
  }

  if (existing != nullptr) {
    central::setVDevSilent(existing->SecureIP, silent);
    // A match by MAC or address may come with a name that another device already holds; that is
    // refused before the server or the store is touched.
    if (std::ranges::any_of(devices,
                            [&](const auto& d) { return d.SecureIP != existing->SecureIP && d.Name == name; })) {
      return Failf("name '{}' already exists locally", name);
    }
    stores::VirtualDevice next = *existing;
    next.Description = description;
    next.TargetIP = target;
    next.Ports = ports;
    next.DefaultPort = default_port;
    next.DefaultService = default_service;
    // An unknown MAC leaves the stored one in place.
    if (!mac.empty()) next.MAC = mac;
    // The server is asked before the store is written, so a refusal there leaves the local device
    // as it was.
    if (auto st = updateVDevOnServer(cfg, next.SecureIP, name, description); !st) {
      return Fail(Wrap("server update failed", st.error()));
    }
    next.Name = name;
    if (auto st = store.UpdateDevice(next); !st) return Failf("saving device: {}", st.error());
    logging::Infof(kArea, "VDev updated: {} -> {} (SecureIP: {}, Ports: {})", name, target, next.SecureIP, ports);
    DeviceReply(next, dns, reply);
    reply["Updated"] = true;
    reply["Success"] = true;
    QueueEvent(kEventVDevChanged);
    return {};
  }

  // The request body holds only the GUID, name and description; target, MAC and ports go into the
  // local record alone.
  auto alloc = Allocate(cfg, name, description);
  if (!alloc) return Fail(alloc.error());
  stores::VirtualDevice dev;
  dev.SecureIP = alloc->secure_ip;
  // Name and description are taken from the server's answer, so the store and the reply carry what
  // the server settled on.
  dev.Name = alloc->name;
  dev.Description = alloc->description;
  dev.TargetIP = target;
  dev.MAC = mac;
  dev.Ports = ports;
  dev.DefaultPort = default_port;
  dev.DefaultService = default_service;
  dev.Enabled = true;
  dev.CreatedAt = Now();
  if (auto st = store.AddDevice(dev); !st) return Failf("saving device: {}", st.error());
  logging::Infof(kArea, "VDev added: {} -> {} (SecureIP: {}, Ports: {})", name, target, dev.SecureIP, ports);
  // The silent mark is kept by SecureIP, which a new device has only after the allocation.
  central::setVDevSilent(dev.SecureIP, silent);
  DeviceReply(dev, dns, reply);
  reply["CreatedAt"] = TimeText(dev.CreatedAt);
  reply["Updated"] = false;
  reply["Success"] = true;
  QueueEvent(kEventVDevChanged);
  // Has to follow AddDevice, because the NAT rules are built from the stored devices.
  FollowDeviceChange(agent, "add");
  RequestSync(hooks.control);
  return {};
}

// Changes target and description in the local store only: no server call and no probe, so MAC,
// ports and SecureIP stay. OldName picks the device and is not a rename.
Status VDevUpdate(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map& args, rpc::Map& reply) {
  std::string old_name = TextOr(args, "OldName");
  if (old_name.empty()) return Fail("missing or invalid OldName");
  std::string target = TextOr(args, "TargetIP");
  if (target.empty()) return Fail("missing or invalid TargetIP");
  if (auto st = LocalTarget(target); !st) return st;
  if (!IsIPv4(target)) return Failf("TargetIP {} is not an IPv4 address", target);
  std::string description = TextOr(args, "Description");
  std::string wanted = Lower(old_name);
  auto& store = agent.devices();
  auto devices = store.GetDevices();
  auto it = std::ranges::find_if(devices, [&](const auto& d) { return d.Name == wanted; });
  if (it == devices.end()) return Failf("virtual device '{}' not found", wanted);
  // This edits the copy returned by GetDevices; nothing is stored until UpdateDevice succeeds.
  it->TargetIP = target;
  it->Description = description;
  if (auto st = store.UpdateDevice(*it); !st) return Failf("saving device: {}", st.error());
  logging::Infof(kArea, "VDev updated: {} (TargetIP: {}, Description: {})", wanted, target, description);
  reply["Name"] = it->Name;
  reply["TargetIP"] = it->TargetIP;
  reply["Description"] = it->Description;
  reply["SecureIP"] = it->SecureIP;
  reply["Success"] = true;
  return {};
}

// Name may also be a target address or a SecureIP, as RemoveVDev accepts all three. Success means
// removed locally; the server may still be working on its part.
Status VDevRemove(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map& args, rpc::Map& reply) {
  std::string name = TextOr(args, "Name");
  if (name.empty()) return Fail("missing or invalid Name");
  auto removed = RemoveVDev(agent, name);
  if (!removed) return Fail(removed.error());
  reply["Name"] = removed->Name;
  reply["SecureIP"] = removed->SecureIP;
  reply["Success"] = true;
  return {};
}

Status VDevList(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map&, rpc::Map& reply) {
  auto& store = agent.devices();
  (void)store.Load();
  auto devices = store.GetDevices();
  models::Config cfg = agent.config().GetConfigCopy();
  const std::string dns = PrivateDNS(cfg);
  // Ports to preview, by SecureIP. Values from the configuration go in first and local ports only
  // fill gaps: with "80,443" there and "80" stored, PreviewPorts is "80,443" and Ports stays "80".
  std::map<std::string, std::string> preview;
  if (cfg.Wireguard.Self && cfg.Wireguard.Self->VirtualDevices) {
    for (const auto& v : *cfg.Wireguard.Self->VirtualDevices) {
      if (!v.SecureIP.empty() && !v.PreviewPorts.empty()) preview[v.SecureIP] = v.PreviewPorts;
    }
  }
  for (const auto& d : devices) {
    if (!preview.contains(d.SecureIP) && !d.Ports.empty()) preview[d.SecureIP] = d.Ports;
  }
  std::vector<rpc::Map> list;
  for (const auto& d : devices) {
    rpc::Map m;
    m["SecureIP"] = d.SecureIP;
    m["Name"] = d.Name;
    m["Description"] = d.Description;
    m["FQDN"] = FQDN(d.Name, dns);
    m["TargetIP"] = d.TargetIP;
    m["MAC"] = d.MAC;
    m["Ports"] = d.Ports;
    auto p = preview.find(d.SecureIP);
    m["PreviewPorts"] = p != preview.end() ? p->second : std::string();
    m["DefaultPort"] = d.DefaultPort;
    m["DefaultService"] = d.DefaultService;
    m["Enabled"] = d.Enabled;
    // Reports the mark left by the last check, such as the one in VDevAdd; listing does not probe
    // the device.
    m["NotResponding"] = central::vdevIsSilent(d.SecureIP);
    m["CreatedAt"] = TimeText(d.CreatedAt);
    list.push_back(std::move(m));
  }
  // The size has to be read before the list is moved into the reply.
  reply["Count"] = static_cast<int64_t>(list.size());
  reply["Devices"] = rpc::Value::Of(std::move(list));
  reply["Success"] = true;
  return {};
}

}  // namespace methods

// Tries name, then target address, then SecureIP, so a device whose name matches wins over one
// whose address does. The input is lowercased first, so "NAS" finds "nas".
Result<stores::VirtualDevice> RemoveVDev(agent::Agent& agent, const std::string& name_or_address) {
  std::string wanted = Lower(name_or_address);
  auto& store = agent.devices();
  auto devices = store.GetDevices();
  auto it = std::ranges::find_if(devices, [&](const auto& d) { return d.Name == wanted; });
  if (it == devices.end()) it = std::ranges::find_if(devices, [&](const auto& d) { return d.TargetIP == wanted; });
  if (it == devices.end()) it = std::ranges::find_if(devices, [&](const auto& d) { return d.SecureIP == wanted; });
  if (it == devices.end()) return Failf("virtual device '{}' not found", wanted);
  stores::VirtualDevice dev = *it;
  // If the store refuses, the method ends here, with no event queued, no server call and no
  // firewall change.
  if (auto st = store.RemoveDevice(dev.SecureIP); !st) return Failf("removing device: {}", st.error());
  logging::Infof(kArea, "VDev removed: {} (SecureIP: {})", dev.Name, dev.SecureIP);
  QueueEvent(kEventVDevChanged);
  models::Config cfg = agent.config().GetConfigCopy();
  // Host preferences are filed under the full DNS name, so without a private DNS name there is no
  // key to forget.
  if (std::string dns = PrivateDNS(cfg); !dns.empty()) forgetHostPrefs(FQDN(dev.Name, dns));
  // The caller does not wait for the server. The detached thread can outlive this call, so it
  // holds its own copies of the configuration and the address; a failure is only logged.
  std::thread([cfg, ip = dev.SecureIP] {
    if (auto st = deallocateVDevOnServer(cfg, ip); !st) {
      logging::Warnf(kArea, "VDev deallocate on server failed for {}: {} (reconcile will retry)", ip, st.error());
    }
  }).detach();
  // Runs after the device has left the store, so that removing the last one takes the empty-list
  // path and clears its NAT rules.
  FollowDeviceChange(agent, "remove");
  return dev;
}

}  // namespace palvenor::agentrpc
