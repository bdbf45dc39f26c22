// Camera passwords the user typed, kept in memory while the program runs so
// that the camera dialog can offer them again: keyed by the host text as the
// page passes it, valid for 8 hours (exactly 8 h still counts) on a
// monotonic clock, forgotten when the camera rejects them. Never written to
// disk or logged.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace palvenor::camera {

inline constexpr std::chrono::hours kCameraPasswordLifetime{8};

class CameraPasswordStore {
 public:
  using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;

  // now defaults to std::chrono::steady_clock::now.
  explicit CameraPasswordStore(MonotonicNow now = {});

  // The host's password while it is at most 8 hours old; an older entry is
  // removed. Empty text when there is none.
  std::string CameraPassword(std::string_view host);
  // Stores a non-empty password with the current time (restarting its 8
  // hours); an empty one removes the host's entry.
  void rememberCameraPassword(std::string_view host, std::string_view password);
  void ForgetCameraPassword(std::string_view host) { rememberCameraPassword(host, ""); }

 private:
  struct sessionSecret {
    std::string pass;
    std::chrono::steady_clock::time_point at;
  };
  MonotonicNow now_;
  std::mutex mu_;
  std::map<std::string, sessionSecret, std::less<>> secrets_;
};

// The program's one store.
CameraPasswordStore& GetCameraPasswords();

// Shorthands on the program's store, for the page methods and the camera
// launcher.
inline std::string CameraPassword(std::string_view host) { return GetCameraPasswords().CameraPassword(host); }
inline void rememberCameraPassword(std::string_view host, std::string_view password) {
  GetCameraPasswords().rememberCameraPassword(host, password);
}
inline void ForgetCameraPassword(std::string_view host) { GetCameraPasswords().ForgetCameraPassword(host); }

}  // namespace palvenor::camera
