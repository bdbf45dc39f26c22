/*
 * Keeps a list of virtual devices in memory and mirrors it in one JSON file. The store's changing
 * methods take the exclusive lock, edit the list and hand over to SaveWhileLocked, which writes
 * the whole list anew. Loading goes the other way: the text is decoded into a fresh config, which
 * replaces the list only when all of it was good. Encoding follows a field table and decoding
 * follows FromJson, so a new field has to be added to both. OpenDevicesManager sets the order at
 * start: migrate, construct, load.
 */
#include "intern/stores/vdevices.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <utility>

#include "intern/atomic/atomic.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/system/disk.h"
#include "pkg/jsonfields/jsonfields.h"

namespace palvenor::stores {

// The encoder's field table; decoding stays with the reader below, whose
// error texts callers see.
static const jsonfields::Table<VirtualDevice>& JsonFields(const VirtualDevice*) {
  // Keys come out in the order of this array; the exact text in MinimalDeviceFileForm depends on
  // it.
  static const jsonfields::FieldDesc<VirtualDevice> f[] = {
      jsonfields::Field<&VirtualDevice::SecureIP>("SecureIP"),
      jsonfields::Field<&VirtualDevice::Name>("Name"),
      jsonfields::Field<&VirtualDevice::Description, jsonfields::Omit::Empty>("Description"),
      jsonfields::Field<&VirtualDevice::TargetIP>("TargetIP"),
      jsonfields::Field<&VirtualDevice::MAC, jsonfields::Omit::Empty>("MAC"),
      jsonfields::Field<&VirtualDevice::Vendor, jsonfields::Omit::Empty>("Vendor"),
      jsonfields::Field<&VirtualDevice::Ports, jsonfields::Omit::Empty>("Ports"),
      jsonfields::Field<&VirtualDevice::DefaultPort, jsonfields::Omit::Empty>("DefaultPort"),
      jsonfields::Field<&VirtualDevice::DefaultService, jsonfields::Omit::Empty>("DefaultService"),
      jsonfields::Field<&VirtualDevice::Enabled, jsonfields::Omit::Empty>("Enabled"),
      jsonfields::Field<&VirtualDevice::CreatedAt>("CreatedAt"),
  };
  static const jsonfields::Table<VirtualDevice> t{"VirtualDevice", f};
  return t;
}

Json ToJson(const VirtualDevice& d) { return jsonfields::ToJson(d); }

// A null leaves d untouched and counts as success. The reader gathers errors across the calls
// below and is asked once at the end, so d may be partly filled after a failure; DecodeDevices
// drops it then.
Status FromJson(const Json& j, VirtualDevice& d) {
  JsonReader r("VirtualDevice");
  if (j.is_null()) return {};
  if (!j.is_object()) {
    r.Mismatch("", j);
    return r.status();
  }
  r.Text(j, "SecureIP", d.SecureIP);
  r.Text(j, "Name", d.Name);
  r.Text(j, "Description", d.Description);
  r.Text(j, "TargetIP", d.TargetIP);
  r.Text(j, "MAC", d.MAC);
  r.Text(j, "Vendor", d.Vendor);
  r.Text(j, "Ports", d.Ports);
  r.Text(j, "DefaultPort", d.DefaultPort);
  r.Text(j, "DefaultService", d.DefaultService);
  r.Bool(j, "Enabled", d.Enabled);
  r.TimeAt(j, "CreatedAt", d.CreatedAt);
  return r.status();
}

namespace {

// One bad entry fails the whole text. A null document, a missing VirtualDevices key and a null
// list all give an empty config, and other keys are ignored.
Result<DevicesConfig> DecodeDevices(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return Fail(doc.error());
  DevicesConfig out;
  if (doc->is_null()) return out;
  if (!doc->is_object()) return Failf("json: cannot decode {} into DevicesConfig", doc->type_name());
  auto it = doc->find("VirtualDevices");
  if (it == doc->end() || it->is_null()) return out;
  if (!it->is_array()) return Failf("json: cannot decode {} into DevicesConfig.VirtualDevices", it->type_name());
  for (const auto& e : *it) {
    VirtualDevice d;
    // A null entry passes FromJson and is kept as a device with default fields.
    if (auto st = FromJson(e, d); !st) return Fail(st.error());
    out.VirtualDevices.push_back(std::move(d));
  }
  return out;
}

}  // namespace

DevicesManager::DevicesManager(std::string file_path) : filePath_(std::move(file_path)) {}

// The copy is made under the shared lock, so the caller can walk it with no lock held and later
// changes do not show in it.
std::vector<VirtualDevice> DevicesManager::GetDevices() const {
  std::shared_lock lk(mu_);
  return instance_.VirtualDevices;
}

Status DevicesManager::AddDevice(const VirtualDevice& d) {
  std::unique_lock lk(mu_);
  auto& list = instance_.VirtualDevices;
  auto it = std::find_if(list.begin(), list.end(), [&](const VirtualDevice& x) { return x.SecureIP == d.SecureIP; });
  if (it != list.end()) {
    *it = d;
  } else {
    list.push_back(d);
  }
  return SaveWhileLocked();
}

Status DevicesManager::UpdateDevice(const VirtualDevice& d) {
  std::unique_lock lk(mu_);
  auto& list = instance_.VirtualDevices;
  auto it = std::find_if(list.begin(), list.end(), [&](const VirtualDevice& x) { return x.SecureIP == d.SecureIP; });
  if (it == list.end()) return {};
  *it = d;
  return SaveWhileLocked();
}

Status DevicesManager::RemoveDevice(const std::string& secure_ip) {
  std::unique_lock lk(mu_);
  auto& list = instance_.VirtualDevices;
  auto it = std::find_if(list.begin(), list.end(), [&](const VirtualDevice& x) { return x.SecureIP == secure_ip; });
  if (it == list.end()) return {};
  list.erase(it);
  return SaveWhileLocked();
}

// Replaces the list whole, without looking for repeated SecureIP values; the lookups by key act on
// the first match.
Status DevicesManager::SetDevices(std::vector<VirtualDevice> list) {
  std::unique_lock lk(mu_);
  instance_.VirtualDevices = std::move(list);
  return SaveWhileLocked();
}

// fn runs under the exclusive lock, so it must not call this store's locking methods: mu_ is not
// recursive. It edits the live list, so edits made before answering false stay in memory unsaved.
Status DevicesManager::ModifyDevices(const std::function<bool(std::vector<VirtualDevice>&)>& fn) {
  std::unique_lock lk(mu_);
  if (!fn(instance_.VirtualDevices)) return {};
  return SaveWhileLocked();
}

Status DevicesManager::Load() {
  std::unique_lock lk(mu_);
  return LoadWhileLocked();
}

// The flag does not go back to false, so true together with an error means that the list is older
// than the last, failed read.
std::pair<bool, std::optional<Error>> DevicesManager::LoadState() const {
  std::shared_lock lk(mu_);
  return {loadedOK_, loadErr_};
}

// The caller holds mu_ exclusively. Both failing exits record the error and leave the list and
// loadedOK_ as they were.
Status DevicesManager::LoadWhileLocked() {
  auto text = ReadWholeFile(filePath_);
  if (!text) {
    loadErr_ = text.error();
    return Fail(text.error());
  }
  auto cfg = DecodeDevices(*text);
  if (!cfg) {
    loadErr_ = cfg.error();
    return Fail(cfg.error());
  }
  instance_ = std::move(*cfg);
  loadedOK_ = true;
  loadErr_.reset();
  return {};
}

// The caller holds mu_ exclusively, since this also writes the load state. The directory is made
// before the space check because statfs fails on a missing path.
Status DevicesManager::SaveWhileLocked() {
  auto dir = std::filesystem::path(filePath_).parent_path();
  std::error_code ec;
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    // The umask can cut the mode of a new directory, so it is set outright. For
    // sub/dir/vdevices.json this touches sub/dir but not sub.
    if (!ec) ::chmod(dir.c_str(), 0755);
  }
  if (auto st = system::CheckDiskSpace(dir.string(), system::kStateFileSpace); !st) {
    logging::Errorf("daemon", "Cannot save vdevices.json: {}", st.error());
    return st;
  }
  Json list = Json::array();
  for (const auto& d : instance_.VirtualDevices) list.push_back(ToJson(d));
  Json doc = Json::object();
  doc["VirtualDevices"] = std::move(list);
  if (auto st = atomic::WriteFile(filePath_, DumpJson(doc, 2), 0644); !st) return st;
  // After a good write the file matches memory, so the store counts as loaded and an earlier load
  // error no longer applies.
  loadedOK_ = true;
  loadErr_.reset();
  return {};
}

