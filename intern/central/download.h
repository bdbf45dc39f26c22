// The configuration download: the one exchange through which a node learns
// what it is. The node posts a report of itself to the central configuration
// server, which answers with the node's whole mesh configuration; the answer
// is applied to the live configuration record and saved.
#pragma once

#include <chrono>
#include <string>

#include "intern/central/host.h"
#include "intern/common/error.h"
#include "intern/config/manager.h"
#include "intern/stores/conn_test_modes.h"
#include "intern/stores/peer_state.h"
#include "intern/stores/vdevices.h"
#include "pkg/jsonfields/jsonfields.h"

namespace palvenor::central {

// The path after the configuration server's address; the GUID follows.
inline constexpr std::string_view kConfigPath = "/api/client/get/config/";
// The request's fixed capability list.
inline constexpr std::string_view kCapabilities = "cloak,probe,peerid,ports,coprobe";
// The most a (decompressed) answer may hold.
inline constexpr std::size_t kMaxAnswerBytes = 64u << 20;

// The stores a download reads and writes, owned by the caller: the live
// configuration, the peers' run-time records (cleared on an account
// switch), the connection-test modes and the virtual devices (reported, and
// cleared on an account switch).
struct Stores {
  config::ConfigManager& config;
  stores::PeerStateManager& peer_states;
  stores::TestModeManager& test_modes;
  stores::DevicesManager& devices;
};

// The whole exchange's limit.
inline constexpr std::chrono::nanoseconds kDownloadTimeout = std::chrono::seconds(15);

// One whole download: report local facts, send the request, apply the
// answer, the exchange within timeout. host answers what the report says of
// this host (every member set). Errors end the caller's sync pass; an answer
// set aside because the configuration changed locally meanwhile is no error.
// An answer whose body equals the one the last two passes applied, onto the
// record they left, is neither decoded nor applied (host.answer_memo).
Status ConfigDownload(const Host& host, const Stores& parts, std::chrono::nanoseconds timeout = kDownloadTimeout);

// This host's LAN endpoint: the outbound address and the proxy's public
// port, else WireGuard's own local endpoint (of the interface config names).
std::string currentLocalEndpoint(const Host& host, const config::ConfigManager& config);

// Steps of the download, open for tests and benchmarks.

// Stores this host's outbound address, LAN endpoint (when known), version
// and build in the live configuration and saves it, before the request
// reports them; when the record holds these values already, it is left
// alone and not saved.
void SaveLocalFacts(const Host& host, config::ConfigManager& config);

// The request object from the live configuration (after the local facts
// were stored): every key but the computed ones added by ConfigDownload.
jsonfields::Json BuildRequestBase(const Host& host, const config::ConfigManager& config);
// Decodes a body (gzip when content_encoding is exactly "gzip") into the
// request map: keys of the answer replace the request's.
Status DecodeAnswer(const std::string& body, const std::string& content_encoding, jsonfields::Json& map);
// Reloads the configuration file, then applies the decoded answer map in
// order (error path, commands, settings, this node, hubs, peers) and saves;
// host gives the node's name and gateway. Updated is set to the time of the
// download only when the answer changed the record: an answer that changes
// nothing writes no file.
Status ApplyAnswer(const jsonfields::Json& answer, const Host& host, const Stores& parts);

}  // namespace palvenor::central
