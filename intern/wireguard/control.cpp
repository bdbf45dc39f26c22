/*
 * Routes each call about a WireGuard device to the userspace program's socket or to the kernel,
 * deciding anew by looking for a socket file under the device's name. It also lists the host's
 * devices, counts configuration writes and holds the process-wide client, which can be swapped
 * while other threads use it.
 */
#include "intern/wireguard/control.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <atomic>

#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/wireguard/genl.h"
#include "intern/wireguard/uapi.h"
#include "intern/wireguard/peer_cache.h"

namespace palvenor::wireguard {
namespace {

// Looks only at the file type. A socket left by a program that has ended still counts, so such a
// device is not passed on to the kernel backend.
bool HasUserspaceSocket(const UserspaceClient& uapi, std::string_view name) {
  auto path = uapi.SocketPath(name);
  if (!path) return false;
  struct stat st{};
  return ::stat(path->c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The interface's driver is the kernel's WireGuard module.
bool IsKernelWireGuard(int sock, const std::string& name) {
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  ifreq req{};
  // At most 15 characters are copied into a zeroed struct, so the name stays terminated.
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  req.ifr_data = reinterpret_cast<char*>(&info);
  if (::ioctl(sock, SIOCETHTOOL, &req) != 0) return false;
  return std::strncmp(info.driver, "wireguard", sizeof info.driver) == 0;
}

std::atomic<uint64_t> g_device_writes{0};

// A static inside a function is built on first use, so callers do not depend on the order in which
// globals are initialized.
std::atomic<std::shared_ptr<Client>>& Installed() {
  static std::atomic<std::shared_ptr<Client>> client{std::make_shared<Control>()};
  return client;
}

}  // namespace

Result<Device> Control::GetDevice(std::string_view name) {
  UserspaceClient uapi(paths::GetPaths().WireguardRunDir);
  if (HasUserspaceSocket(uapi, name)) return uapi.GetDevice(name);
  return KernelClient().GetDevice(name);
}

bool Control::DeviceAnswers(std::string_view name) {
  UserspaceClient uapi(paths::GetPaths().WireguardRunDir);
  if (HasUserspaceSocket(uapi, name)) {
    auto path = uapi.SocketPath(name);
    sockaddr_un addr{};
    // The path and its terminating zero must both fit in sun_path, because the copy below takes
    // size() + 1 bytes.
    if (!path || path->size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path->c_str(), path->size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A socket file the program left behind takes no connection.
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }
  // A longer name would be cut to 15 characters and could then match a different interface.
  if (name.empty() || name.size() >= IFNAMSIZ) return false;
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return false;
  const bool ok = IsKernelWireGuard(sock, std::string(name));
  ::close(sock);
  return ok;
}

Status Control::ConfigureDevice(std::string_view name, const DeviceConfig& cfg) {
  // Every write is counted and logged, so that passes that should change
  // nothing can be seen to write nothing.
  const uint64_t n = g_device_writes.fetch_add(1) + 1;
  // fetch_add returns the old count, so the first write is number 1. Counting comes before the
  // attempt, so failed writes are included.
  logging::Debugf("wireguard", "device write {} to {}: {} peers", n, name, cfg.peers.size());
  UserspaceClient uapi(paths::GetPaths().WireguardRunDir);
  if (HasUserspaceSocket(uapi, name)) return uapi.ConfigureDevice(name, cfg);
  return KernelClient().ConfigureDevice(name, cfg);
}

Result<std::vector<std::string>> ListDeviceNames() {
  struct if_nameindex* list = ::if_nameindex();
  if (list == nullptr) return Fail(Wrap("listing interfaces", ErrnoError(errno)));
  // A failure here is not fatal: userspace devices are still found, and only the kernel check is
  // left out.
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  UserspaceClient uapi(paths::GetPaths().WireguardRunDir);
  std::vector<std::string> names;
  // The array ends with an entry whose index is 0 and whose name is null.
  for (struct if_nameindex* i = list; i->if_index != 0 && i->if_name != nullptr; ++i) {
    std::string name = i->if_name;
    if (HasUserspaceSocket(uapi, name) || (sock >= 0 && IsKernelWireGuard(sock, name))) names.push_back(name);
  }
  if (sock >= 0) ::close(sock);
  ::if_freenameindex(list);
  return names;
}

uint64_t DeviceWrites() { return g_device_writes.load(); }

Client& GetControl() {
  // Held per thread so that a replacement cannot free the client under a
  // caller that is still using it.
  thread_local std::shared_ptr<Client> hold;
  // The reference lasts until this thread calls GetControl again, which may drop the last owner of
  // a replaced client. Do not store it or hand it to another thread.
  hold = Installed().load();
  return *hold;
}

void SetControl(std::shared_ptr<Client> client) {
  // Null puts a new Control back. The cache is emptied after the swap, since emptying it first
  // could let it fill again from the old client.
  Installed().store(client ? std::move(client) : std::make_shared<Control>());
  ClearWgPeerCache();
}

}  // namespace palvenor::wireguard
