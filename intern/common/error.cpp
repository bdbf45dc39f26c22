/*
 * Walks chains of wrapped errors to build their full text or to find a message or errno in them,
 * and turns errno values into errors. Each walk follows cause() until it returns null.
 */
#include "intern/common/error.h"

#include <cctype>
#include <cstring>

namespace palvenor {

std::string Error::text() const {
  std::string out = message_;
  for (const Error* c = cause(); c != nullptr; c = c->cause()) {
    // Levels with an empty message add no separator: an empty message wrapping "x" gives "x", not
    // ": x".
    if (out.empty()) {
      out = c->message_;
    } else if (!c->message_.empty()) {
      out += ": ";
      out += c->message_;
    }
  }
  return out;
}

bool Error::Is(std::string_view message) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->message_ == message) return true;
  }
  return false;
}

int Error::sys_errno() const {
  int found = 0;
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Later levels overwrite earlier ones, so the innermost nonzero errno wins.
    if (e->errno_ != 0) found = e->errno_;
  }
  return found;
}

bool Error::IsErrno(int err) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // With err 0 this matches a level that carries no errno.
    if (e->errno_ == err) return true;
  }
  return false;
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string out = s != nullptr ? s : "unknown error";
  // glibc capitalises the first letter; the texts callers match are lower case.
  if (!out.empty() && std::isupper(static_cast<unsigned char>(out[0])) &&
      !(out.size() > 1 && std::isupper(static_cast<unsigned char>(out[1])))) {
    // "No such file" becomes "no such file", while a text that starts with two capitals keeps
    // them.
    out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  }
  return out;
}

Error ErrnoError(int err) { return Error(ErrnoText(err)).with_errno(err); }

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err))).with_errno(err);
}

}  // namespace palvenor
