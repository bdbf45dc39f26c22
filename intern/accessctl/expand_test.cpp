// Expansion and compaction of access lists, as tables of cases.
#include <gtest/gtest.h>

#include "intern/accessctl/accessctl.h"
#include "intern/logging/logging.h"

namespace palvenor::accessctl {
namespace {

using models::ACLEntry;

// The node under test belongs to group acme.ops and is itself among the peers handed in, so the
// cases also show that expansion leaves it out: an entry for acme.ops yields acme.ops.a and
// acme.ops.b, not acme.ops.me.
constexpr const char* kSelf = "acme.ops.me";
constexpr const char* kAccount = "acme";

std::vector<models::Peer> Peers(std::initializer_list<const char*> ids) {
  std::vector<models::Peer> out;
  for (const char* id : ids) out.push_back(models::Peer{.NodeID = id});
  return out;
}

// The peers of most cases: two groups, a two-part node id (its own group)
// and the node itself.
const auto kPeers = Peers({"acme.ops.a", "acme.ops.b", "acme.dev.c", "acme.dev.d", "acme.lab", kSelf});

// Expansion as "id:DN" texts (D device, N network, - for off), in map order.
std::vector<std::string> Render(const std::map<std::string, ACLEntry>& m) {
  // A peer with both rights off is rendered as "id:--" instead of being dropped, because such a
  // result (shut out by an entry) differs from a peer that no entry reached.
  std::vector<std::string> out;
  for (const auto& [id, e] : m) {
    // Each result must carry the id of the peer it is filed under, even when the right came from a
    // group or from all.acme.
    EXPECT_EQ(e.ID, id);
    out.push_back(id + ":" + (e.Device ? "D" : "-") + (e.Network ? "N" : "-"));
  }
  return out;
}

ACLEntry E(const char* id, bool device, bool network) { return ACLEntry{.ID = id, .Device = device, .Network = network}; }

struct ExpandCase {
  const char* name;
  std::vector<ACLEntry> entries;
  // Must be sorted by id, since Render walks a std::map: acme.dev.c comes before acme.lab, which
  // comes before acme.ops.a.
  std::vector<std::string> want;
  // Left empty where no skip line is expected; the comparison still runs, so an unexpected skip
  // line fails those cases too.
  std::vector<std::string> debug_lines = {};
};

// Peers, node and account stay fixed and only the entries vary. The cases pin the rank direct
// entry, group entry, wildcard, and the different treatment of duplicates: the first group entry
// wins, but the last wildcard and the last direct entry do.
TEST(ExpandACLTest, Precedence) {
  const ExpandCase cases[] = {
      {"empty list grants nothing", {}, {}},
      {"wildcard reaches every peer but the node itself",
       {E("all.acme", true, false)},
       {"acme.dev.c:D-", "acme.dev.d:D-", "acme.lab:D-", "acme.ops.a:D-", "acme.ops.b:D-"}},
      {"the later wildcard decides",
       {E("all.acme", true, true), E("all.acme", false, true)},
       {"acme.dev.c:-N", "acme.dev.d:-N", "acme.lab:-N", "acme.ops.a:-N", "acme.ops.b:-N"}},
      {"another account's wildcard names nothing",
       {E("all.other", true, true)},
       {},
       {"[D] acl - ExpandACL: skipping unknown nodeID \"all.other\""}},
      {"group entry reaches its members",
       {E("acme.ops", true, true)},
       {"acme.ops.a:DN", "acme.ops.b:DN"}},
      {"the earlier group entry decides",
       {E("acme.dev", true, false), E("acme.dev", false, true)},
       {"acme.dev.c:D-", "acme.dev.d:D-"}},
      {"direct entry beats group and wildcard, whatever the order",
       {E("all.acme", true, true), E("acme.ops", false, true), E("acme.ops.a", true, false)},
       {"acme.dev.c:DN", "acme.dev.d:DN", "acme.lab:DN", "acme.ops.a:D-", "acme.ops.b:-N"}},
      {"a direct entry with both rights off shields the peer",
       {E("acme.ops.a", false, false), E("acme.ops", true, true), E("all.acme", true, true)},
       {"acme.dev.c:DN", "acme.dev.d:DN", "acme.lab:DN", "acme.ops.a:--", "acme.ops.b:DN"}},
      {"a group entry with both rights off shields its members from the wildcard",
       {E("all.acme", true, false), E("acme.dev", false, false)},
       {"acme.dev.c:--", "acme.dev.d:--", "acme.lab:D-", "acme.ops.a:D-", "acme.ops.b:D-"}},
      {"the later direct entry for a peer replaces the earlier",
       {E("acme.dev.c", true, true), E("acme.dev.c", false, true)},
       {"acme.dev.c:-N"}},
      {"ids are trimmed",
       {E("  acme.ops.a\t", true, false), E(" acme.dev ", false, true), E(" all.acme ", true, true)},
       {"acme.dev.c:-N", "acme.dev.d:-N", "acme.lab:DN", "acme.ops.a:D-", "acme.ops.b:DN"}},
      {"a two-part id is read as a group (it names peer acme.lab's group)",
       {E("acme.lab", false, true)},
       {"acme.lab:-N"}},
      {"the node's own id is ignored silently, an empty id too",
       {E(kSelf, true, true), E("   ", true, true)},
       {}},
      {"unknown ids are skipped with one debug line each",
       {E("acme.ops.zz", true, true), E("nobody", true, false), E("acme.ops.a", true, false)},
       {"acme.ops.a:D-"},
       {"[D] acl - ExpandACL: skipping unknown nodeID \"acme.ops.zz\"",
        "[D] acl - ExpandACL: skipping unknown nodeID \"nobody\""}},
  };
  // The skip lines are written at debug level, so the area has to be opened this far or the
  // expected lines never reach the sink.
  logging::UpdateSettings("trace", {"acl"});
  std::vector<std::string> debug;
  // Keeps only the skip lines, so the trace line of each expansion does not disturb the
  // comparison. Text before "[D]" and trailing newlines are cut off to allow matching whole lines.
  logging::SetSink([&](std::string_view l) {
    if (l.find("[D] acl - ExpandACL: skipping") != std::string_view::npos) {
      debug.emplace_back(l.substr(l.find("[D]")));
      while (!debug.back().empty() && debug.back().back() == '\n') debug.back().pop_back();
    }
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink appends to one list across all cases, so it must be emptied before each expansion.
    debug.clear();
    EXPECT_EQ(Render(ExpandACL(c.entries, kPeers, kSelf, kAccount)), c.want);
    EXPECT_EQ(debug, c.debug_lines);
  }
  // The sink refers to the local debug list and must be gone before that list is.
  logging::SetSink(nullptr);
}

TEST(ExpandACLTest, TraceLineCountsEntriesPeersAndGroups) {
  logging::UpdateSettings("trace", {"acl"});
  std::vector<std::string> lines;
  logging::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  ExpandACL({E("all.acme", true, true), E("acme.ops", true, false)}, kPeers, kSelf, kAccount);
  // Removed before the assertions: a failing ASSERT returns at once and would leave a sink
  // pointing at a destroyed list.
  logging::SetSink(nullptr);
  // Fatal on purpose of the next check, which indexes the first line; two entries must still give
  // a single line.
  ASSERT_EQ(lines.size(), 1u);
  // Peers handed in include the node itself; groups: acme.ops, acme.dev, acme.lab.
  EXPECT_NE(lines[0].find("[T] acl - ExpandACL: entries=2 peers=6 userGroups=3"), std::string::npos) << lines[0];
}

struct CompactCase {
  const char* name;
  std::vector<models::Peer> peers;
  std::vector<ACLEntry> entries;
  std::vector<ACLEntry> want;
};

// The expected lists follow the order of the peers, not of the entries. The node itself does not
// count: five equal peers shrink to all.acme although acme.ops.me has no entry.
TEST(CompactACLTest, ShortestListOfTheSameEffect) {
  const CompactCase cases[] = {
      {"no peer but the node itself", Peers({kSelf}), {E("all.acme", true, true)}, {}},
      {"every peer named alike becomes the account entry",
       kPeers,
       {E("acme.ops.a", true, false), E("acme.ops.b", true, false), E("acme.dev.c", true, false),
        E("acme.dev.d", true, false), E("acme.lab", true, false)},
       {E("all.acme", true, false)}},
      {"every peer without a right gives an empty list",
       kPeers,
       {E("all.acme", false, false), E("acme.ops.a", false, false)},
       {}},
      {"a group whose members agree becomes one entry; others stay per peer",
       kPeers,
       {E("acme.ops", true, true), E("acme.dev.c", false, true)},
       {E("acme.ops", true, true), E("acme.dev.c", false, true)}},
      {"a wildcard with an exception keeps the other peers' groups",
       kPeers,
       {E("all.acme", true, true), E("acme.ops.b", false, false)},
       {E("acme.ops.a", true, true), E("acme.dev", true, true), E("acme.lab", true, true)}},
      {"a peer without a group keeps its right with an entry of its own",
       Peers({"solo", "acme.ops.a", "acme.ops.b", kSelf}),
       {E("solo", true, false), E("acme.ops", false, true)},
       {E("solo", true, false), E("acme.ops", false, true)}},
      {"trimmed and unknown ids disappear",
       Peers({"acme.ops.a", "acme.ops.b", kSelf}),
       {E(" acme.ops.a ", true, true), E("ghost.x.y", true, true)},
       {E("acme.ops.a", true, true)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = CompactACL(c.entries, c.peers, kSelf, kAccount);
    // Compares the lists element by element, so the order of the entries is part of the result.
    EXPECT_EQ(got, c.want);
    // Compaction keeps the effect.
    EXPECT_EQ(Render(ExpandACL(got, c.peers, kSelf, kAccount)), [&] {
      auto before = ExpandACL(c.entries, c.peers, kSelf, kAccount);
      // Compaction drops peers without rights, so they are removed here before comparing. With
      // all.acme on and acme.ops.b off, the original expands to five peers including
      // "acme.ops.b:--", the compacted list to the other four.
      std::erase_if(before, [](const auto& kv) { return !kv.second.Device && !kv.second.Network; });
      return Render(before);
    }());
  }
}

}  // namespace
}  // namespace palvenor::accessctl
