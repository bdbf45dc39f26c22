/*
 * Puts an icon and its menu on a message bus through GDBus. Start opens a connection, exports two
 * objects whose property values live in Props, and starts a thread that runs context_. Calls from
 * the desktop then arrive on that thread through the static thunks; a click ends in a callback or,
 * by way of Select, in a ClickChannel. Setters called from elsewhere store their state and, once
 * props_exported_ is true, also replace the exported value and send a signal. End takes conn_ away
 * first, so later users of Conn see no connection, and then stops the thread.
 */
#include "cmd/palvenor-ui/tray/tray.h"

#include <unistd.h>

#include <fmt/format.h>

#include "cmd/palvenor-ui/tray/tray_log.h"

namespace palvenor::tray {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
// Also exported as the item's Menu property, which is how the tray host finds the menu object.
constexpr const char* kMenuPath = "/StatusNotifierMenu";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuIface = "com.canonical.dbusmenu";
// Serves as the watcher's bus name, as the interface of the register call and as arg0 of the
// NameOwnerChanged match rule.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// GDBus dispatches by this description and refuses methods and properties that are not in it.
// Property names and types must agree with the values that Start puts into props_, and "readwrite"
// is what lets a bus write reach ItemSetThunk. A new method also needs handling in OnItemCall,
// where a name without a case of its own counts as a left click.
constexpr const char* kItemXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <method name="Activate">
   <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
  </method>
  <method name="SecondaryActivate">
   <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
  </method>
  <method name="ContextMenu">
   <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
  </method>
  <method name="Scroll">
   <arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/>
  </method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
  <property name="Status" type="s" access="read"/>
  <property name="Title" type="s" access="readwrite"/>
  <property name="Id" type="s" access="read"/>
  <property name="Category" type="s" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="readwrite"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="readwrite"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="readwrite"/>
 </interface>
</node>)xml";

// The out arguments must match the format strings of the replies in OnMenuCall: GetLayout's "u"
// and "(ia{sv}av)", for example, are built there as "(u@(ia{sv}av))". The property types must
// match what Start and Refresh put into menu_props_.
constexpr const char* kMenuXml = R"xml(<node>
 <interface name="com.canonical.dbusmenu">
  <method name="GetLayout">
   <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
   <arg name="propertyNames" type="as" direction="in"/>
   <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
   <arg name="properties" type="a(ia{sv})" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/>
   <arg name="value" type="v" direction="out"/>
  </method>
  <method name="Event">
   <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
   <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg name="ids" type="ai" direction="in"/>
   <arg name="updatesNeeded" type="ai" direction="out"/><arg name="idErrors" type="ai" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg name="updatedProps" type="a(ia{sv})"/><arg name="removedProps" type="a(ias)"/>
  </signal>
  <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
  <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  <property name="Version" type="u" access="readwrite"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
 </interface>
</node>)xml";

// The looked-up interface belongs to the node, so it gets a reference of its own before the node
// is released. Parse errors are not reported: xml must be well formed and contain an interface
// called name.
GDBusInterfaceInfo* InterfaceInfo(const char* xml, const char* name) {
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
  GDBusInterfaceInfo* info = g_dbus_interface_info_ref(g_dbus_node_info_lookup_interface(node, name));
  g_dbus_node_info_unref(node);
  return info;
}

// Parsed on first use and kept for the life of the process, so all trays share one description;
// the static initialisation is thread-safe.
GDBusInterfaceInfo* ItemInfo() {
  static GDBusInterfaceInfo* info = InterfaceInfo(kItemXml, kItemIface);
  return info;
}

GDBusInterfaceInfo* MenuInfo() {
  static GDBusInterfaceInfo* info = InterfaceInfo(kMenuXml, kMenuIface);
  return info;
}

// Consumes err. A caller that uses the same variable again must set it back to nullptr first,
// because GLib expects an empty error slot. A null err gives "unknown error".
std::string ErrorText(GError* err) {
  std::string text = err != nullptr ? err->message : "unknown error";
  if (err != nullptr) g_error_free(err);
  return text;
}

