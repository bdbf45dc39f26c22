// The agent's firewall: one object that owns everything the firewall code
// remembers between calls (what it built, the port the WireGuard set holds,
// the virtual-device targets and access sets it loaded, the firewall lock)
// and that is built from explicit options: the command runner, the
// configuration a build reads, the legacy-firewall choice, the tunnel
// interface, the proxy's ports, the file that persists IPv4 forwarding and
// the checks of other firewalls. The daemon builds one at start-up and hands
// it to everything that changes the firewall; a test builds its own.
//
// One lock (Lock) serialises every change to the agent's tables: builds,
// removals, the access-set updates and the virtual-device NAT. Lock order:
// the daemon's proxy mutex, then this lock, then the configuration
// manager's locks. Code holding this lock never calls into the proxy owner
// (the ports come from a source that reads atomics).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "intern/firewall/firewall_ops.h"
#include "intern/firewall/nft.h"
#include "intern/firewall/send_redirects.h"
#include "intern/firewall/tables.h"
#include "intern/firewall/vdev_nat.h"

namespace palvenor::firewall {

// The members of the two access sets for one configuration (accessctl
// computes them): with access control off every known address in both.
struct ACLMembers {
  bool access_control = false;
  std::optional<std::vector<std::string>> device;
  std::optional<std::vector<std::string>> network;
};

// The diagnosis and repair of other firewalls on the host (ufw, firewalld,
// Docker, hand-written rulesets); a check that is not given finds nothing.
struct ForeignFirewallChecks {
  std::function<std::vector<std::string>(int proxy_port, const std::string& iface, bool forwarding)> repair;
  std::function<Result<FirewalldCheck>(int port, const std::string& iface)> firewalld;
  std::function<Result<std::vector<InputBlock>>(int port, const std::string& iface)> inbound;
  std::function<Result<std::vector<ForwardBlock>>(const std::string& iface)> forward;
};

struct FirewallOptions {
  // Every nft and sysctl run; none: the process runner.
  std::shared_ptr<system::Runner> runner;
  // The configuration a build reads (read under the firewall lock, so of
  // two builds the later one builds from the later configuration). None:
  // an empty configuration. The record is shared and never changed.
  std::function<std::shared_ptr<const models::Config>()> config;
  // Whether the legacy iptables firewall is in force (asked on every call).
  // None: never.
  std::function<bool()> legacy_firewall;
  // The connection proxy's ports; none: both 0.
  std::function<ProxyPorts()> proxy_ports;
  // The tunnel interface.
  std::string tunnel = "pwg0";
  // The default-route interface; none: hostnet::GetDefaultInterfaceName.
  std::function<Result<std::string>()> default_interface;
  // The sysctl drop-in that keeps IPv4 forwarding on across reboots.
  std::string sysctl_drop_in;
  // The loopback path probe; none: hostnet::ProbeLoopbackPath.
  std::function<bool()> loopback_probe;
  // The nftables ruleset generation; none: CurrentRulesetGeneration.
  std::function<std::optional<firewall::RulesetGeneration>()> ruleset_generation;
  // The pause between the tries of the wait for nftables; none: real sleep.
  std::function<void(std::chrono::milliseconds)> sleep;
  // The access sets' members for a configuration; none: UpdateACLs loads
  // nothing.
  std::function<ACLMembers(const models::Config&)> acl_members;
  ForeignFirewallChecks foreign;
};

// The members that entered and left a set: (added, removed), each sorted.
std::pair<std::vector<std::string>, std::vector<std::string>> DiffSets(const std::set<std::string>& previous,
                                                                       const std::set<std::string>& current);

class Firewall final : public FirewallOps {
 public:
  explicit Firewall(FirewallOptions options);

  // ---- FirewallOps ----

  // With true builds the tables from the current configuration (from
  // scratch; then the loopback repair and the verification); with false
  // removes them. Errors: "failed to get default interface: %v", "firewall
  // setup failed - nftables not ready: %v", "firewall verification failed:
  // %v", and "firewall build incomplete: ..." when nft refused the
  // transaction and then some of its statements one by one (the rest is
  // built).
  Status SetupFirewallLinux(bool enable) override;
  // Errors: "nftables not responsive: %v - %s", "critical table '%s' is
  // missing", "critical chain '%s.%s' is missing"; with the legacy firewall
  // in force the iptables form.
  Status VerifyFirewallSetup() override;
  // Makes sure UDP sent from the host's own address to the loopback range
  // is delivered (see verify.h).
  void EnsureLoopbackPath() override;
  Status IPForwardingEnable(bool enable) override;
  // Computes both sets for cfg and loads them; failures are logged. With
  // access control on and no address at all, both sets are emptied (a
  // revoked peer loses access).
  void UpdateACLs(const models::Config& cfg) override;
  Status SyncVDevNAT(const std::vector<stores::VirtualDevice>& devices, std::vector<bool>& in_place) override;
  std::vector<std::string> RepairForeignFirewalls(int proxy_port, const std::string& iface, bool forwarding) override;
  Result<FirewalldCheck> CheckFirewalld(int port, const std::string& iface) override;
  Result<std::vector<InputBlock>> CheckInboundFirewall(int port, const std::string& iface) override;
  Result<std::vector<ForwardBlock>> CheckForwardFirewall(const std::string& iface) override;
  void UpdateForwards() override {}
  Status TunnelRedirectsOff(std::string_view iface) override { return redirects_.TunnelRedirectsOff(iface); }
  Status RestoreRedirects() override { return redirects_.RestoreRedirects(); }
  std::optional<firewall::RulesetGeneration> RulesetGeneration() override;

