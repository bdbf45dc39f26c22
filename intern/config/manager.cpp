#include "intern/config/manager.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "intern/common/clock.h"
#include "intern/common/fdio.h"
#include "intern/atomic/atomic.h"
#include "intern/common/random.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/queries.h"
#include "intern/system/disk.h"
#include "intern/uuid/uuid.h"
#include "intern/wgkey/wgkey.h"
#include "pkg/endpoint/endpoint.h"

#ifndef PALVENOR_SERVER_URL
#define PALVENOR_SERVER_URL "https://api.palvenor.net"
#endif

namespace palvenor::config {

namespace {

constexpr std::string_view kArea = "daemon";
// The host name of the central service's API; the portal lives on the same
// name with "app" in place of "api".
constexpr std::string_view kAPIHost = "api.palvenor.net";

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes dir and its missing parents with mode 0755.
Status MkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", dir, ENOTDIR));
  }
  std::string parent = DirOf(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto st2 = MkdirAll(parent); !st2) return st2;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Fail(PathError("mkdir", dir, errno));
  return {};
}

// Moves a config.json that is not a JSON object at all (a truncated write,
// zeros after a power loss, a broken hand edit) to
// "config.json.corrupt-<UTC time>" with mode 0600, so that no later save
// overwrites it and its secrets stay readable by root only. Returns the new
// name.
Result<std::string> MoveAside(const std::string& path) {
  auto f = Time::FromUnix(Now().Unix(), 0, 0).Fields();
  const std::string base = fmt::format("{}.corrupt-{:04}{:02}{:02}T{:02}{:02}{:02}Z", path, f.year, f.month, f.day,
                                       f.hour, f.minute, f.second);
  for (int n = 0; n < 100; ++n) {
    std::string target = n == 0 ? base : fmt::format("{}.{}", base, n);
    // Never replaces an earlier copy.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) continue;
      return Fail(PathError("rename", path, errno));
    }
    if (::chmod(target.c_str(), 0600) != 0) return Fail(PathError("chmod", target, errno));
    if (auto st = atomic::SyncDir(DirOf(path)); !st) return Fail(st.error());
    return target;
  }
  return Fail(PathError("rename", path, EEXIST));
}

// Whether two records encode to the same text. operator== compares times
// as instants; the zone a time is shown in is written too, so it is compared
// on top.
bool SameZones(const std::optional<std::vector<models::Peer>>& a, const std::optional<std::vector<models::Peer>>& b) {
  if (!a || !b || a->size() != b->size()) return !a && !b;
  for (size_t i = 0; i < a->size(); ++i) {
    const models::Peer& p = (*a)[i];
    const models::Peer& q = (*b)[i];
    if (p.LastHandshakeHub.Offset() != q.LastHandshakeHub.Offset() || p.ConnectedHub.Offset() != q.ConnectedHub.Offset()) {
      return false;
    }
  }
  return true;
}

bool SameRecord(const models::Config& a, const models::Config& b) {
  return a == b && SameZones(a.Wireguard.Peers, b.Wireguard.Peers) &&
         SameZones(a.Wireguard.Servers, b.Wireguard.Servers);
}

}  // namespace

bool IsRootOnlyError(const Error& e) { return e.Is(kRootOnlyMessage); }

const std::string& DefaultServerURL() {
  static const std::string url = PALVENOR_SERVER_URL;
  return url;
}

std::string DefaultPortalURL() {
  std::string url = DefaultServerURL();
  if (url.find(kAPIHost) != std::string::npos) {
    auto pos = url.find("api");
    url.replace(pos, 3, "app");
  }
  return url;
}

models::Config NewConfig() {
  models::Config c;
  if (auto kp = wgkey::GenerateKeyPair()) {
    c.Wireguard.PrivateKey = kp->private_key.Base64();
    c.Wireguard.PublicKey = kp->public_key.Base64();
  } else {
    logging::Errorf(kArea, "cannot generate WireGuard key pair: {}", kp.error());
  }
  c.GUID = uuid::GetUUID();
  auto& rnd = GetRandom();
  c.Wireguard.SecureIP = fmt::format("169.254.{}.{}", rnd.Intn(254) + 1, rnd.Intn(254) + 1);
  c.ConfigServer = DefaultServerURL();
  c.PortalServer = DefaultPortalURL();
  c.AutoStart = true;
  c.LogLevel = "info";
  c.SyncInterval = 60;
  c.Wireguard.Interface = paths::WgInterface();
  c.Wireguard.Self = models::Self{};
  c.Routes.Routes = std::vector<models::Route>{};
  return c;
}

