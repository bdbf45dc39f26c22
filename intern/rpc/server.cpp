#include "intern/rpc/server.h"

#include <unistd.h>

#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "intern/logging/logging.h"
#include "intern/rpc/codec.h"
#include "intern/rpc/frame.h"

namespace palvenor::rpc {

Status Server::Register(const std::string& service, std::map<std::string, Method> methods) {
  std::unique_lock lk(mu_);
  if (services_.contains(service)) return Failf("rpc: service {} already defined", service);
  services_.emplace(service, std::move(methods));
  return {};
}

const Method* Server::Lookup(const std::string& full_name, std::string& error) const {
  auto dot = full_name.rfind('.');
  if (dot == std::string::npos) {
    error = "rpc: service/method request ill-formed: " + full_name;
    return nullptr;
  }
  std::string service = full_name.substr(0, dot);
  std::string method = full_name.substr(dot + 1);
  std::shared_lock lk(mu_);
  auto s = services_.find(service);
  if (s == services_.end()) {
    error = "rpc: can't find service " + full_name;
    return nullptr;
  }
  auto m = s->second.find(method);
  if (m == s->second.end()) {
    error = "rpc: can't find method " + full_name;
    return nullptr;
  }
  // Services are never removed, so the pointer stays valid.
  return &m->second;
}

void Server::ServeConn(int fd) {
  std::mutex write_mu;
  std::vector<std::jthread> calls;

  auto respond = [&](Response resp) {
    auto body = EncodeResponse(resp);
    if (!body) {
      // The reply held something that cannot travel; the caller still gets
      // an answer to its call.
      resp.error = body.error().text();
      resp.reply.clear();
      body = EncodeResponse(resp);
      if (!body) return;
    }
    std::lock_guard lk(write_mu);
    // A caller that stops reading must not hold a call's task for ever.
    if (auto st = WriteFrame(fd, *body, std::chrono::steady_clock::now() + kResponseWriteLimit); !st) {
      logging::Debugf("daemon", "rpc: cannot write response to {}: {}", resp.method, st.error());
    }
  };

  for (;;) {
    auto frame = ReadFrame(fd);
    if (!frame) {
      if (frame.error().message() != kEOF) logging::Debugf("daemon", "rpc: connection dropped: {}", frame.error());
      break;
    }
    auto req = DecodeRequest(*frame);
    if (!req) {
      logging::Debugf("daemon", "rpc: bad request: {}", req.error());
      break;
    }
    if (req->args_error) {
      respond(Response{req->seq, req->method, req->args_error->text(), {}});
      continue;
    }
    std::string lookup_error;
    const Method* method = Lookup(req->method, lookup_error);
    if (!method) {
      respond(Response{req->seq, req->method, lookup_error, {}});
      continue;
    }
    running_.fetch_add(1);
    calls.emplace_back([this, method, &respond, req = std::move(*req)]() mutable {
      Response resp{req.seq, req.method, "", {}};
      try {
        if (auto st = (*method)(req.args, resp.reply); !st) {
          resp.error = st.error().text();
          resp.reply.clear();
        }
      } catch (const std::exception& e) {
        resp.error = fmt::format("rpc: method {} failed: {}", req.method, e.what());
        resp.reply.clear();
      }
      respond(std::move(resp));
      running_.fetch_sub(1);
    });
  }
  calls.clear();  // joins every call of this connection
  ::close(fd);
}

}  // namespace palvenor::rpc
