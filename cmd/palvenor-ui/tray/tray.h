// The tray icon on the user's session bus, written on GDBus: a
// StatusNotifierItem ("/StatusNotifierItem") for the icon, its tooltip and
// clicks, and a dbusmenu object ("/StatusNotifierMenu") for the menu that
// the desktop's tray host draws. The item registers with the desktop's
// StatusNotifierWatcher and again whenever the watcher's name gets a new
// owner (a restarted tray host).
//
// The package knows nothing of the program: it is handed image bytes,
// texts, menu items and callbacks, and reports menu clicks on one channel
// per item. Every failure is one log line (tray_log.h); without a session
// bus the program runs without a tray icon.
#pragma once

#include <gio/gio.h>

#include "cmd/palvenor-ui/tray/tray_log.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "cmd/palvenor-ui/tray/menu.h"
#include "cmd/palvenor-ui/tray/pixmap.h"

namespace palvenor::tray {

// An unbuffered click channel: a click reaches the program only when a
// receiver waits on the channel at that moment; otherwise it is dropped.
class ClickChannel {
 public:
  // Waits for one click; false when stop was requested first.
  bool Wait(std::stop_token stop);
  // Hands one click to a waiting receiver without blocking; false when
  // nobody waits.
  bool Offer();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int waiters_ = 0;
  int delivered_ = 0;
};

class Tray;

class MenuItem {
 public:
  uint32_t id() const { return id_; }
  const std::string& title() const { return title_; }
  ClickChannel& clicked() { return clicked_; }
  // Sets the node's "visible" property and publishes a new menu revision.
  void Hide();
  void Show();

 private:
  friend class Tray;
  MenuItem(Tray* tray, uint32_t id, std::string title, std::string tooltip)
      : tray_(tray), id_(id), title_(std::move(title)), tooltip_(std::move(tooltip)) {}

  Tray* tray_;
  uint32_t id_;
  std::string title_;
  std::string tooltip_;  // kept, not exported
  bool disabled_ = false, checked_ = false, checkable_ = false;
  uint32_t parent_id_ = 0;
  ClickChannel clicked_;
};

class Tray {
 public:
  // bus_address: the bus to use; "" means the session bus of the
  // environment. log: where the tray's failure lines go.
  explicit Tray(std::string bus_address = "", LogOutput log = WriteToStderr);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Records the callbacks: on_ready runs in a task of its own when the
  // tray starts, on_exit once at the end.
  void Register(std::function<void()> on_ready, std::function<void()> on_exit);
  // Connects and exports everything, registers with the watcher and keeps
  // the registration. Returns once the objects are on the bus (or failed).
  void Start();
  // Runs on_exit once, closes the bus connection and ends the watcher.
  void End();

  void SetIcon(std::vector<uint8_t> image);
  void SetTooltip(std::string text);
  // A new top-level item with the next id (1, 2, ...).
  std::shared_ptr<MenuItem> AddMenuItem(std::string title, std::string tooltip);
  // Activate and SecondaryActivate call the left-click callback,
  // ContextMenu the right-click one; each click reads the current setting.
  void SetLeftClick(std::function<void()> fn);
  void SetRightClick(std::function<void()> fn);

  bool Connected() const;
  uint32_t MenuRevision() const;
  // The well-known name requested: "org.kde.StatusNotifierItem-<pid>-1".
  static std::string BusName();

 private:
  friend class MenuItem;
  struct Props;  // an exported property set

  void SetItemVisible(uint32_t id, bool visible);
  void AddOrUpdateMenuItem(const MenuItem& item);
  void Refresh();  // publishes a new menu revision; called under menu_lock_
  void RegisterWithWatcher();
  void EmitPropertiesChanged(const char* path, const char* iface, const std::string& name, GVariant* value);
  GDBusConnection* Conn() const;  // a new reference or nullptr

  void Select(int32_t id);
  void OnItemCall(const std::string& method, GVariant* params, GDBusMethodInvocation* inv);
  void OnMenuCall(const std::string& method, GVariant* params, GDBusMethodInvocation* inv);
  static void ItemMethodThunk(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                              GDBusMethodInvocation*, gpointer);
  static void MenuMethodThunk(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                              GDBusMethodInvocation*, gpointer);
  static GVariant* ItemGetThunk(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                                gpointer);
  static gboolean ItemSetThunk(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                               GError**, gpointer);
  static GVariant* MenuGetThunk(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                                gpointer);
  static gboolean MenuSetThunk(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                               GError**, gpointer);
  static void NameOwnerChangedThunk(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                    GVariant*, gpointer);

  const std::string bus_address_;
  const LogOutput log_;

  // lock_ guards the item state and whether the property sets are
  // exported; menu_lock_ (exclusive, also for reads) the menu tree and its
  // revision. The two are never held together; the property sets and the
  // connection pointer have leaf locks of their own.
  mutable std::mutex lock_;
  std::vector<uint8_t> icon_data_;
  std::string title_;
  std::string tooltip_title_;
  std::atomic<bool> props_exported_ = false;
  std::unique_ptr<Props> props_;
  std::unique_ptr<Props> menu_props_;

  mutable std::mutex menu_lock_;
  Menu menu_;

  mutable std::shared_mutex registry_lock_;
  std::map<uint32_t, std::shared_ptr<MenuItem>> registry_;
  uint32_t next_id_ = 0;

  std::mutex callbacks_lock_;
  std::function<void()> on_ready_, on_exit_;
  std::function<void()> left_click_, right_click_;
  bool exit_called_ = false;

  mutable std::mutex conn_lock_;
  GDBusConnection* conn_ = nullptr;

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GCancellable* cancel_ = nullptr;
  std::thread loop_thread_;
  std::thread ready_thread_;
  guint item_reg_ = 0, menu_reg_ = 0, owner_sub_ = 0;
  std::once_flag quit_once_;
};

}  // namespace palvenor::tray
