// One SOAP request over HTTP to a camera: a POST with a size cap on the
// answer's body and bounds on its header lines. Plain libcurl with the
// settings a camera on a peer needs: no proxy from the environment, no
// redirects, http and https only, one connection per request.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "intern/common/error.h"

namespace palvenor::camera {

struct SoapAnswer {
  long status = 0;
  // At most the cap's bytes of the body; what arrived before a read error
  // or the time-out is kept.
  std::string body;
};

// Header lines beyond these end the exchange as a failure.
inline constexpr size_t kMaxHeaderLines = 100;
inline constexpr size_t kMaxHeaderLine = 8192;

// POSTs body to url with the content type "application/soap+xml;
// charset=utf-8". timeout bounds the whole exchange. Fails only when no
// answer head arrived (the client's own text).
Result<SoapAnswer> SoapPost(std::string_view url, std::string_view body, std::chrono::nanoseconds timeout,
                            size_t max_body);

}  // namespace palvenor::camera
