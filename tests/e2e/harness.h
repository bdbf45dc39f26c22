// The end-to-end harness: several agents, each in network namespaces of its
// own, against the stand-in central service, the way users run them.
//
// Layout of one run (names carry the run's tag, "pve-<tag>-..."):
//
//   pve-<tag>-central   bridge br0 on 198.51.100.0/24 with 198.51.100.1 (the
//                       hub's WireGuard endpoint) and 198.51.100.2 (the
//                       central service, http port 8080); the internet-check
//                       addresses 1.1.1.1 and 8.8.8.8 with listeners on 53
//                       and 443; the hub's wireguard-go interface hub0.
//   pve-<tag>-<node>    one per node: eth0 on the bridge (198.51.100.11 and
//                       up), default route to 198.51.100.1, and a mount and
//                       UTS namespace with a private /tmp, /run (so
//                       /run/wireguard), /var/log, an /etc overlay (its own
//                       empty /etc/palvenor, its own machine id in
//                       /etc/system.guid, an /etc/fstab without a root UUID;
//                       none of the host's agent files) and the node's name
//                       as host name.
//
// No namespace has a route to the host's network. Every box's namespaces are
// held by a small holder process; commands for a box run inside all of them.
// Stop() (also run by the destructor) stops the agents, kills whatever is
// left in the run's namespaces and removes them, on every exit path of the
// caller. A run refuses to start while namespaces of an earlier run with the
// same tag remain, and says how to remove them.
//
// Processes the harness starts get SIGKILL when the thread that made the
// harness ends: make it on a thread that outlives it (the test's or the
// program's main thread).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "intern/common/error.h"
#include "intern/system/runner.h"

namespace palvenor::e2e {

using namespace std::chrono_literals;

// Every namespace of a harness run starts with this.
inline constexpr std::string_view kNamePrefix = "pve-";

struct HarnessOptions {
  std::string tag;              // letters and digits, at most 10; names "pve-<tag>-..."
  std::string palvenor_exe;     // the agent
  std::string central_sim_exe;  // the stand-in central service
  int sync_interval = 5;        // seconds, seeded into every node's config.json
  bool verbose = false;         // progress lines on standard error
  bool keep_work_dir = false;   // leave the logs behind after Stop()
  // Static peers in the account (no GUID: they never download), each with a
  // key of its own, a tunnel address from 10.77.1.1 up and an endpoint in
  // 203.0.113.0/24 that nothing answers; the central service shows them as
  // offline (hosts that are switched off), so the agents write them to
  // WireGuard but do not test them. With any, the account's network is
  // 10.77.0.0/16 (the nodes and the hub stay in 10.77.0.0/24). At most 60000.
  int static_peers = 0;
  std::string log_level = "debug";  // seeded into every node's config.json
};

// Namespaces of earlier runs: every name that begins "pve-<tag>-" (all
// "pve-" names for an empty tag).
std::vector<std::string> LeftoverNamespaces(const std::string& tag);
// The shell commands that remove them.
std::string CleanHint(const std::vector<std::string>& names);
// Kills the processes inside each namespace (by their ids) and deletes it.
Status RemoveNamespaces(const std::vector<std::string>& names);

// Text without its trailing blanks and line ends.
std::string TrimTail(std::string s);

// One WireGuard peer as `wg show <dev> dump` lists it.
struct WgPeer {
  std::string public_key;
  std::string endpoint;     // "(none)" when unknown
  std::string allowed_ips;  // "(none)" when empty
  int64_t latest_handshake = 0;  // seconds since 1970; 0: never
};

// What a node's WireGuard interface looks like right now.
struct WgView {
  bool exists = false;
  bool up = false;
  std::vector<std::string> addresses;  // "10.77.0.3/24"
  std::string public_key;
  std::vector<WgPeer> peers;

  const WgPeer* Peer(const std::string& public_key) const;
};

// Network, mount and UTS namespaces with a holder process.
class Box {
 public:
  ~Box();
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;

  const std::string& name() const { return name_; }      // "alpha"
  const std::string& netns() const { return netns_; }    // "pve-<tag>-alpha"
  const std::string& address() const { return address_; }  // on the bridge
  pid_t holder() const { return holder_; }

  // Runs argv inside the box (argv[0] looked up on the box's PATH).
  Result<system::CommandResult> Run(const std::vector<std::string>& argv,
                                    std::chrono::milliseconds timeout = 20s) const;
  // Runs and fails unless the command exits 0 (the error carries its output).
  Status RunOk(const std::vector<std::string>& argv) const;
  // The host's path of a file as the box sees it (through the holder).
  std::string HostPath(const std::string& path_in_box) const;
  // Starts argv inside the box without waiting; standard output and error
  // go to log_file (a host path). The child is in a process group of its own.
  Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::string& log_file,
                      const std::vector<std::string>& env = {}) const;

 private:
  friend class Mesh;
  Box() = default;
  std::string name_, netns_, address_;
  pid_t holder_ = -1;
};

