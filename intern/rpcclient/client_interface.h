// The local RPC client as the rest of the program sees it: five calls that
// each open one connection, send one request and wait for its answer.
//
// Every call returns the reply map (empty when no answer arrived or the call
// failed) and, on failure, an error whose kind tells a stopped server, a
// refused server, a time-out, a broken connection and a failure reported by
// the server apart. Callers that only print the error use its text.
#pragma once

#include <optional>
#include <string>

#include "intern/common/error.h"
#include "intern/common/time.h"
#include "intern/rpc/value.h"

namespace palvenor::rpcclient {

// The text of a call that ran out of time.
inline constexpr std::string_view kNotReadyText = "Palvenor is not ready. Please wait a moment and try again";

enum class CallErrorKind {
  None,
  NoServer,     // nothing listens: "no such file or directory" or "connection refused"
  Unavailable,  // "RPC server not available: ..." (another connect failure, or a server we do not trust)
  Timeout,      // the call's time ran out: kNotReadyText
  Transport,    // the connection broke, or a message could not be encoded or decoded
  Remote,       // the server's method failed; the error is its text, unchanged
};

struct CallResult {
  rpc::Map reply;  // empty on failure
  CallErrorKind kind = CallErrorKind::None;
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
  explicit operator bool() const { return ok(); }
  bool timed_out() const { return kind == CallErrorKind::Timeout; }
  // The error's text, "" on success.
  std::string text() const { return error ? error->text() : std::string(); }
  // As a Status, for code that only passes failures on.
  Status status() const;
};

class ClientInterface {
 public:
  virtual ~ClientInterface() = default;

  // The call on the given socket, with the default time-out of 5 s.
  virtual CallResult ElevateCall(const std::string& method, const rpc::Map& args,
                                 const std::string& socket_path) = 0;
  // The daemon's socket, 5 s.
  virtual CallResult ElevateCallAgent(const std::string& method, const rpc::Map& args) = 0;
  // The daemon's socket with the caller's time-out.
  virtual CallResult ElevateCallAgentWithTimeout(const std::string& method, const rpc::Map& args,
                                                 Duration timeout) = 0;
  // The desktop program's socket, 5 s.
  virtual CallResult ElevateCallApp(const std::string& method, const rpc::Map& args) = 0;
  // The call every other one ends in.
  virtual CallResult ElevateCallWithTimeout(const std::string& method, const rpc::Map& args,
                                            const std::string& socket_path, Duration timeout) = 0;
};

}  // namespace palvenor::rpcclient
