/*
 * Serves HTTP and the hub's websocket on one port, plain or over TLS, with a pool of threads
 * running a single io_context. Start binds the address, queues the first accept and launches the
 * threads. Each accepted socket becomes an HttpSession that loops through read, Impl::Serve and
 * write; an upgrade on the signal path moves its stream into a WsSession, which passes messages to
 * the hub. Sessions are owned by the shared_ptr in their pending handlers, so one with nothing
 * pending goes away unless someone else holds it. Stop must finish before Impl is destroyed.
 */
#include "tools/central-sim/server.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <deque>
#include <optional>
#include <thread>
#include <type_traits>

#include "intern/common/netaddr.h"
#include "intern/logging/logging.h"
#include "tools/central-sim/control.h"

namespace palvenor::centralsim {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {
constexpr std::string_view kArea = "central-sim";
// 1048576 bytes, applied to HTTP bodies and websocket messages alike.
constexpr size_t kBodyLimit = 1 << 20;
}  // namespace

struct Server::Impl {
  Impl(Account account, ServerOptions opts) : central(std::move(account)), options(std::move(opts)) {}

  HttpReply Serve(const HttpRequest& req);
  void Accept();

  // Declared so that the io_context (and every session it still holds) goes
  // before the TLS context, the hub and the registry it refers to.
  Central central;
  // Holds a reference to central, so it has to be declared after it.
  Hub hub{central};
  ServerOptions options;
  // Empty means plain HTTP; Accept picks the session type by it.
  std::optional<ssl::context> tls;
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> threads;
  std::string host;
  uint16_t port = 0;
  bool stopped = false;
};

namespace {

// Both session classes use this one type, which is what lets HttpSession move its stream into a
// WsSession.
template <bool Tls>
using StreamOf = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

// One websocket connection to the hub. All its work runs on its strand.
template <bool Tls>
class WsSession final : public HubConnection, public std::enable_shared_from_this<WsSession<Tls>> {
 public:
  // The hub hears of the end through OnRead's error, never from the
  // destructor: the last reference may go while the hub holds its lock.
  WsSession(StreamOf<Tls>&& stream, Server::Impl& impl) : ws_(std::move(stream)), impl_(impl) {}

  void Run(http::request<http::string_body> req) {
    req_ = std::move(req);
    // HttpSession turned off the TCP stream's own timer before the handover, so these timeouts are
    // what ends a stalled handshake or a silent peer.
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "palvenor-central-sim"); }));
    ws_.read_message_max(kBodyLimit);
    ws_.async_accept(req_, [self = this->shared_from_this()](beast::error_code ec) { self->OnAccept(ec); });
  }

  // Posting to the strand makes this callable from any thread, and from under the hub's lock,
  // since post does not run the handler inline. The front of the queue is the message being
  // written: a size of 1 after the push means no write is running, so one is started; at 2 or
  // more, OnWrite will get to it.
  void SendText(std::string text) override {
    net::post(ws_.get_executor(), [self = this->shared_from_this(), t = std::move(text)]() mutable {
      if (self->closed_) return;
      self->queue_.push_back(std::move(t));
      if (self->queue_.size() == 1) self->DoWrite();
    });
  }

  // Posted like SendText, so it takes effect after messages sent earlier from the same thread.
  // With an answer still queued it just sets close_pending_, and OnWrite closes once the queue is
  // empty.
  void Close() override {
    net::post(ws_.get_executor(), [self = this->shared_from_this()] {
      if (self->queue_.empty()) {
        self->DoClose();
      } else {
        self->close_pending_ = true;
      }
    });
  }

 private:
  void OnAccept(beast::error_code ec) {
    if (ec) return;
    // The hub must know the connection before the first read, because OnText ignores connections
    // it has no session for.
    impl_.hub.OnOpen(this->shared_from_this());
    DoRead();
  }

  void DoRead() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec) {
      // No new read is started after an error, so the hub gets OnClose once per connection.
      impl_.hub.OnClose(this);
      return;
    }
    std::string text = beast::buffers_to_string(buffer_.data());
    // async_read appends to the buffer, so without this the next message would arrive glued to the
    // last one.
    buffer_.consume(buffer_.size());
    impl_.hub.OnText(this->shared_from_this(), text);
    // The next read starts after the hub has handled this message, which keeps one connection's
    // frames in order.
    DoRead();
  }

  void DoWrite() {
    ws_.text(true);
    // The buffer points into the front string, which must stay put until OnWrite; push_back on a
    // deque does not move existing elements.
    ws_.async_write(net::buffer(queue_.front()),
                    [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnWrite(ec); });
  }

  void OnWrite(beast::error_code ec) {
    if (ec) {
      queue_.clear();
      return;
    }
    queue_.pop_front();
    if (!queue_.empty()) {
      DoWrite();
    } else if (close_pending_) {
      DoClose();
    }
  }

  void DoClose() {
    if (closed_) return;
    // Set before the close starts, so later SendText calls are dropped and a second close does
    // nothing. The pending read then fails, and that is how the hub hears of the end.
    closed_ = true;
    ws_.async_close(websocket::close_code::normal, [self = this->shared_from_this()](beast::error_code) {});
  }

  websocket::stream<StreamOf<Tls>> ws_;
  Server::Impl& impl_;
  http::request<http::string_body> req_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  bool close_pending_ = false;
  bool closed_ = false;
};

