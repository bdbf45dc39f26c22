#include <gtest/gtest.h>

#include <memory>

#include "intern/common/random.h"
#include "pkg/signal/client.h"
#include "pkg/signal/message.h"

namespace palvenor::signal {
namespace {

TEST(DeriveURL, Cases) {
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"https://api.example.com:8443/v1/x?k=v", "wss://api.example.com:8443/api/client/signal?k=v", ""},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/api/client/signal", ""},
      {"HTTP://host/path#frag", "ws://host/api/client/signal#frag", ""},
      {"https://user:pw@host/", "wss://user:pw@host/api/client/signal", ""},
      {"https://[2001:db8::1]:443/a", "wss://[2001:db8::1]:443/api/client/signal", ""},
      {"ftp://host/x", "", "unsupported scheme: ftp"},
      {"host.example.com", "", "unsupported scheme: "},
      {"1http://x", "", "invalid config server URL: missing protocol scheme"},
  };
  for (const auto& c : cases) {
    auto got = DeriveURL(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().text(), c.err) << c.in;
    }
  }
}

TEST(RedactURL, DropsUserInformation) {
  EXPECT_EQ(RedactURL("wss://user:secret@host:1/api/client/signal"), "wss://host:1/api/client/signal");
  EXPECT_EQ(RedactURL("ws://host/api"), "ws://host/api");
}

TEST(JitteredBackoff, Ranges) {
  SetRandom(std::make_shared<SeededRandom>(7));
  struct Case {
    int attempt;
    int min_s, max_s;
  } cases[] = {{-3, 1, 1}, {0, 1, 1}, {1, 1, 1}, {2, 2, 3}, {3, 4, 7}, {5, 16, 31}, {6, 30, 59}, {10, 30, 59}, {100, 30, 59}};
  for (const auto& c : cases) {
    for (int i = 0; i < 50; ++i) {
      auto d = JitteredBackoff(c.attempt);
      auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
      EXPECT_GE(s, c.min_s) << c.attempt;
      EXPECT_LE(s, c.max_s) << c.attempt;
      EXPECT_EQ(d, std::chrono::seconds(s)) << "whole seconds";
    }
  }
}

TEST(SignalMessage, RoundTripAndShape) {
  Message m{"", "a.acme", "hub.acme", R"({"cmd":"ping"})"};
  auto text = EncodeMessage(m);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"from":"a.acme","payload":{"cmd":"ping"},"to":"hub.acme"})");
  auto back = DecodeMessage(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  EXPECT_FALSE(DecodeMessage("[1]"));
  EXPECT_FALSE(DecodeMessage(R"({"from": 5})"));
  EXPECT_FALSE(DecodeMessage("not json"));
  EXPECT_FALSE(EncodeMessage(Message{"", "a", "b", "{broken"}));
}

// About 300 KB of arrays nested inside each other: a frame any peer can send,
// which the hub relays as it is.
std::string DeepArrays() { return std::string(150'000, '[') + std::string(150'000, ']'); }

TEST(SignalMessage, DeeplyNestedJSONIsRefused) {
  auto decoded = DecodeMessage(R"({"from":"bravo.acme","to":"alpha.acme","payload":)" + DeepArrays() + "}");
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().text(), "invalid message: JSON nested deeper than 64 levels");
  auto encoded = EncodeMessage(Message{"", "a", "b", DeepArrays()});
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().text(), "invalid payload: JSON nested deeper than 64 levels");
  auto auth = CheckAuthResponse(DeepArrays());
  ASSERT_FALSE(auth);
  EXPECT_EQ(auth.error().text(), "failed to parse auth response: JSON nested deeper than 64 levels");
  auto c = Client::NewClient("ws://127.0.0.1:1/api/client/signal", "a", "b", "hub", "u", "t");
  auto sent = c->Send("", "", "hub", DeepArrays());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "invalid payload: JSON nested deeper than 64 levels");
  // 64 levels in all, the envelope's object included, still pass.
  std::string at_limit = std::string(63, '[') + std::string(63, ']');
  auto fits = DecodeMessage(R"({"payload":)" + at_limit + "}");
  ASSERT_TRUE(fits) << fits.error().text();
  EXPECT_EQ(fits->Payload, at_limit);
}

TEST(SignalMessage, PayloadIsKeptAsItsRawText) {
  struct Case {
    const char* name;
    std::string frame;
    std::string payload;
  } cases[] = {
      {"spacing and number forms stay", R"({"from":"a", "payload" : {"b" : [1, 2.50, 1e3]} ,"to":"c"})",
       R"({"b" : [1, 2.50, 1e3]})"},
      {"absent", R"({"from":"a","to":"c"})", "null"},
      {"null", R"({"payload":null})", "null"},
      {"text with quotes and brackets", R"({"payload":"a \"}[\" b\\"})", R"("a \"}[\" b\\")"},
      {"escaped key", R"({"p\u0061yload":[true]})", "[true]"},
      {"the last of two wins", R"({"payload":1,"from":"a","payload":{"x":2}})", R"({"x":2})"},
      {"not a key of the envelope", R"({"from":"a","to":"c","type":"x","other":{"payload":5}})", "null"},
      {"key-like text in a value", R"({"from":"payload","payload":false})", "false"},
      {"byte order mark", "\xEF\xBB\xBF{\"payload\": 7 }", "7"},
      {"last member", "{\"payload\":[{}]\n}", "[{}]"},
  };
  for (const auto& c : cases) {
    auto m = DecodeMessage(c.frame);
    ASSERT_TRUE(m) << c.name << ": " << m.error().text();
    EXPECT_EQ(m->Payload, c.payload) << c.name;
  }
}

TEST(CheckAuthResponse, OnlyTheTextOkSucceeds) {
  EXPECT_TRUE(CheckAuthResponse(R"({"auth":"ok"})"));
  auto rejected = CheckAuthResponse(R"({"error":"invalid credentials"})");
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().text(), "auth rejected: invalid credentials");
  auto boolean = CheckAuthResponse(R"({"auth":true})");
  ASSERT_FALSE(boolean);
  EXPECT_EQ(boolean.error().text(), R"(unexpected auth response: {"auth":true})");
  EXPECT_FALSE(CheckAuthResponse("[]"));
}

TEST(SignalClient, EleventhQueuedSendFails) {
  // Not connected: no write task drains the queue.
  auto c = Client::NewClient("ws://127.0.0.1:1/api/client/signal", "Alpha", "Acme", "hub.acme", "u", "t");
  EXPECT_EQ(c->node_id(), "alpha.acme");
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(c->Send("", "", "hub.acme", "{}")) << i;
  auto s = c->Send("", "", "hub.acme", "{}");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "send buffer full");
  ASSERT_TRUE(c->Close());
  auto closed = c->Send("", "", "hub.acme", "{}");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "client closed");
  EXPECT_TRUE(c->Close()) << "closing twice is no error";
}

TEST(SignalClient, DialFailureIsWrapped) {
  auto c = Client::NewClient("ws://127.0.0.1:1/api/client/signal", "a", "b", "hub", "u", "t");
  auto s = c->Connect();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("websocket dial failed: ")) << s.error().text();
  EXPECT_TRUE(IsNetworkError(s.error())) << s.error().text();
  EXPECT_FALSE(c->IsConnected());
}

}  // namespace
}  // namespace palvenor::signal