// Acts only when the old file exists and the new one does not, which makes repeated calls
// harmless. Failures are logged and not returned.
void MigrateDevicesFile(const std::string& old_path, const std::string& new_path) {
  std::error_code ec;
  if (!std::filesystem::exists(old_path, ec) || std::filesystem::exists(new_path, ec)) return;
  const std::string old_name = std::filesystem::path(old_path).filename().string();
  const std::string new_name = std::filesystem::path(new_path).filename().string();
  if (::rename(old_path.c_str(), new_path.c_str()) != 0) {
    logging::Warnf("daemon", "Failed to migrate {} -> {}: {}", old_name, new_name, ErrnoError(errno));
    return;
  }
  // A rename is sure to survive a power loss only once the directory is synced. The file has
  // already moved if this fails, hence the different warning.
  if (auto st = atomic::SyncDir(std::filesystem::path(new_path).parent_path().string()); !st) {
    logging::Warnf("daemon", "Migrated {} -> {}, but the directory was not synced: {}", old_name, new_name, st.error());
    return;
  }
  logging::Infof("daemon", "Migrated {} -> {}", old_name, new_name);
}

std::unique_ptr<DevicesManager> OpenDevicesManager(const std::string& old_path, const std::string& path) {
  logging::Debugf("daemon", "Initializing DevicesManager: {}", path);
  // This has to come before Load, or a node that has only the older file would start with an empty
  // list.
  MigrateDevicesFile(old_path, path);
  auto m = std::make_unique<DevicesManager>(path);
  // Any load error ends up here, bad JSON included. The store is still returned, empty, and
  // LoadState tells the caller what happened.
  if (auto st = m->Load(); !st) logging::Debugf("daemon", "No vdevices.json found, starting fresh: {}", st.error());
  return m;
}

}  // namespace palvenor::stores
