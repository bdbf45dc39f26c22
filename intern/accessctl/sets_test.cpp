// The address lists of the two sets, the transition log and the batches
// that load them (against a recording runner; the real nft runs in the
// system test).
#include <functional>
#include <utility>

#include <gtest/gtest.h>

#include "intern/accessctl/accessctl.h"
#include "intern/firewall/firewall.h"
#include "intern/logging/logging.h"
#include "intern/system/runner.h"

namespace palvenor::accessctl {
namespace {

using models::ACLEntry;
using Strings = std::vector<std::string>;

models::Peer P(const char* id, const char* ip, bool relay = false) {
  return models::Peer{.NodeID = id, .SecureIP = ip, .RelayHost = relay};
}

// Builds the configuration the tests start from: two hubs, three ordinary peers in two groups, one
// relay host and the node's own peer entry. Tests change it by position, so the order of the peers
// matters: 0 to 2 are the ordinary peers, 3 is the relay and the last is the node itself.
models::Config Node(std::vector<ACLEntry> acl, bool access_control = true) {
  models::Config c;
  c.NodeID = "acme.ops.me";
  c.AccountID = "acme";
  // Self has to be filled before the access list is moved into it on the next line.
  c.Wireguard.Self = models::Self{.NodeID = "acme.ops.me", .AccessControl = access_control};
  c.Wireguard.Self->ACL = std::move(acl);
  c.Wireguard.Servers = std::vector<models::Peer>{P("hub.one", "100.64.0.1"), P("hub.two", "100.64.0.2")};
  c.Wireguard.Peers = std::vector<models::Peer>{
      P("acme.ops.a", "100.64.0.10"), P("acme.ops.b", "100.64.0.11"), P("acme.dev.c", "100.64.0.12"),
      P("acme.relay.r", "100.64.0.20", true), P("acme.ops.me", "100.64.0.99")};
  return c;
}

// A runner that hands every command to the one a step installs.
class ForwardingRunner final : public system::Runner {
 public:
  Result<system::CommandResult> Run(const system::Command& cmd) override {
    // Without an installed target a command ends as an error result instead of a call through a
    // null pointer.
    if (!target) return palvenor::Fail("no runner installed");
    return target->Run(cmd);
  }
  // The firewall keeps the same runner for the whole test, while each step can swap what stands
  // behind it by setting this pointer.
  std::shared_ptr<system::Runner> target;
};

class ACLSetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::UpdateSettings("trace", {"acl", "firewall"});
    logging::SetSink([this](std::string_view l) {
      // Drops whatever precedes the first bracket, so that stored lines start with the level tag
      // and can be compared whole or by prefix. A line without a bracket is kept entire.
      std::string s(l.substr(l.find('[') == std::string_view::npos ? 0 : l.find('[')));
      while (!s.empty() && s.back() == '\n') s.pop_back();
      lines_.push_back(std::move(s));
    });
  }
  // The sink holds a pointer to this fixture and must be removed before the fixture is destroyed.
  void TearDown() override { logging::SetSink(nullptr); }
  bool Logged(std::string_view want) const {
    return std::find(lines_.begin(), lines_.end(), want) != lines_.end();
  }
  size_t CountStarting(std::string_view prefix) const {
    return std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }
  Strings lines_;
  // The firewall reads this through a callback at the time of each query, so a test can change it
  // between updates. Left unset, it stands for a generation that cannot be read.
  std::optional<firewall::RulesetGeneration> generation_;
  // Declared before fw_, whose initializer copies this pointer; members are built in declaration
  // order.
  std::shared_ptr<ForwardingRunner> runner_ = std::make_shared<ForwardingRunner>();
  // The firewall under test: this test's runner, and the ruleset generation
  // as the test sets it (none readable unless set), never the host's.
  firewall::Firewall fw_{{.runner = runner_,
                          .ruleset_generation = [this] { return generation_; },
                          .acl_members = ACLSetMembers}};
};

struct ListCase {
  const char* name;
  std::vector<ACLEntry> acl;
  // Optional because an absent list and an empty one are different results of CalculateACLIPs.
  std::optional<Strings> device, network;
};

