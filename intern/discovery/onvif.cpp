/*
 * Sends one multicast probe over UDP and gathers the hosts named in the answers until a fixed
 * deadline. Each datagram passes through extractXAddrs, which cuts out whitespace-separated
 * addresses by plain text search, then through urlHost, which reduces each address to its host or
 * to empty text. A set merges hosts reported more than once. A failed socket or send is returned
 * as an error, while silence gives an empty set.
 */
#include "intern/discovery/onvif.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

#include "intern/uuid/uuid.h"

namespace palvenor::discovery {
namespace {

// Caps what one datagram can add; both loops of extractXAddrs test it, as a single element may
// hold many addresses.
constexpr std::size_t kMaxXAddrsPerAnswer = 16;
constexpr std::size_t kMaxHosts = 1024;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string buildONVIFProbe(std::string_view message_id) {
  // The text is a fmt format string, so a literal brace added to it must be doubled. message_id
  // goes in unescaped and must hold no markup.
  return fmt::format(
      R"(<?xml version="1.0" encoding="UTF-8"?>)"
      R"(<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" )"
      R"(xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing" )"
      R"(xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery" )"
      R"(xmlns:dn="http://www.onvif.org/ver10/network/wsdl">)"
      R"(<s:Header>)"
      R"(<a:Action s:mustUnderstand="1">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action>)"
      R"(<a:MessageID>uuid:{}</a:MessageID>)"
      R"(<a:ReplyTo><a:Address>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</a:Address></a:ReplyTo>)"
      R"(<a:To s:mustUnderstand="1">urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To>)"
      R"(</s:Header>)"
      R"(<s:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe></s:Body>)"
      R"(</s:Envelope>)",
      message_id);
}

std::vector<std::string> extractXAddrs(std::string_view answer) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (out.size() < kMaxXAddrsPerAnswer) {
    std::size_t at = answer.find("XAddrs", pos);
    if (at == std::string_view::npos) break;
    pos = at + 6;
    // An opening tag: "<XAddrs" or "<prefix:XAddrs", then ">" or attributes.
    std::size_t lt = answer.rfind('<', at);
    if (lt == std::string_view::npos) continue;
    std::string_view name = answer.substr(lt + 1, at - lt - 1);
    // The text between '<' and the word must be empty or a prefix: "<d:XAddrs" gives "d:", while
    // the closing tag gives "/d:" and is passed over.
    if (!name.empty() && (name.front() == '/' || name.back() != ':')) continue;
    if (name.find_first_of(" \t\r\n<>/") != std::string_view::npos) continue;
    if (pos >= answer.size() || (answer[pos] != '>' && !IsSpace(answer[pos]))) continue;
    std::size_t gt = answer.find('>', pos);
    if (gt == std::string_view::npos) break;
    if (answer[gt - 1] == '/') continue;  // empty element
    std::size_t end = answer.find('<', gt + 1);
    // No later '<' exists, so an element cut short yields nothing and searching on is pointless.
    if (end == std::string_view::npos) break;
    std::string_view text = answer.substr(gt + 1, end - gt - 1);
    std::size_t i = 0;
    while (i < text.size() && out.size() < kMaxXAddrsPerAnswer) {
      while (i < text.size() && IsSpace(text[i])) ++i;
      std::size_t j = i;
      while (j < text.size() && !IsSpace(text[j])) ++j;
      if (j > i) out.emplace_back(text.substr(i, j - i));
      i = j;
    }
    pos = end;
  }
  return out;
}

std::string urlHost(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return "";
  for (std::size_t i = 0; i < sep; ++i) {
    char c = url[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return "";
  }
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User information may itself hold '@', so the last one counts. Left in place, the colon in
  // "user:pw@cam:443" would end the host at "user".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return "";
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  for (char c : host) {
    // The cast keeps bytes from 0x80 up positive; as a signed char they would compare below 0x20
    // and reject the host.
    if (static_cast<unsigned char>(c) <= 0x20 || c == '<' || c == '>' || c == '"') return "";
  }
  return std::string(host);
}

Result<std::set<std::string>> ProbeONVIF(std::chrono::milliseconds window) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Wrap("socket", ErrnoError(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Discovery stays on the local link.
  int ttl = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(3702);
  group.sin_addr.s_addr = htonl(0xeffffffa);  // 239.255.255.250
  const std::string probe = buildONVIFProbe(uuid::NewV4());
  if (::sendto(fd, probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group) < 0) {
    return Fail(Wrap("write udp 239.255.255.250:3702", ErrnoError(errno)));
  }
  std::set<std::string> hosts;
  // Large enough for any UDP datagram over IPv4, so no answer is cut.
  std::vector<char> buf(64 * 1024);
  // Set once, so a steady flow of answers cannot stretch the window.
  const auto deadline = std::chrono::steady_clock::now() + window;
  for (;;) {
    // Truncated to whole milliseconds: 0.7 ms left becomes 0 and ends the loop.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int pr = ::poll(&p, 1, static_cast<int>(left));
    if (pr < 0 && errno == EINTR) continue;
    // A timeout or a poll error ends the collection and keeps the hosts found so far.
    if (pr <= 0) break;
    // A datagram can be dropped after poll reports it, so a blocking recv could outlast the
    // deadline.
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n <= 0) continue;
    for (const auto& xaddr : extractXAddrs(std::string_view(buf.data(), static_cast<size_t>(n)))) {
      std::string host = urlHost(xaddr);
      if (!host.empty() && hosts.size() < kMaxHosts) hosts.insert(std::move(host));
    }
  }
  return hosts;
}

}  // namespace palvenor::discovery
