/*
 * Runs the `doctor` command through RouteCommand against probes built from plain fields, and
 * checks the report it prints. A test writes a config, sets fields, calls Doctor() and looks at
 * the text; probe lambdas read their fields when called, so a field changed between two runs
 * counts for the next one. AHealthyHost pins the whole report, while the other tests look for the
 * rows, actions and warnings that one change brings or takes away. Fields keep their values
 * through a test, so a test with several faults has to put one back before trying the next.
 */
#include "cmd/palvenor/handlers/doctor_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/palvenor/handlers/commands.h"
#include "cmd/palvenor/handlers/parts.h"
#include "cmd/palvenor/handlers/screen_commands.h"
#include "cmd/palvenor/handlers/service_commands.h"
#include "cmd/palvenor/screens/test_support.h"

namespace palvenor::handlers {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A host where everything is in order, with stand-in tool outputs; each
// test spoils what it looks at.
class DoctorTest : public ::testing::Test, public screens::testing::ScreenFixture {
 protected:
  // The command line's parts, with this test's stand-ins.
  CommandParts parts;
  // The lambdas may capture `this` although p and the fields are declared further down: the
  // constructor's body runs after all members have been built.
  DoctorTest() {
    InstallServiceCommands();
    // Builds the environment when the command asks for it, so a test can still change node_type
    // between construction and Doctor().
    parts.screen_env = [this] {
      auto env = MakeEnv();
      env.build.node_type = node_type;
      return env;
    };
    // The keys are whole command lines with one space between words, the form in which p.tool
    // looks them up.
    tools = {{"lsmod", "wireguard 98304 0\n"}, {"wg --version", "wireguard-tools v1.0.20210914 - https://x\n"},
             {"uname -r", "6.1.0-18-amd64\n"}, {"nmap --version", "Nmap version 7.93 ( https://nmap.org )\n"}};
    p.wireguard_kernel = [this] { return wg_kernel; };
    p.wireguard_tools = [] { return true; };
    p.nftables = [this] { return nft; };
    p.nmap = [] { return true; };
    p.tegra = [] { return doctor::TegraVerdict{}; };
    // Notes the port before it may fail, so seen_port is set on both outcomes and stays -1 if the
    // probe is not asked. An empty inbound_error means success, and success with no blocks gives
    // the row "OK".
    p.inbound = [this](int port, std::string_view) -> Result<std::vector<doctor::InputBlock>> {
      seen_port = port;
      if (!inbound_error.empty()) return Fail(inbound_error);
      return inbound;
    };
    p.forward = [this](std::string_view) -> Result<std::vector<doctor::ForwardBlock>> { return forward; };
    p.firewalld = [this](int, std::string_view) -> Result<doctor::FirewalldCheck> { return firewalld; };
    p.loopback = [] { return true; };
    p.ipv6 = [this](const models::Config&) { return ipv6; };
    // Joins the words to find the output: {"uname", "-r"} looks up "uname -r". A command that is
    // not in the map gives nullopt, which is how a test takes a tool away.
    p.tool = [this](const std::vector<std::string>& argv) -> std::optional<std::string> {
      std::string key;
      for (const auto& a : argv) key += (key.empty() ? "" : " ") + a;
      auto it = tools.find(key);
      if (it == tools.end()) return std::nullopt;
      return it->second;
    };
    // `&&` binds tighter than `?:`, so this reads: for "wg" give wg_tools, for "ufw" give ufw, and
    // for any other name false.
    p.on_path = [this](const std::string& name) { return name == "wg" ? wg_tools : name == "ufw" && ufw; };
    // Forwarding is off in all tests. That is fine for a Client ("disabled - not needed") and
    // critical for a Kestrova, so the same value serves both.
    p.ip_forward = [] { return std::optional<std::string>("0\n"); };
    p.live_mtu = [this] { return live_mtu; };
    p.open_files_limit = [this] { return std::optional<long>(nofile); };
    p.is_root = [this] { return root; };
    parts.doctor = p;
  }
  // Starts from a fresh models::Config, so a relay set by an earlier call does not carry over. An
  // mtu of 0 stands for "not configured" and leads to the default of 1280.
  void Config(int64_t mtu, bool relay = false) {
    models::Config cfg;
    cfg.Wireguard.MTU = mtu;
    if (relay) {
      // Self has to hold a value before `->` may reach RelayHost.
      cfg.Wireguard.Self = models::Self{};
      cfg.Wireguard.Self->RelayHost = true;
    }
    testutil::WriteFile(dir.path() + "/etc/palvenor/config.json", models::EncodeConfigFile(cfg));
  }
  std::string Doctor() {
    // parts holds a copy of the probes, so p is copied again here; a probe that a test replaced in
    // p would not reach the command otherwise.
    parts.doctor = p;
    EXPECT_TRUE(RouteCommand(parts, {"doctor"}, false));
    return Take();
  }