std::pair<std::string, bool> CheckConfigFile(std::string_view raw) {
  auto parsed = jsonfields::Parse(raw);
  if (!parsed || !parsed->is_object()) {
    std::string why = parsed ? fmt::format("json: cannot decode {} into a map", jsonfields::KindName(*parsed))
                             : parsed.error().text();
    fmt::print(stderr, "Unmarshalling error {}\n", why);
    return {std::string(raw), false};
  }
  auto it = parsed->find("LogLevel");
  if (it == parsed->end() || it->is_string()) return {std::string(raw), false};
  *it = "info";
  try {
    // A plain json object keeps its keys sorted.
    nlohmann::json sorted = nlohmann::json::parse(jsonfields::Dump(*parsed));
    return {sorted.dump(2, ' ', false, nlohmann::json::error_handler_t::replace), true};
  } catch (const std::exception&) {
    fmt::print(stderr, "Marshalling error {}\n", "cannot encode config");
    return {std::string(raw), false};
  }
}

int SanitizePeerEndpoints(std::vector<models::Peer>& peers) {
  int cleared = 0;
  for (auto& p : peers) {
    if (!p.Endpoint.empty() && endpoint::IsUndialable(p.Endpoint)) {
      p.Endpoint.clear();
      ++cleared;
    }
    if (!p.DiscoveredEndpoint.empty() && endpoint::IsUndialable(p.DiscoveredEndpoint)) {
      p.DiscoveredEndpoint.clear();
      ++cleared;
    }
  }
  return cleared;
}

// ---- ConfigManager ----

ConfigManager::ConfigManager(Role role, bool as_root, std::function<timespec()> file_clock)
    : role_(role),
      as_root_(as_root),
      file_clock_(std::move(file_clock)),
      snapshot_(std::make_shared<const models::Config>()) {
  if (!file_clock_) {
    file_clock_ = [] {
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME, &now);
      return now;
    };
  }
}

std::unique_ptr<ConfigManager> ConfigManager::Create(Options options) {
  bool root = options.as_root.value_or(::geteuid() == 0);
  std::unique_ptr<ConfigManager> m(new ConfigManager(options.role, root, std::move(options.file_clock)));
  std::unique_lock lock(m->mu_);
  m->InitializeLocked();
  lock.unlock();
  return m;
}

void ConfigManager::InitializeLocked() {
  if (role_ == Role::Daemon) {
    logging::Debugf(kArea, "Initializing ConfigManager instance");
  } else {
    logging::Debugf(kArea, "Initializing ConfigManager client instance");
  }
  instance_ = NewConfig();
  Touch();
  auto st = LoadLocked(false);
  if (!st) {
    if (role_ == Role::Daemon) {
      if (st.error().IsErrno(ENOENT) && as_root_) {
        // A corrupt file was moved aside: start from the defaults, logged out.
        logging::Debugf(kArea, "Creating new config file: {}", paths::GetPaths().ConfigFile);
        (void)SaveLocked(false);
      }
      // An existing file that cannot be read, or that holds a JSON object
      // with fields of the wrong type, is left untouched.
    } else {
      logging::Debugf(kArea, "Client config load failed (using defaults): {}", st.error());
    }
  }
  initialized_ = true;
  RefreshSnapshotLocked(true);
}

std::shared_ptr<const models::Config> ConfigManager::LiveRecordLocked(bool settled) const {
  // Under the manager's lock held for reading, another SyncInstanceCopy may publish
  // meanwhile: the pointer and its count are read together under the snapshot lock.
  const uint64_t now = Changes();
  std::shared_ptr<const models::Config> current;
  uint64_t current_at = kUnknown;
  {
    std::shared_lock snap(snap_mu_);
    current = snapshot_;
    current_at = snapshot_at_;
  }
  if (current_at == now) return current;
  const bool saved_known = saved_record_ && saved_at_.load(std::memory_order_relaxed) == now;
  if (saved_known && saved_record_ == current) return current;
  if (SameRecord(*current, instance_)) {
    if (settled && saved_record_ == current) saved_at_.store(now, std::memory_order_relaxed);
    return current;
  }
  if (saved_known) return saved_record_;
  if (saved_record_ && saved_record_ != current && SameRecord(*saved_record_, instance_)) {
    if (settled) saved_at_.store(now, std::memory_order_relaxed);
    return saved_record_;
  }
  return std::make_shared<const models::Config>(instance_);
}

void ConfigManager::PublishLocked(std::shared_ptr<const models::Config> record, uint64_t at) {
  {
    std::unique_lock snap(snap_mu_);
    snapshot_at_ = at;
    if (snapshot_ == record) return;
    snapshot_.swap(record);
  }
  // record now holds the previous snapshot; a reader may still hold it too.
  // Whoever lets it go last frees it, outside the snapshot lock.
}

bool ConfigManager::FileUnchangedLocked(const std::string& path) const {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == kConfigFileMode &&
         saved_.Unchanged(path, st);
}

std::shared_ptr<const models::Config> ConfigManager::Snapshot() const {
  std::shared_lock snap(snap_mu_);
  return snapshot_;
}

