// The desktop program's window, run as a real process on a private X
// server (Xvfb) with a private session bus and a temporary root without a
// daemon: it opens titled and 600x600, draws the embedded pages, and
// SIGTERM with the window shown ends it with status 0 about 2 s later; the
// tray's Open item shows a hidden window on the status page, which follows
// the daemon's events.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cmd/palvenor-ui/core/stand_in_daemon_test.h"
#include "cmd/palvenor-ui/window/private_display_test.h"
#include "intern/models/config.h"
#include "intern/rpctypes/records.h"
#include "intern/rpctypes/register.h"
#include "intern/stores/app_state.h"
#include "intern/testutil/testutil.h"

// Last: Xlib's macros (None, Status, Bool) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status  // Xlib names its int result type so; the project has its own

namespace palvenor::window {
namespace {

using namespace std::chrono_literals;
using testutil::BackgroundProcess;

// The top-level window with this name, searched through the whole tree.
Window FindWindow(Display* d, Window w, const std::string& name) {
  char* wm_name = nullptr;
  if (XFetchName(d, w, &wm_name) && wm_name) {
    bool match = name == wm_name;
    XFree(wm_name);
    if (match) return w;
  }
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) found = FindWindow(d, children[i], name);
  if (children) XFree(children);
  return found;
}

bool Viewable(Display* d, Window w) {
  XWindowAttributes a{};
  return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

// The distinct colours in the window's image (a blank window has one).
std::set<unsigned long> Colours(Display* d, Window w) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return {};
  XImage* img = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!img) return {};
  std::set<unsigned long> seen;
  for (int y = 0; y < a.height; y += 3)
    for (int x = 0; x < a.width; x += 3) seen.insert(XGetPixel(img, x, y));
  XDestroyImage(img);
  return seen;
}

// A private X server and session bus in a temporary root with tmp/, etc/
// and the log folder; the desktop program runs against them.
class WindowSmokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    if (!std::filesystem::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
    for (const char* sub : {"tmp", "etc", "var/log/palvenor"}) std::filesystem::create_directories(dir_.file(sub));
    x_ = std::make_unique<testing::PrivateDisplay>(dir_.path());
    display_ = x_->display();
    ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
    bus_ = "unix:path=" + dir_.file("bus");
    dbus_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--address=" + bus_, "--nofork", "--nopidfile"});
    ASSERT_TRUE(testutil::WaitUntil([&] { return testutil::Exists(dir_.file("bus")); }, 5s));
  }

  // The program with argv on the private display and bus, inside the root;
  // its output goes to ui.out there.
  BackgroundProcess StartUI(std::vector<std::string> argv) {
    return BackgroundProcess(
        std::move(argv),
        {"DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=" + bus_, "PALVENOR_ROOT=" + dir_.path(),
         "TMPDIR=" + dir_.file("tmp"), "XDG_RUNTIME_DIR=" + dir_.file("tmp"), "HOME=" + dir_.path()},
        dir_.file("ui.out"));
  }

  testutil::TempDir dir_;
  std::unique_ptr<testing::PrivateDisplay> x_;
  std::string display_;
  std::string bus_;
  std::unique_ptr<BackgroundProcess> dbus_;
};

// The daemon's agent state with the agent running and no peers.
void AgentStateReply(rpc::Map& r, bool logged_in) {
  stores::AppState st;
  st.Agent = "Running";
  r["Authenticated"] = logged_in;
  r["AuthToken"] = std::string(logged_in ? "token-1" : "");
  r["AppState"] = rpc::Value::Of(st);
  r["Peers"] = rpc::Value::Of(std::vector<models::Peer>{});
  r["WgPeers"] = rpc::Value::Of(rpctypes::DevicePeerMap{});
  r["Config"] = rpc::Value::Of(models::Config{});
}

