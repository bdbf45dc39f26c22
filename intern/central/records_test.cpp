/*
 * Feeds small JSON texts to the record builders and compares what comes out, mostly through tables
 * with one row per rule. Number, flag and time parsing is checked first, then ApplySelf on a
 * Config, BuildServers, and MergePeers through the PeerMerge fixture. The merge tests hand
 * MergePeers a copy of the stored list, so every row starts from the same stored peers. Tests that
 * look at log texts install a Captured sink, which is shared by the whole process and has to be
 * set back to nullptr at their end.
 */
#include "intern/central/records.h"

#include <gtest/gtest.h>

#include "intern/central/test_support.h"
#include "intern/testutil/testutil.h"

namespace palvenor::central {
namespace {

using testing::Captured;

// Dereferences the parse result unchecked, so the text must be valid JSON. The value is returned
// by copy; callers name it first because the functions under test take a pointer.
Json J(std::string_view text) { return *jsonfields::Parse(text); }

// The default 51820 doubles as the sign of a refused value, so no row may use it as a number that
// parses. A JSON number is cut toward zero, so -3.7 gives -3 where rounding down would give -4. A
// text must be a whole number: "1.5" falls to the default although the number 443.9 is accepted.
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
  // A nullptr stands for an absent key, a case of its own beside the JSON null in the table; both
  // end in the default.
  EXPECT_EQ(parseInt(nullptr, 51820), 51820);

  // Only the exact lower-case text "true" counts beside the JSON boolean, and a number is no flag,
  // not even 1.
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
  // The +0100 offset is subtracted to reach UTC, so 09:03:07.045 becomes 08:03:07.045, and the
  // milliseconds must survive.
  auto t = ParseServerTime("2026-01-05 09:03:07.045 +0100 CET");
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->UTC().RFC3339(), "2026-01-05T08:03:07.045Z");
  ASSERT_TRUE(ParseServerTime("2026-01-05 09:03:07 +0000 UTC"));
  // Each text breaks one part of the form: the ISO "T" layout, a missing zone name, offset and
  // name swapped, ten fraction digits, and no text.
  for (const char* bad : {"2026-01-05T09:03:07Z", "2026-01-05 09:03:07 +0000", "2026-01-05 09:03:07 UTC +0000",
                          "2026-01-05 09:03:07.1234567890 +0000 UTC", ""}) {
    EXPECT_FALSE(ParseServerTime(bad)) << bad;
  }
}

TEST(SelfRecord, FieldsAndConfigurationUpdates) {
  models::Config cfg;
  // Set beforehand so that the check below can tell an untouched flag from one set to false: the
  // text "true" leaves this one as it was.
  cfg.AccessControl = true;
  Json self = J(R"({"NodeID":"alpha.acme","Name":"alpha","SecureIP":"10.77.0.5","PublicIP":"198.51.100.5",
    "PrivateDNS":"alpha.acme.mesh","PublicDNS":"8.8.8.8","AccessControl":"true","RelayHost":"true",
    "NetworkGateway":true,"HostIDPort":"9000","Cloak":"true","Endpoint":"198.51.100.5:51820",
    "ACL":[{"id":"beta.acme","device":true,"network":false}],
    "VirtualDevices":[{"SecureIP":"10.77.0.40","Name":"cam"},{"Name":"no-ip"},"junk",{"SecureIP":""}]})");
  ApplySelf(&self, cfg);
  ASSERT_TRUE(cfg.Wireguard.Self);
  const auto& s = *cfg.Wireguard.Self;
  // NodeID lands in two places, cfg.NodeID and cfg.Wireguard.Name, while the answer's "Name" goes
  // to cfg.NodeName. Mixing up the two names would show here, as "alpha.acme" and "alpha" differ.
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
  // Cloak was sent as text too, yet it is switched on, so the keys of Self differ in how strictly
  // they take a boolean.
  EXPECT_TRUE(s.Cloak);
  EXPECT_EQ(s.HostIDPort, 9000);
  EXPECT_EQ(s.Endpoint, "198.51.100.5:51820");
  ASSERT_EQ(s.ACL.size(), 1u);
  ASSERT_TRUE(s.VirtualDevices);
  // Four entries were sent and one stays: the others have no SecureIP, are no object, or have an
  // empty SecureIP.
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
    // A new Config for each row keeps one row's endpoint from showing up in the next.
    models::Config cfg;
    Json self = Json::object();
    self["Endpoint"] = c.endpoint;
    ApplySelf(&self, cfg);
    EXPECT_EQ(cfg.Wireguard.Self->Endpoint, c.want) << c.endpoint;
    EXPECT_EQ(cfg.Wireguard.Self->HostIDPort, 51820);
    EXPECT_FALSE(cfg.Wireguard.Self->VirtualDevices) << "not sent: no list";
  }
  // An empty list that was sent must stay distinguishable from one that was not: the optional
  // holds an empty vector here and no value in the rows above.
  models::Config cfg;
  Json empty_list = J(R"({"VirtualDevices":[]})");
  ApplySelf(&empty_list, cfg);
  ASSERT_TRUE(cfg.Wireguard.Self->VirtualDevices);
  EXPECT_TRUE(cfg.Wireguard.Self->VirtualDevices->empty());

  Captured log;
  log.Start();
  Json not_object = J("[1]");
  // Marks the present record, so that an empty name afterwards proves that the record was replaced
  // and not merely left alone.
  cfg.Wireguard.Self->Name = "old";
  ApplySelf(&not_object, cfg);
  EXPECT_EQ(cfg.Wireguard.Self->Name, "");
  EXPECT_EQ(cfg.Wireguard.Self->HostIDPort, 51820);
  EXPECT_TRUE(log.Has("server didn't send Wireguard.Self, using empty"));
  // Takes the shared sink down while log still exists, so that later tests don't log into a local
  // variable of this one.
  logging::SetSink(nullptr);
}

