#include "intern/central/download.h"

#include <zlib.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <shared_mutex>
#include <utility>

#include "intern/central/answer_memo.h"
#include "intern/central/commands.h"
#include "intern/central/flags.h"
#include "intern/central/host.h"
#include "intern/central/records.h"
#include "intern/central/self_ports.h"
#include "intern/central/server_checks.h"
#include "intern/central/vdev_reach.h"
#include "intern/common/clock.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/queries.h"
#include "intern/httpclient/http.h"
#include "intern/stores/peer_state.h"
#include "intern/stores/conn_test_modes.h"
#include "intern/stores/vdevices.h"

namespace palvenor::central {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kArea = "sync";

const std::string* Text(const Json& m, std::string_view key) {
  const Json* v = Member(m, key);
  return (v != nullptr && v->is_string()) ? v->get_ptr<const std::string*>() : nullptr;
}

std::string LocalTimeText(Time now) {
  auto f = Time::FromUnix(now.Unix(), 0, LocalOffset(now.Unix())).Fields();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", f.year, f.month, f.day, f.hour, f.minute, f.second);
}

// Inflates a gzip stream, at most kMaxAnswerBytes. A stream whose header
// cannot be read fails as "failed to create gzip reader", later damage as
// "failed to read response body".
Result<std::string> Gunzip(const std::string& in) {
  if (in.size() < 10) {
    return std::unexpected(Wrap("sync - failed to create gzip reader", Error("unexpected EOF")));
  }
  if (static_cast<unsigned char>(in[0]) != 0x1f || static_cast<unsigned char>(in[1]) != 0x8b || in[2] != 8) {
    return std::unexpected(Wrap("sync - failed to create gzip reader", Error("gzip: invalid header")));
  }
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    return std::unexpected(Wrap("sync - failed to create gzip reader", Error("zlib: cannot initialise")));
  }
  std::string out;
  std::vector<char> buf(64 * 1024);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  auto fail = [&](std::string msg) -> Result<std::string> {
    inflateEnd(&zs);
    logging::Warnf(kArea, "failed to read response body: {}", msg);
    return std::unexpected(Wrap("sync - failed to read response body", Error(std::move(msg))));
  };
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf.data(), buf.size() - zs.avail_out);
    if (out.size() > kMaxAnswerBytes) return fail("answer too large");
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) return fail("unexpected EOF");
    return fail(std::string("gzip: ") + (zs.msg != nullptr ? zs.msg : "invalid data"));
  }
  inflateEnd(&zs);
  return out;
}

bool IsHTTPS(std::string_view url) {
  constexpr std::string_view kPrefix = "https://";
  if (url.size() < kPrefix.size()) return false;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kPrefix[i]) return false;
  }
  return true;
}

// A configuration server handed out by the central server that would move
// the node from https to anything else: the token would then travel in the
// clear, so such a switch is never taken.
bool IsSchemeDowngrade(std::string_view current, std::string_view candidate) {
  return IsHTTPS(current) && !IsHTTPS(candidate);
}

std::vector<int> IntPorts(const std::vector<services::Def>& defs) {
  std::vector<int> out;
  for (int64_t p : services::Ports(defs)) out.push_back(static_cast<int>(p));
  return out;
}

}  // namespace

std::string currentLocalEndpoint(const Host& h, const config::ConfigManager& config) {
  int port = h.proxy_port();
  if (port > 0) {
    IPAddr ip = h.outbound_ip();
    std::string text = ip.valid() ? ip.String() : std::string("<nil>");
    if (text.find(':') != std::string::npos) return fmt::format("[{}]:{}", text, port);
    return fmt::format("{}:{}", text, port);
  }
  std::string iface;
  {
    std::shared_lock lock(config.Mutex());
    iface = config.Instance().Wireguard.Interface;
  }
  return h.wg_local_endpoint(iface);
}

