// `log send [lines]`: the tail of the daemon's log, gzip-compressed, put on
// the log drop server for support. One https PUT, certificates verified,
// no redirects followed; the body never goes to a log.
#include <zlib.h>

#include <charconv>
#include <ctime>
#include <ostream>
#include <sstream>

#include <fmt/format.h>

#include "cmd/palvenor/handlers/log_commands.h"
#include "cmd/palvenor/handlers/parts.h"
#include "cmd/palvenor/handlers/screen_commands.h"
#include "intern/paths/paths.h"
#include "intern/console/files.h"

namespace palvenor::handlers {
namespace {

constexpr int kDefaultLines = 5000;
// A larger count is lowered to this, not refused.
constexpr int kMaxLines = 200000;
constexpr std::chrono::seconds kPutTimeout{60};
constexpr size_t kReplyMax = 4096;

// Compresses all lines as one gzip stream held in memory. Once a feed fails, `ok` stays false and
// the remaining calls are skipped, but deflateEnd still runs to free zlib's state before the
// result is chosen.
Result<std::string> Gzip(const std::vector<std::string>& lines) {
  z_stream zs{};
  // 15 is the largest window size; adding 16 makes zlib write a gzip header and trailer instead of
  // its own.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail("deflate init failed");
  }
  std::string out;
  char buf[65536];
  auto feed = [&](std::string_view data, int flush) -> bool {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    // A completely filled buffer may mean that more output is waiting, so deflate is called again
    // until it leaves room. If nothing was left after all, that extra call returns Z_BUF_ERROR,
    // which is harmless here; only Z_STREAM_ERROR counts as failure.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      int rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) return false;
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
    return true;
  };
  bool ok = true;
  for (const auto& line : lines) {
    ok = ok && feed(line, Z_NO_FLUSH);
    // A last line without a newline gets one, so the unpacked text always ends its lines.
    if (!line.ends_with('\n')) ok = ok && feed("\n", Z_NO_FLUSH);
  }
  // Without Z_FINISH the data still held by zlib and the gzip trailer would be left out, and the
  // stream could not be unpacked to its end.
  ok = ok && feed({}, Z_FINISH);
  deflateEnd(&zs);
  if (!ok) return Fail("deflate failed");
  return out;
}

// "404 Not Found": the status line's code and reason.
std::string StatusText(long code) {
  const char* reason = "";
  switch (code) {
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 413: reason = "Request Entity Too Large"; break;
    case 429: reason = "Too Many Requests"; break;
    case 500: reason = "Internal Server Error"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    default: break;
  }
  // A code not listed above is shown as the bare number, such as "418".
  return *reason ? fmt::format("{} {}", code, reason) : std::to_string(code);
}

}  // namespace

LogDropTarget BuildLogDropTarget() { return LogDropTarget{PALVENOR_LOG_DROP_BASE, {}}; }

// Works byte by byte, so a UTF-8 letter outside ASCII disappears whole. Blanks and slashes inside
// go too: " node 7/x " becomes "node7x". The result can be empty, and logSendName puts a fallback
// in its place.
std::string sanitizeNamePart(std::string_view s) {
  std::string out;
  for (char c : paths::TrimSpace(s)) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_') {
      out += c;
    }
  }
  return out;
}

std::string logSendName(const models::Config& cfg, std::string_view own_build, Time now) {
  std::string node = sanitizeNamePart(cfg.NodeID);
  if (node.empty()) node = "unknown";
  // The configured build comes first, then the program's own, then a fixed word. Each is tested
  // after cleaning, so a value made only of dropped characters counts as missing.
  std::string build = sanitizeNamePart(cfg.Build);
  if (build.empty()) build = sanitizeNamePart(own_build);
  if (build.empty()) build = "nobuild";
  // The zone offset is added first and the sum is then split as if it were UTC, which yields local
  // clock fields. With an offset of 3600, 12:00 UTC on 2026-03-14 gives "260314.1300".
  const int64_t local = now.Unix() + LocalOffset(now.Unix());
  std::time_t t = static_cast<std::time_t>(local);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%y%m%d.%H%M", &tm);
  return fmt::format("{}-{}-{}.log.gz", node, build, stamp);
}

Result<std::string> putDrop(const LogDropTarget& target, const std::string& name, const std::string& body) {
  httpclient::HTTPClientOptions options = target.http;
  // Set on the copy after the target's options are taken over, so no target can turn them off. A
  // redirect therefore comes back as its own status and is reported as a failure.
  options.https_only = true;
  options.follow_redirects = false;
  httpclient::HTTPClient client(kPutTimeout, options);
  httpclient::HTTPRequest req;
  req.method = "PUT";
  // Joined as they stand, so the base must bring its own final slash.
  req.url = target.base + name;
  req.headers = {{"Content-Type", "application/gzip"}, {"User-Agent", httpclient::UserAgent()}};
  req.body = body;
  std::string reply;
  auto status = client.Stream(req, [&](long, std::string_view data) {
    // Takes only what still fits: with 4000 bytes held, a chunk of 200 adds 96.
    reply.append(data.substr(0, kReplyMax - reply.size()));
    return reply.size() < kReplyMax;
  });
  if (!status && reply.size() < kReplyMax) return Fail(status.error());
  reply = paths::TrimSpace(reply);
  if (!status) status = 200;  // only reached when the reply filled the cap
  if (*status != 200) return Failf("{}: {}", StatusText(*status), reply);
  return reply;
}

// The count is checked before the log is read, and the log is read and compressed before anything
// is printed or sent, so a failure in those steps leaves no "Sending" line.
Status HandleLogSend(const CommandParts& parts, const std::vector<std::string>& words) {
  int count = kDefaultLines;
  if (!words.empty()) {
    const std::string w = paths::TrimSpace(words[0]);
    int n = 0;
    auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), n);
    // The whole word must be a number, so "5x" fails. A number too big for an int is refused as
    // well, whereas 500000 parses and is lowered to 200000.
    if (ec != std::errc() || p != w.data() + w.size() || n <= 0) {
      return Failf("log send: expected a line count, got {:?}", words[0]);
    }
    count = std::min(n, kMaxLines);
  }
  screens::Env env = parts.Env();
  const std::string path = paths::GetPaths().LogFile;
  std::ostringstream errors;  // a read error shows as the empty-or-unreadable failure
  auto lines = console::TailFile(path, count, errors);
  if (lines.empty()) return Failf("log send: {} is empty or unreadable", path);
  auto body = Gzip(lines);
  if (!body) return Fail(Wrap("log send: compressing", body.error()));
  const std::string name = logSendName(screens::LocalConfig(env), env.build.build, env.Now());
  *env.out << fmt::format("Sending {} lines ({} KB gzipped) as {}\n", lines.size(), body->size() / 1024, name);
  // Shows the line before the upload, which may take up to kPutTimeout.
  env.out->flush();
  auto reply = putDrop(parts.log_drop, name, *body);
  if (!reply) return Fail(Wrap("log send", reply.error()));
  *env.out << "Drop server: " << *reply << "\n";
  return {};
}

}  // namespace palvenor::handlers
