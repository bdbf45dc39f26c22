#include "cmd/palvenor/handlers/settings_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/palvenor/handlers/commands.h"
#include "cmd/palvenor/handlers/parts.h"
#include "cmd/palvenor/handlers/screen_commands.h"
#include "cmd/palvenor/screens/test_support.h"

namespace palvenor::handlers {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class SettingsTest : public ::testing::Test, public screens::testing::ScreenFixture {
 protected:
  // The command line's parts, with this test's stand-ins.
  CommandParts parts;
  SettingsTest() {
    InstallSettingsCommands();
    // MakeEnv runs whenever a command asks for its environment. The lambda holds this, so parts
    // must not be used after the fixture is gone.
    parts.screen_env = [this] { return MakeEnv(); };
    // The three secrets are distinct readable strings, so SettingsMasksSecrets can search the
    // output for each of them.
    cfg.Wireguard.PrivateKey = "cHRxsyW3SR0wAZtzeYvcyB4yyIL1CF3wnM1qqX74MX==";
    cfg.AuthToken = "account-token-secret";
    // The two trailing slashes matter to the Ports test, which expects a single slash between host
    // and path in the printed link.
    cfg.PortalServer = "https://app.palvenor.net//";
    // One webhook has a key and one has none, because masking has to treat the two differently.
    cfg.Alerts.Webhooks = std::vector<models::Webhook>{{.URL = "https://hooks.example/a", .APIKey = "hook-key-1"},
                                                       {.URL = "https://hooks.example/b", .APIKey = ""}};
  }

  // Encodes the whole of cfg over the file. A later change to cfg stays invisible to the commands
  // until this is called again.
  void WriteConfig() {
    testutil::WriteFile(dir.path() + "/etc/palvenor/config.json", models::EncodeConfigFile(cfg));
  }
  // A daemon that records each call's arguments and answers with replies.
  void Daemon(std::map<std::string, rpc::Map> replies) {
    std::map<std::string, rpc::Method> methods;
    for (auto& [name, reply] : replies) {
      // name and reply are copied into the handler, since it is called long after the loop and the
      // replies argument are gone.
      methods[name] = [this, name, reply](const rpc::Map& args, rpc::Map& out) -> Status {
        std::lock_guard lock(mu);
        // A second call to the same method replaces the first one's arguments, so Arg sees the
        // latest call.
        sent[name] = args;
        out = reply;
        return {};
      };
    }
    StartDaemon(std::move(methods));
  }
  // Gives nullptr both when the method was never called and when the call lacked the key. The
  // pointer leads into sent, so use it before the next call to that method replaces the map.
  const rpc::Value* Arg(const std::string& method, const std::string& key) {
    std::lock_guard lock(mu);
    auto it = sent.find(method);
    return it == sent.end() ? nullptr : rpc::Find(it->second, key);
  }
  // Counts the different methods called, not the calls, because sent has one entry for each name.
  // That is enough to show that nothing was sent.
  size_t Calls() {
    std::lock_guard lock(mu);
    return sent.size();
  }