// One HTTP connection; hands a websocket upgrade on the signal path to WsSession.
template <bool Tls>
class HttpSession final : public std::enable_shared_from_this<HttpSession<Tls>> {
 public:
  HttpSession(tcp::socket&& socket, Server::Impl& impl, std::string remote)
      : stream_(MakeStream(std::move(socket), impl)), impl_(impl), timer_(stream_.get_executor()),
        remote_(std::move(remote)) {}

  void Run() {
    // Moves the first step onto the stream's strand. It cannot be done in the constructor, as
    // shared_from_this needs an owning shared_ptr to exist.
    net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->Start(); });
  }

 private:
  static StreamOf<Tls> MakeStream(tcp::socket&& socket, Server::Impl& impl) {
    if constexpr (Tls) {
      return StreamOf<Tls>(beast::tcp_stream(std::move(socket)), *impl.tls);
    } else {
      return StreamOf<Tls>(std::move(socket));
    }
  }

  void Start() {
    if constexpr (Tls) {
      beast::get_lowest_layer(stream_).expires_after(10s);
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (ec) {
          logging::Warnf(kArea, "TLS handshake with {} failed: {}", self->remote_, ec.message());
          return;
        }
        self->DoRead();
      });
    } else {
      DoRead();
    }
  }

  void DoRead() {
    // A parser handles one message, so each request gets a new one. buffer_ is kept, as it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    // Covers the idle wait on a kept-alive connection as well as the reading of the request.
    beast::get_lowest_layer(stream_).expires_after(60s);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec) {
      // end_of_stream is the client closing between requests. On other errors nothing stays
      // pending, so the session and its socket are destroyed.
      if (ec == http::error::end_of_stream) Shutdown();
      return;
    }
    http::request<http::string_body> req = parser_->release();
    std::string path = NormalizePath(std::string(req.target()));
    if (websocket::is_upgrade(req) && path == kSignalPath) {
      // A websocket stream brings its own timeouts; left running, the 60 seconds set in DoRead
      // would cut the connection off.
      beast::get_lowest_layer(stream_).expires_never();
      logging::Infof(kArea, "{} websocket {}", remote_, path);
      std::make_shared<WsSession<Tls>>(std::move(stream_), impl_)->Run(std::move(req));
      return;
    }
    HttpRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    r.path = std::move(path);
    for (const auto& field : req) {
      std::string name(field.name_string());
      // Lower-cased because header names ignore case, so handlers can look them up in one
      // spelling. The unsigned char cast is needed as tolower is undefined for negative values.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = std::string(field.value());
    }
    r.body = std::move(req.body());
    r.remote_ip = remote_;
    // Saved in members because req is gone by the time a delayed Write runs.
    keep_alive_ = req.keep_alive();
    version_ = req.version();
    HttpReply reply = impl_.Serve(r);
    if (reply.delay > Duration::zero()) {
      timer_.expires_after(reply.delay);
      // The wait is a timer, not a sleep, so a delayed reply does not hold a thread.
      timer_.async_wait([self = this->shared_from_this(), reply = std::move(reply)](beast::error_code) mutable {
        self->Write(std::move(reply));
      });
    } else {
      Write(std::move(reply));
    }
  }

  void Write(HttpReply reply) {
    // The message must outlive the asynchronous write, so the completion handler shares ownership
    // of it.
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(reply.status), version_);
    res->set(http::field::server, "palvenor-central-sim");
    res->set(http::field::content_type, reply.content_type);
    // Only the header is set here; the body goes out as it stands.
    if (reply.gzip) res->set(http::field::content_encoding, "gzip");
    res->keep_alive(keep_alive_);
    res->body() = std::move(reply.body);
    // Sets Content-Length from the body, so it has to come after the body is in place.
    res->prepare_payload();
    beast::get_lowest_layer(stream_).expires_after(30s);
    http::async_write(stream_, *res, [self = this->shared_from_this(), res](beast::error_code ec, size_t) {
      if (ec) return;
      if (!self->keep_alive_) {
        self->Shutdown();
        return;
      }
      self->DoRead();
    });
  }

  void Shutdown() {
    if constexpr (Tls) {
      // Limits the wait for the client's side of the TLS shutdown. The plain branch closes the
      // sending direction only.
      beast::get_lowest_layer(stream_).expires_after(5s);
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
    } else {
      beast::error_code ec;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    }
  }

  StreamOf<Tls> stream_;
  Server::Impl& impl_;
  net::steady_timer timer_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool keep_alive_ = false;
  unsigned version_ = 11;
};

}  // namespace

