#include "intern/central/records.h"

#include <gtest/gtest.h>

#include "intern/central/test_support.h"
#include "intern/testutil/testutil.h"

namespace palvenor::central {
namespace {

using stores::ConnectionState;
using testing::Captured;

Json J(std::string_view text) { return *jsonfields::Parse(text); }

TEST(ParseValues, IntAndBoolTables) {
  struct Case {
    const char* json;
    int64_t want;
  } ints[] = {{"443", 443},       {"443.9", 443},    {"-3.7", -3},     {"\"8080\"", 8080}, {"\"+12\"", 12},
              {"\"-5\"", -5},     {"\"12x\"", 51820}, {"\"1.5\"", 51820}, {"\"\"", 51820},  {"true", 51820},
              {"null", 51820},    {"[1]", 51820}};
  for (const auto& c : ints) {
    Json v = J(c.json);
    EXPECT_EQ(parseInt(&v, 51820), c.want) << c.json;
  }
  EXPECT_EQ(parseInt(nullptr, 51820), 51820);

  struct BoolCase {
    const char* json;
    bool want;
  } bools[] = {{"true", true},   {"\"true\"", true}, {"false", false}, {"\"yes\"", false},
               {"\"TRUE\"", false}, {"1", false},    {"null", false}};
  for (const auto& c : bools) {
    Json v = J(c.json);
    EXPECT_EQ(parseBool(&v), c.want) << c.json;
  }
  EXPECT_FALSE(parseBool(nullptr));
}

TEST(ParseValues, ServerTimeForm) {
  auto t = ParseServerTime("2026-01-05 09:03:07.045 +0100 CET");
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->UTC().RFC3339(), "2026-01-05T08:03:07.045Z");
  ASSERT_TRUE(ParseServerTime("2026-01-05 09:03:07 +0000 UTC"));
  for (const char* bad : {"2026-01-05T09:03:07Z", "2026-01-05 09:03:07 +0000", "2026-01-05 09:03:07 UTC +0000",
                          "2026-01-05 09:03:07.1234567890 +0000 UTC", ""}) {
    EXPECT_FALSE(ParseServerTime(bad)) << bad;
  }
}

TEST(SelfRecord, FieldsAndConfigurationUpdates) {
  models::Config cfg;
  cfg.AccessControl = true;
  Json self = J(R"({"NodeID":"alpha.acme","Name":"alpha","SecureIP":"10.77.0.5","PublicIP":"198.51.100.5",
    "PrivateDNS":"alpha.acme.mesh","PublicDNS":"8.8.8.8","AccessControl":"true","RelayHost":"true",
    "NetworkGateway":true,"HostIDPort":"9000","Cloak":"true","Endpoint":"198.51.100.5:51820",
    "ACL":[{"id":"beta.acme","device":true,"network":false}],
    "VirtualDevices":[{"SecureIP":"10.77.0.40","Name":"cam"},{"Name":"no-ip"},"junk",{"SecureIP":""}]})");
  ApplySelf(&self, cfg);
  ASSERT_TRUE(cfg.Wireguard.Self);
  const auto& s = *cfg.Wireguard.Self;
  EXPECT_EQ(cfg.NodeID, "alpha.acme");
  EXPECT_EQ(cfg.Wireguard.Name, "alpha.acme");
  EXPECT_EQ(cfg.NodeName, "alpha");
  EXPECT_EQ(cfg.Wireguard.SecureIP, "10.77.0.5");
  EXPECT_EQ(cfg.Wireguard.PublicIP, "198.51.100.5");
  EXPECT_EQ(cfg.Wireguard.PrivateDNS, "alpha.acme.mesh");
  EXPECT_EQ(cfg.Wireguard.PublicDNS, "8.8.8.8");
  // A text "true" is no JSON boolean: AccessControl and RelayHost stay off.
  EXPECT_FALSE(s.AccessControl);
  EXPECT_TRUE(cfg.AccessControl);
  EXPECT_FALSE(s.RelayHost);
  EXPECT_TRUE(s.NetworkGateway);
  EXPECT_TRUE(s.Cloak);
  EXPECT_EQ(s.HostIDPort, 9000);
  EXPECT_EQ(s.Endpoint, "198.51.100.5:51820");
  ASSERT_EQ(s.ACL.size(), 1u);
  ASSERT_TRUE(s.VirtualDevices);
  ASSERT_EQ(s.VirtualDevices->size(), 1u);
  EXPECT_EQ((*s.VirtualDevices)[0].SecureIP, "10.77.0.40");
}

