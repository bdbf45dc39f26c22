#include "intern/apiserver/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <string>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "intern/apiserver/identity.h"
#include "intern/apiserver/log_text.h"
#include "intern/common/netaddr.h"
#include "intern/config/manager.h"
#include "intern/logging/logging.h"
#include "intern/httpclient/http.h"
#include "intern/common/thread_name.h"

namespace palvenor::apiserver {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr std::string_view kArea = "api";

void SetCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// The path of a request target, without its query.
std::string_view PathOf(std::string_view target) {
  auto q = target.find_first_of("?#");
  return q == std::string_view::npos ? target : target.substr(0, q);
}

}  // namespace

struct HostAPI::Impl {
  explicit Impl(ServerOptions o) : opts(std::move(o)) {
    if (!opts.config) opts.config = [] { return models::Config{}; };
    if (!opts.conntest.config) opts.conntest.config = opts.config;
    conntest = std::make_unique<ConnTestService>(opts.conntest);
  }

  // One admitted connection. reclaim closes it from any thread; it is set
  // right after the session is made.
  struct Slot {
    std::string source;
    bool tunnel = false;
    bool in_head = true;  // its request head has not been read yet
    std::function<void()> reclaim;
  };

  // Admits a new connection from source, unless the caps say no, and
  // answers its slot id (0: refused). When the table (or the underlay
  // sources' share of it) is full, the oldest connection that has not
  // delivered its request head is reclaimed for it: an underlay source only
  // ever takes an underlay source's slot, so peers on the tunnel always find
  // room. reclaimed receives what closes the reclaimed one.
  uint64_t Enter(const std::string& source, bool tunnel, std::function<void()>& reclaimed) {
    std::lock_guard lock(mu);
    if (auto it = per_source.find(source); it != per_source.end() && it->second >= opts.max_sessions_per_source) {
      return 0;
    }
    const int underlay_cap = opts.max_sessions - TunnelReserve();
    const bool full = active >= opts.max_sessions || (!tunnel && underlay_active >= underlay_cap);
    if (full) {
      auto victim = OldestInHead(/*tunnel=*/false);
      if (victim == slots.end() && tunnel) victim = OldestInHead(/*tunnel=*/true);
      if (victim == slots.end()) return 0;
      reclaimed = std::move(victim->second.reclaim);
      ReleaseLocked(victim);
    }
    ++per_source[source];
    ++active;
    if (!tunnel) ++underlay_active;
    const uint64_t id = ++next_id;
    slots.emplace(id, Slot{.source = source, .tunnel = tunnel});
    return id;
  }
  void Attach(uint64_t id, std::function<void()> reclaim) {
    std::lock_guard lock(mu);
    if (auto it = slots.find(id); it != slots.end()) it->second.reclaim = std::move(reclaim);
  }
  void HeadRead(uint64_t id) {
    std::lock_guard lock(mu);
    if (auto it = slots.find(id); it != slots.end()) it->second.in_head = false;
  }
  // A session's end; nothing when its slot was reclaimed already.
  void Leave(uint64_t id) {
    std::lock_guard lock(mu);
    if (auto it = slots.find(id); it != slots.end()) ReleaseLocked(it);
    cv.notify_all();
  }
  // Whether source is a tunnel address (inside the mesh network). The
  // network is read from the configuration at most once a second.
  bool FromTunnel(const std::string& source) {
    auto ip = IPAddr::TryParse(source);
    if (!ip) return false;
    const auto now = std::chrono::steady_clock::now();
    std::vector<IPPrefix> nets;
    bool cached = false;
    {
      std::lock_guard lock(mu);
      if (mesh_read && now - *mesh_read < std::chrono::seconds(1)) {
        nets = mesh;
        cached = true;
      }
    }
    if (!cached) {
      const models::Config cfg = opts.config();
      std::string_view list = cfg.Wireguard.Network;
      while (!list.empty()) {
        auto comma = list.find(',');
        std::string item(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        while (!item.empty() && item.front() == ' ') item.erase(item.begin());
        while (!item.empty() && item.back() == ' ') item.pop_back();
        if (auto p = IPPrefix::Parse(item); p && p->bits() > 0) nets.push_back(p->Masked());
      }
      std::lock_guard lock(mu);
      mesh = nets;
      mesh_read = now;
    }
    const IPAddr addr = ip->Unmap();
    for (const auto& n : nets) {
      if (n.Contains(addr)) return true;
    }
    return false;
  }
  void Accept();

  ServerOptions opts;
  std::unique_ptr<ConnTestService> conntest;
  // Declared before the I/O context: connections that are still pending
  // when it is destroyed leave through Leave().
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;
  int underlay_active = 0;                // of them from outside the mesh network
  std::map<std::string, int> per_source;  // connections by source address
  std::map<uint64_t, Slot> slots;         // by id, oldest first
  uint64_t next_id = 0;
  std::vector<IPPrefix> mesh;  // the mesh network as last read
  std::optional<std::chrono::steady_clock::time_point> mesh_read;
  LogBudget refused_log{10, std::chrono::minutes(1)};
  bool started = false;
  bool shut = false;
  bool ended = false;
  uint16_t port = 0;

  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  net::steady_timer retry{ioc};
  std::vector<std::thread> threads;

 private:
  // The slots kept for tunnel sources: a quarter of the table, none while
  // no mesh network is known (then no source is a tunnel address).
  int TunnelReserve() const { return mesh.empty() ? 0 : std::max(1, opts.max_sessions / 4); }
  std::map<uint64_t, Slot>::iterator OldestInHead(bool tunnel) {
    for (auto it = slots.begin(); it != slots.end(); ++it) {
      if (it->second.in_head && it->second.tunnel == tunnel && it->second.reclaim) return it;
    }
    return slots.end();
  }
  void ReleaseLocked(std::map<uint64_t, Slot>::iterator it) {
    if (auto ps = per_source.find(it->second.source); ps != per_source.end() && --ps->second <= 0) per_source.erase(ps);
    --active;
    if (!it->second.tunnel) --underlay_active;
    slots.erase(it);
  }
};

namespace {

// One connection: one request, one answer, then the connection is closed.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // Made only after impl->Enter gave it slot id.
  Session(tcp::socket socket, HostAPI::Impl* impl, uint64_t id) : stream_(std::move(socket)), impl_(impl), id_(id) {}
  ~Session() { impl_->Leave(id_); }

