#include <chrono>

#include "tools/central-sim/sim_testing.h"

namespace palvenor::centralsim::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kGuidA[] = "aaaaaaaa-0000-0000-0000-000000000001";
constexpr char kGuidB[] = "bbbbbbbb-0000-0000-0000-000000000002";
constexpr char kHub[] = "hub.acme";

class HubTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // Kept for the whole test, because Node authenticates every client with this login's token.
    token_ = Login();
    Download(kGuidA, token_, "alpha");
    Download(kGuidB, token_, "beta");
  }

  std::unique_ptr<HubTestClient> Connect() {
    auto c = HubTestClient::Connect("127.0.0.1", server_->port());
    EXPECT_TRUE(c) << c.error().text();
    // A failed connection is recorded as a test failure and returned as null, so callers need an
    // ASSERT before they use the client.
    return c ? std::move(*c) : nullptr;
  }

  // A client authenticated as the given node id.
  std::unique_ptr<HubTestClient> Node(const std::string& id) {
    auto c = Connect();
    if (!c) return nullptr;
    auto answer = c->Authenticate(id, kHub, "alice@example.com", token_);
    // A refused login fails the test here, yet the client is still returned; null means that no
    // connection was made.
    EXPECT_TRUE(answer) << answer.error().text();
    if (answer) {
      EXPECT_EQ(*answer, (json{{"auth", "ok"}})) << id;
    }
    return c;
  }

  // The next message that is not a pushed peer event.
  std::optional<json> NextNonEvent(HubTestClient& c, Duration timeout = 2s) {
    // The timeout starts afresh after each skipped event, so the total wait can be longer than the
    // timeout passed in.
    for (;;) {
      auto m = c.Receive(timeout);
      if (!m || !(*m)["payload"].contains("event")) return m;
    }
  }

  std::string token_;
};

TEST_F(HubTest, AuthenticationAcceptsOnlyValidLoginAndKnownNode) {
  auto a = Node("alpha.acme");
  ASSERT_TRUE(a);

  // Each row fails for a different reason: a wrong token, a user with an empty token, a token that
  // does not fit the user, and a node id the service does not know.
  struct Case {
    const char* from;
    std::string user;
    std::string token;
  } refused[] = {
      {"alpha.acme", "alice@example.com", "wrong"},
      {"alpha.acme", "bob@example.com", ""},
      {"alpha.acme", "alice@example.com", "fixed-token-bob"},
      {"nobody.acme", "alice@example.com", "TOKEN"},
  };
  for (auto& c : refused) {
    // The login's token is known only at run time, so the table holds a marker for it. This row
    // passes the credentials check and so reaches the unknown-node refusal.
    if (c.token == "TOKEN") c.token = token_;
    auto client = Connect();
    ASSERT_TRUE(client);
    auto answer = client->Authenticate(c.from, kHub, c.user, c.token);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_TRUE((*answer)["error"].is_string()) << *answer;
    EXPECT_FALSE(answer->contains("auth"));
    EXPECT_FALSE(client->Receive(2s)) << "nothing after a refusal";
    EXPECT_TRUE(client->Closed());
  }
  // A first frame that is no authentication is refused the same way.
  auto client = Connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Send({{"from", "alpha.acme"}, {"to", kHub}, {"payload", {{"cmd", "ping"}}}}));
  auto answer = client->Receive(2s);
  ASSERT_TRUE(answer);
  EXPECT_TRUE((*answer)["payload"]["error"].is_string());
  // Four rows of the table plus the ping sent before authentication make 5; the successful login
  // of alpha adds nothing.
  EXPECT_EQ(server_->hub().Stats().auth_failures, 5u);
}

TEST_F(HubTest, PingIsAnsweredWithPong) {
  auto a = Node("alpha.acme");
  auto b = Node("beta.acme");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Send({{"from", "alpha.acme"}, {"to", kHub}, {"payload", {{"cmd", "ping"}}}}));
  auto pong = NextNonEvent(*a);
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["from"], kHub);
  EXPECT_EQ((*pong)["to"], "alpha.acme");
  // Both clients have finished authenticating by now, so the count is 2 with the sender included.
  EXPECT_EQ((*pong)["payload"], (json{{"cmd", "pong"}, {"peers", 2}}));
}