TEST(SelfRecord, EndpointRulesAndAbsentValues) {
  struct Case {
    const char* endpoint;
    const char* want;
  } cases[] = {{"198.51.100.7:51820", "198.51.100.7:51820"},
               {"127.0.0.1:51820", ""},
               {"127.1.2.3:9", ""},
               {"[2001:db8::1]:51820", ""},
               {"10.0.0.1:51820", "10.0.0.1:51820"}};
  for (const auto& c : cases) {
    models::Config cfg;
    Json self = Json::object();
    self["Endpoint"] = c.endpoint;
    ApplySelf(&self, cfg);
    EXPECT_EQ(cfg.Wireguard.Self->Endpoint, c.want) << c.endpoint;
    EXPECT_EQ(cfg.Wireguard.Self->HostIDPort, 51820);
    EXPECT_FALSE(cfg.Wireguard.Self->VirtualDevices) << "not sent: no list";
  }
  models::Config cfg;
  Json empty_list = J(R"({"VirtualDevices":[]})");
  ApplySelf(&empty_list, cfg);
  ASSERT_TRUE(cfg.Wireguard.Self->VirtualDevices);
  EXPECT_TRUE(cfg.Wireguard.Self->VirtualDevices->empty());

  Captured log;
  log.Start();
  Json not_object = J("[1]");
  cfg.Wireguard.Self->Name = "old";
  ApplySelf(&not_object, cfg);
  EXPECT_EQ(cfg.Wireguard.Self->Name, "");
  EXPECT_EQ(cfg.Wireguard.Self->HostIDPort, 51820);
  EXPECT_TRUE(log.Has("server didn't send Wireguard.Self, using empty"));
  logging::SetSink(nullptr);
}

TEST(Servers, BuiltNewWithConnectedHub) {
  Time now = Time::FromUnix(1'800'000'000);
  Json servers = J(R"([{"Name":"hub-1","NodeID":"hub-1.acme","Endpoint":"198.51.100.1:51820","RelayHost":true,
     "Keepalive":"25","HostIDPort":7.9}, "junk", {"NodeID":"hub-2"}])");
  auto list = BuildServers(&servers, now);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "hub-1");
  EXPECT_TRUE(list[0].RelayHost);
  EXPECT_EQ(list[0].PersistentKeepalive, "25");
  EXPECT_EQ(list[0].HostIDPort, 7);
  EXPECT_EQ(list[0].ConnectedHub, now);
  EXPECT_EQ(list[1].PersistentKeepalive, "");
  EXPECT_EQ(list[1].HostIDPort, 51820);
  EXPECT_TRUE(BuildServers(nullptr, now).empty());
}

class PeerMerge : public ::testing::Test {
 protected:
  PeerMerge() : states_(dir_.file("peer-state.json")) {
    ctx_.network = "10.77.0.0/24";
    ctx_.now = Time::FromUnix(1'800'000'000);
    log_.Start();
  }
  ~PeerMerge() override { logging::SetSink(nullptr); }

  void State(const std::string& id, ConnectionState m) {
    stores::PeerState s;
    s.ConnectMethod = m;
    s.DirectCheckFailed = 3;
    states_.UpdatePeerState(id, s);
  }
  // A handshake time ago seconds before ctx_.now, as the server writes it.
  std::string ServerTime(int64_t ago) const {
    auto f = ctx_.now.Add(-std::chrono::seconds(ago)).UTC().Fields();
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} +0000 UTC", f.year, f.month, f.day, f.hour, f.minute,
                       f.second);
  }
  std::vector<models::Peer> Merge(std::string_view answer) {
    Json a = J(answer);
    return MergePeers(&a, stored_, ctx_, states_);
  }

  testutil::TempDir dir_;
  stores::PeerStateManager states_;
  std::vector<models::Peer> stored_;
  PeerContext ctx_;
  Captured log_;
};

