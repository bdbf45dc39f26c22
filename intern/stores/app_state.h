// The six short status texts that the command line and the desktop program
// show (internet, service, agent, tunnel, sync loop, platform). Each process
// keeps one record; the daemon's is the one clients see. Nothing is stored
// on disk.
#pragma once

#include <shared_mutex>
#include <string>

#include "intern/common/error.h"
#include "intern/stores/json_util.h"

namespace palvenor::stores {

struct AppState {
  std::string Internet = "Unknown";  // "Online", "Offline"
  std::string Service = "Unknown";   // "Running"
  std::string Agent = "Unknown";     // "Running", "Stopped", or a service action's result
  std::string Tunnel = "Unknown";    // "Starting", "Stopping", "Running", "Stopped"
  std::string Sync = "Unknown";      // "Scanning", "Waiting"
  std::string Platform = "linux";

  friend bool operator==(const AppState&, const AppState&) = default;
};

// JSON keys in lower case: "internet", "service", "agent", "tunnel", "sync",
// "platform".
Json ToJson(const AppState& s);
Status FromJson(const Json& j, AppState& s);

class AppStateManager {
 public:
  AppStateManager() = default;

  AppState GetState() const;
  std::string GetTunnel() const;
  void SetInternet(std::string v);
  void SetService(std::string v);
  void SetAgent(std::string v);
  void SetTunnel(std::string v);
  void SetSync(std::string v);

 private:
  mutable std::shared_mutex asMu;
  AppState instance;
};

}  // namespace palvenor::stores
