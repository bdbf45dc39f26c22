/*
 * Drives a running simulated central service over HTTP and checks both its answers and the state
 * it keeps. Most cases log in, send a download that registers a node, then change something
 * through `server_->central()` or another endpoint and download again to see the effect. Two plain
 * tests cover path and time formatting without a server. Call order matters throughout: addresses
 * are handed out in order of arrival, queued commands go out with the next download, and the call
 * record is checked by count and position.
 */
#include <chrono>
#include <ctime>
#include <iomanip>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "tools/central-sim/sim_testing.h"

namespace palvenor::centralsim::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kGuidA[] = "aaaaaaaa-0000-0000-0000-000000000001";
constexpr char kGuidB[] = "bbbbbbbb-0000-0000-0000-000000000002";

// Runs of slashes shrink to one wherever they stand, everything from the question mark on is cut,
// and an empty path becomes the root "/".
TEST(NormalizePathTest, CollapsesSlashesAndDropsQuery) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/api/ping", "/api/ping"},
      {"//api/ping", "/api/ping"},
      {"/api//client///get/config/x", "/api/client/get/config/x"},
      {"/api/ping?x=1", "/api/ping"},
      {"", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizePath(c.in), c.want) << c.in;
}

// The fraction is printed without trailing zeros and left out when zero: 45'000'000 ns gives
// ".045", 0 gives nothing. The second case carries an offset of 3600 seconds yet prints the same
// 09:03:07, so the text is in UTC whatever the offset.
TEST(DownloadTimeTextTest, GoesInTheDownloadForm) {
  EXPECT_EQ(DownloadTimeText(Time::FromUnix(1767603787, 45'000'000)), "2026-01-05 09:03:07.045 +0000 UTC");
  EXPECT_EQ(DownloadTimeText(Time::FromUnix(1767603787, 0, 3600)), "2026-01-05 09:03:07 +0000 UTC");
}

TEST_F(SimTest, PingAnswersAsConfigServiceAlsoWithDoubledSlash) {
  for (const char* path : {"/api/ping", "//api/ping"}) {
    // Comparing whole objects also catches an extra field in the answer.
    json answer = Post(path, {{"type", "client"}, {"guid", kGuidA}});
    EXPECT_EQ(answer, (json{{"status", "ok"}, {"service", "palvenor-config"}})) << path;
  }
}

TEST_F(SimTest, LoginAcceptsRightCredentialsOnly) {
  // The user name matches regardless of case, while the password does not: "PW-ALICE" is refused
  // below.
  json ok = Post("/api/client/login", {{"Username", "ALICE@example.com"}, {"Password", "pw-alice"}});
  EXPECT_EQ(ok["Error"], "");
  EXPECT_EQ(ok["Username"], "alice@example.com");  // the account's spelling
  EXPECT_GE(ok["AuthToken"].get<std::string>().size(), 32u);
  EXPECT_NE(Login(), ok["AuthToken"]) << "each login draws a fresh token";
  // Bob's token is the same known string at each login, which lets later tests use it without
  // logging in.
  EXPECT_EQ(Login("bob@example.com", "pw-bob"), "fixed-token-bob");

  // In order: another user's password, wrong case, an unknown account, a missing password, and a
  // user name that is not a string. Each must be refused in the same way.
  struct Case {
    json body;
  } refused[] = {
      {{{"Username", "alice@example.com"}, {"Password", "pw-bob"}}},
      {{{"Username", "alice@example.com"}, {"Password", "PW-ALICE"}}},
      {{{"Username", "carol@example.com"}, {"Password", "pw-alice"}}},
      {{{"Username", "alice@example.com"}}},
      {{{"Username", 7}, {"Password", "pw-alice"}}},
  };
  for (const auto& c : refused) {
    json answer = Post("/api/client/login", c.body);
    EXPECT_NE(answer.value("Error", ""), "") << c.body;
    // The default "x" makes a missing AuthToken fail, so a refusal has to carry the field with an
    // empty value.
    EXPECT_EQ(answer.value("AuthToken", "x"), "") << c.body;
  }
  // The record keeps the calls but not the secrets.
  Download("aaaaaaaa-0000-0000-0000-000000000001", Login(), "alpha");
  auto calls = server_->central().Requests();
  // Ten calls: the first login, alice's second, bob's, the five refused ones, then the login made
  // for the download and the download itself. That login runs first because it is an argument, so
  // the download is `calls.back()`.
  ASSERT_EQ(calls.size(), 10u);
  for (const auto& r : calls) {
    // The empty default lets this pass whether the record drops the secret or blanks it.
    EXPECT_EQ(r.body.value("Password", ""), "");
    EXPECT_EQ(r.body.value("AuthToken", ""), "");
  }
  EXPECT_EQ(calls[0].body["Username"], "ALICE@example.com");
  EXPECT_TRUE(calls.back().authorized);
}