TEST_F(PeerMerge, EndpointChoiceByStoredState) {
  models::Peer old;
  old.NodeID = "b.acme";
  old.PublicKey = "kb";
  old.Endpoint = "198.51.100.9:1000";
  old.LocalEndpoint = "192.168.1.30:51820";
  old.Description = "kept";
  stored_.push_back(old);

  struct Case {
    std::optional<ConnectionState> state;
    const char* answer_ep;  // nullptr: key absent
    bool answer_local;      // the answer carries LocalEndpoint ""
    const char* want;
  } cases[] = {
      {std::nullopt, "198.51.100.2:51820", false, "198.51.100.2:51820"},
      {std::nullopt, nullptr, false, "198.51.100.9:1000"},
      {std::nullopt, "10.1.2.3:51820", false, "198.51.100.9:1000"},     // undialable: kept
      {std::nullopt, "127.0.0.1:51820", false, "198.51.100.9:1000"},
      {std::nullopt, "100.64.1.1:51820", false, "198.51.100.9:1000"},
      {ConnectionState::Local, "198.51.100.2:51820", false, "192.168.1.30:51820"},
      {ConnectionState::Local, "198.51.100.2:51820", true, "198.51.100.2:51820"},
      {ConnectionState::Direct, "198.51.100.2:51820", false, "198.51.100.2:51820"},
      {ConnectionState::Relayed, "", false, "198.51.100.9:1000"},
  };
  for (const auto& c : cases) {
    states_.Clear();
    if (c.state) State("b.acme", *c.state);
    Json e = J(R"({"NodeID":"b.acme","PublicKey":"kb","Name":"b"})");
    if (c.answer_ep != nullptr) e["Endpoint"] = c.answer_ep;
    if (c.answer_local) e["LocalEndpoint"] = "";
    Json list = Json::array({e});
    auto got = MergePeers(&list, stored_, ctx_, states_);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Endpoint, c.want) << (c.answer_ep ? c.answer_ep : "(absent)") << " state "
                                       << (c.state ? String(*c.state) : "none");
    EXPECT_EQ(got[0].Description, "kept") << "fields not sent keep their stored value";
  }
  EXPECT_TRUE(log_.Has("b - ignoring undialable endpoint 10.1.2.3:51820"));
  EXPECT_TRUE(log_.Has("b - local mode but no LocalEndpoint, using 198.51.100.2:51820"));
}

TEST_F(PeerMerge, UndialableDiscoveredAndDefaults) {
  auto got = Merge(R"([{"NodeID":"c","PublicKey":"kc","DiscoveredEndpoint":"192.168.0.5:4000","HostIDPort":"abc"},
                       {"NodeID":"d","PublicKey":"kd","DiscoveredEndpoint":"198.51.100.4:4000","Keepalive":"15",
                        "PreviewPorts":"22,80"}])");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].DiscoveredEndpoint, "");
  EXPECT_EQ(got[0].PersistentKeepalive, "25");
  EXPECT_EQ(got[0].HostIDPort, 51820);
  EXPECT_FALSE(got[0].VirtualDevices);
  EXPECT_EQ(got[1].DiscoveredEndpoint, "198.51.100.4:4000");
  EXPECT_EQ(got[1].PersistentKeepalive, "15");
  EXPECT_EQ(got[1].PreviewPorts, "22,80");
}

TEST_F(PeerMerge, RelayHostAndRelayKeys) {
  struct Case {
    const char* extra;
    bool want;
  } cases[] = {{R"("RelayHost":true)", true},         {R"("RelayHost":"true")", true},
               {R"("RelayHost":"yes")", false},        {R"("Relay":true)", true},
               {R"("RelayHost":false,"Relay":true)", false}, {R"("RelayHost":null,"Relay":"true")", true},
               {R"("Other":1)", false}};
  for (const auto& c : cases) {
    auto got = Merge(fmt::format(R"([{{"NodeID":"r","PublicKey":"kr",{}}}])", c.extra));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].RelayHost, c.want) << c.extra;
  }
}

