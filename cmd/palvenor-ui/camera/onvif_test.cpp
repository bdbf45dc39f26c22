/*
 * Checks stream discovery and the ONVIF login header by running ONVIFStreams against fake cameras
 * on loopback ports and comparing the result or error text, and often the recorded requests. A
 * request to StandInCamera is read, stored as a Seen, offered to override_answer, and otherwise
 * answered by Answer after a digest check. The digest is recomputed here with OpenSSL, so the
 * client's own PasswordDigest is not used to judge itself. A test sets the camera's public fields
 * before it calls ONVIFStreams, because Serve reads them without the lock. Tests that need raw
 * control of the socket use StandInServer directly.
 */
#include "cmd/palvenor-ui/camera/onvif.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <mutex>
#include <thread>

#include "cmd/palvenor-ui/camera/onvif_parse.h"
#include "cmd/palvenor-ui/camera/standin_server_test.h"
#include "intern/common/clock.h"
#include "intern/logging/logging.h"
#include "intern/testutil/log_capture.h"

namespace palvenor::camera {
namespace {

using testing::StandInServer;
using namespace std::chrono_literals;

// ---- what the stand-in camera reads from a request ----

struct HTTPRequest {
  // The text between the first two spaces of the request line: "POST /onvif/media HTTP/1.1" gives
  // "/onvif/media".
  std::string target;
  std::string body;
};

// Gives nullopt when the data ends before the blank line that closes the head. A body cut short
// still comes back as a request, since only the head is checked after reading.
std::optional<HTTPRequest> ReadHTTPRequest(int fd) {
  std::string data = StandInServer::ReadUntil(fd, [](const std::string& d) {
    // The predicate looks at everything received so far and says when to stop. With the blank line
    // at offset 200 and a length of 50, it wants 200 + 4 + 50 = 254 bytes.
    size_t end = d.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string head = d.substr(0, end);
    size_t at = head.find("Content-Length: ");
    // The 16 skips "Content-Length: " with its space, and stoul stops at the line end. The name is
    // matched with this exact spelling; a head without it counts as having no body, so reading
    // ends at the blank line.
    size_t want = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    return d.size() >= end + 4 + want;
  });
  size_t end = data.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  size_t sp1 = data.find(' ');
  size_t sp2 = data.find(' ', sp1 + 1);
  return HTTPRequest{data.substr(sp1 + 1, sp2 - sp1 - 1), data.substr(end + 4)};
}

// Plain text search, not an XML parser: it takes the name exactly as written, prefix included, and
// returns the raw content with entities still escaped. A missing element and an empty one both
// give "".
std::string Element(const std::string& body, const std::string& name) {
  size_t open = body.find("<" + name + ">");
  // The second form finds tags with attributes, such as <Nonce EncodingType=...>. The closing ">"
  // or the space after the name keeps "Username" from matching <UsernameToken>.
  if (open == std::string::npos) open = body.find("<" + name + " ");
  if (open == std::string::npos) return "";
  size_t start = body.find('>', open) + 1;
  size_t close = body.find("</" + name + ">", start);
  return close == std::string::npos ? "" : body.substr(start, close - start);
}

// Returns "" for text that OpenSSL rejects, which DigestMatches then refuses by its length check.
std::string DecodeBase64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return "";
  // EVP_DecodeBlock counts padding as decoded zero bytes. A 16-byte nonce arrives as 24 characters
  // ending in "==", decodes to 18, and needs 2 taken off; otherwise the digest would cover two
  // extra zeros.
  size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string EncodeBase64(const std::string& bytes) {
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte. A 20-byte SHA-1 value
  // needs 4 * (22 / 3) + 1 = 29 bytes, and the resize below cuts it back to 28 characters.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The camera's own check of a UsernameToken: Base64(SHA-1(nonce + created +
// password)) with the nonce as sent.
bool DigestMatches(const std::string& body, const std::string& user, const std::string& password) {
  // The name travels escaped, so "adm&amp;in" must be decoded before it can equal "adm&in".
  if (DecodeEntities(Element(body, "Username")) != user) return false;
  std::string nonce = DecodeBase64(Element(body, "Nonce"));
  std::string created = Element(body, "Created");
  // Insists on a 16-byte nonce, so a token with a shorter or undecodable one fails here even if
  // its digest would be right.
  if (nonce.size() != 16 || created.empty()) return false;
  // The decoded nonce bytes go in, not their Base64 text, followed by Created exactly as it stood
  // in the request. Hashing the Base64 text would give a different digest.
  std::string joined = nonce + created + password;
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned len = 0;
  EVP_Digest(joined.data(), joined.size(), md.data(), &len, EVP_sha1(), nullptr);
  return Element(body, "Password") == EncodeBase64(std::string(reinterpret_cast<char*>(md.data()), len));
}

// The reason phrase is a fixed "X", so a test that passes shows the client goes by the status
// number. The length is taken from the body, which keeps the framing right for bodies of any size.
std::string Reply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/soap+xml\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string Soap(const std::string& inner) {
  return "<?xml version=\"1.0\"?><env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\"><env:Body>" +
         inner + "</env:Body></env:Envelope>";
}

// Writes the numbers without leading zeros, so 07:08:09 goes out as 7, 8 and 9 and the client has
// to accept single digits. The time is turned to UTC first to fit the UTCDateTime element.
std::string DateBody(Time t) {
  auto f = t.UTC().Fields();
  return Soap(fmt::format(
      "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:UTCDateTime><tt:Time><tt:Hour>{}</tt:Hour>"
      "<tt:Minute>{}</tt:Minute><tt:Second>{}</tt:Second></tt:Time><tt:Date><tt:Year>{}</tt:Year>"
      "<tt:Month>{}</tt:Month><tt:Day>{}</tt:Day></tt:Date></tt:UTCDateTime></tds:SystemDateAndTime>"
      "</tds:GetSystemDateAndTimeResponse>",
      f.hour, f.minute, f.second, f.year, f.month, f.day));
}

const std::string kNotAuthorized =
    Soap("<env:Fault><env:Code><env:Value>env:Sender</env:Value><env:Subcode><env:Value>ter:NotAuthorized"
         "</env:Value></env:Subcode></env:Code></env:Fault>");

// Debug lines while it lives; the logger goes back to info afterwards.
class LogCapture : public testutil::LogCapture {
 public:
  LogCapture() : testutil::LogCapture("debug", {}) {}
  // Runs before the base destructor, so the level is already back at info when the base class
  // cleans up.
  ~LogCapture() { logging::UpdateSettings("info", {}); }
};

// ---- the stand-in camera ----

struct Seen {
  // The port the request came in on, which lets one camera with several servers tell device calls
  // from media calls.
  int port;
  std::string target;
  // The call's name as found by Action, or "?" when the body holds none of the four known calls.
  std::string action;
  std::string body;
};

// An ONVIF camera on one or more loopback ports. Every request is recorded;
// authenticated calls are answered only when the digest is right.
class StandInCamera {
 public:
  std::string user = "admin";
  std::string password = "pw";
  // What each call answers; a handler may replace the default answer.
  std::function<std::optional<std::string>(const Seen&)> override_answer;
  // May be filled in after Add, as it often needs the port that Add has just obtained, but before
  // the client runs.
  std::string media_xaddr;  // empty: GetCapabilities names no media service
  // Pairs of name and token. Both go into the XML unescaped, so a test writes "P&lt;1" to stand
  // for the token P<1.
  std::vector<std::pair<std::string, std::string>> profiles = {{"main", "Profile_1"}};
  std::function<Time()> camera_now = [] { return Now(); };
  std::chrono::milliseconds probe_delay{0};

  // The handler must exist before the server has a port, so it reads the port from a shared box
  // filled right after construction. A request served before that store would be recorded under
  // port 0; the tests connect only after Add returns. The camera keeps ownership, and the returned
  // pointer is valid as long as the camera lives.
  StandInServer* Add() {
    auto port_box = std::make_shared<std::atomic<int>>(0);
    servers_.push_back(std::make_unique<StandInServer>([this, port_box](int fd, const std::atomic<bool>&) {
      Serve(fd, port_box->load());
    }));
    port_box->store(servers_.back()->port());
    return servers_.back().get();
  }

  // Returns a copy made under the lock, so callers can walk it while handlers may still be adding
  // entries.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Lists the calls in the order they were recorded, which lets tests check the sequence of calls
  // as well as which ones were made.
  std::vector<std::string> Actions(int port) const {
    std::vector<std::string> out;
    for (const auto& s : seen())
      if (s.port == port) out.push_back(s.action);
    return out;
  }

 private:
  static std::string Action(const std::string& body) {
    // Looks for an unprefixed opening tag and takes the first name in this list that occurs in the
    // body.
    for (const char* a : {"GetSystemDateAndTime", "GetCapabilities", "GetProfiles", "GetStreamUri"})
      if (body.find(std::string("<") + a) != std::string::npos) return a;
    return "?";
  }

  void Serve(int fd, int port) {
    auto req = ReadHTTPRequest(fd);
    if (!req) return;
    Seen s{port, req->target, Action(req->body), req->body};
    {
      // The request is stored before the answer is written, so a client that has its answer can
      // count on the entry being there. The lock ends with this block and is not held while Answer
      // sleeps for probe_delay.
      std::lock_guard lock(mu_);
      seen_.push_back(s);
    }
    if (override_answer) {
      // Three outcomes: nullopt falls through to the default answer, a non-empty text is sent as
      // it is, and an empty text ends the handler with nothing written. An override also skips the
      // digest check.
      if (auto answer = override_answer(s)) {
        if (!answer->empty()) StandInServer::WriteAll(fd, *answer);
        return;
      }
    }
    StandInServer::WriteAll(fd, Answer(s));
  }

  std::string Answer(const Seen& s) {
    // Handled ahead of the digest check because the client asks for the time without credentials;
    // it needs the camera's clock before it can build a valid Created.
    if (s.action == "GetSystemDateAndTime") {
      std::this_thread::sleep_for(probe_delay);
      return Reply(200, DateBody(camera_now()));
    }
    if (!DigestMatches(s.body, user, password)) return Reply(400, kNotAuthorized);
    if (s.action == "GetCapabilities") {
      // An answer without an XAddr makes the client fall back to the default media path on the
      // probed port.
      if (media_xaddr.empty()) return Reply(200, Soap("<tds:GetCapabilitiesResponse/>"));
      return Reply(200, Soap("<tds:GetCapabilitiesResponse><tds:Capabilities><tt:Media>\n<tt:XAddr>" +
                             media_xaddr + "</tt:XAddr></tt:Media></tds:Capabilities></tds:GetCapabilitiesResponse>"));
    }
    if (s.action == "GetProfiles") {
      std::string inner;
      int n = 0;
      for (const auto& [name, token] : profiles) {
        // The resolution grows with the position, so each profile can be told apart: the first is
        // 640x360, the second 1280x720 and the third 1920x1080.
        ++n;
        inner += "<trt:Profiles fixed=\"true\" token=\"" + token + "\"><tt:Name>" + name +
                 "</tt:Name><tt:VideoEncoderConfiguration><tt:Resolution><tt:Width>" + std::to_string(640 * n) +
                 "</tt:Width><tt:Height>" + std::to_string(360 * n) +
                 "</tt:Height></tt:Resolution></tt:VideoEncoderConfiguration></trt:Profiles>";
      }
      return Reply(200, Soap("<trt:GetProfilesResponse>" + inner + "</trt:GetProfilesResponse>"));
    }
    if (s.action == "GetStreamUri") {
      // Puts the length of the decoded token into the path, which shows whether it came back
      // whole: P<1 gives /live/3, while a token escaped twice would give a larger number.
      std::string token = DecodeEntities(Element(s.body, "ProfileToken"));
      return Reply(200, Soap("<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>rtsp://192.168.1.20/live/" +
                             std::to_string(token.size()) +
                             "?transportmode=unicast</tt:Uri></trt:MediaUri></trt:GetStreamUriResponse>"));
    }
    return Reply(404, "");
  }

  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  // Declared last and so destroyed first, while the mutex, the list and the public fields that the
  // handlers use still exist.
  std::vector<std::unique_ptr<StandInServer>> servers_;
};

// Sets just the ports and the time-out; the body limits stay at their defaults, on which the sizes
// in the hostile cases depend.
ONVIFOptions Ports(std::vector<int> ports, std::chrono::milliseconds timeout = 3000ms) {
  ONVIFOptions o;
  o.ports = std::move(ports);
  o.timeout = timeout;
  return o;
}

// The two limits are 64 KiB for a probe and 256 KiB for a call. Changing them means checking the
// sizes used in HostileAnswersEndCleanly as well.
TEST(ONVIFStreams, DefaultsAreTheFixedPortListAndLimits) {
  ONVIFOptions o;
  EXPECT_EQ(o.ports, (std::vector<int>{80, 8080, 2020, 8000, 8899, 888}));
  EXPECT_EQ(o.timeout, 5s);
  EXPECT_EQ(o.probe_max_body, 65536u);
  EXPECT_EQ(o.call_max_body, 262144u);
  EXPECT_EQ(DeviceServiceAddress("cam.lan", 8080), "http://cam.lan:8080/onvif/device_service");
}

// The media service address the camera names is its LAN address; the calls
// go to the page's host at that address's port and path. The stand-in
// checks every digest; a token with "<" goes back escaped; a profile whose
// GetStreamUri fails is skipped.
TEST(ONVIFStreams, FindsStreamsThroughTheRehostedMediaService) {
  StandInCamera cam;
  cam.user = "adm&in";
  cam.password = "pa<ss";
  auto* device = cam.Add();
  auto* media = cam.Add();
  // The address names a LAN host that the test does not serve, but carries the real port of the
  // second server. The calls can only arrive there if the client swaps the host and keeps the port
  // and path.
  cam.media_xaddr = fmt::format("http://192.168.1.20:{}/onvif/media", media->port());
  cam.profiles = {{"main &amp; high", "P&lt;1"}, {"broken", "P2"}, {"sub", "P33"}};
  cam.override_answer = [](const Seen& s) -> std::optional<std::string> {
    if (s.action == "GetStreamUri" && s.body.find("<ProfileToken>P2<") != std::string::npos)
      return Reply(500, Soap("<env:Fault/>"));
    return std::nullopt;
  };
  // Placed first in the list to show that a refused connection does not end the search.
  int closed = StandInServer::ClosedPort();
  auto streams = ONVIFStreams("127.0.0.1", "adm&in", "pa<ss", Ports({closed, device->port()}));
  ASSERT_TRUE(streams) << streams.error().text();
  ASSERT_EQ(streams->size(), 2u);
  // The URI names no port, so 554, the RTSP default, is expected. Name and token come back
  // decoded.
  EXPECT_EQ((*streams)[0], (ONVIFStream{"main & high", "P<1", 554, "/live/3?transportmode=unicast", 640, 360}));
  // "sub" is the third profile sent, hence 1920x1080: skipping "broken" must not shift sizes
  // between profiles. P33 also has three characters, so the path is the same as the first one's.
  EXPECT_EQ((*streams)[1], (ONVIFStream{"sub", "P33", 554, "/live/3?transportmode=unicast", 1920, 1080}));

  EXPECT_EQ(cam.Actions(device->port()), (std::vector<std::string>{"GetSystemDateAndTime", "GetCapabilities"}));
  // Three GetStreamUri calls are expected for two results, because the failed one must not stop
  // those after it.
  EXPECT_EQ(cam.Actions(media->port()),
            (std::vector<std::string>{"GetProfiles", "GetStreamUri", "GetStreamUri", "GetStreamUri"}));
  for (const auto& s : cam.seen()) {
    if (s.port == media->port()) EXPECT_EQ(s.target, "/onvif/media");
    if (s.action == "GetSystemDateAndTime") {
      EXPECT_EQ(s.body.find("Security"), std::string::npos) << "the probe sends no credentials";
      continue;
    }
    EXPECT_TRUE(DigestMatches(s.body, "adm&in", "pa<ss")) << s.action;
    EXPECT_NE(s.body.find("<Username>adm&amp;in</Username>"), std::string::npos);
    EXPECT_EQ(s.body.find("pa<ss"), std::string::npos) << "the password itself is never sent";
    EXPECT_EQ(s.body.find("<?xml"), std::string::npos);
  }
  // Kept in a local because seen() returns a new vector on every call, and begin and end must come
  // from the same one.
  auto seen = cam.seen();
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const Seen& s) {
    return s.body.find("<ProfileToken>P&lt;1</ProfileToken>") != std::string::npos;
  }));
}

