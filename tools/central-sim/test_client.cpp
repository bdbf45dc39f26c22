/*
 * Provides blocking clients for HTTP requests and for the hub's websocket, each over plain TCP or
 * TLS. SendRequest does all its work on the calling thread and uses a new connection for each
 * call. HubTestClient connects and shakes hands on the calling thread, then leaves the stream to
 * an io thread that reads without pause. Incoming messages pass through a locked inbox to Receive,
 * while writes and the final shutdown are posted to the io thread, so the two threads never touch
 * the stream at once.
 */
#include "tools/central-sim/test_client.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

namespace palvenor::centralsim {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

template <class Stream>
Result<ClientReply> Exchange(Stream& stream, const http::request<http::string_body>& req) {
  beast::error_code ec;
  http::write(stream, req, ec);
  if (ec) return Failf("write request: {}", ec.message());
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // Sets the largest accepted body to 16 MiB (16 << 20 bytes); reading a longer answer fails.
  parser.body_limit(16 << 20);
  http::read(stream, buf, parser, ec);
  if (ec) return Failf("read answer: {}", ec.message());
  auto res = parser.release();
  ClientReply out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    std::string name(f.name_string());
    // The cast to unsigned char matters because tolower is undefined for negative values.
    // Lower-case names give callers one spelling to look up; if a header is repeated, the last
    // value stays.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(f.value());
  }
  out.body = std::move(res.body());
  return out;
}

}  // namespace

Result<ClientReply> SendRequest(const std::string& host, uint16_t port, const std::string& method,
                                const std::string& target, const std::string& body,
                                const std::vector<std::pair<std::string, std::string>>& headers,
                                const ClientTLS* tls) {
  net::io_context ioc;
  beast::error_code ec;
  // make_address parses numeric addresses only and resolves nothing, so "localhost" ends in the
  // error below.
  tcp::endpoint ep(net::ip::make_address(host, ec), port);
  if (ec) return Failf("bad host {:?}: {}", host, ec.message());
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  req.set(http::field::host, host);
  // set replaces an existing field, so a caller can override the Host header set above.
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  // Has to come after the body is set, as it derives Content-Length from it.
  req.prepare_payload();
  req.keep_alive(false);
  if (tls == nullptr) {
    beast::tcp_stream stream(ioc);
    stream.connect(ep, ec);
    if (ec) return Failf("connect: {}", ec.message());
    return Exchange(stream, req);
  }
  ssl::context ctx(ssl::context::tls_client);
  // The given CA is the only trust anchor, since the system's own certificates are not loaded.
  ctx.add_certificate_authority(net::buffer(tls->ca_cert_pem), ec);
  if (ec) return Failf("CA certificate: {}", ec.message());
  ctx.set_verify_mode(ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
  std::string name = tls->server_name.empty() ? host : tls->server_name;
  stream.set_verify_callback(ssl::host_name_verification(name));
  if (!SSL_set_tlsext_host_name(stream.native_handle(), name.c_str())) return Fail("set SNI");
  beast::get_lowest_layer(stream).connect(ep, ec);
  if (ec) return Failf("connect: {}", ec.message());
  stream.handshake(ssl::stream_base::client, ec);
  if (ec) return Failf("TLS handshake: {}", ec.message());
  return Exchange(stream, req);
}

// What the test thread and the reader share; the stream itself lives in
// StreamImpl, plain or TLS.
struct HubTestClient::Impl {
  virtual ~Impl() = default;
  // Both run on the io thread.
  virtual void Write(std::shared_ptr<std::string> text, std::function<void(beast::error_code)> done) = 0;
  virtual void Shutdown() = 0;

  net::io_context ioc;
  // Keeps run() from returning while no operation is pending; the destructor releases it.
  net::executor_work_guard<net::io_context::executor_type> guard = net::make_work_guard(ioc);
  // Guards inbox and closed, which the io thread writes and the test thread reads.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<nlohmann::json> inbox;
  // Set when a read fails, and never cleared.
  bool closed = false;
  std::thread thread;

  void Deliver(beast::error_code ec, std::string text) {
    std::lock_guard lock(mu);
    if (ec) {
      closed = true;
    } else {
      nlohmann::json msg = nlohmann::json::parse(text, nullptr, false);
      // Text that is not JSON is kept as a JSON string, so a test can see it instead of losing it.
      inbox.push_back(msg.is_discarded() ? nlohmann::json(text) : std::move(msg));
    }
    // Also sent on an error, so that a waiting Receive wakes when the connection ends and does not
    // sit out its timeout.
    cv.notify_all();
  }
};

namespace {

template <class Stream>
struct StreamImpl final : HubTestClient::Impl {
  // The base class with ioc is built first, then ctx, then ws, so MakeStream finds both of the
  // things it needs.
  explicit StreamImpl(std::unique_ptr<ssl::context> context = nullptr) : ctx(std::move(context)), ws(MakeStream()) {}

  websocket::stream<Stream> MakeStream() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      return websocket::stream<Stream>(ioc);
    } else {
      return websocket::stream<Stream>(ioc, *ctx);
    }
  }

  // Each completed read starts the next one, until an error ends the chain. The raw this pointer
  // is fine because the client's destructor joins the io thread before the object is freed.
  void DoRead() {
    ws.async_read(buffer, [this](beast::error_code ec, size_t) {
      std::string text = beast::buffers_to_string(buffer.data());
      // Without this the next message would be appended to the old one.
      buffer.consume(buffer.size());
      Deliver(ec, std::move(text));
      if (!ec) DoRead();
    });
  }

  void Write(std::shared_ptr<std::string> text, std::function<void(beast::error_code)> done) override {
    ws.text(true);
    // The handler holds text so that the buffer outlives the asynchronous write.
    ws.async_write(net::buffer(*text), [text, done](beast::error_code ec, size_t) { done(ec); });
  }

  // Closes the socket without a websocket closing handshake. The pending read then fails, which
  // ends the read chain and sets closed.
  void Shutdown() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).close();
  }

  std::unique_ptr<ssl::context> ctx;  // used by the TLS stream, so declared before it
  websocket::stream<Stream> ws;
  beast::flat_buffer buffer;
};

}  // namespace

