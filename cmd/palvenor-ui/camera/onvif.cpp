/*
 * Finds a camera's RTSP streams by posting SOAP requests to it. ONVIFStreams drives the work:
 * findONVIFDevice picks a device address and clock skew, and both go into the later calls, each
 * sent by onvifCall with a fresh login header. GetCapabilities may correct the media address,
 * GetProfiles then yields the tokens, and GetStreamUri is asked once per token. The order matters,
 * since the probe needs no login but supplies the clock offset that the login header is built
 * from.
 */
#include "cmd/palvenor-ui/camera/onvif.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <span>
#include <thread>

#include "cmd/palvenor-ui/camera/onvif_parse.h"
#include "cmd/palvenor-ui/camera/soap_http.h"
#include "cmd/palvenor-ui/launch/target_rules.h"
#include "intern/common/clock.h"
#include "intern/common/log_text.h"
#include "intern/common/random.h"
#include "intern/logging/logging.h"

namespace palvenor::camera {
namespace {

constexpr std::string_view kSoapNS = "http://www.w3.org/2003/05/soap-envelope";
constexpr std::string_view kDeviceNS = "http://www.onvif.org/ver10/device/wsdl";
constexpr std::string_view kMediaNS = "http://www.onvif.org/ver10/media/wsdl";
constexpr std::string_view kSchemaNS = "http://www.onvif.org/ver10/schema";
constexpr std::string_view kSecextNS =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
constexpr std::string_view kUtilityNS =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
constexpr std::string_view kDigestType =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
constexpr std::string_view kBase64Type =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary";

// Shared by the GetCapabilities and GetProfiles steps, so the page shows the same words whichever
// of them the camera refuses.
constexpr std::string_view kRejected = "the camera rejected the login (ONVIF may be off, or need its own user)";

std::string Base64(std::string_view bytes) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // appends. A 20-byte SHA-1 digest needs 4 * 7 + 1 = 29; the call returns 28, and the resize
  // below drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The error of one SOAP call: a transport failure (status 0) or an answer
// whose status is not 200.
struct CallError {
  long status = 0;
  std::string body;
  std::string text;  // "HTTP %d" or the client's text
};

// A transport failure is not a refusal. The body is searched as well as the status, so a fault
// naming NotAuthorized under status 400 still counts as a rejected login.
bool onvifNotAuthorized(const CallError& e) {
  if (e.status == 0) return false;
  return e.status == 401 || e.body.find("NotAuthorized") != std::string::npos ||
         e.body.find("FailedAuthentication") != std::string::npos;
}

// Both parts are inserted as they are, so callers must escape any outside text first. The prefix
// "s" bound here is also used inside the header from onvifTokenWith; rename it in both places or
// neither.
std::string Envelope(std::string_view header, std::string_view body) {
  return fmt::format("<s:Envelope xmlns:s=\"{}\">{}<s:Body>{}</s:Body></s:Envelope>", kSoapNS, header, body);
}

// Builds a new token for each call, so nonce and creation time are not reused from the call
// before. On a status other than 200 the body is kept, because onvifNotAuthorized reads the fault
// in it.
std::expected<std::string, CallError> onvifCall(const ONVIFOptions& options, std::string_view address,
                                                std::string_view user, std::string_view password, Duration skew,
                                                std::string_view body) {
  auto answer = SoapPost(address, Envelope(onvifToken(user, password, skew), body), options.timeout,
                         options.call_max_body);
  if (!answer) return std::unexpected(CallError{0, "", answer.error().text()});
  if (answer->status != 200)
    return std::unexpected(CallError{answer->status, answer->body, fmt::format("HTTP {}", answer->status)});
  return std::move(answer->body);
}

struct Hit {
  bool ok = false;
  Duration skew{0};
};

// Whole seconds, halves away from zero.
Duration RoundToSecond(Duration d) {
  using std::chrono::seconds;
  const auto half = std::chrono::duration_cast<Duration>(seconds(1)) / 2;
  // Integer division cuts toward zero, so a negative value is negated, rounded and negated back:
  // -1.5 s becomes 1.5 + 0.5 = 2, then -2 s, while 1.4 s becomes 1 s.
  auto r = d.count() < 0 ? -(((-d) + half) / seconds(1)) : (d + half) / seconds(1);
  return std::chrono::duration_cast<Duration>(seconds(r));
}

// Sent without a login header, because the time in this answer is what later headers are dated
// with.
Hit onvifAnswers(const ONVIFOptions& options, const std::string& address) {
  std::string body = Envelope("", fmt::format("<GetSystemDateAndTime xmlns=\"{}\"/>", kDeviceNS));
  auto answer = SoapPost(address, body, options.timeout, options.probe_max_body);
  if (!answer) {
    logging::Debugf("ui", "ONVIF probe {}: {}", address, EscapeLogText(answer.error().text()));
    return {};
  }
  // Any status counts, a SOAP fault with 400 or 401 too.
  if (answer->body.find("Envelope") == std::string::npos) return {};
  // An answer without a readable time still counts as a hit; its skew stays zero and the login
  // then uses our own clock.
  Hit hit{true, Duration{0}};
  if (auto camera_time = onvifParseUTC(answer->body)) {
    // Camera time minus ours, so it is positive when the camera is ahead. With the camera at 10:05
    // and us at 10:00 it is +5 minutes, and onvifToken adds it to Now() to date the login in the
    // camera's time.
    hit.skew = camera_time->Sub(Now());
    // The 60 seconds decide only whether a line is logged; the skew is applied whatever its size.
    if (hit.skew > std::chrono::seconds(60) || hit.skew < -std::chrono::seconds(60))
      logging::Debugf("ui", "ONVIF {}: camera clock is {} from ours", address, FormatDuration(RoundToSecond(hit.skew)));
  }
  return hit;
}

struct Device {
  std::string address;
  Duration skew{0};
};

// The probes run together, so the wait is bounded by about one timeout instead of one per port. A
// silent port still holds up the result even when an earlier one has answered.
std::optional<Device> findONVIFDevice(const ONVIFOptions& options, std::string_view host) {
  // Sized before any task starts and not resized afterwards, so the references the tasks hold into
  // it stay valid.
  std::vector<Hit> slots(options.ports.size());
  std::vector<std::string> addresses;
  for (int port : options.ports) addresses.push_back(DeviceServiceAddress(host, port));
  {
    // One task per port, all at once; each writes only its own slot, and
    // leaving this block waits for all of them.
    std::vector<std::jthread> tasks;
    tasks.reserve(slots.size());
    // The index is copied into each task because the loop goes on changing it; the rest is taken
    // by reference and outlives the tasks, which are joined at the end of the block.
    for (size_t i = 0; i < slots.size(); ++i)
      tasks.emplace_back([&, i] { slots[i] = onvifAnswers(options, addresses[i]); });
  }
  // List order decides, not which port answered first.
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].ok) return Device{addresses[i], slots[i].skew};
  }
  return std::nullopt;
}