models::Config ConfigManager::GetConfigCopy() const { return *Snapshot(); }

models::Config ConfigManager::GetConfigCopyClient() const {
  std::shared_lock lock(mu_);
  return instance_;
}

void ConfigManager::SyncInstanceCopy() {
  std::shared_lock lock(mu_);
  RefreshSnapshotLocked(true);
}

Status ConfigManager::Load() {
  std::unique_lock lock(mu_);
  return LoadLocked(true);
}

Status ConfigManager::Save() {
  std::unique_lock lock(mu_);
  return SaveLocked(true);
}

Status ConfigManager::LoadWhileLocked() { return LoadLocked(false); }

Status ConfigManager::SaveWhileLocked() { return SaveLocked(false); }

Status ConfigManager::LoadLocked(bool settled) {
  const std::string path = paths::GetPaths().ConfigFile;
  // Taken before the file is looked at: a write after this moment gets a
  // change time the memo can tell from the one it keeps.
  const timespec clock = file_clock_();
  struct stat before {};
  const bool seen = ::stat(path.c_str(), &before) == 0;
  const bool private_file = seen && S_ISREG(before.st_mode) && (before.st_mode & 07777) == kConfigFileMode;
  // Provably the file whose bytes were last read, settled then: the live
  // record already holds what they decode to, and reading 1000 peers' worth
  // of text again would only find them the same.
  if (private_file && saved_.Current(path, before)) {
    RefreshSnapshotLocked(settled);
    return {};
  }
  file_reads_.fetch_add(1, std::memory_order_relaxed);
  auto raw = ReadWholeFile(path);
  if (!raw) {
    int err = raw.error().sys_errno();
    if ((err == EACCES || err == EPERM) && !as_root_) {
      return Fail(Error(std::string(kRootOnlyMessage), raw.error()).with_errno(err));
    }
    return Fail(raw.error());
  }
  // The very bytes this manager last read or wrote: the live record already
  // holds what they decode to, so decoding them again is skipped (a sync
  // pass reloads a file of many peers several times). Changes to the live
  // record not saved yet are kept.
  if (saved_.Holds(path, *raw)) {
    // Noted as read now, so that a file settled since its write is not
    // read again (a file of other rights is not noted: the next save
    // writes it with config.json's).
    if (private_file) saved_.RememberRead(path, *raw, before, clock);
    RefreshSnapshotLocked(settled);
    return {};
  }

  if (auto doc = jsonfields::Parse(*raw); role_ == Role::Daemon && as_root_ && (!doc || !doc->is_object())) {
    // The parser's message may quote the file, secrets included: not logged.
    auto moved = MoveAside(path);
    if (!moved) {
      logging::Errorf(kArea, "{} is corrupt (not a JSON object) and cannot be moved aside: {}", path, moved.error());
      return Fail("config.json is not a JSON object");
    }
    logging::Errorf(kArea, "{} is corrupt (not a JSON object); moved it to {}", path, *moved);
    if (!initialized_) {
      // The start goes on from a new record: say why the node is off the
      // mesh, where the log file will show it.
      logging::Errorf(kArea, "the node is logged out because its configuration was unreadable; the old file is {}",
                      *moved);
    }
    // A running daemon's record is the newest there is: written back at once,
    // so no other process finds the file missing and starts from defaults.
    if (initialized_) (void)SaveLocked(settled);
    // At start-up the file is gone now: the caller acts as for a missing file.
    return Fail(Error("config.json is corrupt, moved to " + *moved).with_errno(ENOENT));
  }

  // Other bytes: which record they encode from is not known any more; the
  // next save encodes and compares.
  saved_record_.reset();
  Touch();
  models::ResetLegacyACLCount();
  auto st = models::DecodeConfig(*raw, instance_);
  bool decoded_as_is = st.has_value();
  if (!st) {
    logging::Debugf(kArea, "Unmarshalling error, attempt migration: {}", st.error());
    auto [migrated, changed] = CheckConfigFile(*raw);
    // Count the older ACL forms of the final decoding only.
    models::ResetLegacyACLCount();
    auto st2 = models::DecodeConfig(changed ? migrated : *raw, instance_);
    if (!st2) logging::Debugf(kArea, "Unmarshalling error after migration: {}", st2.error());
    if (!changed) return st;
    (void)SaveLocked(settled);
  }

  if (!instance_.Routes.Routes) instance_.Routes.Routes = std::vector<models::Route>{};

  if (instance_.Wireguard.Peers) {
    int cleared = SanitizePeerEndpoints(*instance_.Wireguard.Peers);
    if (cleared > 0) {
      logging::Debugf(kArea, "cleared {} undialable peer endpoint(s) from the stored config", cleared);
    }
  }

  // Remembered before the upgrade below: a failed save forgets it again, so
  // the next load decodes (and upgrades) once more. A migrated file was
  // written anew and is remembered by that save. A file with other rights
  // than config.json's is not: the next save writes it with them.
  if (decoded_as_is && private_file) saved_.RememberRead(path, *raw, before, clock);
  RefreshSnapshotLocked(settled);

  if (int64_t legacy = models::TakeLegacyACLCount(); legacy > 0) {
    logging::Infof(kArea, "ACL legacy format detected on {} field(s); upgrading on-disk config", legacy);
    if (auto sv = SaveLocked(settled); !sv) logging::Warnf(kArea, "ACL upgrade Save failed: {}", sv.error());
  }
  return {};
}

