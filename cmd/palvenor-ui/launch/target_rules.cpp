#include "cmd/palvenor-ui/launch/target_rules.h"

#include <fmt/format.h>

namespace palvenor::uilaunch {
namespace {

bool AsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool ValidHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (host.front() == '.' || host.front() == '-') return false;
  if (host.find("..") != std::string_view::npos) return false;
  for (char c : host)
    if (!AsciiAlnum(c) && c != '.' && c != '-') return false;
  return true;
}

bool ValidUser(std::string_view user) {
  if (user.empty() || user.size() > 64 || user.front() == '-') return false;
  for (char c : user)
    if (!AsciiAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

bool ValidPort(int64_t port) { return port >= 1 && port <= 65535; }

bool ValidStreamPath(std::string_view path) {
  if (path.empty() || path.size() > 256 || path.front() != '/') return false;
  if (path.find("..") != std::string_view::npos || path.find('@') != std::string_view::npos ||
      path.find("://") != std::string_view::npos)
    return false;
  constexpr std::string_view kExtra = "/?&=.-_~%+";
  for (char c : path)
    if (!AsciiAlnum(c) && kExtra.find(c) == std::string_view::npos) return false;
  return true;
}

std::string Quote(std::string_view value) { return fmt::format("{:?}", value); }

}  // namespace palvenor::uilaunch