TEST_F(WindowSmokeTest, OpensTitledDrawsAndEndsOnSigterm) {

  // As root the test can stand in for the daemon (the program talks only
  // to a daemon socket served by root). Nobody is logged in at start, so
  // the window shows; once the user counts as logged in, the program's
  // next pull tells the login page, which opens the status page, whose
  // visibility report then shows as the event long poll, a call that only
  // the page starts.
  std::atomic<bool> logged_in = false;
  std::unique_ptr<uicore::testing::StandInDaemon> daemon;
  if (testutil::IsRoot()) {
    ASSERT_TRUE(rpctypes::RegisterTypes());
    daemon = std::make_unique<uicore::testing::StandInDaemon>(dir_.file("tmp/palvenor-agent.sock"));
    daemon->Serve({{"WaitForEvent",
                    [](const rpc::Map&, rpc::Map& r) -> palvenor::Status {
                      std::this_thread::sleep_for(200ms);
                      r["Type"] = "timeout";
                      return {};
                    }},
                   {"GetAgentState", [&logged_in](const rpc::Map&, rpc::Map& r) -> palvenor::Status {
                      AgentStateReply(r, logged_in.load());
                      return {};
                    }}});
  }

  Display* d = XOpenDisplay(display_.c_str());
  ASSERT_NE(d, nullptr) << display_;

  BackgroundProcess ui = StartUI({PALVENOR_UI_EXE, "open"});

  Window w = 0;
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        w = FindWindow(d, DefaultRootWindow(d), "The Palvenor Network");
        return w != 0 && Viewable(d, w);
      },
      20s))
      << testutil::ReadFile(dir_.file("ui.out"));
  XWindowAttributes a{};
  ASSERT_TRUE(XGetWindowAttributes(d, w, &a));
  EXPECT_EQ(a.width, 600);
  EXPECT_EQ(a.height, 600);

  // The pages draw: the shell's header colour (its style sheet, applied to
  // what its script built) among many others (texts, buttons).
  EXPECT_TRUE(testutil::WaitUntil(
      [&] {
        auto colours = Colours(d, w);
        return colours.size() > 20 && colours.contains(0x16365c);
      },
      20s))
      << "the pages were not drawn; " << testutil::ReadFile(dir_.file("ui.out")) << [&] {
           std::string out = "colours:";
           for (auto c : Colours(d, w)) out += fmt::format(" {:06x}", c);
           return out;
         }();

  if (daemon) {
    logged_in = true;
    EXPECT_TRUE(testutil::WaitUntil([&] { return daemon->Calls("WaitForEvent") > 0; }, 15s))
        << "the page's call did not reach the program";
  }

  // The App service is up: a stale-free socket that any local user may use.
  struct stat st{};
  ASSERT_EQ(::stat(dir_.file("tmp/palvenor-client.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  const auto start = std::chrono::steady_clock::now();
  int status = ui.Stop(SIGTERM, 6s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "; " << testutil::ReadFile(dir_.file("ui.out"));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GE(took, 1500ms) << "the shown window is hidden first, the forced exit follows";
  EXPECT_LT(took, 3500ms);
  XCloseDisplay(d);
}

// Opens a connection to the private session bus at address.
GDBusConnection* Bus(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// Clicks a tray menu item the way a desktop's tray host does: a dbusmenu
// "clicked" event on the program's menu object. False while the program has
// not exported its tray yet.
bool ClickTrayItem(GDBusConnection* bus, pid_t program, int32_t item) {
  const std::string name = fmt::format("org.kde.StatusNotifierItem-{}-1", program);
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(
      bus, name.c_str(), "/StatusNotifierMenu", "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", item, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, &err);
  if (err != nullptr) g_error_free(err);
  if (r == nullptr) return false;
  g_variant_unref(r);
  return true;
}

// A stored login and no "open": the window starts hidden. The tray's Open
// item shows it on the status page, whose visibility starts the event long
// poll; a "vdev_changed" event from the daemon makes the page read the
// virtual devices again.
TEST_F(WindowSmokeTest, TrayOpenShowsTheStatusPageWhichFollowsDaemonEvents) {
  PALVENOR_REQUIRE_ROOT();  // stands in for the daemon, whose socket root serves

  std::atomic<bool> send_vdev_event = false;
  ASSERT_TRUE(rpctypes::RegisterTypes());
  uicore::testing::StandInDaemon daemon(dir_.file("tmp/palvenor-agent.sock"));
  daemon.Serve({{"WaitForEvent",
                 [&](const rpc::Map&, rpc::Map& r) -> palvenor::Status {
                   std::this_thread::sleep_for(200ms);
                   r["Type"] = send_vdev_event.exchange(false) ? "vdev_changed" : "timeout";
                   return {};
                 }},
                {"GetAgentState",
                 [](const rpc::Map&, rpc::Map& r) -> palvenor::Status {
                   AgentStateReply(r, true);
                   return {};
                 }},
                {"VDevList", [](const rpc::Map&, rpc::Map& r) -> palvenor::Status {
                   r["Devices"] = rpc::Value(rpc::List{});
                   return {};
                 }}});

  Display* d = XOpenDisplay(display_.c_str());
  ASSERT_NE(d, nullptr) << display_;
  BackgroundProcess ui = StartUI({PALVENOR_UI_EXE});
  GDBusConnection* conn = Bus(bus_);
  ASSERT_NE(conn, nullptr);

  // Hidden at start: no event poll, and the window (once made) not viewable.
  ASSERT_TRUE(testutil::WaitUntil([&] { return daemon.Calls("GetAgentState") > 0; }, 20s))
      << testutil::ReadFile(dir_.file("ui.out"));
  std::this_thread::sleep_for(1s);
  Window w = FindWindow(d, DefaultRootWindow(d), "The Palvenor Network");
  EXPECT_TRUE(w == 0 || !Viewable(d, w));
  EXPECT_EQ(daemon.Calls("WaitForEvent"), 0);

  // The tray's first item is "Open Palvenor".
  ASSERT_TRUE(testutil::WaitUntil([&] { return ClickTrayItem(conn, ui.pid(), 1); }, 20s))
      << "the tray menu was not exported; " << testutil::ReadFile(dir_.file("ui.out"));
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        w = FindWindow(d, DefaultRootWindow(d), "The Palvenor Network");
        return w != 0 && Viewable(d, w);
      },
      20s))
      << testutil::ReadFile(dir_.file("ui.out"));
  EXPECT_TRUE(testutil::WaitUntil([&] { return daemon.Calls("WaitForEvent") > 0; }, 20s))
      << "the status page did not start the event poll";

  const int listed = daemon.Calls("VDevList");
  send_vdev_event = true;
  EXPECT_TRUE(testutil::WaitUntil([&] { return daemon.Calls("VDevList") > listed; }, 15s))
      << "no VDevList after the vdev_changed event; " << testutil::ReadFile(dir_.file("ui.out"));

  g_object_unref(conn);
  ui.Stop(SIGTERM, 6s);
  XCloseDisplay(d);
}

}  // namespace
}  // namespace palvenor::window
