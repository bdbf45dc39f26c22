/*
 * Checks a camera stream by sending DESCRIBE over a TCP connection and turning the status into a
 * short text. RTSPCheck validates its arguments, dials, and hands the socket to a Conn, through
 * which both the requests and the answers go. ReadAnswer parses one answer's head and drops its
 * body, so that a second request after a 401 can use the same connection. Failures inside Conn or
 * the parser carry their own texts, but RTSPCheck replaces them with one sentence about no RTSP
 * answer.
 */
#include "cmd/palvenor-ui/camera/rtsp.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <optional>

#include "cmd/palvenor-ui/launch/target_rules.h"
#include "intern/common/strings.h"
#include "intern/hostnet/dial.h"

namespace palvenor::camera {
namespace {

using Clock = std::chrono::steady_clock;

// The connection with one deadline for every read and write, and a
// buffered reader of kRTSPReadBuffer bytes.
class Conn {
 public:
  Conn(hostnet::UniqueFd fd, Clock::time_point deadline) : fd_(std::move(fd)), deadline_(deadline) {}

  Status WriteAll(std::string_view data) {
    while (!data.empty()) {
      if (auto st = Wait(POLLOUT); !st) return st;
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
      // could end the program. A partial send is normal, and the loop goes on with the rest.
      ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Fail(ErrnoError(errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // One line without its trailing CR and LF characters; a line longer than
  // kRTSPMaxLine fails.
  Result<std::string> ReadLine() {
    std::string line;
    for (;;) {
      if (head_ == tail_) {
        if (auto st = Fill(); !st) return std::unexpected(st.error());
      }
      const char* begin = buf_.data() + head_;
      const char* end = buf_.data() + tail_;
      const char* nl = static_cast<const char*>(std::memchr(begin, '\n', static_cast<size_t>(end - begin)));
      size_t take = nl ? static_cast<size_t>(nl - begin) + 1 : static_cast<size_t>(end - begin);
      // Checked before appending, so line never grows beyond the cap. The line end counts too:
      // 8190 characters plus CR LF just fit.
      if (line.size() + take > kRTSPMaxLine) return Fail("answer line too long");
      line.append(begin, take);
      head_ += take;
      if (nl) break;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }

  // Reads and drops n bytes.
  Status Discard(unsigned long long n) {
    while (n > 0) {
      if (head_ == tail_) {
        if (auto st = Fill(); !st) return st;
      }
      size_t take = static_cast<size_t>(std::min<unsigned long long>(n, tail_ - head_));
      head_ += take;
      n -= take;
    }
    return {};
  }

 private:
  Status Wait(short events) {
    for (;;) {
      const auto now = Clock::now();
      if (now >= deadline_) return Fail("i/o timeout");
      // Rounded up, so that poll never wakes before the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now).count();
      pollfd p{fd_.get(), events, 0};
      // The upper bound keeps the value within int; a longer wait simply takes another turn of the
      // loop.
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Fail(ErrnoError(errno));
      if (r == 0) continue;  // the loop checks the deadline
      return {};
    }
  }

  // Overwrites the buffer from its start, so it may be called only when head_ equals tail_, as
  // both callers check.
  Status Fill() {
    for (;;) {
      if (auto st = Wait(POLLIN); !st) return st;
      ssize_t n = ::recv(fd_.get(), buf_.data(), buf_.size(), 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return Fail(ErrnoError(errno));
      if (n == 0) return Fail("EOF");
      head_ = 0;
      tail_ = static_cast<size_t>(n);
      return {};
    }
  }

  hostnet::UniqueFd fd_;
  Clock::time_point deadline_;
  std::array<char, kRTSPReadBuffer> buf_{};
  // The unread bytes are those from head_ up to tail_. They may already belong to the next answer,
  // so both answers must be read through the same Conn.
  size_t head_ = 0;
  size_t tail_ = 0;
};

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased, the last wins
};

// Accepts digits only: a sign, a space or an empty text gives nothing, and so does a value above
// max.
std::optional<unsigned long long> Decimal(std::string_view s, unsigned long long max) {
  if (s.empty()) return std::nullopt;
  unsigned long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > max) return std::nullopt;
  }
  return v;
}

Result<Answer> ReadAnswer(Conn& conn) {
  auto status_line = conn.ReadLine();
  if (!status_line) return std::unexpected(status_line.error());
  std::string_view rest = *status_line;
  std::string_view fields[2];
  size_t count = 0;
  // Takes the first two words: "RTSP/1.0 401 Unauthorized" gives "RTSP/1.0" and "401", and the
  // reason text is not looked at.
  while (count < 2) {
    rest = Trim(rest);
    if (rest.empty()) break;
    size_t end = 0;
    while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
    fields[count++] = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  if (count < 2 || !fields[0].starts_with("RTSP/")) return Fail("not an RTSP answer");
  auto code = Decimal(fields[1], 999'999'999);
  if (!code) return Fail("not an RTSP status");
  Answer answer;
  answer.status = static_cast<int>(*code);
  for (size_t lines = 0;; ++lines) {
    // The blank line must come within 100 lines, which leaves 99 for headers; lines without a
    // colon count as well.
    if (lines >= kRTSPMaxHeaders) return Fail("too many header lines");
    auto line = conn.ReadLine();
    if (!line) return std::unexpected(line.error());
    // An empty string can only be a blank line, since the end of the connection is an error in
    // ReadLine.
    if (line->empty()) break;
    size_t colon = line->find(':');
    if (colon == std::string::npos) continue;
    answer.headers[Lower(Trim(std::string_view(*line).substr(0, colon)))] =
        std::string(Trim(std::string_view(*line).substr(colon + 1)));
  }
  // Position the connection at the next answer; a failure here is ignored.
  if (auto it = answer.headers.find("content-length"); it != answer.headers.end()) {
    // A body that never arrives in full can hold this until the deadline, yet the parsed status
    // still counts.
    if (auto n = Decimal(it->second, 1ull << 62); n && *n > 0) (void)conn.Discard(*n);
  }
  return answer;
}

}  // namespace

std::string DescribeRequest(std::string_view url, int cseq, std::string_view authorization) {
  std::string out = fmt::format("DESCRIBE {} RTSP/1.0\r\nCSeq: {}\r\nUser-Agent: Palvenor\r\nAccept: application/sdp\r\n",
                                url, cseq);
  if (!authorization.empty()) out += fmt::format("Authorization: {}\r\n", authorization);
  return out + "\r\n";
}

Status RTSPCheck(std::string_view host, long long port, std::string_view path, std::string_view user,
                 std::string_view password, const RTSPOptions& options) {
  // The checks come before the dial. The port in particular must pass before it is cast to 16
  // bits, where 65536 would become 0.
  if (!uilaunch::ValidHost(host)) return Failf("invalid host {:?}", host);
  if (!uilaunch::ValidPort(port)) return Failf("invalid port {}", port);
  if (!uilaunch::ValidStreamPath(path)) return Failf("invalid stream path {:?}", path);
  if (!user.empty() && !uilaunch::ValidUser(user)) return Failf("invalid user {:?}", user);

  const std::string url = fmt::format("rtsp://{}:{}{}", host, port, path);
  // validHost admits no ":", so the host never needs brackets here.
  auto fd = hostnet::DialTCP4(host, static_cast<uint16_t>(port), options.connect_timeout);
  if (!fd) return Failf("port {} on the camera does not answer", port);
  // The deadline starts here, so the time spent connecting comes on top of it.
  Conn conn(std::move(*fd), Clock::now() + std::chrono::duration_cast<Clock::duration>(options.deadline));
  const auto no_answer = [&] { return Failf("the camera did not answer RTSP on port {}", port); };

  if (!conn.WriteAll(DescribeRequest(url, 1, ""))) return no_answer();
  auto answer = ReadAnswer(conn);
  if (!answer) return no_answer();

  if (answer->status == 401) {
    if (user.empty()) return Fail("the camera wants a login");
    // Of several challenges only the last header line is left in the map, so the camera's order
    // decides between Basic and Digest.
    auto challenge = answer->headers.find("www-authenticate");
    std::string auth = challenge == answer->headers.end()
                           ? std::string()
                           : rtspAuthHeader(challenge->second, user, password, "DESCRIBE", url);
    if (auth.empty()) return Fail("the camera uses an authentication method this client does not support");
    if (!conn.WriteAll(DescribeRequest(url, 2, auth))) return no_answer();
    // A second 401 is not retried but falls to the switch below, which reports a rejected login.
    answer = ReadAnswer(conn);
    if (!answer) return no_answer();
  }

  switch (answer->status) {
    case 200: return {};
    case 401:
    case 403: return Fail("the camera rejected the login");
    case 404: return Failf("the camera has no stream at {}", path);
    default: return Failf("the camera answered {}", answer->status);
  }
}

}  // namespace palvenor::camera
