/*
 * Runs the tunnel lifecycle against a scripted command runner, so detection, link setup,
 * addressing, start and stop are checked by the exact `ip` command lines they issue, the log lines
 * they write and the callbacks they trigger. The fixture swaps in process-wide hooks (runner, log
 * sink, device control) and takes them out again after each test. A test first scripts the answers
 * of certain commands, then hands over a config with WithConfig, calls the function and compares
 * what was recorded. The last test works without the fixture and probes a real unix socket in a
 * temporary directory.
 */
#include "intern/wireguard/lifecycle.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/system/runner.h"
#include "intern/testutil/testutil.h"
#include "intern/wireguard/control.h"

namespace palvenor::wireguard {
namespace {

// A device that answers or not.
class FakeControl final : public Client {
 public:
  // The flag is fixed for the object's life: with false each read fails as if the interface were
  // absent, with true any name is answered by a device that has no peers. Writes are accepted and
  // dropped, so a test can't observe them here.
  explicit FakeControl(bool exists) : exists_(exists) {}
  Result<Device> GetDevice(std::string_view name) override {
    ++reads;
    if (!exists_) return Fail("no such device");
    return Device{.name = std::string(name)};
  }
  Status ConfigureDevice(std::string_view, const DeviceConfig&) override { return {}; }
  int reads = 0;

 private:
  bool exists_;
};

class LifecycleTest : public ::testing::Test {
 protected:
  // The runner has to be in place before the test body calls anything, since the functions under
  // test reach it through the process-wide SetRunner and would otherwise run real `ip` commands.
  void SetUp() override {
    runner_ = std::make_shared<system::RecordingRunner>();
    system::SetRunner(runner_);
    logging::UpdateSettings("trace", {"wireguard"});
    logging::SetSink([this](std::string_view line) { lines_.emplace_back(line); });
    // The chosen implementation lives outside the fixture and TearDown leaves it alone. Without
    // this line the "wireguard-go" set by one test would still be in force in the next one.
    SetImplementation("");
  }
  void TearDown() override {
    system::SetRunner(nullptr);
    SetControl(nullptr);
    // The sink captured `this`; left installed, it would append to lines_ of a destroyed fixture
    // on the next log line.
    logging::SetSink(nullptr);
  }