TEST_F(ACLSetsTest, HubsAndRelaysAreAlwaysIn) {
  const Strings infra = {"100.64.0.1", "100.64.0.2", "100.64.0.20"};
  auto with = [&](Strings extra) {
    Strings s = infra;
    s.insert(s.end(), extra.begin(), extra.end());
    return s;
  };
  const ListCase cases[] = {
      {"no entry: infrastructure only", {}, infra, infra},
      {"direct device entry", {{.ID = "acme.ops.a", .Device = true}}, with({"100.64.0.10"}), infra},
      {"group network entry", {{.ID = "acme.ops", .Network = true}}, infra, with({"100.64.0.10", "100.64.0.11"})},
      {"wildcard for both, one peer shut out",
       {{.ID = "all.acme", .Device = true, .Network = true}, {.ID = "acme.dev.c"}},
       with({"100.64.0.10", "100.64.0.11"}),
       with({"100.64.0.10", "100.64.0.11"})},
      {"an entry for the relay host changes nothing (it is in already)",
       {{.ID = "acme.relay.r"}},
       infra,
       infra},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls the computation directly and not through the member cache, so each case is computed
    // from its own configuration.
    auto ips = CalculateACLIPs(Node(c.acl));
    EXPECT_EQ(ips.device, c.device);
    EXPECT_EQ(ips.network, c.network);
  }
}

TEST_F(ACLSetsTest, ListsAreAbsentWithoutAnyAddress) {
  models::Config c = Node({{.ID = "acme.ops.a", .Device = true}});
  c.Wireguard.Servers.reset();
  // With the hubs gone and no relay left, nothing is admitted without an entry. The former relay
  // host is now an ordinary peer that no entry names, so only acme.ops.a can add an address.
  for (auto& p : *c.Wireguard.Peers) p.RelayHost = false;
  auto ips = CalculateACLIPs(c);
  EXPECT_EQ(ips.device, (Strings{"100.64.0.10"}));
  EXPECT_EQ(ips.network, std::nullopt) << "absent, not empty";
  // Now no peer has a right either, so the device list turns from one address to absent as well.
  c.Wireguard.Self->ACL.clear();
  ips = CalculateACLIPs(c);
  EXPECT_EQ(ips.device, std::nullopt);
}

TEST_F(ACLSetsTest, TraceLinesAndAddressChecks) {
  models::Config c = Node({{.ID = "acme.ops", .Device = true}});
  (*c.Wireguard.Peers)[1].SecureIP = "100.64.0.11; add table ip evil";
  (*c.Wireguard.Servers)[1].SecureIP = "";
  // Shares its address with acme.ops.a and its group with the entry, so it is granted the device
  // right but adds no second member.
  c.Wireguard.Peers->push_back(P("acme.ops.twin", "100.64.0.10"));
  auto ips = CalculateACLIPs(c);
  EXPECT_EQ(ips.device, (Strings{"100.64.0.1", "100.64.0.20", "100.64.0.10"})) << "each address once";
  EXPECT_TRUE(Logged("[T] acl - + infra server hub.one (100.64.0.1)"));
  EXPECT_TRUE(Logged("[T] acl - + infra server hub.two ()")) << "logged also without an address";
  EXPECT_TRUE(Logged("[T] acl - + infra relay acme.relay.r (100.64.0.20)"));
  EXPECT_TRUE(Logged("[T] acl - + device acme.ops.a (100.64.0.10)"));
  EXPECT_TRUE(Logged("[T] acl - - skipped acme.dev.c (100.64.0.12) - no matching ACL entry"));
  // The pass over the access list looks at every peer, relay hosts included, and reports those
  // missing from the expansion, even if their address was already added as infrastructure.
  EXPECT_EQ(CountStarting("[T] acl - - skipped"), 3u) << "acme.dev.c, the relay host and the node itself";
  // One warning, since the address is checked once per peer in that pass before the two rights are
  // looked at. An empty address such as hub.two's gives no warning.
  EXPECT_EQ(CountStarting("[W] acl - skipping acme.ops.b in the access sets: invalid IPv4 address"), 1u);
  // Device counts the three addresses above; network has only hub.one and the relay, as the entry
  // grants no network right.
  EXPECT_TRUE(Logged("[D] acl - ACL IPs: device=3 network=2 (incl. infrastructure)"));
}

TEST_F(ACLSetsTest, AllPeerAddressesWithoutAccessControl) {
  models::Config c = Node({});
  // Repeats the address of hub.one, which keeps its first place in the list.
  c.Wireguard.Peers->push_back(P("acme.ops.dup", "100.64.0.1"));
  c.Wireguard.Peers->push_back(P("acme.ops.none", ""));
  EXPECT_EQ(allPeerSecureIPs(c), (Strings{"100.64.0.1", "100.64.0.2", "100.64.0.10", "100.64.0.11", "100.64.0.12",
                                          "100.64.0.20", "100.64.0.99"}));
  EXPECT_EQ(allPeerSecureIPs(models::Config{}), Strings{});
}

