// The bridge between the pages and the program's bound methods.
//
// Page to program: the page posts the JSON text
// {"method": "<name>", "args": [...]} to the script message handler and
// gets a promise. Dispatch checks the method's name and the number of
// arguments, runs the method on one of the bridge's worker threads (a
// method may call the daemon and must not hold up the window), and hands
// the answer to the main loop through the poster: the JSON text of the
// result, or a rejection with the error text.
//
// Program to page: EmitScript builds the one call through which every
// event reaches the page, window.__pvEmit(name, payload), as JSON whose
// non-ASCII characters are all escaped (so U+2028 and friends cannot end
// the script early) and whose invalid UTF-8 is replaced.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "intern/common/error.h"
#include "intern/common/worker_pool.h"

namespace palvenor::webview {

using Json = nlohmann::ordered_json;

// A bound method: gets exactly `arity` arguments; its value becomes the
// promise's result, its error the rejection's text.
struct BoundMethod {
  size_t arity = 0;
  std::function<Result<Json>(const Json& args)> fn;
};

// Runs a function on the window's main loop (g_main_context_invoke in the
// program; a direct call or a queue in tests).
using Poster = std::function<void(std::function<void()>)>;

// The answer of one call: ok with the result's JSON text, or not ok with
// the error text.
using Reply = std::function<void(bool ok, std::string text)>;

class Bridge {
 public:
  // At most workers calls run at once and 256 wait; a call beyond them is
  // rejected.
  explicit Bridge(Poster post, size_t workers = 4);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  void Bind(std::string name, BoundMethod method);

  // Handles one message from the page; reply runs exactly once, through
  // the poster. Unknown methods, a wrong number of arguments and messages
  // that are not the request form are rejected without running anything.
  void Dispatch(std::string_view message, Reply reply);

  // Drops the queued calls and waits for the running ones; later calls
  // are rejected.
  void Stop();
  // Waits until no call is queued or running (tests).
  void WaitIdle() { pool_.WaitIdle(); }

  std::vector<std::string> MethodNames() const;

 private:
  Poster post_;
  mutable std::mutex mu_;
  std::map<std::string, BoundMethod, std::less<>> methods_;
  WorkerPool pool_;
};

// JSON text with every non-ASCII character escaped and invalid UTF-8
// replaced by U+FFFD.
std::string SafeJson(const Json& value);

// "window.__pvEmit(<name>, <payload>);" as SafeJson texts.
std::string EmitScript(std::string_view name, const Json& payload);

}  // namespace palvenor::webview