std::string PortList(const std::vector<int>& ports) {
  std::string out = "[";
  for (size_t i = 0; i < ports.size(); ++i) out += (i ? " " : "") + std::to_string(ports[i]);
  return out + "]";
}

}  // namespace

nlohmann::ordered_json ToJson(const ONVIFStream& s) {
  return {{"Name", s.Name}, {"Token", s.Token},   {"Port", s.Port},
          {"Path", s.Path}, {"Width", s.Width}, {"Height", s.Height}};
}

std::string DeviceServiceAddress(std::string_view host, int port) {
  return fmt::format("http://{}:{}/onvif/device_service", host, port);
}

// Each input character is looked at once, so the "&" of an escape just written is not escaped
// again: "a&b" gives "a&amp;b".
std::string XMLEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The nonce goes in as raw bytes, not as the Base64 text sent in the header, and created must be
// the exact text sent. The camera repeats this sum from the header, so another order or format
// fails the login.
std::string PasswordDigest(std::string_view nonce, std::string_view created, std::string_view password) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  EVP_DigestUpdate(ctx, nonce.data(), nonce.size());
  EVP_DigestUpdate(ctx, created.data(), created.size());
  EVP_DigestUpdate(ctx, password.data(), password.size());
  EVP_DigestFinal_ex(ctx, md.data(), &len);
  EVP_MD_CTX_free(ctx);
  return Base64(std::string_view(reinterpret_cast<const char*>(md.data()), len));
}

// The fraction is cut, not rounded, and padded to three digits: 5,999,999 ns is written as .005.
std::string CreatedText(Time t) {
  auto f = t.UTC().Fields();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", f.year, f.month, f.day, f.hour, f.minute, f.second,
                     f.nsec / 1'000'000);
}

std::string onvifTokenWith(std::string_view user, std::string_view password, Time created,
                           std::string_view nonce) {
  // Formatted once and used for both the digest and the Created element, so the two cannot differ.
  std::string created_text = CreatedText(created);
  return fmt::format(
      "<s:Header><Security s:mustUnderstand=\"1\" xmlns=\"{}\"><UsernameToken><Username>{}</Username>"
      "<Password Type=\"{}\">{}</Password><Nonce EncodingType=\"{}\">{}</Nonce>"
      "<Created xmlns=\"{}\">{}</Created></UsernameToken></Security></s:Header>",
      kSecextNS, XMLEscape(user), kDigestType, PasswordDigest(nonce, created_text, password), kBase64Type,
      Base64(nonce), kUtilityNS, created_text);
}

