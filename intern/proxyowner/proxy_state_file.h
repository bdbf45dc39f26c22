// proxy-state.json: the loopback port each registered peer had, so that a
// restarted daemon gives WireGuard's peer endpoints their old ports back.
// Problems are logged (area proxy) and never stop the caller: a file that
// cannot be written is written at the next save, a file that cannot be read
// only costs the port hints, a corrupt one is deleted.
#pragma once

#include <optional>
#include <string>

#include "intern/common/write_memo.h"
#include "intern/system/disk.h"
#include "pkg/connproxy/proxy_state.h"

namespace palvenor::proxyowner {

// Writes state to path (two-space indented JSON and a line feed, atomic
// replace, mode 0644), making a missing directory with mode 0755, only when
// the directory has 1 MiB free. A state without peers writes nothing, so an
// older file stays. With written, a file that is still the one last written
// through it with the same bytes is left as it is. True when the file holds
// the state (written now or left as it was).
bool WriteProxyStateFile(const std::string& path, const connproxy::ProxyState& state,
                         const system::StatfsFunc& statfs = {}, WriteMemo* written = nullptr);

// The record in path; nullopt when there is none (silently), when it cannot
// be read (warning, file kept) or when it does not decode (warning, file
// deleted).
std::optional<connproxy::ProxyState> ReadProxyStateFile(const std::string& path);

}  // namespace palvenor::proxyowner
