// `upgrade`: words, channel storage and the manifest check, against a
// canned daemon and a local HTTPS download server; the installation itself
// is recorded, not run (its own tests run it with stand-in tools).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/palvenor/handlers/commands.h"
#include "cmd/palvenor/handlers/parts.h"
#include "cmd/palvenor/handlers/screen_commands.h"
#include "cmd/palvenor/handlers/service_commands.h"
#include "cmd/palvenor/screens/test_support.h"
#include "intern/httpclient/testing/https_server.h"
#include "tools/central-sim/test_ca.h"

namespace palvenor::handlers {
namespace {

using palvenor::testing::LoopbackHTTPServer;
using palvenor::testing::LoopbackHTTPSServer;
using palvenor::testing::SeenRequest;

// Puts a canned daemon, a local HTTPS server and recording hooks behind parts. A test sets status,
// stored and the published manifests, calls Run, and then looks at the printed text, at sets for
// what the daemon was told to save, and at installs for what would have been installed.
class UpgradeCommandTest : public ::testing::Test, public screens::testing::ScreenFixture {
 protected:
  // The command line's parts, with this test's stand-ins.
  CommandParts parts;
  // ASSERT_TRUE returns from the function it stands in, which works in SetUp but would not compile
  // in a constructor.
  void SetUp() override {
    InstallServiceCommands();
    // The recording service control stands in for systemd.
    parts.host_runs_systemd = [] { return true; };
    parts.screen_env = [this] { return MakeEnv(); };
    // Any request gets the current value of status, so setting it to "Stopped" makes the command
    // treat the daemon as not running.
    parts.service_control = [this](const std::vector<std::string>&) -> Result<std::string> { return status; };
    // The certificate is made for the loopback address the server is reached at, and the hook
    // below trusts the authority that signed it.
    auto made = centralsim::MakeTestCertificates({"127.0.0.1"});
    ASSERT_TRUE(made);
    certs = *made;
    server = std::make_unique<LoopbackHTTPSServer>(certs.server_cert_pem, certs.server_key_pem,
                                                   [this](const SeenRequest& r) {
                                                     std::lock_guard lock(mu);
                                                     fetched.push_back(r.target);
                                                     auto it = published.find(r.target);
                                                     if (it == published.end()) {
                                                       // The 404 is what the upgrade code reads as not
                                                       // published. A path that was never given to Publish
                                                       // therefore tests that case.
                                                       return LoopbackHTTPServer::Response(404, "nope");
                                                     }
                                                     return LoopbackHTTPServer::Response(200, it->second);
                                                   });
    UpgradeHooks hooks;
    hooks.env = [this] {
      upgrade::UpgradeEnv env;
      // Sends manifest requests to the local server instead of the real download site.
      env.base_url = server->url("");
      env.http.trusted_ca_pem = certs.ca_cert_pem;
      env.out = &out;
      return env;
    };
    // Fixes the package kind, so the requested paths do not depend on how the test machine is set
    // up. Only the cli flag varies.
    hooks.resolve_target = [](bool cli, const upgrade::UpgradeEnv&) {
      return upgrade::packageTarget{.Kind = "deb", .CLI = cli};
    };
    hooks.run_upgrade = [this](const std::string& channel, bool cli, const upgrade::UpgradeEnv&) -> Status {
      // Recorded as the channel plus " cli" when the flag is set, for example "beta cli".
      installs.push_back(channel + (cli ? " cli" : ""));
      return {};
    };
    parts.upgrade = hooks;
    StartDaemon({{"GetUpgradeChannel", [this](const rpc::Map&, rpc::Map& reply) -> Status {
                    reply = {{"Channel", stored}};
                    return {};
                  }},
                 {"SetUpgradeChannel", [this](const rpc::Map& args, rpc::Map&) -> Status {
                    // Only records the value; stored is left alone. Each Run therefore starts from
                    // the channel the test itself assigned.
                    const auto* c = rpc::Find(args, "Channel");
                    std::lock_guard lock(mu);
                    sets.push_back(c && c->AsString() ? *c->AsString() : "?");
                    return {};
                  }},
                 {"Version", [this](const rpc::Map&, rpc::Map& reply) -> Status {
                    // The build is fixed and only the version can be changed, which is enough to
                    // make the daemon differ from this program.
                    reply = {{"Version", daemon_version}, {"Build", "261003.1043"}};
                    return {};
                  }}});
  }
  // path is the package path without ".ver". The digest is filler of the right length, since the
  // recording hook never downloads a package.
  void Publish(const std::string& path, const std::string& version, const std::string& build) {
    published[path + ".ver"] = "Version: " + version + "\nBuild: " + build + "\nSHA256: " + std::string(64, 'a');
  }
  // Goes through RouteCommand rather than calling the handler, so finding the word is tested as
  // well.
  Status Run(std::vector<std::string> words) {
    words.insert(words.begin(), "upgrade");
    return RouteCommand(parts, words, true);
  }
  // Empties the record as it returns it, so each check sees only the values sent since the last
  // one. installs has no such reset and is cleared by hand.
  std::vector<std::string> Sets() {
    std::lock_guard lock(mu);
    auto s = sets;
    sets.clear();
    return s;
  }

