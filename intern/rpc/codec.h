// The wire form of local RPC messages.
//
// One message is one frame: a 4-byte big-endian length followed by that many
// bytes of CBOR (RFC 8949). The CBOR document is a map: a request holds
// "seq", "method" and "args"; a response holds "seq", "method", "error" and
// "reply". Values inside the maps are self-describing:
//
//   null, true/false and texts      as themselves
//   a map of text to value          a CBOR map of encoded values
//   every other kind                a two-element array [tag, payload]:
//     ["i8".."i64" | "u8".."u64", integer], ["f32"|"f64", float],
//     ["bytes", byte string], ["time", [unix seconds, nanoseconds, offset]],
//     ["dur", nanoseconds], ["list", [values...]],
//   a registered record             ["t", type name, the record's encoding]
//
// Frames come from other local processes and are not trusted: a frame over
// 64 MiB, a document nested deeper than 64 levels, malformed CBOR or an
// unknown kind is an error; no decoding exception leaves this package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "intern/common/error.h"
#include "intern/rpc/value.h"
#include "pkg/jsondepth/depth.h"

namespace palvenor::rpc {

inline constexpr size_t kMaxFrameSize = 64u << 20;  // bytes of one message
inline constexpr int kMaxDepth = jsondepth::kMaxDepth;  // nesting levels of one message

struct Request {
  uint64_t seq = 0;
  std::string method;  // "Service.Method"
  Map args;            // empty when the caller sent none
  // Set when the envelope was sound but the arguments could not be decoded
  // (an unknown kind, say): the server answers the call with this error.
  std::optional<Error> args_error;
};

// A request whose arguments are still in their wire form, so that the
// method can be looked up and the caller admitted before they are decoded.
struct RequestHead {
  uint64_t seq = 0;
  std::string method;
  Json args;  // null when the caller sent none
};

struct Response {
  uint64_t seq = 0;
  std::string method;
  std::string error;  // empty on success
  Map reply;          // empty on failure
};

// Values to and from the JSON tree of the wire form. Whole messages are
// written without one (the bytes are the same as the tree's CBOR).
Result<Json> EncodeValue(const Value& v);
Result<Value> DecodeValue(const Json& j, int depth = 0);
Result<Json> EncodeMap(const Map& m);
Result<Map> DecodeMap(const Json& j, int depth = 0);

// Whole messages as CBOR bytes (without the length prefix).
Result<std::string> EncodeRequest(const Request& r);
Result<std::string> EncodeResponse(const Response& r);
// The same behind the frame's 4-byte big-endian length: the bytes a frame
// write sends, built in one buffer.
Result<std::string> EncodeRequestFrame(const Request& r);
Result<std::string> EncodeResponseFrame(const Response& r);
Result<Request> DecodeRequest(std::string_view cbor);
// The envelope of a request, refused when the message holds more than
// max_elements values, keys and containers (0: no limit); counted in the
// pass that checks the depth, before anything is built.
Result<RequestHead> DecodeRequestHead(std::string_view cbor, size_t max_elements);
// The argument map of a request head.
Result<Map> DecodeArgs(const Json& args);

// What decoding one call's arguments may cost. A frame of a few kilobytes
// can describe tens of thousands of records; the bytes they would take are
// estimated from the wire form and the call is refused before any of them
// is built.
struct ArgLimits {
  // The argument keys the method reads, separated by commas ("" for none);
  // every other key is left undecoded. Unset: every key is decoded.
  std::optional<std::string_view> keys;
  // The bytes the decoded arguments may take (0: no limit).
  size_t budget = 0;
};
// The argument map under limits; *cost (when given) receives the estimate
// of the bytes the decoded map takes.
Result<Map> DecodeArgs(const Json& args, const ArgLimits& limits, size_t* cost = nullptr);
// The estimated bytes a value decoded from j takes.
size_t DecodedCost(const Json& j);
Result<Response> DecodeResponse(std::string_view cbor);
// The same under an element limit (0: none); without with_reply only the
// sequence number, method and error are read and the reply stays empty.
Result<Response> DecodeResponse(std::string_view cbor, size_t max_elements, bool with_reply);

// Parses CBOR under the depth limit and, when max_elements is not 0, the
// element limit; never throws.
Result<Json> ParseCBOR(std::string_view cbor, size_t max_elements = 0);

}  // namespace palvenor::rpc