Json BuildRequestBase(const Host& host, const config::ConfigManager& mgr) {
  std::shared_lock lock(mgr.Mutex());
  const auto& c = mgr.Instance();
  Json r = Json::object();
  r["Username"] = c.Username;
  r["AuthToken"] = c.AuthToken;
  r["GUID"] = c.GUID;
  r["Hostname"] = host.hostname();
  r["Platform"] = "linux amd64";
  r["LocalIP"] = c.Wireguard.LocalIP;
  r["LocalEndpoint"] = c.Wireguard.LocalEndpoint;
  r["PublicKey"] = c.Wireguard.PublicKey;
  r["Version"] = paths::Version();
  r["Build"] = paths::Build();
  r["NodeType"] = paths::NodeType();
  r["Error"] = "";
  return r;
}

Status DecodeAnswer(const std::string& body, const std::string& content_encoding, Json& map) {
  std::string plain;
  const std::string* data = &body;
  if (content_encoding == "gzip") {
    auto z = Gunzip(body);
    if (!z) return std::unexpected(z.error());
    plain = std::move(*z);
    data = &plain;
  }
  auto doc = jsonfields::Parse(*data);
  if (!doc || !doc->is_object()) {
    Error cause = doc ? Error(fmt::format("json: cannot unmarshal {} into a map", jsonfields::KindName(*doc)))
                      : doc.error();
    logging::Warnf(kArea, "failed to decode JSON response: {}", cause.text());
    return std::unexpected(Wrap("sync - failed to decode JSON response", cause));
  }
  for (auto& [k, v] : doc->items()) map[k] = std::move(v);
  return {};
}