TEST_F(HubTest, RelaysByToAndDropsForgedFrom) {
  auto a = Node("alpha.acme");
  auto b = Node("beta.acme");
  ASSERT_TRUE(a && b);
  json signal = {{"from", "alpha.acme"},
                 {"to", "beta.acme"},
                 {"payload", {{"type", "request"}, {"testType", "direct"}, {"guid", kGuidA}}}};
  ASSERT_TRUE(a->Send(signal));
  auto got = NextNonEvent(*b);
  ASSERT_TRUE(got);
  // Comparing the whole envelope shows that the relay adds and changes nothing, "from" included.
  EXPECT_EQ(*got, signal);

  // a pretends to be b (to b itself, and to a third id): neither arrives.
  ASSERT_TRUE(a->Send({{"from", "beta.acme"}, {"to", "beta.acme"}, {"payload", {{"cmd", "echo"}}}}));
  // This frame has no "from" at all. The hub reads that as an empty string, which differs from
  // alpha.acme, so it counts as the second forged frame.
  ASSERT_TRUE(a->Send({{"to", "beta.acme"}, {"payload", {{"cmd", "echo"}}}}));
  // Besides showing that nothing arrives, the wait gives the hub time to handle both frames before
  // the counters are read.
  EXPECT_FALSE(NextNonEvent(*b, 300ms));
  HubStats stats = server_->hub().Stats();
  EXPECT_EQ(stats.dropped_forged, 2u);
  EXPECT_EQ(stats.relayed, 1u);
  std::vector<std::string> outcomes;
  for (const auto& f : server_->hub().Frames()) {
    // conn_id is the id the connection authenticated with, not the claimed "from", so the forged
    // frames are listed under alpha as well.
    if (f.conn_id == "alpha.acme") outcomes.push_back(f.outcome);
    if (f.outcome == "auth-ok") {
      EXPECT_EQ(f.payload["authToken"], "") << "no token in the record";
    }
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"auth-ok", "relayed", "dropped-forged", "dropped-forged"}));

  // A frame to a node that is not connected is dropped, and the sender stays connected.
  // The hub reads each connection's frames in order, so once a's next frame reaches b
  // the dropped one has been counted; b's own frames run on another connection and
  // could otherwise overtake it.
  ASSERT_TRUE(a->Send({{"from", "alpha.acme"}, {"to", "gamma.acme"}, {"payload", json::object()}}));
  json after = {{"from", "alpha.acme"}, {"to", "beta.acme"}, {"payload", {{"type", "after-drop"}}}};
  ASSERT_TRUE(a->Send(after));
  auto next = NextNonEvent(*b);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, after);
  ASSERT_TRUE(b->Send({{"from", "beta.acme"}, {"to", "alpha.acme"}, {"payload", {{"type", "accept"}}}}));
  auto back = NextNonEvent(*a);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["payload"]["type"], "accept");
  EXPECT_EQ(server_->hub().Stats().dropped_no_target, 1u);
}

TEST_F(HubTest, HubConnectIsAnsweredByHubReadyOrHubError) {
  auto a = Node("alpha.acme");
  ASSERT_TRUE(a);
  json connect = {{"type", "hub_connect"},
                  {"from", "alpha.acme"},
                  {"to", kHub},
                  {"payload",
                   {{"secureIP", ""}, {"publicKey", "pk-alpha"}, {"guid", kGuidA}, {"hostname", "alpha"},
                    {"accountID", "Acme"}}}};
  ASSERT_TRUE(a->Send(connect));
  auto ready = NextNonEvent(*a);
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["type"], "hub_ready");
  EXPECT_EQ((*ready)["payload"], (json{{"success", true},
                                       {"nodeID", "alpha.acme"},
                                       {"secureIP", "10.77.0.2"},
                                       {"hubEndpoint", "198.51.100.1:51820"},
                                       {"hubPublicKey", "hubkey"},
                                       {"hubSecureIP", "10.77.0.1"},
                                       {"network", "10.77.0.0/24"}}));

  // Arms one failure only: the next request uses it up, so the third request below gets as far as
  // the guid check.
  server_->hub().FailHubConnect(kGuidA, "HUB_BUSY", "try later");
  ASSERT_TRUE(a->Send(connect));
  auto error = NextNonEvent(*a);
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["type"], "hub_error");
  EXPECT_EQ((*error)["payload"], (json{{"error", "try later"}, {"code", "HUB_BUSY"}}));

  // This guid belongs to a registered node, just not to the one on this connection, so the answer
  // is a mismatch and not an unknown node.
  connect["payload"]["guid"] = kGuidB;
  ASSERT_TRUE(a->Send(connect));
  auto mismatch = NextNonEvent(*a);
  ASSERT_TRUE(mismatch);
  EXPECT_EQ((*mismatch)["type"], "hub_error");
  EXPECT_EQ((*mismatch)["payload"]["code"], "GUID_MISMATCH");
}