  void InstallGo() { testutil::WriteFile(go_, "#!/bin/sh\n"); }
  // The configuration the functions under test get, and a lifecycle that
  // records what it does to the rest of the agent.
  void WithConfig(models::Config cfg) {
    cfg_ = cfg;
    lifecycle_ = Lifecycle(Deps{.config_copy = [cfg] { return cfg; },
                                .save_config = [this] { ++saves_; return Status{}; },
                                .set_tunnel_state = [this](std::string_view s) { states_.emplace_back(s); },
                                .mark_peer_wg_down = [this](const std::string& id) { marked_.push_back(id); },
                                .userspace = userspace_});
  }
  // Makes commands starting with prefix exit with status 1.
  void Fails(std::vector<std::string> prefix, std::string err = "") {
    runner_->On(std::move(prefix), [err](const system::Command&) -> Result<system::CommandResult> {
      system::CommandResult r;
      r.exit_code = 1;
      r.err = err;
      return r;
    });
  }
  // Searches everything logged since SetUp. Clearing the runner doesn't clear lines_, so in a test
  // with two steps a match may stem from the first.
  bool Logged(std::string_view part) const {
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  // Compares the whole command text, so argument order counts: "ip link set up dev pwg0" and "ip
  // link set dev pwg0 up" are different commands here.
  bool Ran(std::string_view text) const {
    auto calls = runner_->call_texts();
    return std::find(calls.begin(), calls.end(), text) != calls.end();
  }

  // Declaration order matters from here on: go_ is built from dir_, and userspace_ from both, and
  // members are initialized in the order they are declared.
  testutil::TempDir dir_;
  models::Config cfg_;
  Lifecycle lifecycle_{Deps{}};
  const std::string go_ = dir_.file("wireguard-go");
  // The userspace program as the functions under test look for it.
  UserspaceProgram userspace_{.candidates = {dir_.file("missing-wireguard-go"), go_}};
  std::shared_ptr<system::RecordingRunner> runner_;
  std::vector<std::string> lines_;
  std::vector<std::string> states_;
  std::vector<std::string> marked_;
  int saves_ = 0;
};

// Only the second candidate path exists, so the program is found after the first one misses. The
// empty call list shows that the switch decides without trying a kernel link.
TEST_F(LifecycleTest, LegacySwitchWithProgramSkipsProbe) {
  InstallGo();
  models::Config cfg;
  cfg.LegacyWireGuard = true;
  WithConfig(cfg);
  auto impl = GetWgImplementation(cfg_, userspace_);
  ASSERT_TRUE(impl);
  EXPECT_EQ(*impl, "wireguard-go");
  EXPECT_TRUE(runner_->calls().empty());
  EXPECT_TRUE(Logged("LegacyWireGuard enabled - using wireguard-go"));
  EXPECT_TRUE(Logged("using " + go_));
}

TEST_F(LifecycleTest, LegacySwitchWithoutProgramFallsBack) {
  models::Config cfg;
  cfg.LegacyWireGuard = true;
  WithConfig(cfg);
  // A failing show means the name "test" is free for the probe. The add has no scripted answer and
  // succeeds, which is what makes the result "kernel"; the probe link must then be deleted again.
  Fails({"ip", "link", "show"});  // no link "test"
  auto impl = GetWgImplementation(cfg_, userspace_);
  ASSERT_TRUE(impl);
  EXPECT_EQ(*impl, "kernel");
  EXPECT_TRUE(Logged("LegacyWireGuard enabled but "));
  EXPECT_TRUE(Logged("missing-wireguard-go"));
  EXPECT_TRUE(Ran("ip link add dev test type wireguard"));
  EXPECT_TRUE(Ran("ip link del dev test"));
}

// The rows fix the order of preference. The kernel wins even when the program is installed, and
// the program counts only if it also answers --version: in "version fails" the link add exits 1,
// go_ exists but exits 1 as well, so the result is the "not installed" error.
TEST_F(LifecycleTest, DetectionTable) {
  struct Case {
    std::string name;
    bool kernel_add_ok;
    bool go_installed;
    int version_exit;
    std::string want;  // "" = not installed
  };
  for (const auto& c : std::vector<Case>{
           {"kernel", true, true, 0, "kernel"},
           {"userspace", false, true, 0, "wireguard-go"},
           {"version fails", false, true, 1, ""},
           {"nothing", false, false, 0, ""},
       }) {
    SCOPED_TRACE(c.name);
    runner_->clear();
    // dir_ lasts for the whole test, so a program file written for one row would still be there in
    // the next.
    std::filesystem::remove(go_);
    if (c.go_installed) InstallGo();
    WithConfig({});
    // A new runner starts without the failures scripted for the previous row, such as the failing
    // `ip link add` of "userspace".
    runner_ = std::make_shared<system::RecordingRunner>();
    system::SetRunner(runner_);
    Fails({"ip", "link", "show"});
    if (!c.kernel_add_ok) Fails({"ip", "link", "add"}, "Error: Unknown device type.\n");
    if (c.version_exit != 0) Fails({go_, "--version"});
    auto impl = GetWgImplementation(cfg_, userspace_);
    if (c.want.empty()) {
      ASSERT_FALSE(impl);
      EXPECT_EQ(impl.error().text(), "WireGuard is not installed");
    } else {
      ASSERT_TRUE(impl) << impl.error().text();
      EXPECT_EQ(*impl, c.want);
    }
    // The probe link is removed exactly when it was created; after a failed add there is nothing
    // to delete.
    EXPECT_EQ(Ran("ip link del dev test"), c.kernel_add_ok);
  }
}

TEST_F(LifecycleTest, ExistingTestLinkIsNeverTouched) {
  WithConfig({});
  // "test" exists; "pvprobe0" does not.
  Fails({"ip", "link", "show", "pvprobe0"});
  auto impl = GetWgImplementation(cfg_, userspace_);
  ASSERT_TRUE(impl);
  EXPECT_EQ(*impl, "kernel");
  for (const auto& call : runner_->call_texts()) {
    if (call.starts_with("ip link show")) continue;
    // The leading space limits the match to an argument that starts with "test". Show commands are
    // skipped above because asking about the link is allowed, while changing it is not.
    EXPECT_EQ(call.find(" test"), std::string::npos) << call;
  }
  EXPECT_TRUE(Ran("ip link add dev pvprobe0 type wireguard"));
  EXPECT_TRUE(Ran("ip link del dev pvprobe0"));
}

// The name must match in full: for "pwg0" the second word "pwg0:" counts and "pwg01:" doesn't,
// though it starts the same. Empty output means no interface even when the command exits 0.
TEST_F(LifecycleTest, InterfaceAvailableReadsSecondWord) {
  struct Case {
    std::string out;
    int exit;
    bool want;
  };
  for (const auto& c : std::vector<Case>{
           {"", 0, false},
           {"7: pwg0: <POINTOPOINT,NOARP,UP,LOWER_UP> mtu 1280 qdisc noqueue state UNKNOWN\\    link/none \n", 0, true},
           {"7: pwg01: <POINTOPOINT> mtu 1280\n", 0, false},
           {"Device \"pwg0\" does not exist.\n", 1, false},
       }) {
    // The rows script the same prefix again and again, so the table relies on the latest answer
    // replacing the earlier one.
    runner_->OnOutput({"ip", "-o", "link", "show"}, c.out, c.exit);
    EXPECT_EQ(WgInterfaceAvailable("pwg0"), c.want) << c.out;
  }
  // Drops the calls made by the table, so that the check below covers "-x" alone: a name that
  // looks like an option is refused before a command is run.
  runner_->clear();
  EXPECT_FALSE(WgInterfaceAvailable("-x"));
  EXPECT_TRUE(runner_->calls().empty());
}

TEST_F(LifecycleTest, UpOnExistingLinkSetsMtuAndUp) {
  models::Config cfg;
  cfg.Wireguard.MTU = 1500;  // outside 1280..1420
  WithConfig(cfg);
  runner_->OnOutput({"ip", "-o", "link", "show"}, "7: pwg0: <POINTOPOINT> mtu 1420\n");
  WgInterfaceUp("pwg0", cfg_, userspace_);
  // The full list is compared, so this also proves that no `ip link add` is issued for a link that
  // exists. The configured 1500 is out of range and 1280 is used in its place, which is why the
  // log must lack the "(config)" mark.
  EXPECT_EQ(runner_->call_texts(), (std::vector<std::string>{"ip -o link show dev pwg0",
                                                             "ip link set dev pwg0 mtu 1280",
                                                             "ip link set up dev pwg0"}));
  EXPECT_TRUE(Logged("interface - pwg0 already exists"));
  EXPECT_TRUE(Logged("wireguard - tunnel MTU 1280\n") || Logged("wireguard - tunnel MTU 1280"));
  EXPECT_FALSE(Logged("(config)"));
}

TEST_F(LifecycleTest, UpCreatesWithTheChosenImplementation) {
  models::Config cfg;
  cfg.Wireguard.MTU = 1400;
  WithConfig(cfg);
  Fails({"ip", "link", "add"}, "Error: Unknown device type.\n");
  // This prefix matches "ip link set dev pwg0 mtu 1400" but not "ip link set up dev pwg0". The
  // last command therefore still works, and the test can show that it is tried after both the add
  // and the MTU change have failed.
  Fails({"ip", "link", "set", "dev"}, "Error: mtu too big\n");
  WgInterfaceUp("pwg0", cfg_, userspace_);
  EXPECT_TRUE(Ran("ip link add dev pwg0 type wireguard"));
  EXPECT_TRUE(Logged("ip link add pwg0 failed: exit status 1 (Error: Unknown device type.)"));
  EXPECT_TRUE(Logged("ip link set mtu 1400 pwg0 failed: exit status 1 (Error: mtu too big)"));
  EXPECT_TRUE(Logged("tunnel MTU 1400 (config)"));
  EXPECT_TRUE(Ran("ip link set up dev pwg0"));

  // Forgets the kernel `ip link add` of the first half, which would break the negative check at
  // the end.
  runner_->clear();
  InstallGo();
  SetImplementation("wireguard-go");
  std::vector<std::string> started;
  // Replaces the launch of the program: it receives the path found among the candidates and the
  // interface name, and no process is started.
  userspace_.start = [&](const std::string& program, std::string_view iface) {
    started.push_back(program + " " + std::string(iface));
    return Status{};
  };
  WgInterfaceUp("pwg0", cfg_, userspace_);
  EXPECT_EQ(started, std::vector<std::string>{go_ + " pwg0"});
  EXPECT_FALSE(Ran("ip link add dev pwg0 type wireguard"));
  EXPECT_TRUE(Logged("interface - pwg0 added (userspace)"));
}

TEST_F(LifecycleTest, SetInterfaceMTUError) {
  Fails({"ip", "link", "set"}, "Error: argument \"x\" is wrong\n");
  auto st = SetInterfaceMTU("pwg0", 1280);
  ASSERT_FALSE(st);
  // The stderr text is put in brackets after the exit status, with its trailing newline removed.
  EXPECT_EQ(st.error().text(), "exit status 1 (Error: argument \"x\" is wrong)");
  EXPECT_FALSE(SetInterfaceMTU("bad name", 1280));
}

TEST_F(LifecycleTest, CheckAddressRefusesBadSecureIP) {
  paths::SetWgInterfaceName("pvnone0");  // no such link on the host
  for (const std::string ip : {"", "default", "0/0", "-x", "fd00::1", "host.example", "0.0.0.0"}) {
    models::Config cfg;
    cfg.Wireguard.SecureIP = ip;
    auto st = WGCheckAddress(cfg);
    ASSERT_FALSE(st) << ip;
    if (ip.empty()) {
      EXPECT_EQ(st.error().text(), "WGCheckAddress: SecureIP is empty in config - cannot set interface address");
    }
  }
  // Each bad address was refused before a command was built, so none of these strings reached `ip`
  // as an argument.
  EXPECT_TRUE(runner_->calls().empty());
  models::Config cfg;
  cfg.Wireguard.SecureIP = "10.8.0.5";
  Fails({"ip", "-4", "addr", "add"}, "Cannot find device \"pvnone0\"\n");
  auto st = WGCheckAddress(cfg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "could not set IP of pvnone0");
  EXPECT_EQ(runner_->call_texts(), std::vector<std::string>{"ip -4 addr add dev pvnone0 10.8.0.5"});
}

TEST_F(LifecycleTest, StartOnRunningDeviceRunsNoLinkCommand) {
  // The interface name is process-wide and TearDown doesn't restore it, so a test whose expected
  // commands contain the name sets it first.
  paths::SetWgInterfaceName("pvnone0");
  auto control = std::make_shared<FakeControl>(true);
  SetControl(control);
  models::Config cfg;
  cfg.Wireguard.SecureIP = "10.8.0.5";
  WithConfig(cfg);
  lifecycle_.WireguardTunnelStart();
  // The control answers for the device, so start must leave the link alone, yet it still adds the
  // address and goes through both state labels.
  for (const auto& call : runner_->call_texts()) EXPECT_FALSE(call.starts_with("ip link")) << call;
  EXPECT_TRUE(Ran("ip -4 addr add dev pvnone0 10.8.0.5"));
  EXPECT_EQ(states_, (std::vector<std::string>{"Starting", "Running"}));
}

TEST_F(LifecycleTest, StopWithoutDeviceChangesNothing) {
  SetControl(std::make_shared<FakeControl>(false));
  models::Config cfg;
  // With a peer in the config, the empty marked_ below is due to the absent device and not to an
  // empty list.
  cfg.Wireguard.Peers = std::vector<models::Peer>{models::Peer{.NodeID = "n1"}};
  WithConfig(cfg);
  lifecycle_.WireguardTunnelStop();
  EXPECT_TRUE(runner_->calls().empty());
  EXPECT_TRUE(states_.empty());
  EXPECT_TRUE(marked_.empty());
  EXPECT_EQ(saves_, 0);
  EXPECT_EQ(GetTunnelStatus(), "Stopped");
}

TEST_F(LifecycleTest, StopMarksPeersSavesAndDeletes) {
  paths::SetWgInterfaceName("pwg0");
  SetControl(std::make_shared<FakeControl>(true));
  models::Config cfg;
  cfg.Wireguard.Peers = std::vector<models::Peer>{models::Peer{.NodeID = "n1"}, models::Peer{.NodeID = "n2"}};
  cfg.Wireguard.Servers = std::vector<models::Peer>{models::Peer{.NodeID = "hub"}};
  WithConfig(cfg);
  runner_->OnOutput({"ip", "-o", "link", "show"}, "7: pwg0: <POINTOPOINT> mtu 1280\n");
  lifecycle_.WireguardTunnelStop();
  // "hub" is listed under Servers and is not marked; only the entries of Peers are, in their
  // order, followed by a single save.
  EXPECT_EQ(marked_, (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(saves_, 1);
  EXPECT_TRUE(Ran("ip link delete dev pwg0"));
  // The fake device still answers, so the label stays the device's truth.
  EXPECT_EQ(states_, (std::vector<std::string>{"Stopping", "Running"}));
}

// The tunnel's state is asked without reading the device: a userspace
// device answers while its control socket takes a connection, and a socket
// file left behind does not count.
TEST(ControlTest, DeviceAnswersWithoutReadingTheDevice) {
  testutil::TempDir dir;
  paths::SetPathsRoot(dir.path());
  const std::string run = paths::GetPaths().WireguardRunDir;
  std::filesystem::create_directories(run);
  Control control;
  EXPECT_FALSE(control.DeviceAnswers("pvtest0")) << "no socket, no such kernel device";

  const std::string path = run + "/pvtest0.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Leaves room for the terminating zero that the copy below includes.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  // Nobody accepts on fd. The connection completes in the listen backlog, which is enough for the
  // device to count as answering.
  EXPECT_TRUE(control.DeviceAnswers("pvtest0"));
  ::close(fd);  // the file stays, nobody listens
  EXPECT_FALSE(control.DeviceAnswers("pvtest0"));
  // The paths root is process-wide; left as it is, later tests would resolve their paths under
  // this test's directory.
  paths::SetPathsRoot("");
}

}  // namespace
}  // namespace palvenor::wireguard
