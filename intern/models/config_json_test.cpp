/*
 * Tests the JSON reading and writing of the configuration record, mostly on one full fixture file.
 * Text goes through DecodeConfig into a Config and comes back through EncodeConfigFile (indented)
 * or EncodeConfigCompact, and the tests compare texts, records or both. They also pin how a decode
 * merges into a record that already holds values, what is omitted or written as null, which errors
 * are reported, and how older alert and ACL forms are converted. Two pieces of state lie outside
 * the records: the captured log and the counter of legacy ACLs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "intern/logging/logging.h"
#include "intern/models/config.h"
#include "intern/testutil/log_capture.h"
#include "intern/testutil/testutil.h"

namespace palvenor::models {
namespace {

// The file is read again on each call; the directory comes from a macro that the build must
// define.
std::string Fixture() { return testutil::ReadFile(std::string(PALVENOR_MODELS_TESTDATA) + "/config_full.json"); }

TEST(ConfigJson, FixtureRoundTripsByteIdentical) {
  const std::string text = Fixture();
  // Into an empty record and into one already full of other values: both
  // must give back exactly the file.
  Config fresh;
  // The streamed message decodes a second time, but gtest evaluates it only when the assertion
  // fails.
  ASSERT_TRUE(DecodeConfig(text, fresh)) << DecodeConfig(text, fresh).error().text();
  EXPECT_EQ(EncodeConfigFile(fresh), text);

  Config busy = fresh;
  busy.NodeName = "other";
  // Index 1 needs a fixture with at least two peers; at() throws otherwise.
  busy.Wireguard.Peers->at(1).Description = "stale";
  busy.Wireguard.Peers->at(1).Cloak = true;
  // One peer more than the file has, so the decode must also shorten the list.
  busy.Wireguard.Peers->push_back(Peer{.NodeID = "gone"});
  busy.UpgradeChannel = "beta";  // absent in the file: kept
  ASSERT_TRUE(DecodeConfig(text, busy));
  // Without this the kept "beta" would be written out and the text would differ from the file.
  busy.UpgradeChannel.clear();
  EXPECT_EQ(EncodeConfigFile(busy), text);
  EXPECT_EQ(busy, fresh);
}

// The fixture grown to a large account: its peers copied many times over,
// each copy with values of its own, some of them awkward (quotes, control
// characters, non-ASCII and invalid UTF-8, omitted and empty members).
Config ManyPeers(int copies) {
  // EXPECT instead of ASSERT, because gtest's fatal assertions return without a value and so do
  // not compile in a function that returns a Config.
  Config c;
  EXPECT_TRUE(DecodeConfig(Fixture(), c));
  // A copy, since the loop appends to the record's own list and a reallocation would invalidate
  // iterators into it.
  const std::vector<Peer> base = *c.Wireguard.Peers;
  for (int i = 0; i < copies; ++i) {
    for (Peer p : base) {
      p.NodeID += fmt::format(".{}", i);
      // Gives zero for copies 0, 3, 6 and a negative number otherwise, such as -1 and -2.
      p.HostIDPort = i % 3 == 0 ? 0 : -i;
      // The third argument runs through -3600, -1800, 0, 1800 and 3600, and the nanoseconds grow
      // by 1000 a copy, so fractions of differing length are written.
      p.LastHandshakeHub = Time::FromUnix(1767603787 + i, i * 1000, (i % 5 - 2) * 1800);
      // Mixes the zero time with the largest nanosecond value below a full second.
      p.ConnectedHub = i % 4 == 0 ? Time{} : Time::FromUnix(1767603787 - i, 999999999);
      p.Cloak = i % 2 == 0;
      p.Capabilities = i % 3 == 0 ? "" : "cloak,probe";
      switch (i % 6) {
        // A quote, a backslash, a tab and a bare control character, which JSON must escape.
        case 0: p.Description = fmt::format("desk \"{}\" in C:\\ops\t\x01", i); break;
        // UTF-8 sequences of two, three and four bytes.
        case 1: p.Description = "B\xC3\xBCro \xE2\x9C\x93 \xF0\x9F\x98\x80"; break;
        // Three kinds of bad UTF-8: a byte that is never valid, a lead byte followed by a space,
        // and a sequence cut off at the end of the string.
        case 2: p.Description = "bad \xFF\xC3 bytes\xE2\x9C"; break;
        // An empty list here and no list in the next case: the record keeps the two apart, so both
        // must be written correctly.
        case 3: p.VirtualDevices = std::vector<PeerVDev>{}; break;
        case 4: p.VirtualDevices = std::nullopt; break;
        default: p.ACL = ACL{}; break;
      }
      c.Wireguard.Peers->push_back(std::move(p));
    }
  }
  return c;
}

TEST(ConfigJson, DirectTextMatchesTreeDump) {
  // The file and the compact form are written without a tree; they must be
  // exactly what the tree's dump gives.
  Config fixture;
  ASSERT_TRUE(DecodeConfig(Fixture(), fixture));
  const Config big = ManyPeers(100);
  // Guards the size of the sample: two fixture peers plus 100 copies of each make 202, while a
  // fixture with one peer would give just 101.
  ASSERT_GT(big.Wireguard.Peers->size(), 200u);
  Config empty;
  Config sparse;
  // A peer with nothing set next to one with a single ACL entry, to reach the omission rules
  // inside list elements.
  sparse.Wireguard.Peers = std::vector<Peer>{Peer{}, Peer{.NodeID = "p", .ACL = ACL{{"a", true, false}}}};
  sparse.Wireguard.Self = Self{};
  sparse.LogAreas = std::vector<std::string>{};
  // Pointers, so that the large record is not copied into the list.
  for (const Config* c : std::initializer_list<const Config*>{&fixture, &big, &empty, &sparse}) {
    EXPECT_EQ(EncodeConfigFile(*c), jsonfields::Dump(jsonfields::ToJson(*c), 2));
    EXPECT_EQ(EncodeConfigCompact(*c), jsonfields::Dump(jsonfields::ToJson(*c)));
  }
  // And the file still reads back to the same record, repaired bytes aside.
  Config back;
  ASSERT_TRUE(DecodeConfig(EncodeConfigFile(big), back));
  EXPECT_EQ(back.Wireguard.Peers->size(), big.Wireguard.Peers->size());
  // The texts are compared, not the records: big still holds the invalid bytes, while back holds
  // their replacements. Encoding the replaced text must change nothing more.
  EXPECT_EQ(EncodeConfigFile(back), EncodeConfigFile(big));
}

TEST(ConfigJson, FixtureValues) {
  Config c;
  ASSERT_TRUE(DecodeConfig(Fixture(), c));
  EXPECT_FALSE(c.LogAreas.has_value());
  ASSERT_EQ(c.PortDefs.size(), 2u);
  EXPECT_EQ(c.PortDefs[1], (services::Def{7000, "http", "Grafana über alles"}));
  ASSERT_TRUE(c.Routes.Routes);
  EXPECT_EQ(c.Routes.Routes->at(0).ResolvedAt, 1767603787);
  // A list without a value is told apart from an empty one.
  EXPECT_FALSE(c.Routes.Routes->at(1).ResolvedIPs.has_value());
  ASSERT_TRUE(c.Alerts.Webhooks);
  // Several node types stay one comma-separated string; decoding does not split them.
  EXPECT_EQ(c.Alerts.Webhooks->at(0).NodeTypes, "Client,Kestrova");
  ASSERT_TRUE(c.Wireguard.Self);
  EXPECT_EQ(c.Wireguard.Self->Description, "build box \"north\"");
  EXPECT_EQ(c.Wireguard.Self->ACL.size(), 2u);
  EXPECT_TRUE(c.Wireguard.Self->ACL.HasWildcard());
  EXPECT_EQ(c.Wireguard.MTU, 1380);

  const auto& p = c.Wireguard.Peers->at(0);
  EXPECT_EQ(p.ConnectedHub, Time::FromUnix(1767603787, 123456789));
  // The expected time above is built without an offset, so the offset is checked separately.
  EXPECT_EQ(p.ConnectedHub.Offset(), 3600);
  // 45000000 ns is 0.045 s; reading the fraction's digits as a plain integer would lose the place
  // of the leading zero.
  EXPECT_EQ(p.LastHandshakeHub, Time::FromUnix(1767603787, 45000000));
  // Comes to -19800 seconds: the minutes must take the sign of the hours, or the result would be
  // -16200.
  EXPECT_EQ(c.Wireguard.Peers->at(1).LastHandshakeHub.Offset(), -(5 * 3600 + 30 * 60));
  EXPECT_TRUE(c.Wireguard.Servers->at(0).ConnectedHub.IsZero());
  EXPECT_FALSE(c.Wireguard.Servers->at(0).VirtualDevices.has_value());
  ASSERT_TRUE(c.Wireguard.Peers->at(1).VirtualDevices.has_value());
  EXPECT_TRUE(c.Wireguard.Peers->at(1).VirtualDevices->empty());
  EXPECT_EQ(c.Wireguard.Peers->at(1).HostIDPort, 0);
}

TEST(ConfigJson, CompactFormMatchesIndented) {
  Config c;
  ASSERT_TRUE(DecodeConfig(Fixture(), c));
  std::string compact = EncodeConfigCompact(c);
  // A line break inside a string value would be escaped, so a raw one could come only from
  // formatting.
  EXPECT_EQ(compact.find('\n'), std::string::npos);
  // rfind with position 0 can match only at the start, which makes this a prefix test; it also
  // fixes the order of the first two keys.
  EXPECT_EQ(compact.rfind("{\"NodeID\":\"acme.ops.node-1\",\"NodeName\"", 0), 0u);
  Config back;
  ASSERT_TRUE(DecodeConfig(compact, back));
  EXPECT_EQ(back, c);
}

TEST(ConfigJson, ListElementsAreDecodedFresh) {
  // A field that the file leaves out of a peer must not survive from the
  // peer that was at the same index before.
  Config c;
  c.Wireguard.Peers = std::vector<Peer>{
      Peer{.NodeID = "a", .Description = "old a", .Cloak = true, .Capabilities = "cloak"}};
  // Unlike a nested object such as Self, which merges into what is there, a list element starts
  // from a default Peer. Only NodeID is given, so the old description, cloak flag and capabilities
  // must be gone.
  ASSERT_TRUE(DecodeConfig(R"({"Wireguard":{"Peers":[{"NodeID":"b"}]}})", c));
  ASSERT_EQ(c.Wireguard.Peers->size(), 1u);
  EXPECT_EQ(c.Wireguard.Peers->at(0), Peer{.NodeID = "b"});
}

TEST(ConfigJson, ObjectsMergeKeyByKeyAndNullRules) {
  Config c;
  c.NodeID = "keep";
  c.SyncInterval = 90;
  c.Routes.Gateway = "gw";
  c.Routes.Routes = std::vector<Route>{Route{.Dest = "x"}};
  c.Wireguard.Self = Self{.NodeID = "me", .Name = "old"};
  c.LogAreas = std::vector<std::string>{"acl"};
  // Covers four cases in one text: null for a scalar, an object with some of its keys, null for an
  // optional list, and a key the record does not know, which is no error.
  ASSERT_TRUE(DecodeConfig(
      R"({"SyncInterval":null,"Routes":{"enabled":true},"Wireguard":{"Self":{"Name":"new"}},"LogAreas":null,"Unknown":1})",
      c));
  EXPECT_EQ(c.NodeID, "keep");
  EXPECT_EQ(c.SyncInterval, 90);  // null leaves a scalar alone
  EXPECT_TRUE(c.Routes.Enabled);
  EXPECT_EQ(c.Routes.Gateway, "gw");
  // The object "Routes" was present but its "routes" key was not, so the list inside it stays.
  EXPECT_EQ(c.Routes.Routes->size(), 1u);
  EXPECT_EQ(c.Wireguard.Self->NodeID, "me");
  EXPECT_EQ(c.Wireguard.Self->Name, "new");
  EXPECT_FALSE(c.LogAreas.has_value());

  // Null clears an optional object as a whole, where an object with fewer keys would merge.
  ASSERT_TRUE(DecodeConfig(R"({"Wireguard":{"Self":null}})", c));
  EXPECT_FALSE(c.Wireguard.Self.has_value());
  EXPECT_NE(EncodeConfigFile(c).find("\"Self\": null"), std::string::npos);
}

TEST(ConfigJson, MistypedFieldIsSkippedAndLaterFieldsLoad) {
  Config c;
  c.NodeID = "before";
  c.AutoStart = true;
  // Four members have the wrong type, at the top level and nested, yet decoding runs to the end.
  // The status reports the first one, so a failed status does not mean that the record is
  // unchanged.
  auto st = DecodeConfig(
      R"({"NodeID":12345,"SyncInterval":"sixty","AutoStart":false,"Wireguard":{"MTU":1.5,"Peers":[{"NodeID":"p","HostIDPort":"x","Name":"n"}]},"LogLevel":"warn"})",
      c);
  ASSERT_FALSE(st);
  // The first error names the field and the kinds, never the value.
  EXPECT_EQ(st.error().text(), "json: cannot decode number into Config.NodeID of type string");
  EXPECT_EQ(c.NodeID, "before");
  EXPECT_FALSE(c.AutoStart);
  EXPECT_EQ(c.LogLevel, "warn");
  ASSERT_TRUE(c.Wireguard.Peers);
  // The peer is kept despite its bad HostIDPort, and the member after it is still read.
  EXPECT_EQ(c.Wireguard.Peers->at(0).Name, "n");

  Config d;
  // The empty first element makes the bad one index 1, which the reported path must show.
  auto st2 = DecodeConfig(R"({"Wireguard":{"Peers":[{},{"HostIDPort":"secret-ish"}]}})", d);
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().text(), "json: cannot decode string into Config.Wireguard.Peers[1].HostIDPort of type integer");
}

TEST(ConfigJson, ParseErrorNamesPositionNotText) {
  Config c;
  c.NodeID = "kept";
  // The token stands before the syntax error, so a message quoting the nearby input would reveal
  // it.
  auto st = DecodeConfig(R"({"AuthToken": "s3cret", oops})", c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().find("s3cret"), std::string::npos);
  EXPECT_EQ(st.error().text().find("oops"), std::string::npos);
  EXPECT_NE(st.error().text().find("invalid JSON at byte"), std::string::npos);
  // Text that does not parse leaves this field alone, whereas a type error still lets other fields
  // load.
  EXPECT_EQ(c.NodeID, "kept");
}

TEST(ConfigJson, ProxyPortIsNeverWrittenAndSurvivesDecode) {
  Config c;
  c.Wireguard.Self = Self{.NodeID = "me", .ProxyPort = 5000};
  std::string text = EncodeConfigFile(c);
  EXPECT_EQ(text.find("ProxyPort"), std::string::npos);
  Config d;
  // The port is set in memory beforehand; it survives because Self is merged, as a replaced Self
  // would lose it.
  d.Wireguard.Self = Self{.ProxyPort = 5000};
  ASSERT_TRUE(DecodeConfig(text, d));
  EXPECT_EQ(d.Wireguard.Self->ProxyPort, 5000);
  EXPECT_EQ(d.Wireguard.Self->NodeID, "me");
  // A "ProxyPort" key in a file is not read either.
  ASSERT_TRUE(DecodeConfig(R"({"Wireguard":{"Self":{"ProxyPort":7}}})", d));
  EXPECT_EQ(d.Wireguard.Self->ProxyPort, 5000);
}

TEST(ConfigJson, OmissionRules) {
  Config c;
  c.Wireguard.Peers = std::vector<Peer>{Peer{.NodeID = "p"}};
  std::string text = EncodeConfigFile(c);
  // Unset values fall into groups: some lists are written as null, an empty ACL as [], a zero time
  // as a year 1 timestamp, and other members are left out entirely.
  EXPECT_NE(text.find("\"LogAreas\": null"), std::string::npos);
  EXPECT_EQ(text.find("PortDefs"), std::string::npos);
  EXPECT_EQ(text.find("UpgradeChannel"), std::string::npos);
  EXPECT_EQ(text.find("\"MTU\""), std::string::npos);
  EXPECT_EQ(text.find("\"Cloak\""), std::string::npos);
  EXPECT_EQ(text.find("Capabilities"), std::string::npos);
  EXPECT_NE(text.find("\"ACL\": []"), std::string::npos);
  EXPECT_NE(text.find("\"ConnectedHub\": \"0001-01-01T00:00:00Z\""), std::string::npos);
  EXPECT_NE(text.find("\"Servers\": null"), std::string::npos);
  EXPECT_NE(text.find("\"routes\": null"), std::string::npos);
  // The file text ends without a line break.
  EXPECT_NE(text.back(), '\n');

  // A list that is present but empty gives [], unlike the null above, and a nonzero MTU now
  // appears.
  c.LogAreas = std::vector<std::string>{};
  c.Wireguard.MTU = 1300;
  EXPECT_NE(EncodeConfigFile(c).find("\"LogAreas\": []"), std::string::npos);
  EXPECT_NE(EncodeConfigFile(c).find("\"MTU\": 1300"), std::string::npos);
}

TEST(ConfigJson, InvalidUTF8IsReplacedNotThrown) {
  Config c;
  c.NodeName = std::string("bad\xff\xfe name");
  c.Wireguard.Peers = std::vector<Peer>{Peer{.Description = std::string("x\xc3")}};
  std::string text;
  ASSERT_NO_THROW(text = EncodeConfigFile(c));
  // Each of the two bad bytes gets its own replacement character, EF BF BD in UTF-8.
  EXPECT_NE(text.find("bad\xEF\xBF\xBD\xEF\xBF\xBD name"), std::string::npos);
  Config back;
  ASSERT_TRUE(DecodeConfig(text, back));
  EXPECT_EQ(back.Wireguard.Peers->at(0).Description, "x\xEF\xBF\xBD");

  // Invalid bytes in a document being read are replaced the same way.
  Config in;
  // 0x80 is a continuation byte with no lead byte before it.
  ASSERT_TRUE(DecodeConfig("{\"NodeName\":\"a\x80z\"}", in));
  EXPECT_EQ(in.NodeName, "a\xEF\xBF\xBDz");
}

TEST(ConfigJson, LegacyAlertsSingleWebhook) {
  testutil::LogCapture logs;
  // Capture has to run before the decode, because the migration logs while decoding.
  logs.Start();
  Alerts a;
  ASSERT_TRUE(jsonfields::DecodeText(R"({"Enabled":true,"URL":"https://h.example/hook/T0K3N","Types":"Client"})", a));
  ASSERT_TRUE(a.Webhooks);
  ASSERT_EQ(a.Webhooks->size(), 1u);
  EXPECT_EQ(a.Webhooks->at(0), (Webhook{"https://h.example/hook/T0K3N", "Client", ""}));
  EXPECT_TRUE(a.Enabled);
  // Logged once, without the URL's path, which may hold the hook's token.
  EXPECT_EQ(logs.Count("daemon - Alerts: migrated legacy webhook https://h.example/... to the webhook list"), 1);
  EXPECT_EQ(logs.Count("T0K3N"), 0);
  // Written back in the current form only.
  std::string out = jsonfields::EncodeText(a);
  EXPECT_EQ(out, R"({"Enabled":true,"Webhooks":[{"URL":"https://h.example/hook/T0K3N","Types":"Client","APIKey":""}]})");
}

TEST(ConfigJson, LegacyAlertsTypesFillListedWebhooks) {
  testutil::LogCapture logs;
  logs.Start();
  Alerts a;
  // With a webhook list present, the old URL and APIKey are not turned into another entry. The old
  // Types only fills gaps: u1 gets "Client", u2 keeps "Hub".
  ASSERT_TRUE(jsonfields::DecodeText(
      R"({"Webhooks":[{"URL":"u1"},{"URL":"u2","Types":"Hub"}],"URL":"old","APIKey":"k","Types":"Client"})", a));
  ASSERT_EQ(a.Webhooks->size(), 2u);
  EXPECT_EQ(a.Webhooks->at(0), (Webhook{"u1", "Client", ""}));
  EXPECT_EQ(a.Webhooks->at(1), (Webhook{"u2", "Hub", ""}));
  EXPECT_EQ(logs.Count("migrated legacy webhook"), 0);
}

TEST(ConfigJson, ACLFormsInsideRecords) {
  // The counter outlives a single test, so an earlier decode could have raised it already.
  ResetLegacyACLCount();
  Config c;
  ASSERT_TRUE(DecodeConfig(
      R"({"Wireguard":{"Self":{"ACL":null},"Peers":[{"NodeID":"p","ACL":"a.b, c.d"},{"NodeID":"q"}]}})", c));
  EXPECT_TRUE(c.Wireguard.Self->ACL.empty());
  EXPECT_EQ(c.Wireguard.Peers->at(0).ACL, (ACL{{"a.b", true, true}, {"c.d", true, true}}));
  // Counted once for the text value, not once for each of its two entries; the null and the absent
  // ACL add nothing.
  EXPECT_EQ(LegacyACLCount(), 1);
  EXPECT_NE(EncodeConfigFile(c).find(R"("id": "c.d")"), std::string::npos);

  // A rejected ACL is a decoding error; the field keeps its value and the
  // rest still decodes.
  auto st = DecodeConfig(R"({"Wireguard":{"Peers":[{"NodeID":"r","ACL":5,"Name":"after"}]}})", c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "json: Config.Wireguard.Peers[0].ACL: acl: unsupported value type number");
  EXPECT_EQ(c.Wireguard.Peers->at(0).Name, "after");
}

}  // namespace
}  // namespace palvenor::models
