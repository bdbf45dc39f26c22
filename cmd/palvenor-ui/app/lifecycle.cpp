/*
 * Builds the tray, the App and the web window, connects them, and runs the window until it closes.
 * The tray and bridge are wired first; window.Run then calls on_startup, which publishes the
 * window context and starts the signal waiter, RPC server, log tail and agent poller. These live
 * in locals of AppStartup so that they outlast the callback that creates them. Callbacks hold
 * references to those locals, so declaration order matters. After a normal close the process is
 * ended directly instead of returning.
 */
#include "cmd/palvenor-ui/app/lifecycle.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

#include "cmd/palvenor-ui/app/quit_signals.h"
#include "cmd/palvenor-ui/app/tray_host.h"
#include "cmd/palvenor-ui/app/tray_icons.h"
#include "cmd/palvenor-ui/camera/page_methods.h"
#include "cmd/palvenor-ui/camera/password_store.h"
#include "cmd/palvenor-ui/core/app.h"
#include "cmd/palvenor-ui/core/app_rpc.h"
#include "cmd/palvenor-ui/core/log_buffer.h"
#include "cmd/palvenor-ui/launch/bind.h"
#include "cmd/palvenor-ui/launch/launchers.h"
#include "cmd/palvenor-ui/tray/tray.h"
#include "cmd/palvenor-ui/window/file_picker.h"
#include "cmd/palvenor-ui/window/web_window.h"
#include "intern/common/clock.h"
#include "intern/common/time.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/system/runner.h"