// Wraps the single pixmap in an array, the type IconPixmap has. A 2 x 1 image gives one entry (2,
// 1, 8 bytes); the empty pixmap still gives one entry, (0, 0, no bytes). Like the builders below,
// it returns a floating reference for the caller to sink or pass on.
GVariant* PixmapVariant(const Pixmap& px) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  g_variant_builder_add(&b, "(ii@ay)", px.width, px.height,
                        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, px.pixels.data(), px.pixels.size(), 1));
  return g_variant_builder_end(&b);
}

// The four fields are icon name, icon pixmaps, title and description; text goes into the title.
// The empty pixmap array must name its element type, as there is no element to take it from.
GVariant* ToolTipVariant(const std::string& text) {
  return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0), text.c_str(),
                       "");
}

// Strings are the last case, without a test of their own: a further type in PropValue needs a
// branch here, or std::get throws.
GVariant* PropVariant(const PropValue& v) {
  if (const bool* b = std::get_if<bool>(&v)) return g_variant_new_boolean(*b);
  if (const int32_t* i = std::get_if<int32_t>(&v)) return g_variant_new_int32(*i);
  return g_variant_new_string(std::get<std::string>(v).c_str());
}

// The builder is given its full type, so an empty map still yields a valid empty dictionary.
GVariant* PropMapVariant(const PropMap& props) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  for (const auto& [name, value] : props) g_variant_builder_add(&b, "{sv}", name.c_str(), PropVariant(value));
  return g_variant_builder_end(&b);
}

// Makes a new floating value at each call. AboutToShowGroup needs two of them, since g_variant_new
// consumes each one.
GVariant* EmptyInts() { return g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0); }

// Converts the tree depth first. D-Bus has no recursive types, so each child is boxed in a
// variant: a root 0 with leaves 1 and 2 becomes (0, props, [<(1, props, [])>, <(2, props, [])>]).
GVariant* NodeVariant(const MenuNode& node) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  for (const auto& child : node.children) g_variant_builder_add(&children, "v", NodeVariant(child));
  return g_variant_new("(i@a{sv}@av)", node.id, PropMapVariant(node.props), g_variant_builder_end(&children));
}

}  // namespace

// One exported property set: name to value, with a lock of its own.
struct Tray::Props {
  // Guards values only and is held for just the map access, so it can be taken while lock_ or
  // menu_lock_ is held.
  std::mutex mu;
  std::map<std::string, GVariant*> values;

  ~Props() {
    for (auto& [name, value] : values) g_variant_unref(value);
  }
  // A new reference, or nullptr for an unknown name.
  GVariant* Get(const std::string& name) {
    std::lock_guard lock(mu);
    auto it = values.find(name);
    // The added reference keeps the value alive for the caller even if Set replaces it right after
    // the lock is released.
    return it == values.end() ? nullptr : g_variant_ref(it->second);
  }
  // Takes over the caller's reference (or sinks a floating one).
  void Set(const std::string& name, GVariant* value) {
    // Sinks a floating reference and leaves a normal one as it is, so the map owns exactly one
    // reference either way. A caller that still needs the value passes g_variant_ref(value).
    g_variant_take_ref(value);
    std::lock_guard lock(mu);
    auto [it, inserted] = values.try_emplace(name, value);
    if (!inserted) {
      // The map held its own reference to the old value; it is dropped before the new one takes
      // its place.
      g_variant_unref(it->second);
      it->second = value;
    }
  }
};

// ---- ClickChannel and MenuItem ----

bool ClickChannel::Wait(std::stop_token stop) {
  // Counts the receiver in, sleeps until a click is there or stop is requested, and counts it out
  // again, all under mu_. Offer relies on waiters_ to know whether somebody can take a click.
  std::unique_lock lock(mu_);
  ++waiters_;
  cv_.wait(lock, stop, [this] { return delivered_ > 0; });
  --waiters_;
  // The count decides, not the stop token: a click already handed over is still taken when stop
  // arrives at the same time.
  if (delivered_ == 0) return false;
  --delivered_;
  return true;
}

