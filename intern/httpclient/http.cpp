/*
 * Runs HTTP requests through libcurl, each on a connection of its own, and lets one process-wide
 * flag stop them. A request is turned into a transfer description, checked, and handed to curl,
 * whose callbacks gather status, headers and body in one outcome through a state object on the
 * stack. The public calls read that outcome in a fixed order: a request that could not be built,
 * then no complete response header, then an error while the body was read. Cancellation lasts
 * until it is lifted again.
 */
#include "intern/httpclient/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include "intern/paths/paths.h"
#include "intern/httpclient/http_transfer.h"

namespace palvenor::httpclient {

namespace {

constexpr std::string_view kCancelled = "request cancelled";
std::atomic<bool> g_cancelled{false};

// Called by curl often while data flows and about once a second while it
// waits; a non-zero answer ends the transfer.
int OnProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return g_cancelled.load() ? 1 : 0; }

void GlobalInit() {
  static std::once_flag once;
  // curl_easy_init would do this by itself when it was not done before, which is not safe in every
  // libcurl build when several threads start at once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char above 127 can be, hence
           // the casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

long ClampMs(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return 0;  // no limit
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // 500 microseconds would be cut to 0, which curl does not take as a limit of that length, so a
  // short positive time becomes 1 ms.
  return ms < 1 ? 1 : static_cast<long>(ms);
}

// Handed to both callbacks as their user pointer. It holds only pointers to the outcome and the
// sink, so both must outlive the transfer. line_status belongs to the response being read and
// reaches the outcome once its header is complete.
struct CurlState {
  internal::TransferOutcome* out;
  std::size_t max_body;
  bool too_large = false;
  long line_status = 0;
  const std::function<bool(long, std::string_view)>* sink = nullptr;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<CurlState*>(user);
  const size_t len = size * n;
  // With a sink the pieces are passed on as they arrive: nothing is stored and max_body does not
  // apply.
  if (st->sink) {
    // Redirect answers that curl follows never reach this callback, so the
    // status is the final response's.
    if (!(*st->sink)(st->out->status, std::string_view(data, len))) {
      st->out->sink_refused = true;
      return 0;
    }
    return len;
  }
  // Checked before appending, so the stored body never exceeds the limit. With a limit of 100 and
  // 90 bytes held, 10 more fit and 11 end the transfer.
  if (st->out->body.size() + len > st->max_body) {
    st->too_large = true;
    return 0;  // makes curl end the transfer with a write error
  }
  st->out->body.append(data, len);
  return len;
}

// curl calls this once for each complete header line, including the status line and the empty line
// that ends the header.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<CurlState*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response begins (an interim 1xx may come before the final one).
    st->out->headers.clear();
    st->line_status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      // For "HTTP/1.1 200 OK" this reads the digits after the first space and stops at the next
      // one, giving 200.
      for (size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
        code = code * 10 + (line[i] - '0');
        // Bounds the number, so a long run of digits cannot overflow it.
        if (code > 999) break;
      }
      st->line_status = code;
    }
    return len;
  }
  if (line.empty()) {
    // The empty line after an interim 100 must not count as the end of the header, or a lost
    // connection would pass for an answered request.
    if (st->line_status >= 200) {
      st->out->headers_done = true;
      st->out->headers_at = std::chrono::steady_clock::now();
      st->out->status = st->line_status;
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // Repeated names stay separate entries in the order received.
    st->out->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return len;
}

// A line break inside a header field would start another header line in the request.
bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

// A line break at the end of the version text would make Perform reject the User-Agent header, so
// it is trimmed.
std::string UserAgent() { return "Palvenor-Client/" + paths::TrimSpace(paths::Version()); }

std::string HTTPResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The first match wins, and a missing header answers the same as an empty one.
    if (EqualFold(k, name)) return v;
  }
  return "";
}

