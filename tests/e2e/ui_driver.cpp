// e2e-ui-driver: works the desktop program's window the way a user does,
// for the end-to-end walk. It finds a control through the accessibility
// tree the web view exposes (by the element's id, or by role and name), and
// then acts with real X input: the pointer moves to the middle of the
// control and clicks, keys are pressed and released (XTest). So every click
// and every typed letter goes through the page's own event handlers, as a
// user's would; the accessibility tree only says where things are and what
// they show.
//
//   e2e-ui-driver [--wait SECONDS] find SELECTOR     "x y w h states" of the control
//   e2e-ui-driver [--wait SECONDS] click SELECTOR    scrolls it into view and clicks it
//   e2e-ui-driver [--wait SECONDS] hover SELECTOR    moves the pointer onto it (shows
//                                                what appears on hover only)
//   e2e-ui-driver [--wait SECONDS] gone SELECTOR     succeeds once no such control shows
//   e2e-ui-driver type TEXT                      types into the focused control
//   e2e-ui-driver key KEYSYM...                  presses keys ("Return", "ctrl+a")
//   e2e-ui-driver [--wait SECONDS] tray PID ITEM clicks item ITEM (1: the first) of the
//                                                tray menu of program PID, as a tray host does
//   e2e-ui-driver dump                           the tree, one control a line
//   e2e-ui-driver shot FILE.png                  a picture of the screen
//
// SELECTOR is "#id" (the element's id), "role:name" (role as the accessibility
// tree names it, e.g. "push button:Login"; the name is matched exactly) or
// "~text" (any control whose name or own text contains text; the text of a
// control holds its children as placeholders, so this is the innermost). With --wait the
// command retries until the control shows or the time is up. Exit status 0
// on success, 1 when the control is not there, 2 on a usage or set-up error.
#include <atspi/atspi.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace {

using namespace std::chrono_literals;

struct Found {
  AtspiAccessible* acc = nullptr;  // one reference, released by the caller
  std::string role, name, states;
  int x = 0, y = 0, w = 0, h = 0;  // on the screen
};

std::string Take(gchar* s) {
  std::string out = s != nullptr ? s : "";
  g_free(s);
  return out;
}

std::string Role(AtspiAccessible* a) { return Take(atspi_accessible_get_role_name(a, nullptr)); }
std::string Name(AtspiAccessible* a) { return Take(atspi_accessible_get_name(a, nullptr)); }

std::string Attribute(AtspiAccessible* a, const char* key) {
  GHashTable* attrs = atspi_accessible_get_attributes(a, nullptr);
  if (attrs == nullptr) return "";
  const auto* v = static_cast<const char*>(g_hash_table_lookup(attrs, key));
  std::string out = v != nullptr ? v : "";
  g_hash_table_unref(attrs);
  return out;
}

std::string Text(AtspiAccessible* a) {
  AtspiText* t = atspi_accessible_get_text_iface(a);
  if (t == nullptr) return "";
  std::string out = Take(atspi_text_get_text(t, 0, -1, nullptr));
  g_object_unref(t);
  return out;
}

std::string States(AtspiAccessible* a) {
  AtspiStateSet* set = atspi_accessible_get_state_set(a);
  std::string out;
  struct Named {
    AtspiStateType state;
    const char* word;
  };
  for (auto [state, word] : {Named{ATSPI_STATE_CHECKED, "checked"}, Named{ATSPI_STATE_FOCUSED, "focused"},
                             Named{ATSPI_STATE_ENABLED, "enabled"}, Named{ATSPI_STATE_SHOWING, "showing"},
                             Named{ATSPI_STATE_SELECTED, "selected"}}) {
    if (set != nullptr && atspi_state_set_contains(set, state)) out += out.empty() ? word : std::string(",") + word;
  }
  if (set != nullptr) g_object_unref(set);
  return out.empty() ? "-" : out;
}

bool Extents(AtspiAccessible* a, Found& f) {
  AtspiComponent* c = atspi_accessible_get_component_iface(a);
  if (c == nullptr) return false;
  AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, nullptr);
  g_object_unref(c);
  if (r == nullptr) return false;
  f.x = r->x, f.y = r->y, f.w = r->width, f.h = r->height;
  g_free(r);
  return true;
}

bool Matches(AtspiAccessible* a, const std::string& selector) {
  if (selector.starts_with("#")) return Attribute(a, "id") == selector.substr(1);
  if (selector.starts_with("~")) {
    const std::string want = selector.substr(1);
    return Name(a).find(want) != std::string::npos || Text(a).find(want) != std::string::npos;
  }
  const auto colon = selector.find(':');
  if (colon == std::string::npos) return false;
  return Role(a) == selector.substr(0, colon) && Name(a) == selector.substr(colon + 1);
}

