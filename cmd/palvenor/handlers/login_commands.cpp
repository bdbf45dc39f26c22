/*
 * Turns the words typed after a command into daemon calls and prints what came of them.
 * InstallLoginCommands puts the handlers into the command table; each handler builds its own
 * environment with ScreenEnv(), reaches the daemon through env.rpc, writes its normal text to
 * env.out and hands a failure back as a Status instead of printing it. TunnelStatus reads the
 * tunnel state once, and WaitTunnelState repeats it after a start or stop. The replaceable prompts
 * and sync pass are shared by the whole process, so handlers copy them out under g_mu before use.
 */
#include "cmd/palvenor/handlers/login_commands.h"

#include <cctype>
#include <mutex>
#include <ostream>

#include "intern/agent/sync_loop.h"
#include "intern/agent/sync_task.h"
#include "cmd/palvenor/handlers/commands.h"
#include "cmd/palvenor/handlers/screen_commands.h"
#include "cmd/palvenor/screens/fetchers.h"
#include "intern/client/client.h"
#include "intern/client/methods.h"
#include "intern/common/strings.h"
#include "intern/config/manager.h"
#include "intern/logging/logging.h"
#include "intern/console/console.h"

namespace palvenor::handlers {
namespace {

using namespace std::chrono_literals;

// Guards the three replaceable functions below. Handlers hold it just long enough to copy a
// function, then call the copy unlocked, so a prompt waiting for a person or a long sync pass does
// not block the setters.
std::mutex g_mu;
// Empty means the real agent::SyncTask is run.
std::function<Status()> g_sync_fallback;
// Empty means the console prompts are used; text and password are replaced independently.
std::function<std::string(std::string_view)> g_prompt_text, g_prompt_pass;

// Gives the call's own error with no context added, or a generic one when the result carries none.
Error CallError(const rpcclient::CallResult& r) { return r.error ? *r.error : Error("call failed"); }

constexpr std::string_view kNotResponding =
    "the Palvenor agent is not responding. Check 'palvenor agent status', or 'palvenor wg' to read the interface "
    "directly";

// An answer with an empty tunnel state counts as no answer, so callers never have to print a blank
// state.
Result<std::string> TunnelStatus(const screens::Env& env) {
  auto [state, ok] = screens::GetAppState(*env.rpc);
  if (!ok || state.Tunnel.empty()) return Fail(std::string(kNotResponding));
  return state.Tunnel;
}

// Asks until the tunnel is in the wanted state or 10 s have passed; the
// last state either way.
Result<std::string> WaitTunnelState(const screens::Env& env, std::string_view wanted) {
  // The deadline is fixed once, before the first poll. With 250 ms sleeps a state that never
  // changes is polled at 0, 0.25, ... 10 s: 41 polls and 40 sleeps.
  const Time deadline = env.Now().Add(10s);
  for (;;) {
    auto state = TunnelStatus(env);
    // A daemon that stops answering ends the wait at once with the error; there is no retry until
    // the deadline.
    if (!state) return state;
    // The state is compared after the poll and before any sleep, so a tunnel already in the wanted
    // state costs no wait. Running out of time is not an error: the caller gets the state last
    // seen.
    if (*state == wanted || !env.Now().Before(deadline)) return state;
    env.Sleep(250ms);
  }
}

}  // namespace

// The function stays in place for later commands in this process until it is replaced; passing an
// empty one brings back the real pass.
void SetSyncFallbackForTesting(std::function<Status()> pass) {
  std::lock_guard lock(g_mu);
  g_sync_fallback = std::move(pass);
}

void SetLoginPromptsForTesting(std::function<std::string(std::string_view)> text,
                               std::function<std::string(std::string_view)> pass) {
  std::lock_guard lock(g_mu);
  g_prompt_text = std::move(text);
  g_prompt_pass = std::move(pass);
}

// Takes the user and password from the words and asks for whichever is missing, the user first.
// The user name is lower-cased whether typed or given ("Alice" is sent as "alice"); the password
// is passed on exactly as entered.
Status HandleLogin(const std::vector<std::string>& words) {
  screens::Env env = ScreenEnv();
  std::function<std::string(std::string_view)> ask_text, ask_pass;
  {
    std::lock_guard lock(g_mu);
    ask_text = g_prompt_text;
    ask_pass = g_prompt_pass;
  }
  if (!ask_text) ask_text = [](std::string_view p) { return console::InputText(p); };
  if (!ask_pass) ask_pass = [](std::string_view p) { return console::InputPass(p); };
  std::string user = Lower(words.empty() ? ask_text("Username") : words[0]);
  std::string password = words.size() < 2 ? ask_pass("Password") : words[1];
  auto ok = client::LoginAgent(*env.rpc, config::GetConfigManagerClient(), user, password);
  // Two failures are kept apart: here the login could not be carried out, and the cause is shown
  // after "login: "; below, it was carried out and the answer was no.
  if (!ok) return Failf("login: {}", ok.error().text());
  // A refused login (or an empty password) is a failure: the entry point
  // prints it on standard error and exits 1.
  if (!*ok) return Fail("login failed...");
  *env.out << user << " is authenticated\n";
  return {};
}

Status HandleLogout(const std::vector<std::string>&) {
  screens::Env env = ScreenEnv();
  // Filled in by client::Logout through the pointer. It is kept until after the tunnel stop, so
  // that stopping cannot replace the logout's own result.
  Status call;
  (void)client::Logout(*env.rpc, config::GetConfigManagerClient(), *env.out, &call);
  // The tunnel is stopped whatever the logout gave (a failure of the stop
  // only goes to the debug log); a logout the daemon did not make ends the
  // command with its error, printed once by the entry point.
  (void)client::TunnelControl(*env.rpc, "stop");
  return call;
}

// Reads the first word in lower case as status (also when there is none), autostart, or a yes/no
// style word that starts or stops the tunnel. Words such as "up", "1" and "off" work because
// YesNoToBool decides the last case.
Status HandleTunnel(const std::vector<std::string>& words) {
  screens::Env env = ScreenEnv();
  std::ostream& out = *env.out;
  const std::string first = words.empty() ? "" : Lower(words[0]);
  if (first.empty() || first == "status") {
    auto state = TunnelStatus(env);
    if (!state) return Fail(state.error());
    out << "Tunnel: " << *state << "\n";
    return {};
  }
  if (first == "autostart") {
    // Showing the setting reads the local configuration, so it works with the daemon down;
    // changing it needs the daemon.
    if (words.size() < 2) {
      out << "Autostart: " << console::EnabledLabel(screens::LocalConfig(env).AutoStart) << "\n";
      return {};
    }
    auto want = console::YesNoToBool(words[1]);
    if (!want) return Fail("'tunnels autostart' requires: yes/no or on/off");
    auto stored = client::TunnelAutoStart(*env.rpc, *want);
    if (!stored) return Fail(stored.error());
    // The command line's own record follows: reload the file the daemon
    // wrote (readable by root only) and take the daemon's answer, so a
    // later read in this process agrees with the daemon.
    auto& manager = config::GetConfigManagerClient();
    (void)manager.Load();
    {
      // The answer is stored after Load, since a reload coming later could put the file's value
      // back over it. The result of Load is ignored, so the answer is recorded even when the file
      // cannot be read.
      std::unique_lock lock(manager.Mutex());
      manager.Instance().AutoStart = *stored;
    }
    // Must follow the assignment above, so that the copies handed to readers carry the new value.
    // The lock's scope has ended by then.
    manager.SyncInstanceCopy();
    out << "Autostart: " << console::EnabledLabel(*stored) << "\n";
    return {};
  }
  auto start = console::YesNoToBool(first);
  if (!start) return Fail("'tunnels' requires: status, start/stop, or autostart [yes|no]");
  // Flushed because the wait that follows can take 10 s, and the line should be visible meanwhile.
  // It comes before the request, so it is printed for a refused one too.
  out << (*start ? "Starting tunnel..." : "Stopping tunnel...") << "\n" << std::flush;
  // A refused or failed request is the answer: no wait for a state change
  // that was never asked for.
  if (auto st = client::TunnelControl(*env.rpc, *start ? "start" : "stop"); !st) return st;
  // After a timeout the last state is printed and the command still succeeds: a stop that did not
  // take effect in time ends with "Tunnel: Running".
  auto state = WaitTunnelState(env, *start ? "Running" : "Stopped");
  if (!state) return Fail(state.error());
  out << "Tunnel: " << *state << "\n";
  return {};
}

// Asks the daemon for a sync and prints nothing when it accepts. If the call fails, the same work
// is tried in this process, and the command fails when that pass fails as well, with both causes
// in the message.
Status HandleSync(const std::vector<std::string>&) {
  screens::Env env = ScreenEnv();
  auto asked = client::Call(*env.rpc, client::Method::RunAgentTask, {{"Task", "sync"}});
  if (asked) return {};
  std::function<Status()> pass;
  {
    std::lock_guard lock(g_mu);
    pass = g_sync_fallback;
  }
  // The daemon cannot be asked: run one pass in this process.
  Status ran = pass ? agent::RunSyncTask(pass) : agent::RunSyncTask([] { return agent::SyncTask(); });
  if (!ran) {
    return Fail(Wrap(fmt::format("sync failed: the agent did not answer ({}), and a pass run here failed",
                                 asked.text()),
                     ran.error()));
  }
  return {};
}

Status HandleRetest(const std::vector<std::string>& words) {
  screens::Env env = ScreenEnv();
  std::string filter;
  // Joins the words with commas into one filter: "web" and "nas" become "web,nas". No words give
  // an empty filter, which stands for all peers.
  for (size_t i = 0; i < words.size(); ++i) filter += (i ? "," : "") + words[i];
  auto r = client::Call(*env.rpc, client::Method::RunAgentTask, {{"Task", "retest"}, {"Filter", filter}});
  if (!r) return Fail(InContext("retest not started", r.text()));
  if (!filter.empty()) {
    *env.out << "Resetting backoff for peers matching '" << filter << "' and triggering retest...\n";
  } else {
    *env.out << "Resetting all peer backoff and triggering connection retest...\n";
  }
  *env.out << "Connection retest initiated\n";
  return {};
}

Status HandleScan(const std::vector<std::string>& words) {
  screens::Env env = ScreenEnv();
  // Checked before anything else, so other node types get the same refusal for any words and no
  // call is made.
  if (env.build.node_type != "Kestrova") return Fail("this command is not supported on this version");
  std::ostream& out = *env.out;
  auto& rpc = *env.rpc;
  // A missing key, or a value that is not a boolean, reads as false.
  auto flag = [](const rpc::Map& m, std::string_view key) {
    const rpc::Value* v = rpc::Find(m, key);
    return v != nullptr && v->AsBool().value_or(false);
  };
  // Prints a reply value in whatever type it arrived, so an unexpected type still gives a line: an
  // absent key becomes "<nil>", and a type with no text form here is shown by its type name.
  auto natural = [](const rpc::Map& m, std::string_view key) -> std::string {
    const rpc::Value* v = rpc::Find(m, key);
    if (v == nullptr) return "<nil>";
    if (const auto* s = v->AsString()) return *s;
    if (auto b = v->AsBool()) return *b ? "true" : "false";
    if (auto i = v->AsInt64()) return std::to_string(*i);
    if (auto f = v->AsFloat()) return fmt::format("{}", *f);
    return v->TypeName();
  };
  if (words.empty()) {
    auto r = client::Call(rpc, client::Method::GetScanConfig, {});
    if (!r) return Fail(InContext("getting scan config", r.text()));
    const bool autoscan = flag(r.reply, "Auto"), continuous = flag(r.reply, "Continuous");
    // Both flags set give the hourly label, Auto alone the startup label, and neither the
    // on-demand label; Continuous without Auto leaves the label empty.
    std::string mode = autoscan && continuous ? "Continuous (Hourly)"
                       : autoscan             ? "Startup Only (default)"
                       : !continuous          ? "On-Demand Only"
                                              : "";
    out << "Scanner Configuration:\n"
        << "  Current mode:         " << mode << "\n"
        << "  Auto-scan on startup: " << (autoscan ? "true" : "false") << "\n"
        << "  Continuous scanning:  " << (continuous ? "true" : "false") << "\n"
        << "  Scan interval:        " << natural(r.reply, "Interval") << " minutes\n"
        << "  Currently running:    " << natural(r.reply, "Running") << "\n";
    const rpc::Value* last = rpc::Find(r.reply, "LastScan");
    // The year-1 timestamp is treated like a missing one, and the line is left out.
    if (last != nullptr && last->AsString() && *last->AsString() != "0001-01-01T00:00:00Z") {
      out << "  Last scan:            " << *last->AsString() << "\n";
    }
    return {};
  }
  const std::string word = Lower(words[0]);
  // mode is the one spelling sent to the daemon for a group of synonyms ("on", "auto" and
  // "startup" all send "startup"); label is the text printed for it.
  std::string mode, label;
  if (word == "off") {
    mode = "off", label = "On-Demand Only";
  } else if (word == "on" || word == "auto" || word == "startup") {
    mode = "startup", label = "Startup Only (default)";
  } else if (word == "hourly" || word == "continuous") {
    mode = "hourly", label = "Continuous (Hourly)";
  } else if (word == "now" || word == "once") {
    // A single scan returns from here and leaves the stored mode alone; it never reaches
    // SetScanMode below.
    auto r = client::Call(rpc, client::Method::ScannerControl, {{"Command", "scan-once"}});
    if (!r) return Fail(CallError(r));
    out << "Single scan initiated\n";
    return {};
  } else {
    return Failf(
        "invalid scan command: {}\nAvailable modes:\n  off      - On-Demand Only (no auto-scan)\n"
        "  startup  - Startup Only (default, scans once at boot)\n"
        "  hourly   - Continuous (scans at startup and every hour)\n  now      - Run a single scan immediately",
        word);
  }
  auto r = client::Call(rpc, client::Method::SetScanMode, {{"Mode", mode}});
  if (!r) return Fail(InContext("setting scan mode", r.text()));
  out << "Scan mode set to: " << label << "\n";
  // The daemon may add a remark of its own; a missing, non-text or empty one prints nothing.
  const rpc::Value* status = rpc::Find(r.reply, "Status");
  if (status != nullptr && status->AsString() && !status->AsString()->empty()) out << *status->AsString() << "\n";
  return {};
}

void InstallLoginCommands() {
  SetHandler("login", HandleLogin);
  SetHandler("logout", HandleLogout);
  SetHandler("tunnels", HandleTunnel);
  SetHandler("sync", HandleSync);
  SetHandler("retest", HandleRetest);
  SetHandler("scan", HandleScan);
  // These lists hold the main spellings; the handlers accept more, such as "up" for tunnels or
  // "continuous" for scan. A new main word has to be added both here and in its handler.
  SetValues("tunnels", {"status", "start", "stop", "autostart"});
  SetValues("scan", {"off", "startup", "hourly", "now"});
}

}  // namespace palvenor::handlers
