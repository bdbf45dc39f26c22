/*
 * Checks that registered values survive the trip through the RPC codec, and that the JSON written
 * for the pages has the expected keys. Travel encodes a value as a request argument and decodes it
 * again, so it exercises both halves of a registration. Tests that use the registry call
 * RegisterTypes first, which lets each run alone; the two that call ToJson directly do not need
 * it.
 */
#include "intern/rpctypes/register.h"

#include <gtest/gtest.h>

#include "intern/rpc/codec.h"
#include "intern/rpctypes/records.h"
#include "intern/stores/alerts.h"
#include "intern/testutil/testutil.h"

namespace palvenor::rpctypes {
namespace {

models::Config FixtureConfig() {
  models::Config c;
  auto text = testutil::ReadFile(std::string(PALVENOR_MODELS_TESTDATA) + "/config_full.json");
  EXPECT_TRUE(models::DecodeConfig(text, c));
  return c;
}

// Sends one value through the whole wire form and back.
rpc::Value Travel(const rpc::Value& v) {
  auto body = rpc::EncodeRequest(rpc::Request{1, "Daemon.X", {{"v", v}}, std::nullopt});
  EXPECT_TRUE(body) << body.error().text();
  // EXPECT_TRUE only records the failure, so this return keeps body from being dereferenced
  // without a value.
  if (!body) return {};
  auto req = rpc::DecodeRequest(*body);
  EXPECT_TRUE(req);
  // An argument that cannot be decoded is reported in args_error beside the request, so a good
  // request status alone would not show it.
  EXPECT_FALSE(req->args_error) << req->args_error->text();
  return req->args.at("v");
}

TEST(RegisterTypes, IdempotentAndComplete) {
  ASSERT_TRUE(RegisterTypes());
  // The second call returns the stored status and registers nothing again.
  ASSERT_TRUE(RegisterTypes());
  for (const char* name : {"AgentState", "AppState", "Config", "Credentials", "Peer", "Route", "Routes", "Wireguard",
                           "Alert", "Alerts", "[]Peer", "[]Route", "[]Alert", "[]string", "[]map[string]any",
                           "ACLEntry", "ACL", "[]ACLEntry", "DevicePeer", "map[string]DevicePeer",
                           "map[string]PeerState", "[]IDCheckResult", "[]IDProbeResult", "[]Def", "[]int",
                           "map[string]string", "[]map[string]string"}) {
    EXPECT_NE(rpc::FindType(name), nullptr) << name;
  }
}

TEST(RegisterTypes, ConfigKeepsRunTimeFieldsAndEveryField) {
  ASSERT_TRUE(RegisterTypes());
  models::Config c = FixtureConfig();
  // Self is optional and is dereferenced below, so the test stops here if the fixture has none.
  ASSERT_TRUE(c.Wireguard.Self);
  c.Wireguard.Self->ProxyPort = 51999;
  // The third argument, 7200, is what Offset() must return after the trip; a form that kept only
  // the instant would fail there.
  c.Wireguard.Peers->at(0).LastHandshakeHub = Time::FromUnix(1700000000, 5, 7200);
  rpc::Value back = Travel(rpc::Value::Of(c));
  ASSERT_NE(back.As<models::Config>(), nullptr) << back.TypeName();
  EXPECT_EQ(*back.As<models::Config>(), c);
  EXPECT_EQ(back.As<models::Config>()->Wireguard.Self->ProxyPort, 51999);
  EXPECT_EQ(back.As<models::Config>()->Wireguard.Peers->at(0).LastHandshakeHub.Offset(), 7200);

  // Wireguard has its own registration and wrapper, so its port needs a separate trip.
  rpc::Value wg = Travel(rpc::Value::Of(c.Wireguard));
  ASSERT_NE(wg.As<models::Wireguard>(), nullptr);
  EXPECT_EQ(wg.As<models::Wireguard>()->Self->ProxyPort, 51999);
  EXPECT_EQ(*wg.As<models::Wireguard>(), c.Wireguard);
}

TEST(RegisterTypes, DevicePeerNeverCarriesThePresharedKey) {
  ASSERT_TRUE(RegisterTypes());
  DevicePeer p;
  p.PublicKey = "pub";
  p.PresharedKey = "secret";
  p.Endpoint = *AddrPort::Parse("198.51.100.7:51820");
  p.PersistentKeepaliveInterval = std::chrono::seconds(25);
  p.LastHandshakeTime = Time::FromUnix(1700000000, 123);
  p.ReceiveBytes = 1;
  p.TransmitBytes = 2;
  p.AllowedIPs = {*IPPrefix::Parse("10.1.0.2/32"), *IPPrefix::Parse("192.168.7.0/24")};
  p.ProtocolVersion = 1;
  rpc::Value back = Travel(rpc::Value::Of(DevicePeerMap{{"pub", p}}));
  const auto* m = back.As<DevicePeerMap>();
  ASSERT_NE(m, nullptr);
  // The expected peer is the sent one without its key; every other field must match.
  DevicePeer want = p;
  want.PresharedKey.clear();
  EXPECT_EQ(m->at("pub"), want);
  // Looking for the key in the encoded text catches a writer that sends it even when the reader
  // ignores it, which the comparison above would miss.
  auto body = rpc::EncodeRequest(rpc::Request{1, "X.Y", {{"v", rpc::Value::Of(p)}}, std::nullopt});
  ASSERT_TRUE(body);
  EXPECT_EQ(body->find("secret"), std::string::npos);
}

TEST(RegisterTypes, AgentStatePagesFormHasItsKeys) {
  AgentState s;
  s.Config = FixtureConfig();
  Json j = ToJson(s);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // Vector equality also fixes the order, so moving an assignment in AgentStateJson breaks this
  // test.
  EXPECT_EQ(keys, (std::vector<std::string>{"Authenticated", "AuthToken", "AppState", "Peers", "WgPeers", "PeersStatus",
                                            "Servers", "Config", "Test"}));
  EXPECT_EQ(j["Config"]["NodeID"], "acme.ops.node-1");
  AgentState back;
  ASSERT_TRUE(FromJson(j, back));
  // This holds because the test sets no ProxyPort: the pages form leaves it out, and a value such
  // as 51999 would not come back.
  EXPECT_EQ(back, s);
}

TEST(RegisterTypes, SmallRecordsWriteEveryKeyInOrder) {
  const Credentials creds{.Username = "alice@example.com", .Password = "pw"};
  const IDCheckResult check{.Name = "bravo",
                            .SecureIP = "10.77.0.12",
                            .Response = "alive",
                            .ElapsedMs = 12,
                            .ConnMode = "direct",
                            .TestType = "udp"};
  const IDProbeResult probe{.Name = "bravo",
                            .ProbeOk = true,
                            .ProbeRTT = 3,
                            .TunnelOk = false,
                            .TunnelRTT = 0,
                            .Endpoint = "198.51.100.12:51820",
                            .ConnMode = "relay",
                            .Caps = "bt",
                            .Version = "1.2.3",
                            .Build = "42",
                            .ProbeSkip = "",
                            .Skip = "no tunnel"};
  struct Case {
    const char* name;
    Json got;
    std::string want;
  } cases[] = {
      {"credentials", ToJson(creds), R"({"Username":"alice@example.com","Password":"pw"})"},
      {"identity check", ToJson(check),
       R"({"Name":"bravo","SecureIP":"10.77.0.12","Response":"alive","ElapsedMs":12,"ConnMode":"direct",)"
       R"("TestType":"udp"})"},
      {"identity probe", ToJson(probe),
       R"({"Name":"bravo","ProbeOk":true,"ProbeRTT":3,"TunnelOk":false,"TunnelRTT":0,)"
       R"("Endpoint":"198.51.100.12:51820","ConnMode":"relay","Caps":"bt","Version":"1.2.3","Build":"42",)"
       R"("ProbeSkip":"","Skip":"no tunnel"})"},
  };
  // The exact dump also fixes the key order and shows that false, 0 and empty texts are written,
  // not left out, as with TunnelOk, TunnelRTT and ProbeSkip.
  for (const auto& c : cases) EXPECT_EQ(c.got.dump(), c.want) << c.name;
}

}  // namespace
}  // namespace palvenor::rpctypes
