/*
 * Builds the JSON request for a peer's test route, posts it once and sorts what comes back into an
 * answer, an error, or both. EnableTest and DisableTest are thin wrappers that log, call
 * ConnTestRequest with a fixed ten-second limit and log the outcome. ConnTestRequest checks the
 * address first, then serialises, transfers and decodes, and each stage prefixes its failure with
 * its own name. The HTTP status is looked at only after decoding, so a refusal that carries a
 * record still reaches the caller. Nothing is kept between calls.
 */
#include "intern/apiserver/conntest_client.h"

#include <sstream>

#include "intern/common/netaddr.h"
#include "intern/logging/logging.h"
#include "intern/httpclient/http.h"
#include "intern/httpclient/http_transfer.h"
#include "pkg/jsondepth/depth.h"

namespace palvenor::apiserver {

using nlohmann::ordered_json;

// The ordered JSON type keeps insertion order, so the keys leave in exactly this order; the client
// tests compare the body as one string.
ordered_json ToJson(const ConnTestRequestBody& req) {
  ordered_json j = ordered_json::object();
  j["NodeID"] = req.NodeID;
  j["GUID"] = req.GUID;
  j["TestType"] = req.TestType;
  j["Enable"] = req.Enable;
  // Zero means "not given" and leaves the key out. The answering side turns any duration below 1
  // into 10 seconds.
  if (req.Duration != 0) j["Duration"] = req.Duration;
  // Null and an empty object are treated alike, so the default argument of ConnTestRequest adds no
  // Params key.
  if (!req.Params.is_null() && !req.Params.empty()) j["Params"] = req.Params;
  return j;
}

ordered_json ToJson(const ConnTestResponse& resp) {
  ordered_json j = ordered_json::object();
  j["GUID"] = resp.GUID;
  j["Status"] = resp.Status;
  j["Message"] = resp.Message;
  if (!resp.Error.empty()) j["Error"] = resp.Error;
  return j;
}

namespace {

constexpr std::string_view kOlderPeer = "peer appears to be running older software without bilateral testing support";

// Reads the first JSON value of body into a response. Errors name the
// kind of failure: "cannot unmarshal" (wrong shape), "invalid character"
// (not JSON), "EOF" / "unexpected EOF" (empty or cut off).
Result<ConnTestResponse> DecodeResponse(const std::string& body) {
  size_t start = body.find_first_not_of(" \t\r\n");
  // A body of nothing but white space counts as empty, not as malformed JSON.
  if (start == std::string::npos) return Fail("EOF");
  // The answer of another node's host API: nesting is bounded first.
  if (auto depth = jsondepth::CheckJSON(body); !depth) return std::unexpected(depth.error());
  ordered_json j;
  try {
    std::istringstream in(body);
    in >> j;  // one value; whatever follows it is not read
  } catch (const nlohmann::json::parse_error& e) {
    // A failure past the last byte means the value was cut off.
    if (e.byte > body.size()) return Fail("unexpected EOF");
    // The failing byte lies inside the body: "{x" fails at byte 2 of 2 and lands here, while a
    // body ending in the cut literal "tr" fails one byte past its end and is taken as cut off.
    return Failf("invalid character at byte {}", e.byte);
  } catch (const std::exception& e) {
    return Fail("unexpected EOF");
  }
  ConnTestResponse r;
  // A JSON null gives a record with all fields empty and no error, the same as "{}".
  if (j.is_null()) return r;
  if (!j.is_object()) return Failf("json: cannot unmarshal {} into a connection-test response", j.type_name());
  struct Field {
    const char* key;
    std::string* dst;
  } fields[] = {{"GUID", &r.GUID}, {"Status", &r.Status}, {"Message", &r.Message}, {"Error", &r.Error}};
  for (const auto& f : fields) {
    auto it = j.find(f.key);
    // Absent and null keys leave the field empty, and unknown keys are ignored, so a peer may add
    // fields without breaking this decoder.
    if (it == j.end() || it->is_null()) continue;
    // The words "cannot unmarshal" matter: ConnTestRequest searches for them to recognise a peer
    // that does not speak this protocol.
    if (!it->is_string()) return Failf("json: cannot unmarshal {} into field {}", it->type_name(), f.key);
    *f.dst = it->get<std::string>();
  }
  return r;
}

ConnTestResult Failure(Error e) { return ConnTestResult{std::nullopt, std::move(e)}; }

}  // namespace

ConnTestResult ConnTestRequest(std::string_view host, int port, std::chrono::nanoseconds timeout,
                               std::string_view node_id, std::string_view guid, std::string_view test_type,
                               bool enable, int duration, const ordered_json& params) {
  auto ip = IPAddr::TryParse(host);
  // Checked before anything is sent. A host name fails here as well, so no name lookup takes
  // place.
  if (!ip || port < 1 || port > 65535) {
    return Failure(Wrap("creating request", Error(fmt::format("invalid peer address {:?} port {}", std::string(host), port))));
  }
  const std::string url =
      fmt::format("http://{}/conntest", JoinHostPort(ip->Unmap().String(), std::to_string(port)));

  ConnTestRequestBody req{std::string(node_id), std::string(guid), std::string(test_type), enable, duration, params};
  std::string body;
  // dump() throws when a string is not valid UTF-8, which the caller's IDs could contain.
  try {
    body = ToJson(req).dump();
  } catch (const std::exception& e) {
    return Failure(Wrap("marshaling request", Error(e.what())));
  }

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  httpclient::internal::TransferRequest transfer;
  transfer.method = "POST";
  transfer.url = url;
  transfer.body = body;
  transfer.timeout = timeout;
  transfer.connect_timeout = timeout;
  transfer.headers = {{"Content-Type", "application/json"},
                  {"Connection", "close"},
                  {"User-Agent", httpclient::UserAgent()},
                  {"Expect", ""}};
  auto out = httpclient::internal::Perform(transfer);
  if (out.build_error) return Failure(Wrap("creating request", *out.build_error));
  if (!out.headers_done) return Failure(Wrap("executing request", out.error.value_or(Error("no response"))));
  // Headers that arrived, but after the deadline, still count as a time-out. The later stages are
  // then skipped.
  if (out.headers_at > deadline) return Failure(Error("request timed out"));

  // A transfer error at this point struck after the headers, so it is reported as a decoding
  // failure and the partial body is not parsed.
  Result<ConnTestResponse> decoded =
      out.error ? Result<ConnTestResponse>(Fail(*out.error)) : DecodeResponse(out.body);
  if (!decoded) {
    const std::string text = decoded.error().text();
    // A peer without this route answers with some other page. Past the depth check, "404 page not
    // found" reads as the number 404, which is not an object, and an HTML page fails at its first
    // character. Empty, cut-off or too deeply nested answers do not show an older peer and keep
    // their own text.
    if (text.find("cannot unmarshal") != std::string::npos || text.find("invalid character") != std::string::npos) {
      return Failure(Error(std::string(kOlderPeer)));
    }
    return Failure(Wrap("decoding response", decoded.error()));
  }
  if (out.status != 200) {
    return ConnTestResult{*decoded, Error(fmt::format("non-200 status code: {}, message: {}", out.status, decoded->Message))};
  }
  return ConnTestResult{*decoded, std::nullopt};
}

namespace {

// Tests the error first because a non-200 result holds both members; without an error the response
// is always set, so it can be dereferenced.
void LogOutcome(std::string_view host, const ConnTestResult& r) {
  if (r.error) {
    logging::Tracef("conn", "conntest - {} - request failed: {}", host, r.error->text());
  } else {
    logging::Tracef("conn", "conntest - {} - response received (Status={}, Message={}, GUID={})", host,
                    r.response->Status, r.response->Message, r.response->GUID);
  }
}

}  // namespace

ConnTestResult EnableTest(std::string_view host, int port, std::string_view node_id, std::string_view guid,
                          std::string_view test_type, int duration) {
  logging::Tracef("conn", "conntest - {} - sending bilateral request (NodeID={}, GUID={}, TestType={}, Duration={})",
                  host, node_id, guid, test_type, duration);
  auto r = ConnTestRequest(host, port, std::chrono::seconds(10), node_id, guid, test_type, true, duration);
  LogOutcome(host, r);
  return r;
}

ConnTestResult DisableTest(std::string_view host, int port, std::string_view node_id, std::string_view guid,
                           std::string_view test_type) {
  logging::Tracef("conn", "conntest - {} - sending success notification (NodeID={}, GUID={}, TestType={})", host,
                  node_id, guid, test_type);
  // The zero duration keeps that key out of the body; Enable=false is what marks this as the
  // success notice.
  auto r = ConnTestRequest(host, port, std::chrono::seconds(10), node_id, guid, test_type, false, 0);
  LogOutcome(host, r);
  return r;
}

}  // namespace palvenor::apiserver
