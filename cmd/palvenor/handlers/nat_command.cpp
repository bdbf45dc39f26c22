// `nat [-d|--detailed|detailed]`: the host's connection-tracking counts as
// the daemon reads them and, with the switch, the first entries.
#include <ostream>

#include "intern/client/methods.h"
#include "cmd/palvenor/handlers/more_commands.h"
#include "cmd/palvenor/handlers/parts.h"
#include "cmd/palvenor/handlers/screen_commands.h"

namespace palvenor::handlers {
namespace {

// A reply value in its natural text form: texts as they are, numbers in
// decimal, true or false.
std::string Natural(const rpc::Value& v) {
  // The kinds are tried in turn and the first that fits wins. The unsigned try serves numbers the
  // signed one gives nothing for; a value of any other kind becomes empty text, so its key is
  // printed with nothing after the colon.
  if (const auto* s = v.AsString()) return *s;
  if (auto b = v.AsBool()) return *b ? "true" : "false";
  if (auto i = v.AsInt64()) return std::to_string(*i);
  if (auto u = v.AsUint64()) return std::to_string(*u);
  return "";
}

}  // namespace

Status HandleNATStats(const CommandParts& parts, const std::vector<std::string>& words) {
  // Only the first word counts, in exactly these spellings; anything else is ignored and gives the
  // plain counts.
  const bool detailed =
      !words.empty() && (words[0] == "-d" || words[0] == "--detailed" || words[0] == "detailed");
  screens::Env env = parts.Env();
  std::ostream& out = *env.out;
  auto r = client::Call(*env.rpc, client::Method::GetNATStats, {{"Detailed", detailed}});
  if (!r) return Failf("getting NAT stats: {}", r.text());

  out << "NAT Table Statistics:\n\n";
  // A count that is missing or no integer prints no line at all, so an unknown figure is not
  // mistaken for zero.
  auto count = [&](std::string_view key, std::string_view label) {
    const rpc::Value* v = rpc::Find(r.reply, key);
    if (v == nullptr) return;
    if (auto n = v->AsInt64()) out << label << *n << "\n";
  };
  count("tcp_entries", "  TCP entries:  ");
  count("udp_entries", "  UDP entries:  ");
  count("icmp_entries", "  ICMP entries: ");
  count("total_entries", "  Total entries: ");

  if (detailed) {
    out << "\nDetailed NAT Entries:\n\n";
    const rpc::Value* v = rpc::Find(r.reply, "entries");
    const rpc::List* list = v != nullptr ? v->AsList() : nullptr;
    // The entries may arrive as a generic list or as a typed vector of maps. Both are reduced to
    // pointers into the reply, which has to stay alive until printing is done. A list element that
    // is no map gives a null pointer; it is still counted and prints as "map[]".
    std::vector<const rpc::Map*> entries;
    if (list != nullptr) {
      for (const auto& e : *list) entries.push_back(e.AsMap());
    } else if (const auto* maps = v != nullptr ? v->As<std::vector<rpc::Map>>() : nullptr) {
      for (const auto& m : *maps) entries.push_back(&m);
    }
    if (!entries.empty()) {
      out << "Found " << entries.size() << " connection tracking entries\n";
      if (entries.size() > 20) out << "(showing first 20 of " << entries.size() << " entries)\n";
      for (size_t i = 0; i < entries.size() && i < 20; ++i) {
        out << "map[";
        if (entries[i] != nullptr) {
          bool first = true;
          for (const auto& [key, value] : *entries[i]) {
            out << (first ? "" : " ") << key << ":" << Natural(value);
            first = false;
          }
        }
        out << "]\n";
      }
    }
  }
  out << "\nUse 'palvenor nat -d' for detailed NAT table entries\n";
  return {};
}

}  // namespace palvenor::handlers
