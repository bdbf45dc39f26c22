// Upgrade information for the pages: the published version of each upgrade
// channel, read from the download server's ".ver" files, the stored
// channel, and the daemon's upgrade start.
#include <charconv>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "cmd/palvenor-ui/core/app.h"
#include "cmd/palvenor-ui/core/page_values.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/httpclient/http.h"
#include "intern/upgrade/package.h"

namespace palvenor::uicore {
namespace {

using Json = nlohmann::ordered_json;
constexpr std::string_view kUI = "ui";
// GetUpgradeInfo starts one read for each name. The order is also that of the page's "Channels"
// object, since ordered_json keeps the order of insertion.
constexpr const char* kChannels[] = {"daily", "beta", "latest"};

// Cutting '\r' matters: the manifest is split at '\n' only, so a value from a file with Windows
// line ends arrives as "2.0\r". Text of nothing but blanks gives an empty string.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

// A decimal number with an optional sign; beyond the 64-bit range the
// nearest limit; 0 for anything else.
int64_t ParseSize(const std::string& text) {
  // The view without the sign serves only the check below; the conversion reads the full text.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Turns away "", "-" and "123x" before any conversion. It also stops "+-5", so the call for a
  // leading "+" further down gets plain digits and goes one level deep at most.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range)
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    // from_chars takes no leading "+".
    if (text[0] == '+') return ParseSize(text.substr(1));
    return 0;
  }
  return v;
}

// The one shape of a channel entry, with the same seven keys for success and failure, so the page
// need not test whether a key exists.
Json Channel(const std::string& channel, const std::string& error) {
  return Json{{"Channel", channel}, {"Version", ""}, {"Build", ""}, {"Size", 0},
              {"SHA256", ""},       {"Available", false}, {"Error", error}};
}

}  // namespace

// The server the command line's upgrade downloads from: one build setting
// for both programs, so the page offers what `palvenor upgrade` installs.
std::string DefaultDownloadBase() { return upgrade::DownloadBaseURL(); }

// Reads "Key: value" lines. Keys are matched with their case, unknown ones are skipped, and of a
// repeated key the last value counts.
Json ParseChannelVersion(const std::string& channel, std::string_view body) {
  std::string version, build, sha, size;
  size_t pos = 0;
  // A last line without a newline is read too; pos then becomes size + 1 and ends the loop. An
  // empty body makes one pass that finds no colon.
  while (pos <= body.size()) {
    size_t nl = body.find('\n', pos);
    std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? body.size() + 1 : nl + 1;
    // Splits at the first colon only, so "Version: 1.4.0:beta" keeps "1.4.0:beta" as its value.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key = Trim(line.substr(0, colon)), value = Trim(line.substr(colon + 1));
    if (key == "Version") {
      version = value;
    } else if (key == "Build") {
      build = value;
    } else if (key == "SHA256") {
      sha = value;
    } else if (key == "Size") {
      size = value;
    }
  }
  Json out = Channel(channel, "");
  out["Version"] = version;
  out["Build"] = build;
  out["Size"] = ParseSize(size);
  out["SHA256"] = sha;
  // Depends on the version alone; a manifest without size or checksum still counts as available.
  out["Available"] = !version.empty();
  return out;
}

// Every failure comes back as an ordinary entry with a short Error text, so one bad channel does
// not spoil the others.
Json ReadChannelVersion(const std::string& base, const std::string& channel, std::chrono::milliseconds timeout) {
  if (base.empty()) return Channel(channel, "could not determine package URL");
  const std::string url =
      fmt::format("{}/{}/{}/palvenor-client-{}_{}_{}.deb.ver", base, "linux", channel, "linux", channel, "amd64");
  httpclient::HTTPClient client(timeout);
  auto resp = client.Do({.method = "GET", .url = url});
  if (!resp) {
    // Depends on the wording in httpclient: if that prefix changes, broken reads are reported as
    // "network error".
    const std::string text = resp.error().text();
    return Channel(channel, text.starts_with("reading response body") ? "read error" : "network error");
  }
  if (resp->status != 200) return Channel(channel, "not available");
  return ParseChannelVersion(channel, resp->body);
}

Json App::GetUpgradeInfo() {
  Json out{{"CurrentVersion", paths::Version()},
           {"CurrentBuild", paths::Build()},
           {"CurrentChannel", "latest"},
           {"Channels", Json::object()}};
  // A failed call is not passed on. "latest" stays in place then, and also when the reply has no
  // channel, an empty one or one that is not text.
  auto r = CallAgent(client::DesktopMethod::GetUpgradeChannel);
  if (r) {
    const rpc::Value* v = rpc::Find(r.reply, "Channel");
    if (v && v->AsString() && !v->AsString()->empty()) out["CurrentChannel"] = *v->AsString();
  }
  // The three reads run at once; the answer waits for the slowest.
  std::vector<Json> results(std::size(kChannels));
  {
    // The block around the threads is needed: a jthread joins when it is destroyed, so results is
    // complete only after the closing brace.
    std::vector<std::jthread> readers;
    for (size_t i = 0; i < std::size(kChannels); ++i)
      readers.emplace_back([this, i, &results] {
        // Each thread writes its own element of a vector that no longer grows, so no lock is
        // needed.
        results[i] = ReadChannelVersion(options_.download_base, kChannels[i], options_.upgrade_read_timeout);
      });
  }
  for (auto& c : results) out["Channels"][c["Channel"].get<std::string>()] = c;
  return out;
}

// Fails in two ways: the call itself fails, or it succeeds and the reply says that nothing was
// stored.
Status App::SetUpgradeChannel(const std::string& channel) {
  auto r = CallAgent(client::DesktopMethod::SetUpgradeChannel, {{"Channel", channel}});
  if (!r) {
    logging::Debugf(kUI, "SetUpgradeChannel failed: {}", r.text());
    // The page gets the fixed text for a timeout, while the log line above keeps the original one.
    return std::unexpected(Error(r.timed_out() ? std::string(kAgentNotRunning) : r.text()));
  }
  // The daemon reports a failed save in its reply.
  const rpc::Value* ok = rpc::Find(r.reply, "Success");
  // Only an explicit false is a failure. A reply with no Success, or one that is not a bool,
  // counts as stored.
  if (ok && ok->AsBool() && !*ok->AsBool()) {
    const rpc::Value* e = rpc::Find(r.reply, "Error");
    std::string text = e && e->AsString() && !e->AsString()->empty() ? *e->AsString()
                                                                      : std::string("could not store the upgrade channel");
    logging::Debugf(kUI, "SetUpgradeChannel failed: {}", text);
    return std::unexpected(Error(text));
  }
  return {};
}

// Reports whether the daemon accepted the start, not how the upgrade ends. A refusal such as
// "upgrade already in progress" reaches the page in the daemon's words.
Status App::StartUpgrade() {
  auto r = CallAgent(client::DesktopMethod::RunUpgrade);
  if (!r) {
    logging::Debugf(kUI, "StartUpgrade failed: {}", r.text());
    return std::unexpected(Error(r.timed_out() ? std::string(kAgentNotRunning) : r.text()));
  }
  return {};
}

}  // namespace palvenor::uicore
