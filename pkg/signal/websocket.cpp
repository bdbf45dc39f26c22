#include "pkg/signal/websocket.h"

#include <fcntl.h>

#include <atomic>
#include <cctype>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "intern/common/netaddr.h"
#include "intern/common/thread_name.h"

namespace palvenor::signal {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string path;  // path and query
  bool host_is_ip = false;
};

Result<Target> ParseTarget(std::string_view url) {
  Target t;
  if (url.starts_with("wss://")) {
    t.tls = true;
    url.remove_prefix(6);
  } else if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else {
    return Fail("malformed ws or wss URL");
  }
  size_t end = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : url.substr(end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  t.path = rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
  auto hp = SplitHostPort(authority);
  if (hp) {
    t.host = hp->first;
    t.port = hp->second;
  } else {
    t.host = std::string(authority);
    if (t.host.size() > 2 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
    t.port = t.tls ? "443" : "80";
  }
  if (t.host.empty()) return Fail("malformed ws or wss URL: missing host");
  if (auto p = ParsePort(t.port); !p) return Failf("malformed ws or wss URL: invalid port {:?}", t.port);
  t.host_is_ip = IPAddr::TryParse(t.host).has_value();
  t.host_header = std::string(authority);
  return t;
}

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

class Conn final : public WebSocket {
 public:
  using Plain = websocket::stream<beast::tcp_stream>;
  using Secure = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  Conn(Target target, DialOptions options)
      : target_(std::move(target)),
        options_(std::move(options)),
        work_(asio::make_work_guard(ioc_)),
        resolver_(ioc_),
        ssl_ctx_(asio::ssl::context::tls_client) {
    if (target_.tls) {
      secure_.emplace(ioc_, ssl_ctx_);
    } else {
      plain_.emplace(ioc_);
    }
    thread_ = std::thread([this] {
      SetThreadName("signal-io");
      ioc_.run();
    });
  }

  beast::tcp_stream& Lowest() {
    return plain_ ? beast::get_lowest_layer(*plain_) : beast::get_lowest_layer(*secure_);
  }

  template <class F>
  auto WithStream(F&& f) {
    return plain_ ? f(*plain_) : f(*secure_);
  }

  void AbortSocket() {
    error_code ignored;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    Lowest().socket().close(ignored);
  }

  Status PrepareTLS() {
    error_code ec;
    ssl_ctx_.set_default_verify_paths(ec);
    if (ec) return Failf("cannot load the trusted roots: {}", ec.message());
    ssl_ctx_.set_verify_mode(asio::ssl::verify_peer);
    SSL* ssl = secure_->next_layer().native_handle();
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (target_.host_is_ip) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, target_.host.c_str()) != 1) return Fail("cannot set the expected address");
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (X509_VERIFY_PARAM_set1_host(param, target_.host.c_str(), 0) != 1) return Fail("cannot set the expected host name");
      if (SSL_set_tlsext_host_name(ssl, target_.host.c_str()) != 1) return Fail("cannot set the server name");
    }
    return {};
  }

  // Starts an operation on the I/O thread and waits for its end; a deadline
  // that passes first closes the socket and the result is "i/o timeout".
  template <class Init>
  Status Await(Duration timeout, Init init) {
    auto promise = std::make_shared<std::promise<error_code>>();
    auto future = promise->get_future();
    auto timed_out = std::make_shared<bool>(false);
    asio::post(ioc_, [this, promise, timed_out, timeout, init]() mutable {
      if (closed_) {
        promise->set_value(asio::error::operation_aborted);
        return;
      }
      auto timer = std::make_shared<asio::steady_timer>(ioc_);
      if (timeout.count() > 0) {
        timer->expires_after(timeout);
        timer->async_wait([this, timed_out](error_code ec) {
          if (ec) return;
          *timed_out = true;
          resolver_.cancel();
          AbortSocket();
        });
      }
      init([promise, timer](error_code ec) {
        timer->cancel();
        promise->set_value(ec);
      });
    });
    error_code ec;
    try {
      ec = future.get();
    } catch (const std::future_error&) {
      return Fail("connection closed");
    }
    // timed_out is written on the I/O thread before the operation's handler
    // runs there, and the future orders it before this read.
    if (*timed_out) return Fail("i/o timeout");
    if (!ec) return {};
    if (ec == websocket::error::closed) {
      return Failf("websocket: close {}", remote_code_.load());
    }
    if (ec == asio::error::operation_aborted && closed_) return Fail("use of closed network connection");
    if (ec.category() == asio::error::get_ssl_category()) {
      long verify = target_.tls ? SSL_get_verify_result(secure_->next_layer().native_handle()) : X509_V_OK;
      if (verify != X509_V_OK) {
        return Failf("tls: {}", X509_verify_cert_error_string(verify));
      }
    }
    return Fail(LowerFirst(ec.message()));
  }


  ~Conn() override {
    (void)Close();
    work_.reset();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  Status Dial() {
    auto deadline = std::chrono::steady_clock::now() + options_.handshake_timeout;
    auto remaining = [&] {
      auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
      return left.count() > 0 ? left : Duration(1);
    };
    // Resolved on the I/O thread itself: Asio's asynchronous resolve starts
    // a resolver thread of its own that then lives as long as the
    // connection, a second "signal-io" thread for every hub connection. The
    // lookup is bounded by the system resolver's own time-outs instead of
    // the handshake's.
    tcp::resolver::results_type endpoints;
    if (auto s = Await(remaining(), [&](auto done) {
          error_code ec;
          endpoints = resolver_.resolve(target_.host, target_.port, ec);
          done(ec);
        });
        !s) {
      return s;
    }
    if (auto s = Await(remaining(), [&](auto done) {
          Lowest().async_connect(endpoints, [done](error_code ec, const tcp::endpoint&) { done(ec); });
        });
        !s) {
      return s;
    }
    {
      // Asio opens its sockets without close-on-exec.
      int fd = Lowest().socket().native_handle();
      int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    if (target_.tls) {
      if (auto s = PrepareTLS(); !s) return s;
      if (auto s = Await(remaining(),
                         [&](auto done) { secure_->next_layer().async_handshake(asio::ssl::stream_base::client, done); });
          !s) {
        return std::unexpected(Wrap("tls handshake", s.error()));
      }
    }
    return WithStream([&](auto& ws) -> Status {
      ws.set_option(websocket::stream_base::decorator([ua = options_.user_agent](websocket::request_type& req) {
        req.set(beast::http::field::user_agent, ua);
      }));
      ws.read_message_max(options_.max_message_bytes);
      ws.auto_fragment(false);
      // Control frames (the hub's pongs above all) show that it is alive.
      ws.control_callback([this](websocket::frame_type, beast::string_view) { MarkReceived(); });
      auto s = Await(remaining(), [&](auto done) { ws.async_handshake(target_.host_header, target_.path, done); });
      if (!s) return s;
      // Bounds the closing handshake, so a hub that never ends the TCP
      // connection after a close frame cannot hold a read forever.
      websocket::stream_base::timeout t{};
      t.handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.handshake_timeout);
      t.idle_timeout = websocket::stream_base::none();
      t.keep_alive_pings = false;
      ws.set_option(t);
      MarkReceived();
      return s;
    });
  }

  Result<std::string> Read(Duration timeout) override {
    std::string out;
    auto s = WithStream([&](auto& ws) {
      return Await(timeout, [&](auto done) {
        ws.async_read(read_buffer_, [this, &ws, &out, done](error_code ec, size_t) {
          if (ec == websocket::error::closed) remote_code_ = static_cast<int>(ws.reason().code);
          if (!ec) {
            MarkReceived();
            out = beast::buffers_to_string(read_buffer_.data());
            read_buffer_.consume(read_buffer_.size());
          }
          done(ec);
        });
      });
    });
    if (!s) return std::unexpected(s.error());
    return out;
  }

  Status Write(std::string_view text, Duration timeout) override {
    auto data = std::make_shared<std::string>(text);
    return WithStream([&](auto& ws) {
      return Await(timeout, [&](auto done) {
        ws.text(true);
        ws.async_write(asio::buffer(*data), [data, done](error_code ec, size_t) { done(ec); });
      });
    });
  }

  Status Ping(Duration timeout) override {
    return WithStream([&](auto& ws) { return Await(timeout, [&](auto done) { ws.async_ping({}, done); }); });
  }

  Status Close() override {
    if (closing_.exchange(true)) return {};
    auto promise = std::make_shared<std::promise<error_code>>();
    auto future = promise->get_future();
    asio::post(ioc_, [this, promise] {
      closed_ = true;
      resolver_.cancel();
      bool open = WithStream([](auto& ws) { return ws.is_open(); });
      if (!open) {
        AbortSocket();
        promise->set_value({});
        return;
      }
      auto timer = std::make_shared<asio::steady_timer>(ioc_);
      timer->expires_after(std::chrono::seconds(1));
      timer->async_wait([this](error_code ec) {
        if (!ec) AbortSocket();
      });
      WithStream([&](auto& ws) {
        ws.async_close(websocket::close_code::normal, [this, promise, timer](error_code ec) {
          timer->cancel();
          AbortSocket();
          promise->set_value(ec);
        });
      });
    });
    error_code ec;
    try {
      ec = future.get();
    } catch (const std::future_error&) {
      return {};
    }
    // The hub may have closed first or the socket may be gone already:
    // neither is a failure of ours.
    if (!ec || ec == asio::error::operation_aborted || ec == websocket::error::closed ||
        ec == asio::error::broken_pipe || ec == asio::error::connection_reset || ec == asio::error::bad_descriptor ||
        ec == beast::error::timeout || ec == asio::ssl::error::stream_truncated) {
      return {};
    }
    return Fail(LowerFirst(ec.message()));
  }

  int RemoteCloseCode() const override { return remote_code_; }

  std::chrono::steady_clock::time_point LastReceived() const override {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_received_.load()));
  }

 private:
  Target target_;
  DialOptions options_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tcp::resolver resolver_;
  asio::ssl::context ssl_ctx_;
  std::optional<Plain> plain_;
  std::optional<Secure> secure_;
  beast::flat_buffer read_buffer_;
  void MarkReceived() { last_received_ = std::chrono::steady_clock::now().time_since_epoch().count(); }

  std::atomic<int> remote_code_{0};
  std::atomic<std::chrono::steady_clock::rep> last_received_{0};
  std::atomic<bool> closing_{false};
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<WebSocket>> WebSocket::Dial(std::string_view url, const DialOptions& options) {
  auto target = ParseTarget(url);
  if (!target) return std::unexpected(target.error());
  std::unique_ptr<Conn> conn;
  try {
    conn = std::make_unique<Conn>(std::move(*target), options);
  } catch (const std::exception& e) {
    return Failf("cannot set up the connection: {}", e.what());
  }
  if (auto s = conn->Dial(); !s) return std::unexpected(s.error());
  return std::unique_ptr<WebSocket>(std::move(conn));
}

}  // namespace palvenor::signal
