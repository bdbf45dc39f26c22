// Error values shared by every package.
//
// An Error carries a short lower-case message and an optional wrapped cause;
// its full text is "message: cause". Functions that can fail return
// Result<T> (std::expected<T, Error>) or Status when there is no value.
// Exceptions from libraries are caught at package edges and turned into Error.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace palvenor {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

  // The message of this level alone, without the wrapped cause.
  const std::string& message() const { return message_; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // errno of the system call behind this error (0 when none); taken from the
  // innermost error that carries one.
  int sys_errno() const;
  Error& with_errno(int err) {
    errno_ = err;
    return *this;
  }

  // "message: cause" all the way down the chain.
  std::string text() const;
  // True when this error or any wrapped cause has exactly this message.
  bool Is(std::string_view message) const;
  // True when this error or a wrapped cause carries this errno.
  bool IsErrno(int err) const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  int errno_ = 0;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// Wraps cause under message: Wrap("read config", e).text() == "read config: <e>".
inline Error Wrap(std::string message, Error cause) { return Error(std::move(message), std::move(cause)); }

// The system's text for an errno value in lower case, e.g. ENOENT gives
// "no such file or directory", ECONNREFUSED "connection refused".
std::string ErrnoText(int err);
// An error whose message is ErrnoText(err) and which remembers err.
Error ErrnoError(int err);
// "<op> <path>: <errno text>", e.g. "open /etc/fstab: no such file or directory".
Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace palvenor

template <>
struct fmt::formatter<palvenor::Error> : fmt::formatter<std::string> {
  auto format(const palvenor::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.text(), ctx);
  }
};