bool ClickChannel::Offer() {
  {
    std::lock_guard lock(mu_);
    // Each undelivered click needs a waiter of its own. With one receiver waiting, the first Offer
    // raises delivered_ to 1; a second one before the receiver wakes finds 1 <= 1 and is dropped.
    // So no click is left over for a later Wait.
    if (waiters_ <= delivered_) return false;
    ++delivered_;
  }
  // Notified after the lock is released, so that the woken receiver does not run straight into a
  // held mutex.
  cv_.notify_one();
  return true;
}

void MenuItem::Hide() { tray_->SetItemVisible(id_, false); }
void MenuItem::Show() { tray_->SetItemVisible(id_, true); }

// ---- Tray ----

Tray::Tray(std::string bus_address, LogOutput log)
    : bus_address_(std::move(bus_address)),
      log_(std::move(log)), props_(std::make_unique<Props>()), menu_props_(std::make_unique<Props>()) {}

// End must come first: it stops the loop thread, which uses the objects released below.
Tray::~Tray() {
  End();
  // A thread cannot join itself, so when the tray is destroyed from within on_ready the thread is
  // detached instead. Destroying a std::thread that is still joinable would terminate the program.
  if (ready_thread_.joinable() && ready_thread_.get_id() != std::this_thread::get_id()) ready_thread_.join();
  if (ready_thread_.joinable()) ready_thread_.detach();
  if (context_ != nullptr) g_main_context_unref(context_);
  if (loop_ != nullptr) g_main_loop_unref(loop_);
  if (cancel_ != nullptr) g_object_unref(cancel_);
}

// Process 4242 gets "org.kde.StatusNotifierItem-4242-1". The final 1 is fixed, so two trays in one
// process ask for the same name.
std::string Tray::BusName() { return fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid()); }

// Must come before Start, which reads on_ready_. Clearing exit_called_ arms on_exit again, so an
// End after a new Register calls the new callback.
void Tray::Register(std::function<void()> on_ready, std::function<void()> on_exit) {
  std::lock_guard lock(callbacks_lock_);
  on_ready_ = std::move(on_ready);
  on_exit_ = on_exit ? std::move(on_exit) : [] {};
  exit_called_ = false;
}

void Tray::SetLeftClick(std::function<void()> fn) {
  std::lock_guard lock(callbacks_lock_);
  left_click_ = std::move(fn);
}

void Tray::SetRightClick(std::function<void()> fn) {
  std::lock_guard lock(callbacks_lock_);
  right_click_ = std::move(fn);
}

// The caller must unref the result. Holding its own reference lets it finish its work on the
// connection while End clears conn_.
GDBusConnection* Tray::Conn() const {
  std::lock_guard lock(conn_lock_);
  return conn_ != nullptr ? G_DBUS_CONNECTION(g_object_ref(conn_)) : nullptr;
}

bool Tray::Connected() const {
  std::lock_guard lock(conn_lock_);
  return conn_ != nullptr;
}

uint32_t Tray::MenuRevision() const {
  std::lock_guard lock(menu_lock_);
  return menu_.version();
}