// The members of an unchanged configuration are taken from the memo; a
// change of anything they are made of computes them again, to the same
// answer a fresh computation gives.
TEST_F(ACLSetsTest, MemberCacheComputesAgainOnlyForChangedInput) {
  // Computes the expected members without the cache, choosing by access control in the same way:
  // rights-based lists when it is on, all peer addresses in both lists when it is off.
  auto fresh = [](const models::Config& c) {
    if (c.Wireguard.Self && c.Wireguard.Self->AccessControl) {
      ACLIPs ips = CalculateACLIPs(c);
      return std::pair{ips.device, ips.network};
    }
    auto all = allPeerSecureIPs(c);
    return std::pair{std::optional<Strings>(all), std::optional<Strings>(all)};
  };
  // A cache of its own, not the shared one, so the count starts at zero and other callers cannot
  // move it.
  ACLMemberCache cache;
  models::Config cfg = Node({{.ID = "acme.ops.a", .Device = true}});
  auto got = cache.Members(cfg);
  EXPECT_EQ(cache.computed(), 1u);
  EXPECT_EQ(std::pair(got.device, got.network), fresh(cfg));
  // A hit must depend on contents alone. The copy has equal texts, so the key matches and the
  // underlay object handed out is the same one.
  const models::Config copy = cfg;
  got = cache.Members(copy);
  EXPECT_EQ(cache.computed(), 1u) << "same configuration, another object";
  EXPECT_EQ(std::pair(got.device, got.network), fresh(cfg));

  struct Change {
    const char* name;
    std::function<void(models::Config&)> apply;
  };
  auto peer = [](models::Config& c, size_t i) -> models::Peer& { return (*c.Wireguard.Peers)[i]; };
  // The changes pile up on one configuration, so their order matters: once access control is off,
  // the added peer and the removed hubs are tested in that mode until it is switched on again.
  // Endpoints and the configuration server are not part of the text key; they are noticed because
  // the underlay becomes another object.
  const Change changes[] = {
      {"a peer's address", [&](models::Config& c) { peer(c, 0).SecureIP = "100.64.0.30"; }},
      {"a right", [](models::Config& c) { c.Wireguard.Self->ACL[0].Network = true; }},
      {"an entry", [](models::Config& c) { c.Wireguard.Self->ACL.push_back({.ID = "acme.dev", .Device = true}); }},
      {"a peer's id (its group)", [&](models::Config& c) { peer(c, 1).NodeID = "acme.dev.b"; }},
      {"a relay flag", [&](models::Config& c) { peer(c, 1).RelayHost = true; }},
      {"a hub's address", [](models::Config& c) { (*c.Wireguard.Servers)[1].SecureIP = "100.64.0.3"; }},
      {"an endpoint now covering a peer's address", [&](models::Config& c) { peer(c, 2).Endpoint = "100.64.0.12:51820"; }},
      {"a hub's public endpoint now covering a peer's address",
       [](models::Config& c) { (*c.Wireguard.Servers)[0].PublicEndpoint = "100.64.0.10:51820"; }},
      {"the configuration server", [](models::Config& c) { c.ConfigServer = "http://100.64.0.30"; }},
      {"the node's id", [](models::Config& c) { c.NodeID = "acme.dev.me"; }},
      {"the account", [](models::Config& c) { c.AccountID = "other"; }},
      {"access control off", [](models::Config& c) { c.Wireguard.Self->AccessControl = false; }},
      {"a peer added", [](models::Config& c) { c.Wireguard.Peers->push_back(P("acme.ops.n", "100.64.0.40")); }},
      {"the hubs gone", [](models::Config& c) { c.Wireguard.Servers.reset(); }},
      {"access control on again", [](models::Config& c) { c.Wireguard.Self->AccessControl = true; }},
  };
  size_t computed = cache.computed();
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    // Changing in place rules out a cache that recognises a configuration by its address in
    // memory.
    change.apply(cfg);  // in place: the same object, other contents
    got = cache.Members(cfg);
    // Exactly one more computation per change, whether or not the members come out different.
    EXPECT_EQ(cache.computed(), ++computed);
    EXPECT_EQ(std::pair(got.device, got.network), fresh(cfg));
    EXPECT_EQ(got.access_control, cfg.Wireguard.Self->AccessControl);
    // The recomputed entry must have replaced the old one, so asking again is a hit.
    got = cache.Members(cfg);
    EXPECT_EQ(cache.computed(), computed) << "unchanged since";
    EXPECT_EQ(std::pair(got.device, got.network), fresh(cfg));
  }
}

