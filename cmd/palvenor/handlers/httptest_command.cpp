// `httptest`: plain HTTP reachability between two hosts, typically across
// the tunnel. `httptest <port>` serves "OK" on every path until SIGINT or
// SIGTERM; `httptest <host> [port]` fetches "/" and prints one line.
//
// The probe speaks HTTP/1.0 over its own socket rather than through the
// agent's HTTP client: it reports the status line exactly as the server
// sent it, and tells a refused connection, a time-out and an unknown host
// apart by the system's own error codes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <ostream>
#include <thread>

#include "intern/common/clock.h"
#include "cmd/palvenor/handlers/commands.h"
#include "cmd/palvenor/handlers/parts.h"
#include "cmd/palvenor/handlers/more_commands.h"
#include "cmd/palvenor/handlers/screen_commands.h"
#include "intern/paths/paths.h"

namespace palvenor::handlers {
namespace {

using Clock = std::chrono::steady_clock;

// Set by the SIGINT/SIGTERM handler while the test server runs.
std::atomic<bool> g_stop_signal{false};

// Owns one descriptor and closes it on destruction; a negative value means none. With copying
// deleted there is no implicit move either, so one descriptor has one owner, and std::optional<Fd>
// has to build it in place with emplace.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::optional<int> ParseInt(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Waits for fd to be ready for events until deadline; false on time-out.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Worked out anew on every pass, so a wait broken off by a signal goes on with the time that
    // is left instead of starting over.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Must come before poll, which takes a negative time-out as "wait for ever".
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    // Error and hang-up conditions also end the wait with true; the caller learns of them from its
    // next recv, send or SO_ERROR.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

std::string PeerText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    // A dual-stack listener sees IPv4 clients as ::ffff:10.0.0.7. The IPv4 address is the last
    // four of the sixteen bytes, from index 12, and is printed as plain IPv4.
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
      return fmt::format("{}:{}", host, ntohs(a->sin6_port));
    }
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  return fmt::format("{}:{}", host, port);
}

// Answers one request: reads its head (5 s at most), then "OK".
void ServeOne(int fd, const sockaddr_storage& peer, std::ostream& out, std::mutex& out_mu) {
  // Takes over the descriptor, so all the early returns below close the connection.
  Fd conn(fd);
  // One deadline for the whole head: a client that sends a byte at a time does not gain new time
  // with each read.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  std::string head;
  char buf[2048];
  // Searches all that has come so far, since the blank line may be split over two reads. Bare
  // newlines are accepted as well, and a head that reaches 64 KiB is answered without waiting for
  // its end.
  while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos &&
         head.size() < 65536) {
    if (!WaitFor(fd, POLLIN, deadline)) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // The client closed or failed before finishing its head; it gets no answer and no line in the
    // output.
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  // Content-Length counts "OK" and the newline, 3 bytes; a change to the body has to change it
  // too.
  static constexpr std::string_view kAnswer =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nConnection: close\r\n\r\nOK\n";
  // send with MSG_NOSIGNAL: a client that left must not end the server.
  for (std::string_view rest = kAnswer; !rest.empty();) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Connection threads share out, so the lock keeps their lines whole.
  std::lock_guard lock(out_mu);
  out << PeerText(peer) << " -> OK\n" << std::flush;
}

}  // namespace

