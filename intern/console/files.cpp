#include "intern/console/files.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <thread>

#include "intern/common/clock.h"
#include "intern/common/error.h"

namespace palvenor::console {
namespace {

constexpr size_t kBlock = 4096;
constexpr size_t kMaxLine = 65536;

class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

void PrintError(std::ostream& out, const Error& e) { out << "Error: " << e.text() << "\n" << std::flush; }

// pread that fills the whole buffer unless the file ends first.
ssize_t ReadAt(int fd, char* buf, size_t len, off_t off) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, buf + done, len - done, off + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

std::vector<std::string> TailFile(const std::string& path, int n) { return TailFile(path, n, std::cout); }

std::vector<std::string> TailFile(const std::string& path, int n, std::ostream& out) {
  File f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd() < 0) {
    PrintError(out, PathError("open", path, errno));
    return {};
  }
  struct stat st {};
  if (::fstat(f.fd(), &st) != 0) {
    PrintError(out, PathError("stat", path, errno));
    return {};
  }
  if (n <= 0 || st.st_size == 0) return {};
  const off_t size = st.st_size;

  // Backwards in blocks, counting line ends; the file's last byte does not
  // start a line.
  off_t start = 0;
  int found = 0;
  char block[kBlock];
  bool located = false;
  for (off_t end = size; end > 0 && !located;) {
    off_t begin = end > static_cast<off_t>(kBlock) ? end - static_cast<off_t>(kBlock) : 0;
    ssize_t got = ReadAt(f.fd(), block, static_cast<size_t>(end - begin), begin);
    if (got < 0) {
      PrintError(out, PathError("read", path, errno));
      return {};
    }
    if (got == 0) break;  // the file shrank
    for (ssize_t i = got - 1; i >= 0; --i) {
      off_t pos = begin + i;
      if (block[i] != '\n' || pos == size - 1) continue;
      if (++found == n) {
        start = pos + 1;
        located = true;
        break;
      }
    }
    end = begin;
  }

  // Forward from the start found, one line at a time.
  std::vector<std::string> lines;
  std::string current;
  char buf[kBlock];
  for (off_t off = start;;) {
    ssize_t got = ReadAt(f.fd(), buf, sizeof buf, off);
    if (got < 0) {
      PrintError(out, PathError("read", path, errno));
      return {};
    }
    if (got == 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      current += buf[i];
      if (buf[i] == '\n') {
        lines.push_back(std::move(current));
        current.clear();
      }
    }
    off += got;
  }
  if (!current.empty()) lines.push_back(std::move(current));
  if (lines.size() > static_cast<size_t>(n)) lines.erase(lines.begin(), lines.end() - n);
  return lines;
}

void FollowFile(const std::string& path) { FollowFile(path, std::cout, std::stop_token{}); }

void FollowFile(const std::string& path, std::ostream& out, std::stop_token stop, std::chrono::milliseconds poll) {
  File f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd() < 0) {
    PrintError(out, PathError("open", path, errno));
    return;
  }
  off_t pos = ::lseek(f.fd(), 0, SEEK_END);
  if (pos < 0) {
    out << PathError("seek", path, errno).text() << "\n" << std::flush;
    return;
  }
  std::string pending;  // bytes of a line whose end has not arrived yet
  char buf[kBlock];
  while (!stop.stop_requested()) {
    off_t end = ::lseek(f.fd(), 0, SEEK_END);
    if (end < 0) {
      out << PathError("seek", path, errno).text() << "\n" << std::flush;
      return;
    }
    while (end > pos) {
      ssize_t got = ReadAt(f.fd(), buf, static_cast<size_t>(std::min<off_t>(end - pos, sizeof buf)), pos);
      if (got < 0) {
        out << PathError("read", path, errno).text() << "\n" << std::flush;
        return;
      }
      if (got == 0) break;
      pos += got;
      for (ssize_t i = 0; i < got; ++i) {
        if (buf[i] != '\n') {
          pending += buf[i];
          continue;
        }
        if (!pending.empty() && pending.back() == '\r') pending.pop_back();
        out << pending << "\n";
        pending.clear();
      }
      if (pending.size() > kMaxLine) {
        out << "bufio.Scanner: token too long\n" << std::flush;
        return;
      }
    }
    out << std::flush;
    // Sleep in short steps so a stop request ends the follow promptly.
    auto deadline = MonotonicNow() + poll;
    while (!stop.stop_requested() && MonotonicNow() < deadline) {
      SleepFor(std::min<std::chrono::milliseconds>(poll, std::chrono::milliseconds(20)));
    }
  }
}

void TailAndFollow(const std::string& path, int n) {
  for (const auto& line : TailFile(path, n)) std::cout << line;
  std::cout << std::flush;
  FollowFile(path);
}

std::string ScanPorts(const std::string& host, const std::vector<int>& ports) {
  struct Attempt {
    int port;
    int fd;
  };
  std::vector<int> open_ports;
  // Dial every port at once with non-blocking sockets and wait 100 ms for
  // all of them together; large lists go in batches to bound descriptors.
  constexpr size_t kBatch = 512;
  for (size_t first = 0; first < ports.size(); first += kBatch) {
    std::vector<Attempt> attempts;
    for (size_t i = first; i < std::min(ports.size(), first + kBatch); ++i) {
      int port = ports[i];
      if (port < 0 || port > 65535) continue;
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_NUMERICSERV;
      addrinfo* res = nullptr;
      if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || res == nullptr) continue;
      int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd >= 0) {
        int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
        if (rc == 0 || errno == EINPROGRESS) {
          attempts.push_back({port, fd});
        } else {
          ::close(fd);
        }
      }
      freeaddrinfo(res);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    std::vector<bool> done(attempts.size(), false);
    for (;;) {
      std::vector<pollfd> fds;
      std::vector<size_t> index;
      for (size_t i = 0; i < attempts.size(); ++i) {
        if (!done[i]) {
          fds.push_back({attempts[i].fd, POLLOUT, 0});
          index.push_back(i);
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (fds.empty() || left.count() <= 0) break;
      int pr = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
      if (pr < 0 && errno == EINTR) continue;
      if (pr <= 0) break;
      for (size_t k = 0; k < fds.size(); ++k) {
        if (fds[k].revents == 0) continue;
        size_t i = index[k];
        done[i] = true;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(attempts[i].fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
          open_ports.push_back(attempts[i].port);
        }
      }
    }
    for (const auto& a : attempts) ::close(a.fd);
  }
  std::sort(open_ports.begin(), open_ports.end());
  std::string out;
  for (int p : open_ports) {
    if (!out.empty()) out += ",";
    out += std::to_string(p);
  }
  return out;
}

}  // namespace palvenor::console