TEST_F(PeerMerge, AllowedIPsPerState) {
  ctx_.routes.Enabled = true;
  ctx_.routes.Routes = std::vector<models::Route>{
      {.Dest = "x", .Gateway = "GW", .ResolvedIPs = std::vector<std::string>{"203.0.113.0/24", "", "203.0.114.1"},
       .Enabled = true},
      {.Dest = "y", .Gateway = "other", .ResolvedIPs = std::vector<std::string>{"1.1.1.1"}, .Enabled = true},
      {.Dest = "z", .Gateway = "gw.acme", .ResolvedIPs = std::vector<std::string>{"2.2.2.2"}, .Enabled = false}};
  const char* peer = R"([{"NodeID":"gw.acme","Name":"gw","PublicKey":"kg","SecureIP":"10.77.0.9",%s
     "VirtualDevices":[{"SecureIP":"10.77.0.50"},{"SecureIP":"10.77.0.51"},{"Name":"none"}]}])";
  struct Case {
    std::optional<ConnectionState> state;
    const char* flags;
    const char* want;
  } cases[] = {
      {ConnectionState::Direct, "", "10.77.0.9/32,10.77.0.50/32,10.77.0.51/32"},
      {ConnectionState::Local, R"("NetworkGateway":true,)",
       "10.77.0.9/32,10.77.0.50/32,10.77.0.51/32,203.0.113.0/24,203.0.114.1/32"},
      {ConnectionState::Relayed, "", ""},
      {ConnectionState::Dead, R"("NetworkGateway":true,)", ""},
      {ConnectionState::Unknown, "", ""},
      {ConnectionState::RHost, "", ""},
      {ConnectionState::Dead, R"("RelayHost":true,)", "10.77.0.9/32,10.77.0.0/24"},
      {std::nullopt, R"("RelayHost":true,)", ""},  // a new peer starts in relay mode
  };
  for (const auto& c : cases) {
    states_.Clear();
    if (c.state) State("gw.acme", *c.state);
    std::string text(peer);
    text.replace(text.find("%s"), 2, c.flags);
    auto got = Merge(text);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].AllowedIPs, c.want) << (c.state ? String(*c.state) : "none") << " " << c.flags;
  }
}

TEST_F(PeerMerge, HubLivenessAt240Seconds) {
  State("old", ConnectionState::Direct);
  auto got = Merge(fmt::format(R"([{{"NodeID":"new","PublicKey":"k1","LastHandshake":"{}"}},
      {{"NodeID":"old","PublicKey":"k2","LastHandshake":"{}"}},
      {{"NodeID":"never","PublicKey":"k3"}},
      {{"NodeID":"bad","PublicKey":"k4","LastHandshake":"yesterday"}}])",
                               ServerTime(240), ServerTime(241)));
  ASSERT_EQ(got.size(), 4u);
  auto s_new = states_.GetPeerState("new");
  ASSERT_TRUE(s_new.second) << "a peer without a state gets one";
  EXPECT_TRUE(s_new.first.IsAliveWGHub);
  EXPECT_EQ(s_new.first.ConnectMethod, ConnectionState::Unknown);
  auto s_old = states_.GetPeerState("old");
  EXPECT_FALSE(s_old.first.IsAliveWGHub);
  EXPECT_EQ(s_old.first.ConnectMethod, ConnectionState::Direct) << "other fields untouched";
  EXPECT_EQ(s_old.first.DirectCheckFailed, 3);
  EXPECT_FALSE(states_.GetPeerState("never").first.IsAliveWGHub);
  EXPECT_TRUE(log_.Has("Error parsing LastHandshake time:"));
}

