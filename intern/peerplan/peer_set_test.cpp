/*
 * Checks the planning rules at two levels. The table-driven and PlanTest cases go through the
 * device write, so they see the combined effect: an entry, a removal or nothing, plus the log line
 * naming the rule that decided. The later tests call Plan directly on a FixedDevice, which shows
 * fields the write would drop as unchanged, and compare endpoints with and without proxy ports.
 * The last ones pin the helpers at their limits. Ages are counted back from one fixed clock value,
 * and keys are built from small numbers, so a configuration record and a device peer match when
 * they use the same number.
 */
#include "intern/peerplan/peer_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "intern/logging/logging.h"
#include "intern/wireguard/sync_plan.h"

// The peer set's rules, seen through the device write that takes the set
// (wireguard::PlanDeviceWrite): each case gives the configuration, the
// stored state and the device, and checks the entry written, or that none
// is.
namespace palvenor::peerplan {
namespace {

using wireguard::Device;
using wireguard::DevicePeer;
using wireguard::Key;
using wireguard::PeerConfig;
using wireguard::PeerMethods;
using wireguard::SyncPlan;

using stores::ConnectionState;
using std::chrono::seconds;

// A constant clock makes the ages exact, so a limit can be tested one second on either side
// without depending on how long a test runs.
const Time kNow = Time::FromUnix(1'800'000'000);

// Gives the same key for the same n, which is how a case ties a record to a device peer. Only the
// low byte of n is used, so numbers must stay within 0..255 to be distinct: 1 and 257 would
// collide.
Key K(int n) {
  std::array<uint8_t, 32> b{};
  b[0] = static_cast<uint8_t>(n);
  b[31] = 0x42;
  return Key(b);
}
// The parse result is dereferenced unchecked, so this takes only literals known to be valid
// prefixes.
IPPrefix P(const char* text) { return *IPPrefix::Parse(text); }
// Comparing texts makes a failed expectation print readable prefixes. The order is kept, so these
// comparisons also check that a peer's own address comes before its virtual devices and the
// network.
std::vector<std::string> Texts(const std::vector<IPPrefix>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.String());
  return out;
}

// Shared by the configuration and the device, so the private key is no difference between them
// unless a test changes it.
const Key kPriv = Key::GeneratePrivate();

// The two lists are set but empty so that tests can push_back through the optional; Plan would
// also accept unset lists, but dereferencing one here would be undefined.
models::Config BaseConfig() {
  models::Config c;
  c.Wireguard.PrivateKey = kPriv.Base64();
  c.Wireguard.Network = "10.8.0.0/18";
  c.Wireguard.Servers = std::vector<models::Peer>{};
  c.Wireguard.Peers = std::vector<models::Peer>{};
  return c;
}

// Holds no peers and the same private key as BaseConfig, so the two together plan an empty write.
// Whatever a test then finds in the plan comes from what it added.
Device BaseDevice() {
  Device d;
  d.name = "pwg0";
  d.private_key = kPriv;
  return d;
}

// Null means that nothing is written for the key, which happens both for a matching peer and for
// an unwanted one that the device does not hold. The pointer refers into the plan and dies with
// it.
const PeerConfig* EntryFor(const SyncPlan& plan, const Key& k) {
  for (const auto& e : plan.write.peers) {
    if (e.public_key == k) return &e;
  }
  return nullptr;
}

// Captures the log, because several rules can give the same entry and the line tells which one was
// taken. The sink holds this fixture's address, so it has to be cleared in TearDown, before lines_
// is destroyed.
class PlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Most decisions are logged at trace level under these two areas; with a higher level Logged
    // would find nothing.
    logging::UpdateSettings("trace", {"wireguard", "routes"});
    logging::SetSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override { logging::SetSink(nullptr); }
  bool Logged(std::string_view text) const {
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  std::vector<std::string> lines_;
};

// One mesh peer against one device state; the outcome for that peer.
struct PeerCase {
  // Doubles as the gtest name of the case, so it must be unique in the table and use only letters,
  // digits and underscores.
  std::string label;
  // Configuration.
  std::string name = "office";
  std::optional<int> hub_age;  // seconds since ConnectedHub; none: unset
  std::string endpoint = "198.51.100.7:51820";
  bool relay_host = false;
  bool self_relay = false;
  std::string keepalive = "25";
  bool with_vdev = false;
  // When unset, the peer gets no entry in the stored states, which is a different input from a
  // stored Unknown.
  std::optional<ConnectionState> method;
  std::string active_relay;  // the relay host chosen to carry the network
  // The device.
  bool on_device = false;
  std::optional<int> handshake_age;  // none: never
  std::vector<std::string> device_ips;
  int device_keepalive = 0;
  std::string device_endpoint;
  // Expected: not wanted (removed when on the device), dropped as unchanged,
  // or an entry with these fields.
  enum Outcome { kEntry, kUnchanged, kNotWanted } outcome = kEntry;
  // An empty list and no value mean different things: V{} expects the device's list to be replaced
  // by nothing, while no value expects the list to be left as it is.
  std::optional<std::vector<std::string>> ips;  // none: allowed IPs not replaced
  std::optional<int> keepalive_set;             // none: keepalive left alone
  std::optional<std::string> endpoint_set;      // none: endpoint left alone
  std::string log;                              // a line that must appear
};

// Found by gtest through argument-dependent lookup; without it a failing case would be printed as
// the raw bytes of the struct.
void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.label; }

class PeerRuleTest : public PlanTest, public ::testing::WithParamInterface<PeerCase> {};

// Builds one record and at most one device peer from the case, plans the write and compares the
// outcome. For example, a 170 s handshake with three device prefixes is still recent, and a base
// of one is shorter than three, so the list is preserved; endpoint and keepalive already match,
// and the write is expected to be empty.
TEST_P(PeerRuleTest, Plans) {
  const PeerCase& c = GetParam();
  models::Config cfg = BaseConfig();
  if (c.self_relay) cfg.Wireguard.Self = models::Self{.RelayHost = true};
  models::Peer p;
  // The stored states and active_relay refer to the peer by this id, so "n1" in a case means this
  // peer and "n9" means some other relay host.
  p.NodeID = "n1";
  p.Name = c.name;
  p.PublicKey = K(1).Base64();
  p.SecureIP = "10.8.0.2";
  p.Endpoint = c.endpoint;
  p.RelayHost = c.relay_host;
  p.PersistentKeepalive = c.keepalive;
  // The second virtual device has no address and must add nothing, so the expected list grows by
  // one prefix, not two.
  if (c.with_vdev) p.VirtualDevices = std::vector<models::PeerVDev>{{.SecureIP = "10.8.1.5"}, {.SecureIP = ""}};
  // An unset hub_age leaves the zero time, which sends the peer to the name check instead of the
  // age check.
  if (c.hub_age) p.ConnectedHub = kNow.Add(-seconds(*c.hub_age));
  cfg.Wireguard.Peers->push_back(p);

  Device dev = BaseDevice();
  if (c.on_device) {
    DevicePeer dp{.public_key = K(1)};
    // Without an age the device peer keeps the zero time, which the rules read as never having had
    // a handshake.
    if (c.handshake_age) dp.last_handshake = kNow.Add(-seconds(*c.handshake_age));
    for (const auto& ip : c.device_ips) dp.allowed_ips.push_back(P(ip.c_str()));
    dp.persistent_keepalive = seconds(c.device_keepalive);
    if (!c.device_endpoint.empty()) dp.endpoint = *AddrPort::Parse(c.device_endpoint);
    dev.peers.push_back(dp);
  }
  PeerMethods methods;
  if (c.method) methods["n1"] = *c.method;
  ResolvedEndpoints eps;
  // Only a literal address and port gets an entry. "peer.invalid:51820" and the empty text do not
  // parse, so they stand for endpoints that did not resolve, with no name lookup involved.
  if (auto ap = AddrPort::Parse(c.endpoint)) eps[c.endpoint] = *ap;

  auto plan = wireguard::PlanDeviceWrite(cfg, dev, methods, eps, kNow, c.active_relay);
  ASSERT_TRUE(plan) << plan.error().text();
  const PeerConfig* e = EntryFor(*plan, K(1));
  switch (c.outcome) {
    case PeerCase::kNotWanted:
      // A filtered peer needs a removal only if the device holds it; otherwise leaving it out of
      // the set already gives an empty write.
      if (c.on_device) {
        ASSERT_NE(e, nullptr);
        EXPECT_TRUE(e->remove);
        EXPECT_EQ(plan->removals, 1u);
      } else {
        EXPECT_EQ(e, nullptr);
        EXPECT_TRUE(plan->empty());
      }
      break;
    case PeerCase::kUnchanged:
      EXPECT_EQ(e, nullptr);
      EXPECT_TRUE(plan->empty());
      // The counter separates a peer that was planned and found equal from one that was filtered
      // out, since both leave no entry here.
      EXPECT_EQ(plan->unchanged, 1u);
      break;
    case PeerCase::kEntry:
      ASSERT_NE(e, nullptr);
      EXPECT_FALSE(e->remove);
      // A peer the device already holds is written as an update, a new one is not.
      EXPECT_EQ(e->update_only, c.on_device);
      if (c.ips) {
        EXPECT_TRUE(e->replace_allowed_ips);
        // The whole list is compared in order, with the peer's own /32 first and the network last.
        EXPECT_EQ(Texts(e->allowed_ips), *c.ips);
      } else {
        EXPECT_FALSE(e->replace_allowed_ips);
      }
      if (c.keepalive_set) {
        ASSERT_TRUE(e->persistent_keepalive.has_value());
        // A written entry carries the planned keepalive even when the device has the same value,
        // which is why cases with 25 on the device still expect 25.
        EXPECT_EQ(e->persistent_keepalive->count(), *c.keepalive_set);
      } else {
        EXPECT_FALSE(e->persistent_keepalive.has_value());
      }
      if (c.endpoint_set) {
        ASSERT_TRUE(e->endpoint.has_value());
        EXPECT_EQ(e->endpoint->String(), *c.endpoint_set);
      } else {
        // No endpoint in the entry leaves the device's own in place, so a peer that roamed keeps
        // its current address.
        EXPECT_FALSE(e->endpoint.has_value());
      }
      break;
  }
  if (!c.log.empty()) {
    EXPECT_TRUE(Logged(c.log)) << "missing log line: " << c.log;
  }
}

using V = std::vector<std::string>;
// Equal to the default endpoint of PeerCase, so expecting kEp means that the record's own endpoint
// is written.
const std::string kEp = "198.51.100.7:51820";

// Fields not named in a case keep their defaults, so a case shows just what it depends on. Limits
// come in pairs: hub contact at 900 and 901 s, the endpoint at 90 and 91 s. At 90 s the handshake
// is fresh, the device's different public endpoint stays and nothing is left to write; at 91 s it
// is recent, the record's endpoint is planned and the entry goes out with list and keepalive. The
// "beats" cases satisfy two rules at once and fail if the rules in Plan are reordered.
INSTANTIATE_TEST_SUITE_P(
    Rules, PeerRuleTest,
    ::testing::Values(
        // Activity filter.
        PeerCase{.label = "hub_contact_900s_stays", .hub_age = 900, .ips = V{}, .keepalive_set = 0,
                 .endpoint_set = kEp},
        PeerCase{.label = "hub_contact_901s_removed", .hub_age = 901, .on_device = true, .handshake_age = 10,
                 .device_ips = {"10.8.0.2/32"}, .outcome = PeerCase::kNotWanted,
                 .log = "Filtering inactive peer office (last sync: 15m1s ago)"},
        PeerCase{.label = "no_hub_contact_filtered", .outcome = PeerCase::kNotWanted,
                 .log = "Filtering peer office (no ConnectedHub timestamp)"},
        PeerCase{.label = "no_hub_contact_name_with_hub_kept", .name = "EU-Hub-2", .ips = V{}, .keepalive_set = 0,
                 .endpoint_set = kEp},
        // Direct: a fresh handshake keeps richer lists, else the base list.
        PeerCase{.label = "direct_preserves_more_ips", .hub_age = 10, .on_device = true, .handshake_age = 170,
                 .device_ips = {"10.8.0.2/32", "192.0.2.0/24", "192.0.2.9/32"}, .device_keepalive = 25,
                 .device_endpoint = kEp, .outcome = PeerCase::kUnchanged,
                 .log = "preserving peer office AllowedIPs (has 3 IPs, base 1)"},
        PeerCase{.label = "direct_sets_base_with_vdevs", .hub_age = 10, .with_vdev = true, .on_device = true,
                 .handshake_age = 100, .device_ips = {"10.8.0.2/32"}, .device_keepalive = 25,
                 .device_endpoint = kEp, .ips = V{"10.8.0.2/32", "10.8.1.5/32"}, .keepalive_set = 25, .endpoint_set = kEp,
                 .log = "WGConfigUpdate: peer office direct (handshake 1m40s ago)"},
        PeerCase{.label = "direct_relay_host_adds_network", .hub_age = 10, .relay_host = true, .on_device = true,
                 .handshake_age = 5, .device_ips = {"10.8.0.2/32"}, .device_keepalive = 25, .device_endpoint = kEp,
                 .ips = V{"10.8.0.2/32", "10.8.0.0/18"}, .keepalive_set = 25},
        PeerCase{.label = "stale_handshake_relayed_goes_empty", .hub_age = 10, .method = ConnectionState::Relayed,
                 .on_device = true, .handshake_age = 181, .device_ips = {"10.8.0.2/32"}, .device_keepalive = 25,
                 .device_endpoint = "198.51.100.9:1000", .ips = V{}, .keepalive_set = 0, .endpoint_set = kEp,
                 .log = "WGConfigUpdate: peer office relay (no handshake)"},
        // Awaiting the first handshake: whatever the state.
        PeerCase{.label = "awaiting_first_handshake_keeps_list", .hub_age = 10, .method = ConnectionState::Dead,
                 .on_device = true, .device_ips = {"10.8.0.2/32"}, .device_keepalive = 25, .device_endpoint = kEp,
                 .outcome = PeerCase::kUnchanged, .log = "awaiting first handshake, preserving AllowedIPs"},
        // Reachable by the stored state.
        PeerCase{.label = "reachable_direct", .hub_age = 10, .method = ConnectionState::Direct,
                 .ips = V{"10.8.0.2/32"}, .keepalive_set = 25, .endpoint_set = kEp,
                 .log = "WGConfigUpdate: peer office reachable (Direct), setting base AllowedIPs"},
        PeerCase{.label = "reachable_local", .hub_age = 10, .method = ConnectionState::Local,
                 .ips = V{"10.8.0.2/32"}, .keepalive_set = 25, .endpoint_set = kEp},
        PeerCase{.label = "reachable_rhost_relay_adds_network", .hub_age = 10, .relay_host = true,
                 .method = ConnectionState::RHost, .ips = V{"10.8.0.2/32", "10.8.0.0/18"}, .keepalive_set = 25,
                 .endpoint_set = kEp},
        PeerCase{.label = "unknown_state_goes_empty", .hub_age = 10, .method = ConnectionState::Unknown, .ips = V{},
                 .keepalive_set = 0, .endpoint_set = kEp},
        // A relay host the connection check found gone gives up the network,
        // however fresh its last handshake; one that never had it is left.
        PeerCase{.label = "dead_relay_host_keeps_own_address_only", .hub_age = 10, .relay_host = true,
                 .method = ConnectionState::Dead, .on_device = true, .handshake_age = 20,
                 .device_ips = {"10.8.0.2/32", "10.8.0.0/18"}, .device_keepalive = 25, .device_endpoint = kEp,
                 .ips = V{"10.8.0.2/32"}, .keepalive_set = 25,
                 .log = "WGConfigUpdate: relay host office is not answering, /32 only"},
        PeerCase{.label = "dead_relay_host_already_narrowed", .hub_age = 10, .relay_host = true,
                 .method = ConnectionState::Dead, .on_device = true, .handshake_age = 20,
                 .device_ips = {"10.8.0.2/32"}, .device_keepalive = 25, .device_endpoint = kEp,
                 .outcome = PeerCase::kUnchanged},
        // Another relay host carries the network: this one keeps its own
        // address (and the one chosen gets it as before).
        PeerCase{.label = "standby_relay_host_not_given_the_network", .hub_age = 10, .relay_host = true,
                 .method = ConnectionState::RHost, .active_relay = "n9", .on_device = true, .handshake_age = 20,
                 .device_ips = {"10.8.0.2/32"}, .device_keepalive = 25, .device_endpoint = kEp,
                 .outcome = PeerCase::kUnchanged},
        PeerCase{.label = "chosen_relay_host_given_the_network", .hub_age = 10, .relay_host = true,
                 .method = ConnectionState::RHost, .active_relay = "n1", .on_device = true, .handshake_age = 20,
                 .device_ips = {"10.8.0.2/32"}, .device_keepalive = 25, .device_endpoint = kEp,
                 .ips = V{"10.8.0.2/32", "10.8.0.0/18"}, .keepalive_set = 25},
        // A relay host without handshake or state carries the network.
        PeerCase{.label = "relay_host_no_handshake", .hub_age = 10, .relay_host = true,
                 .ips = V{"10.8.0.2/32", "10.8.0.0/18"}, .keepalive_set = 25, .endpoint_set = kEp,
                 .log = "WGConfigUpdate: relay host office, setting /32+/18 (no handshake)"},
        // A relay host with no endpoint anything can reach never takes the
        // network from the hub.
        PeerCase{.label = "relay_host_without_endpoint_keeps_own_address", .hub_age = 10, .endpoint = "",
                 .relay_host = true, .ips = V{"10.8.0.2/32"}, .keepalive_set = 25},
        // This node is a relay host: every peer gets its base list.
        PeerCase{.label = "self_relay_online", .hub_age = 100, .self_relay = true, .keepalive = "15",
                 .ips = V{"10.8.0.2/32"}, .keepalive_set = 15, .endpoint_set = kEp,
                 .log = "WGConfigUpdate: relay host, /32 for office"},
        PeerCase{.label = "self_relay_offline_silent", .hub_age = 400, .relay_host = true, .self_relay = true,
                 .ips = V{"10.8.0.2/32"}, .keepalive_set = 0, .endpoint_set = kEp},
        // The rules apply in order: the first that matches wins.
        PeerCase{.label = "fresh_handshake_beats_relayed_state", .hub_age = 10, .method = ConnectionState::Relayed,
                 .on_device = true, .handshake_age = 30, .device_keepalive = 0, .device_endpoint = kEp,
                 .ips = V{"10.8.0.2/32"}, .keepalive_set = 25},
        PeerCase{.label = "awaiting_beats_reachable_state", .hub_age = 10, .method = ConnectionState::Direct,
                 .on_device = true, .device_ips = {"10.8.0.2/32", "192.0.2.0/24"}, .device_keepalive = 25,
                 .device_endpoint = kEp, .outcome = PeerCase::kUnchanged},
        PeerCase{.label = "self_relay_beats_awaiting", .hub_age = 10, .self_relay = true, .on_device = true,
                 .device_ips = {"10.8.0.2/32", "192.0.2.0/24"}, .device_keepalive = 25, .device_endpoint = kEp,
                 .ips = V{"10.8.0.2/32"}, .keepalive_set = 25, .endpoint_set = kEp},
        PeerCase{.label = "empty_device_list_without_handshake_is_not_awaiting", .hub_age = 10,
                 .method = ConnectionState::Local, .on_device = true, .device_keepalive = 0, .device_endpoint = kEp,
                 .ips = V{"10.8.0.2/32"}, .keepalive_set = 25, .endpoint_set = kEp},
        // Endpoints.
        PeerCase{.label = "public_endpoint_kept_at_90s", .hub_age = 10, .on_device = true, .handshake_age = 90,
                 .device_ips = {"10.8.0.2/32"}, .device_keepalive = 25, .device_endpoint = "198.51.100.50:6000",
                 .outcome = PeerCase::kUnchanged},
        PeerCase{.label = "endpoint_set_without_handshake", .hub_age = 10, .method = ConnectionState::Direct,
                 .on_device = true, .device_ips = {}, .device_keepalive = 25, .device_endpoint = "198.51.100.50:6000",
                 .ips = V{"10.8.0.2/32"}, .keepalive_set = 25, .endpoint_set = kEp},
        PeerCase{.label = "proxy_endpoint_always", .hub_age = 10, .endpoint = "127.0.0.128:40001", .on_device = true,
                 .handshake_age = 60, .device_ips = {"10.8.0.2/32"}, .device_keepalive = 25,
                 .device_endpoint = "127.0.0.128:40000", .ips = V{"10.8.0.2/32"},
                 .keepalive_set = 25, .endpoint_set = "127.0.0.128:40001"},
        PeerCase{.label = "public_endpoint_kept_while_fresh", .hub_age = 10, .on_device = true, .handshake_age = 60,
                 .device_ips = {"10.8.0.2/32"}, .device_keepalive = 25, .device_endpoint = "198.51.100.50:6000",
                 .outcome = PeerCase::kUnchanged},
        PeerCase{.label = "public_endpoint_after_90s", .hub_age = 10, .on_device = true, .handshake_age = 91,
                 .device_ips = {"10.8.0.2/32"}, .device_keepalive = 25, .device_endpoint = "198.51.100.50:6000",
                 .ips = V{"10.8.0.2/32"}, .keepalive_set = 25, .endpoint_set = kEp},
        PeerCase{.label = "unresolved_endpoint_left_alone", .hub_age = 10, .endpoint = "peer.invalid:51820",
                 .method = ConnectionState::Direct, .ips = V{"10.8.0.2/32"}, .keepalive_set = 25},
        // Keepalive texts.
        PeerCase{.label = "keepalive_not_a_number_is_25", .hub_age = 10, .keepalive = "abc",
                 .method = ConnectionState::Direct, .ips = V{"10.8.0.2/32"}, .keepalive_set = 25,
                 .endpoint_set = kEp},
        PeerCase{.label = "keepalive_out_of_range_is_25", .hub_age = 10, .keepalive = "70000",
                 .method = ConnectionState::Direct, .ips = V{"10.8.0.2/32"}, .keepalive_set = 25,
                 .endpoint_set = kEp},
        PeerCase{.label = "keepalive_zero_left_alone", .hub_age = 10, .keepalive = "0",
                 .method = ConnectionState::Direct, .ips = V{"10.8.0.2/32"}, .endpoint_set = kEp},
        PeerCase{.label = "keepalive_empty_left_alone", .hub_age = 10, .keepalive = "",
                 .method = ConnectionState::Direct, .ips = V{"10.8.0.2/32"}, .endpoint_set = kEp},
        // A device peer that already matches is not written.
        PeerCase{.label = "matching_peer_dropped", .hub_age = 10, .method = ConnectionState::Direct,
                 .on_device = true, .handshake_age = 30, .device_ips = {"10.8.0.2/32"}, .device_keepalive = 25,
                 .device_endpoint = kEp, .outcome = PeerCase::kUnchanged,
                 .log = "WGConfigUpdate: peer office unchanged, skipping set_peer"}),
    [](const ::testing::TestParamInfo<PeerCase>& info) { return info.param.label; });

// Puts three hubs side by side: one new, one richer on the device than its base list, and one
// without an endpoint. Planning again with this node as a relay host then shows that the preserved
// list is given up.
TEST_F(PlanTest, HubRules) {
  models::Config cfg = BaseConfig();
  cfg.Wireguard.Servers->push_back(models::Peer{.Name = "hub-a", .PublicKey = K(10).Base64(),
                                                .SecureIP = "10.8.0.1", .Endpoint = "198.51.100.1:51820"});
  cfg.Wireguard.Servers->push_back(models::Peer{.Name = "hub-b", .PublicKey = K(11).Base64(),
                                                .SecureIP = "10.8.0.3", .Endpoint = "198.51.100.3:51820"});
  // Without an endpoint the hub is skipped, and because the device holds its key, that turns into
  // a removal.
  cfg.Wireguard.Servers->push_back(models::Peer{.Name = "hub-c", .PublicKey = K(12).Base64(), .SecureIP = "10.8.0.4"});
  // Only hub-b and hub-c are added to the device below, so hub-a must come out as a new peer.
  Device dev = BaseDevice();
  // hub-b holds more than its base list (routes added by the connection code).
  dev.peers.push_back(DevicePeer{.public_key = K(11), .endpoint = *AddrPort::Parse("198.51.100.3:51820"),
                                 .persistent_keepalive = seconds(25),
                                 .allowed_ips = {P("10.8.0.3/32"), P("10.8.0.0/18")}});
  // hub-c has no endpoint any more and goes.
  dev.peers.push_back(DevicePeer{.public_key = K(12)});
  ResolvedEndpoints eps{{"198.51.100.1:51820", *AddrPort::Parse("198.51.100.1:51820")},
                        {"198.51.100.3:51820", *AddrPort::Parse("198.51.100.3:51820")}};

  auto plan = wireguard::PlanDeviceWrite(cfg, dev, {}, eps, kNow);
  ASSERT_TRUE(plan) << plan.error().text();
  ASSERT_EQ(plan->write.peers.size(), 2u);  // hub-a new, hub-c removed; hub-b unchanged
  const PeerConfig& a = plan->write.peers[0];
  EXPECT_EQ(a.public_key, K(10));
  EXPECT_FALSE(a.update_only);
  // Hubs get the default of 25 s; their records here set no keepalive of their own.
  EXPECT_EQ(a.persistent_keepalive, seconds(25));
  EXPECT_EQ(a.endpoint->String(), "198.51.100.1:51820");
  EXPECT_EQ(Texts(a.allowed_ips), V{"10.8.0.1/32"});
  // Removals follow the wanted peers, so with hub-b dropped as unchanged, hub-c lands at index 1.
  EXPECT_TRUE(plan->write.peers[1].remove);
  EXPECT_EQ(plan->write.peers[1].public_key, K(12));
  // The device list holds the /32 and the /18, two against a base of one, so Plan leaves it alone.
  EXPECT_TRUE(Logged("preserving hub AllowedIPs (2 IPs)"));
  EXPECT_TRUE(Logged("skipping hub hub-c - no endpoint"));
  // The device already has the configured private key, so the write must not set it again.
  EXPECT_FALSE(plan->write.private_key.has_value());

  // On a relay host the hub's list is replaced whatever the device holds.
  cfg.Wireguard.Self = models::Self{.RelayHost = true};
  // The assignment replaces the plan that a refers into, so a must not be read from here on.
  plan = wireguard::PlanDeviceWrite(cfg, dev, {}, eps, kNow);
  ASSERT_TRUE(plan);
  const PeerConfig* b = EntryFor(*plan, K(11));
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(b->update_only);
  // The list shrinks from two prefixes to the hub's own /32: a relay host has to keep the network
  // for itself to route, so the length comparison is bypassed.
  EXPECT_EQ(Texts(b->allowed_ips), V{"10.8.0.3/32"});
}

// Three kinds of bad key have different reach: a bad private key or hub key fails the whole plan,
// a bad peer key costs just that peer.
TEST_F(PlanTest, KeyErrors) {
  models::Config cfg = BaseConfig();
  cfg.Wireguard.PrivateKey = "not-a-key";
  auto plan = wireguard::PlanDeviceWrite(cfg, BaseDevice(), {}, {}, kNow);
  ASSERT_FALSE(plan);
  EXPECT_TRUE(plan.error().text().starts_with("error parsing private key: ")) << plan.error().text();
  // The message must not echo the configured text, since it may hold most of a real private key.
  EXPECT_EQ(plan.error().text().find("not-a-key"), std::string::npos);

  cfg = BaseConfig();
  // The endpoint is needed for the test to work: a hub without one is skipped before its key is
  // parsed, and no error would appear.
  cfg.Wireguard.Servers->push_back(models::Peer{.Name = "hub", .PublicKey = "bad", .Endpoint = "198.51.100.1:1"});
  plan = wireguard::PlanDeviceWrite(cfg, BaseDevice(), {}, {}, kNow);
  ASSERT_FALSE(plan);
  EXPECT_TRUE(plan.error().text().starts_with("error parsing public key: ")) << plan.error().text();

  // A bad peer key skips that peer only.
  cfg = BaseConfig();
  // Hub contact at kNow gets both peers past the activity filter; without it the bad one would be
  // dropped there and its key never parsed.
  cfg.Wireguard.Peers->push_back(models::Peer{.Name = "bad", .PublicKey = "bad", .ConnectedHub = kNow});
  cfg.Wireguard.Peers->push_back(models::Peer{.NodeID = "n2", .Name = "good", .PublicKey = K(2).Base64(),
                                              .SecureIP = "10.8.0.9", .ConnectedHub = kNow});
  plan = wireguard::PlanDeviceWrite(cfg, BaseDevice(), {}, {}, kNow);
  ASSERT_TRUE(plan) << plan.error().text();
  // The good peer has no state, handshake or endpoint, so its list is empty. It is written all the
  // same, because the device does not hold it yet.
  ASSERT_EQ(plan->write.peers.size(), 1u);
  EXPECT_EQ(plan->write.peers[0].public_key, K(2));
  EXPECT_TRUE(Logged("error parsing public key for peer bad"));
}

// Covers the write outside the peer rules: nothing to do, a key change alone, and device peers
// that no record names.
TEST_F(PlanTest, PrivateKeyAndRemovals) {
  models::Config cfg = BaseConfig();
  Device dev = BaseDevice();
  auto plan = wireguard::PlanDeviceWrite(cfg, dev, {}, {}, kNow);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->empty());

