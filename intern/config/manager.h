// The configuration manager: one live configuration record, a shared
// read-only snapshot of it for lock-free readers, and config.json.
//
// A manager is made by Create in one of two roles: the daemon role writes a
// missing file from defaults when the process runs as root, the client role
// never writes. The agent owns its daemon manager and hands it to whoever
// needs it; the command line and the desktop program each make their own
// client manager and hand it down likewise.
//
// Locks: each manager has its own two, Mutex() for the live record and the
// file and one for the snapshot. Lock order: Mutex() before the snapshot
// lock, never the reverse.
//
// The snapshot is an immutable record shared by every reader that holds it
// (Snapshot); a later change publishes a new one and leaves the readers'
// records as they were. A save or refresh of a record that did not change
// since the last snapshot makes no copy, and a save of a record equal to the
// one config.json was last written from (or read as) neither encodes nor
// writes while the file is still that very file with mode 0600.
//
// Whether the record changed is first asked of a change counter: every
// handing out of the live record for writing (Instance() on a non-const
// manager) and every load of new bytes counts as a change. A save, load or
// refresh that takes the lock itself ends the holder's use of any reference
// it had, so what it found equal then stays equal until the next count: the
// next save or refresh with no count in between neither compares nor
// encodes. A save within a held lock (SaveWhileLocked) compares as before,
// since its caller may still change the record through the reference it
// holds.
// A change of a setting by other code:
//
//   std::unique_lock lock(mgr.Mutex());
//   mgr.LoadWhileLocked();
//   mgr.Instance().AutoStart = false;
//   mgr.SaveWhileLocked();
//
// No method that takes the manager's lock itself may be called while
// holding it.
//
// config.json holds the WireGuard private key, the account token and webhook
// keys, so it is written with mode 0600. A process without root therefore
// cannot read it; its load fails with an error for which IsRootOnlyError is
// true, and such callers ask the daemon over the local RPC instead.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "intern/common/error.h"
#include "intern/common/write_memo.h"
#include "intern/models/config.h"
#include "pkg/services/services.h"

namespace palvenor::config {

// Mode of config.json: it holds secrets.
inline constexpr unsigned kConfigFileMode = 0600;

// Message of the error a process without root gets when config.json cannot
// be read for lack of rights.
inline constexpr std::string_view kRootOnlyMessage = "configuration is readable by root only";
bool IsRootOnlyError(const Error& e);

// The central service's address (a build setting) and the portal address
// derived from it.
const std::string& DefaultServerURL();
std::string DefaultPortalURL();

// A new default configuration: a new WireGuard key pair, the machine
// identity as GUID, a SecureIP 169.254.x.y (x, y drawn from 1..254), the
// default servers, AutoStart on, LogLevel "info", SyncInterval 60, the
// interface name, an empty Self and an empty route list.
models::Config NewConfig();

// Migration of an older config.json whose "LogLevel" is not a text: returns
// the text with LogLevel "info" (keys re-encoded in alphabetical order,
// indented by two blanks) and true, or raw and false when nothing changed or
// raw is not a JSON object.
std::pair<std::string, bool> CheckConfigFile(std::string_view raw);

// Clears every peer's Endpoint and DiscoveredEndpoint that cannot be dialled
// from another network (endpoint::IsUndialable); returns how many values it
// cleared.
int SanitizePeerEndpoints(std::vector<models::Peer>& peers);

class ConfigManager {
 public:
  enum class Role { Daemon, Client };
  struct Options {
    Role role = Role::Daemon;
    // Whether the process may create config.json; the effective user id
    // decides when unset.
    std::optional<bool> as_root;
    // The real time that config.json's change time is held against when a
    // load decides whether the file can have changed unseen (see
    // LoadWhileLocked); CLOCK_REALTIME when unset.
    std::function<timespec()> file_clock;
  };

  // A manager initialised as its role says: it reads config.json, and in
  // the daemon role as root writes it from defaults when it is missing.
  static std::unique_ptr<ConfigManager> Create(Options options);

  ConfigManager(const ConfigManager&) = delete;
  ConfigManager& operator=(const ConfigManager&) = delete;

  // ---- reading ----

  // The snapshot itself, shared and never changed (takes the snapshot lock for
  // reading). May lag behind the live record until the next load, save or
  // SyncInstanceCopy; a reader may keep it as long as it likes.
  std::shared_ptr<const models::Config> Snapshot() const;
  // A copy of the snapshot.
  models::Config GetConfigCopy() const;
  // A copy of the live record (takes Mutex() for reading).
  models::Config GetConfigCopyClient() const;
  // Makes the snapshot show the live record (a copy only when they differ).
  void SyncInstanceCopy();
  // The live record itself; the caller holds Mutex() while using it. The
  // writable form counts as a change (see above).
  models::Config& Instance() {
    Touch();
    return instance_;
  }
  const models::Config& Instance() const { return instance_; }

  // ---- file ----