HttpReply Server::Impl::Serve(const HttpRequest& req) {
  auto start = std::chrono::steady_clock::now();
  HttpReply reply;
  // An exception that escaped a handler would leave io->run and end the process, so it becomes a
  // 400 with its text as JSON.
  try {
    // Without control_api, paths under /sim/ go to central like any others.
    reply = options.control_api && req.path.starts_with("/sim/") ? HandleControl(central, hub, req)
                                                                 : central.Handle(req);
  } catch (const std::exception& e) {
    reply.status = 400;
    reply.body = nlohmann::json{{"Error", e.what()}}.dump();
  }
  // Measures the handling alone; a requested delay comes later and is logged separately.
  auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  // One line a request: never the body, which may hold a token or password.
  logging::Infof(kArea, "{} {} {} {} ({}{})", req.remote_ip, req.method, req.path, reply.status, FormatDuration(took),
                 reply.delay > Duration::zero() ? ", delayed " + FormatDuration(reply.delay) : "");
  return reply;
}

void Server::Impl::Accept() {
  // Each socket gets its own strand, so the handlers of one session do not run at the same time
  // even with several threads.
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      beast::error_code rec;
      auto ep = socket.remote_endpoint(rec);
      // The peer may already be gone, in which case its address cannot be read and remote stays
      // empty.
      std::string remote = rec ? std::string() : ep.address().to_string();
      if (tls) {
        std::make_shared<HttpSession<true>>(std::move(socket), *this, std::move(remote))->Run();
      } else {
        std::make_shared<HttpSession<false>>(std::move(socket), *this, std::move(remote))->Run();
      }
    }
    // Accepts again even after a failed accept, so one bad connection does not end the service.
    Accept();
  });
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

Result<std::unique_ptr<Server>> Server::Start(Account account, ServerOptions options) {
  auto hp = SplitHostPort(options.listen);
  if (!hp) return Fail(Wrap(fmt::format("invalid listen address {:?}", options.listen), hp.error()));
  auto port = ParsePort(hp->second);
  if (!port) return Fail(Wrap(fmt::format("invalid listen address {:?}", options.listen), port.error()));
  beast::error_code ec;
  // Takes numeric addresses only; a host name such as localhost is refused.
  auto addr = net::ip::make_address(hp->first, ec);
  if (ec) return Failf("invalid listen address {:?}: {}", options.listen, ec.message());

  auto impl = std::make_unique<Impl>(std::move(account), std::move(options));
  // Either half turns TLS on, so a certificate without its key is reported as an error instead of
  // being served in plain HTTP.
  if (!impl->options.tls_cert_pem.empty() || !impl->options.tls_key_pem.empty()) {
    impl->tls.emplace(ssl::context::tls_server);
    impl->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                           ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    impl->tls->use_certificate_chain(net::buffer(impl->options.tls_cert_pem), ec);
    if (ec) return Failf("TLS certificate: {}", ec.message());
    impl->tls->use_private_key(net::buffer(impl->options.tls_key_pem), ssl::context::pem, ec);
    if (ec) return Failf("TLS key: {}", ec.message());
  }

  tcp::endpoint endpoint(addr, *port);
  auto& acc = impl->acceptor;
  acc.open(endpoint.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so ec still holds the first failure at
  // the check below.
  if (!ec) acc.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(endpoint, ec);
  if (!ec) acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Failf("listen on {}: {}", impl->options.listen, ec.message());
  impl->port = acc.local_endpoint().port();
  impl->host = addr.to_string();
  // Queued before the threads start, because run() returns at once when the io_context has no
  // work.
  impl->Accept();
  int threads = std::max(1, impl->options.threads);
  for (int i = 0; i < threads; ++i) impl->threads.emplace_back([io = &impl->ioc] { io->run(); });
  logging::Infof(kArea, "serving {} on {}", impl->tls ? "https" : "http", JoinHostPort(impl->host, std::to_string(impl->port)));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::Stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  net::post(impl_->ioc, [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor.close(ec);
  });
  impl_->ioc.stop();
  // Joining waits for handlers that are still running, so Stop must not be called from one of
  // these threads.
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
}

uint16_t Server::port() const { return impl_->port; }
std::string Server::host() const { return impl_->host; }
std::string Server::BaseURL() const {
  return fmt::format("{}://{}", impl_->tls ? "https" : "http", JoinHostPort(impl_->host, std::to_string(impl_->port)));
}
Central& Server::central() { return impl_->central; }
Hub& Server::hub() { return impl_->hub; }

}  // namespace palvenor::centralsim
