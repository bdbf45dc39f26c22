// `vdevices`: scan the local network, add, list, remove and convert
// virtual devices, all through daemon calls; after a creation wait until
// the device's DNS name can have been published, and show the route the
// local router needs.
#include <algorithm>
#include <cctype>
#include <iostream>
#include <map>
#include <ostream>
#include <regex>

#include "intern/client/methods.h"
#include "cmd/palvenor/handlers/commands.h"
#include "cmd/palvenor/handlers/parts.h"
#include "cmd/palvenor/handlers/mesh_commands.h"
#include "cmd/palvenor/handlers/screen_commands.h"
#include "intern/common/strings.h"
#include "intern/hostnet/hostaddr.h"

namespace palvenor::handlers {
namespace {

using namespace std::chrono_literals;
using Words = std::vector<std::string>;
using SubHandler = std::function<Status(const CommandParts&, const Words&)>;

// DNSWait sleeps only for what is left of this span: a device created 2 s ago waits 3 s more, one
// at least 5 s old does not wait.
constexpr auto kDNSPublish = 5s;

// An absent key and a value that is not a string both give "", so callers test empty() to leave
// out optional fields.
std::string Text(const rpc::Map& m, std::string_view key) {
  const rpc::Value* v = rpc::Find(m, key);
  const std::string* s = v != nullptr ? v->AsString() : nullptr;
  return s != nullptr ? *s : std::string();
}

// Absent and non-boolean values count as false, so only an explicit true sets a flag.
bool Flag(const rpc::Map& m, std::string_view key) {
  const rpc::Value* v = rpc::Find(m, key);
  return v != nullptr && v->AsBool().value_or(false);
}

// The map elements of "Devices", sent as a list of maps or of any values.
std::vector<rpc::Map> Devices(const rpc::Map& reply) {
  std::vector<rpc::Map> out;
  const rpc::Value* v = rpc::Find(reply, "Devices");
  if (v == nullptr) return out;
  // A typed list is returned whole. In the general list below, elements that are not maps are
  // skipped, so the result can be shorter than what was sent.
  if (const auto* maps = v->As<std::vector<rpc::Map>>()) return *maps;
  if (const auto* list = v->AsList()) {
    for (const auto& e : *list) {
      if (const auto* m = e.AsMap()) out.push_back(*m);
    }
  }
  return out;
}

void RouterHint(const CommandParts& parts, const screens::Env& env, std::ostream& out) {
  std::string addr = parts.default_address();
  std::string network = screens::LocalConfig(env).Wireguard.Network;
  if (!addr.empty() && !network.empty()) out << "  ip route add " << network << " via " << addr << "\n";
}

// Also the answer to an unknown subcommand in HandleVDevice, where it returns success, not an
// error.
Status Usage(const CommandParts& parts, const Words&) {
  screens::Env env = parts.Env();
  std::ostream& out = *env.out;
  out << "Virtual device management commands:\n"
         "\n"
         "  vdevices [list]                      List virtual devices\n"
         "  vdevices scan [subnet]               Scan network for devices\n"
         "  vdevices add <ip|name> [name] [desc] Add a device\n"
         "  vdevices del <name|ip>               Remove a device\n"
         "  vdevices convert                     Convert port forwards to VDevs\n"
         "\n"
         "Virtual devices reflect LAN devices onto the Palvenor network,\n"
         "giving each device a dedicated SecureIP address.\n"
         "\n"
         "If name is omitted, uses cached scan results (run 'vdevices scan' first).\n"
         "MAC address is auto-detected from ARP cache for DHCP tracking.\n"
         "\n"
         "Mesh peers reach virtual devices via SecureIP (no setup needed).\n"
         "For virtual devices to reach the mesh, add a route on your router:\n";
  RouterHint(parts, env, out);
  return {};
}

std::string SuggestedName(const rpc::Map& d) {
  std::string name = Text(d, "Hostname");
  if (name.empty()) {
    name = "device-" + Text(d, "IP");
    std::ranges::replace(name, '.', '-');
  }
  name = Lower(name);
  std::ranges::replace(name, ' ', '-');
  std::ranges::replace(name, '_', '-');
  return name;
}

Status Scan(const CommandParts& parts, const Words& w) {
  screens::Env env = parts.Env();
  std::ostream& out = *env.out;
  out << "Scanning network for devices...\n";
  auto r = client::Call(*env.rpc, client::Method::ScanNetwork, {{"Subnet", w.empty() ? "" : w[0]}});
  if (!r) return Fail(InContext("scanning network", r.text()));
  // Only an explicit false is a failure. A reply without "Success", or with a value that is not a
  // boolean, goes on to the device list.
  if (const rpc::Value* ok = rpc::Find(r.reply, "Success"); ok != nullptr && ok->AsBool() == false) {
    const rpc::Value* e = rpc::Find(r.reply, "Error");
    if (e != nullptr && e->AsString() != nullptr) return Failf("scan failed: {}", *e->AsString());
    return Fail("scan failed");
  }
  auto devices = Devices(r.reply);
  if (devices.empty()) {
    out << "No devices found.\n";
    return {};
  }
  out << fmt::format("Found {} devices on {}:\n\n", devices.size(), Text(r.reply, "Subnet"));
  // The columns follow the words Add reads: address, name, quoted description. The MAC comes after
  // "#", which a shell takes as a comment, so a row can be pasted behind `vdevices add`.
  auto row = [&](std::string_view ip, std::string_view name, std::string_view vendor, std::string_view mac) {
    out << fmt::format("{:<15}  {:<20}  {:<17}  # {}\n", ip, name, vendor, mac);
  };
  row("IP", "Name", "\"Vendor\"", "MAC");
  for (const auto& d : devices) {
    std::string vendor = Text(d, "Vendor");
    // 15 bytes and the two quotes fill the 17-wide column exactly, which keeps the MAC column
    // aligned.
    if (vendor.size() > 15) vendor.resize(15);
    row(Text(d, "IP"), SuggestedName(d), "\"" + vendor + "\"", Text(d, "MAC"));
  }
  out << "\nExample: palvenor vdevice add 192.168.8.1 mydevice \"My Device\"\n";
  return {};
}

// Waits until kDNSPublish after a fresh creation time.
void DNSWait(const screens::Env& env, const std::string& created_at) {
  // A zero time is written with the year 0001, so the "000" prefix catches it and the reply counts
  // as having no creation time.
  if (created_at.empty() || created_at.starts_with("000")) return;
  auto created = Time::ParseRFC3339(created_at);
  if (!created) return;
  Duration since = env.Now().Sub(*created);
  if (since >= kDNSPublish) return;
  *env.out << "Publishing DNS...\n" << std::flush;
  env.Sleep(kDNSPublish - since);
}

// The words are target, name and description. An omitted name is sent empty, and the name printed
// afterwards is the one in the reply.
Status Add(const CommandParts& parts, const Words& w) {
  if (w.empty()) return Fail("usage: palvenor vdevice add <ip|name> [name] [desc]");
  std::string name;
  if (w.size() > 1) {
    // Lowercasing comes before the check, so "Printer" is accepted as "printer"; a bad name is
    // refused before the daemon is called.
    name = Lower(w[1]);
    if (!ValidVDeviceName(name)) return Fail("invalid hostname: must be lowercase alphanumeric with hyphens, max 63 chars");
  }
  const std::string desc = w.size() > 2 ? w[2] : "";
  screens::Env env = parts.Env();
  std::ostream& out = *env.out;
  auto r = client::Call(*env.rpc, client::Method::VDevAdd, {{"TargetIP", w[0]}, {"Name", name}, {"Description", desc}});
  if (!r) return Fail(InContext("adding virtual device", r.text()));
  const bool updated = Flag(r.reply, "Updated");
  out << (updated ? "Virtual device updated:\n" : "Virtual device created:\n");
  out << "      Name: " << Text(r.reply, "Name") << "\n";
  out << "  SecureIP: " << Text(r.reply, "SecureIP") << "\n";
  out << "  TargetIP: " << Text(r.reply, "TargetIP") << "\n";
  if (auto mac = Text(r.reply, "MAC"); !mac.empty()) out << "       MAC: " << mac << "\n";
  // The description is echoed from the command line, not from the reply, and only if one was
  // given.
  if (w.size() > 2) out << "Description: " << desc << "\n";
  // The addresses are already on screen before this wait, and the FQDN follows it, so the name is
  // shown only once it can have been published. A reply without a usable CreatedAt does not wait.
  DNSWait(env, Text(r.reply, "CreatedAt"));
  if (auto fqdn = Text(r.reply, "FQDN"); !fqdn.empty()) out << "      FQDN: " << fqdn << "\n";
  if (auto ports = Text(r.reply, "Ports"); !ports.empty()) out << "     Ports: " << ports << "\n";
  if (auto warning = Text(r.reply, "Warning"); !warning.empty()) std::cerr << "\nWarning: " << warning << "\n";
  // The route hint is for new devices only; an update leaves it out.
  if (!updated) {
    out << "\nFor this device to reach the mesh, add a route on your router:\n";
    RouterHint(parts, env, out);
  }
  return {};
}

Status Remove(const CommandParts& parts, const Words& w) {
  if (w.empty()) return Fail("usage: palvenor vdevice del <name|ip>");
  screens::Env env = parts.Env();
  // A name or an address travels under the same "Name" key. Lowercasing matches the form in which
  // Add sends names and leaves an IPv4 address unchanged.
  auto r = client::Call(*env.rpc, client::Method::VDevRemove, {{"Name", Lower(w[0])}});
  if (!r) return Fail(InContext("removing virtual device", r.text()));
  *env.out << "Virtual device '" << Text(r.reply, "Name") << "' removed.\n"
           << "NAT rules will be removed on next sync.\n"
           << "DNS record will be cleaned up by server.\n";
  return {};
}

// Text of blanks only becomes empty: the first erase removes everything, then npos + 1 wraps to 0
// and the second erases from the start.
std::string Trim(std::string s) {
  s.erase(0, s.find_first_not_of(" \t"));
  s.erase(s.find_last_not_of(" \t") + 1);
  return s;
}

Status List(const CommandParts& parts, const Words&) {
  screens::Env env = parts.Env();
  std::ostream& out = *env.out;
  auto r = client::Call(*env.rpc, client::Method::VDevList, {});
  if (!r) return Fail(InContext("listing virtual devices", r.text()));
  auto devices = Devices(r.reply);
  if (devices.empty()) {
    out << "No virtual devices configured.\nUse 'palvenor vdevices add <ip> <name>' to add one.\n";
    return {};
  }
  // The widths are minimums: a longer value is not cut but pushes the rest of its row to the
  // right.
  auto row = [&](std::string_view a, std::string_view b, std::string_view c, std::string_view d, std::string_view e) {
    out << fmt::format("{:<12}  {:<15}  {:<15}  {:<40}  {}\n", a, b, c, d, e);
  };
  row("Name", "SecureIP", "TargetIP", "FQDN", "Description");
  for (const auto& d : devices) {
    std::string desc = Text(d, "Description");
    const rpc::Value* enabled = rpc::Find(d, "Enabled");
    // Anything but an explicit true counts as pending. With no description, Trim removes the space
    // in front of the mark, leaving "(pending)"; both marks can follow each other on one device.
    if (enabled == nullptr || enabled->AsBool() != true) desc = Trim(desc + " (pending)");
    if (Flag(d, "NotResponding")) desc = Trim(desc + " (not responding)");
    row(Text(d, "Name"), Text(d, "SecureIP"), Text(d, "TargetIP"), Text(d, "FQDN"), desc);
  }
  return {};
}

// A value in its natural text form.
std::string Natural(const rpc::Value& v) {
  // A value that none of these accessors accepts gives an empty text, so Convert still prints its
  // line, with the dash alone.
  if (const auto* s = v.AsString()) return *s;
  if (auto b = v.AsBool()) return *b ? "true" : "false";
  if (auto i = v.AsInt64()) return std::to_string(*i);
  if (auto f = v.AsFloat()) return fmt::format("{}", *f);
  return "";
}

Status Convert(const CommandParts& parts, const Words&) {
  // No agent serves the conversion: say so before claiming to start it.
  if (!client::Served(client::Method::VDevConvert)) {
    return Fail(std::string(client::Info(client::Method::VDevConvert).unsupported));
  }
  screens::Env env = parts.Env();
  std::ostream& out = *env.out;
  out << "Converting port forwards to virtual devices...\n";
  auto r = client::Call(*env.rpc, client::Method::VDevConvert);
  if (!r) return Fail(InContext("converting forwards", r.text()));
  // The count may arrive as an integer or as a float, whose fraction is dropped. A missing or
  // non-numeric count stays 0 and reads as nothing to convert.
  int64_t count = 0;
  if (const rpc::Value* v = rpc::Find(r.reply, "Converted")) {
    if (auto i = v->AsInt64()) {
      count = *i;
    } else if (v->kind() == rpc::Value::Kind::Float) {
      count = static_cast<int64_t>(v->AsFloat().value_or(0));
    }
  }
  if (count == 0) {
    out << "No forwards to convert.\n";
    return {};
  }
  out << "\n" << Text(r.reply, "Message") << "\n\n";
  if (auto devices = Devices(r.reply); !devices.empty()) {
    out << fmt::format("{:<12}  {:<15}  {:<15}\n", "Name", "SecureIP", "TargetIP");
    for (const auto& d : devices) {
      out << fmt::format("{:<12}  {:<15}  {:<15}\n", Text(d, "Name"), Text(d, "SecureIP"), Text(d, "TargetIP"));
    }
  }
  const rpc::Value* errors = rpc::Find(r.reply, "Errors");
  // The errors are printed for the user but do not change the returned status, which stays
  // success.
  if (const rpc::List* list = errors != nullptr ? errors->AsList() : nullptr; list != nullptr && !list->empty()) {
    out << "\nErrors:\n";
    for (const auto& e : *list) out << "  - " << Natural(e) << "\n";
  }
  return {};
}

// Words matched exactly, including the short forms rm, del and ls. The table is built on first use
// and never freed, so it stays valid until the process ends.
const std::map<std::string, SubHandler>& StartupTable() {
  static const auto* table = new std::map<std::string, SubHandler>{
      {"add", Add},   {"remove", Remove}, {"rm", Remove},   {"del", Remove},         {"delete", Remove},
      {"list", List}, {"ls", List},       {"scan", Scan},   {"convert", Convert},    {"help", Usage},
  };
  return *table;
}

// The words a prefix may stand for.
std::map<std::string, SubHandler> PrefixTable() {
  // The short forms are left out on purpose of matching: with "del" here, "de" would fit both del
  // and delete and be ambiguous, and so would "l" with "ls".
  return {{"add", Add},   {"remove", Remove}, {"delete", Remove}, {"list", List},
          {"scan", Scan}, {"convert", Convert}, {"help", Usage}};
}

// There are three outcomes: a handler, an empty optional when nothing matches, and an error when
// several words match.
Result<std::optional<SubHandler>> FindVDeviceSubcommand(const std::string& word) {
  const auto& exact = StartupTable();
  if (auto it = exact.find(word); it != exact.end()) return std::optional<SubHandler>(it->second);
  const std::map<std::string, SubHandler> prefix = PrefixTable();
  std::string names;
  std::optional<SubHandler> found;
  int n = 0;
  for (const auto& [key, handler] : prefix) {
    // "sc" fits only scan and selects it. The seven words start with different letters, so only an
    // empty word fits more than one: it fits all seven and is refused as ambiguous. A new word
    // sharing a first letter makes short prefixes ambiguous too.
    if (!key.starts_with(word)) continue;
    names += (names.empty() ? "" : ", ") + key;
    found = handler;
    ++n;
  }
  if (n > 1) return Failf("ambiguous vdevice subcommand '{}': could be {}", word, names);
  return n == 1 ? found : std::nullopt;
}

}  // namespace

// Taken from the prefix table, so the short forms are not offered; the map yields the words in
// alphabetical order.
std::vector<std::string> VDeviceSubcommandWords() {
  std::vector<std::string> words;
  for (const auto& [key, handler] : PrefixTable()) {
    // Not offered where no agent converts.
    if (key == "convert" && !client::Served(client::Method::VDevConvert)) continue;
    words.push_back(key);
  }
  return words;
}

bool ValidVDeviceName(std::string_view name) {
  // Hyphens may stand only inside: "tv-2" and "x" pass, "-tv" and "tv-" do not. Capitals fail, so
  // callers lowercase first. The 63 below is the length limit of one DNS label.
  static const std::regex kName("^[a-z0-9]([a-z0-9-]*[a-z0-9])?$");
  return !name.empty() && name.size() <= 63 && std::regex_match(name.begin(), name.end(), kName);
}

std::string HostDefaultAddress() {
  std::string text = hostnet::GetDefaultInterface().AddrText();
  return text.substr(0, text.find('/'));
}

// No words means list. Only the subcommand is lowercased here; the remaining words reach the
// handler as typed, so a description keeps its capitals.
Status HandleVDevice(const CommandParts& parts, const std::vector<std::string>& words) {
  if (words.empty()) return List(parts, {});
  auto sub = FindVDeviceSubcommand(Lower(words[0]));
  if (!sub) return Fail(sub.error());
  if (!*sub) return Usage(parts, {});
  // The first star opens the Result, the second the optional; both were checked above.
  return (**sub)(parts, Words(words.begin() + 1, words.end()));
}

}  // namespace palvenor::handlers