  // What closes this session from another thread: the close runs on the
  // session's own executor.
  std::function<void()> Reclaimer() {
    return [weak = weak_from_this(), ex = stream_.get_executor()] {
      net::post(ex, [weak] {
        if (auto self = weak.lock()) self->Close();
      });
    };
  }

  void Run() {
    start_ = std::chrono::steady_clock::now();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(impl_->opts.header_limit));
    // No limit on what arrives: the body is kept up to the route's limit
    // and the rest is read past, within the request's time-out.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(impl_->opts.header_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::OnHeader, shared_from_this()));
  }

 private:
  void OnHeader(beast::error_code ec, std::size_t) {
    impl_->HeadRead(id_);
    if (ec == http::error::header_limit) {
      Send(Answer{.status = 431, .body = "Request Header Fields Too Large\n"});
      return;
    }
    if (ec) return Close();
    conntest_ = PathOf(std::string_view(parser_->get().target().data(), parser_->get().target().size())) ==
                "/conntest";
    limit_ = conntest_ ? kConnTestBodyLimit : kIdentityBodyLimit;
    stream_.expires_at(start_ + impl_->opts.read_timeout);
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) return Dispatch();
    parser_->get().body().data = chunk_.data();
    parser_->get().body().size = chunk_.size();
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&Session::OnBody, shared_from_this()));
  }

  void OnBody(beast::error_code ec, std::size_t) {
    if (ec == http::error::need_buffer) ec = {};
    std::size_t got = chunk_.size() - parser_->get().body().size;
    if (body_.size() < limit_) body_.append(chunk_.data(), std::min(got, limit_ - body_.size()));
    if (ec) {
      body_error_ = ec.message();
      return Dispatch();
    }
    ReadBody();
  }

  void Dispatch() {
    auto& req = parser_->get();
    std::string method(req.method_string());
    Answer answer;
    if (conntest_) {
      beast::error_code ec;
      auto remote = stream_.socket().remote_endpoint(ec);
      std::string remote_text = ec ? "" : remote.address().to_string() + ":" + std::to_string(remote.port());
      IPAddr ip = ec ? IPAddr() : IPAddr::TryParse(remote.address().to_string()).value_or(IPAddr());
      answer = impl_->conntest->Handle(method, body_, body_error_, ip, remote_text);
    } else {
      answer = HostIDHandler(method, impl_->opts.config(), body_, body_error_.has_value());
    }
    Send(answer);
  }

  void Send(const Answer& answer) {
    res_.result(answer.status);
    res_.version(11);
    res_.set(http::field::content_type, answer.content_type);
    res_.set(http::field::connection, "close");
    res_.set(http::field::user_agent, httpclient::UserAgent());
    res_.body() = answer.body;
    res_.content_length(answer.body.size());
    stream_.expires_after(impl_->opts.write_timeout);
    http::async_write(stream_, res_, beast::bind_front_handler(&Session::OnWrite, shared_from_this()));
  }

  void OnWrite(beast::error_code ec, std::size_t) {
    if (ec) return Close();
    // A lingering close: the client reads the whole answer before the
    // connection goes, even when it still had bytes on the way to us.
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(std::chrono::milliseconds(500));
    Drain();
  }

  void Drain() {
    stream_.async_read_some(net::buffer(chunk_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->Close();
      self->Drain();
    });
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  HostAPI::Impl* impl_;
  uint64_t id_;
  beast::flat_buffer buffer_{8192};
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::array<char, 4096> chunk_{};
  std::chrono::steady_clock::time_point start_;
  bool conntest_ = false;
  std::size_t limit_ = kIdentityBodyLimit;
  std::string body_;
  std::optional<std::string> body_error_;
  http::response<http::string_body> res_;
};

}  // namespace

