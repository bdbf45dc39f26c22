// `upgrade` / `update`: channel and version resolution, the check against
// the published manifest, and the hand-over to the installation.
#include <cctype>
#include <ostream>
#include <regex>

#include <fmt/format.h>

#include "cmd/palvenor/handlers/commands.h"
#include "cmd/palvenor/handlers/parts.h"
#include "cmd/palvenor/handlers/screen_commands.h"
#include "cmd/palvenor/handlers/service_commands.h"
#include "intern/client/methods.h"
#include "intern/common/strings.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/upgrade/package.h"

namespace palvenor::handlers {
namespace {

constexpr std::string_view kArea = "upgrade";

// The parts' hooks, the real ones for the empty members.
UpgradeHooks Hooks(const CommandParts& parts) {
  // Works on a copy, so filling in the defaults leaves parts.upgrade as it was.
  UpgradeHooks h = parts.upgrade;
  if (!h.env) {
    // Holds parts by reference, so the returned hooks must not outlive it. The output stream is
    // replaced so that upgrade messages go where the command's own text goes.
    h.env = [&parts] {
      auto env = upgrade::UpgradeEnv::Default();
      env.out = parts.Env().out;
      return env;
    };
  }
  if (!h.resolve_target) h.resolve_target = upgrade::resolveTarget;
  if (!h.run_upgrade) h.run_upgrade = upgrade::runUpgrade;
  return h;
}

// A missing key and a value that is not text both give an empty string, which the callers treat as
// not known.
std::string TextOf(const rpc::Map& reply, std::string_view key) {
  const rpc::Value* v = rpc::Find(reply, key);
  const std::string* s = v != nullptr ? v->AsString() : nullptr;
  return s != nullptr ? *s : std::string();
}

struct Published {
  std::string Version, Build;
};

// Builds the package address for this target and channel, then reads the small manifest stored
// beside it under the same name plus ".ver". Errors are passed on unchanged, because HandleUpgrade
// asks IsNotPublished about them.
Result<Published> fetchVerFile(const UpgradeHooks& hooks, const upgrade::UpgradeEnv& env, const std::string& channel,
                               bool cli) {
  auto target = hooks.resolve_target(cli, env);
  auto url = upgrade::packageURL(env.base_url, target, channel);
  if (!url) return Fail(url.error());
  auto m = upgrade::fetchManifest(*url + ".ver", env.http);
  if (!m) return Fail(m.error());
  return Published{m->Version, m->Build};
}

}  // namespace

Result<std::string> resolveUpgradeTarget(const std::string& text) {
  const std::string t = Lower(paths::TrimSpace(text));
  // The empty case must be caught before the prefix loop, since every word starts with the empty
  // string and blank input would become "latest".
  if (t.empty()) return Fail("no channel or version given (use latest, daily, beta, or X.Y.Z)");
  static const std::regex version(R"(^[0-9]+\.[0-9]+\.[0-9]+$)");
  // A version needs exactly three numeric parts. "1.3" fails here, matches no channel name below
  // and ends as invalid.
  if (std::regex_match(t, version)) return t;
  for (const char* word : {"latest", "daily", "beta"}) {
    // The input must be a prefix of the name, so "bE" gives "beta" but "latestx" gives nothing.
    // The three names begin with different letters, so one letter is enough and the order of the
    // loop does not matter.
    if (std::string_view(word).starts_with(t)) return std::string(word);
  }
  return Failf("invalid channel/version {:?} (use latest, daily, beta, or X.Y.Z)", text);
}

// Shows the channel when no word is given and sets it otherwise. Words after the first are
// ignored.
Status HandleUpgradeChannel(const CommandParts& parts, const std::vector<std::string>& words) {
  screens::Env env = parts.Env();
  std::ostream& out = *env.out;
  constexpr std::string_view kMustRun = "daemon must be running to manage upgrade channel";
  // With systemd, the service's state; without, the agent's socket decides.
  if (parts.host_runs_systemd()) {
    auto status = parts.service_control({"status"});
    if (!status || *status != "Running") return Fail(std::string(kMustRun));
  }
  if (!words.empty()) {
    // Resolved before the call, so the daemon receives a full name or a version and never a
    // shortened or invalid word.
    auto channel = resolveUpgradeTarget(words[0]);
    if (!channel) return Fail(channel.error());
    auto r = client::Call(*env.rpc, client::Method::SetUpgradeChannel, {{"Channel", *channel}});
    // Gives the same message as the systemd check above. It covers hosts without systemd, and a
    // daemon that stops between the two steps.
    if (r.kind == rpcclient::CallErrorKind::NoServer) return Fail(std::string(kMustRun));
    if (!r) return Fail(InContext("failed to set upgrade channel", r.text()));
    out << "Upgrade channel set to: " << *channel << "\n";
    out << "Run 'palvenor upgrade' to upgrade to this channel\n";
    return {};
  }
  auto r = client::Call(*env.rpc, client::Method::GetUpgradeChannel, {});
  if (r.kind == rpcclient::CallErrorKind::NoServer) return Fail(std::string(kMustRun));
  if (!r) return Fail(InContext("failed to get upgrade channel", r.text()));
  std::string channel = TextOf(r.reply, "Channel");
  if (channel.empty()) channel = "latest";
  out << "Current upgrade channel: " << channel << "\n";
  out << "\nAvailable: latest, daily, beta, or a specific version (e.g. 1.3.2)\n";
  out << "Channel names may be shortened to a unique prefix (l, d, b).\n";
  return {};
}

Status HandleUpgrade(const CommandParts& parts, const std::vector<std::string>& words_in) {
  // Matched as typed. "Channel" falls through and is later refused as an invalid channel.
  if (!words_in.empty() && words_in[0] == "channel") {
    return HandleUpgradeChannel(parts, std::vector<std::string>(words_in.begin() + 1, words_in.end()));
  }
  bool force = false;
  std::vector<std::string> words;
  for (const auto& w : words_in) {
    // `force` may stand anywhere and in any case. It is taken out, so words[0] below is the
    // channel whenever one was given.
    if (Lower(w) == "force") {
      force = true;
    } else {
      words.push_back(w);
    }
  }
  screens::Env senv = parts.Env();
  std::ostream& out = *senv.out;
  const UpgradeHooks hooks = Hooks(parts);
  const upgrade::UpgradeEnv uenv = hooks.env();

  bool running = false;
  if (parts.host_runs_systemd()) {
    auto st = parts.service_control({"status"});
    running = st && *st == "Running";
  } else {
    // Without systemd, a daemon that answers Version counts as running.
    running = client::Call(*senv.rpc, client::Method::Version).ok();
  }
  // Does nothing without a running daemon and ignores a failed call: the upgrade goes ahead even
  // if the choice cannot be saved.
  auto store = [&](const std::string& value) {
    if (running) (void)client::Call(*senv.rpc, client::Method::SetUpgradeChannel, {{"Channel", value}});
  };

  std::string stored;
  if (running) {
    auto r = client::Call(*senv.rpc, client::Method::GetUpgradeChannel, {});
    if (r) stored = TextOf(r.reply, "Channel");
  }
  if (stored.empty()) stored = "latest";
  bool cli = false;
  // The suffix is cut off before resolving, because resolveUpgradeTarget refuses it: "daily-cli"
  // becomes "daily" with cli set. The flag then stays on for a newly named channel, so a following
  // `upgrade b` stores "beta-cli".
  if (stored.ends_with("-cli")) {
    stored.resize(stored.size() - 4);
    cli = true;
  }

  std::string channel;
  if (!words.empty()) {
    const std::string& w = words[0];
    if (w == "cli") {
      cli = true;
      channel = stored;
    } else {
      std::string rest = w;
      // The suffix is recognised in any case, and its four characters are cut from the word as
      // typed.
      if (Lower(w).ends_with("-cli")) {
        cli = true;
        rest = w.substr(0, w.size() - 4);
      }
      auto resolved = resolveUpgradeTarget(rest);
      if (!resolved) return Fail(resolved.error());
      channel = *resolved;
    }
    // Saved before the manifest is looked at, so a version that turns out not to be published
    // remains the stored choice.
    store(channel + (cli ? "-cli" : ""));
  } else {
    // The stored text is checked like typed input. An unusable one such as "nightly" is replaced
    // by "latest" instead of stopping the upgrade.
    auto resolved = resolveUpgradeTarget(stored);
    if (!resolved) {
      logging::Warnf(kArea, "saved channel {:?} invalid; resetting to latest", stored);
      store("latest");
      channel = "latest";
    } else {
      channel = *resolved;
    }
  }

  if (!force) {
    auto published = fetchVerFile(hooks, uenv, channel, cli);
    if (!published) {
      // Only a package known to be absent ends the command. Any other failure of the check is
      // logged and the installation still goes ahead.
      if (upgrade::IsNotPublished(published.error())) {
        return Failf("version {:?} is not published for this platform", channel);
      }
      // Version and build must both match; the same version with another build is installed.
      logging::Warnf(kArea, "version check skipped: {}", published.error().text());
    } else if (published->Version == senv.build.version && published->Build == senv.build.build) {
      std::string dv, db;
      if (running) {
        // This program and the daemon process can differ, for instance when the daemon was not
        // restarted after an install, so the daemon is asked what it is running.
        auto r = client::Call(*senv.rpc, client::Method::Version, {});
        if (r) {
          dv = TextOf(r.reply, "Version");
          db = TextOf(r.reply, "Build");
        }
      }
      // If either answer is empty the comparison is skipped, and the text below says the release
      // is already installed.
      if (!dv.empty() && !db.empty() && (dv != senv.build.version || db != senv.build.build)) {
        out << fmt::format("Upgrade incomplete: binary is {} ({}) but the daemon is running {} ({}).\n",
                           senv.build.version, senv.build.build, dv, db);
        out << "Restart the palvenor service to load it; on deb systems 'sudo dpkg --configure -a' completes the "
               "package install.\n";
      } else {
        out << fmt::format("Already on {} ({}). Use 'palvenor upgrade force' to reinstall.\n", senv.build.version,
                           senv.build.build);
      }
      // Both messages end the command as a success, with nothing installed.
      return {};
    }
  }
  return hooks.run_upgrade(channel, cli, uenv);
}

}  // namespace palvenor::handlers