TEST_F(SimTest, FirstDownloadRegistersNodeAndOthersSeeItAsPeer) {
  std::string token = Login();
  // "Alpha.lan" is registered as "alpha", lower-cased and without its domain, and the account
  // "Acme" is lower-cased in "alpha.acme". The key "pk-Alpha.lan" keeps the spelling that was
  // sent.
  json a = Download(kGuidA, token, "Alpha.lan");
  EXPECT_EQ(a["Error"], "");
  EXPECT_EQ(a["AuthToken"], token);
  EXPECT_EQ(a["AccountID"], "Acme");
  EXPECT_EQ(a["SignalHub"], "hub.acme");
  // The dots belong to the key: "Wireguard.Network" is one flat name, not a nested object.
  EXPECT_EQ(a["Wireguard.Network"], "10.77.0.0/24");
  ASSERT_TRUE(a["Wireguard.Servers"].is_array());
  EXPECT_EQ(a["Wireguard.Servers"][0]["SecureIP"], "10.77.0.1");
  EXPECT_EQ(a["Wireguard.Peers"], json::array());
  EXPECT_FALSE(a.contains("Commands"));
  const json& self = a["Wireguard.Self"];
  EXPECT_EQ(self["Name"], "alpha");
  EXPECT_EQ(self["NodeID"], "alpha.acme");
  EXPECT_EQ(self["GUID"], kGuidA);
  EXPECT_EQ(self["SecureIP"], "10.77.0.2") << "first free address after the network and the hub";
  EXPECT_EQ(self["PrivateDNS"], "alpha.acme.mesh");
  EXPECT_EQ(self["PublicKey"], "pk-Alpha.lan");
  EXPECT_EQ(self["PublicEndpoint"], "127.0.0.1:51821");
  EXPECT_EQ(self["VirtualDevices"], json::array());

  // The second node (through a doubled slash) gets the first as its peer.
  json b = Post(std::string("/api/client/get/config//") + kGuidB, DownloadBody(kGuidB, token, "beta"));
  EXPECT_EQ(b["Wireguard.Self"]["SecureIP"], "10.77.0.3");
  // Asserted, not just expected, because the next line takes element 0.
  ASSERT_EQ(b["Wireguard.Peers"].size(), 1u);
  const json& peer = b["Wireguard.Peers"][0];
  EXPECT_EQ(peer["NodeID"], "alpha.acme");
  EXPECT_EQ(peer["PublicKey"], "pk-Alpha.lan");
  EXPECT_EQ(peer["SecureIP"], "10.77.0.2");
  EXPECT_EQ(peer["LocalEndpoint"], "192.168.1.10:51821");
  EXPECT_EQ(peer["Endpoint"], "127.0.0.1:51821");
  EXPECT_EQ(peer["Keepalive"], "25");
  // The fraction is optional since a time that falls on a whole second prints none.
  std::regex when(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? \+0000 UTC)");
  EXPECT_TRUE(std::regex_match(peer["LastHandshake"].get<std::string>(), when)) << peer["LastHandshake"];
  EXPECT_TRUE(std::regex_match(peer["ConnectedHub"].get<std::string>(), when)) << peer["ConnectedHub"];

  // And the first now sees the second, keeping its own address.
  json a2 = Download(kGuidA, token, "alpha");
  EXPECT_EQ(a2["Wireguard.Self"]["SecureIP"], "10.77.0.2");
  ASSERT_EQ(a2["Wireguard.Peers"].size(), 1u);
  EXPECT_EQ(a2["Wireguard.Peers"][0]["NodeID"], "beta.acme");
  // Three downloads but two nodes: a repeated GUID updates its node instead of adding one.
  EXPECT_EQ(server_->central().Nodes().size(), 2u);
}

