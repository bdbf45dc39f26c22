// What a process needs to know about systemd, read from the files systemd
// documents instead of through libsystemd (which would pull its own
// libraries into every palvenor process for two questions).
#pragma once

#include <string>
#include <string_view>

namespace palvenor::system {

// True when systemd runs this machine: the directory /run/systemd/system
// exists (the check systemd documents for sd_booted). root replaces "/"
// for tests.
bool SystemdBooted(std::string_view root = "/");

// The systemd unit a process runs in, from the text of its
// /proc/<pid>/cgroup: the first component of its cgroup path that is not a
// slice ("palvenor.service" for /system.slice/palvenor.service), unescaped
// as systemd escapes cgroup names; "" when the path names no unit. The
// "name=systemd" hierarchy is used where the file has one, else the unified
// one ("0::").
std::string UnitFromCgroup(std::string_view cgroup_text);

// The unit of this process ("" when none or unreadable).
std::string OwnSystemdUnit();

}  // namespace palvenor::system
