// Alert webhooks: an alert is posted as JSON to every webhook of the
// account whose node-type filter names the peer's node type.
//
// Deliveries go through one bounded queue served by a few workers, so a
// burst of transitions or a stalled webhook neither holds up the sync pass
// nor starts a task per alert; when the queue is full a delivery is dropped
// (the alert itself stays stored) with one warning per burst.
//
// Only http and https URLs are posted to; redirects are not followed (they
// would carry the API key elsewhere); log lines name a webhook by its
// scheme, host and port only, since the rest of a URL may hold a token.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "intern/common/error.h"
#include "intern/common/time.h"
#include "intern/models/config.h"
#include "intern/stores/alerts.h"

namespace palvenor::alerts {

// The limit of one webhook exchange.
inline constexpr auto kWebhookTimeout = std::chrono::seconds(3);

// Blanks trimmed, lower case; "kevo" becomes "kestrova".
std::string normalizeNodeType(std::string_view text);
// The normalised node type is not empty and equals one normalised item of
// the comma-separated filter.
bool wantsNodeType(std::string_view filter, std::string_view node_type);

// Whether a webhook URL may be stored: http or https, no user name or
// password in it (they would sit in the stored file and in every log line
// that names the URL), and a host that is neither this machine (loopback,
// the unspecified address, "localhost") nor link-local (the cloud metadata
// service lives at 169.254.169.254). Host names are taken as they stand;
// addresses are also recognised in the shorthand forms the resolver
// accepts ("127.1", "2130706433"). The error says why.
Status CheckWebhookURL(std::string_view url);

// "scheme://host:port" of a URL (the scheme's default port when none is
// given); "invalid URL" when it does not parse.
std::string WebhookLabel(std::string_view url);

// The alert as posted and logged: JSON indented by one blank per level, no
// final line feed.
std::string AlertBody(const stores::Alert& alert);

// One POST of body to url within the limit, with Content-Type
// "application/json", "X-API-KEY" when api_key is not empty and the agent's
// User-Agent. Failures are logged (area conn), never retried.
void postAlert(const std::string& url, const std::string& filter, const std::string& api_key,
               const std::string& body, Duration timeout = kWebhookTimeout);

using PostFunc = std::function<void(const std::string& url, const std::string& filter, const std::string& api_key,
                                    const std::string& body)>;

// Posts the alert, one webhook after another in list order, to each webhook
// with a URL that wants node_type; nothing when alerts are off. Returns the
// number posted to. An empty post means postAlert.
int SendAlertToWebhooks(bool enabled, const std::vector<models::Webhook>& webhooks, std::string_view node_type,
                        const stores::Alert& alert, const PostFunc& post = {});

// SendAlertToWebhooks with the alert settings of cfg.
int SendAlert(const models::Config& cfg, std::string_view node_type, const stores::Alert& alert);

class AlertSender {
 public:
  struct Options {
    std::size_t capacity = 64;
    int workers = 3;
    // The alert settings are read per delivery (unset: none, alerts off).
    std::function<models::Config()> config;
    PostFunc post;  // default postAlert
  };

  explicit AlertSender(Options options);
  // Stop().
  ~AlertSender();
  AlertSender(const AlertSender&) = delete;
  AlertSender& operator=(const AlertSender&) = delete;

  // Queues a delivery without waiting; false when it was dropped (queue
  // full or sender stopped).
  bool Enqueue(std::string node_type, stores::Alert alert);
  // Lets the posts in progress end, drops what is queued and ends the
  // workers.
  void Stop();
  // Waits until the queue is empty and no post runs.
  void WaitIdle();

 private:
  struct Item {
    std::string node_type;
    stores::Alert alert;
  };
  void Work();

  Options options_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  int busy_ = 0;
  bool stopped_ = false;
  bool dropping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace palvenor::alerts