// The proxy's public port is set on the record at run time and never sent:
// an answer keeps it, so the same answer leaves the record equal and the
// download writes nothing.
TEST(SelfRecord, RunTimeProxyPortStays) {
  const Json self = J(R"({"NodeID":"acme.me","Name":"me","PublicEndpoint":"198.51.100.7:51820"})");
  models::Config cfg;
  ApplySelf(&self, cfg);
  cfg.Wireguard.Self->ProxyPort = 41641;
  // Comparing the whole Config, not just the port, also catches any other field that a repeated
  // answer would change.
  const models::Config before = cfg;
  ApplySelf(&self, cfg);
  EXPECT_EQ(cfg.Wireguard.Self->ProxyPort, 41641);
  EXPECT_EQ(cfg, before);
  // Even when the answer has no usable Self and an empty record is installed, the port has to be
  // carried across.
  const Json not_object = J("[1]");
  ApplySelf(&not_object, cfg);
  EXPECT_EQ(cfg.Wireguard.Self->ProxyPort, 41641);
}

// A hub's record holds what the answer sent: no time of the download, so
// the same answer gives the same record.
TEST(Servers, BuiltNewAsSent) {
  // Three entries, of which "junk" is dropped without costing its neighbours. The second hub sends
  // only a NodeID and shows the defaults: its keepalive stays empty, unlike a merged peer's, which
  // becomes "25".
  Json servers = J(R"([{"Name":"hub-1","NodeID":"hub-1.acme","Endpoint":"198.51.100.1:51820","RelayHost":true,
     "Keepalive":"25","HostIDPort":7.9}, "junk", {"NodeID":"hub-2"}])");
  auto list = BuildServers(&servers);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "hub-1");
  EXPECT_TRUE(list[0].RelayHost);
  EXPECT_EQ(list[0].PersistentKeepalive, "25");
  EXPECT_EQ(list[0].HostIDPort, 7);
  EXPECT_TRUE(list[0].ConnectedHub.IsZero()) << "no hub time was sent";
  EXPECT_TRUE(list[0].IsOnline(Time::FromUnix(1'800'000'000))) << "a hub without a time counts as online";
  EXPECT_EQ(list[1].PersistentKeepalive, "");
  EXPECT_EQ(list[1].HostIDPort, 51820);
  EXPECT_EQ(BuildServers(&servers), list) << "the same answer, the same records";
  EXPECT_TRUE(BuildServers(nullptr).empty());
}

// Gives each test an empty stored list, a running log capture and a fixed "now". Since no clock is
// read, handshake times can be compared for equality. The destructor removes the shared sink even
// after a failed ASSERT has left the test body early.
class PeerMerge : public ::testing::Test {
 protected:
  PeerMerge() { log_.Start(); }
  ~PeerMerge() override { logging::SetSink(nullptr); }

  // A handshake time ago seconds before now_, as the server writes it.
  std::string ServerTime(int64_t ago) const {
    // The fields must be taken in UTC because the text claims +0000. Whole seconds are enough:
    // now_ has no fraction, so parsing the text gives back exactly now_ minus ago.
    auto f = now_.Add(-std::chrono::seconds(ago)).UTC().Fields();
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} +0000 UTC", f.year, f.month, f.day, f.hour, f.minute,
                       f.second);
  }
  // Passes stored_ by copy, so a test can call this repeatedly and each call merges onto the same
  // stored peers.
  std::vector<models::Peer> Merge(std::string_view answer) {
    Json a = J(answer);
    return MergePeers(&a, stored_);
  }

  Time now_ = Time::FromUnix(1'800'000'000);
  std::vector<models::Peer> stored_;
  Captured log_;
};

// The endpoint is the answer's; an absent, empty or undialable one keeps
// the earlier answer's. A LocalEndpoint, sent or stored, never takes its
// place: the device write picks the endpoint by connection state.
TEST_F(PeerMerge, EndpointFromTheAnswer) {
  models::Peer old;
  old.NodeID = "b.acme";
  old.PublicKey = "kb";
  old.Endpoint = "198.51.100.9:1000";
  old.LocalEndpoint = "192.168.1.30:51820";
  old.Description = "kept";
  stored_.push_back(old);

  struct Case {
    const char* answer_ep;     // nullptr: key absent
    const char* answer_local;  // the answer's LocalEndpoint; nullptr: absent
    const char* want;
  } cases[] = {
      {"198.51.100.2:51820", nullptr, "198.51.100.2:51820"},
      {nullptr, nullptr, "198.51.100.9:1000"},
      {"", nullptr, "198.51.100.9:1000"},
      {"10.1.2.3:51820", nullptr, "198.51.100.9:1000"},  // undialable: kept
      {"127.0.0.1:51820", nullptr, "198.51.100.9:1000"},
      {"100.64.1.1:51820", nullptr, "198.51.100.9:1000"},
      {"198.51.100.2:51820", "192.168.1.31:51820", "198.51.100.2:51820"},
      {"", "192.168.1.31:51820", "198.51.100.9:1000"},
  };
  for (const auto& c : cases) {
    Json e = J(R"({"NodeID":"b.acme","PublicKey":"kb","Name":"b"})");
    // A nullptr leaves the key out altogether, which is a different input from the empty text
    // although both keep the stored endpoint.
    if (c.answer_ep != nullptr) e["Endpoint"] = c.answer_ep;
    if (c.answer_local != nullptr) e["LocalEndpoint"] = c.answer_local;
    Json list = Json::array({e});
    auto got = MergePeers(&list, stored_);
    ASSERT_EQ(got.size(), 1u);
    const std::string shown = (c.answer_ep ? c.answer_ep : "(absent)") + std::string(" local ") +
                              (c.answer_local ? c.answer_local : "(absent)");
    EXPECT_EQ(got[0].Endpoint, c.want) << shown;
    EXPECT_EQ(got[0].LocalEndpoint, c.answer_local ? c.answer_local : "192.168.1.30:51820") << shown;
    EXPECT_EQ(got[0].Description, "kept") << "fields not sent keep their stored value";
  }
  // The message begins with the peer's Name "b", not with its NodeID "b.acme".
  EXPECT_TRUE(log_.Has("b - ignoring undialable endpoint 10.1.2.3:51820"));
}

TEST_F(PeerMerge, UndialableDiscoveredAndDefaults) {
  auto got = Merge(R"([{"NodeID":"c","PublicKey":"kc","DiscoveredEndpoint":"192.168.0.5:4000","HostIDPort":"abc"},
                       {"NodeID":"d","PublicKey":"kd","DiscoveredEndpoint":"198.51.100.4:4000","Keepalive":"15",
                        "PreviewPorts":"22,80"}])");
  ASSERT_EQ(got.size(), 2u);
  // Nothing is stored for this key, so a refused discovered endpoint has no earlier value to fall
  // back on and stays empty. The port text "abc" likewise ends in the default 51820.
  EXPECT_EQ(got[0].DiscoveredEndpoint, "");
  EXPECT_EQ(got[0].PersistentKeepalive, "25");
  EXPECT_EQ(got[0].HostIDPort, 51820);
  EXPECT_FALSE(got[0].VirtualDevices);
  EXPECT_EQ(got[1].DiscoveredEndpoint, "198.51.100.4:4000");
  EXPECT_EQ(got[1].PersistentKeepalive, "15");
  EXPECT_EQ(got[1].PreviewPorts, "22,80");
}

