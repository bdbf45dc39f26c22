// The userspace WireGuard control protocol.
//
// The userspace program serves a Unix stream socket "<dir>/<name>.sock"; a
// client writes "get=1" or "set=1" and key=value lines ending in a blank
// line, and the program answers with key=value lines that end in
// "errno=N" and a blank line. Keys travel as hex. One connection serves one
// operation and is closed before the call returns.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "intern/wireguard/device.h"

namespace palvenor::wireguard {

class UserspaceClient final : public Client {
 public:
  // socket_dir: where the program keeps its sockets (/var/run/wireguard).
  explicit UserspaceClient(std::string socket_dir,
                           std::chrono::milliseconds timeout = std::chrono::seconds(5));

  Result<Device> GetDevice(std::string_view name) override;
  Status ConfigureDevice(std::string_view name, const DeviceConfig& cfg) override;

  // The socket path of a device; fails for a name that is no interface name.
  Result<std::string> SocketPath(std::string_view name) const;

 private:
  Result<std::string> Exchange(std::string_view name, const std::string& request);

  std::string dir_;
  std::chrono::milliseconds timeout_;
};

// The request text of a configuration write ("set=1\n" ... "\n").
std::string EncodeUapiSet(const DeviceConfig& cfg);
// Parses a "get=1" reply (without its final blank line or with it) into a
// device; an "errno=N" other than 0 is the error of that errno.
Result<Device> DecodeUapiGet(std::string_view reply);
// The error of an "errno=N" reply line set, no error for errno=0.
Status UapiReplyStatus(std::string_view reply);

}  // namespace palvenor::wireguard
