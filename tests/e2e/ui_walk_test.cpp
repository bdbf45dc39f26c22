// The desktop program in a real window on a node of a real mesh, worked the
// way a user works it: palvenor-ui runs on a private X server (Xvfb) with a
// private session bus inside node alpha's box, beside alpha's agent, and
// e2e-ui-driver clicks and types into its pages with real X input. One
// window start carries the whole walk: log out and in again from the login
// page, the Tunnels switch off and on, access control with a peer allowed,
// routing on (keeping the default gateway) and a route through gateway beta
// added and removed, a virtual device added and removed, a webhook saved,
// the agent's log level changed. Each step is
// checked where it lands: the agent's config.json and command answers,
// `wg show` in the node, the requests the stand-in central service saw.
// A failing step leaves a picture of the screen and the page's
// accessibility tree in the test's output.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_testing.h"

namespace palvenor::e2e {
namespace {

using Json = nlohmann::json;

constexpr const char* kDisplay = ":5";               // the box has its own /tmp, so any number is free
constexpr const char* kUiDir = "/tmp/ui";            // inside alpha's box
constexpr const char* kBus = "unix:path=/tmp/ui/bus";

// The program's window inside a node's box and the driver that works it.
class Window {
 public:
  Window(Mesh& mesh, Node& node) : mesh_(mesh), node_(node) {}
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window() {
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
      ::kill(*it, SIGTERM);
      for (int i = 0; i < 50 && ::waitpid(*it, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
      if (::waitpid(*it, nullptr, WNOHANG) == 0) {
        ::kill(*it, SIGKILL);
        ::waitpid(*it, nullptr, 0);
      }
    }
  }

  // The environment of every program of the window, given through env(1)
  // so that it wins over whatever the test's own environment holds.
  std::vector<std::string> Env(std::vector<std::string> argv) const {
    std::vector<std::string> full = {"/usr/bin/env",
                                     std::string("DISPLAY=") + kDisplay,
                                     std::string("DBUS_SESSION_BUS_ADDRESS=") + kBus,
                                     std::string("XDG_RUNTIME_DIR=") + kUiDir + "/run",
                                     std::string("HOME=") + kUiDir + "/home",
                                     "ASAN_OPTIONS=detect_leaks=0",
                                     std::string("UBSAN_OPTIONS=print_stacktrace=1:suppressions=") + kUiDir +
                                         "/ubsan.supp",
                                     "NO_AT_BRIDGE=0"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }

  Status Start() {
    for (const char* sub : {"", "/run", "/home"}) {
      std::filesystem::create_directories(node_.box->HostPath(std::string(kUiDir) + sub));
    }
    std::filesystem::permissions(node_.box->HostPath(std::string(kUiDir) + "/run"), std::filesystem::perms::owner_all);
    // WebKit's JavaScript engine is built without RTTI: when it drops the
    // last reference of a shared_ptr, the release runs the sanitized copy of
    // the standard library's code in the program, whose type check cannot
    // read that object's type and stops the program at random (a garbage
    // collection). Only that check, only in that header, is let through.
    testutil::WriteFile(node_.box->HostPath(std::string(kUiDir) + "/ubsan.supp"), "vptr_check:shared_ptr_base.h\n");
    auto spawn = [&](std::vector<std::string> argv, const std::string& log) -> Status {
      auto pid = node_.box->Spawn(Env(std::move(argv)), log);
      if (!pid) return Fail(pid.error());
      pids_.push_back(*pid);
      return {};
    };
    if (auto st = spawn({"/usr/bin/Xvfb", kDisplay, "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                        mesh_.work_dir() + "/xvfb.log");
        !st) {
      return st;
    }
    if (!Mesh::WaitFor([&] { return testutil::Exists(node_.box->HostPath("/tmp/.X11-unix/X5")); }, 10s)) {
      return Fail("Xvfb did not start: " + testutil::ReadFile(mesh_.work_dir() + "/xvfb.log"));
    }
    if (auto st = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                         std::string("--address=") + kBus},
                        mesh_.work_dir() + "/dbus.log");
        !st) {
      return st;
    }
    if (!Mesh::WaitFor([&] { return testutil::Exists(node_.box->HostPath("/tmp/ui/bus")); }, 10s)) {
      return Fail("the session bus did not start");
    }
    ui_log_ = mesh_.work_dir() + "/ui.out";
    if (auto st = spawn({PALVENOR_UI_EXE, "open"}, ui_log_); !st) return st;
    ui_pid_ = pids_.back();
    return {};
  }

  // The tray menu's "Open Palvenor": with a stored login the program starts
  // with its window hidden, and a user opens it from the tray.
  // The menu is served before the window is ready, and the start hides the
  // window once it has read the login (then it takes the level from the
  // daemon): the click follows that, and is repeated until the window shows.
  std::string OpenFromTray() {
    const std::string log = node_.box->HostPath("/tmp/palvenor-ui.log");
    if (!Mesh::WaitFor([&] { return testutil::ReadFile(log).find("Log level synced from daemon") != std::string::npos; },
                       30s)) {
      return "the program did not finish its start";
    }
    std::string error;
    const auto until = std::chrono::steady_clock::now() + 40s;
    while (std::chrono::steady_clock::now() < until) {
      error = Text(Drive({"tray", std::to_string(ui_pid_), "1"}, 20s));
      if (error.empty()) error = Shows("frame:The Palvenor Network", 3s);
      if (error.empty()) return "";
    }
    return error;
  }

  // One driver call inside the box; its output, or the error with what it
  // printed.
  Result<std::string> Drive(const std::vector<std::string>& args, std::chrono::seconds wait = 0s) {
    std::vector<std::string> argv = {UI_DRIVER_EXE};
    if (wait > 0s) argv.insert(argv.end(), {"--wait", std::to_string(wait.count())});
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = node_.box->Run(Env(argv), wait + 30s);
    if (!r) return Fail(r.error());
    if (!r->ok()) return Failf("{}: {}", fmt::join(args, " "), TrimTail(r->combined()));
    return r->out;
  }

  // What the steps use; each returns an error text ("" when it worked).
  std::string Click(const std::string& selector, std::chrono::seconds wait = 20s) { return Text(Drive({"click", selector}, wait)); }
  std::string Shows(const std::string& selector, std::chrono::seconds wait = 20s) { return Text(Drive({"find", selector}, wait)); }
  std::string Hover(const std::string& selector, std::chrono::seconds wait = 20s) { return Text(Drive({"hover", selector}, wait)); }
  std::string Keys(const std::vector<std::string>& keys) {
    std::vector<std::string> args = {"key"};
    args.insert(args.end(), keys.begin(), keys.end());
    return Text(Drive(args));
  }
  // A click that opens another page, until the page shows what it is
  // known by: a page ignores navigation clicks while it is still loading
  // the agent's state, and a user then clicks again.
  std::string Go(const std::string& selector, const std::string& arrived) {
    std::string error;
    for (int i = 0; i < 3; ++i) {
      error = Click(selector);
      if (error.empty()) error = Shows(arrived, 8s);
      if (error.empty()) return "";
    }
    return error;
  }
  // Clicks into a field, empties it and types text.
  std::string Fill(const std::string& selector, const std::string& text) {
    if (auto e = Click(selector); !e.empty()) return e;
    if (auto e = Keys({"ctrl+a", "BackSpace"}); !e.empty()) return e;
    return Text(Drive({"type", text}));
  }
  // The states of a control ("checked,enabled,showing"), "" when it does not show.
  std::string StatesOf(const std::string& selector) {
    auto r = Drive({"find", selector}, 5s);
    if (!r) return "";
    std::istringstream words(*r);
    std::string x, y, w, h, states;
    words >> x >> y >> w >> h >> states;
    return states;
  }
  bool Checked(const std::string& selector) { return StatesOf(selector).find("checked") != std::string::npos; }

  // A picture of the screen, the page's tree and the program's output.
  std::string Failure(const std::string& step) {
    const std::string shot = std::filesystem::absolute(fmt::format("ui-walk-{}.png", step)).string();
    auto in_box = Drive({"shot", std::string(kUiDir) + "/shot.png"});
    std::error_code ec;
    std::filesystem::copy_file(node_.box->HostPath(std::string(kUiDir) + "/shot.png"), shot,
                               std::filesystem::copy_options::overwrite_existing, ec);
    auto dump = Drive({"dump"});
    return fmt::format("\nstep {}: screen in {}\naccessibility tree:\n{}\nprogram output:\n{}\n{}", step,
                       in_box && !ec ? shot : "(no picture)", dump ? *dump : dump.error().text(),
                       Tail(testutil::ReadFile(ui_log_), 40),
                       mesh_.LogTail(node_, 40));
  }

 private:
  static std::string Text(const Result<std::string>& r) { return r ? "" : r.error().text(); }
  static std::string Tail(const std::string& text, size_t lines) {
    size_t start = text.size();
    for (size_t n = 0; n <= lines; ++n) {
      if (start == 0) return text;
      start = text.rfind('\n', start - 1);
      if (start == std::string::npos) return text;
    }
    return text.substr(start + 1);
  }

  Mesh& mesh_;
  Node& node_;
  std::vector<pid_t> pids_;
  std::string ui_log_;
  pid_t ui_pid_ = -1;
};

Json ReadConfig(const Node& n) {
  try {
    return Json::parse(testutil::ReadFile(n.box->HostPath("/etc/palvenor/config.json")));
  } catch (const std::exception&) {
    return Json::object();
  }
}

// The value at pointer ("/Routes/enabled") in the node's config.json; null
// when it is not there.
Json Stored(const Node& n, const std::string& pointer) {
  const Json doc = ReadConfig(n);
  const Json::json_pointer at(pointer);
  return doc.contains(at) ? doc.at(at) : Json();
}

// The stand-in's recorded requests with this path.
std::vector<Json> Requests(const Mesh& mesh, const std::string& path) {
  std::vector<Json> out;
  auto all = mesh.Control("GET", "/sim/requests");
  if (!all || !all->is_array()) return out;
  for (const auto& r : *all) {
    if (r.value("Path", "") == path) out.push_back(r);
  }
  return out;
}

std::string AllowedIPsOf(const Mesh& mesh, const Node& from, const Node& to) {
  const WgView view = mesh.Inspect(from);
  const WgPeer* p = view.Peer(to.public_key);
  return p != nullptr ? p->allowed_ips : "";
}

std::string Palvenor(const Mesh& mesh, const Node& n, const std::vector<std::string>& args) {
  auto r = mesh.RunPalvenor(n, args);
  return r ? r->combined() : r.error().text();
}

TEST(UiWalkTest, EveryPageActionReachesTheAgent) {
  PALVENOR_REQUIRE_ROOT();  // namespaces, and the agent's socket is served by root
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/dbus-daemon", "/usr/libexec/at-spi-bus-launcher"}) {
    if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  auto mesh = StartMesh("uiwalk");
  if (!mesh) return;
  for (const char* name : {"alpha", "beta"}) {
    auto node = mesh->AddNode(name);
    ASSERT_TRUE(node) << node.error().text();
  }
  Node& a = *mesh->node("alpha");
  Node& b = *mesh->node("beta");
  ASSERT_TRUE(mesh->StartAgent(b));
  ASSERT_TRUE(mesh->StartAgent(a));
  // beta offers itself as a gateway, so alpha's page can route through it.
  ASSERT_TRUE(Mesh::WaitFor([&] { return mesh->Missing(b, mesh->Inspect(b)).empty(); }, 90s)) << AllLogs(*mesh);
  const std::string gateway_on = Palvenor(*mesh, b, {"gateway", "on"});
  ASSERT_NE(gateway_on.find("Network gateway: enabled"), std::string::npos) << gateway_on;
  ASSERT_TRUE(Mesh::WaitFor([&] { return mesh->Missing(a, mesh->Inspect(a)).empty(); }, 90s)) << AllLogs(*mesh);

  Window w(*mesh, a);
  if (auto st = w.Start(); !st) FAIL() << st.error().text();
  // alpha starts logged in, so the window starts hidden; the tray opens it
  // on the status page, which lists beta.
  ASSERT_EQ(w.OpenFromTray(), "") << w.Failure("open");
  ASSERT_EQ(w.Shows("#peers", 60s), "") << w.Failure("open");
  ASSERT_EQ(w.Shows("~beta", 30s), "") << w.Failure("open");

  // --- Log out from the menu, then log in again from the login page.
  ASSERT_EQ(w.Click("#menu-button"), "") << w.Failure("logout");
  ASSERT_EQ(w.Click("menu item:Logout"), "") << w.Failure("logout");
  ASSERT_EQ(w.Shows("#username"), "") << w.Failure("logout");
  ASSERT_TRUE(Mesh::WaitFor([&] { return ReadConfig(a).value("Authenticated", true) == false; }, 15s))
      << "the agent is still logged in" << w.Failure("logout");
  EXPECT_EQ(ReadConfig(a).value("AuthToken", "x"), "");
  ASSERT_TRUE(mesh->Control("POST", "/sim/requests/clear"));

  const Json account = Json::parse(testutil::ReadFile(mesh->central().HostPath("/run/e2e/account.json")));
  const std::string password = account["Users"][0]["Password"];
  ASSERT_EQ(w.Fill("#username", Mesh::kUsername), "") << w.Failure("login");
  ASSERT_EQ(w.Fill("#password", password), "") << w.Failure("login");
  ASSERT_EQ(w.Click("#login"), "") << w.Failure("login");
  ASSERT_TRUE(Mesh::WaitFor([&] { return !Requests(*mesh, "/api/client/login").empty(); }, 20s))
      << "the stand-in saw no login request" << w.Failure("login");
  const Json login = Requests(*mesh, "/api/client/login").front();
  EXPECT_EQ(login.value("Status", 0), 200);
  ASSERT_TRUE(Mesh::WaitFor([&] { return ReadConfig(a).value("Authenticated", false); }, 20s))
      << "the agent did not log in" << w.Failure("login");
  EXPECT_EQ(ReadConfig(a).value("Username", ""), Mesh::kUsername);
  ASSERT_EQ(w.Shows("#peers", 30s), "") << w.Failure("login");
  ASSERT_EQ(w.Shows("~beta", 60s), "") << w.Failure("login");
  ASSERT_TRUE(Mesh::WaitFor([&] { return mesh->Missing(a, mesh->Inspect(a)).empty(); }, 60s))
      << fmt::format("{}", fmt::join(mesh->Missing(a, mesh->Inspect(a)), "; "));

  // --- Settings: the Tunnels switch off, then on.
  ASSERT_EQ(w.Go("#gear", "#tunnel-switch"), "") << w.Failure("tunnels");
  ASSERT_TRUE(Mesh::WaitFor([&] { return w.Checked("#tunnel-switch"); }, 15s)) << w.Failure("tunnels");
  ASSERT_EQ(w.Click("#tunnel-switch"), "") << w.Failure("tunnels");
  ASSERT_TRUE(Mesh::WaitFor([&] { return !mesh->Inspect(a).exists; }, 30s))
      << "pwg0 stayed after the switch went off" << w.Failure("tunnels-off");
  ASSERT_TRUE(Mesh::WaitFor([&] { return !w.Checked("#tunnel-switch"); }, 15s)) << w.Failure("tunnels-off");
  ASSERT_EQ(w.Click("#tunnel-switch"), "") << w.Failure("tunnels-on");
  auto tunnel_with_beta = [&] {
    const WgView v = mesh->Inspect(a);
    return v.exists && v.up && v.Peer(b.public_key) != nullptr;
  };
  ASSERT_TRUE(Mesh::WaitFor(tunnel_with_beta, 60s)) << "pwg0 did not come back with beta" << w.Failure("tunnels-on");
  ASSERT_TRUE(Mesh::WaitFor([&] { return w.Checked("#tunnel-switch"); }, 15s)) << w.Failure("tunnels-on");

  // --- Access control on, then beta allowed to forward through this node.
  ASSERT_EQ(w.Go("#setup-access", "#ac-switch"), "") << w.Failure("access");
  ASSERT_EQ(w.Click("#ac-switch"), "") << w.Failure("access");
  ASSERT_TRUE(Mesh::WaitFor(
      [&] { return Stored(a, "/Wireguard/Self/AccessControl") == true; }, 15s))
      << "access control did not go on" << w.Failure("access");
  // Then beta may also forward through this node: the stored list changes
  // to grant it (the page stores a group when it covers all its members).
  const Json acl_before = Stored(a, "/Wireguard/Self/ACL");
  ASSERT_FALSE(w.Checked("check box:network beta")) << acl_before.dump();
  ASSERT_EQ(w.Click("check box:network beta"), "") << w.Failure("access");
  auto beta_forwards = [&] {
    const Json acl = Stored(a, "/Wireguard/Self/ACL");
    if (acl == acl_before || !acl.is_array()) return false;
    for (const auto& e : acl) {
      const std::string id = e.is_object() ? e.value("id", "") : "";
      if ((id == "beta.e2e" || id == "all.e2e") && e.value("network", false)) return true;
    }
    return false;
  };
  ASSERT_TRUE(Mesh::WaitFor(beta_forwards, 15s))
      << "before: " << acl_before.dump() << " after: " << Stored(a, "/Wireguard/Self/ACL").dump()
      << w.Failure("access");
  EXPECT_TRUE(w.Checked("check box:network beta"));
  ASSERT_EQ(w.Go("#back", "#setup-gateways"), "") << w.Failure("access");

  // --- Routing on, a route through beta added, then removed. The default
  // gateway set from the command line stays through the page's changes.
  const std::string set_gateway = Palvenor(*mesh, a, {"routes", "gateway", "beta"});
  ASSERT_NE(set_gateway.find("Set default gateway: beta"), std::string::npos) << set_gateway;
  const Json default_gateway = Stored(a, "/Routes/gateway");
  ASSERT_TRUE(default_gateway.is_string() && default_gateway != "") << Stored(a, "/Routes").dump();
  ASSERT_EQ(w.Go("#setup-gateways", "#routes-switch"), "") << w.Failure("routes");
  ASSERT_FALSE(w.Checked("#routes-switch")) << Stored(a, "/Routes").dump();
  ASSERT_EQ(w.Click("#routes-switch"), "") << w.Failure("routes");
  ASSERT_TRUE(Mesh::WaitFor([&] { return Stored(a, "/Routes/enabled") == true; }, 15s))
      << Stored(a, "/Routes").dump() << w.Failure("routes");
  EXPECT_EQ(Stored(a, "/Routes/gateway"), default_gateway) << "the switch lost the default gateway";
  ASSERT_EQ(w.Fill("#route-dest", "192.0.2.0/24"), "") << w.Failure("routes");
  ASSERT_EQ(w.Click("#route-gateway"), "") << w.Failure("routes");
  ASSERT_EQ(w.Click("list item:beta"), "") << w.Failure("routes");
  ASSERT_EQ(w.Click("#route-add"), "") << w.Failure("routes");
  ASSERT_TRUE(Mesh::WaitFor([&] { return Stored(a, "/Routes").dump().find("192.0.2.0/24") != std::string::npos; },
                            15s))
      << "no stored route: " << Stored(a, "/Routes").dump() << w.Failure("route-add");
  EXPECT_NE(Palvenor(*mesh, a, {"routes", "list"}).find("192.0.2.0/24"), std::string::npos)
      << Palvenor(*mesh, a, {"routes", "list"});
  EXPECT_TRUE(Mesh::WaitFor([&] { return AllowedIPsOf(*mesh, a, b).find("192.0.2.0/24") != std::string::npos; }, 30s))
      << "beta's allowed IPs: " << AllowedIPsOf(*mesh, a, b);
  // The remove button shows (and is in the page's tree) while the pointer
  // is over its row.
  ASSERT_EQ(w.Hover("~192.0.2.0/24"), "") << w.Failure("route-remove");
  ASSERT_EQ(w.Click("push button:Remove route"), "") << w.Failure("route-remove");
  ASSERT_EQ(w.Click("push button:Delete"), "") << w.Failure("route-remove");
  ASSERT_TRUE(Mesh::WaitFor([&] { return Stored(a, "/Routes").dump().find("192.0.2.0/24") == std::string::npos; },
                            15s))
      << "the route stayed: " << Stored(a, "/Routes").dump() << w.Failure("route-remove");
  EXPECT_TRUE(Mesh::WaitFor([&] { return AllowedIPsOf(*mesh, a, b).find("192.0.2.0/24") == std::string::npos; }, 30s))
      << "beta's allowed IPs: " << AllowedIPsOf(*mesh, a, b);
  EXPECT_EQ(Stored(a, "/Routes/gateway"), default_gateway) << Stored(a, "/Routes").dump();
  ASSERT_EQ(w.Go("#back", "#setup-devices"), "") << w.Failure("routes");

  // --- A virtual device added, then removed.
  ASSERT_TRUE(mesh->Control("POST", "/sim/requests/clear"));
  ASSERT_EQ(w.Go("#setup-devices", "#vd-description"), "") << w.Failure("vdev");
  ASSERT_EQ(w.Fill("#vd-description", "Walk NAS"), "") << w.Failure("vdev");
  ASSERT_EQ(w.Fill("#vd-name", "walknas"), "") << w.Failure("vdev");
  ASSERT_EQ(w.Fill("#vd-target", "192.168.77.5"), "") << w.Failure("vdev");
  ASSERT_EQ(w.Click("#vd-save"), "") << w.Failure("vdev");
  ASSERT_TRUE(Mesh::WaitFor([&] { return !Requests(*mesh, "/api/vdev/allocate").empty(); }, 20s))
      << "the stand-in saw no allocation" << w.Failure("vdev-add");
  ASSERT_TRUE(Mesh::WaitFor([&] { return Palvenor(*mesh, a, {"vdevices", "list"}).find("walknas") != std::string::npos; },
                            20s))
      << Palvenor(*mesh, a, {"vdevices", "list"}) << w.Failure("vdev-add");
  ASSERT_EQ(w.Hover("~walknas"), "") << w.Failure("vdev-add");
  ASSERT_EQ(w.Click("push button:Remove"), "") << w.Failure("vdev-remove");
  ASSERT_EQ(w.Click("push button:Delete"), "") << w.Failure("vdev-remove");
  ASSERT_TRUE(Mesh::WaitFor([&] { return !Requests(*mesh, "/api/vdev/deallocate").empty(); }, 20s))
      << "the stand-in saw no release" << w.Failure("vdev-remove");
  ASSERT_TRUE(Mesh::WaitFor([&] { return Palvenor(*mesh, a, {"vdevices", "list"}).find("walknas") == std::string::npos; },
                            20s))
      << Palvenor(*mesh, a, {"vdevices", "list"}) << w.Failure("vdev-remove");
  ASSERT_EQ(w.Go("#back", "#setup-alerts"), "") << w.Failure("vdev");

  // --- A webhook saved.
  ASSERT_EQ(w.Go("#setup-alerts", "#wh-types"), "") << w.Failure("webhook");
  ASSERT_EQ(w.Fill("#wh-types", "Client"), "") << w.Failure("webhook");
  ASSERT_EQ(w.Fill("#wh-url", "http://192.0.2.9/hook"), "") << w.Failure("webhook");
  ASSERT_EQ(w.Click("#wh-submit"), "") << w.Failure("webhook");
  ASSERT_TRUE(Mesh::WaitFor(
      [&] { return Stored(a, "/Alerts").dump().find("http://192.0.2.9/hook") != std::string::npos; }, 15s))
      << "no stored webhook: " << Stored(a, "/Alerts").dump() << w.Failure("webhook");
  EXPECT_NE(Stored(a, "/Alerts").dump().find("Client"), std::string::npos) << Stored(a, "/Alerts").dump();
  ASSERT_EQ(w.Go("#back", "#tunnel-switch"), "") << w.Failure("webhook");

  // --- The log level, from the status page's menu.
  ASSERT_EQ(w.Go("#back", "#menu-button"), "") << w.Failure("loglevel");
  ASSERT_EQ(w.Click("#menu-button"), "") << w.Failure("loglevel");
  ASSERT_EQ(w.Go("menu item:Logs", "#level"), "") << w.Failure("loglevel");
  ASSERT_EQ(ReadConfig(a).value("LogLevel", ""), "debug");  // seeded
  ASSERT_EQ(w.Click("#level"), "") << w.Failure("loglevel");
  ASSERT_EQ(w.Click("menu item:info"), "") << w.Failure("loglevel");
  ASSERT_TRUE(Mesh::WaitFor([&] { return ReadConfig(a).value("LogLevel", "") == "info"; }, 15s))
      << "stored level: " << ReadConfig(a).value("LogLevel", "") << w.Failure("loglevel");
  EXPECT_NE(Palvenor(*mesh, a, {"loglevel"}).find("info"), std::string::npos) << Palvenor(*mesh, a, {"loglevel"});
}

}  // namespace
}  // namespace palvenor::e2e
