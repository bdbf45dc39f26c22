// The desktop program's one window on GTK 3 with a WebKitGTK web view that
// shows the embedded pages from palvenor://app/.
//
// The view never leaves the scheme: any other navigation is refused, and
// links to http, https and mailto open in the desktop's default
// application instead; no new windows are opened. Pages reach the bound
// methods through the script message handler "pv" (see bridge.h).
//
// Every operation of WindowContext may be called from any thread; it runs
// on the GTK main loop. Run blocks on the main thread until the window has
// closed.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cmd/palvenor-ui/core/window_context.h"
#include "cmd/palvenor-ui/webview/bridge.h"
#include "intern/common/error.h"

namespace palvenor::window {

struct WindowOptions {
  std::string title;
  int width = 600, height = 600;
  int min_width = 600, max_width = 600;
  int min_height = 400, max_height = 1200;
  bool start_hidden = false;
  std::string start_url;
  // Runs once the window exists, on a task of its own (start-up steps
  // that call the daemon must not hold up the window).
  std::function<void(uicore::WindowContext&)> on_startup;
  // Decides whether a close may go ahead (true) or not; runs on a task of
  // its own for every quit request and every click of the close button.
  std::function<bool()> before_close;
};

class WebWindow final : public uicore::WindowContext {
 public:
  WebWindow();
  ~WebWindow() override;

  // The bridge the pages' calls go to; its poster is this window's main
  // loop.
  webview::Bridge& bridge() { return *bridge_; }

  Status Run(const WindowOptions& options);

  void Show() override;
  void Hide() override;
  void Center() override;
  void Quit() override;
  void Emit(std::string_view name, const nlohmann::ordered_json& payload) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<webview::Bridge> bridge_;
};

// Runs fn on the default main context (at once when called on it).
void RunOnMain(std::function<void()> fn);

// Whether a link may be handed to the desktop's browser or mail program.
bool IsExternalLink(std::string_view uri);

}  // namespace palvenor::window
