/*
 * Runs the conntrack tool and turns its text output into counts and key/value entries. GetNATStats
 * combines two separate runs, one for the total and one whose lines CountNATLines sorts by
 * protocol, while GetNATEntries parses a third, extended listing line by line. A failed run leaves
 * its results empty instead of raising an error. In the run results, `error` converts to true on
 * success.
 */
#include "intern/firewall/nat_stats.h"

#include <charconv>
#include <regex>

#include "intern/common/strings.h"
#include "intern/firewall/nft.h"
#include "intern/logging/logging.h"
#include "intern/hostnet/hostargs.h"

namespace palvenor::firewall {
namespace {

// Calls f for each line without its newline. A final newline yields no extra empty line, but empty
// lines in between are passed on: "a\n\nb" gives "a", "" and "b". The views point into text.
template <typename F>
void ForEachLine(std::string_view text, F&& f) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    f(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

bool Has(std::string_view line, std::string_view word) { return line.find(word) != std::string_view::npos; }

}  // namespace

NATStats CountNATLines(std::string_view listing) {
  NATStats s;
  int64_t tcp = 0, udp = 0, icmp = 0;
  ForEachLine(listing, [&](std::string_view line) {
    if (Has(line, "tcp")) {
      ++tcp;
    } else if (Has(line, "udp")) {
      ++udp;
    } else if (Has(line, "icmp")) {
      ++icmp;
    }
  });
  // All three are set even when zero, so a count of 0 stays distinct from an empty field, which
  // means the run failed.
  s.tcp_entries = tcp;
  s.udp_entries = udp;
  s.icmp_entries = icmp;
  return s;
}

std::optional<NATEntry> ParseNATEntry(std::string_view line) {
  // Static, so that the patterns are compiled once and not for every line.
  static const std::regex proto("(tcp|udp|icmp)");
  static const std::regex src("src=([0-9.]+)");
  static const std::regex dst("dst=([0-9.]+)");
  static const std::regex sport("sport=(\\d+)");
  static const std::regex dport("dport=(\\d+)");
  NATEntry e;
  std::match_results<std::string_view::const_iterator> m;
  // Finds the leftmost match, so of the two src= and dst= pairs on a line the first is taken. m is
  // overwritten by each search and has to be read before the next one.
  const auto find = [&](const std::regex& re) { return std::regex_search(line.begin(), line.end(), m, re); };
  if (find(proto)) {
    std::string p = m[1].str();
    for (auto& c : p) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    e["protocol"] = p;
  }
  if (find(src)) e["src_ip"] = m[1].str();
  if (find(dst)) e["dst_ip"] = m[1].str();
  if (find(sport)) e["src_port"] = m[1].str();
  if (find(dport)) e["dst_port"] = m[1].str();
  if (e.empty()) return std::nullopt;
  return e;
}

NATStats GetNATStats() {
  NATStats s;
  auto count = hostnet::RunTool({"conntrack", "-C"});
  if (count.error) {
    const std::string out = count.result.combined();
    std::string_view text = Trim(out);
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The whole trimmed output has to be a number: "42" is accepted, while "42 entries" leaves the
    // total empty.
    if (!text.empty() && ec == std::errc() && ptr == text.data() + text.size()) s.total_entries = n;
  }
  // This is a second run at a later moment, so the three counts need not add up to the total.
  auto list = hostnet::RunTool({"conntrack", "-L", "-n"});
  if (list.error) {
    NATStats lines = CountNATLines(list.result.combined());
    s.tcp_entries = lines.tcp_entries;
    s.udp_entries = lines.udp_entries;
    s.icmp_entries = lines.icmp_entries;
  }
  return s;
}

std::optional<std::vector<NATEntry>> GetNATEntries() {
  auto run = hostnet::RunTool({"conntrack", "-L", "-n", "-o", "extended"});
  if (!run.error) {
    logging::Debugf(kArea, "Failed to get conntrack entries: {}", run.error.error());
    return std::nullopt;
  }
  std::vector<NATEntry> out;
  ForEachLine(run.result.combined(), [&](std::string_view line) {
    if (line.empty()) return;
    if (auto e = ParseNATEntry(line)) out.push_back(std::move(*e));
  });
  return out;
}

}  // namespace palvenor::firewall