  // ---- the rest of the agent's firewall ----

  // The firewall lock (recursive: a set update may rebuild the tables).
  std::unique_lock<std::recursive_mutex> Lock() { return std::unique_lock(mu_); }
  // SetupFirewallLinux(true); after virtual devices were added or removed.
  Status Reconfigure() { return SetupFirewallLinux(true); }
  // Points the wg_internal_ports set at WireGuard's internal port (0: none).
  // Remembered for the next build; written at once when the tables exist
  // and the port changed, so an unchanged port costs nothing.
  Status SetWireGuardInternalPort(int port);
  // True while the ip6 table stands as this object built it last (the
  // verification then also checks it).
  bool IPv6GuardBuilt();
  // The verification, told the back end.
  Status VerifyFirewallSetup(bool legacy_firewall);
  // Always returns no error: problems are logged (area firewall) and show
  // in the report. With the legacy firewall in force it only logs at debug
  // level and runs nothing.
  Status SyncVDevNAT(const std::vector<VDevNAT>& devices, VDevNATReport* report = nullptr);
  // Forgets the member list last written to vdev_targets, so that the next
  // SyncVDevNAT writes the set whatever it holds.
  void ForgetVDevTargets();

  // Loads both access sets (nothing when both lists are absent; nothing
  // either when they hold what was last loaded and nftables did not change
  // since). A missing table or chain is repaired once by a full rebuild
  // first, with a warning. legacy: the legacy iptables firewall is in force
  // (LegacyFirewallInForce), whose verification runs through iptables.
  void UpdateFirewallACLs(const std::optional<std::vector<std::string>>& device,
                          const std::optional<std::vector<std::string>>& network, bool legacy);
  void PushNetworkACLs(const std::optional<std::vector<std::string>>& network);
  // Logs the members that entered and left each set since the previous call
  // (the first call of this object only records).
  void LogACLTransitions(const std::optional<std::vector<std::string>>& device,
                         const std::optional<std::vector<std::string>>& network);

  // The pieces of SyncVDevNAT. UpdateVDevTargetsSet answers whether the
  // set holds exactly `targets` afterwards (false also when it is missing).
  bool UpdateVDevTargetsSet(const std::vector<std::string>& targets);
  Status AddVDevDNAT(std::string_view secure_ip, std::string_view target_ip);
  void RemoveVDevDNATRules();

  const Nft& nft() const { return nft_; }
  const FirewallOptions& options() const { return options_; }

 private:
  std::shared_ptr<const models::Config> ReadConfig() const;
  ProxyPorts ReadPorts() const;
  Result<std::string> DefaultInterface() const;
  bool Probe() const;
  std::optional<firewall::RulesetGeneration> ReadGeneration() const;
  std::pair<bool, Status> EnableForwarding(bool enable) const;

  // tables.cpp
  size_t ApplyOneByOne(const std::vector<std::string>& statements);
  void BuildIPv6Guard(const TableInputs& in);
  void FlushLegacyChain();
  // iptables_legacy.cpp: the build and removal of the legacy form.
  Status SetupFirewallIPTables(bool enable);
  bool LoadNetworkSet(const std::optional<std::vector<std::string>>& network);

  FirewallOptions options_;
  Nft nft_;
  Redirects redirects_;

  std::recursive_mutex mu_;
  // Guarded by mu_: whether this object built the tables (and has not
  // removed them since), the port the wg_internal_ports set holds since
  // then (-1: unknown), whether the ip6 table stands, the member list last
  // written to vdev_targets, and what the access sets were last loaded with
  // together with the ruleset generation right after.
  bool built_ = false;
  int written_wg_port_ = -1;
  bool built6_ = false;
  std::vector<std::string> remembered_targets_;
  struct Loaded {
    std::vector<std::string> device, network;
    firewall::RulesetGeneration generation;
  };
  std::optional<Loaded> loaded_;

  std::mutex transitions_mu_;
  std::set<std::string> prev_device_, prev_network_;  // guarded by transitions_mu_
  bool recorded_ = false;                              // guarded by transitions_mu_
};

}  // namespace palvenor::firewall