  DoctorProbes p;
  std::string node_type = "Client";
  std::map<std::string, std::string> tools;
  bool wg_kernel = true, wg_tools = true, nft = true, ufw = false, root = false;
  // 1280 is also the default the report expects, so there is no MTU mismatch unless a test makes
  // one.
  int live_mtu = 1280, seen_port = -1;
  long nofile = 4096;
  std::string inbound_error;
  std::vector<doctor::InputBlock> inbound;
  std::vector<doctor::ForwardBlock> forward;
  // With this default check the report has no firewalld row at all, as the full text in
  // AHealthyHost shows.
  Result<doctor::FirewalldCheck> firewalld = doctor::FirewalldCheck{};
  // Three lists of domains: those with IPv6, those found not blocked, and those that cannot be
  // confirmed. All empty gives the "n/a" row.
  routes::IPv6Status ipv6;
};

// The one test that compares the complete text, so it also fixes the order of the rows, the
// alignment of the labels and the absence of extra rows such as nmap or firewalld on a Client.
TEST_F(DoctorTest, AHealthyHost) {
  Config(0);
  EXPECT_EQ(Doctor(),
            "Palvenor Client v1.3.3  b261003.1043" + std::string(9 + 8, ' ') + "System Prerequisites Doctor\n"
            "\n"
            "           WireGuard: OK (kernel module)\n"
            "     WireGuard tools: OK (v1.0.20210914)\n"
            "     IPv4 forwarding: OK (disabled - not needed)\n"
            "            Firewall: OK (nftables)\n"
            "       Loopback path: OK\n"
            "    Route IPv6 block: n/a (no routed domain has IPv6)\n"
            "          Tunnel MTU: 1280 (default)\n"
            "    Inbound firewall: OK\n"
            "\n"
            "All required dependencies installed!\n"
            "\n");
  EXPECT_EQ(seen_port, 0);  // no daemon: port 0
}

TEST_F(DoctorTest, MissingPiecesGiveActions) {
  Config(0);
  wg_kernel = wg_tools = nft = false;
  // 5.10 is newer than 5.6 only if the minor numbers are compared as numbers; as text, "10" sorts
  // before "6" and a DKMS note would turn up.
  tools["uname -r"] = "5.10.0-28-amd64";
  std::string text = Doctor();
  EXPECT_THAT(text, HasSubstr("           WireGuard: MISSING\n     WireGuard tools: MISSING\n"));
  // The match is case-sensitive, so it is about the row "Firewall:" and would not be tripped by
  // "Inbound firewall:".
  EXPECT_THAT(text, Not(HasSubstr("Firewall")));
  // The blank line after the second item proves that the list ends there, with no third action.
  EXPECT_THAT(text, HasSubstr("Required Actions:\n"
                              "  - Install WireGuard: sudo apt-get install wireguard\n"
                              "  - Install tools: sudo apt-get install wireguard-tools\n\n"));
  EXPECT_THAT(text, Not(HasSubstr("Warnings:")));
}

// The same probe failure reads differently by user: without root it is expected and only suggests
// sudo, with root it shows the error and becomes a warning.
TEST_F(DoctorTest, FirewallRowsWithoutAndWithRoot) {
  Config(0);
  inbound_error = "nft -j list ruleset: exit status 1";
  std::string user = Doctor();
  EXPECT_THAT(user, HasSubstr("    Inbound firewall: not checked (run: sudo palvenor doctor)\n"));
  EXPECT_THAT(user, HasSubstr("All required dependencies installed!\n"));
  EXPECT_THAT(user, Not(HasSubstr("Warnings:")));

  root = true;
  std::string admin = Doctor();
  EXPECT_THAT(admin, HasSubstr("    Inbound firewall: not checked (nft -j list ruleset: exit status 1)\n"));
  EXPECT_THAT(admin, HasSubstr("Warnings:\n  - Inbound firewall not checked - nft could not list the ruleset\n"));

  // Two ufw chains: two rows, one action; an nft chain: its own action.
  inbound_error.clear();
  // The first two entries set the last flag and are reported as "(ufw)"; the third is a plain nft
  // chain and gets advice of its own.
  inbound = {{"inet", "ufw", "ufw-before-input", false, false, true},
             {"ip", "ufw", "ufw-user-input", false, false, true},
             {"inet", "filter", "input", false, true, false}};
  std::string blocked = Doctor();
  EXPECT_THAT(blocked, HasSubstr("    Inbound firewall: BLOCKED (inet ufw ufw-before-input (ufw): policy drop, no accept "
                                 "for udp port or wg interface)\n"
                                 "    Inbound firewall: BLOCKED (ip ufw ufw-user-input (ufw)"));
  EXPECT_THAT(blocked, HasSubstr("  - ufw drops inbound mesh traffic (ufw manages these chains; rules added with nft\n"
                                 "    are lost on its next reload). Allow it through ufw:\n"
                                 "      sudo ufw allow 0/udp\n"
                                 "      sudo ufw allow in on pwg0\n"
                                 "  - inet filter input drops inbound mesh traffic."));
  // First and last position agree, so the ufw advice appears once although two ufw chains block.
  EXPECT_EQ(blocked.find("ufw drops inbound"), blocked.rfind("ufw drops inbound"));
}

// The forward chain blocks in both runs; what differs is the config. A plain client gets no
// forward row, a relay host gets the row and the Docker advice.
TEST_F(DoctorTest, ForwardRowsOnlyWhereTheNodeForwards) {
  Config(0);
  forward = {{"ip", "filter", "FORWARD", false, false, true, false, false}};
  EXPECT_THAT(Doctor(), Not(HasSubstr("Forward firewall")));
  Config(0, true);
  std::string text = Doctor();
  EXPECT_THAT(text, HasSubstr("    Forward firewall: BLOCKED (ip filter FORWARD (Docker)"));
  EXPECT_THAT(text, HasSubstr("  - ip filter FORWARD drops forwarded mesh traffic: Virtual Devices and routes through "
                              "this node do not answer.\n"
                              "    Docker sets FORWARD to drop; DOCKER-USER is the chain it leaves for your rules:\n"
                              "      sudo iptables -I DOCKER-USER -i pwg0 -j ACCEPT\n"));
}

// Covers how the configured and the live MTU combine. A warning is due when the interface is up
// and its MTU differs from the wanted one, and the command it suggests names the configured value
// or "default".
TEST_F(DoctorTest, TunnelMTURow) {
  struct Case {
    int64_t configured;
    int live;
    std::string row, warning;
  };
  // The 9000 case shows that the configured number is not always the wanted one: it comes out as
  // 1280, which equals the live value, so there is no warning. A live value of 0 means the
  // interface is not up, which is no mismatch.
  const std::vector<Case> cases = {
      {0, 1280, "1280 (default)", ""},
      {1400, 1420, "1420 on pwg0, config asks 1400 (config)",
       "Tunnel MTU on pwg0 is 1420, config asks for 1400 - restart the tunnel or run: palvenor mtu 1400"},
      {9000, 1280, "1280 (config)", ""},
      {0, 0, "1280 (default), interface not up", ""},
      {0, 1420, "1420 on pwg0, config asks 1280 (default)",
       "Tunnel MTU on pwg0 is 1420, config asks for 1280 - restart the tunnel or run: palvenor mtu default"},
  };
  for (const auto& c : cases) {
    Config(c.configured);
    live_mtu = c.live;
    std::string text = Doctor();
    EXPECT_THAT(text, HasSubstr("          Tunnel MTU: " + c.row + "\n"));
    if (c.warning.empty()) {
      EXPECT_THAT(text, Not(HasSubstr("Warnings:")));
    } else {
      EXPECT_THAT(text, HasSubstr("Warnings:\n  - " + c.warning + "\n"));
    }
  }
}

TEST_F(DoctorTest, KernelReleasesAndLimits) {
  Config(0);
  // Both lie between 4.14, which gives no note in the loop below, and 5.6, which does not need the
  // module.
  for (std::string release : {"4.19.0-25-amd64", "5.4.0"}) {
    tools["uname -r"] = release;
    EXPECT_THAT(Doctor(), HasSubstr("  - Kernel requires WireGuard DKMS module\n")) << release;
  }
  // "5" has no minor part; such a release must pass without a note rather than be read as 5.0.
  for (std::string release : {"4.14.0", "5.6.0", "6.1.0", "5"}) {
    tools["uname -r"] = release;
    EXPECT_THAT(Doctor(), Not(HasSubstr("DKMS"))) << release;
  }
  nofile = 512;
  EXPECT_THAT(Doctor(), HasSubstr("  - File descriptors too low (512) - increase with: ulimit -n 4096\n"));
}

// One run per state. Each block clears what it set before the next begins, since a leftover
// firewalld block would also suppress the inbound row.
TEST_F(DoctorTest, FirewalldIPv6AndUfw) {
  Config(0);
  firewalld = doctor::FirewalldCheck{true, {"trusted", "public", true, true}};
  EXPECT_THAT(Doctor(), HasSubstr("           firewalld: OK (tunnel in zone trusted)\n"));
  // The first zone is the one the tunnel is in. With "trusted" the row is OK; with "public" it is
  // BLOCKED and the advice moves the interface to trusted.
  firewalld = doctor::FirewalldCheck{true, {"public", "public", false, false}};
  std::string text = Doctor();
  EXPECT_THAT(text, Not(HasSubstr("Inbound firewall")));  // firewalld's row says it
  EXPECT_THAT(text, HasSubstr("           firewalld: BLOCKED (firewalld: the wg interface is in zone public, not trusted"));
  EXPECT_THAT(text, HasSubstr("      sudo firewall-cmd --permanent --zone=trusted --change-interface=pwg0\n"
                              "      sudo firewall-cmd --zone=trusted --change-interface=pwg0\n"));
  EXPECT_THAT(text, Not(HasSubstr("--add-port")));  // port 0
  firewalld = doctor::FirewalldCheck{};

  // b.example is in the second list, so it alone is named, although a.example has IPv6 too.
  ipv6 = {{"a.example", "b.example"}, {"b.example"}, {}};
  text = Doctor();
  EXPECT_THAT(text, HasSubstr("    Route IPv6 block: NOT BLOCKED for b.example\n"));
  EXPECT_THAT(text, HasSubstr("  - IPv6 to b.example is not blocked, so it can bypass the gateway - check the daemon log\n"));
  // Nothing is known to be unblocked, but one domain is unconfirmed, and that is enough to keep
  // the row from saying OK.
  ipv6 = {{"a.example", "b.example"}, {}, {"a.example"}};
  EXPECT_THAT(Doctor(), HasSubstr("    Route IPv6 block: cannot confirm (no IPv6 path to a.example)\n"));
  ipv6 = {{"a.example", "b.example"}, {}, {}};
  EXPECT_THAT(Doctor(), HasSubstr("    Route IPv6 block: OK (2 domains)\n"));
  ipv6 = {};

  // Without nft the chains cannot be listed, so an active ufw can only be warned about, not
  // judged.
  nft = false;
  ufw = true;
  tools["ufw status"] = "Status: active\n";
  EXPECT_THAT(Doctor(), HasSubstr("  - ufw is active and nft is not installed, so doctor cannot check whether it "
                                  "blocks Palvenor\n"));
}

// The edition is set before the first run because the environment is built per call. It turns
// disabled forwarding from harmless into critical and adds the nmap row.
TEST_F(DoctorTest, KestrovaRows) {
  node_type = "Kestrova";
  Config(0);
  // The second module, ip_tables, is what sets off the iptables warning; the default output lists
  // wireguard alone.
  tools["lsmod"] = "wireguard 1 0\nip_tables 2 0\n";
  std::string text = Doctor();
  EXPECT_THAT(text, HasSubstr("     IPv4 forwarding: CRITICAL (disabled)\n"));
  EXPECT_THAT(text, HasSubstr("                nmap: OK (7.93)\n"));
  EXPECT_THAT(text, HasSubstr("  - Enable IPv4 forwarding: sudo sysctl -w net.ipv4.ip_forward=1\n"));
  EXPECT_THAT(text, HasSubstr("  - iptables kernel modules detected - may interfere with port forwarding\n"));
}

}  // namespace
}  // namespace palvenor::handlers