TEST_F(HubTest, PushesPeerUpdateAndOffline) {
  auto a = Node("alpha.acme");
  auto b = Node("beta.acme");
  ASSERT_TRUE(a && b);

  // An online event from a reaches b as a peer_update with a's full record.
  ASSERT_TRUE(a->Send({{"from", "alpha.acme"}, {"to", kHub}, {"payload", {{"event", "online"}, {"nodeID", "alpha.acme"}}}}));
  // Plain Receive is used here because NextNonEvent would skip the very events under test.
  auto update = b->Receive(2s);
  ASSERT_TRUE(update);
  const json& p = (*update)["payload"];
  EXPECT_EQ(p["event"], "peer_update");
  EXPECT_EQ(p["nodeID"], "alpha.acme");
  EXPECT_EQ(p["peer"]["PublicKey"], "pk-alpha");
  EXPECT_EQ(p["peer"]["SecureIP"], "10.77.0.2");
  EXPECT_EQ(p["peer"]["AllowedIPs"], "10.77.0.2/32");
  EXPECT_TRUE(Time::ParseRFC3339(p["peer"]["ConnectedHub"].get<std::string>()));
  EXPECT_FALSE(a->Receive(200ms)) << "the sender does not get its own update";

  // Library pushes.
  EXPECT_EQ(server_->hub().PushPeerUpdate(kGuidB), 1u);
  auto about_b = a->Receive(2s);
  ASSERT_TRUE(about_b);
  EXPECT_EQ((*about_b)["payload"]["nodeID"], "beta.acme");
  EXPECT_EQ(server_->hub().PushOffline(kGuidB), 1u);
  auto off = a->Receive(2s);
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["payload"], (json{{"event", "offline"}, {"nodeID", "beta.acme"}}));

  // b going away is pushed to a.
  b.reset();
  auto gone = a->Receive(2s);
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["payload"], (json{{"event", "offline"}, {"nodeID", "beta.acme"}}));
  // OnClose removes the id before it broadcasts, so once a has the event, b is gone from the list.
  EXPECT_EQ(server_->hub().ConnectedIDs(), std::vector<std::string>{"alpha.acme"});
}

TEST_F(HubTest, NewConnectionReplacesOldOne) {
  auto first = Node("alpha.acme");
  auto second = Node("alpha.acme");
  ASSERT_TRUE(first && second);
  // The old connection is closed without a further message, so Receive ends empty.
  EXPECT_FALSE(first->Receive(2s));
  EXPECT_TRUE(first->Closed());
  ASSERT_TRUE(second->Send({{"from", "alpha.acme"}, {"to", kHub}, {"payload", {{"cmd", "ping"}}}}));
  // The first message after the login is the pong, which also shows that the takeover pushed no
  // "offline" to the new connection.
  auto pong = second->Receive(2s);
  ASSERT_TRUE(pong);
  // The new connection overwrote the old entry for the same id, so the count stays at 1.
  EXPECT_EQ((*pong)["payload"]["peers"], 1);
}

// A relayed frame whose payload nests 150,000 levels deep (300 KB) is
// dropped as invalid; the hub goes on relaying and answering.
TEST_F(HubTest, DeeplyNestedFrameIsDroppedAndHubStaysUp) {
  auto a = Node("alpha.acme");
  auto b = Node("beta.acme");
  ASSERT_TRUE(a && b);
  // The brackets come to 2 * 150000 = 300000 bytes, below the server's message limit of 1048576,
  // so the frame reaches the hub's parser instead of being refused by the transport.
  constexpr size_t kLevels = 150000;
  std::string frame = R"({"from":"alpha.acme","to":"beta.acme","payload":)";
  frame.append(kLevels, '[');
  frame.append(kLevels, ']');
  frame += "}";
  ASSERT_TRUE(a->SendText(frame));
  json after = {{"from", "alpha.acme"}, {"to", "beta.acme"}, {"payload", {{"type", "after-deep"}}}};
  // Sent on the same connection, so its arrival at b proves that the hub has finished with the
  // deep frame.
  ASSERT_TRUE(a->Send(after));
  auto next = NextNonEvent(*b);
  ASSERT_TRUE(next) << "the hub relays after the deep frame";
  EXPECT_EQ(*next, after);
  std::vector<std::string> outcomes;
  for (const auto& f : server_->hub().Frames()) {
    // The two logins are left out so that the list holds just the frames sent by this test.
    if (f.outcome != "auth-ok") outcomes.push_back(f.outcome);
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"dropped-invalid", "relayed"}));
}

}  // namespace
}  // namespace palvenor::centralsim::testing