  // A new private key alone is one write that sets only the key.
  Key fresh = Key::GeneratePrivate();
  cfg.Wireguard.PrivateKey = fresh.Base64();
  plan = wireguard::PlanDeviceWrite(cfg, dev, {}, {}, kNow);
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->empty());
  EXPECT_EQ(plan->write.private_key, fresh);
  EXPECT_TRUE(plan->write.peers.empty());
  // A key change must leave the listen port and the peer list out of the write, so running
  // sessions are not disturbed by extra settings.
  EXPECT_FALSE(plan->write.listen_port.has_value());
  EXPECT_FALSE(plan->write.replace_peers);

  // Peers added by hand are removed; order is hubs, peers, removals.
  cfg = BaseConfig();
  // No endpoints are passed as resolved, yet the hub is still planned: Plan skips a hub for an
  // empty endpoint text, not for one that failed to resolve.
  cfg.Wireguard.Servers->push_back(models::Peer{.Name = "hub", .PublicKey = K(10).Base64(), .SecureIP = "10.8.0.1",
                                                .Endpoint = "198.51.100.1:51820"});
  cfg.Wireguard.Peers->push_back(models::Peer{.NodeID = "n2", .Name = "p", .PublicKey = K(2).Base64(),
                                              .SecureIP = "10.8.0.9", .ConnectedHub = kNow});
  // No record uses key 77, which makes this the peer the plan has to remove.
  dev.peers.push_back(DevicePeer{.public_key = K(77)});
  plan = wireguard::PlanDeviceWrite(cfg, dev, {}, {}, kNow);
  ASSERT_TRUE(plan);
  // One hub, one mesh peer and one removal, checked by position below because the order is part of
  // the contract.
  ASSERT_EQ(plan->write.peers.size(), 3u);
  EXPECT_EQ(plan->write.peers[0].public_key, K(10));
  EXPECT_EQ(plan->write.peers[1].public_key, K(2));
  EXPECT_EQ(plan->write.peers[2].public_key, K(77));
  EXPECT_TRUE(plan->write.peers[2].remove);
  EXPECT_EQ(plan->removals, 1u);
}