// Seconds since 1970 of a download time text ("2006-01-02 15:04:05.999 +0000 UTC").
int64_t DownloadSeconds(const std::string& text) {
  std::tm tm{};
  // The first 19 characters are the date and time to the second, so the fraction and zone are
  // ignored: "2026-01-05 09:03:07.045 +0000 UTC" gives 1767603787.
  std::istringstream in(text.substr(0, 19));
  in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
  // timegm reads the fields as UTC, where mktime would shift them by the machine's time zone. Text
  // that does not parse gives -1.
  return in.fail() ? -1 : static_cast<int64_t>(timegm(&tm));
}

// Static peers marked offline are shown as last connected to the hub a day
// ago, at the same time in every answer; the others as connected now. The
// flag must be true or false.
TEST_F(SimTest, OfflineStaticPeersWereLastOnTheHubADayAgo) {
  // The first element spells out std::pair so that the element type can be deduced; the bare
  // braces after it then convert to the same type.
  for (auto [name, offline] : {std::pair{"printer", true}, {"camera", false}}) {
    auto node = ParseNodeSpec(json{{"Name", name}, {"PublicKey", std::string("pk-") + name}, {"Offline", offline}},
                              "Nodes[0]");
    ASSERT_TRUE(node) << node.error().text();
    EXPECT_EQ(node->offline, offline);
    ASSERT_TRUE(server_->central().AddNode(*node));
  }
  // The second argument is the prefix of the error text, which points at the faulty entry of a
  // list.
  auto bad = ParseNodeSpec(json{{"PublicKey", "pk"}, {"Offline", "yes"}}, "Nodes[0]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Nodes[0]: Offline must be true or false");

  json a = Download(kGuidA, Login(), "alpha");
  // Both static nodes are listed as peers although neither has ever sent a download.
  ASSERT_EQ(a["Wireguard.Peers"].size(), 2u) << a["Wireguard.Peers"];
  std::map<std::string, int64_t> seen;
  for (const auto& p : a["Wireguard.Peers"]) {
    const int64_t hub = DownloadSeconds(p["ConnectedHub"].get<std::string>());
    EXPECT_EQ(hub, DownloadSeconds(p["LastHandshake"].get<std::string>()));
    seen[p["Name"].get<std::string>()] = hub;
  }
  // Must come before the subtraction, because operator[] on a map would insert 0 for a missing
  // name.
  ASSERT_TRUE(seen.contains("printer") && seen.contains("camera"));
  // The camera's time is now and the printer's is now minus 24 * 3600 = 86400 seconds. The 5
  // seconds allow for time passing between the two steps.
  EXPECT_NEAR(static_cast<double>(seen["camera"] - seen["printer"]), 86400.0, 5.0);

  auto printer_times = [](const json& answer) {
    for (const auto& p : answer["Wireguard.Peers"]) {
      if (p["Name"] == "printer") return p["ConnectedHub"].get<std::string>() + "|" + p["LastHandshake"].get<std::string>();
    }
    return std::string();
  };
  // The texts compared next include fractions of a second, so after this pause a time computed
  // anew for each answer would differ.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(printer_times(Download(kGuidA, Login(), "alpha")), printer_times(a)) << "the same in every answer";
}

TEST_F(SimTest, DownloadWithBadTokenLogsTheNodeOut) {
  std::string token = Login();
  // The last value is a valid token with one character added, so a match on the beginning alone
  // would be caught.
  for (const std::string& bad : std::vector<std::string>{"", "not-a-token", token + "x"}) {
    json answer = Download(kGuidA, bad, "alpha");
    EXPECT_NE(answer.value("Error", ""), "");
    // The refusal carries a logout command and no node data.
    EXPECT_EQ(answer["Commands"], (json{{"logout", true}}));
    EXPECT_FALSE(answer.contains("Wireguard.Self"));
  }
  // A valid token of another user does not pass either.
  json body = DownloadBody(kGuidA, "fixed-token-bob", "alpha", "alice@example.com");
  EXPECT_NE(Post(std::string(kConfigPathPrefix) + kGuidA, body).value("Error", ""), "");
  // Refused downloads must not register the node, so the GUID is still unknown after four
  // attempts.
  EXPECT_FALSE(server_->central().FindNode(kGuidA));
  for (const auto& r : server_->central().Requests(kConfigPathPrefix)) EXPECT_FALSE(r.authorized);
}

