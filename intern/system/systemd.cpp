/*
 * Answers whether systemd runs the machine and which unit a process belongs to, from the file
 * system and plain text alone. OwnSystemdUnit reads the cgroup file and passes its text to
 * UnitFromCgroup, which first picks one hierarchy's path and then walks that path's components.
 * The parsing works on views into the caller's text and copies only the resulting name, so it can
 * be fed literal text.
 */
#include "intern/system/systemd.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace palvenor::system {

bool SystemdBooted(std::string_view root) {
  std::error_code ec;
  // The error_code overload makes a path that cannot be examined count as false instead of
  // throwing.
  return std::filesystem::is_directory(std::filesystem::path(root) / "run/systemd/system", ec);
}

namespace {

// The cgroup path of one line "<id>:<controllers>:<path>" when its
// controller list is controllers.
bool PathOfLine(std::string_view line, std::string_view controllers, std::string_view& path) {
  const size_t first = line.find(':');
  if (first == std::string_view::npos) return false;
  const size_t second = line.find(':', first + 1);
  if (second == std::string_view::npos) return false;
  // The whole controller list must match, and only the first two colons split the line, so a path
  // may contain colons itself.
  if (line.substr(first + 1, second - first - 1) != controllers) return false;
  path = line.substr(second + 1);
  return true;
}

bool HasUnitSuffix(std::string_view name) {
  static constexpr std::string_view kSuffixes[] = {".service", ".scope",  ".socket", ".mount", ".swap",
                                                   ".timer",   ".device", ".path",   ".target", ".automount"};
  for (auto s : kSuffixes) {
    // The strict size test rejects a name that is nothing but a suffix, such as ".service".
    if (name.size() > s.size() && name.ends_with(s)) return true;
  }
  return false;
}

}  // namespace

std::string UnitFromCgroup(std::string_view text) {
  std::string_view named, unified;
  bool have_named = false, have_unified = false;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    std::string_view p;
    if (!have_named && PathOfLine(line, "name=systemd", p)) {
      named = p;
      have_named = true;
    } else if (!have_unified && line.starts_with("0:") && PathOfLine(line, "", p)) {
      unified = p;
      have_unified = true;
    }
  }
  std::string_view path = have_named ? named : unified;
  while (!path.empty()) {
    while (path.starts_with('/')) path.remove_prefix(1);
    const size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
    if (part.empty()) continue;
    // systemd puts a "_" before names that would clash with the kernel's.
    if (part.starts_with('_')) part.remove_prefix(1);
    if (part.ends_with(".slice")) continue;
    // The first component that is not a slice decides: "/docker/4f2a9c" stops at "docker" and
    // gives "", without trying deeper ones.
    return HasUnitSuffix(part) ? std::string(part) : std::string();
  }
  return {};
}

std::string OwnSystemdUnit() {
  std::ifstream in("/proc/self/cgroup");
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return UnitFromCgroup(text.str());
}

}  // namespace palvenor::system
