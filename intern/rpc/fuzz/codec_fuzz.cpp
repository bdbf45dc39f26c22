// libFuzzer target for what the RPC server and client read from the other
// end of the local socket: length-prefixed frames and the CBOR messages in
// them, with every value kind and one registered record type.
//
// The first input byte picks how the rest is used:
//   even  the rest is the body of one message
//   odd   the rest is written to a stream socket and read back as frames
// Checks: nothing crashes; a request that decodes encodes again and decodes
// to the same request.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "intern/rpc/codec.h"
#include "intern/rpc/frame.h"

using namespace palvenor;
using namespace palvenor::rpc;

namespace {

#define FUZZ_CHECK(cond)  \
  do {                    \
    if (!(cond)) abort(); \
  } while (0)

struct Rec {
  std::string name;
  int64_t n = 0;
  friend bool operator==(const Rec&, const Rec&) = default;
};

bool RegisterRec() {
  return Register<Rec>(
             "fuzz.Rec", [](const Rec& r) { return Json{{"name", r.name}, {"n", r.n}}; },
             [](const Json& j, Rec& r) -> Status {
               if (!j.is_object()) return Fail("not an object");
               r.name = j.value("name", "");
               r.n = j.value("n", int64_t{0});
               return {};
             })
      .has_value();
}

// NaN is the one value that is not equal to itself.
bool HasNaN(const Value& v) {
  if (auto f = v.AsFloat()) return std::isnan(*f);
  if (auto l = v.AsList()) {
    for (const auto& e : *l) {
      if (HasNaN(e)) return true;
    }
  }
  if (auto m = v.AsMap()) {
    for (const auto& [k, e] : *m) {
      if (HasNaN(e)) return true;
    }
  }
  return false;
}

void Body(std::string_view body) {
  if (auto req = DecodeRequest(body); req && !req->args_error) {
    auto again = EncodeRequest(*req);
    FUZZ_CHECK(again.has_value());
    auto back = DecodeRequest(*again);
    FUZZ_CHECK(back.has_value() && !back->args_error);
    FUZZ_CHECK(back->seq == req->seq && back->method == req->method);
    if (!HasNaN(Value(req->args))) FUZZ_CHECK(back->args == req->args);
  }
  if (auto resp = DecodeResponse(body)) {
    FUZZ_CHECK(EncodeResponse(*resp).has_value());
  }
}

void Frames(std::string_view stream) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
  size_t off = 0;
  while (off < stream.size()) {
    ssize_t n = write(fds[0], stream.data() + off, stream.size() - off);
    if (n <= 0) abort();
    off += static_cast<size_t>(n);
  }
  shutdown(fds[0], SHUT_WR);
  for (;;) {
    auto frame = ReadFrame(fds[1], std::chrono::steady_clock::now() + std::chrono::seconds(1));
    if (!frame) break;
    FUZZ_CHECK(frame->size() <= kMaxFrameSize);
    Body(*frame);
  }
  close(fds[0]);
  close(fds[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = RegisterRec();
  FUZZ_CHECK(registered);
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    Body(rest);
  } else {
    Frames(rest);
  }
  return 0;
}
