/*
 * Checks alert delivery from its pure helpers up to the queued sender. The filter, URL and label
 * tests compare tables or strings, the dispatch test records posts through a fake PostFunc, and
 * the PostAlertTest cases talk to real loopback HTTP servers. Log lines are part of the expected
 * behaviour, so those cases and the queue test install a sink through logging::SetSink and set it
 * back to nullptr before the objects it writes to are gone. The queue test holds its single worker
 * at a gate, so how many deliveries fit is known beforehand.
 */
#include "intern/alerts/webhooks.h"

#include <future>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "intern/logging/logging.h"
#include "intern/httpclient/http.h"
#include "intern/httpclient/testing/http_server.h"

namespace palvenor::alerts {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using testing::LoopbackHTTPServer;

TEST(NodeTypeTest, FilterMatches) {
  struct Row {
    const char* filter;
    const char* type;
    bool want;
  };
  // Both sides are normalised before they are compared, so "kevo" and "Kestrova" meet as
  // "kestrova" whichever side holds the alias. The "," row has empty items and an empty type:
  // equal, yet no match, because an empty type is refused first.
  for (const auto& r : std::vector<Row>{
           {"Client, Server", "server", true},
           {"Client, Server", "Client", true},
           {"Client,Server", "relay", false},
           {"kevo", "Kestrova", true},
           {" KESTROVA ", "kevo", true},
           {"", "Client", false},
           {"Client", "", false},
           {",", "", false},
           {"Client,", "client ", true},
       }) {
    EXPECT_EQ(wantsNodeType(r.filter, r.type), r.want) << r.filter << " / " << r.type;
  }
  // Trimming and lower-casing have to come before the alias lookup: "  KeVo " becomes "kevo" and
  // only then "kestrova".
  EXPECT_EQ(normalizeNodeType("  KeVo "), "kestrova");
  EXPECT_EQ(normalizeNodeType(" Server\t"), "server");
}

// Gives equal alerts on each call; the recorder below compares a posted body with the body of a
// freshly made alert.
stores::Alert SomeAlert() {
  stores::Alert a;
  a.ID = "id-1";
  a.Event = 1;
  a.Short = "alpha connected";
  return a;
}

TEST(SendAlertTest, PostsToTheWebhooksThatWantTheType) {
  // For node type "Server", a matches by its second item and d by its only one. The second entry
  // matches too but has no URL, b has an empty filter and c wants only clients, which leaves two
  // posts.
  std::vector<models::Webhook> hooks = {
      {.URL = "http://a.example/", .NodeTypes = "Client, Server", .APIKey = ""},
      {.URL = "", .NodeTypes = "Server", .APIKey = ""},
      {.URL = "http://b.example/", .NodeTypes = "", .APIKey = ""},
      {.URL = "http://c.example/", .NodeTypes = "client", .APIKey = ""},
      {.URL = "http://d.example/", .NodeTypes = "server", .APIKey = "k"},
  };
  std::vector<std::string> posted;
  PostFunc rec = [&](const std::string& url, const std::string&, const std::string& key, const std::string& body) {
    // URL and key are joined so that one comparison checks the list order and that each key stays
    // with its own webhook.
    posted.push_back(url + "|" + key);
    EXPECT_EQ(body, AlertBody(SomeAlert()));
  };
  EXPECT_EQ(SendAlertToWebhooks(true, hooks, "Server", SomeAlert(), rec), 2);
  EXPECT_EQ(posted, (std::vector<std::string>{"http://a.example/|", "http://d.example/|k"}));
  posted.clear();
  EXPECT_EQ(SendAlertToWebhooks(false, hooks, "Server", SomeAlert(), rec), 0);
  EXPECT_EQ(SendAlertToWebhooks(true, {}, "Server", SomeAlert(), rec), 0);
  EXPECT_TRUE(posted.empty());
}

TEST(CheckWebhookURLTest, RefusesThisMachineLinkLocalAndUserInfo) {
  const std::string loopback = "webhook URL must not point at this machine (loopback address)";
  const std::string link_local = "webhook URL must not point at a link-local address";
  const std::string user_info = "webhook URL must not carry a user name or password";
  struct Case {
    const char* url;
    std::string error;  // "" for accepted
  };
  for (const Case& c : std::vector<Case>{
           {"https://hooks.example/alerts", ""},
           {"http://192.0.2.7:8080/hook?x=@y", ""},
           {"https://[2001:db8::1]/hook", ""},
           {"https://hooks.example/a@b", ""},
           {"ftp://hooks.example/", "webhook URL must use http or https"},
           {"http://127.0.0.1:22/", loopback},
           {"HTTP://127.9.9.9/", loopback},
           {"http://127.1/", loopback},
           {"http://2130706433/", loopback},
           {"http://0x7f000001/", loopback},
           {"http://0.0.0.0:80/", loopback},
           {"http://localhost/", loopback},
           {"http://LocalHost./", loopback},
           {"http://api.localhost/", loopback},
           {"http://[::1]:8080/", loopback},
           {"http://[::ffff:127.0.0.1]/", loopback},
           {"http://169.254.169.254/latest/meta-data/", link_local},
           {"http://[fe80::1%25eth0]/", link_local},
           {"http://user:pw@169.254.169.254/", user_info},
           {"https://token@hooks.example/", user_info},
           {"http:///path", "webhook URL has no host"},
       }) {
    auto st = CheckWebhookURL(c.url);
    // Success is mapped to an empty string, so one comparison covers accepted and refused URLs,
    // including the exact wording.
    EXPECT_EQ(st ? std::string() : st.error().text(), c.error) << c.url;
  }
}

TEST(WebhookLabelTest, OnlySchemeHostAndPort) {
  EXPECT_EQ(WebhookLabel("https://hooks.example.com/services/T0/B0/SECRET?token=x"), "https://hooks.example.com:443");
  EXPECT_EQ(WebhookLabel("http://user:pw@127.0.0.1:8080/p"), "http://127.0.0.1:8080");
  EXPECT_EQ(WebhookLabel("not a url"), "invalid URL");
}

// Collects log lines for the tests of postAlert. mu_ guards lines_, since the sink may be called
// from a thread other than the one that asserts.
class PostAlertTest : public ::testing::Test {
 protected:
  PostAlertTest() {
    logging::SetSink([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    });
  }
  // The destructor body runs before the members are destroyed, so the sink that captured this is
  // gone while mu_ and lines_ still exist.
  ~PostAlertTest() override { logging::SetSink(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(PostAlertTest, HeadersAndBody) {
  LoopbackHTTPServer server([](const auto&) { return LoopbackHTTPServer::Response(200, "ok"); });
  std::string body = AlertBody(SomeAlert());
  postAlert(server.url("/hook"), "Server", "secret-key", body);
  postAlert(server.url("/hook"), "Server", "", body);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/hook");
  EXPECT_EQ(reqs[0].body, body);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("User-Agent"), httpclient::UserAgent());
  EXPECT_EQ(reqs[0].Header("X-API-KEY"), "secret-key");
  // With an empty key the header is absent, not sent with an empty value.
  EXPECT_EQ(reqs[1].Header("X-API-KEY"), std::nullopt);
  // The streamed lines()[0] is evaluated only when the check fails, and then there is at least one
  // line to index.
  EXPECT_TRUE(lines().empty()) << lines()[0];
}

TEST_F(PostAlertTest, NonSuccessAndRedirectAreErrors) {
  LoopbackHTTPServer elsewhere([](const auto&) { return LoopbackHTTPServer::Response(200, "ok"); });
  // The handler refers to elsewhere, which is declared first and therefore destroyed after this
  // server.
  LoopbackHTTPServer server([&](const testing::SeenRequest& r) {
    if (r.target.starts_with("/created")) return LoopbackHTTPServer::Response(201, "");
    return LoopbackHTTPServer::Response(302, "", "Location: " + elsewhere.url("/stolen") + "\r\n");
  });
  std::string label = "http://127.0.0.1:" + std::to_string(server.port());
  postAlert(server.url("/created?token=SECRET"), "", "k", "{}");
  postAlert(server.url("/moved"), "", "k", "{}");
  EXPECT_TRUE(elsewhere.requests().empty());  // the key never went elsewhere
  auto l = lines();
  // Only 200 counts as success, so even a 201 is logged as an error.
  EXPECT_THAT(l, Contains(HasSubstr("[E] conn - non-200 status code from " + label + ": 201")));
  EXPECT_THAT(l, Contains(HasSubstr("[E] conn - non-200 status code from " + label + ": 302")));
  for (const auto& line : l) EXPECT_THAT(line, ::testing::Not(HasSubstr("SECRET")));
}

TEST_F(PostAlertTest, OnlyHttpAndHttps) {
  postAlert("ftp://127.0.0.1/upload", "", "k", "{}");
  postAlert("file:///etc/passwd", "", "k", "{}");
  auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  // The label fills in ftp's default port 21. The file URL has no host to name, so below only the
  // start of its line is checked.
  EXPECT_THAT(l[0], HasSubstr("[E] conn - creating request for ftp://127.0.0.1:21: only http and https webhook URLs "
                              "are allowed"));
  EXPECT_THAT(l[1], HasSubstr("[E] conn - creating request for "));
}

TEST_F(PostAlertTest, AStalledHookTimesOutAndTheNextStillRuns) {
  LoopbackHTTPServer stalled([](const auto&) { return std::nullopt; });
  LoopbackHTTPServer fine([](const auto&) { return LoopbackHTTPServer::Response(200, "ok"); });
  std::vector<models::Webhook> hooks = {
      {.URL = stalled.url("/"), .NodeTypes = "server", .APIKey = ""},
      {.URL = fine.url("/"), .NodeTypes = "server", .APIKey = ""},
  };
  // PostFunc has no timeout parameter, so the shorter limit is bound in here. With the default of
  // 3 s the stalled server alone would use up the bound checked below.
  PostFunc quick = [](const std::string& url, const std::string& filter, const std::string& key,
                      const std::string& body) { postAlert(url, filter, key, body, 300ms); };
  auto start = std::chrono::steady_clock::now();
  // The result counts webhooks posted to, not successes, so the stalled one is included.
  EXPECT_EQ(SendAlertToWebhooks(true, hooks, "Server", SomeAlert(), quick), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(fine.requests().size(), 1u);
  EXPECT_THAT(lines(), Contains(HasSubstr("[E] conn - executing request for http://127.0.0.1:" +
                                          std::to_string(stalled.port()) + ": ")));
}

TEST(AlertSenderTest, DeliversFromTheQueueAndDropsWhenFull) {
  std::vector<std::string> lines;
  std::mutex mu;
  logging::SetSink([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  std::promise<void> release;
  // Once the promise is set the gate stays open, so the posts after the first pass without
  // waiting.
  auto gate = release.get_future().share();
  std::atomic<int> posts{0};
  models::Config cfg;
  cfg.Alerts.Enabled = true;
  cfg.Alerts.Webhooks = std::vector<models::Webhook>{{.URL = "http://x/", .NodeTypes = "client", .APIKey = ""}};
  AlertSender sender({.capacity = 2, .workers = 1, .config = [&] { return cfg; },
                      .post = [&](const std::string&, const std::string&, const std::string&, const std::string&) {
                        gate.wait();
                        ++posts;
                      }});
  EXPECT_TRUE(sender.Enqueue("Client", SomeAlert()));  // taken by the worker, which waits
  EXPECT_TRUE(sender.Enqueue("Client", SomeAlert()));
  // Without this pause the first item might still be in the queue, which would then be full before
  // the loop starts.
  std::this_thread::sleep_for(50ms);  // the worker holds the first one by now
  int accepted = 0;
  // One delivery is in the worker's hands and one is queued, so with capacity 2 the first of these
  // five fits and four are dropped. Three posts follow in all.
  for (int i = 0; i < 5; ++i) accepted += sender.Enqueue("Client", SomeAlert());
  EXPECT_EQ(accepted, 1);  // the queue holds two
  // Has to come before WaitIdle, which waits for the post that is blocked at the gate.
  release.set_value();
  sender.WaitIdle();
  EXPECT_EQ(posts.load(), 3);
  // A webhook that does not want the type is not posted to.
  int before = posts.load();
  // Accepted although no webhook wants "Server": the filter is applied at delivery, not when
  // queuing.
  EXPECT_TRUE(sender.Enqueue("Server", SomeAlert()));
  sender.WaitIdle();
  EXPECT_EQ(posts.load(), before);
  sender.Stop();
  EXPECT_FALSE(sender.Enqueue("Client", SomeAlert()));
  logging::SetSink(nullptr);
  int warnings = 0;
  // Read without the lock, as the worker has ended and the sink is removed. The four drops form
  // one burst and give one warning.
  for (const auto& l : lines) warnings += l.find("[W] conn - alert webhook queue full") != std::string::npos;
  EXPECT_EQ(warnings, 1);
}

}  // namespace
}  // namespace palvenor::alerts
