/*
 * Answers the configuration API from state held in memory: the parsed account, a registry of
 * nodes, the known tokens and the addresses in use. Handle() is the way in: it starts a record,
 * takes a matching override, lets Dispatch() pick a handler unless the override supplies the
 * answer, compresses the reply and stores the record. A configuration download registers or
 * refreshes the node, hands over its queued commands and lists other nodes as peers. Handlers and
 * the public methods that touch changing state lock mu_ themselves; it is not recursive, so they
 * must not be called with it held, while the private helpers they share expect it held.
 */
#include "tools/central-sim/central.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>

#include "intern/common/clock.h"
#include "intern/common/random.h"
#include "intern/common/strings.h"
#include "pkg/jsondepth/depth.h"
#include "tools/central-sim/gzip.h"

namespace palvenor::centralsim {

using nlohmann::json;

namespace {

bool IEquals(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

// Compares secrets without leaking where they differ through timing.
bool SecretEquals(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes one length for both buffers, so unequal sizes must be ruled out before the
  // call.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Reads a string member leniently: a body that is no object, an absent key and a value of another
// type all give "". Callers therefore cannot tell a missing member from an empty one; code that
// needs the difference checks contains() itself, as Register() and the vdev update do.
std::string Text(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

HttpReply JSONReply(int status, const json& body) {
  HttpReply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

// For refusals at the HTTP level. Handlers that refuse a well-formed call with status 200 build
// their "Error" member through JSONReply() instead.
HttpReply ErrorReply(int status, std::string_view text) { return JSONReply(status, json{{"Error", text}}); }

// Gives 48 lower-case hex digits, two for each of the 24 random bytes, high half first: a byte of
// 0xA7 becomes "a7".
std::string NewToken() {
  std::array<std::byte, 24> raw{};
  if (!SecureRandomBytes(raw)) {
    for (auto& b : raw) b = static_cast<std::byte>(GetRandom().Intn(256));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::byte b : raw) {
    out.push_back(kHex[static_cast<unsigned>(b) >> 4]);
    out.push_back(kHex[static_cast<unsigned>(b) & 15]);
  }
  return out;
}

// A host name made fit for a node name: lower case letters, digits and "-".
std::string NodeNameFrom(std::string_view hostname) {
  std::string out;
  // The loop variable is unsigned because std::isalnum and std::tolower are undefined for negative
  // values, which a plain char can hold for bytes above 127.
  for (unsigned char c : hostname) {
    if (std::isalnum(c)) {
      out.push_back(static_cast<char>(std::tolower(c)));
    } else if ((c == '-' || c == '_' || c == '.') && !out.empty() && out.back() != '-') {
      if (c == '.') break;  // only the first label of a dotted host name
      out.push_back('-');
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  // A name with no usable character comes out empty; AddNode() and Register() each deal with that
  // through UniqueName() or a name made from the GUID.
  if (out.size() > 40) out.resize(40);
  return out;
}

json VDevsJSON(const std::vector<VDev>& vdevs) {
  json list = json::array();
  for (const auto& v : vdevs) {
    json e = {{"SecureIP", v.secure_ip}, {"Name", v.name}, {"Description", v.description}};
    // The member is left out, not sent empty, when the owning node has reported no open ports for
    // the device.
    if (!v.preview_ports.empty()) e["PreviewPorts"] = v.preview_ports;
    list.push_back(std::move(e));
  }
  return list;
}

// Shared by the download and the termination confirmation, both of which report a bad token in the
// body of a 200 answer.
constexpr std::string_view kBadToken = "authentication failed: invalid or expired token";

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  // The map holds names in lower case, so the wanted name is lowered first and callers may use any
  // spelling. An absent header and an empty one both give "".
  auto it = headers.find(Lower(name));
  return it == headers.end() ? std::string() : it->second;
}

std::string NormalizePath(std::string_view target) {
  // Without a "?" find() gives npos, and substr() then keeps the whole target.
  target = target.substr(0, target.find('?'));
  std::string out;
  for (char c : target) {
    // Skips a slash only when the last character kept is one too, so a single trailing slash
    // survives: "/api/ping/" stays different from "/api/ping".
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  // An empty target, or one that is only a query such as "?x", becomes the root path.
  if (out.empty()) out = "/";
  return out;
}

std::string DownloadTimeText(Time t) {
  Time u = t.UTC();
  auto f = u.Fields();
  std::string text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", f.year, f.month, f.day, f.hour, f.minute,
                                 f.second);
  if (f.nsec != 0) {
    // Padding to nine digits keeps the leading zeros that give the fraction its size: 45000000 ns
    // becomes "045000000", then "045" once the trailing zeros go. The trimming loop must stop at a
    // digit other than 0 because zero was excluded above.
    std::string frac = fmt::format("{:09}", f.nsec);
    while (frac.back() == '0') frac.pop_back();
    text += "." + frac;
  }
  return text + " +0000 UTC";
}

std::string Node::SignalID(std::string_view account_id) const { return Lower(name + "." + std::string(account_id)); }

// The override wins over the endpoint worked out at the last download; clearing it brings the
// latter back, since the two are stored apart.
std::string Node::Endpoint() const { return endpoint_override.empty() ? public_endpoint : endpoint_override; }

// Sets up tokens and reserved addresses before adding the account's nodes, because AddNode()
// checks against and allocates from used_addresses_. account_ is not changed after this, which is
// why HubReady() and account() can read it without the lock.
Central::Central(Account account)
    : account_(std::move(account)), offline_seen_(Time::FromUnix(Now().Unix() - 24 * 3600)) {
  for (const auto& u : account_.users) {
    // Users without a fixed token get one at login. Skipping them here keeps the empty string out
    // of tokens_, so an empty token can match no entry.
    if (!u.token.empty()) tokens_[u.token] = u.username;
  }
  const IPPrefix& net = account_.network;
  used_addresses_.insert(net.addr().String());
  // Sets all host bits to find the last address of the network, which is reserved like the first.
  // For a /24 the shift is 8 and the mask 255. The stated range keeps the shift between 2 and 24,
  // within the width of the type.
  uint32_t last = net.addr().V4Uint() | ((1u << (32 - net.bits())) - 1);  // ParseAccount keeps bits in 8..30
  used_addresses_.insert(IPAddr::V4(last).String());
  for (const auto& s : account_.servers) {
    std::string ip = Text(s, "SecureIP");
    if (!ip.empty()) used_addresses_.insert(ip);
  }
  // ParseAccount has refused clashing GUIDs and addresses, so these all go in.
  for (const auto& wanted : account_.nodes) (void)AddNode(wanted);
}

// Adds a node at run time or from the account. Every refusal returns before the node is stored, so
// a failed call leaves the registry as it was. A spec without a GUID is accepted, but NodeByGUID()
// will not find that node.
Status Central::AddNode(const NodeSpec& wanted) {
  std::lock_guard lock(mu_);
  if (!wanted.guid.empty() && NodeByGUID(wanted.guid) != nullptr) return Failf("node {} already exists", wanted.guid);
  Node n;
  n.guid = wanted.guid;
  n.description = wanted.description;
  n.public_key = wanted.public_key;
  n.endpoint_override = wanted.endpoint;
  n.relay_host = wanted.relay_host;
  n.network_gateway = wanted.network_gateway;
  n.cloak = wanted.cloak;
  n.access_control = wanted.access_control;
  n.offline = wanted.offline;
  // Anything but a list is replaced by an empty one, so peer records carry "ACL" as an array.
  n.acl = wanted.acl.is_array() ? wanted.acl : json::array();
  n.node_type = "Client";
  // An empty wanted name falls back to the first eight characters of the GUID. UniqueName() may
  // then add a number, so the final name can differ from the one asked for.
  n.name = UniqueName(wanted.name.empty() ? "node-" + wanted.guid.substr(0, 8) : NodeNameFrom(wanted.name), wanted.guid);
  if (!wanted.secure_ip.empty()) {
    // A wanted address is checked against the reserved ones too: the network's first and last,
    // those of the servers, and those of other nodes and their virtual devices.
    if (used_addresses_.contains(wanted.secure_ip)) return Failf("address {} already in use", wanted.secure_ip);
    n.secure_ip = wanted.secure_ip;
    used_addresses_.insert(n.secure_ip);
  } else {
    auto addr = AllocateAddress();
    if (!addr) return Fail(addr.error());
    n.secure_ip = *addr;
  }
  // Derived from the final name, after UniqueName() has run, so two nodes given the same wanted
  // name still get different default ids.
  n.node_id = wanted.node_id.empty() ? Lower(n.name + "." + account_.account_id) : wanted.node_id;
  nodes_.push_back(std::move(n));
  return {};
}

bool Central::RemoveNode(const std::string& guid) {
  std::lock_guard lock(mu_);
  // The test for an empty GUID keeps a call with "" from removing a node that was added without
  // one.
  auto it = std::ranges::find_if(nodes_, [&](const Node& n) { return !guid.empty() && n.guid == guid; });
  if (it == nodes_.end()) return false;
  // Gives back the node's address and those of its virtual devices before the erase, which makes
  // the iterator invalid. AllocateAddress() can then hand them out again.
  used_addresses_.erase(it->secure_ip);
  for (const auto& v : it->vdevs) used_addresses_.erase(v.secure_ip);
  nodes_.erase(it);
  pending_commands_.erase(guid);
  return true;
}

void Central::AddOverride(Override o) {
  std::lock_guard lock(mu_);
  // Request paths are compared in normalized form, so the override's path has to be brought to the
  // same form to match.
  o.path = NormalizePath(o.path);
  overrides_.push_back(std::move(o));
}

void Central::ClearOverrides() {
  std::lock_guard lock(mu_);
  overrides_.clear();
}

void Central::QueueCommands(const std::string& guid, const json& commands) {
  std::lock_guard lock(mu_);
  // Works for a GUID that is not registered yet: the commands wait under it until its first
  // download. A new entry starts as null and is turned into an object before the merge, in which a
  // later value for the same key replaces the earlier one.
  json& pending = pending_commands_[guid];
  if (!pending.is_object()) pending = json::object();
  if (commands.is_object()) pending.update(commands);
}

// Takes no lock here because QueueCommands() does; locking twice on one thread would hang or
// worse.
void Central::Terminate(const std::string& guid) { QueueCommands(guid, json{{"Terminate", true}}); }

bool Central::SetEndpoint(const std::string& guid, const std::string& endpoint) {
  std::lock_guard lock(mu_);
  Node* n = NodeByGUID(guid);
  if (n == nullptr) return false;
  n->endpoint_override = endpoint;
  return true;
}

std::vector<RecordedRequest> Central::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> Central::Requests(std::string_view path_prefix) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path.starts_with(path_prefix)) out.push_back(r);
  }
  return out;
}

void Central::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

std::optional<Node> Central::FindNode(const std::string& guid) const {
  std::lock_guard lock(mu_);
  // The cast is needed only because NodeByGUID() hands out a mutable pointer; nothing is changed
  // through it. The node is copied while the lock is held, so the caller keeps no pointer into
  // nodes_, which can move its elements when it grows.
  Node* n = const_cast<Central*>(this)->NodeByGUID(guid);
  if (n == nullptr) return std::nullopt;
  return *n;
}

std::optional<Node> Central::FindNodeBySignalID(const std::string& signal_id) const {
  std::lock_guard lock(mu_);
  for (const auto& n : nodes_) {
    // Terminated nodes are not found until they register again. The given id is compared exactly,
    // so it must be in lower case already, as SignalID() produces it.
    if (!n.guid.empty() && !n.terminated && n.SignalID(account_.account_id) == signal_id) return n;
  }
  return std::nullopt;
}

std::vector<Node> Central::Nodes() const {
  std::lock_guard lock(mu_);
  return nodes_;
}

std::set<std::string> Central::TerminateAccepted() const {
  std::lock_guard lock(mu_);
  return terminate_accepted_;
}

bool Central::TokenValid(const std::string& username, const std::string& token) const {
  std::lock_guard lock(mu_);
  return TokenValidLocked(username, token);
}

bool Central::TokenValidLocked(const std::string& username, const std::string& token) const {
  if (token.empty()) return false;
  // Walks the tokens instead of using the map's own lookup so that each comparison goes through
  // SecretEquals(). Tokens are unique keys, so the first match decides, and a right token with
  // another user's name is refused.
  for (const auto& [known, user] : tokens_) {
    if (SecretEquals(known, token)) return IEquals(user, username);
  }
  return false;
}

// Finds the account user behind a bearer token, or nothing. The user header is optional, but when
// sent it must name the token's owner, in any letter case.
std::optional<std::string> Central::BearerUser(const HttpRequest& req) const {
  std::string auth = req.Header("authorization");
  if (!auth.starts_with("Bearer ")) return std::nullopt;
  std::string token = auth.substr(7);
  for (const auto& [known, user] : tokens_) {
    if (!SecretEquals(known, token)) continue;
    std::string claimed = req.Header("x-palvenor-user");
    if (!claimed.empty() && !IEquals(claimed, user)) return std::nullopt;
    return user;
  }
  return std::nullopt;
}

// The pointer points into nodes_: it holds only while mu_ stays locked and no node is added or
// removed.
Node* Central::NodeByGUID(const std::string& guid) {
  if (guid.empty()) return nullptr;
  for (auto& n : nodes_) {
    if (n.guid == guid) return &n;
  }
  return nullptr;
}

Result<std::string> Central::AllocateAddress() {
  const IPPrefix& net = account_.network;
  uint32_t base = net.addr().V4Uint();
  uint64_t size = uint64_t{1} << (32 - net.bits());
  // Tries host offsets from 1 up to size - 2, so the lowest free address is taken and freed ones
  // are reused. A /30 has size 4 and offers offsets 1 and 2. The 64-bit counter and size leave
  // room for the bound without overflow.
  for (uint64_t i = 1; i + 1 < size; ++i) {
    std::string ip = IPAddr::V4(static_cast<uint32_t>(base + i)).String();
    if (!used_addresses_.contains(ip)) {
      // The address is reserved at once. Whoever drops its holder must erase it from
      // used_addresses_, as RemoveNode() and the vdev deallocation do.
      used_addresses_.insert(ip);
      return ip;
    }
  }
  return Failf("no free address left in {}", net.String());
}

std::string Central::UniqueName(std::string base, const std::string& guid) const {
  if (base.empty()) base = "node";
  auto taken = [&](const std::string& name) {
    // A node's own name does not count as taken when its GUID is given; without a GUID every node
    // counts.
    return std::ranges::any_of(nodes_, [&](const Node& n) { return n.name == name && (guid.empty() || n.guid != guid); });
  };
  std::string name = base;
  // Numbering starts at 2: with "laptop" and "laptop-2" in use, the next one becomes "laptop-3".
  for (int i = 2; taken(name); ++i) name = fmt::format("{}-{}", base, i);
  return name;
}

// The first matching override in the order they were added wins and is used up by one. Must run
// once per request, since each match counts as a use.
std::optional<Override> Central::TakeOverride(const std::string& guid, const std::string& path) {
  for (auto it = overrides_.begin(); it != overrides_.end(); ++it) {
    if (!it->guid.empty() && it->guid != guid) continue;
    // Adding "/" before the prefix test limits it to whole path segments: "/api/client/get/config"
    // covers "/api/client/get/config/abc" but not "/api/client/get/configs".
    if (path != it->path && !path.starts_with(it->path + "/")) continue;
    Override o = *it;
    // The copy above is needed because the entry may be erased here. With times at 1 the first use
    // removes it; at -1 the count is left alone. The loop returns right after, so the invalid
    // iterator is not used again.
    if (it->times > 0 && --it->times == 0) overrides_.erase(it);
    return o;
  }
  return std::nullopt;
}

HttpReply Central::Handle(const HttpRequest& req) {
  RecordedRequest rec;
  rec.time = Now();
  rec.method = req.method;
  rec.path = req.path;
  rec.remote_ip = req.remote_ip;
  rec.accept_gzip = req.Header("accept-encoding").find("gzip") != std::string::npos;
  json body = req.body.empty() ? json() : ParseClientJSON(req.body);
  // Malformed or too deeply nested text is treated like an absent body: null, which the record can
  // hold and Dispatch() answers with 400.
  if (body.is_discarded()) body = json();
  if (req.path.starts_with(kConfigPathPrefix)) {
    rec.guid = req.path.substr(kConfigPathPrefix.size());
  } else {
    rec.guid = Text(body, "GUID");
  }
  // The record may be shown over the control API: keep the shape, not the secrets.
  rec.body = body;
  // Blanks these two members at the top level only. The handlers still get the untouched body,
  // which they need to check the login.
  for (const char* secret : {"Password", "AuthToken"}) {
    if (rec.body.is_object() && rec.body.contains(secret)) rec.body[secret] = "";
  }

  std::optional<Override> ov;
  {
    // Locked just for this step, as the handlers reached through Dispatch() lock mu_ again.
    std::lock_guard lock(mu_);
    ov = TakeOverride(rec.guid, req.path);
  }
  // Done before the override is applied, so a settings push is recorded in full even when a
  // scripted answer keeps it from Command().
  if (req.path == "/api/client/command") {
    rec.raw_body = req.body;
    std::string auth = req.Header("authorization");
    if (auth.starts_with("Bearer ")) {
      std::lock_guard lock(mu_);
      std::string token = auth.substr(7);
      bool valid = false;
      for (const auto& [known, user] : tokens_) valid = valid || SecretEquals(known, token);
      rec.authorization = token.empty() ? "Bearer " : (valid ? "Bearer <valid>" : "Bearer <invalid>");
    } else {
      rec.authorization = auth.empty() ? "" : "<not bearer>";
    }
  }
  HttpReply reply;
  // A scripted status or body skips the call entirely: nothing is registered and queued commands
  // stay queued. A status of 503 alone gets the failure text as body, a body alone goes out with
  // 200. An override with neither lets the normal call run and only changes delay or compression.
  if (ov && (ov->status || ov->body)) {
    reply.status = ov->status.value_or(200);
    reply.body = ov->body.value_or(reply.status == 200 ? "{}" : R"({"Error":"simulated failure"})");
  } else {
    // Turns an exception into a 500 so that the request is still recorded below. One source is
    // dump(), which throws on strings that are not valid UTF-8.
    try {
      reply = Dispatch(req, body, rec);
    } catch (const std::exception&) {
      reply = ErrorReply(500, "internal error");
    }
  }
  if (ov) {
    reply.delay = ov->delay;
    // Setting the flag first also makes the compression below pass over this reply, so the plain
    // body goes out labelled as gzip.
    if (ov->gzip_header_only) reply.gzip = true;
  }
  // Compresses when the override asks for it or the client accepts it. An empty body stays empty
  // and unlabelled.
  if (!reply.gzip && !reply.body.empty() && ((ov && ov->gzip) || rec.accept_gzip)) {
    reply.body = GzipCompress(reply.body);
    reply.gzip = true;
  }
  rec.status = reply.status;
  // The record is stored last, when status and authorization are known, so requests_ is in order
  // of completion and a request still being handled does not show up in Requests().
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(rec));
  return reply;
}

// Ping comes first and needs neither POST nor a body. The other checks go from path to method to
// body, so an unknown path gives 404 even with a wrong method, and the handlers can count on a
// JSON object.
HttpReply Central::Dispatch(const HttpRequest& req, const json& body, RecordedRequest& rec) {
  const std::string& p = req.path;
  if (p == "/api/ping") {
    return JSONReply(200, json{{"status", "ok"}, {"service", "palvenor-config"}});
  }
  bool known = p == "/api/client/login" || p.starts_with(kConfigPathPrefix) || p == "/api/client/terminate-accepted" ||
               p == "/api/vdev/allocate" || p == "/api/vdev/update" || p == "/api/vdev/deallocate" ||
               p == "/api/client/command";
  if (!known) return ErrorReply(404, "not found");
  if (req.method != "POST") return ErrorReply(405, "method not allowed");
  if (!body.is_object()) return ErrorReply(400, "request body must be a JSON object");
  if (p == "/api/client/login") return Login(body);
  if (p.starts_with(kConfigPathPrefix)) return DownloadConfig(req, rec.guid, body, rec);
  if (p == "/api/client/terminate-accepted") return TerminateAccepted(body, rec);
  if (p == "/api/client/command") return Command(req, body, rec);
  // Only the three vdev paths are left here; the part after the prefix, such as "allocate",
  // selects the action.
  return VDevCall(p.substr(std::string_view("/api/vdev/").size()), req, body, rec);
}

HttpReply Central::Login(const json& body) {
  std::string username = Text(body, "Username");
  std::string password = Text(body, "Password");
  std::lock_guard lock(mu_);
  for (const auto& u : account_.users) {
    if (!IEquals(u.username, username)) continue;
    // Leaves the loop for the common refusal, so an unknown user and a wrong password get the same
    // answer.
    if (!SecretEquals(u.password, password)) break;
    std::string token = u.token.empty() ? NewToken() : u.token;
    // Without a fixed token each login makes a new one, and earlier ones stay valid because
    // tokens_ is only added to.
    tokens_[token] = u.username;
    return JSONReply(200, json{{"Error", ""}, {"Username", u.username}, {"AuthToken", token}});
  }
  return JSONReply(200, json{{"Error", "invalid username or password"}, {"Username", ""}, {"AuthToken", ""}});
}

// Finds or creates the node for a download and refreshes what it reports about itself. The name
// and node id are set only at creation, so a later change of host name does not alter them. The
// reference points into nodes_ and holds only while the lock is kept and no node is added or
// removed.
Node& Central::Register(const std::string& guid, const json& body, const HttpRequest& req) {
  Node* n = NodeByGUID(guid);
  if (n == nullptr) {
    std::string name = NodeNameFrom(Text(body, "Hostname"));
    Node fresh;
    fresh.guid = guid;
    fresh.node_type = "Client";
    // The GUID part goes through NodeNameFrom() as well, because it comes from the request path:
    // "ABCDEF12-34" gives "node-abcdef12".
    fresh.name = UniqueName(name.empty() ? "node-" + NodeNameFrom(guid.substr(0, 8)) : name, guid);
    fresh.node_id = Lower(fresh.name + "." + account_.account_id);
    nodes_.push_back(std::move(fresh));
    n = &nodes_.back();
  }
  if (n->secure_ip.empty()) {
    // When the network is full the node stays registered without an address. DownloadConfig()
    // reports that, and the next download tries again here.
    if (auto addr = AllocateAddress()) n->secure_ip = *addr;
  }
  // A download counts as coming back after termination. DownloadConfig() applies a queued
  // Terminate after this call, so it is not undone here.
  n->terminated = false;
  n->username = Text(body, "Username");
  for (const auto& u : account_.users) {
    // The name may arrive in another letter case; the account's spelling is stored.
    if (IEquals(u.username, n->username)) n->username = u.username;
  }
  for (auto [key, field] : {std::pair{"PublicKey", &n->public_key}, {"Hostname", &n->hostname},
                            {"LocalIP", &n->local_ip}, {"LocalEndpoint", &n->local_endpoint},
                            {"Version", &n->version}, {"Build", &n->build}, {"NodeType", &n->node_type},
                            {"Capabilities", &n->capabilities}, {"PreviewPorts", &n->preview_ports}}) {
    // A member that is absent or no string keeps the value known so far. The contains() test must
    // come first, as the const operator[] needs an existing key.
    if (body.contains(key) && body[key].is_string()) *field = body[key].get<std::string>();
  }
  n->public_ip = req.remote_ip;
  n->public_endpoint.clear();
  if (auto hp = SplitHostPort(n->local_endpoint); hp && !req.remote_ip.empty()) {
    // Joins the address the request came from with the port of the reported local endpoint: port
    // 51820 reported from address A gives A:51820. It was cleared above, so it stays empty when
    // either part is missing.
    n->public_endpoint = JoinHostPort(req.remote_ip, hp->second);
  }
  if (auto ports = body.find("VDevPorts"); ports != body.end() && ports->is_object()) {
    for (auto& v : n->vdevs) {
      auto it = ports->find(v.secure_ip);
      // Once a port report is sent, devices it does not mention are cleared; a download without
      // the report leaves them all as they were.
      v.preview_ports = it != ports->end() && it->is_string() ? it->get<std::string>() : "";
    }
  }
  Time now = Now();
  if (n->first_seen.IsZero()) n->first_seen = now;
  n->last_seen = now;
  return *n;
}

// The node's own record in its download. Unlike DownloadPeer() it carries AccessControl,
// AllowedIPs and PublicIP.
json Central::SelfRecord(const Node& n) const {
  return json{{"NodeID", n.node_id},
              {"Name", n.name},
              {"Description", n.description},
              {"GUID", n.guid},
              {"SecureIP", n.secure_ip},
              {"PrivateDNS", n.name + "." + account_.dns_domain},
              {"AllowedIPs", n.secure_ip + "/32"},
              {"PublicKey", n.public_key},
              {"NodeType", n.node_type},
              {"RelayHost", n.relay_host},
              {"NetworkGateway", n.network_gateway},
              {"PersistentKeepalive", "25"},
              {"Keepalive", "25"},
              {"AccessControl", n.access_control},
              {"ACL", n.acl},
              {"LocalIP", n.local_ip},
              {"PublicIP", n.public_ip},
              {"PublicEndpoint", n.public_endpoint},
              {"Endpoint", n.Endpoint()},
              {"Version", n.version},
              {"Build", n.build},
              {"HostIDPort", 51820},
              {"Cloak", n.cloak},
              {"Capabilities", n.capabilities},
              {"PreviewPorts", n.preview_ports},
              {"VirtualDevices", VDevsJSON(n.vdevs)}};
}

// When the node was last connected to the hub: now, or, for a node the
// account marks offline, a day before the service started (a time that
// stays the same, as a real hub's last sight of a gone node does).
static Time HubSeen(const Node& n, Time now, Time offline_seen) { return n.offline ? offline_seen : now; }

// A peer as the download lists it. Members with no value are sent empty or false, and times use
// DownloadTimeText(), where FullPeer() leaves out some unset members and writes RFC 3339.
json Central::DownloadPeer(const Node& n, Time now) const {
  return json{{"NodeID", n.node_id},
              {"Name", n.name},
              {"Description", n.description},
              {"GUID", n.guid},
              {"PrivateDNS", n.name + "." + account_.dns_domain},
              {"NodeType", n.node_type},
              {"SecureIP", n.secure_ip},
              {"LocalIP", n.local_ip},
              {"LocalEndpoint", n.local_endpoint},
              {"PublicEndpoint", n.public_endpoint},
              {"Endpoint", n.Endpoint()},
              {"PublicKey", n.public_key},
              {"Version", n.version},
              {"Build", n.build},
              {"Capabilities", n.capabilities},
              {"RelayHost", n.relay_host},
              {"NetworkGateway", n.network_gateway},
              {"Cloak", n.cloak},
              {"ACL", n.acl},
              {"Keepalive", "25"},
              {"HostIDPort", 51820},
              {"PreviewPorts", n.preview_ports},
              {"VirtualDevices", VDevsJSON(n.vdevs)},
              {"LastHandshake", DownloadTimeText(HubSeen(n, now, offline_seen_))},
              {"ConnectedHub", DownloadTimeText(HubSeen(n, now, offline_seen_))}};
}

json Central::FullPeer(const Node& n, Time now) const {
  json p = {{"NodeID", n.node_id},
            {"Name", n.name},
            {"Description", n.description},
            {"GUID", n.guid},
            {"PrivateDNS", n.name + "." + account_.dns_domain},
            {"PublicKey", n.public_key},
            {"SecureIP", n.secure_ip},
            {"LocalIP", n.local_ip},
            {"LocalEndpoint", n.local_endpoint},
            {"PublicEndpoint", n.public_endpoint},
            {"Endpoint", n.Endpoint()},
            {"AllowedIPs", n.secure_ip + "/32"},
            {"NodeType", n.node_type},
            {"RelayHost", n.relay_host},
            {"NetworkGateway", n.network_gateway},
            {"PersistentKeepalive", "25"},
            {"HostIDPort", 51820},
            {"ACL", n.acl},
            {"LastHandshakeHub", HubSeen(n, now, offline_seen_).UTC().RFC3339()},
            {"ConnectedHub", HubSeen(n, now, offline_seen_).UTC().RFC3339()},
            {"Version", n.version},
            {"Build", n.build},
            {"VirtualDevices", VDevsJSON(n.vdevs)}};
  // These three appear only when set, so a receiver has to take their absence as off or empty.
  if (n.cloak) p["Cloak"] = true;
  if (!n.capabilities.empty()) p["Capabilities"] = n.capabilities;
  if (!n.preview_ports.empty()) p["PreviewPorts"] = n.preview_ports;
  return p;
}

// Locks mu_ itself and builds the record while holding it. A terminated node still gets one,
// unlike in the peer list of a download.
std::optional<json> Central::PeerRecord(const std::string& guid) const {
  std::lock_guard lock(mu_);
  Node* n = const_cast<Central*>(this)->NodeByGUID(guid);
  if (n == nullptr) return std::nullopt;
  return FullPeer(*n, Now());
}

json Central::HubReady(const Node& node) const {
  // Describes the first server of the account. With no servers the empty object makes the three
  // hub members come out as "".
  json hub = account_.servers.empty() ? json::object() : account_.servers[0];
  return json{{"success", true},
              {"nodeID", node.node_id},
              {"secureIP", node.secure_ip},
              {"hubEndpoint", Text(hub, "Endpoint")},
              {"hubPublicKey", Text(hub, "PublicKey")},
              {"hubSecureIP", Text(hub, "SecureIP")},
              {"network", account_.network.String()}};
}

HttpReply Central::DownloadConfig(const HttpRequest& req, const std::string& guid, const json& body,
                                  RecordedRequest& rec) {
  // The GUID is whatever follows the path prefix, so a further "/" means a deeper path that does
  // not exist.
  if (guid.empty() || guid.find('/') != std::string::npos) return ErrorReply(404, "not found");
  std::string username = Text(body, "Username");
  std::string token = Text(body, "AuthToken");
  std::lock_guard lock(mu_);
  if (!TokenValidLocked(username, token)) {
    // The node keeps its token but is logged out until the user logs in again.
    return JSONReply(200, json{{"Error", kBadToken}, {"Commands", {{"logout", true}}}});
  }
  rec.authorized = true;
  if (std::string sent = Text(body, "GUID"); !sent.empty() && sent != guid) {
    return JSONReply(200, json{{"Error", "GUID in the request does not match the address"}});
  }
  // Runs after the token and GUID checks, so a refused download neither creates a node nor changes
  // one. The lock stays held to the end, which keeps self valid.
  Node& self = Register(guid, body, req);
  if (self.secure_ip.empty()) {
    return JSONReply(200, json{{"Error", fmt::format("no free address left in {}", account_.network.String())}});
  }

  json answer = {{"Error", ""}, {"AuthToken", token}, {"AccountID", account_.account_id},
                 {"SignalHub", account_.signal_hub}};
  if (auto it = pending_commands_.find(guid); it != pending_commands_.end()) {
    // Copied out before the erase destroys the entry. Commands are gone from the queue once put
    // into an answer, whether or not that answer arrives.
    json commands = it->second;
    pending_commands_.erase(it);
    if (auto t = commands.find("Terminate"); t != commands.end() && t->is_boolean() && t->get<bool>()) {
      // Hides the node from other nodes' peer lists from now on, until its next accepted download
      // passes through Register().
      self.terminated = true;
    }
    if (auto t = commands.find("new_token"); t != commands.end() && t->is_string() && !t->get<std::string>().empty()) {
      // The new token is valid from here on beside the old one, which this same answer still
      // carries as AuthToken. It must be known before the node first uses it.
      tokens_[t->get<std::string>()] = self.username;
    }
    answer["Commands"] = std::move(commands);
  }
  // Settings the account does not have are left out of the answer, not sent as empty values.
  if (account_.sync_interval) answer["SyncInterval"] = *account_.sync_interval;
  if (!account_.config_server.empty()) answer["ConfigServer"] = account_.config_server;
  if (!account_.portal_server.empty()) answer["PortalServer"] = account_.portal_server;
  if (!account_.upgrade_version.empty()) answer["UpgradeVersion"] = account_.upgrade_version;
  if (!account_.upgrade_build.empty()) answer["UpgradeBuild"] = account_.upgrade_build;
  if (!account_.port_defs.is_null()) answer["PortDefs"] = account_.port_defs;

  // Taken once so that the connected peers in one answer share the same time.
  Time now = Now();
  json peers = json::array();
  for (const auto& n : nodes_) {
    // Leaves out the asking node, compared by address within nodes_, terminated nodes, and nodes
    // that have no public key yet. Nodes marked offline are still listed, with their older times.
    if (&n == &self || n.terminated || n.public_key.empty()) continue;
    peers.push_back(DownloadPeer(n, now));
  }
  answer["Wireguard.Self"] = SelfRecord(self);
  answer["Wireguard.Network"] = account_.network.String();
  answer["Wireguard.Servers"] = account_.servers;
  answer["Wireguard.Peers"] = std::move(peers);
  return JSONReply(200, answer);
}

HttpReply Central::TerminateAccepted(const json& body, RecordedRequest& rec) {
  std::lock_guard lock(mu_);
  // Nodes confirm even with an empty user name; the token names the user then.
  std::string username = Text(body, "Username");
  std::string token = Text(body, "AuthToken");
  if (username.empty()) {
    for (const auto& [known, user] : tokens_) {
      // An unknown token leaves the name empty, and the check below then refuses it as it would
      // any bad token.
      if (SecretEquals(known, token)) username = user;
    }
  }
  if (!TokenValidLocked(username, token)) {
    return JSONReply(200, json{{"Success", false}, {"Error", kBadToken}});
  }
  rec.authorized = true;
  Node* n = NodeByGUID(Text(body, "GUID"));
  if (n == nullptr) return JSONReply(200, json{{"Success", false}, {"Error", "unknown node"}});
  n->terminated = true;
  // A repeated confirmation succeeds again and changes nothing, since this is a set.
  terminate_accepted_.insert(n->guid);
  return JSONReply(200, json{{"Success", true}});
}

HttpReply Central::VDevCall(const std::string& which, const HttpRequest& req, const json& body,
                            RecordedRequest& rec) {
  std::lock_guard lock(mu_);
  // These calls authenticate by header, not by members of the body as the download does.
  // BearerUser() reads tokens_, so the lock is taken first.
  if (!BearerUser(req)) return ErrorReply(401, "unauthorized");
  rec.authorized = true;
  Node* n = NodeByGUID(Text(body, "GUID"));
  if (n == nullptr) return ErrorReply(404, "unknown node");
  if (which == "allocate") {
    std::string name = Text(body, "Name");
    if (name.empty()) return ErrorReply(400, "missing Name");
    // Names are compared without regard to case and only among this node's devices; other nodes
    // may use the same name. Checked before allocation so that a refusal reserves no address.
    if (std::ranges::any_of(n->vdevs, [&](const VDev& v) { return IEquals(v.name, name); })) {
      return JSONReply(200, json{{"Error", fmt::format("a virtual device named {} already exists", name)}});
    }
    auto addr = AllocateAddress();
    if (!addr) return JSONReply(200, json{{"Error", addr.error().text()}});
    VDev v{*addr, name, Text(body, "Description"), ""};
    n->vdevs.push_back(v);
    return JSONReply(200, json{{"Error", ""}, {"SecureIP", v.secure_ip}, {"Name", v.name},
                               {"Description", v.description}});
  }
  std::string secure_ip = Text(body, "SecureIP");
  // The address identifies the device within its node, so a device of another node is reported as
  // not found.
  auto it = std::ranges::find_if(n->vdevs, [&](const VDev& v) { return v.secure_ip == secure_ip; });
  if (it == n->vdevs.end()) return ErrorReply(404, "virtual device not found");
  if (which == "update") {
    // Members that are absent or no string keep their value, so a call can change one without the
    // other. A string sent empty does replace the old text.
    if (body.contains("Name") && body["Name"].is_string()) it->name = body["Name"].get<std::string>();
    if (body.contains("Description") && body["Description"].is_string()) {
      it->description = body["Description"].get<std::string>();
    }
  } else {
    // Dispatch() lets only the three known actions through, so this is "deallocate". The address
    // is released first because the erase destroys the device it is read from.
    used_addresses_.erase(it->secure_ip);
    n->vdevs.erase(it);
  }
  return JSONReply(200, json{{"Success", true}});
}

HttpReply Central::Command(const HttpRequest& req, const json& body, RecordedRequest& rec) {
  std::lock_guard lock(mu_);
  if (!BearerUser(req)) return ErrorReply(401, "unauthorized");
  rec.authorized = true;
  if (Text(body, "command") != "update_fields") return ErrorReply(400, "unknown command");
  std::string node_id = Text(body, "nodeId");
  // Nodes are looked up by node id here, not by GUID, and an empty id matches none.
  auto n = std::ranges::find_if(nodes_, [&](const Node& x) { return !node_id.empty() && x.node_id == node_id; });
  if (n == nodes_.end()) return ErrorReply(404, "unknown node");
  auto fields = body.find("fields");
  if (fields == body.end() || !fields->is_object() || fields->empty()) return ErrorReply(400, "missing fields");
  // Check every field before changing anything.
  for (const auto& [key, value] : fields->items()) {
    // Field names are matched exactly, in lower case. One unknown name or wrong type refuses the
    // whole push, including its good fields.
    if (key == "cloak" || key == "networkgateway" || key == "accesscontrol") {
      if (!value.is_boolean()) return ErrorReply(400, fmt::format("field {} must be a boolean", key));
    } else if (key == "acl") {
      if (!value.is_array()) return ErrorReply(400, "field acl must be a list");
      for (const auto& e : value) {
        if (!e.is_object() || !e.contains("id") || !e["id"].is_string() || e["id"].get<std::string>().empty()) {
          return ErrorReply(400, "field acl: every entry needs an id");
        }
      }
    } else {
      return ErrorReply(400, fmt::format("unknown field {}", key));
    }
  }
  // The types were checked above, so get<bool>() cannot throw halfway and leave the node partly
  // changed.
  for (const auto& [key, value] : fields->items()) {
    if (key == "cloak") n->cloak = value.get<bool>();
    if (key == "networkgateway") n->network_gateway = value.get<bool>();
    if (key == "accesscontrol") n->access_control = value.get<bool>();
    // The list replaces the old one as a whole, so an empty list removes all entries. The changes
    // show in the next download that includes this node.
    if (key == "acl") n->acl = value;
  }
  return JSONReply(200, json{{"Success", true}});
}

json ParseClientJSON(std::string_view text) {
  // The depth is checked on the text, before any tree exists.
  if (!jsondepth::CheckJSON(text)) return json(json::value_t::discarded);
  // The last argument turns exceptions off, so malformed text comes back as a discarded value, the
  // same result as for text nested too deep.
  return json::parse(text, nullptr, false);
}

}  // namespace palvenor::centralsim
