// Per-host launch preferences of the desktop program (user names, modes,
// ports and stream paths it remembers for each peer or device it opens).
// The desktop program runs as the desktop user, so the daemon keeps them in
// one root-owned file, host-prefs.json beside config.json, and serves them
// through "Daemon.GetHostPrefs" and "Daemon.SetHostPrefs". Apart from
// decoding and encoding, a host's record is opaque here.
//
// The file is one JSON object: host text -> preferences, indented by two
// blanks with the hosts in ascending order. It is replaced atomically, so a
// crash mid-write never loses the other hosts' entries. Every
// read-modify-write holds one mutex from the read to the write.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "intern/common/error.h"
#include "intern/rpc/value.h"

namespace palvenor::agent {

struct StreamPref {
  std::string Name;
  int64_t Port = 0;
  std::string Path;
  friend bool operator==(const StreamPref&, const StreamPref&) = default;
};

// Every key is left out when its value is empty or zero.
struct HostPrefs {
  std::string SSHUser;
  std::string SSHMode;
  std::string FTPUser;
  std::string CameraUser;
  int64_t StreamPort = 0;
  std::string StreamPath;
  std::vector<StreamPref> Streams;
  friend bool operator==(const HostPrefs&, const HostPrefs&) = default;
};

using HostPrefsMap = std::map<std::string, HostPrefs>;

inline constexpr size_t kMaxHostBytes = 253;
// What SetHostPrefs stores at most: one record's JSON text, and hosts in
// the file (a new host beyond them is refused; known hosts stay writable).
inline constexpr size_t kMaxPrefsBytes = 16u << 10;
inline constexpr size_t kMaxHosts = 1024;

// The record as compact JSON text.
std::string EncodeHostPrefs(const HostPrefs& p);
// A record from JSON text ("null" is the empty record).
Result<HostPrefs> DecodeHostPrefs(std::string_view text);

// Reads the file: the map (empty when the file is missing) and, for any
// other read or decode failure, the error together with what decoded.
std::pair<HostPrefsMap, std::optional<Error>> loadHostPrefs();

// "Daemon.GetHostPrefs": argument "Host"; reply "Prefs".
Status GetHostPrefs(const rpc::Map& args, rpc::Map& reply);
// "Daemon.SetHostPrefs": arguments "Host" and "Prefs"; replaces the host's
// entry.
Status SetHostPrefs(const rpc::Map& args, rpc::Map& reply);
// Deletes the host's entry, if any (the file is not touched otherwise).
void forgetHostPrefs(const std::string& host);

}  // namespace palvenor::agent