  models::Config cfg;
  std::mutex mu;
  std::map<std::string, rpc::Map> sent;
};

TEST_F(SettingsTest, GatewayAndCloak) {
  WriteConfig();  // no Self record: both read as off
  // The canned SetCloak reply says true, yet `cloak off` below must print Disabled: the text
  // follows the word given, not the reply.
  Daemon({{"SetGateway", {}}, {"SetCloak", {{"Cloak", true}}}});
  ASSERT_TRUE(RouteCommand(parts, {"gateway"}, true));
  EXPECT_EQ(Take(), "Network gateway: disabled\n");
  ASSERT_TRUE(RouteCommand(parts, {"cloak"}, true));
  EXPECT_EQ(Take(), "Cloak : Disabled\n");
  // The words are matched in any case, and the daemon gets a boolean rather than the word.
  for (const char* word : {"YES", "Enable"}) {
    ASSERT_TRUE(RouteCommand(parts, {"gateway", word}, true));
    EXPECT_EQ(Take(), "Network gateway: enabled\n");
    EXPECT_EQ(Arg("SetGateway", "Gateway")->AsBool(), true);
  }
  ASSERT_TRUE(RouteCommand(parts, {"cloak", "off"}, true));
  EXPECT_EQ(Take(), "Cloak : Disabled\n");
  EXPECT_EQ(Arg("SetCloak", "Cloak")->AsBool(), false);

  // Self is empty until assigned, so the record has to be created before its field is set.
  cfg.Wireguard.Self = models::Self{};
  cfg.Wireguard.Self->NetworkGateway = true;
  WriteConfig();
  ASSERT_TRUE(RouteCommand(parts, {"gateway"}, true));  // the file is read again
  EXPECT_EQ(Take(), "Network gateway: enabled\n");

  auto r = RouteCommand(parts, {"gateway", "maybe"}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "'gateway' invalid parameter");
  r = RouteCommand(parts, {"cloak", "sometimes"}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "'cloak' invalid parameter");
}

TEST_F(SettingsTest, ConfigServerNormalisesBeforeSending) {
  cfg.ConfigServer = "https://api.palvenor.net";
  WriteConfig();
  Daemon({{"SetConfigServer", {}}});
  ASSERT_TRUE(RouteCommand(parts, {"cs"}, true));
  EXPECT_EQ(Take(), "Config server : https://api.palvenor.net\n");
  ASSERT_TRUE(RouteCommand(parts, {"configserver", "https://central.example:8443/x"}, true));
  EXPECT_EQ(Take(), "Config server : https://central.example:8443/x\n");
  // Blanks alone count as no server at all.
  auto r = RouteCommand(parts, {"configserver", "  "}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "empty server");
}

TEST_F(SettingsTest, LegacySwitches) {
  cfg.LegacyWireGuard = true;
  WriteConfig();
  Daemon({{"SetLegacyWireGuard", {{"Success", true}}}});
  // The show form and the change form fail alike on this platform.
  for (const auto& words : std::vector<std::vector<std::string>>{{"legacyfirewall"}, {"legacyfirewall", "on"}}) {
    auto r = RouteCommand(parts, words, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "legacy firewall only available on Kestrova");
  }
  ASSERT_TRUE(RouteCommand(parts, {"legacywireguard"}, true));
  EXPECT_EQ(Take(), "Legacy WireGuard: enabled\n");
  auto r = RouteCommand(parts, {"legacywireguard", "ON"}, true);  // compared as typed
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "'legacywireguard' requires [true|false|on|off|enable|disable]");
  // Neither the show form nor the refused words reached the daemon. This has to stand before
  // `disable`, which does make a call.
  EXPECT_EQ(Calls(), 0u);
  ASSERT_TRUE(RouteCommand(parts, {"legacywireguard", "disable"}, true));
  EXPECT_EQ(Take(), "Legacy WireGuard disabled\n");
  // Unlike SetGateway, this method receives the word as typed, not a boolean.
  EXPECT_EQ(*Arg("SetLegacyWireGuard", "Enable")->AsString(), "disable");
}

TEST_F(SettingsTest, MTU) {
  // 9000 lies outside 1280 to 1420, and the show form prints 1280 in its place.
  cfg.Wireguard.MTU = 9000;
  WriteConfig();
  auto down = RouteCommand(parts, {"mtu"}, true);  // no daemon: what the file says, then exit 1
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text(), AgentNotRunningText(parts));
  EXPECT_EQ(Take(), "Tunnel MTU: 1280 (config)\nInterface: unknown (daemon not running)\n");

  Daemon({{"GetTunnelMTU", {{"Interface", "pwg0"}, {"Live", int64_t{1380}}}},
          {"SetTunnelMTU", {{"Configured", int64_t{0}}, {"Applied", true}, {"Interface", "pwg0"}}}});
  ASSERT_TRUE(RouteCommand(parts, {"mtu"}, true));
  EXPECT_EQ(Take(), "Tunnel MTU: 1280 (config)\nInterface pwg0: 1380\n");
  auto r = RouteCommand(parts, {"mtu", "1500"}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "mtu must be 1280 to 1420, or 'default'");
  // 1500 is refused before any call, so no argument was recorded.
  EXPECT_EQ(Arg("SetTunnelMTU", "MTU"), nullptr);
  ASSERT_TRUE(RouteCommand(parts, {"mtu", " default "}, true));
  // Configured 0 in the reply stands for the default, which prints as 1280.
  EXPECT_EQ(Take(), "Tunnel MTU: 1280 (default)\nApplied to pwg0\n");
  EXPECT_EQ(*Arg("SetTunnelMTU", "MTU")->AsString(), "default");
}

