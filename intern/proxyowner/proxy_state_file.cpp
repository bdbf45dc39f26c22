// Reading and writing proxy-state.json, and the proxy owner's state-file and
// status-view methods.
#include "intern/proxyowner/proxy_state_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "intern/proxyowner/proxy_owner.h"
#include "intern/atomic/atomic.h"
#include "intern/common/fdio.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"

namespace palvenor::proxyowner {
namespace {

// Makes the missing directories of dir with mode 0755.
Status MakeDirs(const std::filesystem::path& dir) {
  // Recursion climbs towards the root and stops at the first directory that exists, or at an empty
  // path, which is where the parents of a relative path end. For "a/b" with neither present, the
  // calls go "a/b", "a", "", and then "a" is made before "b".
  if (dir.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (auto st = MakeDirs(dir.parent_path()); !st) return st;
  // EEXIST counts as success because something else may create the directory between the check
  // above and this call.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Fail(PathError("mkdir", dir.string(), errno));
  return {};
}

}  // namespace

bool WriteProxyStateFile(const std::string& path, const connproxy::ProxyState& state,
                         const system::StatfsFunc& statfs, WriteMemo* written) {
  if (state.peers.empty()) return false;
  std::string data;
  try {
    // Names come from the server; one that is not UTF-8 cannot be encoded.
    data = connproxy::EncodeProxyState(state);
  } catch (const nlohmann::json::exception& e) {
    logging::Warnf(kProxyArea, "cannot marshal proxy state: {}", e.what());
    return false;
  }
  // The same ports as last time: a sync pass saves them each time.
  if (written != nullptr && written->Same(path, data)) return true;
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  Status space = MakeDirs(dir);
  // Asked only once the directory exists. One Status carries either failure, so both share the
  // warning below.
  if (space) space = system::CheckDiskSpace(dir.string(), system::kStateFileSpace, statfs);
  if (!space) {
    logging::Warnf(kProxyArea, "cannot save proxy state: {}", space.error());
    return false;
  }
  if (auto st = atomic::WriteFile(path, data, 0644); !st) {
    // After a failed write the memo can no longer vouch for the file. Forgetting it makes the next
    // save write again instead of being skipped as unchanged.
    if (written != nullptr) written->Forget();
    logging::Warnf(kProxyArea, "cannot write proxy state: {}", st.error());
    return false;
  }
  if (written != nullptr) written->Remember(path, data);
  logging::Tracef(kProxyArea, "saved proxy state: {} peers", state.peers.size());
  return true;
}

std::optional<connproxy::ProxyState> ReadProxyStateFile(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text) {
    // A missing file is the normal case before the first save, so only other errors are logged.
    if (!text.error().IsErrno(ENOENT)) logging::Warnf(kProxyArea, "cannot read proxy state: {}", text.error());
    return std::nullopt;
  }
  auto state = connproxy::DecodeProxyState(*text);
  if (!state) {
    logging::Warnf(kProxyArea, "corrupt proxy state file, ignoring: {}", state.error());
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing; the caller gets nullopt either
    // way.
    std::filesystem::remove(path, ec);
    return std::nullopt;
  }
  return std::move(*state);
}

void ProxyOwner::SaveProxyState() {
  std::lock_guard lock(mu_);
  saveProxyStateLocked();
}

// Expects mu_ to be held, as SaveProxyState does. Without a running proxy there are no ports to
// record and the file stays untouched.
void ProxyOwner::saveProxyStateLocked() {
  if (!running_) return;
  // The shared_ptr keeps this configuration alive for as long as the reference below is used.
  const std::shared_ptr<const models::Config> snap = configSnapshot();
  const models::Config& config = *snap;
  // A configuration without a Self entry counts as cloak off. restoreProxyState derives the flag
  // the same way, so both sides compare like with like.
  bool cloak = config.Wireguard.Self && config.Wireguard.Self->Cloak;
  connproxy::ProxyState state = running_->proxy->SaveState(config.NodeID, cloak);
  // The result is dropped because failures are already logged there; state_written_ lets repeated
  // saves of equal ports skip the disk.
  WriteProxyStateFile(paths::GetPaths().ProxyStateFile, state, deps_.statfs, &state_written_);
}

void ProxyOwner::restoreProxyState() {
  if (!running_) return;
  const std::string path = paths::GetPaths().ProxyStateFile;
  auto state = ReadProxyStateFile(path);
  if (!state) return;
  const std::shared_ptr<const models::Config> snap = configSnapshot();
  const models::Config& config = *snap;
  bool cloak = config.Wireguard.Self && config.Wireguard.Self->Cloak;
  // A negative result means the record was refused for this node or cloak setting. Zero is an
  // ordinary count and keeps the file.
  int n = running_->proxy->RestorePortHints(&*state, config.NodeID, cloak);
  if (n < 0) {
    // Another node's ports, or ports of the other cloak setting.
    std::error_code ec;
    std::filesystem::remove(path, ec);
    logging::Debugf(kProxyArea, "deleted stale proxy state file");
    return;
  }
  logging::Debugf(kProxyArea, "loaded {} port hints from proxy state", n);
}

// nullopt means no proxy is running, while an empty map means one runs without peers. Keys are
// ports as decimal text, so they sort as strings: "10000" comes before "9999".
std::optional<std::map<std::string, std::string>> ProxyOwner::getProxyEndpoints() {
  std::lock_guard lock(mu_);
  if (!running_) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [port, key] : running_->proxy->PeerEndpoints()) out[std::to_string(port)] = key;
  return out;
}

std::optional<std::map<std::string, bool>> ProxyOwner::getProxyCloaked() {
  std::lock_guard lock(mu_);
  if (!running_) return std::nullopt;
  std::map<std::string, bool> out;
  for (const auto& [port, cloaked] : running_->proxy->PeerCloaked()) out[std::to_string(port)] = cloaked;
  return out;
}

// Here a stopped proxy and one without peers both give an empty vector.
std::vector<connproxy::PeerStatus> ProxyOwner::getProxyPeerInfo() {
  std::lock_guard lock(mu_);
  if (!running_) return {};
  return running_->proxy->PeerInfoMap();
}

}  // namespace palvenor::proxyowner
