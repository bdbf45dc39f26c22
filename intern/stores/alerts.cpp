/*
 * Keeps the alert list in memory under Mu and mirrors it to a JSON file. AddAlert, PruneOld and
 * Clear change the list under the write lock, let it go, and then ask saver_ for a save, which
 * runs Save. Save turns the list into text under the read lock and writes the file after releasing
 * it, so list users don't wait for the disk. Load replaces the list from the file without dropping
 * expired alerts; they stay until the next AddAlert or PruneOld.
 */
#include "intern/stores/alerts.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <utility>

#include "intern/atomic/atomic.h"
#include "intern/common/clock.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/system/disk.h"
#include "intern/uuid/uuid.h"
#include "pkg/jsonfields/jsonfields.h"

namespace palvenor::stores {

// The encoder's field table; decoding stays with the reader below, whose
// error texts callers see.
static const jsonfields::Table<Alert>& JsonFields(const Alert*) {
  // The rows' order is the order of the keys in the file.
  static const jsonfields::FieldDesc<Alert> f[] = {
      jsonfields::Field<&Alert::ID, jsonfields::Omit::Empty>("_id"),
      jsonfields::Field<&Alert::Event>("Event"),
      jsonfields::Field<&Alert::Short>("Short"),
      jsonfields::Field<&Alert::Message>("Message"),
      jsonfields::Field<&Alert::SourceID>("SourceID"),
      jsonfields::Field<&Alert::SourceName>("SourceName"),
      jsonfields::Field<&Alert::RemoteID>("RemoteID"),
      jsonfields::Field<&Alert::RemoteName>("RemoteName"),
      jsonfields::Field<&Alert::Created>("Created"),
      jsonfields::Field<&Alert::CreatedAgo>("CreatedAgo"),
  };
  static const jsonfields::Table<Alert> t{"Alert", f};
  return t;
}

Json ToJson(const Alert& a) { return jsonfields::ToJson(a); }

// A null leaves the alert as the caller passed it and counts as success. There is no early return
// between fields, so the calls after a bad field still run.
Status FromJson(const Json& j, Alert& a) {
  JsonReader r("Alert");
  if (j.is_null()) return {};
  if (!j.is_object()) {
    r.Mismatch("", j);
    return r.status();
  }
  r.Text(j, "_id", a.ID);
  r.Int(j, "Event", a.Event);
  r.Text(j, "Short", a.Short);
  r.Text(j, "Message", a.Message);
  r.Text(j, "SourceID", a.SourceID);
  r.Text(j, "SourceName", a.SourceName);
  r.Text(j, "RemoteID", a.RemoteID);
  r.Text(j, "RemoteName", a.RemoteName);
  r.TimeAt(j, "Created", a.Created);
  r.Text(j, "CreatedAgo", a.CreatedAgo);
  return r.status();
}

Alert NewAlert() {
  Alert a;
  a.ID = uuid::NewV4();
  a.Created = Now();
  return a;
}

// saver_ is the last member, so it is destroyed first, while the path, list and locks its callback
// uses still exist.
AlertStatus::AlertStatus(std::string path) : path_(std::move(path)), saver_([this] { Save(); }) {}

std::vector<Alert> AlertStatus::Copy() const {
  std::shared_lock lk(Mu);
  return Alerts;
}

// The caller holds Mu for writing. With now at 20:00:00 the cutoff is 08:00:00: an alert from
// 08:00:00 goes, one from 08:00:01 stays. The whole list is checked because Created comes from the
// caller and need not rise along the list.
void AlertStatus::DropExpired(std::vector<Alert>& list, Time now) {
  const Time cutoff = now.Add(-kAlertMaxAge);
  std::erase_if(list, [&](const Alert& a) { return !a.Created.After(cutoff); });
}

void AlertStatus::AddAlert(Alert a) {
  {
    std::unique_lock lk(Mu);
    Alerts.push_back(std::move(a));
    DropExpired(Alerts, Now());
    // With 1025 entries this erases just the first. The size check matters: on a shorter list,
    // end() - kMaxAlerts would point before the beginning.
    if (Alerts.size() > kMaxAlerts) Alerts.erase(Alerts.begin(), Alerts.end() - kMaxAlerts);
  }
  saver_.Request();
}

void AlertStatus::PruneOld() {
  bool dropped = false;
  {
    std::unique_lock lk(Mu);
    size_t before = Alerts.size();
    DropExpired(Alerts, Now());
    dropped = Alerts.size() != before;
  }
  if (dropped) saver_.Request();
}

void AlertStatus::Clear() {
  {
    std::unique_lock lk(Mu);
    Alerts.clear();
  }
  saver_.Request();
}

void AlertStatus::Flush() { saver_.Flush(); }

void AlertStatus::Save() {
  // Held from the snapshot through the write, so an older snapshot can't overwrite a newer one.
  // The order is save_mu_ first, then Mu.
  std::lock_guard save_lk(save_mu_);
  auto dir = std::filesystem::path(path_).parent_path().string();
  if (auto st = system::CheckDiskSpace(dir, system::kStateFileSpace); !st) {
    logging::Errorf("daemon", "Cannot save alerts: {}", st.error());
    return;
  }
  std::string data;
  {
    std::shared_lock lk(Mu);
    Json list = Json::array();
    for (const auto& a : Alerts) list.push_back(ToJson(a));
    Json doc = Json::object();
    doc["Alerts"] = std::move(list);
    data = DumpJson(doc, 2);
  }
  data.push_back('\n');
  if (auto st = atomic::WriteFile(path_, data, 0644); !st) {
    logging::Errorf("daemon", "Failed to write alerts file: {}", st.error());
  }
}

void AlertStatus::Load() {
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec)) {
    {
      std::unique_lock lk(Mu);
      Alerts.clear();
    }
    // The write lock had to end above: Save takes Mu for reading, and one thread can't lock a
    // std::shared_mutex twice.
    Save();
    return;
  }
  auto text = ReadWholeFile(path_);
  if (!text) {
    logging::Errorf("daemon", "Failed to read alerts file: {}", text.error());
    return;
  }
  auto doc = ParseJson(*text);
  // Unparsable text leaves both the list and the file as they are; the next successful save
  // replaces the file.
  if (!doc) {
    logging::Errorf("daemon", "Failed to decode alerts file: {}", doc.error());
    return;
  }
  std::unique_lock lk(Mu);
  auto it = doc->is_object() ? doc->find("Alerts") : doc->end();
  if (it == doc->end() || it->is_null()) return;
  if (!it->is_array()) {
    logging::Errorf("daemon", "Failed to decode alerts file: json: cannot decode {} into AlertStatus.Alerts",
                    it->type_name());
    return;
  }
  std::vector<Alert> fresh;
  Status first;
  for (const auto& e : *it) {
    Alert a;
    auto st = FromJson(e, a);
    // Only the first error is kept for the log. The entry is added even so, with the fields that
    // could be read, so one bad entry doesn't cost the others.
    if (!st && first) first = st;
    fresh.push_back(std::move(a));
  }
  Alerts = std::move(fresh);
  if (!first) logging::Errorf("daemon", "Failed to decode alerts file: {}", first.error());
}


}  // namespace palvenor::stores
