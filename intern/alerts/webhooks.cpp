/*
 * Judges webhook URLs and posts alerts as JSON to the webhooks whose filter names the peer's node
 * type. SendAlertToWebhooks builds the body once and hands it hook by hook to a given post
 * function or to postAlert, whose failures end as log lines. AlertSender sets a bounded queue and
 * worker threads before it, so that Enqueue returns without waiting for a delivery. A worker reads
 * the configuration anew for each alert it takes. The queue, the count of busy workers and the
 * stop flag share one mutex and one condition variable.
 */
#include "intern/alerts/webhooks.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "intern/common/clock.h"
#include "intern/common/netaddr.h"
#include "intern/config/manager.h"
#include "intern/logging/logging.h"
#include "intern/httpclient/http.h"
#include "intern/stores/json_util.h"
#include "intern/common/thread_name.h"

namespace palvenor::alerts {
namespace {

constexpr std::string_view kArea = "conn";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The URL's scheme in lower case, "" when it has none.
std::string SchemeOf(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return "";
  return Lower(url.substr(0, colon));
}

// The address a URL host names, in the forms the resolver takes literally:
// IPv6 in brackets (stripped already), dotted IPv4 and its shorthands.
std::optional<IPAddr> LiteralAddress(const std::string& host) {
  if (auto ip = IPAddr::TryParse(host)) return ip->Unmap();
  in_addr v4{};
  if (inet_aton(host.c_str(), &v4) != 0) return IPAddr::V4(ntohl(v4.s_addr));
  return std::nullopt;
}

}  // namespace

Status CheckWebhookURL(std::string_view url) {
  const std::string scheme = SchemeOf(url);
  if (scheme != "http" && scheme != "https") return Fail("webhook URL must use http or https");
  std::string_view rest = url.substr(url.find("://") + 3);
  // The authority ends at the first of these characters or at the end of the text, so an "@"
  // further on, in a path or query, is not taken for a user name.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (authority.find('@') != std::string_view::npos) {
    return Fail("webhook URL must not carry a user name or password");
  }
  std::string host;
  if (authority.starts_with("[")) {
    // An empty pair of brackets gives a length of 0 and so ends as "no host". The zone is cut
    // next: fe80::1%eth0 is judged as fe80::1.
    host = std::string(authority.substr(1, authority.find(']') - 1));
    if (auto zone = host.find('%'); zone != std::string::npos) host.resize(zone);
  } else {
    host = std::string(authority.substr(0, authority.rfind(':')));
  }
  while (!host.empty() && host.back() == '.') host.pop_back();
  host = Lower(host);
  if (host.empty()) return Fail("webhook URL has no host");
  // Trailing dots and capitals are gone by now, so "LocalHost." is refused too.
  if (host == "localhost" || host.ends_with(".localhost")) {
    return Fail("webhook URL must not point at this machine (loopback address)");
  }
  if (auto ip = LiteralAddress(host)) {
    if (ip->IsLoopback() || ip->IsUnspecified()) {
      return Fail("webhook URL must not point at this machine (loopback address)");
    }
    if (ip->IsLinkLocalUnicast()) return Fail("webhook URL must not point at a link-local address");
  }
  return {};
}

std::string normalizeNodeType(std::string_view text) {
  std::string t = Lower(Trim(text));
  if (t == "kevo") return "kestrova";
  return t;
}

// Compares each comma-separated entry with both sides normalized: the filter "server, kevo"
// accepts the type "Kestrova". An empty type matches nothing, and an empty filter accepts no type.
bool wantsNodeType(std::string_view filter, std::string_view node_type) {
  std::string want = normalizeNodeType(node_type);
  if (want.empty()) return false;
  while (true) {
    auto comma = filter.find(',');
    if (normalizeNodeType(filter.substr(0, comma)) == want) return true;
    if (comma == std::string_view::npos) return false;
    filter.remove_prefix(comma + 1);
  }
}

