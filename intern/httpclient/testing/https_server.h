// A small HTTPS/1.1 server on 127.0.0.1 for tests, with a certificate the
// test makes (a throw-away authority): every connection gets one answer
// from the handler, given as raw bytes of the HTTP response.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "intern/httpclient/testing/http_server.h"

namespace palvenor::testing {

class LoopbackHTTPSServer {
 public:
  using Handler = std::function<std::string(const SeenRequest&)>;

  // cert_pem and key_pem: the server's certificate (valid for 127.0.0.1)
  // and private key.
  LoopbackHTTPSServer(const std::string& cert_pem, const std::string& key_pem, Handler handler);
  ~LoopbackHTTPSServer();

  int port() const { return port_; }
  // "https://127.0.0.1:<port><path>".
  std::string url(const std::string& path) const;
  std::vector<SeenRequest> requests() const;
  // Connections whose TLS handshake did not complete (the client refused
  // the certificate, for one).
  int failed_handshakes() const { return failed_handshakes_.load(); }

 private:
  void Loop();
  void Serve(int fd);

  Handler handler_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> failed_handshakes_{0};
  mutable std::mutex mu_;
  std::vector<SeenRequest> requests_;
  std::thread thread_;
};

}  // namespace palvenor::testing
