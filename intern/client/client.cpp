/*
 * Makes the daemon calls for login, logout, last contact, agent tasks and tunnel settings. Forms
 * without a client argument go through the shared client from RPC(). A reply is judged in steps: a
 * failed call first, then a missing or wrongly typed field, then the value. LoginAgent and Logout
 * change the caller's configuration record only after the daemon's answer has passed those checks,
 * and do so under the record's mutex.
 */
#include "intern/client/client.h"
#include "intern/client/methods.h"

#include <cctype>
#include <mutex>
#include <ostream>
#include <string>

#include "intern/common/clock.h"
#include "intern/config/manager.h"
#include "intern/logging/logging.h"
#include "intern/rpcclient/rpcclient.h"

namespace palvenor::client {
namespace {

// Guards the pointer below, not the calls made through it.
std::mutex rpc_mu;
std::shared_ptr<rpcclient::ClientInterface> rpc_client;

// The error is optional, so a failed result without one still yields a text instead of an empty
// dereference.
Error CallError(const rpcclient::CallResult& r) { return r.error ? *r.error : Error("call failed"); }

}  // namespace

// Created on first use under the lock, so two threads arriving together share one client. The
// reference does not keep the client alive: SetRPC must not drop it while a caller still uses it.
rpcclient::ClientInterface& RPC() {
  std::lock_guard lock(rpc_mu);
  if (!rpc_client) rpc_client = std::make_shared<rpcclient::RPCClient>();
  return *rpc_client;
}

void SetRPC(std::shared_ptr<rpcclient::ClientInterface> rpc) {
  std::lock_guard lock(rpc_mu);
  rpc_client = std::move(rpc);
}

Result<bool> LoginAgent(config::ConfigManager& config, std::string_view user, std::string_view password) {
  return LoginAgent(RPC(), config, user, password);
}

Result<bool> LoginAgent(rpcclient::ClientInterface& rpc, config::ConfigManager& mgr, std::string_view user,
                        std::string_view password) {
  // Copied before the call, so the error names the server configured when the login began.
  std::string server = mgr.GetConfigCopyClient().ConfigServer;
  if (password.empty()) {
    logging::Debug("cli", "User is not authenticated.");
    return false;
  }
  auto r = client::Call(rpc, client::Method::LoginCentral, {{"Username", std::string(user)}, {"Password", std::string(password)}});
  if (!r) {
    // Only an error containing this phrase is reworded; the others keep their text.
    Error e = CallError(r);
    // The central server answered a web page or other text, not JSON.
    if (e.text().find("invalid character") != std::string::npos) {
      e = Error(fmt::format("failed to contact server {}", server));
    }
    logging::Debugf("cli", "login failed: {}", e);
    return Fail(e);
  }
  // A missing or non-boolean field is an error, kept apart from false, which means refused.
  const rpc::Value* auth = rpc::Find(r.reply, "Authenticated");
  std::optional<bool> ok = auth != nullptr ? auth->AsBool() : std::nullopt;
  if (!ok) return Fail("login failed: the agent's answer has no login state");
  if (!*ok) {
    logging::Debugf("cli", "login failed for: {}", user);
    return false;
  }
  // Checked before the record is touched, so a reply without a token leaves the previous login as
  // it was.
  const rpc::Value* token = rpc::Find(r.reply, "AuthToken");
  if (token == nullptr || token->AsString() == nullptr) return Fail("login failed: the agent's answer has no token");
  {
    // The three fields change under one lock, so a reader holding the mutex never sees the new
    // name with the old token.
    std::unique_lock lock(mgr.Mutex());
    models::Config& c = mgr.Instance();
    c.Username = std::string(user);
    c.AuthToken = *token->AsString();
    c.Authenticated = true;
  }
  logging::Debugf("cli", "login successful for: {}", user);
  return true;
}

bool Logout(config::ConfigManager& config, std::ostream& out) { return Logout(RPC(), config, out); }

bool Logout(rpcclient::ClientInterface& rpc, config::ConfigManager& mgr, std::ostream& out, Status* call) {
  auto r = client::Call(rpc, client::Method::Logout, {});
  // Set on success too: the return value is false either way, so this is how a caller tells them
  // apart.
  if (call != nullptr) *call = r.status();
  if (!r) {
    if (call == nullptr) out << r.text() << "\n";
    return false;
  }
  out << "Device is NOT authenticated\n";
  std::unique_lock lock(mgr.Mutex());
  models::Config& c = mgr.Instance();
  c.Username.clear();
  c.AuthToken.clear();
  c.Authenticated = false;
  return false;
}

Time CheckLastContact(std::string_view public_key, std::ostream& out) {
  // Now() is read before the call. A call begun at 12:00:00 that times out after 5 s returns
  // 12:00:00.
  return CheckLastContact(RPC(), public_key, out, Now());
}

Time CheckLastContact(rpcclient::ClientInterface& rpc, std::string_view public_key, std::ostream& out,
                      Time now) {
  auto r = client::Call(rpc, client::Method::GetPeerLastContact, {{"PublicKey", std::string(public_key)}});
  if (!r) {
    out << r.text() << "\n";
    return now;
  }
  const rpc::Value* v = rpc::Find(r.reply, "LastContact");
  if (v != nullptr) {
    if (auto t = v->AsTime()) return *t;
  }
  // Unlike a failed call, this case prints nothing on out.
  logging::Debug("cli", "Error: could not get last contact time");
  return now;
}

Status RunAgentSync() { return client::Call(RPC(), client::Method::RunAgentTask, {{"Task", "sync"}}).status(); }

Status RunAgentRetest(std::string_view filter) {
  return Call(RPC(), Method::RunAgentTask, {{"Task", "retest"}, {"Filter", std::string(filter)}})
      .status();
}

Status TunnelControl(std::string_view command) { return TunnelControl(RPC(), command); }

Status TunnelControl(rpcclient::ClientInterface& rpc, std::string_view command) {
  std::string lower(command);
  // The cast matters because tolower is undefined for negative char values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto r = client::Call(rpc, client::Method::TunnelControl, {{"Command", lower}});
  if (!r) logging::Debugf("cli", "tunnel {}: {}", lower, r.text());
  return r.status();
}

Result<bool> TunnelAutoStart(bool value) { return TunnelAutoStart(RPC(), value); }

Result<bool> TunnelAutoStart(rpcclient::ClientInterface& rpc, bool value) {
  auto r = client::Call(rpc, client::Method::TunnelAutoStart, {{"Value", value}});
  if (!r) {
    logging::Debugf("cli", "autostart: {}", r.text());
    return Fail(CallError(r));
  }
  const rpc::Value* v = rpc::Find(r.reply, "AutoStart");
  if (v != nullptr) {
    if (auto b = v->AsBool()) return *b;
  }
  return value;
}

}  // namespace palvenor::client
