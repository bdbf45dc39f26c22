// Access-control entries: which other nodes may reach a node.
//
// A node's access list travels in Self.ACL and in each Peer.ACL of the
// configuration. It is written as a list of {"id", "device", "network"}
// objects; older servers and files gave it as one comma-separated text of
// ids, which is still read (and counted, so that the configuration manager
// rewrites the file in the current form).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/error.h"
#include "pkg/jsonfields/jsonfields.h"

namespace palvenor::models {

struct ACLEntry {
  // Who is granted: a node id, a user group (the first two parts of node
  // ids) or "all." followed by the account id for every node of the account.
  std::string ID;
  bool Device = false;   // may reach this node itself
  bool Network = false;  // may reach the networks and devices this node serves

  friend bool operator==(const ACLEntry&, const ACLEntry&) = default;
};

// Keys "id", "device", "network".
const jsonfields::Table<ACLEntry>& JsonFields(const ACLEntry*);

// An access list. Null decodes to an empty list, which is written as [].
struct ACL : std::vector<ACLEntry> {
  using std::vector<ACLEntry>::vector;
  ACL() = default;
  ACL(std::vector<ACLEntry> v) : std::vector<ACLEntry>(std::move(v)) {}

  // The older comma-separated form of the entries that grant device access.
  std::string LegacyForm() const;
  // Some entry's ID begins with "all.".
  bool HasWildcard() const;
};

// The list from a generic JSON value: null gives an empty list, a list of
// objects ParseACLEntries, a text ParseLegacyACL; any other kind fails with
// "acl: unsupported value type <kind>".
Result<ACL> ParseACLValue(const jsonfields::Json& value);
// The list from the comma-separated form: trimmed ids, empty ones and
// repeats skipped, each with device and network access.
ACL ParseLegacyACL(std::string_view text);
// The list from a JSON list of objects; fails with "acl: entry <i> is not an
// object (got <kind>)" or "acl: entry <i> missing or empty id". A "device"
// or "network" that is not a boolean counts as false; ids keep their blanks
// and duplicates stay.
Result<ACL> ParseACLEntries(const jsonfields::Json& list);
// The comma-separated ids (trimmed, first occurrence) of the entries with
// device access; "" for none.
std::string FlattenACL(const std::vector<ACLEntry>& entries);

// Process-wide count of ACL values decoded from the older text form. Every
// JSON decoding of an ACL adds to it, from any thread.
int64_t LegacyACLCount();
void ResetLegacyACLCount();
// Returns the count and resets it to 0 in one step.
int64_t TakeLegacyACLCount();

}  // namespace palvenor::models

namespace palvenor::jsonfields {

// An ACL accepts the list form, the older text form and null.
template <>
struct Codec<models::ACL> {
  static Json Encode(const models::ACL& v);
  static void Write(const models::ACL& v, TextWriter& w);
  static void Decode(models::ACL& v, const Json& j, Decoder& d);
  static bool Empty(const models::ACL& v) { return v.empty(); }
};

}  // namespace palvenor::jsonfields
