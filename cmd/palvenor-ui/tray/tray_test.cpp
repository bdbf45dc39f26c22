// The tray on a private session bus (a dbus-daemon started by the test),
// with a stand-in StatusNotifierWatcher and a host that calls the item and
// the menu the way a desktop's tray host does.
#include "cmd/palvenor-ui/tray/tray.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/palvenor-ui/tray/test_png.h"
#include "cmd/palvenor-ui/tray/tray_log.h"
#include "intern/testutil/testutil.h"

namespace palvenor::tray {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
// GDBus checks an incoming call against this description before the handler sees it, so the
// handler can unpack its parameters as one string. No out argument is declared, which is why the
// reply is empty.
constexpr const char* kWatcherXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
</interface></node>)";

// Holds a GVariant reference and prints it for comparisons.
struct Var {
  GVariant* v = nullptr;
  explicit Var(GVariant* value = nullptr) : v(value) {}
  // Leaves the source null, so the reference is released once. Declaring the move also turns
  // copying off, since two copies would unref the same variant twice.
  Var(Var&& o) noexcept : v(o.v) { o.v = nullptr; }
  ~Var() {
    if (v != nullptr) g_variant_unref(v);
  }
  std::string Print() const {
    if (v == nullptr) return "<none>";
    // TRUE adds type annotations, so a comparison can tell the uint32 "(uint32 1,)" from the int32
    // "(1,)".
    gchar* text = g_variant_print(v, TRUE);
    std::string out = text;
    g_free(text);
    return out;
  }
  Var Child(size_t i) const { return Var(g_variant_get_child_value(v, i)); }
};