namespace internal {

void AddHeaderIfAbsent(HeaderList& headers, std::string_view name, std::string value) {
  for (const auto& h : headers) {
    if (EqualFold(h.first, name)) return;
  }
  headers.emplace_back(std::string(name), std::move(value));
}

TransferOutcome Perform(const TransferRequest& transfer) {
  GlobalInit();
  TransferOutcome out;

  // Parse the URL first so that a malformed one is a build failure and
  // nothing is dialled.
  CURLU* u = curl_url();
  if (u == nullptr) {
    out.build_error = Error("out of memory");
    return out;
  }
  // No flag asks curl to guess a scheme, so a text such as example.com/x is an error here.
  CURLUcode uc = curl_url_set(u, CURLUPART_URL, transfer.url.c_str(), 0);
  char* scheme = nullptr;
  if (uc == CURLUE_OK) uc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
  std::string scheme_text = scheme ? scheme : "";
  curl_free(scheme);
  curl_url_cleanup(u);
  if (uc != CURLUE_OK) {
    out.build_error = Error(fmt::format("parse {:?}: {}", transfer.url, curl_url_strerror(uc)));
    return out;
  }
  for (const auto& [k, v] : transfer.headers) {
    if (k.empty() || HasLineBreak(k) || HasLineBreak(v) || k.find(':') != std::string::npos) {
      // Only the field's name goes into the message; its value may hold credentials.
      out.build_error = Error(fmt::format("invalid header field {:?}", k));
      return out;
    }
  }
  if (transfer.https_only && scheme_text != "https") {
    // Set as error and not as build_error, so callers report it as a failed execution although
    // nothing was sent.
    out.error = Error(fmt::format("refusing {:?}: only https is allowed", scheme_text));
    return out;
  }
  if (scheme_text != "http" && scheme_text != "https") {
    out.error = Error(fmt::format("unsupported protocol scheme {:?}", scheme_text));
    return out;
  }

  if (g_cancelled.load()) {
    out.error = Error(std::string(kCancelled));
    return out;
  }
  CURL* h = curl_easy_init();
  if (h == nullptr) {
    out.error = Error("cannot create transfer");
    return out;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  CurlState st{&out, transfer.max_body};
  // Left null for an empty function, since calling one would throw; OnBody then collects the body.
  if (transfer.sink) st.sink = &transfer.sink;
  curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : transfer.headers) {
    // An empty value removes a header curl would add on its own ("Expect:").
    std::string line = v.empty() ? k + ":" : k + ": " + v;
    // curl copies the text, so line may end with each round. The list itself is not copied and is
    // freed only after the transfer.
    hdrs = curl_slist_append(hdrs, line.c_str());
  }
  // curl adds "Expect: 100-continue" to larger bodies on its own; the
  // expect time-out below bounds the wait for the interim answer.
  curl_easy_setopt(h, CURLOPT_URL, transfer.url.c_str());
  const char* protocols = transfer.https_only ? "https" : "http,https";
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  // Redirects are held to the same protocols, so a request limited to https cannot be led to plain
  // http.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, transfer.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  if (!transfer.trusted_ca_pem.empty()) {
    curl_blob ca{const_cast<char*>(transfer.trusted_ca_pem.data()), transfer.trusted_ca_pem.size(),
                 CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
    // Clears the default certificate directory, which would otherwise be searched in addition to
    // the given certificates.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(h, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  // Together with the option before it, no connection is taken over from an earlier transfer or
  // kept for a later one.
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // no proxy, whatever the environment says
  // Without this curl may use signals for its time-outs, which does not work with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ClampMs(transfer.connect_timeout));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ClampMs(transfer.timeout));
  curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(transfer.expect_continue.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &st);
  // Progress calls are off by default; without this OnProgress would not run and a transfer under
  // way could not be cancelled.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  if (transfer.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (transfer.method == "HEAD") {
    // Tells curl not to wait for a body, which an answer to HEAD does not have.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // The POSTFIELDS option below makes the request a POST; this only replaces the method word,
    // for instance with PUT or DELETE.
    if (transfer.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, transfer.method.c_str());
    if (!transfer.body) {
      // Without a body curl would read one from standard input.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }
  }
  if (transfer.body) {
    // curl does not copy these bytes, so transfer.body must stay unchanged until the transfer
    // ends. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, transfer.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.body->size()));
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    std::string text;
    // A refusing sink and a body that is too large both reach curl as a write error, so the flags
    // are asked before curl's own text, which would only say that writing failed.
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      text = std::string(kCancelled);
    } else if (out.sink_refused) {
      text = "body not taken";
    } else if (st.too_large) {
      text = fmt::format("response body larger than {} bytes", transfer.max_body);
    } else if (errbuf[0] != '\0') {
      text = errbuf;
    } else {
      text = curl_easy_strerror(rc);
    }
    out.error = Error(std::move(text));
  }
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);
  return out;
}

}  // namespace internal

