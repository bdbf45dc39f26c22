// Timed TCP dialling over IPv4 and a small owner of socket descriptors, shared
// by the reachability tools.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "intern/common/error.h"
#include "intern/common/netaddr.h"

namespace palvenor::hostnet {

// Owns one descriptor and closes it when it goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// The IPv4 address of host: an IPv4 literal (or its IPv4-mapped form) as it
// is, a name through the system resolver (IPv4 answers only). An IPv6
// literal fails, as only IPv4 is dialled.
Result<IPAddr> ResolveIPv4(std::string_view host);

// Connects a TCP socket (IPv4 only, close-on-exec, no keep-alive probes) to
// host:port within timeout. The timeout covers the connection set-up; a name
// lookup runs before it.
Result<UniqueFd> DialTCP4(std::string_view host, uint16_t port, std::chrono::nanoseconds timeout);
// The same for an address already parsed.
Result<UniqueFd> DialTCP(const AddrPort& target, std::chrono::nanoseconds timeout);

}  // namespace palvenor::hostnet
