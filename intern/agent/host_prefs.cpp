/*
 * Stores per-host preferences in one JSON file and answers the get, set and forget requests for
 * them. Every request loads the whole file into a map; a change edits that map and writes all of
 * it back. Records are decoded leniently and encoded strictly, so what is stored is always the
 * normal form and not the caller's text. Nothing is cached between requests, which is why the lock
 * has to span each load and the write that follows it.
 */
#include "intern/agent/host_prefs.h"

#include <cerrno>
#include <mutex>

#include <nlohmann/json.hpp>

#include "intern/atomic/atomic.h"
#include "intern/common/fdio.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"

namespace palvenor::agent {
namespace {

using Json = nlohmann::ordered_json;

// Taken by GetHostPrefs, SetHostPrefs and forgetHostPrefs, not by loadHostPrefs or WriteHostPrefs.
// A std::mutex is not recursive, so locking inside those two helpers would deadlock their callers.
std::mutex hostPrefsLock;

// The library's message without its "[json.exception...] " prefix.
std::string JsonErrorText(const std::exception& e) {
  std::string_view s = e.what();
  if (s.starts_with("[json.exception")) {
    // Skips the bracket and the blank after it: "[json.exception.parse_error.101] parse error"
    // becomes "parse error". Text without the closing bracket is kept whole.
    if (auto p = s.find("] "); p != std::string_view::npos) s.remove_prefix(p + 2);
  }
  return std::string(s);
}

// Compares without regard to letter case, so "cameraUser" matches "CameraUser". The casts are
// needed because std::tolower is undefined for negative char values.
bool KeyIs(const std::string& key, std::string_view field) {
  if (key.size() != field.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(key[i])) != std::tolower(static_cast<unsigned char>(field[i]))) {
      return false;
    }
  }
  return true;
}

// A null leaves out as it was and counts as success; any other type that is not a string is an
// error.
Status GetText(const Json& v, std::string_view field, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Failf("cannot decode {} from {}", field, v.type_name());
  out = v.get<std::string>();
  return {};
}

// Same null rule as GetText. A number written as 554.0 is parsed as floating point and is refused
// like 554.5, even though its value is whole.
Status GetInt(const Json& v, std::string_view field, int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return {};
  }
  return Failf("cannot decode {} from {}", field, v.is_number() ? "a fraction" : v.type_name());
}

Status DecodeStream(const Json& j, StreamPref& s) {
  if (j.is_null()) return {};
  if (!j.is_object()) return Failf("cannot decode stream from {}", j.type_name());
  for (const auto& [key, v] : j.items()) {
    Status st;
    if (KeyIs(key, "Name")) st = GetText(v, "Name", s.Name);
    else if (KeyIs(key, "Port")) st = GetInt(v, "Port", s.Port);
    else if (KeyIs(key, "Path")) st = GetText(v, "Path", s.Path);
    // Stops at the first bad field with s partly filled; callers must drop it on failure.
    if (!st) return st;
  }
  return {};
}

// Keys match the field names in any letter case; unknown keys are ignored.
Status DecodeRecord(const Json& j, HostPrefs& p) {
  if (j.is_null()) return {};
  if (!j.is_object()) return Failf("cannot decode host preferences from {}", j.type_name());
  for (const auto& [key, v] : j.items()) {
    Status st;
    if (KeyIs(key, "SSHUser")) st = GetText(v, "SSHUser", p.SSHUser);
    else if (KeyIs(key, "SSHMode")) st = GetText(v, "SSHMode", p.SSHMode);
    else if (KeyIs(key, "FTPUser")) st = GetText(v, "FTPUser", p.FTPUser);
    else if (KeyIs(key, "CameraUser")) st = GetText(v, "CameraUser", p.CameraUser);
    else if (KeyIs(key, "StreamPort")) st = GetInt(v, "StreamPort", p.StreamPort);
    else if (KeyIs(key, "StreamPath")) st = GetText(v, "StreamPath", p.StreamPath);
    else if (KeyIs(key, "Streams")) {
      // Keys differing only in case all match, so "streams" and "Streams" may both occur. Clearing
      // makes the later list replace the earlier one instead of adding to it.
      p.Streams.clear();
      if (v.is_null()) continue;
      if (!v.is_array()) return Failf("cannot decode Streams from {}", v.type_name());
      for (const auto& item : v) {
        // A null item decodes to an empty StreamPref and is still added, which keeps the positions
        // of the others.
        StreamPref s;
        if (auto sst = DecodeStream(item, s); !sst) return sst;
        p.Streams.push_back(std::move(s));
      }
    }
    if (!st) return st;
  }
  return {};
}

// Leaves out empty and zero values, so an empty record becomes {}. The ordered JSON type keeps the
// keys in the order they are added here.
Json RecordJson(const HostPrefs& p) {
  Json j = Json::object();
  if (!p.SSHUser.empty()) j["SSHUser"] = p.SSHUser;
  if (!p.SSHMode.empty()) j["SSHMode"] = p.SSHMode;
  if (!p.FTPUser.empty()) j["FTPUser"] = p.FTPUser;
  if (!p.CameraUser.empty()) j["CameraUser"] = p.CameraUser;
  if (p.StreamPort != 0) j["StreamPort"] = p.StreamPort;
  if (!p.StreamPath.empty()) j["StreamPath"] = p.StreamPath;
  if (!p.Streams.empty()) {
    Json list = Json::array();
    for (const auto& s : p.Streams) list.push_back(Json{{"Name", s.Name}, {"Port", s.Port}, {"Path", s.Path}});
    j["Streams"] = std::move(list);
  }
  return j;
}

