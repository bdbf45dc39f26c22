/*
 * Turns a page's JSON message into a call of a bound function and posts one answer back. Dispatch
 * checks the message on the caller's thread, copies the method out of the map under mu_ and queues
 * the call; a worker runs the copy and posts the result's JSON or the error text. Rejections also
 * go through post_, so a page gets them the same way. The destructor stops the pool before the
 * members its workers use are destroyed.
 */
#include "cmd/palvenor-ui/webview/bridge.h"

#include <fmt/format.h>

namespace palvenor::webview {

Bridge::Bridge(Poster post, size_t workers) : post_(std::move(post)), pool_(workers, 256) {}

Bridge::~Bridge() { Stop(); }

void Bridge::Bind(std::string name, BoundMethod method) {
  std::lock_guard lock(mu_);
  methods_[std::move(name)] = std::move(method);
}

std::vector<std::string> Bridge::MethodNames() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, m] : methods_) out.push_back(name);
  return out;
}

void Bridge::Stop() { pool_.Stop(); }

void Bridge::Dispatch(std::string_view message, Reply reply) {
  auto reject = [&](std::string text) {
    post_([reply, text = std::move(text)] { reply(false, text); });
  };
  // With exceptions off, bad JSON parses to a discarded value, which is not an object and so falls
  // into the malformed case below.
  Json request = Json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (!request.is_object() || !request.contains("method") || !request["method"].is_string()) {
    reject("bridge: malformed call");
    return;
  }
  const std::string name = request["method"].get<std::string>();
  Json args = request.contains("args") ? request["args"] : Json::array();
  if (!args.is_array()) {
    reject("bridge: malformed call");
    return;
  }

  BoundMethod method;
  {
    std::lock_guard lock(mu_);
    auto it = methods_.find(name);
    if (it == methods_.end()) {
      reject(fmt::format("bridge: unknown method {}", SafeJson(name)));
      return;
    }
    // Copied so that the lock is not held while the method runs, and a later Bind of the same name
    // leaves this call alone.
    method = it->second;
  }
  if (args.size() != method.arity) {
    reject(fmt::format("bridge: {} takes {} arguments, got {}", name, method.arity, args.size()));
    return;
  }

  bool queued = pool_.TrySubmit([this, method = std::move(method), args = std::move(args), reply, name] {
    Result<Json> result = Json();
    try {
      result = method.fn(args);
    } catch (const std::exception& e) {
      result = std::unexpected(Error(fmt::format("{} failed: {}", name, e.what())));
    }
    if (result) {
      post_([reply, text = SafeJson(*result)] { reply(true, text); });
    } else {
      post_([reply, text = result.error().text()] { reply(false, text); });
    }
  });
  if (!queued) reject("bridge: busy");
}

std::string SafeJson(const Json& value) { return value.dump(-1, ' ', true, Json::error_handler_t::replace); }

std::string EmitScript(std::string_view name, const Json& payload) {
  return fmt::format("window.__pvEmit && window.__pvEmit({}, {});", SafeJson(std::string(name)),
                     SafeJson(payload));
}

}  // namespace palvenor::webview
