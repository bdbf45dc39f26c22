// The Kestrova edition's `uiport` (the device web interface's TCP port) and
// `netconfig` (static address or DHCP, behind a permission switch). In any
// other edition both refuse before doing anything.
#include <cctype>
#include <ostream>

#include "cmd/palvenor/handlers/commands.h"
#include "cmd/palvenor/handlers/parts.h"
#include "cmd/palvenor/handlers/more_commands.h"
#include "cmd/palvenor/handlers/screen_commands.h"
#include "intern/client/methods.h"
#include "intern/common/netaddr.h"
#include "intern/common/strings.h"
#include "intern/paths/paths.h"

namespace palvenor::handlers {
namespace {

constexpr std::string_view kOnlyKestrova = "this command is only available on Kestrova devices";
constexpr std::string_view kRebootNotice = "\nREBOOT REQUIRED - Changes will take effect after reboot\nRun: sudo reboot\n";

// Null both for a missing key and for a value that is not text. The pointer leads into the reply,
// so it may be used only while the reply exists; Text gives a copy instead.
const std::string* TextOf(const rpc::Map& reply, std::string_view key) {
  const rpc::Value* v = rpc::Find(reply, key);
  return v != nullptr ? v->AsString() : nullptr;
}
// Folds "missing", "not text" and "empty" into "", so callers need one empty() check to leave out
// a row.
std::string Text(const rpc::Map& reply, std::string_view key) {
  const std::string* s = TextOf(reply, key);
  return s != nullptr ? *s : std::string();
}
// A missing key or a value of another type counts as false. A reply without "Success" is therefore
// a failure, and one without "Allowed" is reported as blocked.
bool True(const rpc::Map& reply, std::string_view key) {
  const rpc::Value* v = rpc::Find(reply, key);
  return v != nullptr && v->AsBool().value_or(false);
}

// The texts of a list value: a list of texts, or the text items of a list.
std::optional<std::vector<std::string>> Texts(const rpc::Map& reply, std::string_view key) {
  // nullopt means there is no list under the key; a list without any text items gives an empty
  // vector instead. Items of other types are dropped, so a list of "br0" and 5 gives just "br0".
  const rpc::Value* v = rpc::Find(reply, key);
  if (v == nullptr) return std::nullopt;
  if (const auto* l = v->As<std::vector<std::string>>()) return *l;
  std::vector<std::string> out;
  if (const auto* l = v->AsList()) {
    for (const auto& item : *l) {
      if (const auto* s = item.AsString()) out.push_back(*s);
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace

// Without a word it shows the port, with one it sets it. The word goes to the daemon as text,
// without a check here, and a refusal comes back as the call's error.
Status HandleUIPort(const CommandParts& parts, const std::vector<std::string>& words) {
  screens::Env env = parts.Env();
  if (env.build.node_type != "Kestrova") return Fail(std::string(kOnlyKestrova));
  std::ostream& out = *env.out;
  if (words.empty()) {
    auto r = client::Call(*env.rpc, client::Method::GetUIPort, {});
    if (!r) return Failf("getting Kestrova HTTP UI port: {}", r.text());
    std::string port = Text(r.reply, "UIPort");
    // An empty or missing port is shown as the default, the same as an explicit 88.
    if (port.empty() || port == "88") {
      out << "Kestrova HTTP UI port: 88 (default)\n";
    } else {
      out << "Kestrova HTTP UI port: " << port << "\n";
    }
    return {};
  }
  // Trimmed and lower-cased, so "AUTO" is sent as "auto", the word InstallMoreCommands lists for
  // this command.
  auto r = client::Call(*env.rpc, client::Method::SetUIPort, {{"UIPort", paths::TrimSpace(Lower(words[0]))}});
  if (!r) return Failf("setting Kestrova HTTP UI port: {}", r.text());
  // Shows the port from the reply rather than the word typed, because after "auto" the word is not
  // a port number.
  std::string port = Text(r.reply, "UIPort");
  out << "Kestrova HTTP UI port set to: " << (port == "88" ? std::string("88 (default)") : port) << "\n";
  // The restart is announced only if the reply says so; the line above is printed either way.
  if (True(r.reply, "Success")) out << "\nKestrova web server is restarting on port " << port << "...\n";
  return {};
}

// The first word picks a branch, and each branch returns on its own; a word that matches none
// reaches the usage error at the end. Subcommands are matched as typed, so "DHCP" is unknown.
// Nothing is changed on the host from here: the branches send requests to the daemon and print its
// replies.
Status HandleNetConfig(const CommandParts& parts, const std::vector<std::string>& words) {
  screens::Env env = parts.Env();
  if (env.build.node_type != "Kestrova") return Fail(std::string(kOnlyKestrova));
  std::ostream& out = *env.out;
  auto& rpc = *env.rpc;
  const std::string sub = words.empty() ? "" : words[0];

  if (sub.empty() || sub == "status") {
    auto r = client::Call(rpc, client::Method::GetNetConfig, {});
    if (!r) return Fail(InContext("getting network configuration", r.text()));
    const auto& m = r.reply;
    out << "Platform:\n"
        << "           Type: " << Text(m, "PlatformType") << "\n"
        << "         Method: " << Text(m, "NetworkMethod") << "\n"
        << "      Interface: " << Text(m, "Interface") << "\n";
    // Printed as one bracketed row, such as [eth0 eth1], and left out when the list is missing or
    // empty.
    if (auto members = Texts(m, "BridgeMembers"); members && !members->empty()) {
      out << "Bridge Members: [";
      for (size_t i = 0; i < members->size(); ++i) out << (i ? " " : "") << (*members)[i];
      out << "]\n";
    }
    out << "\nCurrent Network:\n";
    if (std::string ip = Text(m, "CurrentIP"); !ip.empty()) out << "             IP: " << ip << "\n";
    if (std::string gw = Text(m, "CurrentGateway"); !gw.empty()) out << "        Gateway: " << gw << "\n";
    if (auto dns = Texts(m, "CurrentDNS")) {
      // The first server carries the label, and later ones are indented by the same width, so the
      // addresses line up.
      for (size_t i = 0; i < dns->size(); ++i) {
        out << (i == 0 ? "            DNS: " : "                 ") << (*dns)[i] << "\n";
      }
    }
    const std::string mode = Text(m, "Mode");
    out << "\nConfigured Settings:\n" << "           Mode: " << mode << "\n";
    // A single text here, unlike the list in CurrentDNS. In static mode it is part of the address
    // settings; in other modes it is shown as an override.
    const std::string dns = Text(m, "ConfiguredDNS");
    if (mode == "static") {
      // Uses the pointer form, so a value that is present but empty still gets its row, while a
      // missing one does not.
      if (const auto* ip = TextOf(m, "ConfiguredIP")) out << "             IP: " << *ip << "\n";
      if (const auto* gw = TextOf(m, "ConfiguredGateway")) out << "        Gateway: " << *gw << "\n";
      if (!dns.empty()) out << "            DNS: " << dns << "\n";
    } else if (!dns.empty()) {
      out << "   DNS Override: " << dns << "\n";
    }
    const bool allowed = True(m, "Allowed");
    out << "\nPermissions:\n" << "        Allowed: " << (allowed ? "true" : "false") << "\n";
    // The reason is shown only when changes are blocked, next to the state it explains.
    if (!allowed) out << "\nConfiguration changes blocked: " << Text(m, "Reason") << "\n";
    return {};
  }

  if (sub == "allow") {
    if (words.size() < 2) return Fail("usage: palvenor netconfig allow <on|off>");
    // "on" in any letter case enables; every other word, for example "yes", sends false and so
    // disables.
    const bool enable = Lower(words[1]) == "on";
    auto r = client::Call(rpc, client::Method::SetNetConfigPermission, {{"Enable", enable}});
    if (!r) return Fail(InContext("setting network configuration permission", r.text()));
    out << (enable ? "Network configuration enabled" : "Network configuration disabled") << "\n";
    return {};
  }

  if (sub == "static") {
    if (words.size() < 3) return Fail("usage: palvenor netconfig static <ip>/<prefix> <gateway> [dns]");
    // The prefix length is part of the word, and a text that does not parse is refused before the
    // daemon is asked. The gateway and DNS words are passed on as typed.
    auto prefix = IPPrefix::Parse(words[1]);
    if (!prefix) return Failf("invalid IP/prefix format: {} (use format: 192.168.1.100/24)", words[1]);
    const std::string dns = words.size() > 3 ? words[3] : "";
    const std::string ip = prefix->addr().String();
    // All values travel as text, the prefix length too: /24 is sent as "24". DNS is sent even when
    // it was not given, then as an empty text.
    auto r = client::Call(rpc, client::Method::SetNetConfig, {{"Mode", "static"},
                                                          {"IP", ip},
                                                          {"Prefix", std::to_string(prefix->bits())},
                                                          {"Gateway", words[2]},
                                                          {"DNS", dns}});
    if (!r) return Failf("configuring static IP: {}", r.text());
    // Two kinds of failure: above, the call itself did not work; here, it worked but the reply
    // does not report success, and its Message says why.
    if (!True(r.reply, "Success")) return Failf("failed to configure static IP: {}", Text(r.reply, "Message"));
    out << "Static IP configured: " << ip << "/" << prefix->bits() << " via " << words[2] << "\n";
    if (!dns.empty()) out << "  DNS: " << dns << "\n";
    // Printed after success only, since the failures above have returned already.
    out << kRebootNotice;
    return {};
  }

  if (sub == "dhcp") {
    const std::string dns = words.size() > 1 ? words[1] : "";
    // The same method as for static, with Mode set to dhcp and no address fields. An empty DNS
    // leaves the name servers to DHCP, as the message below says.
    auto r = client::Call(rpc, client::Method::SetNetConfig, {{"Mode", "dhcp"}, {"DNS", dns}});
    if (!r) return Failf("configuring DHCP: {}", r.text());
    if (!True(r.reply, "Success")) return Failf("failed to configure DHCP: {}", Text(r.reply, "Message"));
    if (!dns.empty()) {
      out << "DHCP configured with DNS override: " << dns << "\n";
    } else {
      out << "DHCP configured (using DHCP-provided DNS)\n";
    }
    out << kRebootNotice;
    return {};
  }

  return Failf(
      "unknown subcommand: {}\nUsage:\n  palvenor netconfig [status]          - Show current configuration\n"
      "  palvenor netconfig allow <on|off>    - Enable/disable configuration\n"
      "  palvenor netconfig static <ip>/<prefix> <gateway> [dns]\n  palvenor netconfig dhcp [dns]",
      sub);
}

// Ties command names to handlers, including some defined outside the two command files above.
// uiport also takes port numbers, which the list of values does not mention.
void InstallMoreCommands() {
  SetHandler("nat", HandleNATStats);
  SetHandler("uiport", HandleUIPort);
  SetHandler("netconfig", HandleNetConfig);
  SetHandler("signal", HandleSignal);
  SetHandler("httptest", HandleHTTPTest);
  SetHandler("alerts", HandleAlert);
  SetValues("alerts", {"clear"});
  SetValues("uiport", {"auto"});
  SetHandler("alerts-webhook", HandleAlertsWebhook);
}

}  // namespace palvenor::handlers