namespace {

// ApplyAnswer, telling applied how the answer may be reused (left as it is
// when the answer was set aside or failed).
Status ApplyAnswerNoting(const Json& a, const Host& host, const Stores& parts, AppliedAnswer& applied) {
  logging::Trace(kArea, "processing response");
  auto& mgr = parts.config;
  if (auto st = mgr.Load(); !st) logging::Warnf(kArea, "reloading configuration: {}", st.error().text());
  auto& states = parts.peer_states;
  if (configChangedLocally.load()) {
    logging::Infof(kArea, "config changed locally during download; skipping apply (will retry next sync)");
    return {};
  }
  Time now = Now();
  // The record before the answer: when the answer changes nothing in it,
  // Updated keeps its time as well and nothing is written.
  mgr.SyncInstanceCopy();
  const std::shared_ptr<const models::Config> before = mgr.Snapshot();
  bool plain = true;
  // Network calls that the answer asks for run after the configuration lock
  // is released: the check of a new configuration server and the
  // confirmation of a termination.
  std::string new_server, replaced_server, guid;
  std::optional<TerminateNotice> terminate_notice;
  {
    std::unique_lock lock(mgr.Mutex());
    auto& cfg = mgr.Instance();
    auto leave = [&](Error e) -> Status {
      lock.unlock();
      if (terminate_notice) SendTerminateNotice(*terminate_notice);
      return Fail(std::move(e));
    };
    const std::string* err = Text(a, "Error");
    const Json* commands = Member(a, "Commands");
    const bool has_commands = commands != nullptr && commands->is_object();
    if (has_commands) plain = false;
    auto finish_error_path = [&] {
      if (cfg.NodeName.empty()) cfg.NodeName = host.hostname();
      (void)mgr.SaveWhileLocked();
    };
    if (err != nullptr && !err->empty()) {
      logging::Warnf(kArea, "server returned an error: {}", *err);
      if (has_commands) {
        terminate_notice = ApplyCommands(*commands, *err, cfg).terminate_notice;
      } else {
        logging::Warnf(kArea, "server error without Commands object, keeping authentication and retrying: {}", *err);
      }
      finish_error_path();
      return leave(Error(*err));
    }
    CommandsOutcome co;
    if (has_commands) {
      co = ApplyCommands(*commands, "", cfg);
      terminate_notice = co.terminate_notice;
      if (co.terminated) {
        finish_error_path();
        return leave(Error("terminated by server"));
      }
    }
    if (!co.new_token) {
      if (const std::string* tok = Text(a, "AuthToken")) cfg.AuthToken = *tok;
    }
    if (const std::string* acct = Text(a, "AccountID")) {
      if (!cfg.AccountID.empty() && cfg.AccountID != *acct) {
        logging::Infof(kArea, "Account switch detected: {} -> {}, clearing stale state", cfg.AccountID, *acct);
        plain = false;
        states.Clear();
        states.Save();
        parts.test_modes.ClearAll();
        cfg.Routes = models::Routes{};
        cfg.Routes.Routes = std::vector<models::Route>{};
        (void)parts.devices.SetDevices({});
        if (cfg.Wireguard.Self) {
          cfg.Wireguard.Self->ACL.clear();
          cfg.Wireguard.Self->AccessControl = false;
          cfg.AccessControl = false;
        }
      }
      cfg.AccountID = *acct;
    }
    auto defs = models::ParsePortDefs(Member(a, "PortDefs"));
    cfg.PortDefs = defs ? std::move(*defs) : std::vector<services::Def>{};
    if (const Json* si = Member(a, "SyncInterval"); si != nullptr && si->is_number()) {
      cfg.SyncInterval = ClampSyncInterval(si->get<double>(), "SyncInterval");
      logging::Tracef(kArea, "server updated SyncInterval to {} seconds", cfg.SyncInterval);
    }
    if (const std::string* cs = Text(a, "ConfigServer"); cs != nullptr && !cs->empty() && *cs != cfg.ConfigServer) {
      logging::Infof(kArea, "server provided new ConfigServer: {}", RedactURL(*cs));
      plain = false;  // checked again by the next pass that brings it
      if (IsSchemeDowngrade(cfg.ConfigServer, *cs)) {
        logging::Warnf(kArea, "refusing new ConfigServer {}: it would move from https to another scheme, keeping {}",
                       RedactURL(*cs), RedactURL(cfg.ConfigServer));
      } else {
        new_server = *cs;
        replaced_server = cfg.ConfigServer;
        guid = cfg.GUID;
      }
    }
    if (const std::string* ps = Text(a, "PortalServer"); ps != nullptr && !ps->empty()) {
      cfg.PortalServer = *ps;
      logging::Tracef(kArea, "server provided PortalServer: {}", *ps);
    }
    if (const std::string* sh = Text(a, "SignalHub"); sh != nullptr && !sh->empty()) {
      cfg.SignalHub = *sh;
      logging::Tracef(kArea, "server provided SignalHub: {}", *sh);
    }
    cfg.UpgradeBuild.clear();
    cfg.UpgradeVersion.clear();
    if (const std::string* ub = Text(a, "UpgradeBuild")) cfg.UpgradeBuild = *ub;
    if (const std::string* uv = Text(a, "UpgradeVersion")) cfg.UpgradeVersion = *uv;
    cfg.UpgradeAvailable = !cfg.UpgradeBuild.empty() && cfg.UpgradeBuild > paths::Build();
    if (cfg.UpgradeAvailable) {
      logging::Tracef(kArea, "upgrade available: {} (build {}) > installed {}", cfg.UpgradeVersion, cfg.UpgradeBuild,
                      paths::Build());
    }
    ApplySelf(Member(a, "Wireguard.Self"), cfg);
    cfg.Wireguard.Self->Gateway = host.default_gateway();
    if (const std::string* net = Text(a, "Wireguard.Network")) cfg.Wireguard.Network = *net;
  }

  std::optional<std::vector<models::Peer>> replaced_servers, replaced_peers;
  bool take_new_server = false;
  if (!new_server.empty()) {
    if (auto st = validateConfigServer(new_server, guid); !st) {
      logging::Warnf(kArea, "ConfigServer validation failed: {}", st.error().text());
    } else {
      take_new_server = true;
    }
  }

  // One copy of the stored peers, taken apart by the merge.
  std::vector<models::Peer> stored;
  {
    std::shared_lock lock(mgr.Mutex());
    const auto& peers = std::as_const(mgr).Instance().Wireguard.Peers;
    if (peers) stored = *peers;
  }
  auto servers = BuildServers(Member(a, "Wireguard.Servers"));
  auto peers = MergePeers(Member(a, "Wireguard.Peers"), std::move(stored));
  logging::Tracef(kArea, "downloaded {} peers", peers.size());
  std::unordered_set<std::string_view> kept;
  kept.reserve(peers.size());
  for (const auto& p : peers) kept.insert(p.NodeID);
  std::vector<std::pair<std::string, std::string>> removed;  // name, node id

  {
    std::unique_lock lock(mgr.Mutex());
    auto& cfg = mgr.Instance();
    if (take_new_server) {
      // The check ran without the lock: a server that someone else set
      // meanwhile (a login to another server) wins.
      if (cfg.ConfigServer == replaced_server) {
        logging::Infof(kArea, "ConfigServer validated successfully, updating to: {}", RedactURL(new_server));
        cfg.ConfigServer = new_server;
      } else {
        logging::Infof(kArea, "ConfigServer changed during the check, keeping {}", RedactURL(cfg.ConfigServer));
      }
    }
    // The replaced lists are freed after the lock is released.
    replaced_servers = std::exchange(cfg.Wireguard.Servers, std::move(servers));
    if (cfg.Wireguard.Peers) {
      for (const auto& p : *cfg.Wireguard.Peers) {
        if (!kept.contains(p.NodeID)) removed.emplace_back(p.Name, p.NodeID);
      }
    }
    kept.clear();  // its views point into the list moved below
    replaced_peers = std::exchange(cfg.Wireguard.Peers, std::move(peers));
    cfg.Updated = before->Updated;
    if (!(cfg == *before)) {
      cfg.Updated = LocalTimeText(now);
      // A record changed in place since it was saved, which this answer
      // puts back as config.json holds it, keeps the saved stamp: for the
      // file nothing changed, and nothing is written.
      if (const auto saved = mgr.SavedRecordWhileLocked(); saved && saved->Updated != cfg.Updated) {
        std::string fresh = std::exchange(cfg.Updated, saved->Updated);
        if (!(cfg == *saved)) cfg.Updated = std::move(fresh);
      }
    }
    if (auto st = mgr.SaveWhileLocked(); !st) return Failf("error saving config: {}", st.error().text());
    applied.plain = plain;
    applied.record = mgr.Snapshot();
  }
  for (const auto& [name, node_id] : removed) logging::Infof(kArea, "peer {} ({}) removed", name, node_id);
  return {};
}

}  // namespace

