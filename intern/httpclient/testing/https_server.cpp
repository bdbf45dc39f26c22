/*
 * The TLS counterpart of the plain loopback server, built on OpenSSL with a certificate and key
 * given as PEM text. One background thread accepts a connection, completes the handshake, reads
 * one request through the shared RequestReader, records it and writes the handler's answer. A
 * failed handshake is counted and leaves no recorded request, which lets a test tell a refused
 * certificate from a served call. The destructor stops the thread through a pipe and frees the TLS
 * context only after the join.
 */
#include "intern/httpclient/testing/https_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <fmt/format.h>

namespace palvenor::testing {
namespace {

// Reads both PEM texts from memory and returns a context that the caller must free. The context
// holds its own references to the certificate and key, so the local ones are released here.
SSL_CTX* MakeContext(const std::string& cert_pem, const std::string& key_pem) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  // The PEM readers return null for text they cannot parse, so bad input ends here with an
  // exception and not in a later handshake.
  if (ctx == nullptr || cert == nullptr || key == nullptr || SSL_CTX_use_certificate(ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    throw std::runtime_error("test HTTPS server: bad certificate or key");
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

}  // namespace

LoopbackHTTPSServer::LoopbackHTTPSServer(const std::string& cert_pem, const std::string& key_pem, Handler handler)
    : handler_(std::move(handler)) {
  // Made before the thread starts, because Serve creates every connection from it; bad PEM also
  // throws before any socket is opened.
  ctx_ = MakeContext(cert_pem, key_pem);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(listen_fd_, 64);
  socklen_t len = sizeof sa;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  thread_ = std::thread([this] { Loop(); });
}

LoopbackHTTPSServer::~LoopbackHTTPSServer() {
  char b = 'x';
  (void)::write(stop_pipe_[1], &b, 1);
  // Waits for a connection still being served as well, so the context freed below is no longer in
  // use.
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string LoopbackHTTPSServer::url(const std::string& path) const {
  return fmt::format("https://127.0.0.1:{}{}", port_, path);
}

std::vector<SeenRequest> LoopbackHTTPSServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void LoopbackHTTPSServer::Loop() {
  // A client that hangs up early (a refused certificate, a body it stopped
  // reading) must not end the test process: SIGPIPE from this thread's
  // writes stays blocked, the write fails instead.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // The mask belongs to this thread alone; the rest of the test process keeps its own handling of
  // SIGPIPE.
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Limits each blocking read or write to 5 s, so that a client that goes quiet cannot hold up
    // the only thread, or the destructor that joins it, for good.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Serve leaves the descriptor open on every path, and SSL_free does not close one set with
    // SSL_set_fd, so the close below is the only one.
    Serve(fd);
    ::close(fd);
  }
}

void LoopbackHTTPSServer::Serve(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  // A client that rejects the certificate breaks off the handshake and ends up here, before
  // anything is read or recorded.
  if (SSL_accept(ssl) != 1) {
    ++failed_handshakes_;
    SSL_free(ssl);
    // OpenSSL's error queue belongs to the thread, so entries left behind would be seen while the
    // next connection is served.
    ERR_clear_error();
    return;
  }
  RequestReader reader;
  char buf[4096];
  for (;;) {
    int n = SSL_read(ssl, buf, sizeof buf);
    // Covers a client that closed, a timeout and a TLS error alike; what was read so far is still
    // recorded.
    if (n <= 0) break;
    if (reader.Add(buf, static_cast<size_t>(n))) break;
  }
  SeenRequest req = reader.Request();
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }
  // The answer is a plain string, so unlike the HTTP server this one has no way to leave a client
  // waiting without a reply.
  std::string answer = handler_(req);
  size_t off = 0;
  while (off < answer.size()) {
    int n = SSL_write(ssl, answer.data() + off, static_cast<int>(answer.size() - off));
    // A client that stopped reading makes the write fail; the rest of the answer is dropped and
    // the clean-up below still runs.
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  // Sends the closing alert, which tells the client that the answer ended on purpose and was not
  // cut off; the client's own alert is not waited for.
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ERR_clear_error();
}

}  // namespace palvenor::testing