Status ConfigManager::SaveLocked(bool settled) {
  const std::string path = paths::GetPaths().ConfigFile;
  // The record is the one config.json was last written from or read as, and
  // the file is still that file: nothing to encode or write. A sync pass
  // saves several times and an idle one changes nothing; when no change was
  // counted since the record was last found equal, not even the compare of
  // every peer is made.
  const uint64_t now = Changes();
  if (saved_record_ && FileUnchangedLocked(path)) {
    if (saved_at_.load(std::memory_order_relaxed) == now) {
      PublishLocked(saved_record_, settled ? now : kUnknown);
      return {};
    }
    if (SameRecord(*saved_record_, instance_)) {
      if (settled) saved_at_.store(now, std::memory_order_relaxed);
      PublishLocked(saved_record_, settled ? now : kUnknown);
      return {};
    }
  }
  const std::string dir = DirOf(path);
  if (auto st = MkdirAll(dir); !st) {
    logging::Errorf(kArea, "Cannot save config: cannot create {}: {}", dir, st.error());
    return st;
  }
  if (auto st = system::CheckDiskSpace(dir, system::kStateFileSpace); !st) {
    logging::Errorf(kArea, "Cannot save config: {}", st.error());
    return st;
  }
  std::string text;
  try {
    text = models::EncodeConfigFile(instance_);
  } catch (const std::exception&) {
    return Fail("cannot encode config");
  }
  // A save that would write what the file already holds leaves it alone
  // (a record changed and changed back, a file read anew); a file whose
  // rights are not config.json's is written again with them.
  if (saved_.Holds(path, text) && FileUnchangedLocked(path)) {
    saved_record_ = LiveRecordLocked(settled);
    saved_at_.store(settled ? now : kUnknown, std::memory_order_relaxed);
    PublishLocked(saved_record_, settled ? now : kUnknown);
    return {};
  }
  if (auto st = atomic::WriteFile(path, text, kConfigFileMode); !st) {
    saved_.Forget();
    saved_record_.reset();
    saved_at_.store(kUnknown, std::memory_order_relaxed);
    logging::Debugf(kArea, "conf.Save: {}", st.error());
    return st;
  }
  saved_.Remember(path, text);
  saved_record_ = LiveRecordLocked(settled);
  saved_at_.store(settled ? now : kUnknown, std::memory_order_relaxed);
  PublishLocked(saved_record_, settled ? now : kUnknown);
  return {};
}

std::optional<models::Peer> ConfigManager::GetPeer(std::string_view node_id) const {
  std::shared_lock lock(mu_);
  if (!instance_.Wireguard.Peers) return std::nullopt;
  for (const auto& p : *instance_.Wireguard.Peers) {
    if (p.NodeID == node_id) return p;
  }
  return std::nullopt;
}

Status ConfigManager::ReplacePeer(const models::Peer& peer) {
  std::unique_lock lock(mu_);
  auto& peers = instance_.Wireguard.Peers;
  if (!peers) peers.emplace();
  bool replaced = false;
  for (auto& p : *peers) {
    if (p.NodeID == peer.NodeID) {
      p = peer;
      replaced = true;
      break;
    }
  }
  if (!replaced) peers->push_back(peer);
  Touch();
  // A good save has refreshed the snapshot.
  if (auto st = SaveLocked(true); !st) return Fail(Wrap("failed to save config after replacing peer", st.error()));
  return {};
}

bool ConfigManager::IsLegacyFirewall() const {
  std::shared_lock lock(mu_);
  return instance_.LegacyFirewall && paths::IsKestrova();
}

bool ConfigManager::IsLegacyWireGuard() const {
  std::shared_lock lock(mu_);
  return instance_.LegacyWireGuard;
}

int64_t ConfigManager::TunnelMTU() const {
  std::shared_lock lock(mu_);
  return models::EffectiveTunnelMTU(instance_.Wireguard.MTU);
}

std::vector<services::Def> ConfigManager::ServicePortDefs() const {
  std::shared_lock lock(mu_);
  return services::Merge(services::BuiltinDefs(), instance_.PortDefs);
}

}  // namespace palvenor::config