void Tray::Start() {
  {
    std::lock_guard lock(callbacks_lock_);
    // The thread gets a copy of the callback and runs beside the rest of Start, so on_ready can
    // set the icon or add items before the bus is connected. It also runs when the connection
    // fails. The joinable test keeps a second Start from launching it again.
    if (on_ready_ && !ready_thread_.joinable()) ready_thread_ = std::thread(on_ready_);
  }
  if (context_ != nullptr) return;  // started once; nothing restarts the tray

  GError* err = nullptr;
  std::string address = bus_address_;
  if (address.empty()) {
    gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (found == nullptr) {
      Logf(log_, "bellwick error: failed to connect to DBus: {}", ErrorText(err));
      return;
    }
    address = found;
    g_free(found);
  }
  // Opens a connection of the tray's own instead of the process-wide shared one, so End can close
  // it without cutting off other users. The two flags make it log in as a client and introduce
  // itself to the bus.
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (conn == nullptr) {
    Logf(log_, "bellwick error: failed to connect to DBus: {}", ErrorText(err));
    return;
  }

  // A non-null context_ also marks the tray as started. It is set only once the connection stands,
  // so a Start that failed above can be tried again.
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  cancel_ = g_cancellable_new();
  // Method calls, signal subscriptions and call replies are dispatched to
  // the tray's own context, which the loop thread runs.
  g_main_context_push_thread_default(context_);
  // Undoes the export when the menu cannot be registered. conn_ is not set at this point, so the
  // other methods go on seeing no connection, and the loop thread is not started.
  auto fail = [&](std::string line) {
    Logf(log_, "{}", line);
    if (item_reg_ != 0) g_dbus_connection_unregister_object(conn, item_reg_);
    if (menu_reg_ != 0) g_dbus_connection_unregister_object(conn, menu_reg_);
    item_reg_ = menu_reg_ = 0;
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
    g_main_context_pop_thread_default(context_);
  };

  static const GDBusInterfaceVTable item_vtable = {ItemMethodThunk, ItemGetThunk, ItemSetThunk, {}};
  static const GDBusInterfaceVTable menu_vtable = {MenuMethodThunk, MenuGetThunk, MenuSetThunk, {}};
  // The object's properties and introspection come with its registration.
  item_reg_ = g_dbus_connection_register_object(conn, kItemPath, ItemInfo(), &item_vtable, this, nullptr, &err);
  // Not fatal, unlike a failed menu export: Start goes on with the menu object. item_reg_ stays 0,
  // which End takes as nothing to unregister.
  if (item_reg_ == 0) Logf(log_, "bellwick error: failed to export status notifier item: {}", ErrorText(err));
  // ErrorText has freed the error, and the next call needs an empty slot.
  err = nullptr;
  menu_reg_ = g_dbus_connection_register_object(conn, kMenuPath, MenuInfo(), &menu_vtable, this, nullptr, &err);
  if (menu_reg_ == 0) {
    return fail(fmt::format("bellwick error: failed to export status notifier menu: {}", ErrorText(err)));
  }

  GVariant* reply = g_dbus_connection_call_sync(
      conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", BusName().c_str(), 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  if (reply == nullptr) {
    // Only logged, because the watcher is told the object path and not this name.
    Logf(log_, "bellwick error: failed to request name: {}", ErrorText(err));
    err = nullptr;
  } else {
    g_variant_unref(reply);
  }

  {
    // SetIcon and SetTooltip calls made before this point only stored their values; here they are
    // exported. With no title the Id falls back to the process, such as "bellwick_4242". The
    // objects are already registered, but nobody runs context_ yet, so no property read is
    // dispatched before the values are in place.
    std::lock_guard lock(lock_);
    const std::string id = title_.empty() ? fmt::format("bellwick_{}", ::getpid()) : title_;
    props_->Set("Status", g_variant_new_string("Active"));
    props_->Set("Title", g_variant_new_string(title_.c_str()));
    props_->Set("Id", g_variant_new_string(id.c_str()));
    props_->Set("Category", g_variant_new_string("ApplicationStatus"));
    props_->Set("IconName", g_variant_new_string(""));
    props_->Set("IconPixmap", PixmapVariant(ConvertToPixels(icon_data_, log_)));
    props_->Set("IconThemePath", g_variant_new_string(""));
    props_->Set("ItemIsMenu", g_variant_new_boolean(FALSE));
    props_->Set("Menu", g_variant_new_object_path(kMenuPath));
    props_->Set("ToolTip", ToolTipVariant(tooltip_title_));
  }
  // The revision is copied out under menu_lock_, and the property is set after the lock is
  // released.
  uint32_t version;
  {
    std::lock_guard lock(menu_lock_);
    version = menu_.version();
  }
  menu_props_->Set("Version", g_variant_new_uint32(version));
  menu_props_->Set("TextDirection", g_variant_new_string("ltr"));
  menu_props_->Set("Status", g_variant_new_string("normal"));
  menu_props_->Set("IconThemePath", g_variant_new_strv(nullptr, 0));

  {
    // From here conn_ owns the reference. It has to be set before RegisterWithWatcher, which gets
    // its connection through Conn.
    std::lock_guard lock(conn_lock_);
    conn_ = conn;
  }
  // Opens the gate for SetIcon, SetTooltip and Refresh, which until now return before sending
  // signals. All properties exist by this time.
  props_exported_ = true;

  // Registration, and again whenever the watcher's name gets an owner.
  RegisterWithWatcher();
  // The match rule is added by hand so that a refusal can be logged. The subscription below
  // therefore passes NO_MATCH_RULE, which keeps GDBus from adding a rule too, and is made only
  // when the bus accepted this one.
  reply = g_dbus_connection_call_sync(
      conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
      g_variant_new("(s)", fmt::format("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                       "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='{}'",
                                       kWatcherName)
                               .c_str()),
      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  if (reply == nullptr) {
    Logf(log_, "bellwick error: failed to register signal matching: {}", ErrorText(err));
  } else {
    g_variant_unref(reply);
    owner_sub_ = g_dbus_connection_signal_subscribe(conn, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                                    "NameOwnerChanged", "/org/freedesktop/DBus", kWatcherName,
                                                    G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE, NameOwnerChangedThunk, this,
                                                    nullptr);
  }
  // Also gives up ownership of the context, which the loop thread must acquire before it can run
  // it. The pop therefore stands before the thread is created.
  g_main_context_pop_thread_default(context_);

  loop_thread_ = std::thread([this] {
    // Makes context_ the default of this thread too, so a register call started from
    // NameOwnerChangedThunk gets its reply here.
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

void Tray::End() {
  std::function<void()> exit_fn;
  {
    // The flag is set and the callback copied under the lock, so of several End calls only one
    // gets to run it.
    std::lock_guard lock(callbacks_lock_);
    if (!exit_called_) {
      exit_called_ = true;
      exit_fn = on_exit_;
    }
  }
  // Runs without the lock and while the connection is still up, so the callback may use the tray's
  // setters or call End itself; that inner call finds exit_called_ set.
  if (exit_fn) exit_fn();

  // Moving the pointer out under the lock gives the teardown to one caller. A second End gets
  // nullptr and skips the bus work.
  GDBusConnection* conn;
  {
    std::lock_guard lock(conn_lock_);
    conn = conn_;
    conn_ = nullptr;
  }
  props_exported_ = false;
  if (conn != nullptr) {
    if (owner_sub_ != 0) g_dbus_connection_signal_unsubscribe(conn, owner_sub_);
    if (item_reg_ != 0) g_dbus_connection_unregister_object(conn, item_reg_);
    if (menu_reg_ != 0) g_dbus_connection_unregister_object(conn, menu_reg_);
    owner_sub_ = item_reg_ = menu_reg_ = 0;
    // Ends a register call that is still waiting for its reply. Its callback then sees the
    // CANCELLED error and logs nothing.
    g_cancellable_cancel(cancel_);
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
  }
  std::call_once(quit_once_, [this] {
    if (loop_ == nullptr) return;
    // Quit from the loop thread itself: a quit that arrives before the
    // thread has entered the loop would otherwise be lost.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, context_);
    // The context holds its own reference to the attached source, so the local one can go.
    g_source_unref(quit);
  });
  // End can run on the loop thread, for instance from a click callback, and joining there would
  // wait for itself. The thread then stays joinable, and a later End from another thread, such as
  // the destructor's, joins it.
  if (loop_thread_.joinable() && loop_thread_.get_id() != std::this_thread::get_id()) {
    loop_thread_.join();
    // Let the replies and callbacks still queued (now cancelled) finish.
    while (g_main_context_iteration(context_, FALSE)) {
    }
  }
  if (conn != nullptr) g_object_unref(conn);
}

// Used by Start and again from the loop thread. The call is asynchronous, so neither waits for the
// watcher; without a connection it does nothing.
void Tray::RegisterWithWatcher() {
  GDBusConnection* conn = Conn();
  if (conn == nullptr) return;
  g_dbus_connection_call(
      conn, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem", g_variant_new("(s)", kItemPath),
      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancel_,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        // The reply may come after the tray is gone: the callback owns its
        // own copy of the output.
        std::unique_ptr<LogOutput> log(static_cast<LogOutput*>(data));
        GError* err = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
        if (reply != nullptr) {
          g_variant_unref(reply);
        } else if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
          // Cancelling is part of a normal End and leaves no log line.
          g_error_free(err);
        } else {
          Logf(*log, "bellwick error: failed to register: {}", ErrorText(err));
        }
      },
      new LogOutput(log_));
  g_object_unref(conn);
}

void Tray::NameOwnerChangedThunk(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                 GVariant* params, gpointer self) {
  // The arguments are the name, its old owner and its new owner. An empty new owner means that the
  // watcher has gone, so there is nobody to register with until the next signal.
  if (g_variant_n_children(params) < 3) return;
  GVariant* owner = g_variant_get_child_value(params, 2);
  const bool has_owner = g_variant_is_of_type(owner, G_VARIANT_TYPE_STRING) && *g_variant_get_string(owner, nullptr);
  g_variant_unref(owner);
  if (has_owner) static_cast<Tray*>(self)->RegisterWithWatcher();
}

// Does not consume a normal reference to value: the builder adds its own. The value travels in the
// signal and the list of invalidated names is empty, so receivers need not read the property
// again.
void Tray::EmitPropertiesChanged(const char* path, const char* iface, const std::string& name, GVariant* value) {
  GDBusConnection* conn = Conn();
  if (conn == nullptr) return;
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", name.c_str(), value);
  g_dbus_connection_emit_signal(conn, nullptr, path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                g_variant_new("(s@a{sv}@as)", iface, g_variant_builder_end(&changed),
                                              g_variant_new_strv(nullptr, 0)),
                                nullptr);
  g_object_unref(conn);
}

void Tray::SetIcon(std::vector<uint8_t> image) {
  // Decoded before the lock is taken, so a large image does not hold up other users of lock_, and
  // before the bytes are moved away below. Bytes that cannot be decoded replace the current icon
  // with the empty pixmap.
  Pixmap px = ConvertToPixels(image, log_);
  std::lock_guard lock(lock_);
  icon_data_ = std::move(image);
  if (!props_exported_) return;
  // The reference is made a normal one first because the value is used twice: Set takes over the
  // extra reference, and the signal still needs the value afterwards.
  GVariant* value = g_variant_ref_sink(PixmapVariant(px));
  props_->Set("IconPixmap", g_variant_ref(value));
  EmitPropertiesChanged(kItemPath, kItemIface, "IconPixmap", value);
  g_variant_unref(value);
  // The item interface has a change signal of its own besides PropertiesChanged. It carries no
  // data; a host that listens for it reads IconPixmap again, so the property is set first.
  if (GDBusConnection* conn = Conn()) {
    GError* err = nullptr;
    if (!g_dbus_connection_emit_signal(conn, nullptr, kItemPath, kItemIface, "NewIcon", nullptr, &err)) {
      Logf(log_, "bellwick error: failed to emit new icon signal: {}", ErrorText(err));
    }
    g_object_unref(conn);
  }
}

void Tray::SetTooltip(std::string text) {
  std::lock_guard lock(lock_);
  tooltip_title_ = std::move(text);
  if (!props_exported_) return;
  GVariant* value = g_variant_ref_sink(ToolTipVariant(tooltip_title_));
  props_->Set("ToolTip", g_variant_ref(value));
  EmitPropertiesChanged(kItemPath, kItemIface, "ToolTip", value);
  g_variant_unref(value);
}

std::shared_ptr<MenuItem> Tray::AddMenuItem(std::string title, std::string tooltip) {
  std::shared_ptr<MenuItem> item;
  {
    std::unique_lock lock(registry_lock_);
    // The constructor is private, which rules out make_shared. Counting up before use makes the
    // first id 1; 0 is the root, the default parent of a new item.
    item.reset(new MenuItem(this, ++next_id_, std::move(title), std::move(tooltip)));
    registry_[item->id()] = item;
  }
  // Called after registry_lock_ is released, so that lock and menu_lock_ are not nested. The item
  // is already in the registry when a host can first see it.
  AddOrUpdateMenuItem(*item);
  return item;
}

void Tray::AddOrUpdateMenuItem(const MenuItem& item) {
  std::lock_guard lock(menu_lock_);
  bool existed = menu_.AddOrUpdate({.id = item.id_,
                                    .parent_id = item.parent_id_,
                                    .title = item.title_,
                                    .disabled = item.disabled_,
                                    .checked = item.checked_,
                                    .checkable = item.checkable_});
  // New items show at the host's next GetLayout; changes publish a revision.
  if (existed) Refresh();
}

// Publishes a revision only when menu_ answers true. The lock stays held through Refresh, which
// must not lock menu_lock_ again as the mutex is not recursive.
void Tray::SetItemVisible(uint32_t id, bool visible) {
  std::lock_guard lock(menu_lock_);
  if (menu_.SetVisible(static_cast<int32_t>(id), visible)) Refresh();
}

void Tray::Refresh() {
  GDBusConnection* conn = Conn();
  // Before export and after End no revision number is used up, and the stored change is simply
  // part of the next layout.
  if (conn == nullptr || !props_exported_) {
    if (conn != nullptr) g_object_unref(conn);
    return;
  }
  // The caller holds menu_lock_ until both signals are sent, so revisions are announced in rising
  // order.
  const uint32_t version = menu_.NextVersion();
  GVariant* value = g_variant_ref_sink(g_variant_new_uint32(version));
  menu_props_->Set("Version", g_variant_ref(value));
  EmitPropertiesChanged(kMenuPath, kMenuIface, "Version", value);
  g_variant_unref(value);
  GError* err = nullptr;
  // Parent 0 is the root, which tells the host to fetch the whole menu again.
  if (!g_dbus_connection_emit_signal(conn, nullptr, kMenuPath, kMenuIface, "LayoutUpdated",
                                     g_variant_new("(ui)", version, 0), &err)) {
    Logf(log_, "bellwick error: failed to emit layout updated signal: {}", ErrorText(err));
  }
  g_object_unref(conn);
}

// An id from the bus may be any int32. A negative one wraps, -1 to 4294967295, and normally just
// finds no item and is logged.
void Tray::Select(int32_t id) {
  std::shared_ptr<MenuItem> item;
  {
    std::shared_lock lock(registry_lock_);
    auto it = registry_.find(static_cast<uint32_t>(id));
    // The copied pointer keeps the item alive after the registry lock is released, so Offer runs
    // without that lock.
    if (it != registry_.end()) item = it->second;
  }
  if (!item) {
    Logf(log_, "bellwick error: no menu item with ID {}", id);
    return;
  }
  (void)item->clicked().Offer();
}

// ---- D-Bus entry points (run on the tray's loop thread) ----

void Tray::OnItemCall(const std::string& method, GVariant*, GDBusMethodInvocation* inv) {
  std::function<void()> fn;
  if (method == "Scroll") {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "Scroll is not supported");
    return;
  }
  {
    std::lock_guard lock(callbacks_lock_);
    // Copied under the lock and called outside it, so a callback may itself call SetLeftClick or
    // SetRightClick.
    fn = method == "ContextMenu" ? right_click_ : left_click_;
  }
  if (fn) fn();
  g_dbus_method_invocation_return_value(inv, nullptr);
}

void Tray::OnMenuCall(const std::string& method, GVariant* params, GDBusMethodInvocation* inv) {
  if (method == "GetLayout") {
    gint32 parent = 0, depth = 0;
    g_variant_get_child(params, 0, "i", &parent);
    g_variant_get_child(params, 1, "i", &depth);
    std::optional<MenuNode> node;
    uint32_t version = 0;
    {
      // Layout and revision are read under one lock, so they belong together. An unknown parent
      // leaves node empty and is answered with revision 0 and a default node.
      std::lock_guard lock(menu_lock_);
      node = menu_.Layout(parent, depth);
      if (node) version = menu_.version();
    }
    g_dbus_method_invocation_return_value(
        inv, g_variant_new("(u@(ia{sv}av))", version, NodeVariant(node.value_or(MenuNode{}))));
  } else if (method == "GetGroupProperties") {
    GVariant* ids_v = g_variant_get_child_value(params, 0);
    gsize n = 0;
    const gint32* raw = static_cast<const gint32*>(g_variant_get_fixed_array(ids_v, &n, sizeof(gint32)));
    // raw points into ids_v, so the ids are copied before it is released. An empty list gives n =
    // 0 and an empty vector.
    std::vector<int32_t> ids(raw, raw + n);
    g_variant_unref(ids_v);
    std::vector<std::pair<int32_t, PropMap>> found;
    {
      std::lock_guard lock(menu_lock_);
      found = menu_.GroupProperties(ids);
    }
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    for (const auto& [id, props] : found) g_variant_builder_add(&b, "(i@a{sv})", id, PropMapVariant(props));
    g_dbus_method_invocation_return_value(inv, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
  } else if (method == "GetProperty") {
    gint32 id = 0;
    const gchar* name = nullptr;
    // "&s" borrows the name from params, so it is not freed here.
    g_variant_get(params, "(i&s)", &id, &name);
    std::optional<PropValue> value;
    {
      std::lock_guard lock(menu_lock_);
      value = menu_.Property(id, name);
    }
    if (!value) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.InvalidArgs",
                                                 fmt::format("no property {} on menu item {}", name, id).c_str());
      return;
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", PropVariant(*value)));
  } else if (method == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    g_variant_get_child(params, 0, "i", &id);
    g_variant_get_child(params, 1, "&s", &event);
    // Other events, such as hovering, are acknowledged without effect.
    if (std::string_view(event) == "clicked") Select(id);
    g_dbus_method_invocation_return_value(inv, nullptr);
  } else if (method == "EventGroup") {
    GVariant* events = g_variant_get_child_value(params, 0);
    const gsize n = g_variant_n_children(events);
    // Clicks are handled in the order of the array. The event text is borrowed from entry, so
    // entry is released only after the comparison.
    for (gsize i = 0; i < n; ++i) {
      gint32 id = 0;
      const gchar* event = nullptr;
      GVariant* entry = g_variant_get_child_value(events, i);
      g_variant_get_child(entry, 0, "i", &id);
      g_variant_get_child(entry, 1, "&s", &event);
      if (std::string_view(event) == "clicked") Select(id);
      g_variant_unref(entry);
    }
    g_variant_unref(events);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(@ai)", EmptyInts()));
  } else if (method == "AboutToShow") {
    // FALSE tells the host that it need not fetch the layout again before opening the menu.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
  } else if (method == "AboutToShowGroup") {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(@ai@ai)", EmptyInts(), EmptyInts()));
  } else {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method.c_str());
  }
}

