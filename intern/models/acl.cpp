/*
 * Moves access lists between JSON and memory. Decode hands the value to ParseACLValue, which picks
 * a parser by JSON kind, while Encode and Write go entry by entry through the list form, so a list
 * read from the older text is written back as objects. The process-wide counter is raised in
 * Decode alone, so calling the parsers directly leaves it unchanged.
 */
#include "intern/models/acl.h"

#include <algorithm>
#include <atomic>

#include "intern/common/strings.h"

namespace palvenor::models {

namespace {

std::atomic<int64_t> g_legacy_acl_count{0};

}  // namespace

const jsonfields::Table<ACLEntry>& JsonFields(const ACLEntry*) {
  static const jsonfields::FieldDesc<ACLEntry> fields[] = {
      jsonfields::Field<&ACLEntry::ID>("id"),
      jsonfields::Field<&ACLEntry::Device>("device"),
      jsonfields::Field<&ACLEntry::Network>("network"),
  };
  static const jsonfields::Table<ACLEntry> table{"ACLEntry", fields};
  return table;
}

std::string ACL::LegacyForm() const { return FlattenACL(*this); }

bool ACL::HasWildcard() const {
  return std::any_of(begin(), end(), [](const ACLEntry& e) { return e.ID.starts_with("all."); });
}

Result<ACL> ParseACLValue(const jsonfields::Json& value) {
  if (value.is_null()) return ACL{};
  if (value.is_array()) return ParseACLEntries(value);
  if (value.is_string()) return ParseLegacyACL(value.get_ref<const std::string&>());
  return Failf("acl: unsupported value type {}", jsonfields::KindName(value));
}

ACL ParseLegacyACL(std::string_view text) {
  ACL out;
  text = Trim(text);
  if (text.empty()) return out;
  std::vector<std::string_view> seen;
  size_t start = 0;
  // The <= allows one last pass with start equal to the size, where substr is still valid: for
  // "a," the comma is at 1, start becomes 2, the id is empty and skipped, and start 3 ends the
  // loop.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view id = Trim(text.substr(start, comma - start));
    // Must come before the continue below, or a blank or repeated id would be examined forever.
    start = comma + 1;
    if (id.empty() || std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(id);
    out.push_back(ACLEntry{std::string(id), true, true});
  }
  return out;
}

Result<ACL> ParseACLEntries(const jsonfields::Json& list) {
  ACL out;
  if (!list.is_array()) return Failf("acl: unsupported value type {}", jsonfields::KindName(list));
  out.reserve(list.size());
  size_t i = 0;
  for (const auto& e : list) {
    if (!e.is_object()) return Failf("acl: entry {} is not an object (got {})", i, jsonfields::KindName(e));
    auto id = e.find("id");
    // The order of the tests matters: the text is taken only once the key is known to exist and to
    // hold a string. Trim serves the blank test alone; the id is stored as given.
    if (id == e.end() || !id->is_string() || Trim(id->get_ref<const std::string&>()).empty()) {
      return Failf("acl: entry {} missing or empty id", i);
    }
    ACLEntry entry;
    entry.ID = id->get<std::string>();
    if (auto d = e.find("device"); d != e.end() && d->is_boolean()) entry.Device = d->get<bool>();
    if (auto n = e.find("network"); n != e.end() && n->is_boolean()) entry.Network = n->get<bool>();
    out.push_back(std::move(entry));
    ++i;
  }
  return out;
}

std::string FlattenACL(const std::vector<ACLEntry>& entries) {
  std::string out;
  std::vector<std::string_view> seen;
  for (const auto& e : entries) {
    // Tested before the id is remembered, so an entry for x without device access does not hide a
    // later one that has it.
    if (!e.Device) continue;
    std::string_view id = Trim(e.ID);
    if (id.empty() || std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(id);
    if (!out.empty()) out += ',';
    out += id;
  }
  return out;
}

int64_t LegacyACLCount() { return g_legacy_acl_count.load(); }
void ResetLegacyACLCount() { g_legacy_acl_count.store(0); }
int64_t TakeLegacyACLCount() { return g_legacy_acl_count.exchange(0); }

}  // namespace palvenor::models

namespace palvenor::jsonfields {

Json Codec<models::ACL>::Encode(const models::ACL& v) {
  Json out = Json::array();
  auto& arr = out.get_ref<Json::array_t&>();
  arr.reserve(v.size());
  for (const auto& e : v) arr.push_back(Codec<models::ACLEntry>::Encode(e));
  return out;
}

void Codec<models::ACL>::Write(const models::ACL& v, TextWriter& w) {
  w.BeginArray();
  for (const auto& e : v) {
    w.Element();
    Codec<models::ACLEntry>::Write(e, w);
  }
  w.EndArray();
}

void Codec<models::ACL>::Decode(models::ACL& v, const Json& j, Decoder& d) {
  // Text never fails in ParseACLValue, so counting before the parse counts no rejected value.
  if (j.is_string()) models::g_legacy_acl_count.fetch_add(1);
  auto parsed = models::ParseACLValue(j);
  if (!parsed) {
    // Returning here leaves v as the caller had it.
    d.Fail(parsed.error());
    return;
  }
  v = std::move(*parsed);
}

}  // namespace palvenor::jsonfields
