// The account that the stand-in central service serves: its users with
// passwords, the mesh network, the hub servers and nodes known in advance.
// It is read from one JSON file (see README.md for an example).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "intern/common/error.h"
#include "intern/common/netaddr.h"

namespace palvenor::centralsim {

struct User {
  std::string username;
  std::string password;
  // A token that stays valid for this user from the start (and that a login
  // hands out), so agents can be set up with a known login. Empty: every
  // login draws a fresh random token.
  std::string token;
};

// A node the account knows before it first downloads its configuration; any
// field left empty is filled in at registration.
struct NodeSpec {
  std::string guid;
  std::string name;
  std::string node_id;
  std::string description;
  std::string secure_ip;
  std::string public_key;  // for nodes that never download (static peers)
  std::string endpoint;    // endpoint peers are told to use, in place of the one seen
  bool relay_host = false;
  bool network_gateway = false;
  bool cloak = false;
  bool access_control = false;
  bool offline = false;  // shown to the other nodes as not connected to the hub
  nlohmann::json acl = nlohmann::json::array();
};

struct Account {
  std::string account_id = "demo";
  std::vector<User> users;
  IPPrefix network;                  // tunnel addresses are handed out from here
  std::string dns_domain = "mesh";   // a node's PrivateDNS is "<name>.<domain>"
  std::string signal_hub = "hub";    // the hub's id on the signalling channel
  std::string portal_server;
  std::string config_server;         // handed to nodes when set (they ping it first)
  std::optional<int> sync_interval;
  std::string upgrade_version;
  std::string upgrade_build;
  nlohmann::json port_defs;          // passed through when set
  nlohmann::json servers = nlohmann::json::array();  // hub servers, passed through as given
  std::vector<NodeSpec> nodes;
};

// Reads an account from its JSON form; unknown keys are refused so that a
// typing error in a hand-written file does not pass silently.
Result<Account> ParseAccount(const nlohmann::json& doc);
Result<Account> LoadAccount(const std::string& path);
// One entry of the account's "Nodes" list.
Result<NodeSpec> ParseNodeSpec(const nlohmann::json& obj, std::string_view where = "node");

}  // namespace palvenor::centralsim
