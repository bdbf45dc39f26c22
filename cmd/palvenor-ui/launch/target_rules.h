// The rules every desktop operation applies before it reaches a host for a
// peer: the host, the user name, the port and a camera's stream path. A
// value that fails is refused before anything is started, sent or logged;
// each caller gives its own message ("invalid host %q", ...).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace palvenor::uilaunch {

// 1 to 253 bytes of ASCII letters, digits, "." and "-"; not beginning with
// "." or "-"; no "..". A DNS name or an IPv4 address; nothing with ":".
bool ValidHost(std::string_view host);

// 1 to 64 characters, each an ASCII letter, digit, ".", "_" or "-". An
// empty name fails here; callers that allow it check emptiness first. A
// name beginning with "-" is refused too: ssh would read it as an option.
bool ValidUser(std::string_view user);

// 1 to 65535.
bool ValidPort(int64_t port);

// 1 to 256 bytes beginning with "/"; no "..", "@" or "://"; every character
// an ASCII letter or digit or one of "/?&=.-_~%+".
bool ValidStreamPath(std::string_view path);

// The value in double quotes with backslash escapes, for messages.
std::string Quote(std::string_view value);

}  // namespace palvenor::uilaunch