// Invalid UTF-8 is replaced instead of making dump throw. This matters for host names, which come
// from the request and are not checked for encoding. An indent of -1 gives compact text.
std::string Dump(const Json& j, int indent) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

Status WriteHostPrefs(const HostPrefsMap& prefs) {
  Json all = Json::object();
  for (const auto& [host, p] : prefs) all[host] = RecordJson(p);  // the map gives ascending order
  return atomic::WriteFile(paths::GetPaths().HostPrefsFile, Dump(all, 2), 0644);
}

// The "Host" argument when it is a non-empty text, else "".
std::string HostArg(const rpc::Map& args) {
  // A missing argument and one that is not text both end as "", so callers need a single test.
  auto it = args.find("Host");
  if (it == args.end()) return {};
  const std::string* s = it->second.AsString();
  return s ? *s : std::string();
}

}  // namespace

std::string EncodeHostPrefs(const HostPrefs& p) { return Dump(RecordJson(p), -1); }

Result<HostPrefs> DecodeHostPrefs(std::string_view text) {
  Json j;
  try {
    j = Json::parse(text);
  } catch (const std::exception& e) {
    return Fail(JsonErrorText(e));
  }
  HostPrefs p;
  if (auto st = DecodeRecord(j, p); !st) return Fail(st.error());
  return p;
}

std::pair<HostPrefsMap, std::optional<Error>> loadHostPrefs() {
  HostPrefsMap out;
  auto raw = ReadWholeFile(paths::GetPaths().HostPrefsFile);
  if (!raw) {
    // A missing file is the normal state before the first write, so it is no error.
    if (raw.error().sys_errno() == ENOENT) return {out, std::nullopt};
    return {out, raw.error()};
  }
  Json j;
  try {
    j = Json::parse(*raw);
  } catch (const std::exception& e) {
    return {out, Error(JsonErrorText(e))};
  }
  if (j.is_null()) return {out, std::nullopt};
  if (!j.is_object()) return {out, Error(fmt::format("cannot decode host preferences file from {}", j.type_name()))};
  std::optional<Error> first;
  for (const auto& [host, v] : j.items()) {
    HostPrefs p;
    if (auto st = DecodeRecord(v, p); !st) {
      // Only the first failure is reported, but the loop goes on, so one bad record does not hide
      // the valid ones after it.
      if (!first) first = Wrap(fmt::format("host {:?}", host), st.error());
      continue;
    }
    out[host] = std::move(p);
  }
  return {out, first};
}

Status GetHostPrefs(const rpc::Map& args, rpc::Map& reply) {
  std::string host = HostArg(args);
  if (host.empty()) return Fail("host required");
  HostPrefs p;
  {
    std::lock_guard lock(hostPrefsLock);
    auto [prefs, err] = loadHostPrefs();
    if (err) logging::Warnf("daemon", "host prefs: {}", *err);
    // An unknown host leaves p at its defaults, which encode as {}. A load error is only logged,
    // and the answer comes from whatever could be decoded.
    if (auto it = prefs.find(host); it != prefs.end()) p = it->second;
  }
  reply["Prefs"] = EncodeHostPrefs(p);
  return {};
}

Status SetHostPrefs(const rpc::Map& args, rpc::Map&) {
  std::string host = HostArg(args);
  if (host.empty() || host.size() > kMaxHostBytes) return Fail("invalid host");
  // Stays empty when Prefs is missing or not text. Empty text is not valid JSON, so the decoder
  // refuses it.
  std::string text;
  if (auto it = args.find("Prefs"); it != args.end()) {
    if (const std::string* s = it->second.AsString()) text = *s;
  }
  if (text.size() > kMaxPrefsBytes) return Failf("invalid prefs: more than {} bytes", kMaxPrefsBytes);
  auto p = DecodeHostPrefs(text);
  if (!p) return Fail(Wrap("invalid prefs", p.error()));
  // Locked after the input has been checked, and held until return so that no other change can
  // fall between the load and the write.
  std::lock_guard lock(hostPrefsLock);
  auto [prefs, err] = loadHostPrefs();
  if (err) logging::Warnf("daemon", "host prefs: {}, rewriting", *err);
  // The limit applies to new hosts only: with 1024 stored, a known host can still be replaced, but
  // host 1025 is refused.
  if (!prefs.contains(host) && prefs.size() >= kMaxHosts) {
    return Failf("host prefs: no room for another host ({} stored)", prefs.size());
  }
  prefs[host] = std::move(*p);
  if (auto st = WriteHostPrefs(prefs); !st) return Fail(Wrap("write host prefs", st.error()));
  return {};
}

void forgetHostPrefs(const std::string& host) {
  if (host.empty()) return;
  std::lock_guard lock(hostPrefsLock);
  auto [prefs, err] = loadHostPrefs();
  // Unlike SetHostPrefs, this gives up on any load error, because writing the map back would drop
  // the entries that did not decode.
  if (err) return;
  if (prefs.erase(host) == 0) return;
  if (auto st = WriteHostPrefs(prefs); !st) logging::Warnf("daemon", "host prefs: {}", st.error());
}

}  // namespace palvenor::agent
