/*
 * Keeps camera passwords in a locked map without any expiry timer: an entry past its lifetime
 * stays in memory until a call for the same host removes or replaces it.
 */
#include "cmd/palvenor-ui/camera/password_store.h"

#include <openssl/crypto.h>

namespace palvenor::camera {
namespace {

// Overwrites a password's bytes before its memory is given back.
void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace

// An empty function would throw when called, so it is replaced by the steady clock here.
CameraPasswordStore::CameraPasswordStore(MonotonicNow now)
    : now_(now ? std::move(now) : MonotonicNow([] { return std::chrono::steady_clock::now(); })) {}

std::string CameraPasswordStore::CameraPassword(std::string_view host) {
  std::lock_guard lock(mu_);
  auto it = secrets_.find(host);
  if (it == secrets_.end()) return "";
  if (now_() - it->second.at > kCameraPasswordLifetime) {
    Wipe(it->second.pass);
    secrets_.erase(it);
    return "";
  }
  return it->second.pass;
}

void CameraPasswordStore::rememberCameraPassword(std::string_view host, std::string_view password) {
  std::lock_guard lock(mu_);
  auto it = secrets_.find(host);
  if (password.empty()) {
    if (it != secrets_.end()) {
      Wipe(it->second.pass);
      secrets_.erase(it);
    }
    return;
  }
  if (it == secrets_.end()) it = secrets_.emplace(std::string(host), sessionSecret{}).first;
  // Wiped before the assignment, which may reuse or free the old buffer; in a new entry pass is
  // empty and nothing happens.
  Wipe(it->second.pass);
  it->second.pass = std::string(password);
  it->second.at = now_();
}

CameraPasswordStore& GetCameraPasswords() {
  static CameraPasswordStore store;
  return store;
}

}  // namespace palvenor::camera