namespace palvenor::ui {
namespace {

// _Exit runs no destructors or atexit handlers and need not flush stdio, so both C streams are
// flushed by hand first.
[[noreturn]] void EndProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// The standard logger's fatal end: date and time, the text, status 1.
[[noreturn]] void Fatal(const std::string& text) {
  const Time now = palvenor::Now();
  auto f = now.Fields();
  std::fprintf(stderr, "%04d/%02u/%02u %02u:%02u:%02u %s\n", f.year, f.month, f.day, f.hour, f.minute, f.second,
               text.c_str());
  EndProcess(1);
}

}  // namespace

// Returns at once; the detached thread does the waiting and ends the process even if the main
// thread is stuck. When it is called more than once, the earliest deadline wins.
void ExitAfter(int milliseconds) {
  std::thread([milliseconds] {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    EndProcess(0);
  }).detach();
}

int AppStartup(const StartupOptions& options) {
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  // getenv gives null for an unset variable, which is turned into an empty name before the icons
  // are chosen.
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  const TrayIcons icons = ReadTrayIcons(desktop != nullptr ? desktop : "");
  EnsureTrayHost(system::GetRunner(), RealTrayHostEnv());

  // tray and icons are declared before app because its tray_status callback refers to both. Locals
  // are destroyed in reverse order, so they outlive it.
  tray::Tray tray;
  uicore::App app({.tray_status = [&tray, &icons](const std::string& agent) {
    tray.SetIcon(icons.ForState(agent));
    // The comparison is exact: any state other than "Running" gets the stopped tooltip, while the
    // icon is chosen from the full state by ForState.
    tray.SetTooltip(agent == "Running" ? "Palvenor Network - Agent Running" : "Palvenor Network - Agent Stopped");
  }});
  window::WebWindow window;
  std::unique_ptr<uicore::AppRpcServer> app_rpc;
  std::unique_ptr<uicore::LogBuffer> logbuff;
  std::jthread poller;
  std::jthread signal_waiter;

  // ---- tray ----
  std::vector<std::jthread> menu_loops;
  std::shared_ptr<tray::MenuItem> open_item, close_item;
  // Guards open_item and close_item, which the tray callback fills in and the SetTrayItems
  // callback reads.
  std::mutex items_mu;
  tray.Register(
      [&] {
        tray.SetIcon(icons.online);
        tray.SetTooltip("Palvenor Network Status");
        tray.SetLeftClick([&app] { app.ToggleWindow(); });
        tray.SetRightClick(nullptr);
        auto open = tray.AddMenuItem("Open Palvenor", "Show the Palvenor window");
        auto close = tray.AddMenuItem("Close Palvenor", "Hide the Palvenor window");
        auto quit = tray.AddMenuItem("Quit Palvenor", "Quit the application");
        close->Hide();
        {
          std::lock_guard lock(items_mu);
          open_item = open;
          close_item = close;
        }
        auto loop = [](std::shared_ptr<tray::MenuItem> item, std::function<void()> action) {
          // Every menu item has its own thread, which runs the action once for each successful
          // Wait and ends when Wait returns false. The shared_ptr copy keeps the item alive as
          // long as its loop.
          return std::jthread([item, action](std::stop_token stop) {
            while (item->clicked().Wait(stop)) action();
            logging::Debugf("ui", "tray menu loop ended");
          });
        };
        menu_loops.push_back(loop(open, [&app] { app.ShowWindow(true); }));
        menu_loops.push_back(loop(close, [&app] { app.ShowWindow(false); }));
        menu_loops.push_back(loop(quit, [&app] {
          // The context is null until on_startup has set it. Quitting before that relies on the
          // timer alone, which also covers a window that does not close.
          if (auto* ctx = app.Context()) ctx->Quit();
          ExitAfter(2000);
        }));
      },
      nullptr);
  // Keeps one of the two entries visible: with the window shown, Open is hidden and Close is
  // offered, and the reverse when it is hidden. The null tests cover a call made before the menu
  // was built.
  app.SetTrayItems([&](bool shown) {
    std::lock_guard lock(items_mu);
    if (open_item) shown ? open_item->Hide() : open_item->Show();
    if (close_item) shown ? close_item->Show() : close_item->Hide();
  });
  tray.Start();

  // ---- window ----
  app.BindAll(window.bridge());
  uilaunch::BindLaunchMethods(window.bridge(), &window::PickFile);
  camera::BindCameraMethods(window.bridge());
  // A password typed for a stream launch is kept like one the camera check
  // was given, so the next check of that camera needs no prompt.
  uilaunch::SetRememberCameraPassword([](const std::string& host, const std::string& password) {
    camera::rememberCameraPassword(host, password);
  });
  window::WindowOptions wo;
  wo.title = "The Palvenor Network";
  wo.start_hidden = !options.open_at_start;
  wo.before_close = [&app] { return app.BeforeClose(); };
  wo.on_startup = [&](uicore::WindowContext& ctx) {
    // Must come before the threads below are started, since the signal waiter reaches the window
    // through app.Context().
    app.SetContext(&ctx);
    ctx.Center();
    logging::Infof("ui", "Palvenor UI {} (build {})", paths::Version(), paths::Build());

    // SIGINT and SIGTERM (caught since the entry) ask the window to close
    // and end the process 2 s later in any case.
    signal_waiter = std::jthread([&app] {
      const int sig = WaitForQuitSignal();
      // Zero means that no signal can be waited for, so this thread ends without quitting the
      // program.
      if (sig == 0) return;
      logging::Infof("ui", "quit requested (signal {})", sig);
      auto* ctx = app.Context();
      if (ctx == nullptr) EndProcess(0);
      ctx->Quit();
      ExitAfter(2000);
    });

    app_rpc = std::make_unique<uicore::AppRpcServer>(app);
    // A socket that cannot be served is fatal: the process ends here with status 1 and the
    // shutdown steps at the end of AppStartup are not run.
    if (auto st = app_rpc->Start(paths::GetPaths().ClientSocket); !st) Fatal(st.error().text());

    logbuff = std::make_unique<uicore::LogBuffer>(
        paths::GetPaths().LogFile, [&ctx](const std::vector<std::string>& view) {
          ctx.Emit("logupdate", nlohmann::ordered_json(view));
        });
    logbuff->Start();
    // App gets a plain pointer; logbuff stays the owner.
    app.SetLogBuffer(logbuff.get());

    app.PullAgentState();
    // The flag is copied out under the shared lock, and the lock is released before ShowWindow
    // runs, so the configuration is not held during window work.
    bool logged_in = false;
    {
      auto& manager = config::GetConfigManagerClient();
      std::shared_lock lock(manager.Mutex());
      logged_in = manager.Instance().Authenticated;
    }
    app.ShowWindow(!logged_in);
    // Started after the single pull above has returned, so the first state is fetched before the
    // polling thread exists.
    poller = std::jthread([&app] { app.PollAgentState(); });
    app.SyncLogLevelFromDaemon();
  };

  if (auto st = window.Run(wo); !st) {
    std::cerr << "Error: " << st.error().text() << "\n";
    tray.End();
    return 1;
  }

  // Shutdown: the window has closed.
  app.CloseDone();
  // logbuff is still null if the window closed before on_startup got as far as creating it.
  if (logbuff) logbuff->Stop();
  tray.End();
  // Returning would run the jthread destructors, and these join. The signal waiter may still be
  // blocked in WaitForQuitSignal, where a stop request does not reach it, so the process is ended
  // outright.
  EndProcess(0);
}

}  // namespace palvenor::ui