// Blocks until stop is requested or the socket cannot be set up. Connections run on threads of
// their own, and all of them are joined before it returns.
Status RunHTTPTestServer(int port, std::ostream& out, std::stop_token stop) {
  if (port < 1 || port > 65535) return Failf("invalid port: {}", port);
  out << "Listening on :" << port << "\n" << std::flush;
  // All addresses: one dual-stack socket, or IPv4 alone where IPv6 is off.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1, zero = 0;
  int bound = -1;
  if (fd >= 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_any;
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // A taken port is final. Any other failure to bind falls through to the IPv4 attempt below.
    if (bound != 0 && errno == EADDRINUSE) {
      ::close(fd);
      return Failf("server error: listen tcp :{}: bind: address already in use", port);
    }
    if (bound != 0) ::close(fd);
  }
  if (fd < 0 || bound != 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Failf("server error: socket: {}", ErrnoText(errno));
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Failf("server error: listen tcp :{}: bind: {}", port, ErrnoText(err));
    }
  }
  // From here on the descriptor is closed by its owner; the paths above had to close it by hand.
  Fd listener(fd);
  if (::listen(fd, 64) != 0) return Failf("server error: listen tcp :{}: {}", port, ErrnoText(errno));

  // Declared before conns, so that it outlives the threads that lock it, on whatever way the
  // function is left.
  std::mutex out_mu;
  std::vector<std::jthread> conns;
  while (!stop.stop_requested()) {
    pollfd p{fd, POLLIN, 0};
    // The short time-out bounds how long a stop request goes unnoticed: 100 ms while no client
    // comes.
    if (::poll(&p, 1, 100) <= 0) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int c = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (c < 0) continue;
    // c and peer are copied because they belong to this pass of the loop; out and out_mu may be
    // references because the threads are joined before either goes away.
    conns.emplace_back([c, peer, &out, &out_mu] { ServeOne(c, peer, out, out_mu); });
  }
  // Graceful: no new connections; open requests finish (5 s at most each).
  conns.clear();
  return {};
}

// Prints one line on whichever path it ends. The clock starts before the name lookup, so the
// lookup's time is part of the reported milliseconds and is taken off what connecting, writing and
// reading may still use.
void HTTPTestProbe(const std::string& host, int port, std::ostream& out, std::chrono::milliseconds timeout) {
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  auto line = [&](std::string_view what) { out << host << ":" << port << " " << what << "\n"; };

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int gai = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (gai != 0 || found == nullptr) {
    // These codes mean that the name has no address. Others, such as a temporary resolver failure,
    // say nothing about the host and are shown with the resolver's own text.
    if (gai == EAI_NONAME || gai == EAI_NODATA || gai == EAI_FAIL) {
      line("host not found");
    } else {
      line(fmt::format("error: lookup {}: {}", host, ::gai_strerror(gai)));
    }
    return;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);

  int err = 0;
  std::optional<Fd> conn;
  for (addrinfo* ai = found; ai != nullptr && !conn; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    // On a non-blocking socket EINPROGRESS is the normal start of a connection, not a failure.
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      err = errno;
      ::close(fd);
      continue;
    }
    // Ends the loop instead of trying the next address, since the deadline is shared and has no
    // time left.
    if (!WaitFor(fd, POLLOUT, deadline)) {
      err = ETIMEDOUT;
      ::close(fd);
      break;
    }
    // A writable socket has finished connecting, well or badly; SO_ERROR tells which, with 0 for
    // success.
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      ::close(fd);
      continue;
    }
    conn.emplace(fd);
  }
  if (!conn) {
    if (err == ECONNREFUSED) {
      line("connection refused");
    } else if (err == ETIMEDOUT) {
      line("timeout");
    } else {
      line(fmt::format("error: dial tcp: {}", ErrnoText(err)));
    }
    return;
  }
  const int fd = conn->get();
  // An IPv6 address needs brackets in the Host header: fd00::7 and port 80 give "[fd00::7]:80".
  // Speaking HTTP/1.0 means the body comes without chunked framing, so it can be compared as
  // received.
  const std::string request = fmt::format("GET / HTTP/1.0\r\nHost: {}:{}\r\nUser-Agent: palvenor-httptest\r\n\r\n",
                                          host.find(':') != std::string::npos ? "[" + host + "]" : host, port);
  // The socket is non-blocking: write with the same deadline.
  for (size_t sent = 0; sent < request.size();) {
    if (!WaitFor(fd, POLLOUT, deadline)) return line("timeout");
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    // EAGAIN and EINTR are not failures; the loop waits again and sends the rest.
    if (n < 0 && errno != EAGAIN && errno != EINTR) return line(fmt::format("error: write: {}", ErrnoText(errno)));
    if (n > 0) sent += static_cast<size_t>(n);
  }
  std::string data;
  size_t head_end = std::string::npos;
  std::optional<Clock::time_point> answered;
  char buf[4096];
  for (;;) {
    // 1024 bytes of body are all that is looked at below, so a large page is not read to its end.
    if (head_end != std::string::npos && data.size() - head_end >= 1024) break;
    if (!WaitFor(fd, POLLIN, deadline)) {
      if (head_end == std::string::npos) return line("timeout");
      break;  // what came of the body is enough
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      // An error after the head is complete does not matter any more; what has arrived is judged
      // as it is.
      if (n < 0 && head_end == std::string::npos) return line(fmt::format("error: read: {}", ErrnoText(errno)));
      break;
    }
    // Stops the clock at the first bytes received, so the time shown does not include reading the
    // body.
    if (!answered) answered = Clock::now();
    data.append(buf, static_cast<size_t>(n));
    if (head_end == std::string::npos) {
      // head_end is the index of the first body byte. In "HTTP/1.0 200 OK" followed by the blank
      // line, the mark is found at 15 and the body starts at 19.
      auto p = data.find("\r\n\r\n");
      if (p != std::string::npos) head_end = p + 4;
    }
  }
  if (head_end == std::string::npos) return line("error: malformed HTTP response");
  // "HTTP/1.1 404 Not Found": the code, and the status text as sent.
  std::string status_line = data.substr(0, data.find("\r\n"));
  auto sp = status_line.find(' ');
  std::string status_text = sp == std::string::npos ? "" : paths::TrimSpace(status_line.substr(sp + 1));
  // Takes the part before the first space: "404 Not Found" gives 404. A status with no text after
  // the code, "200", is used whole.
  auto code = ParseInt(status_text.substr(0, status_text.find(' ')));
  if (!code) return line("error: malformed HTTP response");
  std::string body = paths::TrimSpace(data.substr(head_end, 1024));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*answered - start).count();
  // The body is trimmed, so this server's "OK" plus newline matches. A 200 with some other page
  // takes the other branch, which shows that a different web server holds the port.
  if (*code == 200 && (body == "OK" || body.empty())) {
    line(fmt::format("OK ({}ms)", ms));
  } else {
    line(fmt::format("{} {} ({}ms)", *code, status_text, ms));
  }
}