// A whole answer onto a stored list: peers kept and changed, added, dropped,
// a public key sent twice, hub liveness by time; then the same answer again
// onto its own result, as every idle sync pass does.
TEST_F(PeerMerge, WholeAnswerOntoStoredPeers) {
  auto ago = [&](int64_t s) { return ctx_.now.Add(-std::chrono::seconds(s)); };
  const models::Peer a{.NodeID = "a.acme", .Name = "a-old", .Description = "stored only", .PublicKey = "ka",
                       .LocalEndpoint = "192.168.1.7:51820", .Endpoint = "198.51.100.7:4000", .AllowedIPs = "stale",
                       .HostIDPort = 9,
                       .VirtualDevices = std::vector<models::PeerVDev>{{.SecureIP = "10.77.0.70", .Name = "old-cam"}}};
  const models::Peer b{.NodeID = "b.acme", .GUID = "guid-b", .PublicKey = "kb", .Endpoint = "198.51.100.8:4000"};
  stored_ = {a, b, models::Peer{.NodeID = "gone.acme", .PublicKey = "kgone"}};
  State("a.acme", ConnectionState::Direct);
  State("b.acme", ConnectionState::Local);

  Json answer = J(fmt::format(R"([
    {{"NodeID":"a.acme","Name":"a","PublicKey":"ka","SecureIP":"10.77.0.2","LastHandshake":"{}",
      "ConnectedHub":"{}","Version":"1.3.3","Capabilities":"probe","VirtualDevices":[{{"SecureIP":"10.77.0.71"}}]}},
    {{"NodeID":"b.acme","Name":"b","PublicKey":"kb","SecureIP":"10.77.0.3","Endpoint":"198.51.100.9:5000",
      "LastHandshake":"{}","Keepalive":"10","HostIDPort":"51999"}},
    {{"NodeID":"n.acme","Name":"n","PublicKey":"kn","SecureIP":"10.77.0.4","Endpoint":"198.51.100.10:6000",
      "DiscoveredEndpoint":"198.51.100.10:6001","RelayHost":true}},
    {{"NodeID":"twin.acme","Name":"twin","PublicKey":"ka","SecureIP":"10.77.0.5"}}])",
                              ServerTime(10), ServerTime(3600), ServerTime(241)));

  // Fields the answer leaves out keep their stored values.
  models::Peer want_a = a;
  want_a.Name = "a";
  want_a.SecureIP = "10.77.0.2";
  want_a.AllowedIPs = "10.77.0.2/32,10.77.0.71/32";
  want_a.PersistentKeepalive = "25";
  want_a.HostIDPort = 51820;
  want_a.LastHandshakeHub = ago(10);
  want_a.ConnectedHub = ago(3600);
  want_a.Version = "1.3.3";
  want_a.VirtualDevices = std::vector<models::PeerVDev>{{.SecureIP = "10.77.0.71"}};
  want_a.Capabilities = "probe";
  models::Peer want_b = b;
  want_b.Name = "b";
  want_b.SecureIP = "10.77.0.3";
  want_b.Endpoint = "198.51.100.9:5000";  // local mode without a LocalEndpoint takes the answer's
  want_b.AllowedIPs = "10.77.0.3/32";
  want_b.PersistentKeepalive = "10";
  want_b.HostIDPort = 51999;
  want_b.LastHandshakeHub = ago(241);
  models::Peer want_n{.NodeID = "n.acme", .Name = "n", .PublicKey = "kn", .SecureIP = "10.77.0.4",
                      .Endpoint = "198.51.100.10:6000", .RelayHost = true, .PersistentKeepalive = "25",
                      .HostIDPort = 51820, .DiscoveredEndpoint = "198.51.100.10:6001"};
  // The second entry with a's key starts from a's stored record too.
  auto twin_of = [](models::Peer p) {
    p.NodeID = "twin.acme";
    p.Name = "twin";
    p.SecureIP = "10.77.0.5";
    p.AllowedIPs = "";
    p.PersistentKeepalive = "25";
    p.HostIDPort = 51820;
    p.VirtualDevices.reset();
    return p;
  };
  models::Peer want_twin = twin_of(a);

  auto first = MergePeers(&answer, stored_, ctx_, states_);
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0], want_a);
  EXPECT_EQ(first[1], want_b);
  EXPECT_EQ(first[2], want_n);
  EXPECT_EQ(first[3], want_twin);
  EXPECT_EQ(stored_.size(), 3u) << "the stored list is the caller's";
  EXPECT_EQ(stored_[0], a);
  struct Alive {
    const char* id;
    bool found, alive;
  } alive[] = {{"a.acme", true, true}, {"b.acme", true, false}, {"n.acme", true, false},
               {"twin.acme", true, false}, {"gone.acme", false, false}};
  for (const auto& c : alive) {
    auto [st, found] = states_.GetPeerState(c.id);
    EXPECT_EQ(found, c.found) << c.id;
    EXPECT_EQ(st.IsAliveWGHub, c.alive) << c.id;
  }

  // The next pass: the new peers have a state now (an empty one); the rest
  // comes out the same.
  stored_ = first;
  auto second = MergePeers(&answer, stored_, ctx_, states_);
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[0], want_a);
  EXPECT_EQ(second[1], want_b);
  want_n.AllowedIPs = "10.77.0.4/32,10.77.0.0/24";
  EXPECT_EQ(second[2], want_n) << "a relay host with a state carries the network";
  EXPECT_EQ(second[3], twin_of(want_a)) << "the twin starts from the first entry with its key";
}

