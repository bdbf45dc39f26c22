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

  // max_elements bounds the values, keys and containers of the document
  // (0: no bound), counted in the same walk, so a frame of a million nulls is
  // refused before a tree of them is built.
  explicit DepthCheck(int max_depth = kMaxDepth, std::size_t max_elements = 0)
      : max_depth_(max_depth), max_elements_(max_elements) {}

  bool null() { return Count(); }
  bool boolean(bool) { return Count(); }
  bool number_integer(number_integer_t) { return Count(); }
  bool number_unsigned(number_unsigned_t) { return Count(); }
  bool number_float(number_float_t, const string_t&) { return Count(); }
  bool string(string_t&) { return Count(); }
  bool binary(binary_t&) { return Count(); }
  bool start_object(std::size_t) { return Count() && Push(); }
  bool key(string_t&) { return Count(); }
  bool end_object() { return Pop(); }
  bool start_array(std::size_t) { return Count() && Push(); }
  bool end_array() { return Pop(); }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& e) {
    malformed_ = true;
    error_byte_ = pos;
    error_id_ = e.id;
    return false;
  }

  bool too_deep() const { return too_deep_; }
  bool too_many() const { return too_many_; }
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
  bool Count() {
    if (max_elements_ != 0 && ++elements_ > max_elements_) {
      too_many_ = true;
      return false;
    }
    return true;
  }

  int max_depth_;
  std::size_t max_elements_;
  int depth_ = 0;
  std::size_t elements_ = 0;
  bool too_deep_ = false;
  bool too_many_ = false;
  bool malformed_ = false;
  std::size_t error_byte_ = 0;
  int error_id_ = 0;
};

enum class Outcome { kFits, kTooDeep, kTooMany, kMalformed };

struct Measurement {
  Outcome outcome = Outcome::kFits;
  std::size_t error_byte = 0;  // kMalformed: where the parser stopped
  int error_id = 0;            // kMalformed: the parser's error id
};

// Walks data once without building anything; never throws. Nesting is
// judged up to the point where the document turns out malformed: a
// malformed document is kTooDeep only when it went past the limit before.
// With strict false, whatever follows the first value is not read. With
// max_elements not 0, a document of more values, keys and containers is
// kTooMany.
Measurement Measure(std::string_view data, Format format = Format::kJSON, int max_depth = kMaxDepth,
                    bool strict = true, std::size_t max_elements = 0);

// For parsers that report syntax errors in their own words: fails, with
// "JSON nested deeper than 64 levels", only when the first JSON value of
// text nests deeper than max_depth. Malformed text passes; a parser that
// stops where this walk stopped builds no deeper tree.
Status CheckJSON(std::string_view text, int max_depth = kMaxDepth);

}  // namespace palvenor::jsondepth