TEST_F(SimTest, GzipOnlyWhenAsked) {
  std::string token = Login();
  std::string body = DownloadBody(kGuidA, token, "alpha").dump();
  ClientReply plain = Request("POST", std::string(kConfigPathPrefix) + kGuidA, body);
  EXPECT_EQ(plain.headers.count("content-encoding"), 0u);
  // With exceptions turned off, a parse error gives a discarded value, which fails the check
  // instead of throwing.
  EXPECT_FALSE(json::parse(plain.body, nullptr, false).is_discarded());

  ClientReply packed =
      Request("POST", std::string(kConfigPathPrefix) + kGuidA, body, {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(packed.headers["content-encoding"], "gzip");
  auto unpacked = GzipDecompress(packed.body);
  ASSERT_TRUE(unpacked) << unpacked.error().text();
  EXPECT_EQ(json::parse(*unpacked)["Wireguard.Self"]["GUID"], kGuidA);
  EXPECT_TRUE(server_->central().Requests().back().accept_gzip);
}

TEST_F(SimTest, ScriptedAnswers) {
  std::string token = Login();
  std::string path = std::string(kConfigPathPrefix) + kGuidA;
  std::string body = DownloadBody(kGuidA, token, "alpha").dump();
  Central& c = server_->central();

  // A status for another node leaves this one alone.
  c.AddOverride({.guid = kGuidB, .status = 503});
  EXPECT_EQ(Request("POST", path, body).status, 200);

  // `times = 1` is used up by the first matching request: that one gets 500 and the next gets the
  // normal 200.
  c.AddOverride({.guid = kGuidA, .status = 500, .times = 1});
  EXPECT_EQ(Request("POST", path, body).status, 500);
  EXPECT_EQ(Request("POST", path, body).status, 200) << "used up after one answer";

  // With no status set, a scripted body goes out with 200, exactly as given even if it is not
  // JSON.
  c.AddOverride({.guid = kGuidA, .body = std::string("this is no json"), .times = 1});
  ClientReply raw = Request("POST", path, body);
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.body, "this is no json");

  c.AddOverride({.guid = kGuidA, .body = std::string(R"({"Error":"maintenance"})"), .gzip = true, .times = 1});
  ClientReply packed = Request("POST", path, body);
  EXPECT_EQ(packed.headers["content-encoding"], "gzip");
  EXPECT_EQ(GzipDecompress(packed.body).value_or(""), R"({"Error":"maintenance"})");

  // Only the header claims gzip here; the body stays plain, unlike `.gzip = true` above, which
  // really compresses it.
  c.AddOverride({.guid = kGuidA, .body = std::string("plain"), .gzip_header_only = true, .times = 1});
  ClientReply liar = Request("POST", path, body);
  EXPECT_EQ(liar.headers["content-encoding"], "gzip");
  EXPECT_EQ(liar.body, "plain");

  // A delay alone still serves the real answer, late.
  c.AddOverride({.guid = kGuidA, .delay = 300ms, .times = 1});
  // The steady clock is not moved by changes of the system time, so the measured delay cannot come
  // out short for that reason.
  auto start = std::chrono::steady_clock::now();
  ClientReply late = Request("POST", path, body);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(json::parse(late.body)["Wireguard.Self"]["GUID"], kGuidA);

  // Overrides on other paths, for any caller.
  c.AddOverride({.path = "//api/ping", .status = 502, .times = 1});
  EXPECT_EQ(Request("POST", "/api/ping", "{}").status, 502);
  c.ClearOverrides();
  // This override has no count, so the 200 at the end shows that clearing removed it before it was
  // ever used.
  c.AddOverride({.guid = kGuidA, .status = 500});
  c.ClearOverrides();
  EXPECT_EQ(Request("POST", path, body).status, 200);
}

TEST_F(SimTest, TerminateIsDeliveredOnceAndConfirmed) {
  std::string token = Login();
  Download(kGuidA, token, "alpha");
  Download(kGuidB, token, "beta");
  server_->central().Terminate(kGuidA);

  json first = Download(kGuidA, token, "alpha");
  EXPECT_EQ(first["Commands"], (json{{"Terminate", true}}));
  // A terminated node is handed to nobody.
  EXPECT_EQ(Download(kGuidB, token, "beta")["Wireguard.Peers"], json::array());

  // A confirmation with a wrong token is refused and must leave no trace in TerminateAccepted.
  json bad = Post("/api/client/terminate-accepted",
                  {{"Username", "alice@example.com"}, {"AuthToken", "nope"}, {"GUID", kGuidA}});
  EXPECT_EQ(bad["Success"], false);
  EXPECT_NE(bad.value("Error", ""), "");
  EXPECT_TRUE(server_->central().TerminateAccepted().empty());

  // The node may send an empty user name; its token decides.
  json ok = Post("/api/client/terminate-accepted", {{"Username", ""}, {"AuthToken", token}, {"GUID", kGuidA}});
  EXPECT_EQ(ok, (json{{"Success", true}}));
  EXPECT_EQ(server_->central().TerminateAccepted(), std::set<std::string>{kGuidA});

  // After the confirmation the node downloads normally again, without a second Terminate.
  json again = Download(kGuidA, token, "alpha");
  EXPECT_FALSE(again.contains("Commands")) << again["Commands"];
}

TEST_F(SimTest, QueuedCommandsAreMergedAndDeliveredOnce) {
  std::string token = Login();
  Download(kGuidA, token, "alpha");
  Central& c = server_->central();
  // Both calls add to one pending object, which the next download hands out whole and empties.
  c.QueueCommands(kGuidA, {{"message", "hello"}, {"sync_interval", 45}});
  c.QueueCommands(kGuidA, {{"new_token", "rotated-token"}});
  json answer = Download(kGuidA, token, "alpha");
  EXPECT_EQ(answer["Commands"],
            (json{{"message", "hello"}, {"sync_interval", 45}, {"new_token", "rotated-token"}}));
  EXPECT_FALSE(Download(kGuidA, token, "alpha").contains("Commands"));
  // The handed-out token works from then on.
  EXPECT_EQ(Download(kGuidA, "rotated-token", "alpha")["Error"], "");
}

TEST_F(SimTest, VirtualDeviceCalls) {
  std::string token = Login();
  Download(kGuidA, token, "alpha");
  // The device calls authenticate by headers, not by fields in the body.
  std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer " + token},
                                                           {"X-Palvenor-User", "alice@example.com"}};

  json alloc = Post("/api/vdev/allocate", {{"GUID", kGuidA}, {"Name", "cam"}, {"Description", "door"}}, 200, auth);
  EXPECT_EQ(alloc["Error"], "");
  EXPECT_EQ(alloc["Name"], "cam");
  EXPECT_EQ(alloc["Description"], "door");
  std::string ip = alloc["SecureIP"];
  // Virtual devices draw from the same range as nodes: .2 belongs to alpha, so the first device
  // gets .3.
  EXPECT_EQ(ip, "10.77.0.3");
  // Names are compared without regard to case, so "CAM" collides with "cam". This refusal comes as
  // status 200 with an Error text, while bad credentials and unknown targets below use 401 and
  // 404.
  json dup = Post("/api/vdev/allocate", {{"GUID", kGuidA}, {"Name", "CAM"}}, 200, auth);
  EXPECT_NE(dup.value("Error", ""), "");

  json vdevs = Download(kGuidA, token, "alpha")["Wireguard.Self"]["VirtualDevices"];
  EXPECT_EQ(vdevs, (json{{{"SecureIP", ip}, {"Name", "cam"}, {"Description", "door"}}}));

  // The device is found by GUID and address, so its name can change; an empty description replaces
  // the old one.
  Post("/api/vdev/update", {{"GUID", kGuidA}, {"SecureIP", ip}, {"Name", "cam2"}, {"Description", ""}}, 200, auth);
  auto node = server_->central().FindNode(kGuidA);
  ASSERT_TRUE(node);
  ASSERT_EQ(node->vdevs.size(), 1u);
  EXPECT_EQ(node->vdevs[0].name, "cam2");
  EXPECT_EQ(node->vdevs[0].description, "");

  // Rows run in order against the same server: the first deallocate frees the address, so the
  // identical one after it finds nothing and gets 404. The 401 rows cover a wrong token, no
  // header, and alice's token sent with bob's name.
  struct Case {
    const char* path;
    json body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"/api/vdev/update", {{"GUID", kGuidA}, {"SecureIP", "10.77.0.99"}, {"Name", "x"}}, auth, 404},
      {"/api/vdev/allocate", {{"GUID", kGuidB}, {"Name", "x"}}, auth, 404},
      {"/api/vdev/allocate", {{"GUID", kGuidA}, {"Name", "x"}}, {{"Authorization", "Bearer wrong"}}, 401},
      {"/api/vdev/allocate", {{"GUID", kGuidA}, {"Name", "x"}}, {}, 401},
      {"/api/vdev/allocate",
       {{"GUID", kGuidA}, {"Name", "x"}},
       {{"Authorization", "Bearer " + token}, {"X-Palvenor-User", "bob@example.com"}},
       401},
      {"/api/vdev/deallocate", {{"GUID", kGuidA}, {"SecureIP", ip}}, auth, 200},
      {"/api/vdev/deallocate", {{"GUID", kGuidA}, {"SecureIP", ip}}, auth, 404},
  };
  for (const auto& c : cases) Post(c.path, c.body, c.status, c.headers);
  EXPECT_TRUE(server_->central().FindNode(kGuidA)->vdevs.empty());
  // A released address is handed out again.
  EXPECT_EQ(Post("/api/vdev/allocate", {{"GUID", kGuidA}, {"Name", "nas"}}, 200, auth)["SecureIP"], ip);
}

