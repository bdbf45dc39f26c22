/*
 * Turns a subnet into a list of devices in two phases. First, two detached threads run side by
 * side, one probing for cameras and one sweeping addresses, and report through a shared ScanState
 * that the caller waits on. Then the calling thread refreshes and reads the ARP table, filters and
 * labels the rows, resolves names and sorts. The order matters: the sweep provokes the entries
 * that the second phase reads, and the camera addresses must be in before the rows are marked. A
 * late or failed probe leaves a partial result, while an undetermined or unparsable network ends
 * the scan with an error.
 */
#include "intern/discovery/scan.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "intern/discovery/names.h"
#include "intern/discovery/onvif.h"
#include "intern/logging/logging.h"
#include "intern/hostnet/arp.h"
#include "intern/hostnet/hostaddr.h"
#include "intern/hostnet/reach.h"
#include "intern/oui/oui.h"

namespace palvenor::discovery {

namespace {

// Bounds only the wait for the two probes; the ARP refresh and the name lookups come after it and
// are not counted.
constexpr auto kScanDeadline = std::chrono::seconds(12);
constexpr auto kONVIFWindow = std::chrono::seconds(3);
constexpr auto kSweepTimeout = std::chrono::milliseconds(100);
// If each attempt ends at its 100 ms timeout, 254 addresses shared by 50 threads take six rounds,
// about 0.6 s, which fits well within the deadline.
constexpr int kSweepParallel = 50;
constexpr std::size_t kMaxSweep = 254;

// What the two probing tasks share with the caller. Tasks that outlive the
// deadline keep it alive and find `expired` set, so their results are not
// used.
struct ScanState {
  // Guards the three fields below, which the task threads and the caller share.
  std::mutex mu;
  std::condition_variable cv;
  // Goes up once per finished task, after a failed probe too; the caller waits for 2.
  int done = 0;
  bool expired = false;
  std::set<std::string> onvif;
};

void RunONVIF(const std::shared_ptr<ScanState>& st) {
  auto hosts = ProbeONVIF(kONVIFWindow);
  if (!hosts) {
    logging::Debugf("discovery", "ONVIF discovery error: {}", hosts.error().text());
  } else {
    {
      std::lock_guard lock(st->mu);
      // The test and the insert happen under the lock that the caller holds when it sets expired,
      // so the set no longer changes once the scan has given up waiting.
      if (!st->expired) st->onvif.insert(hosts->begin(), hosts->end());
    }
    logging::Debugf("discovery", "ONVIF found {} cameras", hosts->size());
  }
}

void RunSweep(const std::vector<IPAddr>& targets) {
  logging::Debugf("discovery", "Ping sweeping {} addresses", targets.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  const int n = std::min<int>(kSweepParallel, static_cast<int>(targets.size()));
  for (int w = 0; w < n; ++w) {
    workers.emplace_back([&] {
      // The atomic counter hands out each index once, so the threads split the list without
      // overlap and stop when it runs past the end.
      for (std::size_t i; (i = next++) < targets.size();) {
        // The outcome does not matter: the attempt makes the kernel resolve
        // the host's hardware address into the ARP table.
        (void)hostnet::TCPing(targets[i].String(), 80, kSweepTimeout);
      }
    });
  }
  // The workers use next and targets by reference, so they must all end before this function
  // returns. An empty list starts none.
  for (auto& t : workers) t.join();
}

void Finish(const std::shared_ptr<ScanState>& st) {
  std::lock_guard lock(st->mu);
  ++st->done;
  st->cv.notify_all();
}

}  // namespace

void to_json(nlohmann::json& j, const DiscoveredDevice& d) {
  j = nlohmann::json{{"ip", d.IP}, {"mac", d.MAC}, {"vendor", d.Vendor}, {"hostname", d.Hostname},
                     {"isOnvif", d.IsOnvif}};
}

void to_json(nlohmann::json& j, const ScanResult& r) {
  j = nlohmann::json::object();
  j["Devices"] = r.Devices;
  j["Subnet"] = r.Subnet;
}

std::vector<IPAddr> sweepAddresses(const IPPrefix& network) {
  std::vector<IPAddr> out;
  if (!network.valid()) return out;
  const IPPrefix net = network.Masked();
  const IPAddr base = net.addr();
  if (base.Is4()) {
    const int host_bits = 32 - net.bits();
    // A /0 has 2^32 addresses, one more than 32 bits can hold, hence the 64-bit count. A /32 gives
    // 1.
    const uint64_t size = uint64_t{1} << host_bits;
    for (uint64_t i = 0; i < size && out.size() < kMaxSweep; ++i) {
      uint32_t v = base.V4Uint() + static_cast<uint32_t>(i);
      uint8_t last = v & 0xff;
      if (last == 0 || last == 255) continue;
      out.push_back(IPAddr::V4(v));
    }
    return out;
  }
  std::array<uint8_t, 16> b = base.bytes();
  for (;;) {
    IPAddr cur = IPAddr::V6(b);
    // A /64 has more addresses than 64 bits can count, so the end is found by testing each address
    // against the network.
    if (!net.Contains(cur) || out.size() >= kMaxSweep) break;
    if (b[15] != 0 && b[15] != 255) out.push_back(cur);
    // Adds one to the 16-byte number. A byte that wraps to 0 carries into the one before it, so an
    // ending of 00 ff becomes 01 00.
    int k = 15;
    while (k >= 0 && ++b[k] == 0) --k;
    // Every byte wrapped: the highest address has been passed, and going on would start again at
    // zero.
    if (k < 0) break;
  }
  return out;
}

std::vector<DiscoveredDevice> devicesFromRows(const std::vector<hostnet::ArpEntry>& rows, const IPPrefix& network,
                                              std::string_view own_ip) {
  std::vector<DiscoveredDevice> out;
  std::set<std::string> seen;
  for (const auto& row : rows) {
    if (!seen.insert(row.ip).second) continue;  // the first row of an address wins
    // Compared as text, so own_ip must be spelled the way the table spells it.
    if (!own_ip.empty() && row.ip == own_ip) continue;
    if (row.mac.empty() || row.mac == "00:00:00:00:00:00") continue;
    auto ip = IPAddr::TryParse(row.ip);
    if (!ip || !network.Masked().Contains(*ip)) continue;
    DiscoveredDevice d;
    d.IP = row.ip;
    d.MAC = row.mac;
    out.push_back(std::move(d));
  }
  return out;
}

void sortDevices(std::vector<DiscoveredDevice>& devices) {
  auto key = [](const std::string& s) -> std::optional<std::array<uint8_t, 16>> {
    auto ip = IPAddr::TryParse(s);
    if (!ip) return std::nullopt;
    if (ip->Is6()) return ip->bytes();
    std::array<uint8_t, 16> b{};
    b[10] = b[11] = 0xff;
    std::copy_n(ip->bytes().begin(), 4, b.begin() + 12);
    return b;
  };
  std::stable_sort(devices.begin(), devices.end(), [&](const DiscoveredDevice& a, const DiscoveredDevice& b) {
    auto ka = key(a.IP), kb = key(b.IP);
    if (ka && kb) return *ka < *kb;
    return a.IP < b.IP;
  });
}

Result<ScanResult> ScanLAN(std::string_view subnet) {
  std::string network_text(subnet);
  if (network_text.empty()) {
    auto [addr, bits] = hostnet::GetDefaultNetwork();
    if (addr.empty()) return Fail("could not determine local network");
    network_text = addr + "/" + bits;
  }
  logging::Infof("discovery", "Scanning network {} (12s timeout)", network_text);
  auto parsed = IPPrefix::Parse(network_text);
  if (!parsed) return Failf("invalid network: {}", parsed.error().text());
  const IPPrefix network = *parsed;

  auto st = std::make_shared<ScanState>();
  std::thread([st] {
    RunONVIF(st);
    Finish(st);
  }).detach();
  // The targets move into the closure, so the thread uses nothing of this stack frame after
  // ScanLAN returns.
  std::thread([st, targets = sweepAddresses(network)] {
    RunSweep(targets);
    Finish(st);
  }).detach();
  {
    std::unique_lock lock(st->mu);
    if (!st->cv.wait_for(lock, kScanDeadline, [&] { return st->done == 2; })) {
      // Set while the lock from the wait is still held. Cameras stored before this point still
      // count, even when it was the sweep that ran late.
      st->expired = true;
      logging::Debug("discovery", "Scan timeout reached (continuing with partial results)");
    }
  }

  // The devices come from the table as this refresh read it; an unreadable
  // table gives none.
  auto up = hostnet::ArpCacheUpdate();
  if (!up) logging::Debugf("discovery", "ARP cache update error: {}", up.error().text());

  IPAddr own = hostnet::GetDefaultIP();
  // With no known own address the text is empty, and devicesFromRows then drops no row on that
  // ground.
  const std::string own_text = own.valid() ? own.String() : "";
  const auto rows = up ? hostnet::ArpEntries() : std::vector<hostnet::ArpEntry>{};
  logging::Debugf("discovery", "ARP cache has {} entries, filtering to {} (myIP={})", rows.size(), network_text,
                  own_text);
  auto devices = devicesFromRows(rows, network, own_text);
  {
    // After a timeout the ONVIF task may still be running, so the set is read under the lock.
    std::lock_guard lock(st->mu);
    for (auto& d : devices) {
      d.Vendor = oui::LookupVendor(d.MAC);
      d.IsOnvif = st->onvif.contains(d.IP);
    }
  }
  if (!devices.empty()) {
    logging::Debugf("discovery", "Resolving hostnames for {} devices", devices.size());
    std::vector<std::string> addresses;
    for (const auto& d : devices) addresses.push_back(d.IP);
    auto names = ResolveHostnames(addresses);
    for (auto& d : devices) {
      if (auto it = names.find(d.IP); it != names.end()) d.Hostname = it->second;
    }
    logging::Debugf("discovery", "Resolved {} hostnames", names.size());
  }
  sortDevices(devices);
  logging::Infof("discovery", "Found {} devices on {}", devices.size(), network_text);
  // The subnet goes back as it was given or detected, without masking its host bits.
  return ScanResult{std::move(devices), network_text};
}

}  // namespace palvenor::discovery