// "RelayHost" decides whenever it holds a value, so false wins over a true "Relay"; only when it
// is absent or null is "Relay" asked. Both accept the text "true", which Self's RelayHost does
// not.
TEST_F(PeerMerge, RelayHostAndRelayKeys) {
  struct Case {
    const char* extra;
    bool want;
  } cases[] = {{R"("RelayHost":true)", true},         {R"("RelayHost":"true")", true},
               {R"("RelayHost":"yes")", false},        {R"("Relay":true)", true},
               {R"("RelayHost":false,"Relay":true)", false}, {R"("RelayHost":null,"Relay":"true")", true},
               {R"("Other":1)", false}};
  for (const auto& c : cases) {
    // The doubled braces are literal braces to fmt; the single pair receives the row's extra key.
    auto got = Merge(fmt::format(R"([{{"NodeID":"r","PublicKey":"kr",{}}}])", c.extra));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].RelayHost, c.want) << c.extra;
  }
}

// AllowedIPs is what the answer sent for the peer, else empty: neither the
// stored value, nor networks worked out from gateway routes, virtual devices
// or the relay flag.
TEST_F(PeerMerge, AllowedIPsAsSent) {
  // The "stale" part would give away a stored value that leaks into any row.
  stored_.push_back(models::Peer{.NodeID = "gw.acme", .PublicKey = "kg", .AllowedIPs = "10.77.0.9/32,stale"});
  struct Case {
    const char* extra;
    const char* want;
  } cases[] = {
      {R"("AllowedIPs":"10.77.0.9/32")", "10.77.0.9/32"},
      {R"("AllowedIPs":"10.77.0.9/32,10.77.0.0/24","RelayHost":true)", "10.77.0.9/32,10.77.0.0/24"},
      {R"("NetworkGateway":true)", ""},
      {R"("RelayHost":true)", ""},
      {R"("AllowedIPs":5)", ""},
      {R"("AllowedIPs":"")", ""},
  };
  for (const auto& c : cases) {
    auto got = Merge(fmt::format(R"([{{"NodeID":"gw.acme","Name":"gw","PublicKey":"kg","SecureIP":"10.77.0.9",
        "VirtualDevices":[{{"SecureIP":"10.77.0.50"}}],{}}}])",
                                 c.extra));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].AllowedIPs, c.want) << c.extra;
  }
}