  // LoadWhileLocked / SaveWhileLocked under Mutex() held for writing.
  Status Load();
  Status Save();
  // Reads config.json into the live record, with the migrations of older
  // forms; the caller holds Mutex() for writing. A missing file gives an
  // error whose errno is ENOENT; a file that cannot be decoded leaves the
  // record with whatever decoded. In a daemon running as root, a file that
  // is not a JSON object at all is logged as an error and moved to
  // "config.json.corrupt-<UTC time>" (mode 0600) and the error's errno is
  // ENOENT: the initializer starts from the defaults (logged out), a later
  // load writes the record as it was back at once. When the file holds
  // the bytes this manager last read or wrote (same length and 64-bit
  // fingerprint; the text itself is not kept), nothing is decoded:
  // the live record stays as it is (with any change not saved yet) and the
  // snapshot is refreshed from it; any other content is read as above.
  // The file is not even read while it is provably the one whose bytes
  // were last read: same device, inode, size, modification and change time
  // (to the nanosecond), mode 0600, and a change time that was older than
  // the clock at that read by more than the file system's time granularity
  // (so that a write in the same tick cannot have kept them all). A file
  // just written, or read within that tick of its last change, is read
  // once more.
  Status LoadWhileLocked();
  // Writes the live record to config.json (atomically, mode 0600, after the
  // free-space check) and refreshes the snapshot; the caller holds
  // Mutex() for writing. Nothing is encoded or written when the record
  // equals the one config.json was last written from or read as and the file
  // is still that file (same device, inode, size and modification time) with
  // mode 0600; a record that encodes to what the file holds is not written
  // either.
  Status SaveWhileLocked();
  // The record config.json was last written from or read as, or null when
  // that is not known; the caller holds Mutex().
  std::shared_ptr<const models::Config> SavedRecordWhileLocked() const { return saved_record_; }

  // ---- single peers (each takes Mutex()) ----

  // A copy of the first peer with this node id.
  std::optional<models::Peer> GetPeer(std::string_view node_id) const;
  // Replaces the first peer with the same node id whole, or appends it, and
  // saves; "failed to save config after replacing peer: <cause>".
  Status ReplacePeer(const models::Peer& peer);

  // ---- settings (each takes Mutex() for reading) ----

  // LegacyFirewall is set and this is the Kestrova build.
  bool IsLegacyFirewall() const;
  bool IsLegacyWireGuard() const;
  // Wireguard.MTU when in 1280..1420, else 1280.
  int64_t TunnelMTU() const;
  // The built-in service ports merged with the configuration's PortDefs.
  std::vector<services::Def> ServicePortDefs() const;

  Role role() const { return role_; }
  // How many times config.json was read since the manager was made.
  uint64_t FileReads() const { return file_reads_.load(std::memory_order_relaxed); }

  // The lock that guards this manager's live record and config.json.
  std::shared_mutex& Mutex() const { return mu_; }

 private:
  ConfigManager(Role role, bool as_root, std::function<timespec()> file_clock);
  void InitializeLocked();
  // The live record may have changed: what earlier compares found equal to
  // it is not known to be equal any more.
  void Touch() { changes_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t Changes() const { return changes_.load(std::memory_order_relaxed); }
  // Load and save: settled is true when the caller took the lock for this
  // call alone (no reference to the live record is in use), so that what
  // the call finds equal may be remembered against the change counter.
  Status LoadLocked(bool settled);
  Status SaveLocked(bool settled);
  // A shared record equal to the live one: the snapshot or the saved record
  // when either is equal, else a new copy. The caller holds Mutex().
  std::shared_ptr<const models::Config> LiveRecordLocked(bool settled) const;
  // Makes record (equal to the live one) the snapshot; at: the change count
  // until which it stays equal, or kUnknown.
  void PublishLocked(std::shared_ptr<const models::Config> record, uint64_t at);
  void RefreshSnapshotLocked(bool settled) {
    const uint64_t at = settled ? Changes() : kUnknown;
    PublishLocked(LiveRecordLocked(settled), at);
  }
  // config.json is still the file last read or written, with mode 0600.
  bool FileUnchangedLocked(const std::string& path) const;

  Role role_;
  bool as_root_;
  std::function<timespec()> file_clock_;
  std::atomic<uint64_t> file_reads_{0};
  // Guards the live record, the file and what was last read or written.
  mutable std::shared_mutex mu_;
  // Guards the snapshot pointer.
  mutable std::shared_mutex snap_mu_;
  models::Config instance_;  // guarded by Mutex()
  // The pointer is guarded by the snapshot lock (and changed only with Mutex()
  // held as well); the record it points to never changes.
  std::shared_ptr<const models::Config> snapshot_;
  WriteMemo saved_;  // config.json's fingerprint as last read or written; guarded by Mutex()
  // The record whose encoding is the text saved_ holds, or null when that is
  // not known (after a read of new bytes, a failed write); guarded by
  // Mutex().
  std::shared_ptr<const models::Config> saved_record_;
  bool initialized_ = false;      // the initializer has run; guarded by Mutex()

  // The change counter, and the counts at which the snapshot and the saved
  // record were last known equal to the live record (kUnknown: not known).
  static constexpr uint64_t kUnknown = 0;
  std::atomic<uint64_t> changes_{1};
  uint64_t snapshot_at_ = kUnknown;  // guarded by the snapshot lock, with snapshot_
  mutable std::atomic<uint64_t> saved_at_{kUnknown};
};

}  // namespace palvenor::config
