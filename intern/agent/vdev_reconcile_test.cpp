/*
 * Runs the reconciliation and its two server calls against a loopback HTTP server, then checks the
 * requests that server recorded and the lines that were logged. One fixture has a loaded store
 * with two devices, the other a store whose file is absent or not valid JSON. The server's list is
 * written straight into a config copy, so no download takes part. Orphan marks outlive a fixture,
 * and how often reconcileVDevs runs within a test decides whether a release is due.
 */
#include "intern/agent/vdev_reconcile.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "intern/agent/sync_test_support.h"
#include "intern/httpclient/testing/http_server.h"

namespace palvenor::agent {
namespace {

using palvenor::testing::LoopbackHTTPServer;
using palvenor::testing::SeenRequest;

class VDevReconcileTest : public testing::SyncPassTest {
 protected:
  void SetUp() override {
    SyncPassTest::SetUp();
    // The handler reads the two status fields at each request, so a test can change them between
    // calls. Any status but 200 carries the plain text that the expected error messages end with.
    server_ = std::make_unique<LoopbackHTTPServer>([this](const SeenRequest& r) -> std::optional<std::string> {
      int status = 200;
      if (r.target.find("deallocate") != std::string::npos) status = dealloc_status_;
      if (r.target.find("update") != std::string::npos) status = update_status_;
      return LoopbackHTTPServer::Response(status, status == 200 ? R"({"Success":true})" : "no such device");
    });
    // base() reads the port from server_, so the server has to exist before this edit.
    EditConfig([&](models::Config& c) { c.ConfigServer = base(); });
    // Marks of earlier tests: an address seen once already would be released
    // at its first sighting here.
    for (const char* ip : {"10.77.0.40", "10.77.0.41", "10.77.0.50"}) orphanForget(ip);
    ASSERT_TRUE((*stores_.devices).SetDevices(
        {{.SecureIP = "10.77.0.40", .Name = "cam", .Description = "porch"},
         {.SecureIP = "10.77.0.41", .Name = "nas"}}));
  }
  std::string base() { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  const stores::DevicesManager& Store() { return (*stores_.devices); }

  // Works on a copy, so the agent's own configuration keeps its list. nullopt means that no list
  // came, an empty vector that the server lists no device; the tests below expect different
  // results for the two. Self must be set.
  models::Config WithServerList(std::optional<std::vector<models::PeerVDev>> list) {
    models::Config c = Cfg();
    c.Wireguard.Self->VirtualDevices = std::move(list);
    return c;
  }
  // Paths in the order of the requests, so that one comparison shows both which calls were made
  // and that there were no others.
  std::vector<std::string> Targets() {
    std::vector<std::string> out;
    for (const auto& r : server_->requests()) out.push_back(r.target);
    return out;
  }

  // Status for paths containing "deallocate"; update_status_ does the same for "update".
  int dealloc_status_ = 200;
  int update_status_ = 200;
  std::unique_ptr<LoopbackHTTPServer> server_;
};

TEST_F(VDevReconcileTest, OrphanIsReleasedOnlyAtItsSecondSighting) {
  // The first two entries equal the local devices in name and description, so they give no update.
  // Of the rest only old-printer may cause a call; the entry without an address must cause none in
  // all three passes.
  auto c = WithServerList(std::vector<models::PeerVDev>{
      {.SecureIP = "10.77.0.40", .Name = "cam", .Description = "porch"},
      {.SecureIP = "10.77.0.41", .Name = "nas"},
      {.SecureIP = "10.77.0.50", .Name = "old-printer"},
      {.SecureIP = "", .Name = "no-address"}});
  reconcileVDevs(c, Store());
  EXPECT_TRUE(Targets().empty());
  EXPECT_TRUE(log_.Has("vdev reconcile: \"old-printer\" (10.77.0.50) not in local list, confirming next sync"));

  reconcileVDevs(c, Store());
  ASSERT_EQ(Targets(), std::vector<std::string>{"/api/vdev/deallocate"});
  auto req = server_->requests().front();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(nlohmann::json::parse(req.body),
            (nlohmann::json{{"GUID", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"}, {"SecureIP", "10.77.0.50"}}));
  EXPECT_EQ(req.Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(req.Header("X-Palvenor-User"), "alice@example.com");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_TRUE(req.Header("User-Agent")->starts_with("Palvenor-Client/"));
  EXPECT_TRUE(log_.Has("[I] sync - vdev reconcile: deallocating orphan \"old-printer\" (10.77.0.50) not in local list"));

  // The mark went with the release: the third sighting starts over.
  reconcileVDevs(c, Store());
  // The total over all passes: 0 after the first, 1 after the second and still 1 after the third.
  EXPECT_EQ(Targets().size(), 1u);
}

// The passes go marked, cleared, marked. If the middle one left the mark in place, the third would
// take it for a confirmation and release 10.77.0.41.
TEST_F(VDevReconcileTest, DeviceSeenLocallyAgainLosesItsMark) {
  auto with = WithServerList(std::vector<models::PeerVDev>{{.SecureIP = "10.77.0.41", .Name = "nas"}});
  ASSERT_TRUE((*stores_.devices).RemoveDevice("10.77.0.41"));
  reconcileVDevs(with, Store());  // first sighting without a local device
  // Name and description equal the server's entry again, so the middle pass has nothing to push
  // and the request list can stay empty.
  ASSERT_TRUE((*stores_.devices).AddDevice({.SecureIP = "10.77.0.41", .Name = "nas"}));
  reconcileVDevs(with, Store());  // present again: mark cleared
  ASSERT_TRUE((*stores_.devices).RemoveDevice("10.77.0.41"));
  reconcileVDevs(with, Store());  // a first sighting again
  EXPECT_TRUE(Targets().empty());
}

TEST_F(VDevReconcileTest, LocalNamesArePushedAndMissingDevicesOnlyWarned) {
  // Name and description both differ for cam, and one update carries both. nas exists only
  // locally, which gives a warning and no request.
  auto c = WithServerList(std::vector<models::PeerVDev>{{.SecureIP = "10.77.0.40", .Name = "camera"}});
  reconcileVDevs(c, Store());
  ASSERT_EQ(Targets(), std::vector<std::string>{"/api/vdev/update"});
  // Both sides are compared as parsed JSON, so the order of the keys in the body does not matter.
  EXPECT_EQ(nlohmann::json::parse(server_->requests().front().body),
            (nlohmann::json{{"GUID", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"},
                            {"SecureIP", "10.77.0.40"},
                            {"Name", "cam"},
                            {"Description", "porch"}}));
  EXPECT_TRUE(log_.Has(
      "vdev reconcile: updating server name \"camera\"->\"cam\" desc \"\"->\"porch\" (10.77.0.40)"));
  EXPECT_TRUE(log_.Has(
      "[W] sync - vdev reconcile: local vdev \"nas\" (10.77.0.41) missing from server; leaving local intact"));
  // The local list is never changed.
  EXPECT_EQ((*stores_.devices).GetDevices().size(), 2u);
}

TEST_F(VDevReconcileTest, EmptyServerListReleasesNothing) {
  reconcileVDevs(WithServerList(std::vector<models::PeerVDev>{}), Store());
  // A second pass is needed because a release could come no earlier than that.
  reconcileVDevs(WithServerList(std::vector<models::PeerVDev>{}), Store());
  EXPECT_TRUE(Targets().empty());
  // Two local devices, each warned about in two passes: 2 x 2 = 4.
  EXPECT_EQ(log_.Count("missing from server"), 4);
}

// Without a list, or without Self, the pass ends before it logs anything, whereas the empty list
// above still gives warnings.
TEST_F(VDevReconcileTest, AbsentServerListSkipsEverything) {
  reconcileVDevs(WithServerList(std::nullopt), Store());
  models::Config no_self = Cfg();
  no_self.Wireguard.Self.reset();
  reconcileVDevs(no_self, Store());
  EXPECT_TRUE(Targets().empty());
  EXPECT_FALSE(log_.Has("vdev reconcile"));
}

// 404 is tried on both calls because they treat it differently: for a release it is success, for
// an update an error with the status and body in its text.
TEST_F(VDevReconcileTest, ServerStatusesOfTheCalls) {
  auto c = Cfg();
  dealloc_status_ = 404;
  EXPECT_TRUE(deallocateVDevOnServer(c, "10.77.0.50"));
  dealloc_status_ = 500;
  auto st = deallocateVDevOnServer(c, "10.77.0.50");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "server returned 500: no such device");
  update_status_ = 404;
  st = updateVDevOnServer(c, "10.77.0.50", "x", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "server returned 404: no such device");

  // A failed release in the reconciliation is a warning; the mark is gone.
  dealloc_status_ = 500;
  auto orphan = WithServerList(std::vector<models::PeerVDev>{{.SecureIP = "10.77.0.50", .Name = "old"}});
  reconcileVDevs(orphan, Store());
  // The pass before this one set the mark; this one uses it up, gets the 500 and logs the warning.
  reconcileVDevs(orphan, Store());
  EXPECT_TRUE(log_.Has("vdev reconcile: deallocate 10.77.0.50 failed: server returned 500: no such device (retry "
                       "next sync)"));
  size_t before = Targets().size();
  // With the mark gone this pass only sets it again, so the request count stays the same. The next
  // attempt would come one pass later.
  reconcileVDevs(orphan, Store());
  EXPECT_EQ(Targets().size(), before);
}

// Exactly one trailing slash is dropped before the path is appended: "/" gives a normal path,
// while "//" leaves one slash over and the path starts with two.
TEST_F(VDevReconcileTest, TrailingSlashOfTheServerAddress) {
  auto c = Cfg();
  c.ConfigServer = base() + "/";
  ASSERT_TRUE(deallocateVDevOnServer(c, "10.77.0.50"));
  c.ConfigServer = base() + "//";
  (void)deallocateVDevOnServer(c, "10.77.0.50");
  EXPECT_EQ(Targets(), (std::vector<std::string>{"/api/vdev/deallocate", "//api/vdev/deallocate"}));
  // Nothing is expected to listen on port 1, so the request fails without an HTTP status and takes
  // the other error prefix.
  c.ConfigServer = "http://127.0.0.1:1";
  auto st = deallocateVDevOnServer(c, "10.77.0.50");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("request failed: ")) << st.error().text();
}

// A store that never read its file must not release anything.
class UnloadedStoreTest : public testing::SyncPassTest {
 protected:
  void SetUp() override {
    SyncPassTest::SetUp();
    server_ = std::make_unique<LoopbackHTTPServer>(
        [](const SeenRequest&) -> std::optional<std::string> { return LoopbackHTTPServer::Response(200, "{}"); });
    // The address and credentials are filled in so that a call would have somewhere to go; an
    // empty request list then shows that none was tried.
    EditConfig([&](models::Config& c) {
      c = config::NewConfig();
      c.GUID = "g";
      c.AuthToken = "t";
      c.ConfigServer = "http://127.0.0.1:" + std::to_string(server_->port());
      c.Wireguard.Self = models::Self{};
    });
    for (const char* ip : {"10.77.0.50"}) orphanForget(ip);
  }
  // The node's store on a vdevices.json that is absent (or as the test
  // wrote it), after its load.
  const stores::DevicesManager& Store() {
    // Created at first use, so that a test can write vdevices.json before Load reads it. The
    // result is dropped because the reconciliation has to learn of it from the store.
    if (!store_) {
      store_ = std::make_unique<stores::DevicesManager>(file_);
      (void)store_->Load();
    }
    return *store_;
  }
  testutil::TempDir dir_;
  // Must stay below dir_, since members are initialised in the order of declaration.
  std::string file_ = dir_.file("vdevices.json");
  std::unique_ptr<stores::DevicesManager> store_;
  std::unique_ptr<LoopbackHTTPServer> server_;
};

TEST_F(UnloadedStoreTest, MissingFileSendsNoCall) {
  auto c = Cfg();
  // An empty server list leaves nothing to release, so the absent file is not even logged.
  c.Wireguard.Self->VirtualDevices = std::vector<models::PeerVDev>{};
  reconcileVDevs(c, Store());
  EXPECT_FALSE(log_.Has("vdev reconcile"));
  c.Wireguard.Self->VirtualDevices = std::vector<models::PeerVDev>{{.SecureIP = "10.77.0.50", .Name = "a"}};
  reconcileVDevs(c, Store());
  // Run twice because a mark set by the first pass would cause a release here; the skip is logged
  // in both.
  reconcileVDevs(c, Store());
  EXPECT_EQ(log_.Count(
                "vdev reconcile skipped: local vdevices.json absent but server lists 1 vdev(s) for this node"),
            2);
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(UnloadedStoreTest, CorruptFileSendsNoCall) {
  testutil::WriteFile(file_, "{not json");
  auto c = Cfg();
  c.Wireguard.Self->VirtualDevices = std::vector<models::PeerVDev>{{.SecureIP = "10.77.0.50", .Name = "a"}};
  reconcileVDevs(c, Store());
  reconcileVDevs(c, Store());
  EXPECT_TRUE(log_.Has("vdev reconcile skipped: local vdevices.json could not be loaded: ")) << log_.All();
  EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
}  // namespace palvenor::agent
