/*
 * Runs a GTK window around a web view and ties its signals to the asset server and the bridge. Run
 * builds the widgets, connects the callbacks and blocks in gtk_main until OnDestroy quits it. The
 * window operations post tasks through RunOnMain, and these check alive before they touch a
 * widget. Closing goes from RequestClose through the before_close rule on a separate thread back
 * to CloseNow on the main loop. The callbacks hold a raw Impl pointer, so the WebWindow must
 * outlive them.
 */
#include "cmd/palvenor-ui/window/web_window.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <thread>

#include "cmd/palvenor-ui/webview/scheme.h"
#include "intern/logging/logging.h"

namespace palvenor::window {
namespace {

gboolean InvokeThunk(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  // Removes the source after one run; otherwise the main loop would call the function again and
  // again.
  return G_SOURCE_REMOVE;
}

void DeleteFn(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// substr clamps to the length of s, so a text shorter than the prefix compares unequal.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

void RunOnMain(std::function<void()> fn) {
  // The C callback takes one pointer, so the function moves to the heap; GLib calls DeleteFn after
  // the run to free it.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, InvokeThunk, new std::function<void()>(std::move(fn)),
                             DeleteFn);
}

bool IsExternalLink(std::string_view uri) {
  std::string lower(uri.substr(0, 8));
  for (auto& c : lower) c = static_cast<char>(g_ascii_tolower(c));
  return StartsWith(lower, "http://") || StartsWith(lower, "https://") || StartsWith(lower, "mailto:");
}

struct WebWindow::Impl {
  WebWindow* self = nullptr;
  WindowOptions options;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  webview::AssetLookup assets = webview::EmbeddedAssets();
  // Set once by CloseNow and not reset; it also lets OnDelete pass a close through.
  std::atomic<bool> closing = false;
  // True from the end of the set-up in Run until OnDestroy; window and view may be used only while
  // it holds.
  std::atomic<bool> alive = false;

  // A close request: the before-close rule runs on a task of its own and
  // the window closes only when it allows.
  void RequestClose() {
    if (!alive) return;
    auto rule = options.before_close;
    std::thread([this, rule] {
      // The rule may block without freezing the window, since it is off the main loop; without a
      // rule the close is allowed.
      bool allow = rule ? rule() : true;
      if (allow) RunOnMain([this] { CloseNow(); });
    }).detach();
  }

  void CloseNow() {
    // Two requests can both be allowed, such as a Quit and a click while the first rule still
    // runs; exchange lets just one destroy the window.
    if (!alive || closing.exchange(true)) return;
    gtk_widget_destroy(window);
  }

  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // FALSE lets GTK go on and destroy the window.
    if (impl->closing) return FALSE;
    impl->RequestClose();
    return TRUE;  // the rule decides
  }

  static void OnDestroy(GtkWidget*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // Cleared before the loop quits, so tasks that run later find alive false and leave the
    // destroyed widgets alone.
    impl->alive = false;
    impl->window = nullptr;
    impl->view = nullptr;
    gtk_main_quit();
  }