// Draws a new 16-byte nonce per call and leaves the header itself to onvifTokenWith, which gives
// the same text for the same inputs.
std::string onvifToken(std::string_view user, std::string_view password, Duration skew) {
  std::array<std::byte, 16> nonce{};
  if (!SecureRandomBytes(nonce)) {
    // getrandom does not fail for 16 bytes once the pool is ready; should
    // it, the nonce still differs between calls.
    for (auto& b : nonce) b = static_cast<std::byte>(GetRandom().Uint64());
  }
  return onvifTokenWith(user, password, Now().Add(skew),
                        std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
}

// A refused login in either of the first two calls ends the search, while a single profile without
// a usable address is skipped. An empty user name is turned down too, since all_of holds for an
// empty range.
Result<std::vector<ONVIFStream>> ONVIFStreams(std::string_view host, std::string_view user,
                                              std::string_view password, const ONVIFOptions& options) {
  // Checked before any request, because the host is put into the URLs as it stands.
  if (!uilaunch::ValidHost(host)) return Failf("invalid host {:?}", host);
  // Only the check trims; the name is sent as given.
  if (std::all_of(user.begin(), user.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); }))
    return Fail("a username is required");

  auto device = findONVIFDevice(options, host);
  if (!device) {
    logging::Debugf("ui", "ONVIF {}: no device service on ports {}", host, PortList(options.ports));
    return Failf("no ONVIF service found on {}", host);
  }

  std::string media = device->address;
  if (auto at = media.find("/device_service"); at != std::string::npos)
    media.replace(at, std::string_view("/device_service").size(), "/media_service");

  auto caps = onvifCall(options, device->address, user, password, device->skew,
                        fmt::format("<GetCapabilities xmlns=\"{}\"><Category>Media</Category></GetCapabilities>",
                                    kDeviceNS));
  // This call is optional: a failure other than a refused login leaves the fallback address in
  // place.
  if (caps) {
    if (auto xaddr = onvifMediaXAddr(*caps)) media = rehost(*xaddr, host);
  } else if (onvifNotAuthorized(caps.error())) {
    return Fail(std::string(kRejected));
  }

  auto profiles_answer =
      onvifCall(options, media, user, password, device->skew, fmt::format("<GetProfiles xmlns=\"{}\"/>", kMediaNS));
  if (!profiles_answer) {
    // Tested again here, because the call above may have succeeded or failed for another reason.
    if (onvifNotAuthorized(profiles_answer.error())) return Fail(std::string(kRejected));
    return Failf("the camera did not answer GetProfiles: {}", profiles_answer.error().text);
  }
  auto profiles = onvifParseProfiles(*profiles_answer);
  if (profiles.empty()) return Fail("the camera reported no stream profiles");

  std::vector<ONVIFStream> streams;
  for (const auto& p : profiles) {
    // Asked one after another, which keeps the streams in profile order. The token was
    // entity-decoded when parsed, so it must be escaped again to reach the camera as it was sent:
    // "Profile<1" goes out as "Profile&lt;1".
    auto uri_answer = onvifCall(
        options, media, user, password, device->skew,
        fmt::format("<GetStreamUri xmlns=\"{}\"><StreamSetup><Stream xmlns=\"{}\">RTP-Unicast</Stream>"
                    "<Transport xmlns=\"{}\"><Protocol>RTSP</Protocol></Transport></StreamSetup>"
                    "<ProfileToken>{}</ProfileToken></GetStreamUri>",
                    kMediaNS, kSchemaNS, kSchemaNS, XMLEscape(p.Token)));
    if (!uri_answer) {
      logging::Debugf("ui", "ONVIF GetStreamUri {}: {}", EscapeLogText(p.Token), EscapeLogText(uri_answer.error().text));
      continue;
    }
    // Port and path are kept and the reported host is dropped. An answer without a Uri gives an
    // empty address, which streamPortPath turns down.
    auto pp = streamPortPath(onvifParseURI(*uri_answer));
    if (!pp) continue;
    streams.push_back(ONVIFStream{p.Name, p.Token, pp->port, pp->path, p.Width, p.Height});
  }
  // Reached when profiles exist but each one was skipped above.
  if (streams.empty()) return Fail("the camera reported no RTSP streams");
  logging::Debugf("ui", "ONVIF {}: {} stream(s)", host, streams.size());
  return streams;
}

}  // namespace palvenor::camera