TEST_F(ACLSetsTest, DiffSetsIsSorted) {
  auto [added, removed] = firewall::DiffSets({"100.64.0.9", "100.64.0.10", "100.64.0.2"}, {"100.64.0.3", "100.64.0.10", "100.64.0.1"});
  EXPECT_EQ(added, (Strings{"100.64.0.1", "100.64.0.3"}));
  EXPECT_EQ(removed, (Strings{"100.64.0.2", "100.64.0.9"}));
}

TEST_F(ACLSetsTest, TransitionLog) {
  fw_.LogACLTransitions(Strings{"a", "b"}, Strings{"a"});
  EXPECT_EQ(CountStarting("[I] acl"), 0u) << "the first call only records";
  // Same members in another order; the comparison is by content, so this logs nothing.
  fw_.LogACLTransitions(Strings{"b", "a"}, Strings{"a"});
  EXPECT_EQ(CountStarting("[I] acl"), 0u) << "nothing changed";
  // Compared with the previous call, a, b becomes a, c, d, which is two added and one removed. The
  // absent network list counts as empty, so a is reported as removed.
  fw_.LogACLTransitions(Strings{"a", "c", "d"}, std::nullopt);
  EXPECT_TRUE(Logged("[I] acl - Device set: +2 -1 (added: c,d) (removed: b)"));
  EXPECT_TRUE(Logged("[I] acl - Network set: +0 -1 (added: ) (removed: a)"));
}

// A runner that answers as nft with the managed tables in place and keeps
// every command with its standard input.
struct NftSpy {
  std::shared_ptr<system::RecordingRunner> runner = std::make_shared<system::RecordingRunner>();
  std::vector<std::string> inputs;
  explicit NftSpy(ForwardingRunner& through) {
    // The update lists the chains before it loads anything, so this answer has to show all three
    // tables for the batches to follow.
    runner->OnOutput({"nft", "list", "chains"},
                     "table ip palvenor_filter {\n\tchain input {\n\t}\n}\n"
                     "table ip palvenor_nat {\n\tchain prerouting {\n\t}\n\tchain postrouting {\n\t}\n}\n"
                     "table ip palvenor_forward {\n\tchain forward {\n\t}\n}\n");
    // The handler keeps a pointer to this spy, so the spy must stay alive and in place while
    // commands run through it.
    runner->On({"nft", "-f", "-"}, [this](const system::Command& cmd) {
      inputs.push_back(cmd.input.value_or(""));
      return Result<system::CommandResult>(system::CommandResult{});
    });
    // Replaces the previous target, so from here on the firewall's commands land in this spy only.
    through.target = runner;
  }
};