// One agent in its box.
struct Node {
  std::unique_ptr<Box> box;
  std::string name;        // also its host name
  std::string guid;        // seeded into config.json
  std::string public_key;  // of its seeded WireGuard key pair
  std::string log_file;    // the agent's standard output and error (host path)
  pid_t agent = -1;        // the running `palvenor run`, -1 when none
};

// Exit of a waited-for process: the exit status, 128+signal, or nothing when
// it did not end in time (it is then killed).
using ExitCode = std::optional<int>;

class Mesh {
 public:
  // Builds the central box, starts the stand-in and the hub. Refuses when
  // names of an earlier run with this tag remain.
  static Result<std::unique_ptr<Mesh>> Start(HarnessOptions options);
  ~Mesh();
  Mesh(const Mesh&) = delete;
  Mesh& operator=(const Mesh&) = delete;

  // Stops the agents (SIGTERM, then SIGKILL after a grace time), the hub and
  // the stand-in, kills what is left in the namespaces and removes them.
  // Safe to call more than once.
  Status Stop();

  // A new node box with a seeded config.json (logged in with the account's
  // token, auto-start on) and its key known to the hub. Its agent is not
  // started.
  Result<Node*> AddNode(const std::string& name);
  Node* node(const std::string& name);
  const std::vector<std::unique_ptr<Node>>& nodes() const { return nodes_; }
  Box& central() { return *central_; }
  // The stand-in central service's process (configuration API and hub), -1
  // before it runs.
  pid_t central_sim() const { return central_sim_; }

  // Starts `palvenor <args>` (default: run) in the node's box.
  Status StartAgent(Node& node, const std::vector<std::string>& args = {"run"});
  // Sends sig to the node's agent and waits for its exit.
  ExitCode StopAgent(Node& node, int sig = SIGTERM, std::chrono::seconds limit = 30s);
  // Waits for the node's agent to end by itself.
  ExitCode WaitAgent(Node& node, std::chrono::seconds limit);
  bool AgentRunning(Node& node);

  // Runs `palvenor <args>` inside the node's box and waits for it.
  Result<system::CommandResult> RunPalvenor(const Node& node, const std::vector<std::string>& args,
                                            std::chrono::milliseconds timeout = 30s) const;
  // The node's WireGuard interface (pwg0).
  WgView Inspect(const Node& node) const;
  // What keeps the node from being a full member of the mesh, one text per
  // gap (empty when none): pwg0 down or without its tunnel address, the hub
  // or another node whose agent runs missing as a peer, no completed
  // handshake with the hub.
  std::vector<std::string> Missing(const Node& node, const WgView& view) const;
  // The name of the node or hub that has this public key ("" when unknown).
  std::string NameOfKey(const std::string& public_key) const;

  // One call of the stand-in's scripting API ("/sim/..."); a JSON answer.
  Result<nlohmann::json> Control(const std::string& method, const std::string& path,
                                 const nlohmann::json& body = nullptr) const;

  // Stops the stand-in central service's process (SIGSTOP): connections are
  // still accepted by the kernel but nothing answers, as with a hung server.
  // The hub's WireGuard interface keeps running. ResumeCentral continues it.
  Status PauseCentral();
  Status ResumeCentral();

  // The hub's WireGuard view (interface hub0 in the central box).
  WgView HubView() const;
  const std::string& hub_public_key() const { return hub_public_key_; }
  static constexpr const char* kHubEndpoint = "198.51.100.1:51820";
  static constexpr const char* kHubName = "hub-1";
  static constexpr const char* kConfigServer = "http://198.51.100.2:8080";
  static constexpr const char* kUsername = "demo@example.com";

  // The host directory with the run's logs and files.
  const std::string& work_dir() const { return work_dir_; }
  // The last lines of the node's agent output and its palvenor.log.
  std::string LogTail(const Node& node, size_t lines = 60) const;
  // Polls cond every 250 ms until it holds or the time is up.
  static bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit);

 private:
  explicit Mesh(HarnessOptions options);
  Status Build();
  Result<std::unique_ptr<Box>> MakeBox(const std::string& name, const std::string& address);
  Status StartInternetListeners();
  Status StartCentral();
  Status StartHub();
  void Progress(const std::string& line) const;
  ExitCode WaitPid(pid_t pid, std::chrono::milliseconds limit);
  bool Exited(pid_t pid);

  HarnessOptions options_;
  std::string work_dir_;
  std::vector<std::string> netns_names_;  // every namespace made, for clean-up
  std::unique_ptr<Box> central_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<pid_t> services_;  // central-sim and the hub's wireguard-go
  pid_t central_sim_ = -1;
  bool central_paused_ = false;
  std::string hub_public_key_;
  std::string token_;  // the account user's login token, seeded into nodes
  std::vector<int> listen_fds_;
  int stop_fd_ = -1;
  std::thread listener_;
  bool stopped_ = false;
  int next_host_ = 11;
};

}  // namespace palvenor::e2e