// Another client of the bus, with a main loop of its own: the watcher
// stand-in and the tray host.
class BusPeer {
 public:
  // A failed connect leaves conn_ null but still starts the thread, because the destructor posts
  // its quit job to that loop and joins it. Call, ServeWatcher and Subscribe do need a connection.
  explicit BusPeer(const std::string& address) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (conn_ == nullptr) {
      ADD_FAILURE() << "peer cannot connect: " << err->message;
      g_error_free(err);
    }
    thread_ = std::thread([this] {
      // GDBus delivers object calls and signals to the context that was the thread's default when
      // they were registered. This push is what makes the jobs of InLoop register on ctx_.
      g_main_context_push_thread_default(ctx_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
  }

  // Handlers go first, then the connection, whose closing makes the bus give up the names this
  // peer owned. The quit is sent as a loop job because g_main_loop_quit has no effect on a loop
  // that has not started yet. After the join this thread runs what is still pending on ctx_, and
  // then the objects can be released.
  ~BusPeer() {
    if (conn_ != nullptr) {
      if (watcher_reg_ != 0) g_dbus_connection_unregister_object(conn_, watcher_reg_);
      for (guint sub : subs_) g_dbus_connection_signal_unsubscribe(conn_, sub);
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    }
    InLoop([this] { g_main_loop_quit(loop_); });
    thread_.join();
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
    if (conn_ != nullptr) g_object_unref(conn_);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }

  // A method call; on failure the D-Bus error name goes to error_name.
  Var Call(const char* dest, const char* path, const char* iface, const char* method, GVariant* params,
           std::string* error_name = nullptr) {
    GError* err = nullptr;
    // Blocks the calling thread for at most 5 seconds and consumes params if it is floating, so
    // callers pass a fresh g_variant_new result and do not free it.
    GVariant* reply = g_dbus_connection_call_sync(conn_, dest, path, iface, method, params, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (reply == nullptr) {
      gchar* remote = g_dbus_error_get_remote_error(err);
      // The remote name is null when the error did not come from the other side, a timeout for
      // example, and then the message stands in. Without error_name a failure fails the test, and
      // the caller gets an empty Var.
      if (error_name != nullptr) *error_name = remote != nullptr ? remote : err->message;
      else ADD_FAILURE() << method << ": " << err->message;
      g_free(remote);
      g_error_free(err);
    }
    return Var(reply);
  }

  Var Bus(const char* method, GVariant* params) {
    return Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, params);
  }

  std::string UniqueName() const { return g_dbus_connection_get_unique_name(conn_); }

  // Serves RegisterStatusNotifierItem and takes the watcher's name.
  void ServeWatcher() {
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* inv, gpointer self) {
          const gchar* service = nullptr;
          // "&s" borrows the string from params, so it is copied into registrations_ before the
          // call ends.
          g_variant_get(params, "(&s)", &service);
          auto* peer = static_cast<BusPeer*>(self);
          {
            std::lock_guard lock(peer->mu_);
            // One line for each call, as in ":1.4 /StatusNotifierItem": the caller's unique name,
            // a space, then the argument. The first test splits it at the space.
            peer->registrations_.push_back(std::string(sender) + " " + service);
          }
          g_dbus_method_invocation_return_value(inv, nullptr);
        },
        nullptr, nullptr, {}};
    // The object has to be in place before the name is requested below. A tray that sees the name
    // appear may call at once, and without the object its registration would fail.
    InLoop([&] {
      watcher_reg_ = g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                                       this, nullptr, nullptr);
    });
    Var reply = Bus("RequestName", g_variant_new("(su)", kWatcher, 4u));
    // The bus answers 1 when the caller has become the name's owner. A failed ASSERT here returns
    // from this helper but does not stop the test that called it.
    ASSERT_EQ(reply.Print(), "(uint32 1,)");
  }

  std::vector<std::string> registrations() {
    std::lock_guard lock(mu_);
    return registrations_;
  }

  // Records every signal from path as "<member> <arguments>".
  void Subscribe(const char* path) {
    InLoop([&] {
      // The null filters accept any sender, interface and member, so PropertiesChanged is recorded
      // along with the item's or the menu's own signals.
      subs_.push_back(g_dbus_connection_signal_subscribe(
        conn_, nullptr, nullptr, nullptr, path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member, GVariant* params,
           gpointer self) {
          auto* peer = static_cast<BusPeer*>(self);
          gchar* text = g_variant_print(params, TRUE);
          std::lock_guard lock(peer->mu_);
          peer->signals_.push_back(std::string(member) + " " + text);
          g_free(text);
        },
        this, nullptr));
    });
    // The match rule reaches the bus before a later call of this peer.
    Bus("GetId", nullptr);
  }

  // Compares whole lines, arguments and type annotations included: "LayoutUpdated (uint32 2, 0)"
  // does not match revision 3.
  bool SawSignal(const std::string& line) {
    std::lock_guard lock(mu_);
    return std::find(signals_.begin(), signals_.end(), line) != signals_.end();
  }

 private:
  // Runs fn on the loop thread (where ctx_ is the thread's default, so
  // what fn registers is dispatched there) and waits for it; also before
  // the thread has entered its loop.
  void InLoop(std::function<void()> fn) {
    // The job lives on this stack frame and the callback uses it through a bare pointer; the wait
    // at the end keeps the frame alive until fn has run. Calling InLoop from the loop thread would
    // therefore block forever.
    struct Job {
      std::function<void()> fn;
      std::promise<void> done;
    } job{std::move(fn), {}};
    auto finished = job.done.get_future();
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          auto* j = static_cast<Job*>(data);
          j->fn();
          j->done.set_value();
          return G_SOURCE_REMOVE;
        },
        &job, nullptr);
    g_source_attach(source, ctx_);
    // The context holds its own reference after the attach, and G_SOURCE_REMOVE drops the source
    // after its single run.
    g_source_unref(source);
    finished.wait();
  }

  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::thread thread_;
  // 0 means no object is registered; GDBus returns ids above 0 on success.
  guint watcher_reg_ = 0;
  std::vector<guint> subs_;
  // Guards registrations_ and signals_, which the loop thread fills while the test's thread reads
  // them. The other fields have no lock: the loop thread changes them inside InLoop, while the
  // caller waits.
  std::mutex mu_;
  std::vector<std::string> registrations_;
  std::vector<std::string> signals_;
};