Status ApplyAnswer(const Json& a, const Host& host, const Stores& parts) {
  AppliedAnswer applied;
  return ApplyAnswerNoting(a, host, parts, applied);
}

void SaveLocalFacts(const Host& host, config::ConfigManager& mgr) {
  IPAddr out_ip = host.outbound_ip();
  std::string local_ip = out_ip.valid() ? out_ip.String() : std::string("<nil>");
  std::string local_ep = currentLocalEndpoint(host, mgr);
  std::unique_lock lock(mgr.Mutex());
  // Facts that did not change since the last pass are neither assigned nor
  // saved: the record is read through a const reference, and a steady host
  // costs no encode of the whole record here.
  const models::Config& now = std::as_const(mgr).Instance();
  const bool same = now.Wireguard.LocalIP == local_ip && now.Version == paths::Version() &&
                    now.Build == paths::Build() && (local_ep.empty() || now.Wireguard.LocalEndpoint == local_ep);
  if (same) return;
  auto& c = mgr.Instance();
  c.Wireguard.LocalIP = local_ip;
  c.Version = paths::Version();
  c.Build = paths::Build();
  if (!local_ep.empty()) c.Wireguard.LocalEndpoint = local_ep;
  if (auto st = mgr.SaveWhileLocked(); !st) logging::Warnf(kArea, "saving local facts: {}", st.error().text());
}