// Visits the tree below a, depth first; visit returns false to stop.
bool Walk(AtspiAccessible* a, int depth, const std::function<bool(AtspiAccessible*, int)>& visit) {
  if (!visit(a, depth)) return false;
  const int n = atspi_accessible_get_child_count(a, nullptr);
  for (int i = 0; i < n; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, nullptr);
    if (child == nullptr) continue;
    const bool go_on = Walk(child, depth + 1, visit);
    g_object_unref(child);
    if (!go_on) return false;
  }
  return true;
}

// Every application on the accessibility bus.
void WalkDesktop(const std::function<bool(AtspiAccessible*, int)>& visit) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  Walk(desktop, 0, visit);
  g_object_unref(desktop);
}

// The first control that matches and has a place on the page (it may lie
// outside the window's view: a click scrolls it in first).
// The control, when it has a place on the page (it may lie outside the
// window's view: a click scrolls it in first).
std::optional<Found> Take(AtspiAccessible* a) {
  Found f;
  f.states = States(a);
  std::optional<Found> out;
  if (Extents(a, f) && f.w > 0 && f.h > 0) {
    f.acc = static_cast<AtspiAccessible*>(g_object_ref(a));
    f.role = Role(a);
    f.name = Name(a);
    out = f;
  }
  return out;
}

// Depth first; with innermost, a control's own match counts only when no
// control inside it matches (a container's text holds its cells' text).
bool Search(AtspiAccessible* a, const std::string& selector, bool innermost, std::optional<Found>& found) {
  const bool self = Matches(a, selector);
  if (self && !innermost && (found = Take(a))) return true;
  const int n = atspi_accessible_get_child_count(a, nullptr);
  for (int i = 0; i < n; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, nullptr);
    if (child == nullptr) continue;
    const bool done = Search(child, selector, innermost, found);
    g_object_unref(child);
    if (done) return true;
  }
  return self && innermost && (found = Take(a));
}

std::optional<Found> Find(const std::string& selector) {
  std::optional<Found> found;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  Search(desktop, selector, selector.starts_with("~"), found);
  g_object_unref(desktop);
  return found;
}

std::optional<Found> FindWaiting(const std::string& selector, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto f = Find(selector);
    if (f || std::chrono::steady_clock::now() >= until) return f;
    std::this_thread::sleep_for(200ms);
  }
}

Display* OpenDisplay() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) std::fprintf(stderr, "cannot open display %s\n", std::getenv("DISPLAY"));
  return d;
}

void Hover(Display* d, int x, int y) {
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(60ms);
}

void Click(Display* d, int x, int y) {
  Hover(d, x, y);  // first over it, as a hand is
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(30ms);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
}