  std::string status = "Running";
  std::string stored;
  std::string daemon_version = "1.3.3";
  centralsim::TestCertificates certs;
  std::unique_ptr<LoopbackHTTPSServer> server;
  std::mutex mu;
  std::map<std::string, std::string> published;
  std::vector<std::string> fetched, sets, installs;
};

TEST(ResolveUpgradeTarget, Table) {
  struct Case {
    std::string in, want;
  };
  // " L " covers both trimming and lower-casing, and "10.20.30" shows that a part may have more
  // than one digit.
  for (const auto& c : std::vector<Case>{{"latest", "latest"}, {" L ", "latest"}, {"d", "daily"}, {"bE", "beta"},
                                         {"1.3.2", "1.3.2"}, {"10.20.30", "10.20.30"}}) {
    auto r = resolveUpgradeTarget(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.want);
  }
  // "1.3" is one part short and "latestx" is longer than the name it resembles. "1.3.2-cli" is
  // refused because HandleUpgrade removes the suffix before it resolves a word.
  for (std::string bad : {"1.3", "nightly", "latestx", "1.3.2-cli", "Channel"}) {
    auto r = resolveUpgradeTarget(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "invalid channel/version \"" + bad + "\" (use latest, daily, beta, or X.Y.Z)");
  }
  // Blank input has its own message, because there is no word to quote.
  auto empty = resolveUpgradeTarget("  ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "no channel or version given (use latest, daily, beta, or X.Y.Z)");
}

TEST_F(UpgradeCommandTest, WordsChooseChannelAndPackage) {
  // Each manifest differs from the 1.3.3 this program reports, so the check never ends a case
  // early. The paths also show the layout: latest lies at the top, the other channels have their
  // own directory and single versions are under archive.
  Publish("/linux/beta/palvenor-client-linux_beta_amd64.deb", "1.4.0", "1");
  Publish("/linux/beta/palvenor-cli-linux_beta_amd64.deb", "1.4.0", "1");
  Publish("/linux/daily/palvenor-cli-linux_daily_amd64.deb", "1.4.0", "1");
  Publish("/linux/palvenor-client-linux_latest_amd64.deb", "1.4.0", "1");
  Publish("/linux/archive/palvenor-client-linux_1.3.2_amd64.deb", "1.3.2", "1");
  struct Case {
    std::string stored;
    std::vector<std::string> words;
    std::vector<std::string> sets;
    std::string install;
  };
  // The columns are the stored channel, the words typed, the values saved in order, and the one
  // installation expected. An empty third column means that the daemon was not asked to save
  // anything.
  const std::vector<Case> cases = {
      {"", {}, {}, "latest"},
      {"", {"b"}, {"beta"}, "beta"},
      {"daily-cli", {"b"}, {"beta-cli"}, "beta cli"},
      {"", {"beta-CLI"}, {"beta-cli"}, "beta cli"},
      {"daily", {"cli"}, {"daily-cli"}, "daily cli"},
      {"", {"1.3.2"}, {"1.3.2"}, "1.3.2"},
      {"", {"latest", "extra"}, {"latest"}, "latest"},
      {"nightly", {}, {"latest"}, "latest"},
      {"", {"FORCE", "force"}, {}, "latest"},
  };
  for (const auto& c : cases) {
    stored = c.stored;
    installs.clear();
    auto r = Run(c.words);
    const std::string label = c.stored + " " + ::testing::PrintToString(c.words);
    ASSERT_TRUE(r) << label << ": " << r.error().text();
    // Taking the record in each round also empties it for the next case.
    EXPECT_EQ(Sets(), c.sets) << label;
    EXPECT_EQ(installs, std::vector<std::string>{c.install}) << label;
  }

  auto bad = Run({"1.3"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid channel/version \"1.3\" (use latest, daily, beta, or X.Y.Z)");
  auto capital = Run({"Channel"});
  ASSERT_FALSE(capital);
  EXPECT_THAT(capital.error().text(), ::testing::StartsWith("invalid channel/version \"Channel\""));
  // Both bad words were refused before anything was saved.
  EXPECT_TRUE(Sets().empty());

  // No daemon: nothing stored or read, "latest" assumed.
  status = "Stopped";
  // A stopped daemon must not be asked, so this "beta" has to be passed over in favour of
  // "latest".
  stored = "beta";
  installs.clear();
  ASSERT_TRUE(Run({}));
  EXPECT_TRUE(Sets().empty());
  EXPECT_EQ(installs, std::vector<std::string>{"latest"});
}

TEST_F(UpgradeCommandTest, PublishedChecks) {
  // Not published: ends before installing, the stored choice stays stored.
  auto missing = Run({"1.2.9"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "version \"1.2.9\" is not published for this platform");
  // The choice is saved before the manifest is fetched, so it is there although the command
  // failed.
  EXPECT_EQ(Sets(), std::vector<std::string>{"1.2.9"});
  EXPECT_TRUE(installs.empty());

  // The same release as this program: nothing installed.
  Publish("/linux/palvenor-client-linux_latest_amd64.deb", "1.3.3", "261003.1043");
  // Version and build both equal this program's, and the daemon reports the same, so the short
  // message appears.
  ASSERT_TRUE(Run({}));
  EXPECT_EQ(Take(), "Already on 1.3.3 (261003.1043). Use 'palvenor upgrade force' to reinstall.\n");
  // Now the manifest still matches this program but the daemon is one version behind, which brings
  // up the restart advice.
  daemon_version = "1.3.2";
  ASSERT_TRUE(Run({}));
  EXPECT_EQ(Take(),
            "Upgrade incomplete: binary is 1.3.3 (261003.1043) but the daemon is running 1.3.2 (261003.1043).\n"
            "Restart the palvenor service to load it; on deb systems 'sudo dpkg --configure -a' completes the "
            "package install.\n");
  // Covers all three runs above: the failed one and both that found the release already present.
  EXPECT_TRUE(installs.empty());
  // force skips the check.
  ASSERT_TRUE(Run({"force"}));
  EXPECT_EQ(installs, std::vector<std::string>{"latest"});

  // Another failure of the check does not stop the upgrade.
  published["/linux/beta/palvenor-client-linux_beta_amd64.deb.ver"] = "garbage";
  installs.clear();
  // The manifest is served but cannot be read. That is a different failure from a missing one, so
  // it is passed over and the installation runs.
  ASSERT_TRUE(Run({"beta"}));
  EXPECT_EQ(installs, std::vector<std::string>{"beta"});
}

TEST_F(UpgradeCommandTest, ChannelWord) {
  stored = "";
  ASSERT_TRUE(Run({"channel"}));
  EXPECT_EQ(Take(),
            "Current upgrade channel: latest\n\nAvailable: latest, daily, beta, or a specific version (e.g. 1.3.2)\n"
            "Channel names may be shortened to a unique prefix (l, d, b).\n");
  ASSERT_TRUE(Run({"channel", "d"}));
  EXPECT_EQ(Take(), "Upgrade channel set to: daily\nRun 'palvenor upgrade' to upgrade to this channel\n");
  EXPECT_EQ(Sets(), std::vector<std::string>{"daily"});
  // `upgrade beta-cli` is accepted, but the channel form passes its word straight to
  // resolveUpgradeTarget, which knows no suffix. Nothing may be saved.
  auto cli = Run({"channel", "beta-cli"});
  ASSERT_FALSE(cli);
  EXPECT_TRUE(Sets().empty());
  status = "Stopped";
  // Even showing the channel needs the daemon, since the value is kept there; no default is
  // printed in its place.
  auto stopped = Run({"channel"});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "daemon must be running to manage upgrade channel");
  EXPECT_TRUE(installs.empty());
}

}  // namespace
}  // namespace palvenor::handlers