// The hub handshake time is the answer's; the merge keeps no liveness of its
// own (clients are shown it from this time when they read the peer states).
TEST_F(PeerMerge, HubHandshakeTimeAsSent) {
  auto got = Merge(fmt::format(R"([{{"NodeID":"new","PublicKey":"k1","LastHandshake":"{}"}},
      {{"NodeID":"never","PublicKey":"k3"}},
      {{"NodeID":"bad","PublicKey":"k4","LastHandshake":"yesterday"}}])",
                               ServerTime(240)));
  // The unreadable time costs only its field: the third peer is still in the list, with a zero
  // time and a log entry.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].LastHandshakeHub, now_.Add(-std::chrono::seconds(240)));
  EXPECT_TRUE(got[1].LastHandshakeHub.IsZero());
  EXPECT_TRUE(got[2].LastHandshakeHub.IsZero());
  EXPECT_TRUE(log_.Has("Error parsing LastHandshake time:"));
}

// A whole answer onto a stored list: peers kept and changed, added, dropped,
// a public key sent twice; then the same answer again onto its own result,
// as every idle sync pass does.
TEST_F(PeerMerge, WholeAnswerOntoStoredPeers) {
  auto ago = [&](int64_t s) { return now_.Add(-std::chrono::seconds(s)); };
  // Holds both kinds of stored fields: Description, LocalEndpoint and Endpoint, which the answer
  // leaves out and which must survive, and Name, AllowedIPs, HostIDPort and VirtualDevices, which
  // must not.
  const models::Peer a{.NodeID = "a.acme", .Name = "a-old", .Description = "stored only", .PublicKey = "ka",
                       .LocalEndpoint = "192.168.1.7:51820", .Endpoint = "198.51.100.7:4000", .AllowedIPs = "stale",
                       .HostIDPort = 9,
                       .VirtualDevices = std::vector<models::PeerVDev>{{.SecureIP = "10.77.0.70", .Name = "old-cam"}}};
  const models::Peer b{.NodeID = "b.acme", .GUID = "guid-b", .PublicKey = "kb", .Endpoint = "198.51.100.8:4000"};
  // No entry of the answer has the key "kgone", so this peer is dropped. The four results are a,
  // b, n and the twin.
  stored_ = {a, b, models::Peer{.NodeID = "gone.acme", .PublicKey = "kgone"}};

  Json answer = J(fmt::format(R"([
    {{"NodeID":"a.acme","Name":"a","PublicKey":"ka","SecureIP":"10.77.0.2","LastHandshake":"{}",
      "ConnectedHub":"{}","Version":"1.3.3","Capabilities":"probe","VirtualDevices":[{{"SecureIP":"10.77.0.71"}}]}},
    {{"NodeID":"b.acme","Name":"b","PublicKey":"kb","SecureIP":"10.77.0.3","Endpoint":"198.51.100.9:5000",
      "LastHandshake":"{}","Keepalive":"10","HostIDPort":"51999","AllowedIPs":"10.77.0.3/32"}},
    {{"NodeID":"n.acme","Name":"n","PublicKey":"kn","SecureIP":"10.77.0.4","Endpoint":"198.51.100.10:6000",
      "DiscoveredEndpoint":"198.51.100.10:6001","RelayHost":true}},
    {{"NodeID":"twin.acme","Name":"twin","PublicKey":"ka","SecureIP":"10.77.0.5"}}])",
                              ServerTime(10), ServerTime(3600), ServerTime(241)));

  // Fields the answer leaves out keep their stored values.
  models::Peer want_a = a;
  want_a.Name = "a";
  want_a.SecureIP = "10.77.0.2";
  want_a.AllowedIPs = "";  // none sent
  want_a.PersistentKeepalive = "25";
  // The port doesn't follow the keep rule: with no "HostIDPort" in the answer the stored 9 becomes
  // the default, just as the missing keepalive becomes "25".
  want_a.HostIDPort = 51820;
  want_a.LastHandshakeHub = ago(10);
  want_a.ConnectedHub = ago(3600);
  want_a.Version = "1.3.3";
  want_a.VirtualDevices = std::vector<models::PeerVDev>{{.SecureIP = "10.77.0.71"}};
  want_a.Capabilities = "probe";
  models::Peer want_b = b;
  want_b.Name = "b";
  want_b.SecureIP = "10.77.0.3";
  want_b.Endpoint = "198.51.100.9:5000";
  want_b.AllowedIPs = "10.77.0.3/32";
  want_b.PersistentKeepalive = "10";
  want_b.HostIDPort = 51999;
  want_b.LastHandshakeHub = ago(241);
  // An unknown key starts from an empty peer, so all that is set here comes from the answer or
  // from the two defaults.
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
    // The twin sends no virtual devices, and the stored list goes rather than stays; like
    // AllowedIPs it mirrors the answer.
    p.VirtualDevices.reset();
    return p;
  };
  // Built from the stored a, not from want_a: in the first pass the twin has a's old Endpoint and
  // Description but none of the Version or handshake time that the first entry brought.
  models::Peer want_twin = twin_of(a);

  auto first = MergePeers(&answer, stored_);
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0], want_a);
  EXPECT_EQ(first[1], want_b);
  EXPECT_EQ(first[2], want_n);
  EXPECT_EQ(first[3], want_twin);
  EXPECT_EQ(stored_.size(), 3u) << "the stored list is the caller's";
  EXPECT_EQ(stored_[0], a);
  // The next pass comes out the same, but for the twin, which starts from
  // the first entry with its key; the pass after that changes nothing.
  stored_ = first;
  auto second = MergePeers(&answer, stored_);
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[0], want_a);
  EXPECT_EQ(second[1], want_b);
  EXPECT_EQ(second[2], want_n) << "a relay host carries what the answer sent, nothing more";
  // The stored list now has two peers with the key "ka" and the first one is used, so the twin
  // picks up Version "1.3.3", the capabilities and both hub times. That makes this pass differ
  // from the first in one record.
  EXPECT_EQ(second[3], twin_of(want_a)) << "the twin starts from the first entry with its key";
  stored_ = second;
  EXPECT_EQ(MergePeers(&answer, stored_), second);
}

// NodeID has to be a text, so the number 5 counts as missing. PublicKey only has to be present:
// the entry without it is skipped, while "e" with an empty key is kept.
TEST_F(PeerMerge, BadEntriesCostOnlyThemselves) {
  auto got = Merge(R"(["junk", {"NodeID":5,"PublicKey":"k"}, {"NodeID":"nokey"}, {"NodeID":"e","PublicKey":""},
                      {"NodeID":"f","PublicKey":"kf"}])");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].NodeID, "e");
  EXPECT_EQ(got[1].NodeID, "f");
  EXPECT_TRUE(log_.Has("invalid peer data format"));
  EXPECT_TRUE(log_.Has("Peer missing NodeID, skipping"));
  EXPECT_TRUE(log_.Has("Peer nokey missing PublicKey, skipping"));
  EXPECT_TRUE(MergePeers(nullptr, stored_).empty());
  EXPECT_TRUE(log_.Has("no Wireguard.Peers in response"));
}

}  // namespace
}  // namespace palvenor::central
