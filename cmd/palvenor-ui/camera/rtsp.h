// The RTSP check: one DESCRIBE to a camera stream (RTSP 1.0), answering a
// Basic or Digest challenge once, turned into one short sentence the page
// shows. No media is streamed. The answer reader is bounded: header lines
// and their number are capped and one deadline covers the whole check.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "intern/common/error.h"

namespace palvenor::camera {

struct RTSPOptions {
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(5);
  // One deadline from the connection on, for every read and write.
  std::chrono::nanoseconds deadline = std::chrono::seconds(8);
};

// Bounds of one answer's head; beyond them the answer counts as not RTSP.
inline constexpr size_t kRTSPMaxLine = 8192;
inline constexpr size_t kRTSPMaxHeaders = 100;
// The buffered reader's size.
inline constexpr size_t kRTSPReadBuffer = 4096;

// Success when the camera answers DESCRIBE with 200; otherwise the page's
// text.
Status RTSPCheck(std::string_view host, long long port, std::string_view path, std::string_view user,
                 std::string_view password, const RTSPOptions& options = {});

// The Authorization value answering challenge for method and uri, or empty
// text when this client cannot answer it ("Digest " with a nonce, or
// "Basic ", case as written).
std::string rtspAuthHeader(std::string_view challenge, std::string_view user, std::string_view password,
                           std::string_view method, std::string_view uri);

// The request text.
std::string DescribeRequest(std::string_view url, int cseq, std::string_view authorization);

}  // namespace palvenor::camera