// Each batch flushes its set and adds the new members in one input to nft; without members only
// the flush remains. The cases share one firewall, but the generation is never set, so no load is
// remembered and each update writes again.
TEST_F(ACLSetsTest, UpdateWritesOneBatchPerSet) {
  struct Case {
    const char* name;
    models::Config cfg;
    std::vector<std::string> inputs;
  };
  models::Config off = Node({}, false);
  models::Config on_empty = Node({});
  on_empty.Wireguard.Servers.reset();
  // Removes the node's own peer entry, which is the last one. The remaining peers have no entry,
  // hub or relay role that would admit them.
  on_empty.Wireguard.Peers->pop_back();
  for (auto& p : *on_empty.Wireguard.Peers) p.RelayHost = false;
  models::Config off_nobody = Node({}, false);
  off_nobody.Wireguard.Servers.reset();
  off_nobody.Wireguard.Peers.reset();
  const Case cases[] = {
      {"on",
       Node({{.ID = "acme.ops.a", .Device = true}}),
       {"flush set ip palvenor_filter acl_device_ips\n"
        "add element ip palvenor_filter acl_device_ips { 100.64.0.1,100.64.0.2,100.64.0.20,100.64.0.10 }\n",
        "flush set ip palvenor_forward acl_network_ips\n"
        "add element ip palvenor_forward acl_network_ips { 100.64.0.1,100.64.0.2,100.64.0.20 }\n"}},
      {"off: every address in both",
       off,
       {"flush set ip palvenor_filter acl_device_ips\n"
        "add element ip palvenor_filter acl_device_ips { 100.64.0.1,100.64.0.2,100.64.0.10,100.64.0.11,"
        "100.64.0.12,100.64.0.20,100.64.0.99 }\n",
        "flush set ip palvenor_forward acl_network_ips\n"
        "add element ip palvenor_forward acl_network_ips { 100.64.0.1,100.64.0.2,100.64.0.10,100.64.0.11,"
        "100.64.0.12,100.64.0.20,100.64.0.99 }\n"}},
      {"on with no address empties both sets",
       on_empty,
       {"flush set ip palvenor_filter acl_device_ips\n", "flush set ip palvenor_forward acl_network_ips\n"}},
      {"off with nobody empties both sets",
       off_nobody,
       {"flush set ip palvenor_filter acl_device_ips\n", "flush set ip palvenor_forward acl_network_ips\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new spy per case, so calls and inputs start empty.
    NftSpy spy(*runner_);
    fw_.UpdateACLs(c.cfg);
    // The chains are listed once for both sets, then the device batch runs before the network
    // batch.
    EXPECT_EQ(spy.runner->call_texts(), (Strings{"nft list chains", "nft -f -", "nft -f -"}));
    EXPECT_EQ(spy.inputs, c.inputs);
  }
}

TEST_F(ACLSetsTest, FailedDeviceBatchSkipsTheNetworkSet) {
  NftSpy spy(*runner_);
  // Takes the place of the successful answer the spy registered for the same command, so the first
  // load already fails.
  spy.runner->OnOutput({"nft", "-f", "-"}, "Error: boom", 1);
  fw_.UpdateACLs(Node({}));
  // A single load command: after the device batch failed, the network batch is not tried.
  EXPECT_EQ(spy.runner->call_texts(), (Strings{"nft list chains", "nft -f -"}));
  EXPECT_EQ(CountStarting("[E] acl - Failed to update acl_device_ips: exit status 1"), 1u);
  EXPECT_EQ(CountStarting("[D] acl - Updated nftables ACL sets"), 0u);
}

// An update with the members loaded last runs nothing while the ruleset
// generation stays the one read after that load; any other generation (a
// change of nftables by anyone), other members, an unreadable generation or
// a failed load make it verify and load again.
TEST_F(ACLSetsTest, UnchangedSetsAreLoadedOnlyAfterARulesetChange) {
  // The commands of a complete update. Steps that expect nothing to run use an empty list, and the
  // failing step stops after the device batch.
  const Strings load = {"nft list chains", "nft -f -", "nft -f -"};
  struct Step {
    const char* name;
    models::Config cfg;
    std::optional<firewall::RulesetGeneration> generation;
    bool fail_device_batch;
    Strings calls;
  };
  const models::Config a = Node({{.ID = "acme.ops.a", .Device = true}});
  const models::Config b = Node({{.ID = "acme.ops.b", .Device = true}});
  using G = firewall::RulesetGeneration;
  // The steps build on each other through the firewall's memory of its last load. For example,
  // G{1, 7} is remembered after the first step, so the next two run nothing, and G{1, 8} then
  // forces a load. A change in either number is enough, and so are other members under an
  // unchanged generation.
  const Step steps[] = {
      {"first load", a, G{1, 7}, false, load},
      {"same members, same generation", a, G{1, 7}, false, {}},
      {"again", a, G{1, 7}, false, {}},
      {"nftables changed (a table removed, a set flushed, ...)", a, G{1, 8}, false, load},
      {"unchanged after that", a, G{1, 8}, false, {}},
      {"other members", b, G{1, 8}, false, load},
      {"another network namespace", b, G{2, 8}, false, load},
      {"generation unreadable", b, std::nullopt, false, load},
      {"still unreadable: nothing was remembered", b, std::nullopt, false, load},
      {"readable again", b, G{2, 9}, false, load},
      {"failed load", a, G{2, 9}, true, {"nft list chains", "nft -f -"}},
      {"after a failed load the same members are loaded again", a, G{2, 9}, false, load},
      {"and then left alone", a, G{2, 9}, false, {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // A new spy per step, so the recorded calls are those of this step alone, while fw_ carries
    // its memory over.
    NftSpy spy(*runner_);
    if (step.fail_device_batch) spy.runner->OnOutput({"nft", "-f", "-"}, "Error: boom", 1);
    // Must be set before the update. The value stays the same during the step, so it is also what
    // the firewall reads after loading.
    generation_ = step.generation;
    // Clears the log so that the success line of an earlier step is not counted again.
    lines_.clear();
    fw_.UpdateACLs(step.cfg);
    EXPECT_EQ(spy.runner->call_texts(), step.calls);
    // The success line belongs to a complete load only; it is missing both when nothing had to run
    // and when the device batch failed.
    EXPECT_EQ(CountStarting("[D] acl - Updated nftables ACL sets"), step.calls == load ? 1u : 0u);
  }
}

}  // namespace
}  // namespace palvenor::accessctl
