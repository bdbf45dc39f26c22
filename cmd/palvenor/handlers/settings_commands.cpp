/*
 * Shows or changes device settings from the command line. Without a word, a setting's handler
 * prints the value from the local configuration; with one, it checks the word, sends it to the
 * daemon through env.rpc and prints the new value only after the daemon has accepted it. The
 * handlers never write the configuration themselves. The ports table and the masked configuration
 * text are display only, and InstallSettingsCommands binds the handlers to their command words.
 */
#include "cmd/palvenor/handlers/settings_commands.h"
#include "cmd/palvenor/handlers/parts.h"

#include <cctype>
#include <cerrno>
#include <ostream>
#include <set>

#include "cmd/palvenor/handlers/commands.h"
#include "cmd/palvenor/handlers/screen_commands.h"
#include "cmd/palvenor/screens/fetchers.h"
#include "intern/client/methods.h"
#include "intern/common/fdio.h"
#include "intern/common/strings.h"
#include "intern/paths/paths.h"
#include "intern/models/queries.h"
#include "intern/hostnet/addrlist.h"
#include "intern/console/console.h"
#include "pkg/jsonfields/jsonfields.h"
#include "pkg/services/services.h"

namespace palvenor::handlers {
namespace {

using namespace std::chrono_literals;
// Both bounds are inclusive, and the lower one doubles as the default shown when no MTU is set.
constexpr int64_t kMinMTU = 1280, kMaxMTU = 1420;
// One fixed text for every secret, so the output does not give away a secret's length.
constexpr std::string_view kMask = "********";

// For failed calls only. A failed result may carry no error object, and the fixed text then stands
// in for it.
Error CallError(const rpcclient::CallResult& r) { return r.error ? *r.error : Error("call failed"); }

// The record of this device is optional; when absent, a default one is used so that callers can
// read its fields without a check.
models::Self SelfOf(const models::Config& c) { return c.Wireguard.Self.value_or(models::Self{}); }

// The six words of the legacy switches, as typed; true for the "on" words.
std::optional<bool> LegacyWord(const std::string& w) {
  // Letter case matters here: `On` gives no value, whereas OnOff lowercases its word first. The
  // empty result keeps an unknown word apart from "off".
  if (w == "true" || w == "on" || w == "enable") return true;
  if (w == "false" || w == "off" || w == "disable") return false;
  return std::nullopt;
}

std::string ShownMTU(int64_t v) {
  // Zero means that no MTU is stored. Other values outside the range are shown as the minimum:
  // 1400 prints "1400 (config)", 9000 prints "1280 (config)".
  if (v == 0) return fmt::format("Tunnel MTU: {} (default)\n", kMinMTU);
  return fmt::format("Tunnel MTU: {} (config)\n", v >= kMinMTU && v <= kMaxMTU ? v : kMinMTU);
}

// An integer reply value, also sent as a floating-point number; else 0.
int64_t Number(const rpc::Map& reply, std::string_view key) {
  // A missing key, or a value that is not a number, gives 0, which ShownMTU reads as the default
  // and HandleMTU as an interface that is not up. Fractions are cut off, so 1380.9 becomes 1380.
  const rpc::Value* v = rpc::Find(reply, key);
  if (v == nullptr) return 0;
  if (auto i = v->AsInt64()) return *i;
  if (v->kind() == rpc::Value::Kind::Float) return static_cast<int64_t>(v->AsFloat().value_or(0));
  return 0;
}

// A yes/no setting: show the stored value, or send the new one.
Status OnOff(const CommandParts& parts, const std::vector<std::string>& words, std::string_view word, client::Method method, const char* key,
             bool stored, const std::function<std::string(bool)>& line) {
  screens::Env env = parts.Env();
  // `stored` is used only on this path, so callers may pass false without reading the
  // configuration when a word was given.
  if (words.empty()) {
    *env.out << line(stored);
    return {};
  }
  auto v = console::YesNoToBool(Lower(words[0]));
  // The message names the setting, not the word the user typed.
  if (!v) return Failf("'{}' invalid parameter", word);
  auto r = client::Call(*env.rpc, method, {{key, *v}});
  if (!r) return Fail(CallError(r));
  *env.out << line(*v);
  return {};
}

}  // namespace

Status HandleGateway(const CommandParts& parts, const std::vector<std::string>& words) {
  // The test for a word comes first, so the configuration is not read when a new value is being
  // sent.
  bool stored = words.empty() && SelfOf(screens::LocalConfig(parts.Env())).NetworkGateway;
  // The daemon stores the role and pushes it to the central server before
  // it answers (the table gives the call 15 s).
  return OnOff(parts, words, "gateway", client::Method::SetGateway, "Gateway", stored, [](bool on) {
    return std::string(on ? "Network gateway: enabled\n" : "Network gateway: disabled\n");
  });
}

Status HandleCloak(const CommandParts& parts, const std::vector<std::string>& words) {
  bool stored = words.empty() && SelfOf(screens::LocalConfig(parts.Env())).Cloak;
  // The daemon pushes the setting to the central server (up to 10 s)
  // before it answers (the table gives the call 15 s).
  return OnOff(parts, words, "cloak", client::Method::SetCloak, "Cloak", stored,
               [](bool on) { return fmt::format("Cloak : {}\n", console::EnabledLabel(on)); });
}

Status HandleConfigServer(const CommandParts& parts, const std::vector<std::string>& words) {
  screens::Env env = parts.Env();
  if (words.empty()) {
    *env.out << "Config server : " << screens::LocalConfig(env).ConfigServer << "\n";
    return {};
  }
  // The address is normalized before sending, so a malformed one is refused here without a daemon
  // call.
  auto url = hostnet::NormalizeConfigServer(words[0]);
  if (!url) return Fail(url.error());
  auto r = client::Call(*env.rpc, client::Method::SetConfigServer, {{"ConfigServer", *url}});
  if (!r) return Fail(CallError(r));
  // The daemon's own form of the address is preferred for display; the one that was sent is the
  // fallback if the reply holds no such string.
  const rpc::Value* v = rpc::Find(r.reply, "ConfigServer");
  *env.out << "Config server : " << (v != nullptr && v->AsString() ? *v->AsString() : *url) << "\n";
  return {};
}

Status HandleLegacyFirewall(const CommandParts& parts, const std::vector<std::string>& words) {
  screens::Env env = parts.Env();
  // Checked before the words, so on other node types even showing the value fails.
  if (env.build.node_type != "Kestrova") return Fail("legacy firewall only available on Kestrova");
  if (words.empty()) {
    *env.out << "Legacy firewall: " << (screens::LocalConfig(env).LegacyFirewall ? "enabled" : "disabled") << "\n";
    return {};
  }
  auto on = LegacyWord(words[0]);
  if (!on) return Fail("'legacyfirewall' requires [true|false|on|off|enable|disable]");
  // The word goes out as typed, not as a boolean; `on` serves only to reject bad words and to
  // choose the printed label.
  auto r = client::Call(*env.rpc, client::Method::SetLegacyFirewall, {{"Enable", words[0]}});
  if (!r) return Fail(InContext("failed to set legacy firewall", r.text()));
  *env.out << "Legacy firewall " << (*on ? "enabled" : "disabled") << "\n";
  return {};
}

Status HandleLegacyWireGuard(const CommandParts& parts, const std::vector<std::string>& words) {
  screens::Env env = parts.Env();
  if (words.empty()) {
    *env.out << "Legacy WireGuard: " << (screens::LocalConfig(env).LegacyWireGuard ? "enabled" : "disabled")
             << "\n";
    return {};
  }
  auto on = LegacyWord(words[0]);
  if (!on) return Fail("'legacywireguard' requires [true|false|on|off|enable|disable]");
  auto r = client::Call(*env.rpc, client::Method::SetLegacyWireGuard, {{"Enable", words[0]}});
  if (!r) return Fail(InContext("failed to set legacy wireguard", r.text()));
  *env.out << "Legacy WireGuard " << (*on ? "enabled" : "disabled") << "\n";
  return {};
}

Status HandleMTU(const CommandParts& parts, const std::vector<std::string>& words) {
  screens::Env env = parts.Env();
  std::ostream& out = *env.out;
  if (!words.empty()) {
    std::string text = paths::TrimSpace(words[0]);
    // Parsing here only validates, so that a bad value never reaches the daemon. The trimmed text
    // is sent, not the parsed number.
    if (auto parsed = models::ParseTunnelMTU(text); !parsed) return Fail(parsed.error());
    auto r = client::Call(*env.rpc, client::Method::SetTunnelMTU, {{"MTU", text}});
    if (!r) return Fail(InContext("setting mtu", r.text()));
    // Prints the value the daemon reports as configured, which need not match the typed text.
    out << ShownMTU(Number(r.reply, "Configured"));
    const rpc::Value* applied = rpc::Find(r.reply, "Applied");
    // A missing or non-boolean Applied counts as not applied, so the user is told that the value
    // waits for the tunnel's next start.
    if (applied != nullptr && applied->AsBool().value_or(false)) {
      const rpc::Value* iface = rpc::Find(r.reply, "Interface");
      out << "Applied to " << (iface != nullptr && iface->AsString() ? *iface->AsString() : "") << "\n";
    } else {
      out << "Takes effect when the tunnel starts\n";
    }
    return {};
  }
  // Printed before the daemon is called, so the stored value is shown even when no daemon answers.
  out << ShownMTU(screens::LocalConfig(env).Wireguard.MTU);
  auto r = client::Call(*env.rpc, client::Method::GetTunnelMTU, {});
  // Not an error when only showing: the command still succeeds, with the live value given as
  // unknown.
  if (!r) {
    out << "Interface: unknown (daemon not running)\n";
    return {};
  }
  const rpc::Value* iface = rpc::Find(r.reply, "Interface");
  std::string name = iface != nullptr && iface->AsString() ? *iface->AsString() : "";
  int64_t live = Number(r.reply, "Live");
  if (live < 1) {
    out << "Interface " << name << ": not up\n";
  } else {
    out << "Interface " << name << ": " << live << "\n";
  }
  return {};
}

Status HandlePorts(const CommandParts& parts, const std::vector<std::string>& words) {
  screens::Env env = parts.Env();
  std::ostream& out = *env.out;
  if (!words.empty()) {
    if (words[0] != "help") return Failf("unknown argument {:?}; try: palvenor ports help", words[0]);
    out << "Usage: palvenor ports\n\n"
           "Show the service ports this device scans for and labels\n"
           "service buttons with: the built-in list merged with the\n"
           "rows your account defines on the portal's Service Ports\n"
           "page. Account rows are marked; one that replaces a\n"
           "built-in port is marked as an override.\n\n"
           "The list is edited on the portal, not here.\n";
    return {};
  }
  const models::Config cfg = screens::LocalConfig(env);
  // Both sets hold port numbers alone, without the protocol, and serve only to label the Source
  // column.
  std::set<int64_t> account, builtin;
  for (const auto& d : cfg.PortDefs) account.insert(d.Port);
  for (const auto& d : services::BuiltinDefs()) builtin.insert(d.Port);
  auto merged = services::Merge(services::BuiltinDefs(), cfg.PortDefs);
  out << fmt::format("{:>6}  {:<6}  {:<16}  {}\n", "Port", "Proto", "Label", "Source");
  for (const auto& d : merged) {
    // For example, a port found only in the built-in list is "base", one found only in the account
    // rows is "account", and one in both is "account (override)".
    std::string source = !account.contains(d.Port) ? "base"
                         : builtin.contains(d.Port) ? "account (override)"
                                                    : "account";
    out << fmt::format("{:>6}  {:<6}  {:<16}  {}\n", d.Port, d.Proto, d.Label, source);
  }
  // The second number counts account rows as configured. A row that overrides a built-in port adds
  // no definition, so the total can be less than the two lists together.
  out << fmt::format("\n{} definitions, {} from the account", merged.size(), cfg.PortDefs.size()) << ".\n";
  std::string portal = cfg.PortalServer;
  while (!portal.empty() && portal.back() == '/') portal.pop_back();
  if (!cfg.PortalServer.empty()) out << "Manage account rows: " << portal << "/account/service-ports\n";
  return {};
}

// Masks a parsed copy and prints that, so the layout is that of Dump with an indent of 2 and not
// that of the input.
Result<std::string> MaskedConfigText(std::string_view raw) {
  auto parsed = jsonfields::Parse(raw);
  if (!parsed || !parsed->is_object()) {
    // Not a record we can read: printing it could show a secret.
    return Fail("config.json is not a JSON object; not shown");
  }
  auto& j = *parsed;
  // An empty string is left alone, so the output still shows that a secret is not set.
  auto mask = [](jsonfields::Json& obj, const char* key) {
    if (obj.is_object() && obj.contains(key) && obj[key].is_string() && !obj[key].get<std::string>().empty()) {
      obj[key] = kMask;
    }
  };
  mask(j, "AuthToken");
  if (j.contains("Wireguard")) mask(j["Wireguard"], "PrivateKey");
  if (j.contains("Alerts") && j["Alerts"].is_object()) {
    auto& alerts = j["Alerts"];
    mask(alerts, "APIKey");  // the older single-webhook form
    if (alerts.contains("Webhooks") && alerts["Webhooks"].is_array()) {
      // Entries that are not objects pass through unchanged, since `mask` checks the type itself.
      for (auto& w : alerts["Webhooks"]) mask(w, "APIKey");
    }
  }
  return jsonfields::Dump(j, 2);
}

Status HandleConfig(const CommandParts& parts, const std::vector<std::string>&) {
  screens::Env env = parts.Env();
  auto raw = ReadWholeFile(env.config_path);
  // Only a refused permission leads to the daemon; other read errors, such as a missing file, are
  // reported directly.
  if (!raw) {
    // config.json is for root only; the daemon's copy has its secrets blanked.
    if (!raw.error().IsErrno(EACCES)) return Fail(raw.error());
    auto r = client::Call(*env.rpc, client::Method::GetConfig, {});
    const rpc::Value* v = r ? rpc::Find(r.reply, "config") : nullptr;
    // If the daemon cannot help either, the user gets the original file error, which names the
    // real obstacle.
    if (v == nullptr || v->AsString() == nullptr) return Fail(raw.error());
    // Stored in the same variable, so the daemon's copy goes through the same masking as the file.
    raw = *v->AsString();
  }
  auto text = MaskedConfigText(*raw);
  if (!text) return Fail(text.error());
  *env.out << *text << std::flush;
  return {};
}

Status HandleFirewall(const CommandParts&, const std::vector<std::string>&) {
  return Fail("firewall command is only available on Windows (use 'nft list ruleset' or 'iptables -L' on Linux)");
}

// `cs` and `fw` are second words for the same handlers. The value lists are shorter than what the
// handlers accept: `legacywireguard` also takes `true` and `enable`.
void InstallSettingsCommands() {
  SetHandler("gateway", HandleGateway);
  SetHandler("cloak", HandleCloak);
  SetHandler("configserver", HandleConfigServer);
  SetHandler("cs", HandleConfigServer);
  SetHandler("legacyfirewall", HandleLegacyFirewall);
  SetHandler("legacywireguard", HandleLegacyWireGuard);
  SetHandler("mtu", HandleMTU);
  SetValues("mtu", {"default", "1280", "1420"});
  for (const char* word : {"cloak", "gateway", "legacywireguard"}) SetValues(word, {"on", "off"});
  SetHandler("ports", HandlePorts);
  SetHandler("settings", HandleConfig);
  SetHandler("firewall", HandleFirewall);
  SetHandler("fw", HandleFirewall);
}

}  // namespace palvenor::handlers