// self is the Tray that Start passed at registration. End unregisters the objects and joins the
// loop thread, so the pointer must stay valid until then.
void Tray::ItemMethodThunk(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
  static_cast<Tray*>(self)->OnItemCall(method, params, inv);
}

void Tray::MenuMethodThunk(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
  static_cast<Tray*>(self)->OnMenuCall(method, params, inv);
}

// GDBus takes over the reference that Get added. A null result must come with err set, which is
// how GDBus tells a failure from a value.
GVariant* Tray::ItemGetThunk(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                             GError** err, gpointer self) {
  GVariant* v = static_cast<Tray*>(self)->props_->Get(name);
  if (v == nullptr) g_set_error(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return v;
}

GVariant* Tray::MenuGetThunk(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                             GError** err, gpointer self) {
  GVariant* v = static_cast<Tray*>(self)->menu_props_->Get(name);
  if (v == nullptr) g_set_error(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return v;
}

// value belongs to GDBus, so the property set gets a reference of its own. Only the exported copy
// changes: icon_data_ and tooltip_title_ keep the program's values, and the next SetIcon or
// SetTooltip overwrites what was written here.
gboolean Tray::ItemSetThunk(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                            GVariant* value, GError**, gpointer self) {
  auto* tray = static_cast<Tray*>(self);
  tray->props_->Set(name, g_variant_ref(value));
  tray->EmitPropertiesChanged(kItemPath, kItemIface, name, value);
  return TRUE;
}

// Works like ItemSetThunk on the menu's set. A written Version does not touch the revision in
// menu_, and the next Refresh replaces it.
gboolean Tray::MenuSetThunk(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                            GVariant* value, GError**, gpointer self) {
  auto* tray = static_cast<Tray*>(self);
  tray->menu_props_->Set(name, g_variant_ref(value));
  tray->EmitPropertiesChanged(kMenuPath, kMenuIface, name, value);
  return TRUE;
}

}  // namespace palvenor::tray