// Keeps only scheme, host and port for log lines, so credentials, path and query stay out of them.
// An https URL without a port is shown with 443.
std::string WebhookLabel(std::string_view url) {
  CURLU* u = curl_url();
  if (u == nullptr) return "invalid URL";
  std::string out = "invalid URL";
  std::string text(url);
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
      out = fmt::format("{}://{}", scheme, host);
      if (port != nullptr) out += fmt::format(":{}", port);
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

std::string AlertBody(const stores::Alert& alert) { return stores::DumpJson(stores::ToJson(alert), 1); }

// Makes one attempt with no retry; a failure ends as a log line and the caller is not told. The
// filter is taken only so that the arguments match those SendAlertToWebhooks passes.
void postAlert(const std::string& url, const std::string& filter, const std::string& api_key,
               const std::string& body, Duration timeout) {
  (void)filter;
  std::string label = WebhookLabel(url);
  std::string scheme = SchemeOf(url);
  if (scheme != "http" && scheme != "https") {
    logging::Errorf(kArea, "creating request for {}: only http and https webhook URLs are allowed", label);
    return;
  }
  httpclient::HTTPRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.emplace_back("Content-Type", "application/json");
  if (!api_key.empty()) req.headers.emplace_back("X-API-KEY", api_key);
  req.headers.emplace_back("User-Agent", httpclient::UserAgent());
  req.body = body;
  httpclient::HTTPClient client(timeout);
  auto start = std::chrono::steady_clock::now();
  auto res = client.Do(req);
  if (!res) {
    // A bad URL's error quotes the whole URL; only its label is logged.
    if (res.error().text().starts_with("creating request")) {
      logging::Errorf(kArea, "creating request for {}: invalid URL", label);
    } else {
      logging::Errorf(kArea, "executing request for {}: {}", label, res.error());
    }
    return;
  }
  // A reply that came later than the limit counts as timed out whatever its status; steady_clock
  // keeps changes of the wall clock out of the measure.
  if (std::chrono::steady_clock::now() - start > timeout) {
    logging::Errorf(kArea, "request to {} timed out", label);
    return;
  }
  if (res->status != 200) logging::Errorf(kArea, "non-200 status code from {}: {}", label, res->status);
}

// Returns how many webhooks were tried, not how many accepted the alert.
int SendAlertToWebhooks(bool enabled, const std::vector<models::Webhook>& webhooks, std::string_view node_type,
                        const stores::Alert& alert, const PostFunc& post) {
  if (!enabled || webhooks.empty()) return 0;
  std::string body = AlertBody(alert);
  int posted = 0;
  for (const auto& hook : webhooks) {
    if (hook.URL.empty() || !wantsNodeType(hook.NodeTypes, node_type)) continue;
    if (post) {
      post(hook.URL, hook.NodeTypes, hook.APIKey, body);
    } else {
      postAlert(hook.URL, hook.NodeTypes, hook.APIKey, body);
    }
    ++posted;
  }
  return posted;
}

int SendAlert(const models::Config& cfg, std::string_view node_type, const stores::Alert& alert) {
  static const std::vector<models::Webhook> kNone;
  return SendAlertToWebhooks(cfg.Alerts.Enabled, cfg.Alerts.Webhooks ? *cfg.Alerts.Webhooks : kNone, node_type, alert);
}

// The defaults and limits are set before the first thread starts, as the workers read options_
// without the lock. A capacity of 0 would refuse every alert, so at least 1 is kept.
AlertSender::AlertSender(Options options) : options_(std::move(options)) {
  if (!options_.config) options_.config = [] { return models::Config{}; };
  if (!options_.post) {
    options_.post = [](const std::string& url, const std::string& filter, const std::string& key,
                       const std::string& body) { postAlert(url, filter, key, body); };
  }
  options_.capacity = std::max<std::size_t>(1, options_.capacity);
  for (int i = 0; i < std::max(1, options_.workers); ++i) workers_.emplace_back([this] {
    SetThreadName("webhooks");
    Work();
  });
}

AlertSender::~AlertSender() { Stop(); }

bool AlertSender::Enqueue(std::string node_type, stores::Alert alert) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    if (queue_.size() >= options_.capacity) {
      // One warning per run of refusals: the flag falls only when an alert is queued again.
      if (!dropping_) {
        logging::Warnf(kArea, "alert webhook queue full ({} waiting), dropping deliveries; the alerts stay stored",
                       queue_.size());
      }
      dropping_ = true;
      return false;
    }
    dropping_ = false;
    queue_.push_back(Item{std::move(node_type), std::move(alert)});
  }
  // One condition serves the workers and WaitIdle; wake them all.
  cv_.notify_all();
  return true;
}

void AlertSender::Work() {
  while (true) {
    Item item;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
      if (stopped_) return;
      item = std::move(queue_.front());
      queue_.pop_front();
      // Raised under the lock that took the item, so WaitIdle cannot see an empty queue and no
      // busy worker while this alert is still to be sent.
      ++busy_;
    }
    models::Config cfg = options_.config();
    static const std::vector<models::Webhook> kNone;
    SendAlertToWebhooks(cfg.Alerts.Enabled, cfg.Alerts.Webhooks ? *cfg.Alerts.Webhooks : kNone, item.node_type,
                        item.alert, options_.post);
    {
      std::lock_guard lock(mu_);
      --busy_;
    }
    cv_.notify_all();
  }
}

// Drops what is still waiting, lets deliveries under way finish and joins the workers. The join is
// made without the lock, which a worker needs to lower busy_ and to see stopped_.
void AlertSender::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_ && workers_.empty()) return;
    stopped_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  workers_.clear();
}

// Also returns once stopped, even with a delivery still running.
void AlertSender::WaitIdle() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stopped_ || (queue_.empty() && busy_ == 0); });
}

}  // namespace palvenor::alerts
