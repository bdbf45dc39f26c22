/*
 * Decides whether a host, stream path or user name may be used, from its bytes alone. Each check
 * refuses on length first, then on forbidden sequences where it has them, then on the first byte
 * outside its ASCII set.
 */
#include "cmd/palvenor-ui/camera/target_rules.h"

namespace palvenor::camera {
namespace {

bool AlnumASCII(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool validHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (host.front() == '.' || host.front() == '-') return false;
  if (host.find("..") != std::string_view::npos) return false;
  for (char c : host) {
    if (!AlnumASCII(c) && c != '.' && c != '-') return false;
  }
  return true;
}

bool validStreamPath(std::string_view path) {
  if (path.empty() || path.size() > 256 || path.front() != '/') return false;
  if (path.find("..") != std::string_view::npos || path.find('@') != std::string_view::npos ||
      path.find("://") != std::string_view::npos)
    return false;
  // ":" "#", ";" and "," are not in the set, so "/a:b" fails here although it holds no "://".
  constexpr std::string_view kExtra = "/?&=.-_~%+";
  for (char c : path) {
    if (!AlnumASCII(c) && kExtra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool validUserName(std::string_view user) {
  if (user.empty() || user.size() > 64) return false;
  for (char c : user) {
    if (!AlnumASCII(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace palvenor::camera
