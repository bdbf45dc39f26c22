/*
 * Builds the Authorization value for a 401 challenge. The scheme prefix selects the branch: Digest
 * picks realm and nonce out of the challenge and hashes them with the login, the method and the
 * uri, while Basic only encodes the login. Empty text tells the caller to give up without a second
 * request.
 */
#include "cmd/palvenor-ui/camera/rtsp.h"
#include "intern/common/strings.h"

#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <map>

namespace palvenor::camera {
namespace {

std::string MD5Hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md.data(), &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

std::string Base64(std::string_view bytes) {
  // Base64 gives 4 characters for each 3 bytes begun, and EVP_EncodeBlock adds a NUL, hence the 1:
  // the 8 bytes of "admin:pw" need 12 + 1, and the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool WordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Every name="value" of a challenge (names lower-cased, the last of a name
// wins); unquoted parameters are not seen.
std::map<std::string, std::string> ChallengeParams(std::string_view s) {
  std::map<std::string, std::string> out;
  size_t from = 0;
  while (from < s.size()) {
    size_t eq = s.find("=\"", from);
    if (eq == std::string_view::npos) break;
    // Walks back from the equals sign to the start of the name, but not past from, so it cannot
    // run into the previous value.
    size_t start = eq;
    while (start > from && WordChar(s[start - 1])) --start;
    if (start == eq) {
      // Steps past this equals sign; otherwise the next search would find it again and the loop
      // would not end.
      from = eq + 1;
      continue;
    }
    size_t close = s.find('"', eq + 2);
    if (close == std::string_view::npos) break;
    out[Lower(s.substr(start, eq - start))] = std::string(s.substr(eq + 2, close - eq - 2));
    from = close + 1;
  }
  return out;
}

}  // namespace

std::string rtspAuthHeader(std::string_view challenge, std::string_view user, std::string_view password,
                           std::string_view method, std::string_view uri) {
  if (challenge.starts_with("Digest ")) {
    auto params = ChallengeParams(challenge);
    std::string realm = params.contains("realm") ? params["realm"] : "";
    std::string nonce = params.contains("nonce") ? params["nonce"] : "";
    if (nonce.empty()) return "";
    std::string ha1 = MD5Hex(fmt::format("{}:{}:{}", user, realm, password));
    // The uri must be the same text as in the request line, since the camera computes this hash as
    // well.
    std::string ha2 = MD5Hex(fmt::format("{}:{}", method, uri));
    std::string response = MD5Hex(fmt::format("{}:{}:{}", ha1, nonce, ha2));
    return fmt::format("Digest username=\"{}\", realm=\"{}\", nonce=\"{}\", uri=\"{}\", response=\"{}\"", user,
                       realm, nonce, uri, response);
  }
  if (challenge.starts_with("Basic ")) return "Basic " + Base64(fmt::format("{}:{}", user, password));
  return "";
}

}  // namespace palvenor::camera
