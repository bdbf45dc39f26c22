/*
 * Exercises the route list operations with a table-driven resolver and a fake clock, so results
 * depend on neither real DNS nor wall time. The record tests start from Mesh() and call the
 * functions directly; the manager test puts such a record into a real ConfigManager and checks
 * locking and publishing as well. Look-up counts, captured log lines and ResolvedAt stamps show
 * which steps ran and which were skipped. The fixture installs its clock before each test and
 * takes it out afterwards.
 */
#include "intern/routes/user_routes.h"

#include <gtest/gtest.h>

#include <map>

#include "intern/common/clock.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/routes/test_support.h"
#include "intern/testutil/testutil.h"

namespace palvenor::routes {
namespace {

// Fills only the fields that peer matching and the gateway check read; the rest keep their
// defaults.
models::Peer Gw(std::string id, std::string name, std::string dns, bool gateway) {
  models::Peer p;
  p.NodeID = std::move(id);
  p.Name = std::move(name);
  p.PrivateDNS = std::move(dns);
  p.NetworkGateway = gateway;
  return p;
}

// Two gateways, node-a and node-c, and one plain peer, node-b. The route list is present but
// empty, so RouteList has nothing to create and a refused AddRoute can be compared with an exact
// copy of the record.
models::Config Mesh() {
  models::Config c;
  c.Wireguard.Peers = std::vector<models::Peer>{
      Gw("node-a", "office", "alpha.mesh.internal", true),
      Gw("node-b", "laptop", "bravo.mesh.internal", false),
      Gw("node-c", "Office", "charlie.mesh.internal", true),  // same name as node-a in other case
  };
  c.Routes.Routes = std::vector<models::Route>{};
  return c;
}

// Answers from a table; a name that maps to an error text fails with it.
class FakeResolver {
 public:
  // What the functions under test are handed.
  const Resolver resolve = [this](std::string_view dest) -> Result<std::vector<std::string>> {
    // Counted before the table is consulted, so failed look-ups count too.
    ++calls_[std::string(dest)];
    auto it = answers_.find(std::string(dest));
    if (it == answers_.end()) return Failf("lookup {}: no such host", std::string(dest));
    if (!it->second.error.empty()) return Fail(it->second.error);
    return it->second.ips;
  };
  // Replaces any earlier answer and clears its error, so a name can fail in one pass and recover
  // in the next.
  void Set(std::string dest, std::vector<std::string> ips) { answers_[std::move(dest)] = {std::move(ips), ""}; }
  void SetError(std::string dest, std::string err) { answers_[std::move(dest)] = {{}, std::move(err)}; }
  // A destination that was never asked for reads as 0.
  int Calls(const std::string& dest) { return calls_[dest]; }