// The virtual device repeats the peer's own address. BaseNetworks folds the two into one prefix,
// which equals the device's list; a list of two would differ on every pass and force a write each
// time.
TEST_F(PlanTest, RepeatedVirtualDeviceAddressDoesNotForceRewrites) {
  models::Config cfg = BaseConfig();
  cfg.Wireguard.Peers->push_back(models::Peer{
      .NodeID = "n1", .Name = "p", .PublicKey = K(1).Base64(), .SecureIP = "10.8.0.2", .PersistentKeepalive = "25",
      .ConnectedHub = kNow, .VirtualDevices = std::vector<models::PeerVDev>{{.SecureIP = "10.8.0.2"}}});
  Device dev = BaseDevice();
  // The 5 s handshake takes the direct rule, where one base prefix against one on the device plans
  // a replacement, and the write drops it as equal.
  dev.peers.push_back(DevicePeer{.public_key = K(1), .persistent_keepalive = seconds(25),
                                 .last_handshake = kNow.Add(-seconds(5)), .allowed_ips = {P("10.8.0.2/32")}});
  auto plan = wireguard::PlanDeviceWrite(cfg, dev, {}, {}, kNow);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->empty());
}

// A device view of a fixed set of keys, for the peer set alone.
class FixedDevice : public DeviceView {
 public:
  // Looked up by the public key text exactly as the configuration spells it. The list must not
  // change while a plan runs, because Find hands out pointers into it.
  std::vector<std::pair<std::string, DevicePeerView>> peers;
  // The handle is the position of the text in asked, so the first key gets 0 and the next 1.
  // Asking again for the same key gives a new handle that finds the same peer. Any text but an
  // empty one is accepted, so key errors are not tested here.
  Result<size_t> Key(std::string_view public_key) override {
    if (public_key.empty()) return Fail("empty key");
    asked.emplace_back(public_key);
    return asked.size() - 1;
  }
  // Takes a handle that Key of this same object returned; another object's handle would index the
  // wrong list. Keys missing from peers give null, which Plan reads as not on the device.
  const DevicePeerView* Find(size_t handle) const override {
    for (const auto& [key, view] : peers) {
      if (key == asked[handle]) return &view;
    }
    return nullptr;
  }
  std::vector<std::string> asked;
};