Status ConfigDownload(const Host& host, const Stores& parts, std::chrono::nanoseconds timeout) {
  logging::Trace(kArea, "downloading peers");
  auto& mgr = parts.config;
  SaveLocalFacts(host, mgr);

  Json req = BuildRequestBase(host, mgr);
  std::string server, guid, self_ip;
  {
    std::shared_lock lock(mgr.Mutex());
    const auto& c = std::as_const(mgr).Instance();
    server = c.ConfigServer;
    guid = c.GUID;
    if (c.Wireguard.Self) self_ip = c.Wireguard.Self->SecureIP;
  }
  std::vector<int> ports = IntPorts(mgr.ServicePortDefs());
  req["Capabilities"] = kCapabilities;
  if (paths::IsKestrova()) req["LocalHTTPPort"] = "";
  req["PreviewPorts"] = host.self_ports(self_ip, ports);

  // Virtual devices: their open service ports, and which of those without
  // one do not answer a ping either.
  Json vdev_ports = Json::object(), vdev_targets = Json::object();
  std::vector<stores::VirtualDevice> closed;
  for (const auto& d : parts.devices.GetDevices()) {
    if (d.SecureIP.empty() || d.TargetIP.empty()) continue;
    vdev_targets[d.SecureIP] = d.TargetIP;
    std::string open = host.scan_ports(d.TargetIP, ports);
    logging::Debugf(kArea, "VDev {} ({}) scan: {:?}", d.Name, d.TargetIP, open);
    if (!open.empty()) {
      vdev_ports[d.SecureIP] = open;
    } else {
      closed.push_back(d);
    }
  }
  setVDevSilentAll(closed.empty() ? SilentSet{} : silentVDevs(closed, host));
  if (!vdev_ports.empty()) req["VDevPorts"] = std::move(vdev_ports);
  if (!vdev_targets.empty()) req["VDevTargets"] = std::move(vdev_targets);

  logging::Trace(kArea, "contacting server");
  httpclient::HTTPRequest hreq;
  hreq.method = "POST";
  hreq.url = server + std::string(kConfigPath) + guid;
  hreq.headers = {{"Content-Type", "application/json, charset=UTF-8"},
                  {"User-Agent", "Palvnor-Client/1.2"},
                  {"Accept-Encoding", "gzip"}};
  try {
    hreq.body = req.dump();
  } catch (const std::exception& e) {
    logging::Warnf(kArea, "failed to encode data to JSON: {}", e.what());
    return Fail(e.what());
  }
  auto client = httpclient::CreateIPv4OnlyClientWithTimeout(timeout);
  configChangedLocally.store(false);
  auto resp = client.Do(hreq);
  std::string shown = RedactURL(server);
  if (!resp) {
    // The daemon's stop cut the request short: no failure to report; the
    // caller sees the stop and ends its pass.
    if (httpclient::RequestsCancelled()) {
      logging::Debugf(kArea, "download from {} cancelled: the agent is stopping", shown);
      return Fail("sync - agent stopping, request cancelled");
    }
    if (resp.error().text().starts_with("creating request")) {
      logging::Warnf(kArea, "failed to create request: {}", resp.error().text());
      return std::unexpected(resp.error());
    }
    if (resp.error().text().starts_with("reading response body")) {
      logging::Warnf(kArea, "failed to read response body: {}", resp.error().text());
      return std::unexpected(Wrap("sync - failed to read response body", resp.error()));
    }
    logging::Warnf(kArea, "failed to contact the server: {}", shown);
    return std::unexpected(Wrap(fmt::format("sync - failed to contact the server {}", shown), resp.error()));
  }
  if (resp->status != 200) return Failf("sync - server {} returned status code {}", shown, resp->status);
  // The daemon's stop began while the answer came in: apply nothing.
  if (httpclient::RequestsCancelled()) return Fail("sync - agent stopping, answer not applied");
  const std::string encoding = resp->Header("Content-Encoding");
  const AnswerKey key = AnswerKey::Of(resp->body, encoding);
  AnswerMemo* memo = host.answer_memo.get();
  if (memo != nullptr && memo->Unchanged(key, mgr, host.default_gateway())) {
    // The answer the last passes applied, onto the record they left: the
    // apply would change nothing, so nothing is decoded, merged or saved.
    logging::Trace(kArea, "answer unchanged since the last pass, nothing to apply");
    return {};
  }
  Json answer = std::move(req);
  if (auto st = DecodeAnswer(resp->body, encoding, answer); !st) {
    if (memo != nullptr) memo->Forget();
    return st;
  }
  AppliedAnswer applied;
  auto st = ApplyAnswerNoting(answer, host, parts, applied);
  if (memo != nullptr) {
    if (st && applied.record) {
      memo->Applied(key, mgr, std::move(applied));
    } else {
      memo->Forget();
    }
  }
  return st;
}

}  // namespace palvenor::central