void HostAPI::Impl::Accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors or similar: try again shortly instead of
      // spinning.
      logging::Debugf(kArea, "accept failed: {}", ec.message());
      retry.expires_after(std::chrono::milliseconds(100));
      retry.async_wait([this](beast::error_code e) {
        if (!e) Accept();
      });
      return;
    }
    SetCloseOnExec(socket.native_handle());
    beast::error_code remote_ec;
    auto remote = socket.remote_endpoint(remote_ec);
    std::string source = remote_ec ? std::string() : remote.address().to_string();
    std::function<void()> reclaimed;
    const uint64_t id = Enter(source, FromTunnel(source), reclaimed);
    if (reclaimed) reclaimed();
    if (id == 0) {
      int64_t held_back = 0;
      if (refused_log.Allow(held_back)) {
        logging::Warnf(kArea, "too many connections, refused one from {}{}", source,
                       held_back > 0 ? fmt::format(" ({} more refused in the last minute)", held_back) : "");
      }
      beast::error_code ignored;
      socket.close(ignored);
    } else {
      auto session = std::make_shared<Session>(std::move(socket), this, id);
      Attach(id, session->Reclaimer());
      session->Run();
    }
    Accept();
  });
}

HostAPI::HostAPI(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

HostAPI::~HostAPI() {
  (void)Shutdown();
  if (impl_->opts.listen_fd >= 0) ::close(impl_->opts.listen_fd);
}

Status HostAPI::Start() {
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.mu);
    if (im.started) return Fail("host API already started");
  }
  beast::error_code ec;
  if (im.opts.listen_fd >= 0) {
    int fd = std::exchange(im.opts.listen_fd, -1);
    im.acceptor.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return Fail(ec.message());
    }
  } else {
    im.acceptor.open(tcp::v4(), ec);
    if (!ec) im.acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) im.acceptor.bind(tcp::endpoint(net::ip::address_v4::any(), im.opts.port), ec);
    if (!ec) im.acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      beast::error_code ignored;
      im.acceptor.close(ignored);
      return Fail(ec.message());
    }
  }
  SetCloseOnExec(im.acceptor.native_handle());
  im.port = im.acceptor.local_endpoint(ec).port();
  logging::Debugf(kArea, "startup - listening on tcp4 0.0.0.0:{}", im.port);
  {
    std::lock_guard lock(im.mu);
    im.started = true;
  }
  im.Accept();
  int n = std::max(1, im.opts.threads);
  for (int i = 0; i < n; ++i) {
    im.threads.emplace_back([&im, i] {
      SetThreadName("host-api");
      im.ioc.run();
      if (i == 0) logging::Infof(kArea, "API Server shutdown gracefully");
    });
  }
  return {};
}

uint16_t HostAPI::port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

Status HostAPI::Shutdown() {
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.mu);
    if (!im.started || im.shut) return {};
    im.shut = true;
  }
  net::post(im.ioc, [&im] {
    beast::error_code ignored;
    im.acceptor.close(ignored);
    im.retry.cancel();
  });
  bool drained;
  {
    std::unique_lock lock(im.mu);
    drained = im.cv.wait_for(lock, im.opts.shutdown_grace, [&] { return im.active == 0; });
  }
  im.ioc.stop();
  for (auto& t : im.threads) {
    if (t.joinable()) t.join();
  }
  im.conntest->Stop();
  {
    std::lock_guard lock(im.mu);
    im.ended = true;
  }
  im.cv.notify_all();
  if (!drained) return Fail("context deadline exceeded");
  return {};
}

void HostAPI::Wait() {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->ended; });
}

ConnTestService& HostAPI::conntest() { return *impl_->conntest; }

namespace {

std::mutex g_mu;
std::shared_ptr<HostAPI> g_server;

}  // namespace

Status StartAPIServer(ServerOptions options) {
  uint16_t port = options.port;
  auto server = std::make_shared<HostAPI>(std::move(options));
  if (auto st = server->Start(); !st) {
    logging::Errorf(kArea, "Failed to create TCP4 listener on port {}: {}", port, st.error());
    return st;
  }
  std::shared_ptr<HostAPI> old;
  {
    std::lock_guard lock(g_mu);
    old = std::exchange(g_server, server);
  }
  if (old) (void)old->Shutdown();
  return {};
}

void HostAPIServer(ServerOptions options) {
  if (!StartAPIServer(std::move(options))) return;
  std::shared_ptr<HostAPI> server;
  {
    std::lock_guard lock(g_mu);
    server = g_server;
  }
  if (server) server->Wait();
}

void ShutdownAPIServer() {
  std::shared_ptr<HostAPI> server;
  {
    std::lock_guard lock(g_mu);
    server = std::exchange(g_server, nullptr);
  }
  if (!server) return;
  if (auto st = server->Shutdown(); !st) {
    logging::Errorf(kArea, "Server shutdown error: {}", st.error());
  } else {
    logging::Infof(kArea, "Server shutdown successfully");
  }
}

}  // namespace palvenor::apiserver
