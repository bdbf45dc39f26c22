// The recent peer online/offline alerts: one process-wide list, oldest
// first, limited to the last 12 hours and to 1024 entries, kept in
// alerts.json so that clients can list them and they survive a restart.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "intern/common/error.h"
#include "intern/common/time.h"
#include "intern/stores/json_util.h"
#include "intern/stores/saver.h"

namespace palvenor::stores {

inline constexpr int kAlertConnected = 1;
inline constexpr int kAlertDisconnected = 2;

struct Alert {
  std::string ID;  // "_id", left out when empty; a random v4 UUID
  int Event = 0;   // 1 connected, 2 disconnected
  std::string Short;
  std::string Message;
  std::string SourceID;
  std::string SourceName;
  std::string RemoteID;
  std::string RemoteName;
  Time Created;
  std::string CreatedAgo;  // filled only when handed to a client

  friend bool operator==(const Alert&, const Alert&) = default;
};

Json ToJson(const Alert& a);
Status FromJson(const Json& j, Alert& a);

inline constexpr size_t kMaxAlerts = 1024;
inline constexpr Duration kAlertMaxAge = std::chrono::hours(12);

// A new alert with a fresh ID and Created = now; every other field empty.
Alert NewAlert();

class AlertStatus {
 public:
  // A store on this file; nothing is read until Load.
  explicit AlertStatus(std::string path);

  // Readers outside the store take Mu for reading while they copy Alerts.
  mutable std::shared_mutex Mu;
  std::vector<Alert> Alerts;

  // A copy of the list under the read lock.
  std::vector<Alert> Copy() const;

  // Appends, drops expired alerts and the oldest beyond 1024, then saves in
  // the background.
  void AddAlert(Alert a);
  // Drops expired alerts; saves (in the background) only when one went.
  void PruneOld();
  // Empties the list and saves in the background.
  void Clear();
  // Writes alerts.json now, on the caller's task. Failures are logged.
  void Save();
  // Waits until the background saves asked for so far are written.
  void Flush();

  // Creation: writes an empty file when none exists, else decodes it.
  void Load();

  const std::string& path() const { return path_; }

 private:
  static void DropExpired(std::vector<Alert>& list, Time now);

  std::string path_;
  std::mutex save_mu_;  // one file write at a time, in order
  Saver saver_;
};

}  // namespace palvenor::stores
