/*
 * Controls the agent's life on this host: installing, starting, stopping, running in the
 * foreground, removing it and resetting its files. Handlers reach the service manager through
 * parts.service_control and the running daemon through RPC calls, and both are used where a step
 * needs the daemon still alive. Decisions rest on status words such as "Running", "Stopped" and
 * "Unknown", compared as exact strings. Hosts without systemd take separate paths in which the
 * daemon's socket tells whether it runs. Output is flushed before slow steps so that the user sees
 * what is being waited for.
 */
#include "cmd/palvenor/handlers/service_commands.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>

#include <fmt/format.h>

#include "cmd/palvenor/daemon/control.h"
#include "cmd/palvenor/handlers/commands.h"
#include "cmd/palvenor/handlers/parts.h"
#include "cmd/palvenor/handlers/doctor_command.h"
#include "cmd/palvenor/handlers/screen_commands.h"
#include "intern/client/client.h"
#include "intern/client/methods.h"
#include "intern/common/strings.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/stores/app_state.h"
#include "intern/console/console.h"

namespace palvenor::handlers {
namespace {

// Null when the key is missing or its value is not text. Use the pointer only while the reply it
// came from is alive.
const std::string* TextIn(const rpc::Map& reply, std::string_view key) {
  const rpc::Value* v = rpc::Find(reply, key);
  return v != nullptr ? v->AsString() : nullptr;
}

// The status for display: "Unknown" reads "Not Installed".
std::string Shown(const Result<std::string>& status) {
  // A failed query counts as "Unknown" too, so it is also shown as "Not Installed".
  std::string s = status ? *status : std::string("Unknown");
  return s == "Unknown" ? "Not Installed" : s;
}

// Keeps the raw word "Unknown", which HandleInstall and HandleUninstall compare with. Text from
// Shown would never match there.
std::string StatusOf(const CommandParts& parts) {
  auto s = parts.service_control({"status"});
  return s ? *s : std::string("Unknown");
}

// A reply value in its natural text form.
std::string Natural(const rpc::Value& v) {
  // The first getter that yields a value wins; a value that none of them takes gives an empty
  // string.
  if (const auto* s = v.AsString()) return *s;
  if (auto b = v.AsBool()) return *b ? "true" : "false";
  if (auto i = v.AsInt64()) return std::to_string(*i);
  if (auto u = v.AsUint64()) return std::to_string(*u);
  return "";
}

// The common part of `exit` and `agent test-exit`; fail_prefix names the
// failed call.
Status TestExit(const CommandParts& parts, const std::string& status, std::string_view fail_prefix) {
  // The caller supplies the status because how it is found depends on the host: from the service
  // manager, or from the socket. Only the exact word "Running" lets the call go out.
  screens::Env env = parts.Env();
  std::ostream& out = *env.out;
  if (status != "Running") return Fail("agent is not running");
  out << "Waiting for sync to complete, then exiting daemon (WireGuard left intact)...\n";
  // The call below may wait for a sync, so the line has to reach the user first.
  out.flush();
  auto r = client::Call(*env.rpc, client::Method::TestExit);
  if (!r) return Failf("{}: {}", fail_prefix, r.text());
  // Each of the three fields is optional and is left out of the output when the reply lacks it.
  if (const auto* m = TextIn(r.reply, "Message")) out << *m << "\n";
  if (const auto* s = TextIn(r.reply, "Status")) out << *s << "\n";
  if (const auto* w = TextIn(r.reply, "Warning")) out << "Warning: " << *w << "\n";
  return {};
}

// `agent` where no systemd runs the host: the agent, if any, runs in the
// foreground and is reached through its socket.
Status AgentWithoutSystemd(const CommandParts& parts, const std::string& word) {
  // Only the status query and test-exit do any work here. Start, stop and restart end in an error
  // that names the command to use instead.
  screens::Env env = parts.Env();
  std::ostream& out = *env.out;
  if (word.empty() || word == "status") {
    auto r = client::Call(*env.rpc, client::Method::Version);
    if (r) {
      out << "Agent: Running (this host has no systemd; the agent answers on its socket)\n";
      return {};
    }
    // Only a missing server means that the agent is stopped. Another kind of failure says nothing
    // about that and is returned as an error.
    if (r.kind != rpcclient::CallErrorKind::NoServer) return Fail(*r.error);
    out << "Agent: Stopped (this host has no systemd)\n";
    return {};
  }
  // "Running" is passed without asking first; if no agent answers, the call inside TestExit fails
  // and reports it.
  if (word == "test-exit" || word == "testexit") return TestExit(parts, "Running", "failed to call test-exit");
  // Three states: true, false, or empty for a word that is neither. "restart" is let through below
  // even when it is empty.
  auto on = console::YesNoToBool(word);
  if (word != "restart" && !on) return Fail("'agent' requires: on/off, start/stop, restart, or status");
  // An empty optional is not equal to false, so a "restart" without a value skips this branch and
  // gets the advice on starting.
  if (on == false) {
    return Fail("this host has no systemd to stop the agent: 'sudo palvenor exit' ends an agent run in the "
                "foreground");
  }
  return Fail("this host has no systemd to start the agent: run it in the foreground with 'sudo palvenor run'");
}

}  // namespace

Status HandleAgent(const CommandParts& parts, const std::vector<std::string>& words) {
  const std::string word = words.empty() ? "" : Lower(words[0]);
  // Has to come before the first service_control call, which needs a service manager to answer.
  if (!parts.host_runs_systemd()) return AgentWithoutSystemd(parts, word);
  std::ostream& out = *parts.Env().out;
  // Asked once, and the checks below all use this answer. It is the display form, so a service
  // that is not there reads "Not Installed" and not "Unknown".
  const std::string status = Shown(parts.service_control({"status"}));
  if (word.empty() || word == "status") {
    out << "Agent: " << status << "\n";
    return {};
  }
  if (word == "test-exit" || word == "testexit") return TestExit(parts, status, "failed to call test-exit");
  // Shared by start, stop and restart: announces the action, runs it, then prints the status the
  // service manager gives back. That status is shown but not judged, so a start that ends in
  // another state than "Running" still returns success.
  auto act = [&](const char* action, const char* doing, const char* trouble) -> Status {
    out << doing << "\n";
    out.flush();
    auto r = parts.service_control({action});
    if (!r) return Failf("{}: {}", trouble, r.error().text());
    out << "Agent: " << *r << "\n";
    return {};
  };
  if (word == "restart") return act("restart", "Restarting agent...", "trouble restarting service");
  auto on = console::YesNoToBool(word);
  if (!on) return Fail("'agent' requires: on/off, start/stop, restart, or status");
  if (*on) {
    if (status == "Running") return Fail("agent is already running");
    return act("start", "Starting agent...", "trouble starting service");
  }
  // Only "Stopped" is refused. With another status, "Not Installed" included, the stop goes to the
  // service manager, and its error is what the user sees.
  if (status == "Stopped") return Fail("agent is not running");
  return act("stop", "Stopping agent...", "trouble stopping service");
}

Status HandleExit(const CommandParts& parts, const std::vector<std::string>&) {
  if (parts.host_runs_systemd()) return TestExit(parts, StatusOf(parts), "failed to exit daemon");
  // Without systemd the agent runs in the foreground: its socket decides.
  auto asked = client::Call(*parts.Env().rpc, client::Method::Version);
  // Only the lack of a server counts as stopped. After another failure the status passed on is
  // "Running", so that TestExit makes its own call and reports the real error.
  const bool absent = asked.kind == rpcclient::CallErrorKind::NoServer;
  return TestExit(parts, absent ? "Stopped" : "Running", "failed to exit daemon");
}

// Serves as install and reinstall, depending on whether the service is known. Both paths end with
// a start, and the status that start returns decides whether the command succeeds.
Status HandleInstall(const CommandParts& parts, const std::vector<std::string>&) {
  std::ostream& out = *parts.Env().out;
  const std::string status = StatusOf(parts);
  std::string started;
  // StatusOf also gives "Unknown" when the query fails, so a failed query takes the path of a
  // first installation.
  if (status == "Unknown") {
    out << "Installing Palvenor Agent...\n";
    out.flush();
    // The directory is prepared before the service is installed and started.
    parts.setup_config_dir();
    (void)parts.service_control({"install"});
    // The result of the install step is dropped; if it failed, this start is where the trouble
    // shows.
    auto r = parts.service_control({"start"});
    if (!r) return Failf("trouble starting service: {}", r.error().text());
    started = *r;
    out << "Palvenor daemon status is " << started << "\n";
    // Complete only once the service runs; otherwise the error below.
    if (started == "Running") out << "Installation complete.\n";
  } else {
    out << "Reinstalling Palvenor Agent...\n";
    out.flush();
    // The order matters: stop the running service, drop its registration, register it again, then
    // start. Failures of the first three are ignored, and the start below decides.
    if (status == "Running") (void)parts.service_control({"stop"});
    (void)parts.service_control({"uninstall"});
    (void)parts.service_control({"install"});
    auto r = parts.service_control({"start"});
    if (!r) return Failf("trouble starting service after reinstall: {}", r.error().text());
    started = *r;
    if (started == "Running") out << "Palvenor Agent reinstalled successfully.\n";
    out << "Palvenor daemon status is " << started << "\n";
  }
  // The service manager may have refused the unit: the lines above show
  // what it answered, and the command does not claim success for it.
  if (started != "Running") return Failf("the service is not running (status {})", started);
  return {};
}

// Works from the inside out: tunnels first, then the service, then its registration. The tunnel
// request needs a daemon that still answers, so it cannot move below the stop.
Status HandleUninstall(const CommandParts& parts, const std::vector<std::string>&) {
  screens::Env env = parts.Env();
  std::ostream& out = *env.out;
  out << "Uninstalling Palvenor Agent...\n";
  out.flush();
  (void)client::TunnelControl(*env.rpc, "stop");  // no agent: nothing to stop
  if (StatusOf(parts) == "Running") {
    out << "Stopping Palvenor Agent\n";
    out.flush();
    auto r = parts.service_control({"stop"});
    // Returning here leaves the service registered, so the command can be run again once the cause
    // is gone.
    if (!r) return Failf("could not stop Agent: {}", r.error().text());
  }
  // Asked afresh, because the stop above may have changed the status. "Unknown" means there is no
  // registration to remove.
  if (StatusOf(parts) != "Unknown") (void)parts.service_control({"uninstall"});
  out << "Uninstall complete.\n";
  return {};
}

// Runs the agent within this command; the service_control call comes back when the run is over.
// With "exit" as the first word the agent is told to end after its first sync.
Status HandleRun(const CommandParts& parts, const std::vector<std::string>& words) {
  std::string first = words.empty() ? "" : Lower(words[0]);
  const bool exit_mode = first == "exit";
  if (exit_mode) {
    std::cout << "Running in exit mode - will exit after initial sync (leaving WireGuard running)" << std::endl;
  }
  models::Config cfg = parts.Config().GetConfigCopyClient();
  // Logging is set up before the run so that the daemon's first lines already follow the
  // configured level and areas. No configured areas means an empty list.
  logging::EnableLogging(paths::GetPaths().LogFile, logging::ParseLevel(cfg.LogLevel));
  logging::UpdateSettings(cfg.LogLevel, cfg.LogAreas.value_or(std::vector<std::string>{}));
  // The mode is handed over through the process environment, so it has to be set before the run
  // begins. The last argument replaces a value that is already there.
  if (exit_mode) ::setenv("PALVENOR_EXIT_AFTER_SYNC", "true", 1);
  auto run = parts.service_control({"run"});
  if (!run) {
    // The daemon could not start (another agent runs, or its set-up
    // failed) and has said why on standard error. End with status 1 as the
    // service role does, so scripts and supervisors see the failure.
    std::exit(1);
  }
  if (exit_mode) {
    std::cout << "Agent exited - WireGuard tunnel remains active" << std::endl;
    ::unsetenv("PALVENOR_EXIT_AFTER_SYNC");
  }
  return {};
}

// Empties the configuration and log directories, then removes this program's entries from the
// temporary directory. The directories themselves stay. The first failed removal ends the command;
// what was removed before it is not restored, and the summary is not printed.
Status HandleReset(const CommandParts& parts, const std::vector<std::string>&) {
  std::ostream& out = *parts.Env().out;
  // The configuration and log directories and the temporary directory,
  // from Paths (under its root in tests).
  const auto& locations = paths::GetPaths();
  struct {
    std::string config_dir, log_dir, temp_dir;
  } places{locations.ConfigDir, locations.LogDir, locations.TempDir};
  out << "Resetting Palvenor configuration...\n";
  logging::ResetOutput();

  namespace fs = std::filesystem;
  // Reads the whole listing before anything is deleted, so removals cannot disturb the iteration,
  // and sorts it by name so that the output order is stable. A read error is left in ec for the
  // caller to check.
  auto sorted_entries = [](const std::string& dir, std::error_code& ec) {
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    return entries;
  };

  // Index 0 counts configuration entries and index 1 log entries, in the order of dirs below; the
  // summary relies on that order.
  int counts[2] = {0, 0};
  const std::pair<const char*, std::string> dirs[2] = {{"configuration", places.config_dir}, {"log", places.log_dir}};
  for (int i = 0; i < 2; ++i) {
    const auto& [name, dir] = dirs[i];
    out << fmt::format("Cleaning {} directory: {}\n", name, dir);
    std::error_code ec;
    auto entries = sorted_entries(dir, ec);
    // A missing directory has nothing to clean, so it is skipped and its count stays 0. Other read
    // errors end the reset.
    if (ec == std::errc::no_such_file_or_directory) {
      out << "  Directory does not exist, skipping\n";
      continue;
    }
    if (ec) return Fail(Wrap(fmt::format("failed to read {} directory", name), PathError("open", dir, ec.value())));
    for (const auto& e : entries) {
      const std::string entry = e.path().filename();
      std::error_code rec;
      // is_directory follows links, so the second test is needed to send a link to a directory to
      // the unlink branch, where just the link is removed.
      const bool is_dir = e.is_directory(rec) && !e.is_symlink(rec);
      if (is_dir) {
        fs::remove_all(e.path(), rec);
        if (rec) {
          Error err = PathError("unlinkat", e.path().string(), rec.value());
          out << fmt::format("  Failed to remove directory {}: {}\n", entry, err.text());
          return Fail(err);
        }
        out << "  Removed directory: " << entry << "\n";
      } else {
        if (::unlink(e.path().c_str()) != 0) {
          Error err = PathError("remove", e.path().string(), errno);
          out << fmt::format("  Failed to remove file {}: {}\n", entry, err.text());
          return Fail(err);
        }
        out << "  Removed file: " << entry << "\n";
      }
      // Counts direct entries only: a directory with ten files in it adds 1.
      ++counts[i];
    }
  }

  out << "Cleaning temporary files in: " << places.temp_dir << "\n";
  int temps = 0;
  std::error_code ec;
  auto entries = sorted_entries(places.temp_dir, ec);
  // A missing temporary directory gives an empty list, so the loop below does nothing and the
  // count is 0.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Fail(Wrap("failed to read temp directory", PathError("open", places.temp_dir, ec.value())));
  }
  for (const auto& e : entries) {
    const std::string entry = e.path().filename();
    // Other programs use the temporary directory too, so only names that begin with this prefix
    // are touched: "palvenor-a" goes, "a-palvenor" stays.
    if (!entry.starts_with("palvenor")) continue;
    // A plain remove: an empty directory goes, anything else stays.
    if (::remove(e.path().c_str()) != 0) {
      // A directory that still has entries also ends up here, and the reset stops with the error.
      Error err = PathError("remove", e.path().string(), errno);
      out << fmt::format("  Failed to remove temp file {}: {}\n", entry, err.text());
      return Fail(err);
    }
    out << "  Removed temp file: " << entry << "\n";
    ++temps;
  }