// Gives each test its own bus on a socket in its own temporary directory, so names and signals of
// one test cannot reach another. Tests create their Tray as a local, which ends before TearDown
// stops the bus and before the log it writes to is gone.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string socket = dir_.file("bus");
    address_ = "unix:path=" + socket;
    bus_ = std::make_unique<testutil::BackgroundProcess>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_});
    // The daemon starts in the background, and connecting before its socket exists would fail.
    ASSERT_TRUE(testutil::WaitUntil([&] { return testutil::Exists(socket); }, 10s)) << "dbus-daemon did not start";
    host_ = std::make_unique<BusPeer>(address_);
  }

  void TearDown() override {
    // The peer closes its connection while the daemon is still there to answer.
    host_.reset();
    bus_.reset();
  }

  // The tray's failure lines, kept for Logged.
  LogOutput Log() {
    return [this](std::string_view text) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(text);
    };
  }

  // Matches the start of a line, because some lines end in an error text that the test does not
  // fix.
  bool Logged(std::string_view prefix) {
    std::lock_guard lock(log_mu_);
    return std::any_of(log_.begin(), log_.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }

  Var Item(const char* method, GVariant* params, std::string* error_name = nullptr) {
    return host_->Call(Tray::BusName().c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", method, params,
                       error_name);
  }
  Var Menu(const char* method, GVariant* params) {
    return host_->Call(Tray::BusName().c_str(), "/StatusNotifierMenu", "com.canonical.dbusmenu", method, params);
  }
  Var Prop(const char* path, const char* iface, const char* name) {
    return host_->Call(Tray::BusName().c_str(), path, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", iface, name));
  }
  // Asks for the subtree under id with an empty list of property names. Depth -1 returns all
  // levels and 0 the node without its children, as the first test checks.
  Var Layout(int32_t id, int32_t depth) {
    return Menu("GetLayout", g_variant_new("(ii@as)", id, depth, g_variant_new_strv(nullptr, 0)));
  }

  testutil::TempDir dir_;
  std::string address_;
  std::unique_ptr<testutil::BackgroundProcess> bus_;
  std::unique_ptr<BusPeer> host_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(TrayTest, RegistersAndServesItsObjects) {
  // The watcher is up before Start, so the first registration succeeds; a later test covers the
  // case without one.
  BusPeer watcher(address_);
  watcher.ServeWatcher();

  Tray tray(address_, Log());
  std::atomic<int> ready = 0, exits = 0;
  tray.Register([&] { ++ready; }, [&] { ++exits; });
  auto open = tray.AddMenuItem("Open Palvenor", "Show the Palvenor window");
  auto close = tray.AddMenuItem("Close Palvenor", "Hide the Palvenor window");
  auto quit = tray.AddMenuItem("Quit Palvenor", "Quit the application");
  // Ids count up from 1 in the order of adding, as 0 belongs to the menu's root.
  EXPECT_EQ(open->id(), 1u);
  EXPECT_EQ(quit->id(), 3u);
  tray.SetTooltip("Palvenor Network Status");
  tray.Start();
  ASSERT_TRUE(tray.Connected());

  // The watcher hears from the connection that owns the item's name.
  ASSERT_TRUE(testutil::WaitUntil([&] { return watcher.registrations().size() == 1; }, 5s));
  Var owner = host_->Bus("GetNameOwner", g_variant_new("(s)", Tray::BusName().c_str()));
  const std::string owner_name = owner.Child(0).Print();  // 'unique name' in quotes
  // Both sides are the unique name in single quotes: the registration's part before the space gets
  // them added, and the printed variant already has them.
  EXPECT_EQ("'" + watcher.registrations()[0].substr(0, watcher.registrations()[0].find(' ')) + "'", owner_name);
  EXPECT_TRUE(watcher.registrations()[0].ends_with(" /StatusNotifierItem"));

  // The whole menu: revision 1, the root (id 0) with the three items in order.
  const std::string item_props = "'enabled': <true>, 'label': <'{}'>, 'toggle-state': <0>, 'toggle-type': <''>";
  auto item = [&](int id, const char* label) {
    std::string props = item_props;
    props.replace(props.find("{}"), 2, label);
    return "<(" + std::to_string(id) + ", {" + props + "}, @av [])>";
  };
  EXPECT_EQ(Layout(0, -1).Print(), "(uint32 1, (0, @a{sv} {}, [" + item(1, "Open Palvenor") + ", " +
                                       item(2, "Close Palvenor") + ", " + item(3, "Quit Palvenor") + "]))");
  EXPECT_EQ(Layout(0, 0).Print(), "(uint32 1, (0, @a{sv} {}, @av []))");
  // An unknown id is answered with revision 0 and a bare root instead of a D-Bus error.
  EXPECT_EQ(Layout(42, -1).Print(), "(uint32 0, (0, @a{sv} {}, @av []))");
  EXPECT_EQ(Menu("AboutToShow", g_variant_new("(i)", 0)).Print(), "(false,)");

  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(Prop("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Id").Print(), "(<'bellwick_" + pid + "'>,)");
  EXPECT_EQ(Prop("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Menu").Print(),
            "(<objectpath '/StatusNotifierMenu'>,)");
  EXPECT_EQ(Prop("/StatusNotifierItem", "org.kde.StatusNotifierItem", "ItemIsMenu").Print(), "(<false>,)");
  EXPECT_EQ(Prop("/StatusNotifierItem", "org.kde.StatusNotifierItem", "ToolTip").Print(),
            "(<('', @a(iiay) [], 'Palvenor Network Status', '')>,)");
  EXPECT_EQ(Prop("/StatusNotifierMenu", "com.canonical.dbusmenu", "Version").Print(), "(<uint32 1>,)");

  // A new icon: the pixmap property changes and NewIcon is sent.
  host_->Subscribe("/StatusNotifierItem");
  tray.SetIcon(TestPng(0xff0000ff, 1, 1));
  const std::string pixmap = "[(1, 1, [byte 0xff, 0xff, 0x00, 0x00])]";
  EXPECT_TRUE(testutil::WaitUntil([&] { return host_->SawSignal("NewIcon ()"); }, 5s));
  // Checked without waiting, so it also fixes the order: PropertiesChanged must be sent before
  // NewIcon, and signals of one sender arrive in the order sent.
  EXPECT_TRUE(host_->SawSignal("PropertiesChanged ('org.kde.StatusNotifierItem', {'IconPixmap': <" + pixmap +
                               ">}, @as [])"));
  EXPECT_EQ(Prop("/StatusNotifierItem", "org.kde.StatusNotifierItem", "IconPixmap").Print(), "(<" + pixmap + ">,)");

  Var xml = host_->Call(Tray::BusName().c_str(), "/StatusNotifierMenu", "org.freedesktop.DBus.Introspectable",
                        "Introspect", nullptr);
  for (const char* iface : {"com.canonical.dbusmenu", "org.freedesktop.DBus.Properties",
                            "org.freedesktop.DBus.Introspectable"}) {
    EXPECT_NE(xml.Print().find(std::string("interface name=\"") + iface), std::string::npos) << iface;
  }

  tray.End();
  // A second End must do nothing, which the exit count of 1 below confirms.
  tray.End();
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(exits, 1);
  EXPECT_FALSE(tray.Connected());
}

TEST_F(TrayTest, HidingAnItemPublishesANewRevision) {
  Tray tray(address_, Log());
  auto open = tray.AddMenuItem("Open Palvenor", "");
  auto close = tray.AddMenuItem("Close Palvenor", "");
  tray.Start();
  host_->Subscribe("/StatusNotifierMenu");

  // Adding two items and starting left the revision at 1, so this change makes it 2, both in the
  // signal and in the Version property.
  close->Hide();
  EXPECT_EQ(tray.MenuRevision(), 2u);
  EXPECT_TRUE(testutil::WaitUntil([&] { return host_->SawSignal("LayoutUpdated (uint32 2, 0)"); }, 5s));
  EXPECT_TRUE(host_->SawSignal(
      "PropertiesChanged ('com.canonical.dbusmenu', {'Version': <uint32 2>}, @as [])"));
  EXPECT_EQ(Prop("/StatusNotifierMenu", "com.canonical.dbusmenu", "Version").Print(), "(<uint32 2>,)");
  // Unknown ids are left out; the hidden item says visible false.
  Var group = Menu("GetGroupProperties", g_variant_new("(@ai@as)",
                                                       g_variant_new_fixed_array(G_VARIANT_TYPE_INT32,
                                                                                 std::array<int32_t, 2>{99, 2}.data(),
                                                                                 2, sizeof(int32_t)),
                                                       g_variant_new_strv(nullptr, 0)));
  EXPECT_EQ(group.Print(), "([(2, {'enabled': <true>, 'label': <'Close Palvenor'>, 'toggle-state': <0>, "
                           "'toggle-type': <''>, 'visible': <false>})],)");
  EXPECT_EQ(Menu("GetProperty", g_variant_new("(is)", 2, "visible")).Print(), "(<false>,)");

  // This item was never hidden, yet Show still publishes a revision, taking it from 2 to 3.
  open->Show();
  EXPECT_TRUE(testutil::WaitUntil([&] { return host_->SawSignal("LayoutUpdated (uint32 3, 0)"); }, 5s));
  // A new item changes the tree without a revision.
  tray.AddMenuItem("Extra", "");
  EXPECT_EQ(tray.MenuRevision(), 3u);
  // Asking for id 3 returns that item itself as the top node, not the root around it.
  EXPECT_EQ(Layout(3, 0).Print(), "(uint32 3, (3, {'enabled': <true>, 'label': <'Extra'>, 'toggle-state': <0>, "
                                  "'toggle-type': <''>}, @av []))");
}

TEST_F(TrayTest, ClicksReachTheProgram) {
  Tray tray(address_, Log());
  std::atomic<int> left = 0, right = 0;
  tray.SetLeftClick([&] { ++left; });
  tray.SetRightClick([&] { ++right; });
  auto open = tray.AddMenuItem("Open Palvenor", "");
  auto quit = tray.AddMenuItem("Quit Palvenor", "");
  tray.Start();

  // The first two methods count as left clicks and ContextMenu as a right one, hence 2 and 1. The
  // counters are read straight after the replies, so the callbacks must have run before the tray
  // answers.
  for (const char* method : {"Activate", "SecondaryActivate", "ContextMenu"}) {
    Item(method, g_variant_new("(ii)", 10, 20));
  }
  EXPECT_EQ(left, 2);
  EXPECT_EQ(right, 1);
  std::string error;
  Item("Scroll", g_variant_new("(is)", 1, "vertical"), &error);
  EXPECT_EQ(error, "org.freedesktop.DBus.Error.UnknownMethod");

  auto event = [&](int32_t id, const char* name) {
    Menu("Event", g_variant_new("(isvu)", id, name, g_variant_new_int32(0), 0u));
  };
  // Nobody waits on "Open": the click is lost, and a later wait sees none.
  event(1, "clicked");
  {
    std::atomic<bool> got = false;
    std::jthread waiter([&](std::stop_token stop) { got = open->clicked().Wait(stop); });
    event(1, "opened");
    // Leaves time for a wrongly kept click, or for "opened" taken as a click, to end the wait. The
    // stop request then makes Wait return false, and the join comes before got is read.
    std::this_thread::sleep_for(200ms);
    waiter.request_stop();
    waiter.join();
    EXPECT_FALSE(got);
  }
  // The program waits on "Quit": a click (alone or in a group) arrives.
  for (bool group : {false, true}) {
    std::atomic<bool> got = false;
    std::jthread waiter([&](std::stop_token stop) { got = quit->clicked().Wait(stop); });
    // Sends the click again on each poll, because one that arrives before the waiter is waiting is
    // lost. If none gets through in 5 seconds, the jthread's destructor requests the stop and
    // joins, so the test fails without hanging.
    EXPECT_TRUE(testutil::WaitUntil(
        [&] {
          if (group) {
            Menu("EventGroup", g_variant_new_parsed("([(2, 'clicked', <0>, uint32 0)],)"));
          } else {
            event(2, "clicked");
          }
          return got.load();
        },
        5s))
        << "group " << group;
  }
  event(99, "clicked");
  EXPECT_TRUE(Logged("bellwick error: no menu item with ID 99"));
}

TEST_F(TrayTest, RegistersAgainWhenTheWatcherRestarts) {
  Tray tray(address_, Log());
  tray.Start();
  // No tray host yet: the registration fails and is logged.
  EXPECT_TRUE(testutil::WaitUntil([&] { return Logged("bellwick error: failed to register: "); }, 5s));

  // Start is not called again: the name appearing on the bus is what makes the tray register.
  auto first = std::make_unique<BusPeer>(address_);
  first->ServeWatcher();
  ASSERT_TRUE(testutil::WaitUntil([&] { return first->registrations().size() == 1; }, 5s));

  first.reset();  // the tray host ends; its name goes away
  // A new peer begins with an empty list, so a size of 1 below proves a fresh registration.
  BusPeer second(address_);
  second.ServeWatcher();
  EXPECT_TRUE(testutil::WaitUntil([&] { return second.registrations().size() == 1; }, 5s));
}

TEST_F(TrayTest, RunsWithoutABus) {
  // No daemon listens at this path, so the connect fails. The tray must still take menu items,
  // Hide and End, and the exit callback must still run once.
  Tray tray("unix:path=" + dir_.file("no-bus"), Log());
  std::atomic<int> exits = 0;
  tray.Register(nullptr, [&] { ++exits; });
  auto item = tray.AddMenuItem("Quit Palvenor", "");
  tray.Start();
  EXPECT_FALSE(tray.Connected());
  EXPECT_TRUE(Logged("bellwick error: failed to connect to DBus: "));
  item->Hide();  // no bus: no revision is published
  EXPECT_EQ(tray.MenuRevision(), 1u);
  tray.End();
  EXPECT_EQ(exits, 1);
}

}  // namespace
}  // namespace palvenor::tray
