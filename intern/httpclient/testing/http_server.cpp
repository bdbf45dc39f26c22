/*
 * Answers HTTP requests on a free loopback port from one background thread and keeps a copy of
 * each request for the test to inspect. Loop accepts a connection and hands it to Serve, which
 * reads it through RequestReader, stores the request and then writes whatever bytes the handler
 * returns. Connections are served strictly one after another, so a slow handler delays the next
 * client. A mutex guards the stored requests, because tests read them from their own thread. The
 * destructor wakes Loop through a pipe and joins the thread before it closes any descriptor.
 */
#include "intern/httpclient/testing/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include <fmt/format.h>

namespace palvenor::testing {
namespace {

// Sizes are compared first, so std::equal cannot run past the end of b. The casts are needed
// because tolower is undefined for negative char values.
bool EqualFold(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string> SeenRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

bool RequestReader::Add(const char* data, size_t n) {
  data_.append(data, n);
  if (header_end_ == std::string::npos) {
    // Searches all the data so far, not just the new chunk, so a blank line split between two
    // reads is still found.
    header_end_ = data_.find("\r\n\r\n");
    if (header_end_ != std::string::npos) {
      std::string lower = data_.substr(0, header_end_);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto at = lower.find("content-length:");
      // 15 is the length of "content-length:"; stoul skips the space after it. Without the header
      // want_ stays 0 and the request ends with its head.
      if (at != std::string::npos) want_ = std::stoul(lower.substr(at + 15));
    }
  }
  // With the blank line found at offset 50 and a Content-Length of 7, the request is complete at
  // 50 + 4 + 7 = 61 bytes.
  return header_end_ != std::string::npos && data_.size() >= header_end_ + 4 + want_;
}

SeenRequest RequestReader::Request() const {
  SeenRequest req;
  if (header_end_ == std::string::npos) return req;
  // The cut falls before the last header's line break, so that line has no trailing '\r' while the
  // ones before it do.
  std::istringstream in(data_.substr(0, header_end_));
  std::string line;
  std::getline(in, line);
  std::istringstream first(line);
  first >> req.method >> req.target;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    req.headers.emplace_back(line.substr(0, colon), v);
  }
  // Takes whatever followed the blank line, so a client that stopped early leaves a short body
  // here.
  req.body = data_.substr(header_end_ + 4);
  return req;
}

LoopbackHTTPServer::LoopbackHTTPServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, which makes the kernel pick a free one; getsockname reads it back below.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(listen_fd_, 64);
  socklen_t len = sizeof sa;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  ::pipe2(stop_pipe_, O_CLOEXEC);
  // Started last, since Loop uses the listening socket and the pipe from its first step.
  thread_ = std::thread([this] { Loop(); });
}

LoopbackHTTPServer::~LoopbackHTTPServer() {
  char b = 'x';
  (void)::write(stop_pipe_[1], &b, 1);
  // After the join no other thread is left, so held_ can be read without the lock and the
  // descriptors closed without Loop still polling them.
  thread_.join();
  for (int fd : held_) ::close(fd);
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::string LoopbackHTTPServer::url(const std::string& path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::vector<SeenRequest> LoopbackHTTPServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Every extra header must bring its own "\r\n", as in "X-Reply: yes\r\n", because the next line
// break in the format is the blank line that ends the head.
std::string LoopbackHTTPServer::Response(int status, const std::string& body, const std::string& extra_headers) {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status, body.size(),
                     extra_headers, body);
}

void LoopbackHTTPServer::Loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the listening socket, so a stop wins over clients still waiting to be
    // accepted.
    if (fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    Serve(fd);
  }
}

void LoopbackHTTPServer::Serve(int fd) {
  RequestReader reader;
  char buf[4096];
  // Read the head, then the body by Content-Length (2 s at most).
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    if (reader.Add(buf, static_cast<size_t>(n))) break;
  }
  SeenRequest req = reader.Request();
  {
    // The lock is released before the handler runs, so a handler may call requests() without
    // deadlock.
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }
  auto answer = handler_(req);
  if (!answer) {
    std::lock_guard lock(mu_);
    // Keeps the descriptor open so that the client sees silence and not a closed connection; the
    // destructor closes it.
    held_.push_back(fd);
    return;
  }
  size_t off = 0;
  while (off < answer->size()) {
    // A write may take only part of the answer, so off marks where the next one continues.
    ssize_t n = ::write(fd, answer->data() + off, answer->size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace palvenor::testing
