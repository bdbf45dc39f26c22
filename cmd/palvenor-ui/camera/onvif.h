// The RTSP streams of a camera on a peer, found through its ONVIF device
// and media services: probe the device service on a fixed list of ports,
// measure the camera's clock offset, log in with a WS-Security
// UsernameToken password digest, read the media profiles and ask for an
// RTSP address for each. The host of every address the camera reports is
// replaced by the host the page asked for, since a camera reports its own
// LAN address. Nothing is kept between calls; the password is used only to
// compute digests.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "intern/common/error.h"
#include "intern/common/time.h"

namespace palvenor::camera {

// One usable stream.
struct ONVIFStream {
  std::string Name;   // the profile's name
  std::string Token;  // the profile's token
  int Port = 0;       // RTSP port, 554 when the camera's address names none
  std::string Path;   // path and query on the camera, a valid stream path
  int Width = 0;
  int Height = 0;

  friend bool operator==(const ONVIFStream&, const ONVIFStream&) = default;
};

nlohmann::ordered_json ToJson(const ONVIFStream& s);

struct ONVIFOptions {
  // The device service's ports; the first that answers in this order wins.
  std::vector<int> ports = {80, 8080, 2020, 8000, 8899, 888};
  // Bound of every HTTP exchange (connect, send, answer and body).
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);
  size_t probe_max_body = 64 * 1024;
  size_t call_max_body = 256 * 1024;
};

// The streams of the camera at host, in the order of its profiles; never
// empty on success. Failures are the texts the page shows.
Result<std::vector<ONVIFStream>> ONVIFStreams(std::string_view host, std::string_view user,
                                              std::string_view password, const ONVIFOptions& options = {});

// ---- steps, exposed for tests ----

// "http://%s:%d/onvif/device_service".
std::string DeviceServiceAddress(std::string_view host, int port);

// The WS-Security header for user and password at now plus skew, with the
// given 16-byte nonce.
std::string onvifToken(std::string_view user, std::string_view password, Duration skew);
std::string onvifTokenWith(std::string_view user, std::string_view password, Time created,
                           std::string_view nonce);

// "&", "'", "<", ">" and '"' as "&amp;", "&#39;", "&lt;", "&gt;", "&#34;".
std::string XMLEscape(std::string_view text);

// The Base64 of SHA-1 over nonce, created and password.
std::string PasswordDigest(std::string_view nonce, std::string_view created, std::string_view password);

// year-month-dayThh:mm:ss.mmmZ in UTC.
std::string CreatedText(Time t);

}  // namespace palvenor::camera
