/*
 * Sends two kinds of JSON POST over an IPv4-only client and judges the answers.
 * validateConfigServer checks characters and scheme before any request goes out, then the status
 * code, the JSON form and two fixed fields; the first mismatch becomes the returned error.
 * sendTerminateAccepted makes a similar exchange but returns nothing and reports through the log
 * alone. Both tell a request that could not be built from one that failed by the start of the
 * client's error text.
 */
#include "intern/central/server_checks.h"

#include <cctype>
#include <chrono>

#include "intern/logging/logging.h"
#include "intern/httpclient/http.h"
#include "pkg/jsonfields/jsonfields.h"

namespace palvenor::central {
namespace {

using jsonfields::Json;
using namespace std::chrono_literals;

constexpr auto kCheckTimeout = 5s;

// The scheme of a URL as a generic parser finds it: the letters before the
// first ":" when they form a scheme name, else empty.
std::string SchemeOf(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string_view s = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(s[0]))) return {};
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  return std::string(s);
}

// The value's text as printed in error texts: texts as they are, null or
// absent as "<nil>", other values in JSON form.
std::string ValueText(const Json* v) {
  // An absent field and an explicit null print alike, so callers may pass a null pointer.
  if (v == nullptr || v->is_null()) return "<nil>";
  if (v->is_string()) return v->get<std::string>();
  return v->dump();
}

}  // namespace

std::string RedactURL(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return std::string(url);
  start += 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  // Searching from the right drops a password that itself holds an `@`: `u:p@q@host` leaves
  // `host`.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += authority.substr(at + 1);
  if (end != std::string_view::npos) out += url.substr(end);
  return out;
}

Status validateConfigServer(std::string_view candidate, std::string_view guid) {
  // Reading bytes as unsigned lets those from 0x80 up pass; as negative values they would count as
  // below 0x20.
  for (unsigned char c : candidate) {
    if (c < 0x20 || c == 0x7f || c == ' ') {
      return std::unexpected(
          Wrap("invalid ConfigServer URL format", Error(fmt::format("invalid character {:?} in URL", char(c)))));
    }
  }
  std::string scheme = SchemeOf(candidate);
  // Only this copy is lowered, so `HTTPS` is accepted while the error text shows the scheme as it
  // was given.
  std::string lower = scheme;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower != "http" && lower != "https") {
    return Failf("ConfigServer must use http or https scheme, got: {}", scheme);
  }
  std::string ping_url = std::string(candidate) + "/api/ping";
  Json body = {{"type", "client"}, {"guid", std::string(guid)}};
  httpclient::HTTPRequest req;
  req.method = "POST";
  req.url = ping_url;
  req.headers = {{"Content-Type", "application/json"}, {"User-Agent", "Palvenor-Client/1.2"}};
  req.body = body.dump();
  auto client = httpclient::CreateIPv4OnlyClientWithTimeout(kCheckTimeout);
  auto resp = client.Do(req);
  if (!resp) {
    // This rests on the wording of the client's error text; if that changes, a request that could
    // not be built is reported as an unreachable server.
    if (resp.error().text().starts_with("creating request")) {
      return std::unexpected(Wrap("failed to create ping request", resp.error()));
    }
    return std::unexpected(Wrap(fmt::format("failed to reach ConfigServer at {}", RedactURL(ping_url)), resp.error()));
  }
  if (resp->status != 200) return Failf("ConfigServer returned status {}", resp->status);
  auto doc = jsonfields::Parse(resp->body);
  if (!doc || !doc->is_object()) {
    // Valid JSON that is not an object, such as `[]`, carries no parser error, so one is made
    // here.
    return std::unexpected(Wrap("failed to decode ping response",
                                doc ? Error("json: answer is not an object") : doc.error()));
  }
  const Json* status = doc->contains("status") ? &(*doc)["status"] : nullptr;
  // The type is tested before the value is read, so a `status` of 1 is refused and printed as 1.
  if (status == nullptr || !status->is_string() || status->get<std::string>() != "ok") {
    return Failf("invalid ping response status: {}", ValueText(status));
  }
  const Json* service = doc->contains("service") ? &(*doc)["service"] : nullptr;
  if (service == nullptr || !service->is_string() || service->get<std::string>() != "palvenor-config") {
    return Failf("invalid service identifier: {}", ValueText(service));
  }
  logging::Debugf("daemon", "ConfigServer validation successful for {}", RedactURL(candidate));
  return {};
}

void sendTerminateAccepted(std::string_view server, std::string_view username, std::string_view token,
                           std::string_view guid) {
  constexpr std::string_view kArea = "sync";
  // An empty username does not stop the request; it is sent as it is.
  if (server.empty() || token.empty() || guid.empty()) {
    logging::Debugf(kArea, "terminate-accepted: missing required fields, skipping");
    return;
  }
  Json body = {{"Username", std::string(username)}, {"AuthToken", std::string(token)}, {"GUID", std::string(guid)}};
  httpclient::HTTPRequest req;
  req.method = "POST";
  req.url = std::string(server) + "/api/client/terminate-accepted";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body.dump();
  auto resp = httpclient::CreateIPv4OnlyClientWithTimeout(kCheckTimeout).Do(req);
  if (!resp) {
    if (resp.error().text().starts_with("creating request")) {
      logging::Warnf(kArea, "terminate-accepted: failed to create request: {}", resp.error().text());
    } else {
      logging::Warnf(kArea, "terminate-accepted: request failed: {}", resp.error().text());
    }
    return;
  }
  if (resp->status != 200) {
    logging::Warnf(kArea, "terminate-accepted: server returned status {}", resp->status);
    return;
  }
  auto doc = jsonfields::Parse(resp->body);
  if (!doc || !doc->is_object()) {
    logging::Warnf(kArea, "terminate-accepted: failed to parse response: {}",
                   doc ? std::string("json: answer is not an object") : doc.error().text());
    return;
  }
  auto it = doc->find("Success");
  // Only the boolean true confirms; the text "true" or the number 1 falls through to the error
  // field.
  if (it != doc->end() && it->is_boolean() && it->get<bool>()) {
    logging::Infof(kArea, "terminate-accepted: server confirmed termination");
    return;
  }
  auto err = doc->find("Error");
  if (err != doc->end() && err->is_string() && !err->get<std::string>().empty()) {
    logging::Warnf(kArea, "terminate-accepted: server error: {}", err->get<std::string>());
  }
}

}  // namespace palvenor::central
