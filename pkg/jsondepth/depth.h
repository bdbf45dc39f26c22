// Nesting depth of JSON and CBOR documents, measured before they are parsed.
//
// A document from outside (a signalling frame, a central answer, a stored
// file, a host API body, an RPC message) can nest arrays and objects as deep
// as its size allows. Parsing such text into a tree works, but everything
// that then walks the tree recursively (serialising it, copying it,
// comparing it, decoding CBOR) runs out of stack: a few hundred kilobytes of
// "[[[[..." crash the process. Every such document is therefore walked once
// by the SAX check below, which builds nothing and stops at the first level
// past the limit, and is parsed only when it fits.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "intern/common/error.h"

namespace palvenor::jsondepth {

// Nesting levels (arrays and objects) that any document may have.
inline constexpr int kMaxDepth = 64;

enum class Format { kJSON, kCBOR };

// A SAX handler for nlohmann's sax_parse that counts nesting and stops the
// parser at the first level past max_depth, before the parser's own
// recursion (CBOR) or the tree's can go deeper. Usable on its own by a
// parser that needs more from the walk than Measure gives.
class DepthCheck {
 public:
  using Json = nlohmann::json;
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit DepthCheck(int max_depth = kMaxDepth) : max_depth_(max_depth) {}

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(number_integer_t) { return true; }
  bool number_unsigned(number_unsigned_t) { return true; }
  bool number_float(number_float_t, const string_t&) { return true; }
  bool string(string_t&) { return true; }
  bool binary(binary_t&) { return true; }
  bool start_object(std::size_t) { return Push(); }
  bool key(string_t&) { return true; }
  bool end_object() { return Pop(); }
  bool start_array(std::size_t) { return Push(); }
  bool end_array() { return Pop(); }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& e) {
    malformed_ = true;
    error_byte_ = pos;
    error_id_ = e.id;
    return false;
  }

  bool too_deep() const { return too_deep_; }
  bool malformed() const { return malformed_; }
  // Where the parser found the document malformed, and its error id.
  std::size_t error_byte() const { return error_byte_; }
  int error_id() const { return error_id_; }

 private:
  bool Push() {
    if (++depth_ > max_depth_) {
      too_deep_ = true;
      return false;
    }
    return true;
  }
  bool Pop() {
    --depth_;
    return true;
  }

  int max_depth_;
  int depth_ = 0;
  bool too_deep_ = false;
  bool malformed_ = false;
  std::size_t error_byte_ = 0;
  int error_id_ = 0;
};

enum class Outcome { kFits, kTooDeep, kMalformed };

struct Measurement {
  Outcome outcome = Outcome::kFits;
  std::size_t error_byte = 0;  // kMalformed: where the parser stopped
  int error_id = 0;            // kMalformed: the parser's error id
};

// Walks data once without building anything; never throws. Nesting is
// judged up to the point where the document turns out malformed: a
// malformed document is kTooDeep only when it went past the limit before.
// With strict false, whatever follows the first value is not read.
Measurement Measure(std::string_view data, Format format = Format::kJSON, int max_depth = kMaxDepth,
                    bool strict = true);

// For parsers that report syntax errors in their own words: fails, with
// "JSON nested deeper than 64 levels", only when the first JSON value of
// text nests deeper than max_depth. Malformed text passes; a parser that
// stops where this walk stopped builds no deeper tree.
Status CheckJSON(std::string_view text, int max_depth = kMaxDepth);

}  // namespace palvenor::jsondepth
