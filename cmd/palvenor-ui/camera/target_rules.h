// The rules every desktop operation that reaches a host on a peer's behalf
// applies to the values a page hands in: the host, the user name, the port
// and a camera stream path. A value that fails is refused before anything is
// started, sent or logged.
#pragma once

#include <string_view>

namespace palvenor::camera {

// 1 to 253 bytes of ASCII letters, digits, "." and "-", not beginning with
// "." or "-" and without "..": a DNS name or an IPv4 address (no ":", so no
// IPv6 literal).
bool validHost(std::string_view host);

// 1 to 256 bytes beginning with "/", without "..", "@" or "://", each an
// ASCII letter or digit or one of "/?&=.-_~%+".
bool validStreamPath(std::string_view path);

// 1 to 64 characters, each an ASCII letter, digit, ".", "_" or "-". Whether an
// empty name is allowed is the caller's choice.
bool validUserName(std::string_view user);

// 1 to 65535.
inline bool validPort(long long port) { return port >= 1 && port <= 65535; }

}  // namespace palvenor::camera
