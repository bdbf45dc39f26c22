// A shared_ptr that several tasks load and replace: the socket references
// of the proxy (the public socket, each entry's loopback socket).
//
// A short mutex guards the pointer; a load copies it (one reference count
// increment), so a holder keeps the object alive while it uses it.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace palvenor::connproxy {

template <typename T>
class SharedRef {
 public:
  SharedRef() = default;
  SharedRef(const SharedRef&) = delete;
  SharedRef& operator=(const SharedRef&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard lock(mu_);
    return ptr_;
  }
  void store(std::shared_ptr<T> p) {
    std::shared_ptr<T> old;
    {
      std::lock_guard lock(mu_);
      old = std::exchange(ptr_, std::move(p));
    }
    // old is released outside the lock.
  }
  std::shared_ptr<T> exchange(std::shared_ptr<T> p) {
    std::lock_guard lock(mu_);
    return std::exchange(ptr_, std::move(p));
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> ptr_;
};

}  // namespace palvenor::connproxy
