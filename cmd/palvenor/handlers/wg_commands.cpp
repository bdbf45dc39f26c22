// The WireGuard view words and `lport`/`wgport`, and the installation of
// every mesh word into the command table.
#include <cstdlib>
#include <iostream>

#include "intern/client/methods.h"
#include "cmd/palvenor/handlers/commands.h"
#include "cmd/palvenor/handlers/parts.h"
#include "cmd/palvenor/handlers/mesh_commands.h"
#include "cmd/palvenor/handlers/screen_commands.h"
#include "cmd/palvenor/screens/wg_views.h"

namespace palvenor::handlers {
namespace {

// {"zeta", "beta"} becomes "zeta,beta", and no words give "", the single filter string
// StatusWGView takes.
std::string JoinWords(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) out += (i == 0 ? "" : ",") + words[i];
  return out;
}

// A view whose devices cannot be read ends the process with status 1 after
// one dated line on standard error.
Status View(const CommandParts& parts, screens::WGView view, const std::vector<std::string>& words) {
  screens::Env env = parts.Env();
  if (auto st = screens::StatusWGView(view, env, JoinWords(words)); !st) {
    // std::exit does not unwind the stack, so pending output is pushed out first; it also comes
    // before the error line. Callers of View therefore only ever see success.
    env.out->flush();
    std::cerr << screens::WGFatalLine(env.Now(), st.error()) << "\n" << std::flush;
    std::exit(1);
  }
  return {};
}

std::string Trim(std::string s) {
  s.erase(0, s.find_first_not_of(" \t\r\n"));
  s.erase(s.find_last_not_of(" \t\r\n") + 1);
  return s;
}

// Accepts an integer or a float, whose fraction is dropped. Anything else gives 0, which
// HandleWGPort takes as no known port.
int64_t WholeNumber(const rpc::Map& reply, std::string_view key) {
  const rpc::Value* v = rpc::Find(reply, key);
  if (v == nullptr) return 0;
  if (auto i = v->AsInt64()) return *i;
  if (v->kind() == rpc::Value::Kind::Float) return static_cast<int64_t>(v->AsFloat().value_or(0));
  return 0;
}

std::string Text(const rpc::Map& reply, std::string_view key) {
  const rpc::Value* v = rpc::Find(reply, key);
  const std::string* s = v != nullptr ? v->AsString() : nullptr;
  return s != nullptr ? *s : std::string();
}

bool Flag(const rpc::Map& reply, std::string_view key) {
  const rpc::Value* v = rpc::Find(reply, key);
  return v != nullptr && v->AsBool().value_or(false);
}

}  // namespace

// The five view handlers differ only in the view they pass; View does the reading and the failure
// exit for all of them.
Status HandleWG(const CommandParts& parts, const std::vector<std::string>& words) { return View(parts, screens::WGView::WG, words); }
Status HandleWG1(const CommandParts& parts, const std::vector<std::string>& words) { return View(parts, screens::WGView::WG1, words); }
Status HandleWGF(const CommandParts& parts, const std::vector<std::string>& words) { return View(parts, screens::WGView::WGF, words); }
Status HandleWGA(const CommandParts& parts, const std::vector<std::string>& words) { return View(parts, screens::WGView::WGA, words); }
Status HandleWGK(const CommandParts& parts, const std::vector<std::string>& words) { return View(parts, screens::WGView::WGK, words); }

// Without words this shows the port, with one it sets it; further words are ignored. A failed
// query is an ordinary answer with success, while a failed change returns an error.
Status HandleWGPort(const CommandParts& parts, const std::vector<std::string>& words) {
  screens::Env env = parts.Env();
  std::ostream& out = *env.out;
  if (words.empty()) {
    auto r = client::Call(*env.rpc, client::Method::GetLocalEndpoint, {});
    if (!r) {
      out << "Listen port: unknown (daemon not running)\n";
      return {};
    }
    const int64_t port = WholeNumber(r.reply, "PublicPort");
    // A positive PublicPort wins; otherwise the port is taken from the Endpoint text below.
    if (port > 0) {
      out << "Listen port: " << port << (Flag(r.reply, "AutoAssigned") ? " (auto-assigned)\n" : "\n");
      return {};
    }
    const std::string endpoint = Text(r.reply, "Endpoint");
    const size_t colon = endpoint.find(':');
    if (!endpoint.empty() && colon != std::string::npos && endpoint.find(':', colon + 1) == std::string::npos) {
      out << "Listen port: " << endpoint.substr(colon + 1) << "\n";
    } else {
      out << "Listen port: auto-assigned\n";
    }
    return {};
  }
  // The word is only trimmed here, not parsed, so "auto" and a number go to the daemon in the same
  // way.
  auto r = client::Call(*env.rpc, client::Method::SetListenPort, {{"ListenPort", Trim(words[0])}});
  if (!r) return Fail(InContext("setting listen port", r.text()));
  const std::string port = Text(r.reply, "ListenPort");
  out << "Listen port set to: " << (port.empty() ? std::string("auto") : port) << "\n";
  // The restart is announced only if the daemon reports a change; this command does not wait for
  // it.
  if (Flag(r.reply, "Changed")) out << "Tunnel restarting in background...\n";
  return {};
}

// Handlers and offered values are both stored by command name, so an alias needs its own entries:
// lport and wgport share a handler but each gets "auto".
void InstallMeshCommands() {
  SetHandler("wg", HandleWG);
  SetHandler("wgw", HandleWG);
  SetHandler("wg1", HandleWG1);
  SetHandler("wgf", HandleWGF);
  SetHandler("wga", HandleWGA);
  SetHandler("wgk", HandleWGK);
  SetHandler("lport", HandleWGPort);
  SetHandler("wgport", HandleWGPort);
  SetHandler("accesscontrol", HandleAccessControl);
  SetHandler("routes", HandleRoute);
  SetHandler("vdevices", HandleVDevice);
  SetHandler("proxy", HandleProxy);
  SetValues("lport", {"auto"});
  SetValues("wgport", {"auto"});
  SetValues("accesscontrol", ACLSubcommandWords());
  SetValues("routes", RouteSubcommandWords());
  // The list is built during this call, so whether convert is among the offered words is settled
  // here. Typing it still reaches Convert, which makes its own check.
  SetValues("vdevices", VDeviceSubcommandWords());
}

}  // namespace palvenor::handlers
