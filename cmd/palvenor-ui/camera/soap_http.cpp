/*
 * Posts a SOAP body with libcurl and returns the status and the answer's body, cut at max_body.
 * SoapPost sets up a new transfer for each call; curl_easy_perform then calls OnHeader and OnBody,
 * which collect the answer in the State on SoapPost's stack. Once a final head has been seen the
 * call succeeds, whatever the status code and even if the body broke off. Before that, or when the
 * header limits are passed, it fails with a text.
 */
#include "cmd/palvenor-ui/camera/soap_http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace palvenor::camera {
namespace {

void GlobalInit() {
  static std::once_flag once;
  // Threads that arrive together wait here until the initialisation is done, which has to come
  // before any transfer is created.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct State {
  size_t max_body;
  SoapAnswer answer;
  bool head_done = false;
  long line_status = 0;
  size_t header_lines = 0;
  bool header_refused = false;
  bool body_full = false;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<State*>(user);
  const size_t len = size * n;
  // Status lines, blank lines and interim answers count too. Returning 0 makes curl abort the
  // transfer, and header_refused lets SoapPost report the reason.
  if (len > kMaxHeaderLine || ++st->header_lines > kMaxHeaderLines) {
    st->header_refused = true;
    return 0;
  }
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // An interim 1xx answer may come before the final one.
    st->line_status = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      // Reads at most three digits: "HTTP/1.1 404 Not Found" gives 4, 40, 404. Without digits the
      // status stays 0 and the blank line does not complete the head.
      for (size_t i = sp + 1; i < line.size() && i < sp + 4 && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
        code = code * 10 + (line[i] - '0');
      st->line_status = code;
    }
  } else if (line.empty() && st->line_status >= 200) {
    st->head_done = true;
    st->answer.status = st->line_status;
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<State*>(user);
  const size_t len = size * n;
  // Cannot wrap, since no more than room is ever appended. With max_body 10 and 6 bytes held, a
  // chunk of 8 adds 4 and ends the transfer.
  size_t room = st->max_body - st->answer.body.size();
  st->answer.body.append(data, std::min(len, room));
  if (len >= room) {
    // The cap is reached: stop reading; what was read is the answer.
    st->body_full = true;
    return 0;
  }
  return len;
}

// curl takes a total time-out of 0 as no limit, so anything under 1 ms becomes 1.
long ClampMs(std::chrono::nanoseconds d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 1 ? 1 : static_cast<long>(ms);
}

bool HasHTTPScheme(std::string_view url) {
  auto starts = [&](std::string_view p) {
    return url.size() >= p.size() && std::equal(p.begin(), p.end(), url.begin(), [](char a, char b) {
             return a == std::tolower(static_cast<unsigned char>(b));
           });
  };
  return starts("http://") || starts("https://");
}

}  // namespace

Result<SoapAnswer> SoapPost(std::string_view url, std::string_view body, std::chrono::nanoseconds timeout,
                            size_t max_body) {
  // curl would guess a scheme for an address without one; a camera's
  // address that is not plainly http or https is not fetched.
  if (!HasHTTPScheme(url)) return Failf("unsupported protocol scheme in {:?}", url);
  GlobalInit();
  CURL* h = curl_easy_init();
  if (h == nullptr) return Fail("cannot create transfer");
  std::string url_text(url);
  char errbuf[CURL_ERROR_SIZE] = {0};
  State st{max_body};
  curl_slist* hdrs = nullptr;
  hdrs = curl_slist_append(hdrs, "Content-Type: application/soap+xml; charset=utf-8");
  // A name without a value removes the header, so curl does not wait for a 100 answer before it
  // sends a larger body.
  hdrs = curl_slist_append(hdrs, "Expect:");
  curl_easy_setopt(h, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed; its 3xx status is returned like any other.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // whatever the environment says
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ClampMs(timeout));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ClampMs(timeout));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  // curl keeps this pointer without copying, so body must stay alive until the transfer ends; the
  // size is set because the view need not be terminated.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));

  CURLcode rc = curl_easy_perform(h);
  std::string error_text;
  if (rc != CURLE_OK) error_text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);

  if (st.header_refused) return Fail("the answer's header is too large");
  if (!st.head_done) return Fail(error_text.empty() ? std::string("no answer") : error_text);
  // After the head, a read error or the time-out only ends the body.
  return std::move(st.answer);
}

}  // namespace palvenor::camera
