// The local RPC client: one connection per call to a Unix stream socket,
// one request, one answer, one deadline for the whole call.
//
// The daemon's socket lives in /tmp, where any local user could bind it
// while the daemon is down and collect what callers send (the login call
// carries a password). So right after connecting, and before sending
// anything, the client checks with SO_PEERCRED that the daemon's socket is
// served by root. When root itself calls another socket (the desktop
// program's), it refuses a symbolic link and a server whose uid differs
// from the socket file's owner. Both checks fail the call with
// "RPC server not available: <method> <reason>".
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "intern/rpcclient/client_interface.h"

namespace palvenor::rpcclient {

struct ClientOptions {
  // The uid that must serve the daemon's socket; nullopt skips the check.
  std::optional<uid_t> agent_server_uid = 0;
  // Whether the extra checks of a root caller apply (geteuid() == 0).
  bool caller_is_root;
  // Connecting gives up after this long, whatever the call's time-out.
  Duration connect_limit = std::chrono::seconds(5);
  // The daemon's socket; "" means paths::GetPaths().AgentSocket at call time.
  std::string agent_socket;
  // The desktop program's socket; "" means paths::GetPaths().ClientSocket.
  std::string app_socket;
  // The account the desktop program is expected to run as; a socket file
  // of another owner is logged. Unset: a change of owner is logged.
  std::optional<uid_t> app_user_uid;

  ClientOptions();
};

inline constexpr Duration kDefaultTimeout = std::chrono::seconds(5);

// The answer of a call to the desktop program's socket: any account can
// bind that path first, so the caller reads little. Only whether the call
// failed is read.
inline constexpr size_t kAppAnswerMaxFrame = 16u << 10;
inline constexpr size_t kAppAnswerMaxElements = 256;

class RPCClient final : public ClientInterface {
 public:
  RPCClient() = default;
  explicit RPCClient(ClientOptions options) : options_(std::move(options)) {}

  CallResult ElevateCall(const std::string& method, const rpc::Map& args, const std::string& socket_path) override;
  CallResult ElevateCallAgent(const std::string& method, const rpc::Map& args) override;
  CallResult ElevateCallAgentWithTimeout(const std::string& method, const rpc::Map& args,
                                         Duration timeout) override;
  CallResult ElevateCallApp(const std::string& method, const rpc::Map& args) override;
  CallResult ElevateCallWithTimeout(const std::string& method, const rpc::Map& args,
                                    const std::string& socket_path, Duration timeout) override;

 private:
  std::string AgentSocket() const;
  std::string AppSocket() const;
  struct AnswerLimits {
    size_t max_frame = 0;  // 0: the wire form's own limit
    size_t max_elements = 0;
    bool reply = true;  // false: the reply map is not read
    // Refuse a socket path that is not a socket or is a link, before
    // connecting, and log the file's owner.
    bool check_file = false;
  };
  CallResult Call(const std::string& method, const rpc::Map& args, const std::string& socket_path,
                  Duration timeout, const AnswerLimits& limits);

  ClientOptions options_;
};

}  // namespace palvenor::rpcclient
