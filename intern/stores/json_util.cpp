/*
 * Reads typed fields out of parsed JSON and converts between JSON text and values. Each typed
 * reader looks its key up through Find and assigns only a value that fits; otherwise the problem
 * goes into first_, which all calls on one reader share. A caller can therefore read every field
 * and ask status() once at the end.
 */
#include "intern/stores/json_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "pkg/jsondepth/depth.h"

namespace palvenor::stores {

// A non-object parent, an absent key and a null value all give nullptr, which the readers take as
// nothing to do, not as an error.
const Json* JsonReader::Find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

void JsonReader::Mismatch(std::string_view key, const Json& got) {
  if (first_) return;
  first_ = Error(fmt::format("json: cannot decode {} into {}.{}", got.type_name(), what_, key));
}

Status JsonReader::status() const {
  if (first_) return Fail(*first_);
  return {};
}

void JsonReader::Text(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = Find(obj, key);
  if (!v) return;
  if (v->is_string()) {
    out = v->get_ref<const std::string&>();
  } else {
    Mismatch(key, *v);
  }
}

void JsonReader::Bool(const Json& obj, std::string_view key, bool& out) {
  const Json* v = Find(obj, key);
  if (!v) return;
  if (v->is_boolean()) {
    out = v->get<bool>();
  } else {
    Mismatch(key, *v);
  }
}

void JsonReader::Int(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = Find(obj, key);
  if (!v) return;
  // Tested first because is_number_integer() is true for unsigned values too. 9223372036854775808,
  // one above the int64_t maximum, falls through to Mismatch instead of turning negative.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return;
    }
  } else if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return;
  }
  Mismatch(key, *v);
}

void JsonReader::Int(const Json& obj, std::string_view key, int& out) {
  // Starts from out, so when the wide Int rejects the value, the old one is simply written back.
  // 3000000000 fits int64_t but not int, so the range check below reports it.
  int64_t wide = out;
  const Json* v = Find(obj, key);
  if (!v) return;
  Int(obj, key, wide);
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    Mismatch(key, *v);
    return;
  }
  out = static_cast<int>(wide);
}

void JsonReader::TimeAt(const Json& obj, std::string_view key, Time& out) {
  const Json* v = Find(obj, key);
  if (!v) return;
  if (!v->is_string()) {
    Mismatch(key, *v);
    return;
  }
  auto t = Time::ParseRFC3339(v->get_ref<const std::string&>());
  if (!t) {
    if (!first_) first_ = Wrap(fmt::format("json: {}.{}", what_, key), t.error());
    return;
  }
  out = *t;
}


Result<Json> ParseJson(std::string_view text) {
  // Also the host API's request bodies come through here.
  if (auto depth = jsondepth::CheckJSON(text); !depth) return std::unexpected(depth.error());
  try {
    // Exceptions stay on because parse_error carries the byte offset; comments in the text are not
    // skipped and fail the parse.
    Json j = Json::parse(text.begin(), text.end(), nullptr, true, false);
    return j;
  } catch (const Json::parse_error& e) {
    return Failf("invalid JSON at byte {}", e.byte);
  } catch (const std::exception& e) {
    return Fail("invalid JSON");
  }
}

std::string DumpJson(const Json& j, int indent) {
  // The false keeps non-ASCII characters as UTF-8 instead of escaping them.
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace palvenor::stores