// The proxy's ports as an input: a listed record with a port gets its
// loopback endpoint, whatever its handshake; a listed one without a port
// gets none; an unlisted one (or no ports at all) its record's endpoint by
// the usual rules. Hubs and mesh peers alike.
TEST(PeerSetProxyTest, EndpointThroughTheProxysPorts) {
  const std::string kHubEp = "198.51.100.1:51820";
  models::Config cfg = BaseConfig();
  cfg.Wireguard.Servers->push_back(
      models::Peer{.Name = "hub", .PublicKey = K(9).Base64(), .SecureIP = "10.8.0.1", .Endpoint = kHubEp});
  cfg.Wireguard.Peers->push_back(models::Peer{.NodeID = "n1", .Name = "office", .PublicKey = K(1).Base64(),
                                              .SecureIP = "10.8.0.2", .Endpoint = kEp, .ConnectedHub = kNow});
  const ResolvedEndpoints eps{{kEp, *AddrPort::Parse(kEp)}, {kHubEp, *AddrPort::Parse(kHubEp)}};
  // Direct gives the mesh peer its /32 whether or not it is on the device, so the allowed IPs stay
  // the same across the cases and just the endpoint varies.
  const PeerStates states{{"n1", ConnectionState::Direct}};
  struct Case {
    std::string label;
    std::optional<ProxyPorts> proxy;   // none: no ports given
    std::optional<int> handshake_age;  // none: neither is on the device
    // No value here means that Plan leaves the endpoint unset, not that the device has none.
    std::optional<std::string> hub_endpoint;
    std::optional<std::string> endpoint;
  };
  const ProxyView kRegistered{.running = true, .port = 40001};
  // Running with the port left at its default is how a refused record looks; DeviceEndpoint then
  // gives no text that parses as an address.
  const ProxyView kRefused{.running = true};
  const std::string kHubKey = K(9).Base64();
  const std::string kKey = K(1).Base64();
  // The cases with a 10 s handshake set hubs and mesh peers apart: the hub's endpoint is planned
  // whatever the handshake, while the mesh peer's public one is withheld and just a loopback one
  // gets through.
  const std::vector<Case> cases = {
      {"no_ports_take_the_records", std::nullopt, std::nullopt, kHubEp, kEp},
      {"unlisted_records_keep_theirs", ProxyPorts{}, std::nullopt, kHubEp, kEp},
      {"listed_not_running_keep_theirs", ProxyPorts{.by_key = {{kHubKey, {}}, {kKey, {}}}}, std::nullopt, kHubEp,
       kEp},
      {"registered_get_their_loopback_ports",
       ProxyPorts{.by_key = {{kHubKey, {.running = true, .port = 40000}}, {kKey, kRegistered}}}, std::nullopt,
       "127.0.0.128:40000", "127.0.0.128:40001"},
      {"loopback_port_even_with_a_fresh_handshake", ProxyPorts{.by_key = {{kKey, kRegistered}}}, 10, kHubEp,
       "127.0.0.128:40001"},
      {"record_endpoint_kept_off_while_the_handshake_is_fresh", ProxyPorts{}, 10, kHubEp, std::nullopt},
      {"refused_get_none", ProxyPorts{.by_key = {{kHubKey, kRefused}, {kKey, kRefused}}}, std::nullopt,
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new device for each case starts the handles at zero and drops the peers of the case
    // before.
    FixedDevice dev;
    if (c.handshake_age) {
      const Time shook = kNow.Add(-seconds(*c.handshake_age));
      // A length of 1 equals the base list, so neither peer counts as holding a richer list and
      // both lists are replaced.
      dev.peers.push_back({kHubKey, {.last_handshake = shook, .allowed_ips = 1}});
      dev.peers.push_back({kKey, {.last_handshake = shook, .allowed_ips = 1}});
    }
    PeerSetInput in{.cfg = cfg, .states = states, .endpoints = eps, .now = kNow};
    // Points into the case list, which outlives the call; leaving it null is the input for no
    // proxy at all.
    if (c.proxy) in.proxy = &*c.proxy;
    auto set = Plan(in, dev);
    ASSERT_TRUE(set) << c.label;
    // Plan returns an entry for both records even if nothing would change, so the size holds with
    // and without handshakes.
    ASSERT_EQ(set->size(), 2u) << c.label;
    // Index 0 is the hub and index 1 the mesh peer, because Plan puts hubs first.
    for (size_t i = 0; i < 2; ++i) {
      const DesiredPeer& got = (*set)[i];
      const auto& want = i == 0 ? c.hub_endpoint : c.endpoint;
      EXPECT_EQ(got.peer->Name, i == 0 ? "hub" : "office") << c.label;
      EXPECT_EQ(got.on_device, c.handshake_age.has_value()) << c.label;
      if (want) {
        ASSERT_TRUE(got.endpoint.has_value()) << c.label << " " << got.peer->Name;
        EXPECT_EQ(got.endpoint->String(), *want) << c.label << " " << got.peer->Name;
      } else {
        EXPECT_FALSE(got.endpoint.has_value()) << c.label << " " << got.peer->Name;
      }
    }
    // With no device peer the Direct state gives the /32, and with a 10 s handshake the direct
    // rule does; the proxy ports must not influence either.
    EXPECT_EQ(Texts((*set)[1].allowed_ips), V{"10.8.0.2/32"}) << c.label;
  }
}

// The ports over a configuration that keeps the real endpoints plan the
// same device peers as the loopback endpoints written into the records
// (DeviceEndpoint of each record's view), looked up as the device write
// looks up endpoint texts: every endpoint, allowed-IPs list and keepalive.
TEST(PeerSetProxyTest, PortsPlanWhatLoopbackRecordsPlan) {
  models::Config real = BaseConfig();
  real.Wireguard.Servers->push_back(models::Peer{.Name = "hub", .PublicKey = K(9).Base64(), .SecureIP = "10.8.0.1",
                                                 .Endpoint = "198.51.100.1:51820"});
  // This hub is left out of the ports, so it keeps its real endpoint in both plans and covers the
  // unlisted hub case.
  real.Wireguard.Servers->push_back(models::Peer{.Name = "hub2", .PublicKey = K(8).Base64(), .SecureIP = "10.8.0.9",
                                                 .Endpoint = "198.51.100.9:51820"});
  struct Record {
    const char* name;
    int key;
    std::optional<ProxyView> view;  // none: not listed
    ConnectionState state;
    std::optional<int> handshake_age;
  };
  // Combines the three proxy views with states and handshakes that lead to different rules. At 300
  // s "refused_relayed" is old and relayed, so it gets an empty list and keepalive 0, while
  // "offline_fresh" at 30 s has its real endpoint withheld and keeps a /32.
  const std::vector<Record> records = {
      {"registered", 1, ProxyView{.running = true, .port = 40001}, ConnectionState::Direct, std::nullopt},
      {"registered_fresh", 2, ProxyView{.running = true, .port = 40002}, ConnectionState::Direct, 20},
      {"refused", 3, ProxyView{.running = true}, ConnectionState::Direct, std::nullopt},
      {"refused_relayed", 4, ProxyView{.running = true}, ConnectionState::Relayed, 300},
      {"offline", 5, std::nullopt, ConnectionState::Dead, std::nullopt},
      {"offline_fresh", 6, std::nullopt, ConnectionState::Local, 30},
  };
  ProxyPorts ports{.by_key = {{K(9).Base64(), {.running = true, .port = 40009}}}};
  PeerStates states;
  std::vector<std::pair<std::string, DevicePeerView>> device;
  for (const auto& r : records) {
    const std::string key = K(r.key).Base64();
    real.Wireguard.Peers->push_back(models::Peer{.NodeID = r.name, .Name = r.name, .PublicKey = key,
                                                 .SecureIP = fmt::format("10.8.0.{}", 10 + r.key),
                                                 .Endpoint = fmt::format("198.51.100.{}:51820", 10 + r.key),
                                                 .PersistentKeepalive = "25", .ConnectedHub = kNow});
    // Records without a view stay out of the map, since an entry with a default view would be
    // another input.
    if (r.view) ports.by_key[key] = *r.view;
    states[r.name] = r.state;
    if (r.handshake_age) {
      // A record without a handshake age is not on the device at all, rather than there without a
      // handshake.
      device.push_back({key, {.last_handshake = kNow.Add(-seconds(*r.handshake_age)), .allowed_ips = 1}});
    }
  }
  // Copied after the last record was added, so the two configurations differ in nothing but the
  // endpoint texts.
  models::Config rewritten = real;
  for (auto* list : {&*rewritten.Wireguard.Servers, &*rewritten.Wireguard.Peers}) {
    // A refused record ends up with a text that does not parse, so it is missing from the lookups
    // and Plan finds no endpoint for it.
    for (auto& p : *list) p.Endpoint = DeviceEndpoint(p.Endpoint, ports.Of(p));
  }
  // Keeps the texts that are literal addresses and leaves out the rest, which Plan then treats as
  // unresolved.
  auto lookups = [](const models::Config& c) {
    ResolvedEndpoints out;
    for (const auto* list : {&*c.Wireguard.Servers, &*c.Wireguard.Peers}) {
      for (const auto& p : *list) {
        if (auto ap = AddrPort::Parse(p.Endpoint)) out.emplace(p.Endpoint, *ap);
      }
    }
    return out;
  };
  // Plan also filters allowed IPs against these addresses. The two maps hold different ones, real
  // and loopback, and the resulting lists must still agree.
  const ResolvedEndpoints real_eps = lookups(real);
  const ResolvedEndpoints rewritten_eps = lookups(rewritten);

  // Two devices with equal content, because Key records what it was asked and the handles of one
  // plan must not mix with those of the other.
  FixedDevice dev_a, dev_b;
  dev_a.peers = dev_b.peers = device;
  auto from_ports = Plan(
      {.cfg = real, .states = states, .endpoints = real_eps, .now = kNow, .proxy = &ports}, dev_a);
  auto from_records =
      Plan({.cfg = rewritten, .states = states, .endpoints = rewritten_eps, .now = kNow}, dev_b);
  ASSERT_TRUE(from_ports && from_records);
  ASSERT_EQ(from_ports->size(), from_records->size());
  // Two hubs and six records make eight entries. Hub contact at kNow means that none is filtered,
  // so the comparison below covers them all.
  ASSERT_EQ(from_ports->size(), 2 + records.size());
  size_t loopback = 0;
  for (size_t i = 0; i < from_ports->size(); ++i) {
    const DesiredPeer& a = (*from_ports)[i];
    const DesiredPeer& b = (*from_records)[i];
    // Names the record in any failure below, since the loop index alone would not tell which view
    // and state it had.
    SCOPED_TRACE(a.peer->Name);
    EXPECT_EQ(a.peer->Name, b.peer->Name);
    EXPECT_EQ(a.hub, b.hub);
    EXPECT_EQ(a.on_device, b.on_device);
    EXPECT_EQ(a.endpoint, b.endpoint);
    EXPECT_EQ(a.keepalive, b.keepalive);
    EXPECT_EQ(a.replace_allowed_ips, b.replace_allowed_ips);
    EXPECT_EQ(Texts(a.allowed_ips), Texts(b.allowed_ips));
    // Counted so that the comparison cannot pass merely because both plans left the loopback
    // endpoints out.
    if (a.endpoint && a.endpoint->addr().IsLoopback()) ++loopback;
  }
  // The hub and the two registered peers go through the proxy.
  EXPECT_EQ(loopback, 3u);
}

// The device endpoint of a mesh peer comes from its facts through
// PeerEndpoint, the same rule the proxy's candidates use; the record keeps
// the answer's endpoint throughout.
TEST(PeerSetTest, EndpointFromTheFacts) {
  const std::string kAnswer = "198.51.100.5:51820";
  const std::string kPublic = "203.0.113.7:51820";
  const std::string kLan = "192.168.1.7:51820";
  const std::string kLearned = "198.51.100.99:40404";
  models::Config cfg = BaseConfig();
  // The three endpoints differ, so the one planned shows which field PeerEndpoint chose.
  cfg.Wireguard.Peers->push_back(models::Peer{.NodeID = "n1", .Name = "office", .PublicKey = K(1).Base64(),
                                              .SecureIP = "10.8.0.2", .LocalEndpoint = kLan,
                                              .PublicEndpoint = kPublic, .Endpoint = kAnswer,
                                              .ConnectedHub = kNow});
  ResolvedEndpoints eps;
  // Every candidate resolves, so a wrong result points to the choice of endpoint and not to a
  // failed lookup.
  for (const auto& t : {kAnswer, kPublic, kLan, kLearned}) eps.emplace(t, *AddrPort::Parse(t));
  auto learned = [&](ConnectionState st, const std::string& over) {
    PeerFacts f(st);
    f.learned_endpoint = kLearned;
    f.learned_over = over;
    return f;
  };
  struct Case {
    const char* label;
    std::optional<PeerFacts> facts;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no record: the answer's", std::nullopt, kAnswer},
      {"direct: the public endpoint", PeerFacts(ConnectionState::Direct), kPublic},
      {"local: the LAN endpoint", PeerFacts(ConnectionState::Local), kLan},
      {"relayed: the answer's", PeerFacts(ConnectionState::Relayed), kAnswer},
      {"relayed, signalled over this answer", learned(ConnectionState::Relayed, kAnswer), kLearned},
      {"relayed, signalled over an earlier answer", learned(ConnectionState::Relayed, "198.51.100.4:1"), kAnswer},
      {"direct wins over a signalled one", learned(ConnectionState::Direct, kAnswer), kPublic},
  };
  for (const auto& c : cases) {
    PeerStates states;
    // No facts means no entry in the map, which Plan passes on as null rather than as some default
    // state.
    if (c.facts) states.emplace("n1", *c.facts);
    // An empty device means no handshake, so Plan never withholds the endpoint and each case can
    // expect one.
    FixedDevice dev;
    PeerSetInput in{.cfg = cfg, .states = states, .endpoints = eps, .now = kNow};
    auto set = Plan(in, dev);
    ASSERT_TRUE(set) << c.label;
    ASSERT_EQ(set->size(), 1u) << c.label;
    ASSERT_TRUE((*set)[0].endpoint.has_value()) << c.label;
    EXPECT_EQ((*set)[0].endpoint->String(), c.want) << c.label;
  }
}

TEST(PeerSetTest, BaseNetworksOnceEach) {
  // The virtual devices cover four situations: a new address, none, a repeat of the peer's own and
  // a text that does not parse. Just the first adds a prefix.
  models::Peer p{.SecureIP = "10.8.0.2",
                 .VirtualDevices = std::vector<models::PeerVDev>{{.SecureIP = "10.8.1.5"}, {.SecureIP = ""},
                                                                 {.SecureIP = "10.8.0.2"}, {.SecureIP = "bad"}}};
  // The extra parentheses are needed because the preprocessor would otherwise split the braced
  // list at its comma into two macro arguments.
  EXPECT_EQ(Texts(BaseNetworks(p)), (V{"10.8.0.2/32", "10.8.1.5/32"}));
}

TEST(KeepaliveTextTest, WholeSecondsInRange) {
  EXPECT_EQ(ParseKeepaliveSeconds("0"), 0);
  EXPECT_EQ(ParseKeepaliveSeconds("25"), 25);
  EXPECT_EQ(ParseKeepaliveSeconds("65535"), 65535);
  // Different checks turn these away: the length for "" and "999999", the range for "65536" and
  // "-1", the parse itself for "+5", "x" and " 25", and the end position for "2.5" and "25s",
  // where a leading number was read but text remains.
  for (const char* bad : {"", "65536", "-1", "+5", "2.5", "x", "25s", " 25", "999999"}) {
    EXPECT_FALSE(ParseKeepaliveSeconds(bad).has_value()) << bad;
  }
}

// The classes the rules read the clock through, at their limits.
TEST(ClockClassesTest, HandshakeAndContactAges) {
  struct Case {
    std::optional<int> handshake_age;  // seconds before kNow; none: no handshake
    HandshakeAge want;
  };
  // The -30 entry is a handshake 30 s after kNow, as a clock set back would give; its negative age
  // must land in the fresh class and not count as missing.
  const std::vector<Case> handshakes = {
      {std::nullopt, HandshakeAge::kNone}, {-30, HandshakeAge::kFresh}, {0, HandshakeAge::kFresh},
      {90, HandshakeAge::kFresh},          {91, HandshakeAge::kRecent},  {180, HandshakeAge::kRecent},
      {181, HandshakeAge::kOld},           {100000, HandshakeAge::kOld},
  };
  for (const auto& c : handshakes) {
    // Time() is the zero time, which has to be recognised before the subtraction, or it would look
    // like a very old handshake instead of none.
    const Time at = c.handshake_age ? kNow.Add(-seconds(*c.handshake_age)) : Time();
    EXPECT_EQ(AgeOfHandshake(at, kNow), c.want) << (c.handshake_age ? *c.handshake_age : -1);
  }
  struct Contact {
    std::optional<int> age;  // seconds before kNow; none: never
    ContactAge want;
  };
  // The online limit lies at 300 s and the inactive limit at 900 s. From 301 to 900 s a peer is
  // offline but stays on the device, where a relay host turns its keepalive off; from 901 s Plan
  // leaves it out. Without any contact it is neither inactive nor offline.
  const std::vector<Contact> contacts = {
      {std::nullopt, {.inactive = false, .online = true}}, {0, {.inactive = false, .online = true}},
      {300, {.inactive = false, .online = true}},          {301, {.inactive = false, .online = false}},
      {900, {.inactive = false, .online = false}},         {901, {.inactive = true, .online = false}},
  };
  for (const auto& c : contacts) {
    models::Peer p{.Name = "p", .ConnectedHub = c.age ? kNow.Add(-seconds(*c.age)) : Time()};
    // Compares both flags at once through the defaulted operator, so a shift in either limit fails
    // the case.
    EXPECT_EQ(AgeOfContact(p, kNow), c.want) << (c.age ? *c.age : -1);
  }
}

}  // namespace
}  // namespace palvenor::peerplan