// Hub liveness that comes out as the store holds it leaves the store
// unchanged, so the save after an idle pass neither compares nor writes;
// liveness that moves is stored and written as before.
TEST_F(PeerMerge, SameLivenessLeavesTheStatesUnchanged) {
  const std::string fresh = ServerTime(10), stale = ServerTime(3600);
  auto answer = [](const std::string& a_hs, const std::string& b_hs) {
    return fmt::format(R"([{{"NodeID":"a.acme","PublicKey":"ka","LastHandshake":"{}"}},
                           {{"NodeID":"b.acme","PublicKey":"kb","LastHandshake":"{}"}}])",
                       a_hs, b_hs);
  };
  struct Case {
    const char* name;
    std::string next;
    bool changed;
    bool a_alive, b_alive;
  } cases[] = {
      {"the same answer", answer(fresh, stale), false, true, false},
      {"a's hub handshake ages", answer(stale, stale), true, false, false},
      {"b's hub handshake is new", answer(fresh, fresh), true, true, true},
  };
  for (const auto& c : cases) {
    states_.Clear();
    State("a.acme", ConnectionState::Relayed);
    const auto first = Merge(answer(fresh, stale));
    states_.Save();
    states_.Flush();
    const std::string before = testutil::ReadFile(dir_.file("peer-state.json"));
    const uint64_t examined = states_.examined();

    stored_ = first;
    Merge(c.next);
    states_.Save();
    states_.Flush();
    EXPECT_EQ(states_.examined() - examined, c.changed ? 1u : 0u) << c.name;
    EXPECT_EQ(testutil::ReadFile(dir_.file("peer-state.json")) != before, c.changed) << c.name;
    EXPECT_EQ(states_.GetPeerState("a.acme").first.IsAliveWGHub, c.a_alive) << c.name;
    EXPECT_EQ(states_.GetPeerState("b.acme").first.IsAliveWGHub, c.b_alive) << c.name;
    EXPECT_EQ(states_.GetPeerState("a.acme").first.ConnectMethod, ConnectionState::Relayed) << c.name;
    stored_.clear();
  }
}

TEST_F(PeerMerge, BadEntriesCostOnlyThemselves) {
  auto got = Merge(R"(["junk", {"NodeID":5,"PublicKey":"k"}, {"NodeID":"nokey"}, {"NodeID":"e","PublicKey":""},
                      {"NodeID":"f","PublicKey":"kf"}])");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].NodeID, "e");
  EXPECT_EQ(got[1].NodeID, "f");
  EXPECT_TRUE(log_.Has("invalid peer data format"));
  EXPECT_TRUE(log_.Has("Peer missing NodeID, skipping"));
  EXPECT_TRUE(log_.Has("Peer nokey missing PublicKey, skipping"));
  EXPECT_TRUE(MergePeers(nullptr, stored_, ctx_, states_).empty());
  EXPECT_TRUE(log_.Has("no Wireguard.Peers in response"));
}

}  // namespace
}  // namespace palvenor::central
