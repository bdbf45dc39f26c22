// The configuration server side of the stand-in central service: login,
// configuration download, ping, termination confirmation, virtual-device
// calls and pushed commands, with the registry of nodes and a record of every
// request. Transport-free: the HTTP server hands each request to Handle().
//
// Scripting for tests: overrides (status, delay, raw or gzip body) per node and
// path, commands delivered once with the next download, termination, nodes
// added and removed at run time.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "intern/common/error.h"
#include "intern/common/time.h"
#include "tools/central-sim/account.h"

namespace palvenor::centralsim {

// A JSON text from a client (a request body, a hub frame), parsed only when
// it nests no deeper than the agent accepts: a few hundred kilobytes of
// "[[[[..." would otherwise exhaust the stack when the tree is dumped,
// copied or destroyed. A discarded value for malformed or too deep text.
nlohmann::json ParseClientJSON(std::string_view text);

inline constexpr std::string_view kConfigPathPrefix = "/api/client/get/config/";
inline constexpr std::string_view kSignalPath = "/api/client/signal";

struct HttpRequest {
  std::string method;
  std::string target;  // as received
  std::string path;    // target without query, runs of "/" collapsed
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string remote_ip;

  std::string Header(std::string_view name) const;
};

struct HttpReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool gzip = false;        // body is gzip data; sent with Content-Encoding gzip
  Duration delay{0};        // wait this long before answering
};

// A scripted answer in place of (or around) the normal one.
struct Override {
  // Node GUID it applies to; empty: any caller. The GUID of a request is the
  // one in the download path, else the "GUID" member of its body.
  std::string guid;
  // Path it applies to (also matches sub-paths); default: the download.
  std::string path = "/api/client/get/config";
  std::optional<int> status;        // answer this status without doing the call
  std::optional<std::string> body;  // answer this body without doing the call
  bool gzip = false;                // send the answer gzip-compressed, asked for or not
  bool gzip_header_only = false;    // claim Content-Encoding gzip but send the body as it is
  Duration delay{0};
  int times = -1;                   // uses left; -1: until cleared
};

struct RecordedRequest {
  Time time;
  std::string method;
  std::string path;
  std::string guid;
  std::string remote_ip;
  bool accept_gzip = false;
  bool authorized = false;  // carried a valid account token
  int status = 0;
  nlohmann::json body;      // decoded body, "Password" and "AuthToken" blanked; null when no JSON
  // Of settings pushes ("/api/client/command") only, whose bodies carry no
  // secret: the body exactly as sent, and the scheme of the Authorization
  // header with the token replaced by "<valid>", "<invalid>" or "" (none),
  // so a test can check both without the record holding the token.
  std::string raw_body;
  std::string authorization;
};

struct VDev {
  std::string secure_ip;
  std::string name;
  std::string description;
  std::string preview_ports;  // open ports the owning node reported for it
};

// One node as the service knows it.
struct Node {
  std::string guid;
  std::string node_id;
  std::string name;
  std::string description;
  std::string secure_ip;
  std::string username;
  std::string public_key;
  std::string hostname;
  std::string local_ip;
  std::string local_endpoint;
  std::string public_ip;
  std::string public_endpoint;
  std::string endpoint_override;
  std::string version;
  std::string build;
  std::string node_type;
  std::string capabilities;
  std::string preview_ports;
  bool relay_host = false;
  bool network_gateway = false;
  bool cloak = false;
  bool access_control = false;
  bool offline = false;     // shown as last connected to the hub a day ago
  bool terminated = false;  // told to terminate; handed to nobody until it registers again
  nlohmann::json acl = nlohmann::json::array();
  std::vector<VDev> vdevs;
  Time first_seen;  // zero until its first download
  Time last_seen;

  // The id on the signalling channel: name "." account id, in lower case.
  std::string SignalID(std::string_view account_id) const;
  // The endpoint peers are told to use.
  std::string Endpoint() const;
};

class Central {
 public:
  explicit Central(Account account);

  // Serves one request of the configuration API. Never throws.
  HttpReply Handle(const HttpRequest& req);

  // ---- scripting ----
  Status AddNode(const NodeSpec& wanted);
  bool RemoveNode(const std::string& guid);
  void AddOverride(Override o);
  void ClearOverrides();
  // Merged into the "Commands" of the node's next download, then forgotten.
  void QueueCommands(const std::string& guid, const nlohmann::json& commands);
  // The node's next download carries Commands.Terminate = true (once).
  void Terminate(const std::string& guid);
  // Sets a node's tunnel endpoint as peers see it (empty: the one it reported).
  bool SetEndpoint(const std::string& guid, const std::string& endpoint);

  // ---- queries ----
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(std::string_view path_prefix) const;
  void ClearRequests();
  std::optional<Node> FindNode(const std::string& guid) const;
  std::optional<Node> FindNodeBySignalID(const std::string& signal_id) const;
  std::vector<Node> Nodes() const;
  // The GUIDs whose termination was confirmed.
  std::set<std::string> TerminateAccepted() const;
  const Account& account() const { return account_; }

  // ---- used by the hub ----
  bool TokenValid(const std::string& username, const std::string& token) const;
  // The node as a full peer record (times in RFC 3339), as "peer_update" carries it.
  std::optional<nlohmann::json> PeerRecord(const std::string& guid) const;
  // The hub's answer to hub_connect for a node.
  nlohmann::json HubReady(const Node& node) const;

 private:
  HttpReply Dispatch(const HttpRequest& req, const nlohmann::json& body, RecordedRequest& rec);
  HttpReply Login(const nlohmann::json& body);
  HttpReply DownloadConfig(const HttpRequest& req, const std::string& guid, const nlohmann::json& body,
                           RecordedRequest& rec);
  HttpReply TerminateAccepted(const nlohmann::json& body, RecordedRequest& rec);
  HttpReply VDevCall(const std::string& which, const HttpRequest& req, const nlohmann::json& body,
                     RecordedRequest& rec);
  HttpReply Command(const HttpRequest& req, const nlohmann::json& body, RecordedRequest& rec);

  // All below need mu_ held.
  bool TokenValidLocked(const std::string& username, const std::string& token) const;
  std::optional<std::string> BearerUser(const HttpRequest& req) const;
  Node* NodeByGUID(const std::string& guid);
  Node& Register(const std::string& guid, const nlohmann::json& body, const HttpRequest& req);
  Result<std::string> AllocateAddress();
  std::string UniqueName(std::string base, const std::string& guid) const;
  nlohmann::json SelfRecord(const Node& n) const;
  nlohmann::json DownloadPeer(const Node& n, Time now) const;
  nlohmann::json FullPeer(const Node& n, Time now) const;
  std::optional<Override> TakeOverride(const std::string& guid, const std::string& path);

  Account account_;
  // A day before this service started, in whole seconds: when the nodes the
  // account marks offline were last on the hub, the same in every answer.
  Time offline_seen_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> tokens_;  // token -> user name as in the account
  std::vector<Node> nodes_;                    // in registration order
  std::set<std::string> used_addresses_;
  std::vector<Override> overrides_;
  std::map<std::string, nlohmann::json> pending_commands_;
  std::set<std::string> terminate_accepted_;
  std::vector<RecordedRequest> requests_;
};

// Collapses runs of "/" and drops the query: "//api//ping?x" gives "/api/ping".
std::string NormalizePath(std::string_view target);

// Time text as the download's peer records carry it:
// "2026-01-05 09:03:07.045 +0000 UTC" (fraction only as long as needed).
std::string DownloadTimeText(Time t);

}  // namespace palvenor::centralsim