Result<std::string> HTTPGetWithTimeout(std::string_view url, std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  internal::TransferRequest transfer;
  transfer.url = std::string(url);
  transfer.timeout = timeout;
  transfer.connect_timeout = timeout;
  transfer.headers = {{"Connection", "close"}, {"User-Agent", UserAgent()}};
  auto out = internal::Perform(transfer);
  if (out.build_error) return Fail(Wrap("creating request", *out.build_error));
  if (!out.headers_done) return Fail(Wrap("executing request", out.error.value_or(Error("no response"))));
  // curl may notice its time-out a little late, so the arrival of the header is also measured
  // against the deadline taken before the transfer.
  if (out.headers_at > deadline) return Fail("request timed out");
  // Comes before the body error, so a bad status is reported even when its body could not be read
  // completely.
  if (out.status != 200) return Failf("non-200 status code: {}", out.status);
  if (out.error) return Fail(Wrap("reading response body", *out.error));
  return std::move(out.body);
}

HTTPClient::HTTPClient(std::chrono::nanoseconds timeout, HTTPClientOptions options)
    : timeout_(timeout),
      dial_timeout_(std::min<std::chrono::nanoseconds>(timeout / 2, std::chrono::seconds(10))),
      options_(std::move(options)) {}

internal::TransferRequest HTTPClient::Transfer(const HTTPRequest& req) const {
  internal::TransferRequest transfer;
  transfer.method = req.method;
  transfer.url = req.url;
  transfer.headers = req.headers;
  // Added only when the request does not name the header itself, so the caller's value wins.
  internal::AddHeaderIfAbsent(transfer.headers, "User-Agent", UserAgent());
  internal::AddHeaderIfAbsent(transfer.headers, "Connection", "close");
  transfer.body = req.body;
  transfer.timeout = timeout_;
  transfer.connect_timeout = dial_timeout_;
  transfer.expect_continue = kExpectContinueTimeout;
  transfer.trusted_ca_pem = options_.trusted_ca_pem;
  transfer.https_only = options_.https_only;
  transfer.follow_redirects = options_.follow_redirects;
  return transfer;
}

// Any status counts as success here, unlike in HTTPGetWithTimeout; the caller must look at
// resp.status. A body cut short gives an error and the part received is dropped.
Result<HTTPResponse> HTTPClient::Do(const HTTPRequest& req) const {
  auto out = internal::Perform(Transfer(req));
  if (out.build_error) return Fail(Wrap("creating request", *out.build_error));
  if (!out.headers_done) return Fail(Wrap("executing request", out.error.value_or(Error("no response"))));
  if (out.error) return Fail(Wrap("reading response body", *out.error));
  HTTPResponse resp;
  resp.status = out.status;
  resp.headers = std::move(out.headers);
  resp.body = std::move(out.body);
  return resp;
}

// The sink runs during this call and may have taken part of the body before an error is returned,
// so the pieces are complete only when a status comes back.
Result<long> HTTPClient::Stream(const HTTPRequest& req, const BodySink& sink) const {
  auto transfer = Transfer(req);
  transfer.sink = sink;
  auto out = internal::Perform(transfer);
  if (out.build_error) return Fail(Wrap("creating request", *out.build_error));
  if (!out.headers_done) return Fail(Wrap("executing request", out.error.value_or(Error("no response"))));
  if (out.error) return Fail(Wrap("reading response body", *out.error));
  return out.status;
}

// Perform limits every transfer to IPv4, so this client differs from others only in using the
// default options.
HTTPClient CreateIPv4OnlyClientWithTimeout(std::chrono::nanoseconds timeout) { return HTTPClient(timeout); }

// A running transfer ends at its next progress call and a new one fails before connecting, until
// AllowRequests is called.
void CancelRequests() { g_cancelled.store(true); }
void AllowRequests() { g_cancelled.store(false); }
bool RequestsCancelled() { return g_cancelled.load(); }

}  // namespace palvenor::httpclient