  static void OnScheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    webview::AssetResponse r;
    if (StartsWith(uri, webview::kStartURL)) {
      // The path still percent-encoded, as the page asked for it.
      std::string_view path = std::string_view(uri).substr(webview::kAppOrigin.size());
      r = webview::ServeAsset(path, impl->assets);
    } else {
      r = webview::ServeAsset("/..", impl->assets);  // any other host: 404
    }
    // g_bytes_new copies the body, so the stream does not depend on r, which ends with this call.
    GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(r.status), r.status == 200 ? "OK" : "Not Found");
    // The headers replace the response's own, so the type goes in them too.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", r.content_type.c_str());
    for (const auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
    webkit_uri_scheme_response_set_content_type(resp, r.content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer) {
    // FALSE leaves other decisions, such as those on responses, to WebKit's default.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const std::string uri = webkit_uri_request_get_uri(req);
    // A new-window request for an app page does not pass here; it falls through and is refused.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && StartsWith(uri, webview::kStartURL)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // The user gesture is required so that a page's script cannot open outside programs by itself.
    if (IsExternalLink(uri) && webkit_navigation_action_is_user_gesture(action)) {
      GError* err = nullptr;
      if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
        logging::Debugf("ui", "cannot open link: {}", err ? err->message : "unknown error");
        if (err) g_error_free(err);
      }
    } else {
      logging::Debugf("ui", "navigation refused");
    }
    // Reached for opened links too: the view itself stays on its page.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // Returning null tells WebKit that no new view is made.
  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean OnMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (!jsc_value_is_string(value)) {
      webkit_script_message_reply_return_error_message(reply, "bridge: malformed call");
      return TRUE;
    }
    char* text = jsc_value_to_string(value);
    std::string message(text ? text : "");
    g_free(text);
    // The answer may come after this handler has returned, so reply and context are each kept with
    // a reference. The callback gives both back, so it must run exactly once per call.
    webkit_script_message_reply_ref(reply);
    JSCContext* ctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    impl->self->bridge().Dispatch(message, [reply, ctx](bool ok, std::string answer) {
      if (ok) {
        JSCValue* v = jsc_value_new_string(ctx, answer.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(reply, answer.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
    return TRUE;
  }
};

WebWindow::WebWindow() : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  bridge_ = std::make_unique<webview::Bridge>([](std::function<void()> fn) { RunOnMain(std::move(fn)); });
}

// Stop runs while impl_ still exists; the members then go in reverse order of declaration, bridge_
// before impl_.
WebWindow::~WebWindow() { bridge_->Stop(); }

Status WebWindow::Run(const WindowOptions& options) {
  // Kept in Impl because RequestClose reads before_close from there later.
  impl_->options = options;
  // Must succeed before any widget is made.
  if (!gtk_init_check(nullptr, nullptr)) return Fail("cannot open the display");

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, std::string(webview::kScheme).c_str(), Impl::OnScheme,
                                         impl_.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(webview::kScheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The signal detail must equal the handler name registered below. Connecting first means no
  // message can arrive without a receiver.
  g_signal_connect(content, "script-message-with-reply-received::pv", G_CALLBACK(Impl::OnMessage), impl_.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "pv", nullptr);

  impl_->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                             "user-content-manager", content, nullptr));
  // The view holds its own reference to the manager.
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(impl_->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(impl_->view, "decide-policy", G_CALLBACK(Impl::OnDecidePolicy), impl_.get());
  g_signal_connect(impl_->view, "create", G_CALLBACK(Impl::OnCreate), impl_.get());

  impl_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(impl_->window);
  gtk_window_set_title(win, options.title.c_str());
  gtk_window_set_default_size(win, options.width, options.height);
  // With the default options the minimum and maximum width are both 600, so only the height can
  // change, from 400 to 1200.
  GdkGeometry hints{};
  hints.min_width = options.min_width;
  hints.min_height = options.min_height;
  hints.max_width = options.max_width;
  hints.max_height = options.max_height;
  gtk_window_set_geometry_hints(win, nullptr, &hints,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_container_add(GTK_CONTAINER(impl_->window), GTK_WIDGET(impl_->view));
  g_signal_connect(impl_->window, "delete-event", G_CALLBACK(Impl::OnDelete), impl_.get());
  g_signal_connect(impl_->window, "destroy", G_CALLBACK(Impl::OnDestroy), impl_.get());
  // Showing a window does not show its child, so the view is shown even for a hidden start; Show
  // then needs to handle the window alone.
  gtk_widget_show(GTK_WIDGET(impl_->view));
  if (!options.start_hidden) gtk_widget_show(impl_->window);
  impl_->alive = true;

  const std::string url = options.start_url.empty() ? std::string(webview::kStartURL) : options.start_url;
  webkit_web_view_load_uri(impl_->view, url.c_str());

  std::thread startup;
  if (options.on_startup) startup = std::thread([this, fn = options.on_startup] { fn(*this); });
  gtk_main();
  // The start-up function uses this window, so Run returns only after it has ended, even when the
  // window closed earlier.
  if (startup.joinable()) startup.join();
  return {};
}

void WebWindow::Show() {
  RunOnMain([impl = impl_.get()] {
    // Tested inside the task, as the window may be destroyed between the call and its turn on the
    // loop.
    if (!impl->alive) return;
    gtk_widget_show(impl->window);
    gtk_window_present(GTK_WINDOW(impl->window));
  });
}

void WebWindow::Hide() {
  RunOnMain([impl = impl_.get()] {
    if (impl->alive) gtk_widget_hide(impl->window);
  });
}

void WebWindow::Center() {
  RunOnMain([impl = impl_.get()] {
    if (impl->alive) gtk_window_set_position(GTK_WINDOW(impl->window), GTK_WIN_POS_CENTER);
  });
}

void WebWindow::Quit() {
  // Takes the same way as the close button, so before_close can refuse it.
  RunOnMain([impl = impl_.get()] { impl->RequestClose(); });
}

void WebWindow::Emit(std::string_view name, const nlohmann::ordered_json& payload) {
  // The script is built in the caller's thread, so payload need not outlive the call.
  RunOnMain([impl = impl_.get(), script = webview::EmitScript(name, payload)] {
    if (!impl->alive || impl->view == nullptr) return;
    webkit_web_view_evaluate_javascript(impl->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

}  // namespace palvenor::window