HubTestClient::HubTestClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The order matters: the posted shutdown ends the read, releasing the guard lets run() return once
// nothing is left to do, and the join makes sure that no handler still uses impl_ when it is
// freed.
HubTestClient::~HubTestClient() {
  net::post(impl_->ioc, [impl = impl_.get()] { impl->Shutdown(); });
  impl_->guard.reset();
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<std::unique_ptr<HubTestClient>> HubTestClient::Connect(const std::string& host, uint16_t port,
                                                              const std::string& path, const ClientTLS* tls) {
  beast::error_code ec;
  tcp::endpoint ep(net::ip::make_address(host, ec), port);
  if (ec) return Failf("bad host {:?}: {}", host, ec.message());
  std::string host_header = host + ":" + std::to_string(port);
  std::unique_ptr<Impl> impl;
  if (tls == nullptr) {
    auto plain = std::make_unique<StreamImpl<beast::tcp_stream>>();
    beast::get_lowest_layer(plain->ws).connect(ep, ec);
    if (ec) return Failf("connect: {}", ec.message());
    plain->ws.handshake(host_header, path, ec);
    if (ec) return Failf("websocket handshake: {}", ec.message());
    // Only queues the first read; its handler cannot run before the io thread starts below.
    plain->DoRead();
    impl = std::move(plain);
  } else {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    ctx->add_certificate_authority(net::buffer(tls->ca_cert_pem), ec);
    if (ec) return Failf("CA certificate: {}", ec.message());
    ctx->set_verify_mode(ssl::verify_peer);
    // The stream object takes over the TLS context, which has to live as long as the stream does.
    auto secure = std::make_unique<StreamImpl<beast::ssl_stream<beast::tcp_stream>>>(std::move(ctx));
    std::string name = tls->server_name.empty() ? host : tls->server_name;
    secure->ws.next_layer().set_verify_callback(ssl::host_name_verification(name));
    if (!SSL_set_tlsext_host_name(secure->ws.next_layer().native_handle(), name.c_str())) return Fail("set SNI");
    // The layers come up from the bottom: TCP connect, TLS handshake, then the websocket upgrade.
    beast::get_lowest_layer(secure->ws).connect(ep, ec);
    if (ec) return Failf("connect: {}", ec.message());
    secure->ws.next_layer().handshake(ssl::stream_base::client, ec);
    if (ec) return Failf("TLS handshake: {}", ec.message());
    secure->ws.handshake(host_header, path, ec);
    if (ec) return Failf("websocket handshake: {}", ec.message());
    secure->DoRead();
    impl = std::move(secure);
  }
  // Started last, so a failed step above returns with no thread to stop. The pointer to ioc stays
  // valid when impl is moved, as only the ownership changes hands.
  impl->thread = std::thread([io = &impl->ioc] { io->run(); });
  return std::unique_ptr<HubTestClient>(new HubTestClient(std::move(impl)));
}

Status HubTestClient::Send(const nlohmann::json& envelope) { return SendText(envelope.dump()); }

// Sends the text as it is, so a test can also send something that is not JSON. The write runs on
// the io thread, and a promise brings its result back to the caller.
Status HubTestClient::SendText(std::string raw) {
  if (Closed()) return Fail("connection closed");
  auto text = std::make_shared<std::string>(std::move(raw));
  // Shared with the handler, so a write that finishes after the timeout still has a valid promise
  // to set.
  auto done = std::make_shared<std::promise<beast::error_code>>();
  auto fut = done->get_future();
  net::post(impl_->ioc, [impl = impl_.get(), text, done] {
    impl->Write(text, [done](beast::error_code ec) { done->set_value(ec); });
  });
  if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return Fail("write timed out");
  if (auto ec = fut.get()) return Failf("write: {}", ec.message());
  return {};
}

std::optional<nlohmann::json> HubTestClient::Receive(Duration timeout) {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, timeout, [&] { return !impl_->inbox.empty() || impl_->closed; });
  // Messages that arrived before the connection closed are still handed out. An empty result means
  // a timeout or a closed connection; Closed() tells them apart.
  if (impl_->inbox.empty()) return std::nullopt;
  nlohmann::json msg = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  return msg;
}

// Takes the next message in the inbox as the answer, so call it before other traffic is expected.
// A refusal by the hub is not an error here: its payload is returned for the caller to compare,
// for example with {"auth": "ok"}.
Result<nlohmann::json> HubTestClient::Authenticate(const std::string& from, const std::string& hub_id,
                                                   const std::string& username, const std::string& token) {
  nlohmann::json auth = {{"from", from},
                         {"to", hub_id},
                         {"payload", {{"auth", true}, {"username", username}, {"authToken", token}}}};
  if (auto st = Send(auth); !st) return Fail(st.error());
  auto answer = Receive(std::chrono::seconds(5));
  if (!answer) return Fail("no answer to authentication");
  if (!answer->is_object() || !answer->contains("payload")) return Fail("answer without payload");
  return (*answer)["payload"];
}

// Turns true only after the io thread has seen a read fail, which can be a moment after the peer
// has closed.
bool HubTestClient::Closed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closed;
}

}  // namespace palvenor::centralsim