TEST_F(SettingsTest, Ports) {
  // Port 22 replaces a built-in row, 7000 adds a new one, and 0 is not a usable port.
  cfg.PortDefs = {{.Port = 22, .Proto = "ssh", .Label = "Shell"},
                  {.Port = 7000, .Proto = "http", .Label = "Grafana"},
                  {.Port = 0, .Proto = "http", .Label = "bad"}};
  WriteConfig();
  ASSERT_TRUE(RouteCommand(parts, {"ports"}, true));
  std::string text = Take();
  EXPECT_TRUE(text.starts_with("  Port  Proto   Label             Source\n")) << text;
  EXPECT_THAT(text, HasSubstr("\n    21  ftp     FTP               base\n"));
  EXPECT_THAT(text, HasSubstr("\n    22  ssh     Shell             account (override)\n"));
  EXPECT_THAT(text, HasSubstr("\n  7000  http    Grafana           account\n"));
  // The 3 equals the number of entries in PortDefs, with the port 0 entry included.
  EXPECT_THAT(text, HasSubstr("\n24 definitions, 3 from the account.\n"));
  EXPECT_THAT(text, HasSubstr("Manage account rows: https://app.palvenor.net/account/service-ports\n"));
  auto r = RouteCommand(parts, {"ports", "list"}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unknown argument \"list\"; try: palvenor ports help");
  ASSERT_TRUE(RouteCommand(parts, {"ports", "help"}, true));
  EXPECT_TRUE(Take().starts_with("Usage: palvenor ports\n\nShow the service ports"));
}

TEST_F(SettingsTest, SettingsMasksSecrets) {
  auto r = RouteCommand(parts, {"settings"}, true);  // no file yet
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("no such file or directory"));

  WriteConfig();
  ASSERT_TRUE(RouteCommand(parts, {"settings"}, true));
  std::string text = Take();
  EXPECT_THAT(text, Not(HasSubstr(cfg.Wireguard.PrivateKey)));
  EXPECT_THAT(text, Not(HasSubstr("account-token-secret")));
  EXPECT_THAT(text, Not(HasSubstr("hook-key-1")));
  EXPECT_THAT(text, HasSubstr("\"PrivateKey\": \"********\""));
  EXPECT_THAT(text, HasSubstr("\"AuthToken\": \"********\""));
  EXPECT_THAT(text, HasSubstr("\"APIKey\": \"********\""));
  EXPECT_THAT(text, HasSubstr("\"APIKey\": \"\""));  // nothing to hide stays empty
  // Everything else is the file as stored.
  auto masked = models::Config(cfg);
  // Masking the copy by hand and comparing whole texts proves that no other field, nor the layout,
  // changes.
  masked.Wireguard.PrivateKey = "********";
  masked.AuthToken = "********";
  (*masked.Alerts.Webhooks)[0].APIKey = "********";
  EXPECT_EQ(text, models::EncodeConfigFile(masked));

  // An array and a cut-off object both give an error instead of text, so input that cannot be
  // masked is not printed.
  EXPECT_FALSE(MaskedConfigText("[1,2]"));
  EXPECT_FALSE(MaskedConfigText("{\"AuthToken\": \"x\""));
}

TEST_F(SettingsTest, FirewallExplains) {
  for (const char* word : {"firewall", "fw"}) {
    auto r = RouteCommand(parts, {word}, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "firewall command is only available on Windows (use 'nft list ruleset' or 'iptables -L' on Linux)");
  }
}

}  // namespace
}  // namespace palvenor::handlers