 private:
  // A non-empty error takes precedence over the addresses.
  struct Answer {
    std::vector<std::string> ips;
    std::string error;
  };
  // The lambda above captures this and reads both maps, so a Resolver copied from it is usable
  // only while this object lives.
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> calls_;
};

class UserRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<FakeClock>(Time::FromUnix(1'700'000'000));
    SetClock(clock_);
    dns_.Set("10.1.0.0/16", {"10.1.0.0/16"});
    dns_.Set("192.0.2.10", {"192.0.2.10/32"});
    dns_.Set("example.com", {"93.184.216.34/32", "93.184.216.35/32"});
    dns_.Set("example.net", {"93.184.216.35/32"});
    dns_.SetError("slow.example", "lookup slow.example: i/o timeout");
  }
  // Later tests must not see this fixture's time.
  void TearDown() override { SetClock(nullptr); }

  std::shared_ptr<FakeClock> clock_;
  FakeResolver dns_;
  testing::LogCapture log_;
};

// Covers matching by node id, full private DNS name, first label and name, each in another letter
// case. "OFFICE" fits both node-a and node-c, and list order picks node-a.
TEST_F(UserRoutesTest, FindPeerRulesAndOrder) {
  const models::Config c = Mesh();
  struct Case {
    const char* name;
    const char* want;  // node id, "" for none
  };
  for (const Case& k : std::vector<Case>{{"NODE-B", "node-b"},
                                         {"alpha.MESH.internal", "node-a"},
                                         {"BRAVO", "node-b"},       // first label of PrivateDNS
                                         {"OFFICE", "node-a"},      // name; first peer wins
                                         {"charlie", "node-c"},
                                         {"alpha.mesh", ""},        // neither the full name nor a label
                                         {"", ""},
                                         {"nobody", ""}}) {
    const models::Peer* p = findPeer(c, k.name);
    // A null result is turned into an empty id so that it can be compared with the "" of the
    // table.
    EXPECT_EQ(p ? p->NodeID : std::string(), k.want) << k.name;
  }
}

// Each case fails at one check of AddRoute, listed roughly in the order the function makes them.
// The existing example.net route is there for the last case: example.com resolves to .34 and .35,
// and .35 is already taken.
TEST_F(UserRoutesTest, AddRouteRefusals) {
  models::Config c = Mesh();
  (*c.Routes.Routes).push_back(models::Route{.Dest = "example.net", .Gateway = "node-a",
                                             .ResolvedIPs = std::vector<std::string>{"93.184.216.35/32"},
                                             .Enabled = true});
  // The same record is reused for all cases, so a refusal that left a trace would also disturb the
  // cases after it.
  const models::Config before = c;
  struct Case {
    const char* dest;
    const char* gateway;
    const char* err;
  };
  for (const Case& k : std::vector<Case>{
           {"", "node-a", "destination cannot be empty"},
           {"all", "node-a", "routing all traffic is not supported - specify individual subnets or domains"},
           {"0.0.0.0/0", "node-a", "routing all traffic is not supported - specify individual subnets or domains"},
           {"0/0", "node-a", "routing all traffic is not supported - specify individual subnets or domains"},
           {"default", "node-a", "routing all traffic is not supported - specify individual subnets or domains"},
           {"10.1.0.0/16", "", "no default gateway set - use 'palvenor route gateway <node>' first"},
           {"10.1.0.0/16", "ghost", "gateway 'ghost' not found in peer list"},
           {"10.1.0.0/16", "Laptop", "peer 'Laptop' is not configured as a network gateway"},
           {"nowhere.example", "node-a",
            "failed to resolve destination 'nowhere.example': lookup nowhere.example: no such host"},
           {"slow.example", "node-a",
            "failed to resolve destination 'slow.example': lookup slow.example: i/o timeout"},
           {"example.com", "node-c", "route 93.184.216.35/32 overlaps with existing route 93.184.216.35/32"},
       }) {
    auto st = AddRoute(c, k.dest, k.gateway, dns_.resolve);
    ASSERT_FALSE(st) << k.dest;
    // Gateway errors repeat the caller's spelling: "Laptop" finds node-b by name, yet the message
    // says 'Laptop'.
    EXPECT_EQ(st.error().text(), k.err) << k.dest;
    EXPECT_EQ(c, before) << k.dest;
  }
  // The peer check comes before resolution: a non-gateway is refused
  // without a lookup.
  EXPECT_EQ(dns_.Calls("10.1.0.0/16"), 0);
}

TEST_F(UserRoutesTest, AddSetsDefaultGatewayAndReplacesInPlace) {
  models::Config c = Mesh();
  // "ALPHA" matches the first label of node-a's private DNS name, and the node id is what gets
  // stored. As no default gateway exists yet, node-a becomes it.
  ASSERT_TRUE(AddRoute(c, "10.1.0.0/16", "ALPHA", dns_.resolve));
  ASSERT_TRUE(AddRoute(c, "192.0.2.10", "", dns_.resolve));  // the default gateway now
  ASSERT_TRUE(AddRoute(c, "example.com", "node-a", dns_.resolve));
  EXPECT_TRUE(c.Routes.Enabled);
  EXPECT_EQ(c.Routes.Gateway, "node-a");
  ASSERT_EQ(c.Routes.Routes->size(), 3u);
  const models::Route& first = (*c.Routes.Routes)[0];
  // Compares the whole route, so fields not named here must hold their defaults, SystemRouteAdded
  // and GatewayIP among them.
  EXPECT_EQ(first, (models::Route{.Dest = "10.1.0.0/16", .Gateway = "node-a",
                                  .ResolvedIPs = std::vector<std::string>{"10.1.0.0/16"},
                                  .ResolvedAt = 1'700'000'000, .Enabled = true}));

  // The same destination through another gateway: replaced at its place,
  // no overlap with itself, default gateway unchanged.
  clock_->Advance(std::chrono::seconds(10));
  ASSERT_TRUE(AddRoute(c, "192.0.2.10", "charlie", dns_.resolve));
  ASSERT_EQ(c.Routes.Routes->size(), 3u);
  EXPECT_EQ((*c.Routes.Routes)[1].Dest, "192.0.2.10");
  EXPECT_EQ((*c.Routes.Routes)[1].Gateway, "node-c");
  // The start time plus the 10 seconds advanced above: a replacement gets a new stamp.
  EXPECT_EQ((*c.Routes.Routes)[1].ResolvedAt, 1'700'000'010);
  EXPECT_EQ(c.Routes.Gateway, "node-a");

  auto info = log_.Messages("I");
  // The number in brackets is the count of resolved addresses, 2 for example.com; the line for a
  // replacement carries none.
  EXPECT_EQ(info, (std::vector<std::string>{"routes - Added route: 10.1.0.0/16 via node-a (1 IPs)",
                                            "routes - Added route: 192.0.2.10 via node-a (1 IPs)",
                                            "routes - Added route: example.com via node-a (2 IPs)",
                                            "routes - Replaced route: 192.0.2.10 via node-c"}));
  // Logged once only, since the later additions found a default gateway already set.
  EXPECT_EQ(log_.With("Set default gateway to node-a").size(), 1u);
}

// The name itself passes the text check on the destination; the refusal can only come from the
// check on the resolved networks, after the look-up.
TEST_F(UserRoutesTest, ResolvedDefaultNetworkIsRefused) {
  models::Config c = Mesh();
  dns_.Set("everything.example", {"0.0.0.0/0"});
  auto st = AddRoute(c, "everything.example", "node-a", dns_.resolve);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "routing all traffic is not supported - specify individual subnets or domains");
  EXPECT_TRUE(c.Routes.Routes->empty());
}

// Routes that cover everything only together are refused like "all", for
// either address family; the configuration stays as it was.
TEST_F(UserRoutesTest, RoutesThatTogetherCoverEverythingAreRefused) {
  dns_.Set("128.0.0.0/1", {"128.0.0.0/1"});
  dns_.Set("low-half.example", {"0.0.0.0/1"});
  dns_.Set("8000::/1", {"8000::/1"});
  dns_.Set("::/1", {"::/1"});
  dns_.Set("::/0", {"::/0"});
  struct Case {
    std::vector<const char*> accepted;  // added first, each must pass
    const char* refused;
  };
  for (const Case& k : std::vector<Case>{
           {{"128.0.0.0/1"}, "low-half.example"},
           {{}, "::/0"},
           {{}, "::/1"},
           {{"8000::/1"}, "::/1"},
       }) {
    // A new record for each case, so that routes accepted earlier do not count towards the
    // coverage of the next.
    models::Config c = Mesh();
    for (const char* dest : k.accepted) ASSERT_TRUE(AddRoute(c, dest, "node-a", dns_.resolve)) << dest;
    // Taken after the accepted routes went in, so the comparison below concerns the refused call
    // alone.
    const models::Config before = c;
    auto st = AddRoute(c, k.refused, "node-a", dns_.resolve);
    ASSERT_FALSE(st) << k.refused;
    EXPECT_EQ(st.error().text(), "routing all traffic is not supported - specify individual subnets or domains");
    EXPECT_EQ(c, before) << k.refused;
  }
}

TEST_F(UserRoutesTest, RemoveRoute) {
  models::Config c = Mesh();
  ASSERT_TRUE(AddRoute(c, "10.1.0.0/16", "node-a", dns_.resolve));
  ASSERT_TRUE(AddRoute(c, "192.0.2.10", "node-a", dns_.resolve));
  // Destinations are compared as exact text, so the /17 does not remove the /16 that contains it.
  auto missing = RemoveRoute(c, "10.1.0.0/17");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "route for '10.1.0.0/17' not found");

  ASSERT_TRUE(RemoveRoute(c, "10.1.0.0/16"));
  // Routing stays enabled while one route is left and goes off with the last one.
  EXPECT_TRUE(c.Routes.Enabled);
  ASSERT_TRUE(RemoveRoute(c, "192.0.2.10"));
  EXPECT_TRUE(c.Routes.Routes->empty());
  EXPECT_FALSE(c.Routes.Enabled);
  // Removing the last route by hand leaves the default gateway set for routes added later.
  EXPECT_EQ(c.Routes.Gateway, "node-a");
  EXPECT_EQ(log_.With("Removed route: 192.0.2.10").size(), 1u);
}

// Passes through the three ways a gateway can be judged: a peer that exists, a named peer that is
// missing, and an empty field that falls back to the default node-gone, which is missing as well.
TEST_F(UserRoutesTest, CleanupOrphanedRoutes) {
  models::Config c = Mesh();
  c.Routes.Enabled = true;
  c.Routes.Gateway = "node-gone";
  c.Routes.Routes = std::vector<models::Route>{
      {.Dest = "10.1.0.0/16", .Gateway = "node-a"},
      {.Dest = "10.2.0.0/16", .Gateway = "node-x"},
      {.Dest = "10.3.0.0/16", .Gateway = ""},  // the default gateway, gone too
  };
  EXPECT_EQ(CleanupOrphanedRoutes(c),
            (std::vector<std::string>{"10.2.0.0/16 (gateway: node-x)", "10.3.0.0/16 (gateway: node-gone)"}));
  ASSERT_EQ(c.Routes.Routes->size(), 1u);
  // One route survived, so routing stays on even though the default gateway itself is no longer a
  // peer.
  EXPECT_TRUE(c.Routes.Enabled);
  EXPECT_EQ(log_.Messages("D"),
            std::vector<std::string>{
                "routes - Removed 2 orphaned routes: [10.2.0.0/16 (gateway: node-x) 10.3.0.0/16 (gateway: node-gone)]"});

  // The last one's gateway leaves too: routes off, default gateway cleared.
  c.Wireguard.Peers->erase(c.Wireguard.Peers->begin());
  // Erasing the first peer removes node-a, the gateway of the only remaining route.
  EXPECT_EQ(CleanupOrphanedRoutes(c).size(), 1u);
  EXPECT_FALSE(c.Routes.Enabled);
  EXPECT_EQ(c.Routes.Gateway, "");

  // No gateway at all is not an orphan; routes off is a no-op.
  c.Routes = models::Routes{.Enabled = true, .Gateway = "",
                            .Routes = std::vector<models::Route>{{.Dest = "10.4.0.0/16"}}};
  EXPECT_TRUE(CleanupOrphanedRoutes(c).empty());
  // This route would now be an orphan; only the disabled switch below keeps it in the list.
  c.Routes.Routes->front().Gateway = "node-x";
  c.Routes.Enabled = false;
  EXPECT_TRUE(CleanupOrphanedRoutes(c).empty());
  EXPECT_EQ(c.Routes.Routes->size(), 1u);
}

TEST_F(UserRoutesTest, RefreshRoutes) {
  models::Config c = Mesh();
  ASSERT_TRUE(AddRoute(c, "10.1.0.0/16", "node-a", dns_.resolve));
  ASSERT_TRUE(AddRoute(c, "example.com", "node-a", dns_.resolve));
  // This name has no entry in the resolver's table, so the addition fails and puts nothing in the
  // list. That leaves example.com at index 1 and gone.example, added next, at index 2.
  ASSERT_TRUE(AddRoute(c, "slow.example.org", "node-a", dns_.resolve).error().text().starts_with("failed to resolve"));
  dns_.Set("gone.example", {"192.0.2.50/32"});
  ASSERT_TRUE(AddRoute(c, "gone.example", "node-a", dns_.resolve));
  (*c.Routes.Routes)[1].Enabled = false;  // disabled routes are refreshed too
  // With the clock an hour ahead, an unchanged stamp proves that the route was not rewritten.
  clock_->Advance(std::chrono::hours(1));
  log_.Clear();

  // Same addresses in another order: nothing changes.
  dns_.Set("example.com", {"93.184.216.35/32", "93.184.216.34/32"});
  // A lookup that times out keeps the old addresses.
  dns_.SetError("gone.example", "lookup gone.example: i/o timeout");
  RefreshRoutes(c, dns_.resolve);
  // Still the time of the addition, as a reordered answer counts as equal.
  EXPECT_EQ((*c.Routes.Routes)[1].ResolvedAt, 1'700'000'000);
  EXPECT_EQ(*(*c.Routes.Routes)[2].ResolvedIPs, std::vector<std::string>{"192.0.2.50/32"});
  EXPECT_EQ(log_.Messages("W"), std::vector<std::string>{
                                    "routes - Failed to refresh route gone.example: lookup gone.example: i/o timeout"});
  // The single call comes from AddRoute; the refresh skips destinations that are already an
  // address or prefix.
  EXPECT_EQ(dns_.Calls("10.1.0.0/16"), 1) << "prefixes are never re-resolved";

  // New addresses replace the old ones and stamp the time.
  dns_.Set("example.com", {"93.184.216.36/32"});
  RefreshRoutes(c, dns_.resolve);
  EXPECT_EQ(*(*c.Routes.Routes)[1].ResolvedIPs, std::vector<std::string>{"93.184.216.36/32"});
  // 1'700'000'000 plus the 3600 seconds advanced above.
  EXPECT_EQ((*c.Routes.Routes)[1].ResolvedAt, 1'700'003'600);
  EXPECT_EQ(log_.With("Route example.com IPs changed: [93.184.216.34/32 93.184.216.35/32] -> [93.184.216.36/32]")
                .size(),
            1u);

  // Routes off: no lookups at all.
  c.Routes.Enabled = false;
  int before = dns_.Calls("example.com");
  RefreshRoutes(c, dns_.resolve);
  EXPECT_EQ(dns_.Calls("example.com"), before);
}

// The pass's refresh on a real configuration manager: it changes the live
// record only where a route must go or a name's addresses moved, and looks
// names up with the manager's lock free.
TEST_F(UserRoutesTest, RefreshUserRoutesOnTheManager) {
  // The paths root is moved to a temporary directory before the manager is created.
  testutil::TempDir dir;
  paths::SetPathsRoot(dir.path());
  auto mgr = config::ConfigManager::Create({.role = config::ConfigManager::Role::Daemon, .as_root = false});
  models::Config c = Mesh();
  ASSERT_TRUE(AddRoute(c, "10.1.0.0/16", "node-a", dns_.resolve));
  ASSERT_TRUE(AddRoute(c, "example.com", "node-a", dns_.resolve));
  {
    std::unique_lock lock(mgr->Mutex());
    // Installs the prepared record under the write lock; SyncInstanceCopy then publishes it, so
    // that Snapshot() shows these routes before the first pass.
    mgr->Instance() = c;
  }
  mgr->SyncInstanceCopy();
  bool lock_free = true;
  const Resolver resolve = [&](std::string_view dest) {
    // Another user of the record may take the lock meanwhile.
    std::unique_lock lock(mgr->Mutex(), std::try_to_lock);
    // try_to_lock returns at once instead of waiting, and the flag accumulates: one attempt that
    // does not get the lock in any pass fails the later checks too.
    lock_free = lock_free && lock.owns_lock();
    return dns_.resolve(dest);
  };
  // Reads the published snapshot, not the live record, so a change that was made but never
  // published would show up as missing.
  auto routes_of = [&] { return mgr->Snapshot()->Routes.Routes.value_or(std::vector<models::Route>{}); };
  clock_->Advance(std::chrono::hours(1));

  // Nothing moved: the record and its snapshot stay as they were.
  const auto before = mgr->Snapshot();
  RefreshUserRoutes(*mgr, resolve);
  // The same snapshot as before the call: the pass returned early and published nothing.
  EXPECT_EQ(mgr->Snapshot(), before);
  EXPECT_EQ(routes_of(), *c.Routes.Routes);
  // One look-up from AddRoute and one from this pass.
  EXPECT_EQ(dns_.Calls("example.com"), 2);
  EXPECT_EQ(dns_.Calls("10.1.0.0/16"), 1) << "prefixes are never re-resolved";
  EXPECT_TRUE(lock_free);

  // A failed lookup keeps the addresses and says so once.
  log_.Clear();
  dns_.SetError("example.com", "lookup example.com: i/o timeout");
  RefreshUserRoutes(*mgr, resolve);
  EXPECT_EQ(routes_of(), *c.Routes.Routes);
  // Exactly one warning. With nothing orphaned or changed, RefreshUserRoutes logs the failure
  // itself and does not go on to RefreshRoutes.
  EXPECT_EQ(log_.Messages("W"), std::vector<std::string>{
                                    "routes - Failed to refresh route example.com: lookup example.com: i/o timeout"});

  // New addresses reach the live record and the snapshot.
  dns_.Set("example.com", {"93.184.216.40/32"});
  RefreshUserRoutes(*mgr, resolve);
  ASSERT_EQ(routes_of().size(), 2u);
  EXPECT_EQ(*routes_of()[1].ResolvedIPs, std::vector<std::string>{"93.184.216.40/32"});
  EXPECT_EQ(routes_of()[1].ResolvedAt, 1'700'003'600);
  // One from AddRoute and one from each of the three passes. The last pass also ran RefreshRoutes
  // under the write lock, which took the answer already found instead of asking again.
  EXPECT_EQ(dns_.Calls("example.com"), 4) << "one look-up per pass";
  EXPECT_TRUE(lock_free);

  // The gateway left the mesh: its routes go, with nothing to look up
  // changed.
  {
    std::unique_lock lock(mgr->Mutex());
    auto& peers = *mgr->Instance().Wireguard.Peers;
    // Both routes go through node-a. The addresses of example.com stay the same, so the missing
    // peer alone must lead the next pass to the write step.
    std::erase_if(peers, [](const models::Peer& p) { return p.NodeID == "node-a"; });
  }
  mgr->SyncInstanceCopy();
  RefreshUserRoutes(*mgr, resolve);
  EXPECT_TRUE(routes_of().empty());
  // Cleanup emptied the list and so switched routing off, which also sets up the check below.
  EXPECT_FALSE(mgr->Snapshot()->Routes.Enabled);

  // Routes off: no look-ups at all.
  const int calls = dns_.Calls("example.com");
  RefreshUserRoutes(*mgr, resolve);
  // The pass returns under the shared lock before it collects any names.
  EXPECT_EQ(dns_.Calls("example.com"), calls);
}

// Needs neither clock nor resolver, so it runs without the fixture.
TEST(SubnetListsTest, OverlapAndEquality) {
  std::string shared;
  EXPECT_TRUE(subnetsOverlap({"1.1.1.1/32", "2.2.2.2/32"}, {"3.3.3.3/32", "2.2.2.2/32"}, &shared));
  EXPECT_EQ(shared, "2.2.2.2/32");
  EXPECT_FALSE(subnetsOverlap({"1.1.1.1/32"}, {}, &shared));
  EXPECT_TRUE(equalIPLists({"a", "b"}, {"b", "a"}));
  EXPECT_FALSE(equalIPLists({"a", "b"}, {"a"}));
  // Equal sizes are not enough: "c" is not among the old entries.
  EXPECT_FALSE(equalIPLists({"a", "b"}, {"a", "c"}));
  EXPECT_TRUE(equalIPLists({}, {}));
}

}  // namespace
}  // namespace palvenor::routes
