/*
 * Connects the information commands to their screens: each handler turns the command's words into
 * the form its screen takes and passes on the environment made by parts.Env(). The version command
 * is the exception, as it asks the daemon itself and falls back to the program's own build data
 * when no reply comes. The start, stop and restart words have no logic of their own and run
 * whatever handler the table holds for "agent". InstallScreenCommands has to run before any of
 * these words can be dispatched.
 */
#include "cmd/palvenor/handlers/screen_commands.h"

#include <cctype>
#include <ostream>

#include "cmd/palvenor/handlers/commands.h"
#include "cmd/palvenor/handlers/parts.h"
#include "cmd/palvenor/screens/about.h"
#include "cmd/palvenor/screens/checks.h"
#include "cmd/palvenor/screens/status.h"
#include "intern/client/methods.h"
#include "intern/common/strings.h"

namespace palvenor::handlers {
namespace {

// The screens take their filter as one string: {"HUB", "nas"} becomes "HUB,nas", and no words give
// an empty string.
std::string JoinComma(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) out += (i ? "," : "") + words[i];
  return out;
}

// A missing key and a value that is not text both give an empty string, so callers can print or
// compare the result without a check.
std::string Text(const rpc::Map& reply, std::string_view key) {
  const rpc::Value* v = rpc::Find(reply, key);
  const std::string* s = v != nullptr ? v->AsString() : nullptr;
  return s != nullptr ? *s : std::string();
}

// `start`, `stop` and `restart` run the `agent` command with their word first.
CommandHandler AgentForwarder(std::string action) {
  // The action is captured by value because the closure lives on in the command table after this
  // function has returned.
  return [action](const CommandParts& parts, const std::vector<std::string>& words) -> Status {
    const auto& table = Commands();
    // Looked up on each run and not when the closure is made, so "agent" may be installed later or
    // replaced. With "stop Now" the agent handler gets {"stop", "Now"}.
    auto it = table.find("agent");
    if (it == table.end() || !it->second.Handler) return Fail("command 'agent' is not available in this build");
    std::vector<std::string> forwarded = {action};
    forwarded.insert(forwarded.end(), words.begin(), words.end());
    return it->second.Handler(parts, forwarded);
  };
}

}  // namespace

Status HandleStatus(const CommandParts& parts, const std::vector<std::string>& words) {
  screens::StatusImpl(parts.Env(), words);
  return {};
}

Status HandleAbout(const CommandParts& parts, const std::vector<std::string>& words) {
  // Lower-cased here, so "about SOFT" and "about soft" ask for the same section.
  screens::Config(parts.Env(), words.empty() ? "" : Lower(words[0]));
  return {};
}

Status HandleID(const CommandParts& parts, const std::vector<std::string>& words) {
  return screens::StatusID(parts.Env(), JoinComma(words), false);
}

Status HandleIDA(const CommandParts& parts, const std::vector<std::string>& words) {
  // Differs from HandleID only in the last flag.
  return screens::StatusID(parts.Env(), JoinComma(words), true);
}

Status HandleIDP(const CommandParts& parts, const std::vector<std::string>& words) {
  return screens::StatusIDP(parts.Env(), JoinComma(words));
}

Status HandleVersions(const CommandParts& parts, const std::vector<std::string>& words) {
  screens::StatusInventory(parts.Env(), JoinComma(words));
  return {};
}

Status HandleVersion(const CommandParts& parts, const std::vector<std::string>& words) {
  if (!words.empty()) return HandleVersions(parts, words);
  screens::Env env = parts.Env();
  std::ostream& out = *env.out;
  const auto& own = env.build;
  auto r = client::Call(*env.rpc, client::Method::Version, {});
  if (r) {
    std::string type = Text(r.reply, "NodeType"), version = Text(r.reply, "Version"), build = Text(r.reply, "Build");
    out << "Palvenor " << type << " v" << version << " b" << build << " " << Text(r.reply, "AccountID") << "\n";
    // One difference in version, build or node type is enough for the warning: a daemon at 1.3.4
    // and a program at 1.3.3 print both lines. The account is not compared.
    if (version != own.version || build != own.build || type != own.node_type) {
      out << "Warning: CLI binary is " << own.node_type << " v" << own.version << " b" << own.build << "\n";
    }
    return {};
  }
  // Without a reply the account can only come from the local configuration file, and the other
  // fields from this program's build data. The command still succeeds.
  models::Config cfg = screens::LocalConfig(env);
  out << "Palvenor " << own.node_type << " v" << own.version << " b" << own.build << " " << cfg.AccountID
      << " (daemon not running)\n";
  return {};
}

Status HandleLicense(const CommandParts& parts, const std::vector<std::string>&) {
  *parts.Env().out << LicenseNotices() << std::flush;
  return {};
}

void InstallScreenCommands() {
  SetHandler("find", HandleStatus);
  SetHandler("status", HandleStatus);
  SetHandler("about", HandleAbout);
  SetHandler("id", HandleID);
  SetHandler("ida", HandleIDA);
  SetHandler("idp", HandleIDP);
  SetHandler("versions", HandleVersions);
  SetHandler("vs", HandleVersions);
  SetHandler("version", HandleVersion);
  SetHandler("ver", HandleVersion);
  SetHandler("licenses", HandleLicense);
  SetHandler("completion", HandleCompletion);
  SetValues("completion", {"bash", "zsh", "install"});
  // These may be installed before the "agent" handler is, since the forwarders look it up only
  // when they run.
  SetHandler("start", AgentForwarder("start"));
  SetHandler("stop", AgentForwarder("stop"));
  SetHandler("restart", AgentForwarder("restart"));
}

}  // namespace palvenor::handlers