// Presses keysym with the shift level it sits on in the server's map.
void PressKeysym(Display* d, KeySym sym, const std::vector<KeySym>& modifiers = {}) {
  KeyCode code = XKeysymToKeycode(d, sym);
  if (code == 0) {
    std::fprintf(stderr, "no key for keysym 0x%lx\n", sym);
    return;
  }
  std::vector<KeyCode> held;
  for (KeySym m : modifiers) held.push_back(XKeysymToKeycode(d, m));
  if (XkbKeycodeToKeysym(d, code, 0, 0) != sym && XkbKeycodeToKeysym(d, code, 0, 1) == sym) {
    held.push_back(XKeysymToKeycode(d, XK_Shift_L));
  }
  for (KeyCode m : held) XTestFakeKeyEvent(d, m, True, CurrentTime);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  for (auto it = held.rbegin(); it != held.rend(); ++it) XTestFakeKeyEvent(d, *it, False, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(15ms);
}

// "Return", "Tab", "ctrl+a", "shift+Tab".
bool PressNamed(Display* d, const std::string& chord) {
  std::vector<KeySym> mods;
  std::string rest = chord;
  for (auto [prefix, sym] : {std::pair{"ctrl+", XK_Control_L}, {"shift+", XK_Shift_L}, {"alt+", XK_Alt_L}}) {
    if (rest.starts_with(prefix)) {
      mods.push_back(sym);
      rest = rest.substr(std::strlen(prefix));
    }
  }
  KeySym sym = XStringToKeysym(rest.c_str());
  if (sym == NoSymbol) {
    std::fprintf(stderr, "unknown key %s\n", chord.c_str());
    return false;
  }
  PressKeysym(d, sym, mods);
  return true;
}

bool Shot(Display* d, const std::string& file) {
  Window root = DefaultRootWindow(d);
  XWindowAttributes wa{};
  XGetWindowAttributes(d, root, &wa);
  XImage* img = XGetImage(d, root, 0, 0, wa.width, wa.height, AllPlanes, ZPixmap);
  if (img == nullptr) return false;
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, wa.width, wa.height);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  for (int y = 0; y < wa.height; ++y) {
    for (int x = 0; x < wa.width; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      guchar* o = px + y * stride + x * 3;
      o[0] = (p >> 16) & 0xff, o[1] = (p >> 8) & 0xff, o[2] = p & 0xff;
    }
  }
  XDestroyImage(img);
  const bool ok = gdk_pixbuf_save(pb, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
  return ok;
}

// A dbusmenu "clicked" event on the program's tray menu, on the session
// bus; false while the program has not exported its menu.
bool ClickTrayItem(const std::string& pid, int item) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  const std::string name = "org.kde.StatusNotifierItem-" + pid + "-1";
  GVariant* r = g_dbus_connection_call_sync(bus, name.c_str(), "/StatusNotifierMenu", "com.canonical.dbusmenu",
                                            "Event",
                                            g_variant_new("(isvu)", item, "clicked", g_variant_new_int32(0), 0u),
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  g_object_unref(bus);
  if (r == nullptr) return false;
  g_variant_unref(r);
  return true;
}

int Usage() {
  std::fprintf(stderr,
               "usage: e2e-ui-driver [--wait SECONDS] find|click|hover|gone SELECTOR | tray PID ITEM | type TEXT | key KEY... | dump | "
               "shot FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::chrono::milliseconds wait = 0ms;
  if (args.size() >= 2 && args[0] == "--wait") {
    wait = std::chrono::milliseconds(static_cast<long>(std::stod(args[1]) * 1000));
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return Usage();
  const std::string cmd = args[0];
  if (cmd == "tray") {
    if (args.size() != 3) return Usage();
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!ClickTrayItem(args[1], std::atoi(args[2].c_str()))) {
      if (std::chrono::steady_clock::now() >= until) {
        std::fprintf(stderr, "program %s has no tray menu\n", args[1].c_str());
        return 1;
      }
      std::this_thread::sleep_for(200ms);
    }
    return 0;
  }
  if (cmd == "shot" || cmd == "type" || cmd == "key") {
    if (args.size() < 2) return Usage();
    Display* d = OpenDisplay();
    if (d == nullptr) return 2;
    int rc = 0;
    if (cmd == "shot") {
      rc = Shot(d, args[1]) ? 0 : 2;
    } else if (cmd == "type") {
      for (unsigned char c : args[1]) PressKeysym(d, c == '\n' ? XK_Return : static_cast<KeySym>(c));
    } else {
      for (size_t i = 1; i < args.size() && rc == 0; ++i) rc = PressNamed(d, args[i]) ? 0 : 2;
    }
    XCloseDisplay(d);
    return rc;
  }

  if (atspi_init() < 0) {
    std::fprintf(stderr, "no accessibility bus\n");
    return 2;
  }
  if (cmd == "dump") {
    WalkDesktop([](AtspiAccessible* a, int depth) {
      Found f;
      Extents(a, f);
      const std::string id = Attribute(a, "id");
      std::string text = Text(a);
      if (text.size() > 60) text = text.substr(0, 60) + "...";
      std::printf("%*s%s \"%s\"%s%s [%s] %d,%d %dx%d%s%s\n", depth * 2, "", Role(a).c_str(), Name(a).c_str(),
                  id.empty() ? "" : " #", id.c_str(), States(a).c_str(), f.x, f.y, f.w, f.h,
                  text.empty() ? "" : " text=", text.c_str());
      return true;
    });
    return 0;
  }
  if (args.size() != 2 || (cmd != "find" && cmd != "click" && cmd != "hover" && cmd != "gone")) return Usage();
  const std::string selector = args[1];
  if (cmd == "gone") {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto f = Find(selector);
      if (!f) return 0;
      g_object_unref(f->acc);
      if (std::chrono::steady_clock::now() >= until) {
        std::fprintf(stderr, "%s still shows\n", selector.c_str());
        return 1;
      }
      std::this_thread::sleep_for(200ms);
    }
  }
  auto f = FindWaiting(selector, wait);
  if (!f) {
    std::fprintf(stderr, "%s: no such control shows\n", selector.c_str());
    return 1;
  }
  if (cmd == "click" || cmd == "hover") {
    // Brings it into the window first; its place is read again after.
    AtspiComponent* c = atspi_accessible_get_component_iface(f->acc);
    if (c != nullptr) {
      atspi_component_scroll_to(c, ATSPI_SCROLL_ANYWHERE, nullptr);
      g_object_unref(c);
      std::this_thread::sleep_for(150ms);
      Extents(f->acc, *f);
    }
    Display* d = OpenDisplay();
    if (d == nullptr) return 2;
    if (cmd == "click") {
      Click(d, f->x + f->w / 2, f->y + f->h / 2);
    } else {
      Hover(d, f->x + f->w / 2, f->y + f->h / 2);
    }
    XCloseDisplay(d);
  }
  std::printf("%d %d %d %d %s %s \"%s\"\n", f->x, f->y, f->w, f->h, f->states.c_str(), f->role.c_str(),
              f->name.c_str());
  g_object_unref(f->acc);
  return 0;
}