// List order decides: a camera that answers on both ports is used on the
// first, even when the second answers sooner.
TEST(ONVIFStreams, EarlierPortInTheListWinsOverFasterAnswer) {
  StandInCamera slow_first;
  slow_first.probe_delay = 400ms;
  auto* first = slow_first.Add();
  StandInCamera fast_second;
  auto* second = fast_second.Add();
  auto streams = ONVIFStreams("127.0.0.1", "admin", "pw", Ports({first->port(), second->port()}));
  ASSERT_TRUE(streams) << streams.error().text();
  EXPECT_EQ(slow_first.Actions(first->port()),
            (std::vector<std::string>{"GetSystemDateAndTime", "GetCapabilities", "GetProfiles", "GetStreamUri"}));
  // The second port must have received the probe and nothing more: losing the race by list order
  // means no login is sent to it.
  EXPECT_EQ(fast_second.Actions(second->port()), (std::vector<std::string>{"GetSystemDateAndTime"}));
  // Without a media address in the capabilities the default media service
  // on the probed port is used.
  EXPECT_EQ(slow_first.seen().back().target, "/onvif/media_service");
}

TEST(ONVIFStreams, LoginAndAnswerFailures) {
  struct Case {
    std::string name;
    std::string password;
    std::function<std::optional<std::string>(const Seen&)> answer;
    std::string want;
  };
  const std::string rejected = "the camera rejected the login (ONVIF may be off, or need its own user)";
  Case cases[] = {
      {"wrong password", "nope", nullptr, rejected},
      {"probe 401 with a fault counts as found; the call's 401 is a login failure", "pw",
       [](const Seen& s) -> std::optional<std::string> {
         // The probe's 401 carries a SOAP fault and so still identifies a service, while later
         // calls get an empty body. The rejection must therefore be recognised from the status
         // alone.
         return Reply(401, s.action == "GetSystemDateAndTime" ? kNotAuthorized : "");
       },
       rejected},
      {"GetCapabilities 500 is ignored; GetProfiles FailedAuthentication rejects", "pw",
       [](const Seen& s) -> std::optional<std::string> {
         if (s.action == "GetCapabilities") return Reply(500, Soap("<env:Fault/>"));
         // The reverse of the case above: the status is 400, and the rejection is recognised from
         // the word in the body.
         if (s.action == "GetProfiles") return Reply(400, Soap("<x>FailedAuthentication</x>"));
         return std::nullopt;
       },
       rejected},
      {"GetProfiles 503", "pw",
       [](const Seen& s) -> std::optional<std::string> {
         if (s.action == "GetProfiles") return Reply(503, "busy");
         return std::nullopt;
       },
       "the camera did not answer GetProfiles: HTTP 503"},
      {"no profiles", "pw",
       [](const Seen& s) -> std::optional<std::string> {
         if (s.action == "GetProfiles") return Reply(200, Soap("<trt:GetProfilesResponse/>"));
         return std::nullopt;
       },
       "the camera reported no stream profiles"},
      {"only http and bad paths", "pw",
       [](const Seen& s) -> std::optional<std::string> {
         // P1 gets an address with the wrong scheme and P2 an RTSP path with a space. Both are
         // dropped, which leads to a different error from having no profiles at all.
         if (s.action == "GetStreamUri")
           return Reply(200, Soap("<tt:Uri>" + std::string(s.body.find(">P1<") != std::string::npos
                                                                ? "http://10.0.0.5/live"
                                                                : "rtsp://10.0.0.5/a b") +
                                  "</tt:Uri>"));
         return std::nullopt;
       },
       "the camera reported no RTSP streams"},
  };
  for (auto& c : cases) {
    // A new camera for each case keeps recorded requests and overrides from leaking into the next
    // one.
    StandInCamera cam;
    cam.profiles = {{"one", "P1"}, {"two", "P2"}};
    cam.override_answer = c.answer;
    auto* srv = cam.Add();
    auto streams = ONVIFStreams("127.0.0.1", "admin", c.password, Ports({srv->port()}));
    ASSERT_FALSE(streams) << c.name;
    EXPECT_EQ(streams.error().text(), c.want) << c.name;
  }
}