TEST_F(SimTest, UpdateFieldsCommandIsAppliedAndRecorded) {
  std::string token = Login();
  Download(kGuidA, token, "alpha");
  std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer " + token}};
  json acl = json::array({{{"id", "beta.acme"}, {"device", true}, {"network", false}}});

  // Two commands set one field each, and the download below must show both, so a command leaves
  // the fields it does not name alone.
  Post("/api/client/command", {{"command", "update_fields"}, {"nodeId", "alpha.acme"}, {"fields", {{"cloak", true}}}},
       200, auth);
  Post("/api/client/command", {{"command", "update_fields"}, {"nodeId", "alpha.acme"}, {"fields", {{"acl", acl}}}},
       200, auth);
  json self = Download(kGuidA, token, "alpha")["Wireguard.Self"];
  EXPECT_EQ(self["Cloak"], true);
  EXPECT_EQ(self["ACL"], acl);

  // The first three rows would set cloak to false if carried out, so the check after the loop
  // notices a refused command that was still applied.
  struct Case {
    json body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {{{"command", "update_fields"}, {"nodeId", "alpha.acme"}, {"fields", {{"cloak", false}}}}, {}, 401},
      {{{"command", "reboot"}, {"nodeId", "alpha.acme"}, {"fields", {{"cloak", false}}}}, auth, 400},
      {{{"command", "update_fields"}, {"nodeId", "nobody.acme"}, {"fields", {{"cloak", false}}}}, auth, 404},
      {{{"command", "update_fields"}, {"nodeId", "alpha.acme"}, {"fields", {{"colour", "red"}}}}, auth, 400},
      {{{"command", "update_fields"}, {"nodeId", "alpha.acme"}, {"fields", {{"cloak", "yes"}}}}, auth, 400},
  };
  for (const auto& c : cases) Post("/api/client/command", c.body, c.status, c.headers);
  EXPECT_TRUE(server_->central().FindNode(kGuidA)->cloak) << "refused commands change nothing";

  auto commands = server_->central().Requests("/api/client/command");
  // Two accepted commands plus five refused ones. The path filter keeps logins and downloads out,
  // so index 2 is the first refused call, the one without a token.
  ASSERT_EQ(commands.size(), 7u);
  EXPECT_EQ(commands[0].body["fields"], (json{{"cloak", true}}));
  EXPECT_TRUE(commands[0].authorized);
  EXPECT_EQ(commands[0].status, 200);
  EXPECT_FALSE(commands[2].authorized);
}

TEST_F(SimTest, UnknownPathsAndBadBodies) {
  EXPECT_EQ(Request("POST", "/api/nothing", "{}").status, 404);
  // A known path with the wrong method gives 405, while an unknown path gives 404.
  EXPECT_EQ(Request("GET", "/api/client/login", "").status, 405);
  EXPECT_EQ(Request("POST", "/api/client/login", "not json").status, 400);
  // The prefix without a GUID after it counts as an unknown path.
  EXPECT_EQ(Request("POST", "/api/client/get/config/", "{}").status, 404);
  EXPECT_EQ(Request("GET", "/sim/requests", "").status, 404) << "control API is off by default";
}

}  // namespace
}  // namespace palvenor::centralsim::testing
