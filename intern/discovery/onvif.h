// ONVIF WS-Discovery: a multicast Probe for network video transmitters and
// the hosts of the device service addresses in the answers.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/error.h"

namespace palvenor::discovery {

// Sends one Probe to 239.255.255.250:3702 and collects answers for window.
// The result holds the host part (no port, no brackets) of every device
// service address that parsed as a URL.
Result<std::set<std::string>> ProbeONVIF(std::chrono::milliseconds window);

// The SOAP Probe message with the given message id.
std::string buildONVIFProbe(std::string_view message_id);

// The XAddrs URLs of one answer. The answer is read as plain text: no
// entity, DTD or external reference is ever expanded.
std::vector<std::string> extractXAddrs(std::string_view answer);

// The host of an absolute URL without port or brackets; empty when the text
// is no such URL.
std::string urlHost(std::string_view url);

}  // namespace palvenor::discovery