TEST(ONVIFStreams, RefusedBeforeAnyTraffic) {
  StandInCamera cam;
  auto* srv = cam.Add();
  struct Case {
    std::string host, user, want;
  } cases[] = {
      {"127.0.0.1", "   ", "a username is required"},
      {"127.0.0.1", "", "a username is required"},
      {"a:b", "admin", "invalid host \"a:b\""},
      {"-x", "admin", "invalid host \"-x\""},
  };
  for (const auto& c : cases) {
    auto r = ONVIFStreams(c.host, c.user, "pw", Ports({srv->port()}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  EXPECT_EQ(srv->connections(), 0);
}

TEST(ONVIFStreams, NoServiceOnAnyPort) {
  LogCapture log;
  StandInServer not_soap([](int fd, const std::atomic<bool>&) {
    // The request is read in full before replying, since closing a socket with unread data can
    // reset the connection and lose the answer. The 200 alone must not be enough to count as an
    // ONVIF service.
    ReadHTTPRequest(fd);
    StandInServer::WriteAll(fd, Reply(200, "<html>hello</html>"));
  });
  int closed = StandInServer::ClosedPort();
  auto r = ONVIFStreams("127.0.0.1", "admin", "pw", Ports({closed, not_soap.port()}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no ONVIF service found on 127.0.0.1");
  std::string want = fmt::format("ONVIF 127.0.0.1: no device service on ports [{} {}]", closed, not_soap.port());
  EXPECT_TRUE(log.Has(want));
}

// The Created time follows the camera's clock; an offset of more than 60 s
// is logged, exactly 60 s is not.
TEST(ONVIFStreams, CameraClockOffset) {
  const Time local = Time::FromCivil(2026, 5, 6, 7, 8, 9);
  // One value on the limit, one just past it, and one behind our clock: -3725 s is -(3600 + 120 +
  // 5), logged as -1h2m5s.
  for (int ahead : {60, 61, -3725}) {
    auto clock = std::make_shared<FakeClock>(local);
    // With the real clock, time passing between the camera's answer and the comparison could push
    // the 60 s case over the limit.
    SetClock(clock);
    LogCapture log;
    StandInCamera cam;
    cam.camera_now = [&] { return local.Add(std::chrono::seconds(ahead)); };
    auto* srv = cam.Add();
    auto r = ONVIFStreams("127.0.0.1", "admin", "pw", Ports({srv->port()}));
    // Done before the assertion, because a failing ASSERT returns at once and would leave the fake
    // clock set for later tests.
    SetClock(nullptr);
    ASSERT_TRUE(r) << r.error().text();
    std::string want_created = CreatedText(local.Add(std::chrono::seconds(ahead)));
    for (const auto& s : cam.seen())
      if (s.action != "GetSystemDateAndTime") EXPECT_EQ(Element(s.body, "Created"), want_created);
    EXPECT_EQ(log.Has("camera clock is"), ahead != 60) << ahead;
    if (ahead == 61) EXPECT_TRUE(log.Has(fmt::format("ONVIF http://127.0.0.1:{}/onvif/device_service: camera clock is 1m1s from ours", srv->port())));
    if (ahead == -3725) EXPECT_TRUE(log.Has("camera clock is -1h2m5s from ours"));
  }
}

TEST(ONVIFToken, HeaderShape) {
  // Sixteen bytes, the length DigestMatches demands; in Base64 they become the 24 characters
  // expected below.
  std::string nonce = "0123456789abcdef";
  // The last argument is in nanoseconds: 89,000,000 is 89 ms and must print as .089, with its
  // leading zero.
  Time created = Time::FromCivil(2025, 3, 4, 5, 6, 7, 89'000'000);
  EXPECT_EQ(CreatedText(created), "2025-03-04T05:06:07.089Z");
  std::string h = onvifTokenWith("a&'<>\"", "pw", created, nonce);
  EXPECT_TRUE(h.starts_with("<s:Header><Security s:mustUnderstand=\"1\" xmlns=\"http://docs.oasis-open.org/wss/2004/01/"
                            "oasis-200401-wss-wssecurity-secext-1.0.xsd\"><UsernameToken><Username>"
                            "a&amp;&#39;&lt;&gt;&#34;</Username><Password Type=\""))
      << h;
  EXPECT_NE(h.find("#PasswordDigest\">" + PasswordDigest(nonce, "2025-03-04T05:06:07.089Z", "pw") + "</Password>"),
            std::string::npos);
  EXPECT_NE(h.find("#Base64Binary\">MDEyMzQ1Njc4OWFiY2RlZg==</Nonce>"), std::string::npos);
  EXPECT_TRUE(h.ends_with("wss-wssecurity-utility-1.0.xsd\">2025-03-04T05:06:07.089Z</Created>"
                          "</UsernameToken></Security></s:Header>"));
  // Base64(SHA-1("0123456789abcdef" "2025-03-04T05:06:07.089Z" "pw")), computed independently.
  EXPECT_TRUE(DigestMatches("<Username>u</Username><Nonce>MDEyMzQ1Njc4OWFiY2RlZg==</Nonce><Created>"
                            "2025-03-04T05:06:07.089Z</Created><Password>" +
                                PasswordDigest(nonce, "2025-03-04T05:06:07.089Z", "pw") + "</Password>",
                            "u", "pw"));
}

// Hostile cameras: a megabyte answer is read only up to its cap; a deeply
// nested answer finds nothing; an answer that stalls and one that never
// comes end at the time-out; a flood of header lines is refused.
TEST(ONVIFStreams, HostileAnswersEndCleanly) {
  const std::string mib_junk = std::string(1 << 20, '<');
  std::string nested;
  // Each round adds 27 bytes, 1,080,000 in total, and no element is closed. The call limit of
  // 262,144 bytes lets through roughly 9,700 openings, still deep enough to trouble a parser that
  // recurses.
  for (int i = 0; i < 40000; ++i) nested += "<trt:Profiles token=\"x\"><a>";
  struct Case {
    std::string name;
    std::function<void(int fd, const Seen&, const std::atomic<bool>&)> answer;
    std::string want;
  } cases[] = {
      {"a megabyte probe answer whose Envelope lies past the cap",
       [&](int fd, const Seen&, const std::atomic<bool>&) {
         // The 70,000 spaces exceed the probe limit of 65,536, so the word that marks a SOAP
         // answer is cut off and the port does not count as a service.
         StandInServer::WriteAll(fd, Reply(200, std::string(70000, ' ') + "Envelope" + mib_junk));
       },
       "no ONVIF service found on 127.0.0.1"},
      {"a megabyte of tag openers for the profiles",
       [&](int fd, const Seen& s, const std::atomic<bool>&) {
         // Soap("") holds an Envelope but no date, which is enough to pass the probe and reach the
         // later calls with the junk.
         StandInServer::WriteAll(fd, Reply(200, s.action == "GetSystemDateAndTime" ? Soap("") : Soap(mib_junk)));
       },
       "the camera reported no stream profiles"},
      {"a deeply nested profile list",
       [&](int fd, const Seen& s, const std::atomic<bool>&) {
         StandInServer::WriteAll(fd, Reply(200, s.action == "GetSystemDateAndTime" ? Soap("") : nested));
       },
       "the camera reported no stream profiles"},
      {"a profile answer that stalls after its head",
       [&](int fd, const Seen& s, const std::atomic<bool>& stopping) {
         if (s.action != "GetProfiles") {
           StandInServer::WriteAll(fd, Reply(200, Soap("")));
           return;
         }
         // Promises 100,000 bytes and sends 14. The expected error is about missing profiles, not
         // a failed call, so the part received before the time-out is treated as the answer.
         StandInServer::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n<env:Envelope>");
         StandInServer::HoldOpen(fd, stopping);
       },
       "the camera reported no stream profiles"},
      {"a probe that is never answered",
       [&](int fd, const Seen&, const std::atomic<bool>& stopping) { StandInServer::HoldOpen(fd, stopping); },
       "no ONVIF service found on 127.0.0.1"},
      {"a flood of header lines",
       [&](int fd, const Seen&, const std::atomic<bool>&) {
         std::string head = "HTTP/1.1 200 OK\r\n";
         for (int i = 0; i < 5000; ++i) head += "X-Filler: " + std::to_string(i) + "\r\n";
         // The body is exactly 10 bytes and contains Envelope, so apart from its 5,000 extra
         // header lines this would be accepted as a service.
         StandInServer::WriteAll(fd, head + "Content-Length: 10\r\n\r\n<Envelope>");
       },
       "no ONVIF service found on 127.0.0.1"},
      {"an endless header line",
       [&](int fd, const Seen&, const std::atomic<bool>& stopping) {
         StandInServer::WriteAll(fd, "HTTP/1.1 200 OK\r\nX-Long: ");
         std::string chunk(64 * 1024, 'a');
         // Ends when the client closes the connection and the write fails, or when the server is
         // told to stop.
         while (!stopping && StandInServer::WriteAll(fd, chunk)) {
         }
       },
       "no ONVIF service found on 127.0.0.1"},
  };
  for (auto& c : cases) {
    auto answer = c.answer;
    StandInServer srv([&](int fd, const std::atomic<bool>& stopping) {
      auto req = ReadHTTPRequest(fd);
      if (!req) return;
      Seen s{0, req->target, "", req->body};
      for (const char* a : {"GetSystemDateAndTime", "GetCapabilities", "GetProfiles", "GetStreamUri"})
        if (req->body.find(std::string("<") + a) != std::string::npos) s.action = a;
      answer(fd, s, stopping);
    });
    auto start = std::chrono::steady_clock::now();
    // A short time-out of 1.5 s keeps the stalling cases quick and well under the 10 s bound.
    auto r = ONVIFStreams("127.0.0.1", "admin", "pw", Ports({srv.port()}, 1500ms));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
    // Each exchange ends at its time-out at the latest (generous bound for
    // loaded machines; the point is that nothing hangs).
    EXPECT_LT(took, 10s) << c.name;
  }
}

}  // namespace
}  // namespace palvenor::camera
