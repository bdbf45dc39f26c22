// A small HTTP/1.1 server on 127.0.0.1 for tests: every connection gets one
// answer from the handler (raw bytes), or none at all when the handler
// returns nullopt (the connection is then held open until the server stops).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace palvenor::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of this name (case-insensitive), or nullopt.
  std::optional<std::string> Header(const std::string& name) const;
};

// Collects one request as its bytes arrive: the head up to the blank line,
// then the body by Content-Length. Shared by the HTTP and HTTPS servers.
class RequestReader {
 public:
  // Adds the bytes read; true once the head and the whole body are in.
  bool Add(const char* data, size_t n);
  // The request as read so far; empty when its head never ended.
  SeenRequest Request() const;

 private:
  std::string data_;
  size_t header_end_ = std::string::npos;
  size_t want_ = 0;
};

class LoopbackHTTPServer {
 public:
  using Handler = std::function<std::optional<std::string>(const SeenRequest&)>;

  explicit LoopbackHTTPServer(Handler handler);
  ~LoopbackHTTPServer();

  int port() const { return port_; }
  std::string url(const std::string& path) const;
  std::vector<SeenRequest> requests() const;
  int connections() const { return connections_.load(); }

  // "HTTP/1.1 <status> X\r\nContent-Length: n\r\n<extra>\r\n<body>".
  static std::string Response(int status, const std::string& body, const std::string& extra_headers = "");

 private:
  void Loop();
  void Serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<SeenRequest> requests_;
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace palvenor::testing