// A single word that is a number starts the server; any other single word is a host. A host
// written as a bare number can therefore be probed only with a port after it.
Status HandleHTTPTest(const CommandParts& parts, const std::vector<std::string>& words) {
  std::ostream& out = *parts.Env().out;
  if (words.empty()) {
    out << "Usage: httptest <port>        # server\n"
        << "       httptest <host> [port] # client\n";
    return {};
  }
  if (words.size() > 2) return Fail("too many arguments");
  if (words.size() == 2) {
    auto port = ParseInt(words[1]);
    if (!port) return Failf("invalid port: {}", words[1]);
    if (*port < 1 || *port > 65535) return Failf("invalid port: {}", *port);
    // The probe's outcome is in its printed line alone: a refused connection or a time-out still
    // returns success here.
    HTTPTestProbe(words[0], *port, out, std::chrono::seconds(10));
    return {};
  }
  if (auto port = ParseInt(words[0])) {
    // Serve until SIGINT or SIGTERM. Other threads of the process may
    // exist with these signals unblocked, so a handler (not a mask) catches
    // them and a task of its own turns the flag into the stop request.
    g_stop_signal.store(false);
    struct sigaction sa {}, old_int{}, old_term{};
    // Does no more than store to an atomic, as little else is allowed in a signal handler. A
    // lambda used as a handler cannot capture, which is why the flag is at namespace scope.
    sa.sa_handler = [](int) { g_stop_signal.store(true); };
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &old_int);
    ::sigaction(SIGTERM, &sa, &old_term);
    std::stop_source stop;
    // Turns the flag into a stop request on an ordinary thread, looking every 50 ms; the accept
    // loop then sees it within about another 100 ms.
    std::jthread waiter([&](std::stop_token st) {
      while (!st.stop_requested()) {
        if (g_stop_signal.load()) {
          stop.request_stop();
          return;
        }
        SleepFor(std::chrono::milliseconds(50));
      }
    });
    Status st = RunHTTPTestServer(*port, out, stop.get_token());
    // The server may also return because the port was taken, with no signal received. Without this
    // request the waiter would go on looping and the join would not return.
    waiter.request_stop();
    waiter.join();
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);
    return st;
  }
  // A host without a port is probed on 80, the usual HTTP port.
  HTTPTestProbe(words[0], 80, out, std::chrono::seconds(10));
  return {};
}

}  // namespace palvenor::handlers