  out << "\nReset complete:\n";
  out << fmt::format("  \u2022 Configuration files removed: {}\n", counts[0]);
  out << fmt::format("  \u2022 Log files removed: {}\n", counts[1]);
  out << fmt::format("  \u2022 Temporary files removed: {}\n", temps);
  out << "\nPalvenor has been reset to default configuration\n";
  out << "  Run 'palvenor login' to authenticate again\n";
  return {};
}

// The error is the outcome this command waits for and is returned as it came. A reply is the odd
// case and gets printed as "Unexpected result", still with success.
Status HandleTestTimeout(const CommandParts& parts, const std::vector<std::string>&) {
  screens::Env env = parts.Env();
  auto r = client::Call(*env.rpc, client::Method::TestTimeout, {});
  if (!r) return Fail(*r.error);
  std::string text = "map[";
  bool first = true;
  for (const auto& [k, v] : r.reply) {
    // Pairs are joined by blanks, so a reply with A true and then B 3 reads "map[A:true B:3]".
    text += (first ? "" : " ") + k + ":" + Natural(v);
    first = false;
  }
  *env.out << "Unexpected result: " << text << "]\n";
  return {};
}

// Fills the table that the dispatcher and the start, stop and restart forwarders read, so it has
// to run before a command is dispatched.
void InstallServiceCommands() {
  SetHandler("agent", HandleAgent);
  SetHandler("exit", HandleExit);
  SetHandler("install", HandleInstall);
  SetHandler("uninstall", HandleUninstall);
  SetHandler("run", HandleRun);
  SetHandler("reset", HandleReset);
  SetHandler("timeout", HandleTestTimeout);
  SetHandler("upgrade", HandleUpgrade);
  SetHandler("update", HandleUpgrade);
  SetHandler("doctor", HandleDoctor);
  SetHandler("check", HandleDoctor);
  // The values offered by shell completion, in this order. HandleAgent takes more words than
  // these, "test-exit" among them.
  SetValues("agent", {"status", "start", "stop", "restart"});
  for (const char* word : {"upgrade", "update"}) SetValues(word, {"channel", "latest", "daily", "beta", "force"});
}

}  // namespace palvenor::handlers
