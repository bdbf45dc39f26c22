/*
 * Checks how PeerState sets the wait after a failed peer check, and how PeerStateManager keeps its
 * records in step with a JSON file. The backoff tests run under a fake clock, so waits compare
 * exactly. The store tests change records, call Save and then Flush, and only then look at the
 * file, because Save merely asks for a write and Flush waits for it. Whether a write took place is
 * read from the file's inode and modification time, and its contents from a second store or from a
 * reference dump.
 */
#include "intern/stores/peer_state.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "intern/paths/paths.h"
#include "intern/stores/alerts.h"
#include "intern/stores/test_support.h"
#include "intern/testutil/heap.h"
#include "intern/testutil/testutil.h"
#include "intern/testutil/thread_count.h"

namespace palvenor::stores {
namespace {

using namespace std::chrono_literals;

// Each row starts from a given count of failures, reports one more and expects the wait for the
// new count. Starting at 2, the count becomes 3 and the next check is due in 5min - 15s, which is
// 285 seconds.
TEST(Backoff, DirectScheduleTable) {
  testing::ClockFixture clock;
  struct Case {
    int failed_before;
    int failed_after;
    Duration wait;
  };
  // The last two rows fix the upper end: from the tenth failure on, the wait stays at a day less
  // 15 seconds, so a count of 21 must not run past the end of the schedule.
  const Case cases[] = {
      {0, 1, 1min - 15s},   {1, 2, 2min - 15s},       {2, 3, 5min - 15s},      {3, 4, 10min - 15s},
      {4, 5, 30min - 15s},  {5, 6, 60min - 15s},      {6, 7, 180min - 15s},    {7, 8, 360min - 15s},
      {8, 9, 720min - 15s}, {9, 10, 1440min - 15s},   {20, 21, 1440min - 15s},
  };
  for (const auto& c : cases) {
    PeerState p;
    p.DirectCheckFailed = c.failed_before;
    p.SetDirectCheck(false);
    EXPECT_EQ(p.DirectCheckFailed, c.failed_after);
    EXPECT_EQ(p.DirectCheckNext.Sub(clock.now()), c.wait) << c.failed_before;
  }
}

// A failed probe counts like a failed direct check but follows a milder schedule, and the first
// four failures leave the planned time alone.
TEST(Backoff, ProbeScheduleTable) {
  testing::ClockFixture clock;
  // Lies years before the fake clock's start, so a DirectCheckNext computed from the clock cannot
  // equal it by chance.
  const Time unchanged = Time::FromCivil(2020, 1, 1, 0, 0, 0);
  struct Case {
    int failed_before;
    int failed_after;
    std::optional<Duration> wait;  // nullopt: DirectCheckNext unchanged
  };
  // Rows sit on both sides of each threshold: the fifth failure brings the first wait, the
  // eleventh raises it to 5min - 15s and the sixteenth to 10min - 15s, where it stays.
  const Case cases[] = {
      {0, 1, std::nullopt},   {3, 4, std::nullopt},   {4, 5, 1min - 15s},   {9, 10, 1min - 15s},
      {10, 11, 5min - 15s},   {14, 15, 5min - 15s},   {15, 16, 10min - 15s}, {40, 41, 10min - 15s},
  };
  for (const auto& c : cases) {
    PeerState p;
    p.DirectCheckFailed = c.failed_before;
    p.DirectCheckNext = unchanged;
    p.SetDirectCheckProbe(false);
    EXPECT_EQ(p.DirectCheckFailed, c.failed_after);
    if (c.wait) {
      EXPECT_EQ(p.DirectCheckNext.Sub(clock.now()), *c.wait) << c.failed_before;
    } else {
      EXPECT_EQ(p.DirectCheckNext, unchanged) << c.failed_before;
    }
  }
}

TEST(Backoff, SuccessResets) {
  testing::ClockFixture clock;
  PeerState p;
  p.DirectCheckFailed = 7;
  p.DirectCheckNext = clock.now().Add(1h);
  p.SetDirectCheck(true);
  EXPECT_EQ(p.DirectCheckFailed, 0);
  // A successful direct check clears the failures but keeps the planned time. That time is still
  // an hour ahead, so the record is not stale.
  EXPECT_EQ(p.DirectCheckNext, clock.now().Add(1h));
  EXPECT_FALSE(p.IsStale());
  p.SetDirectCheckProbe(true);
  // A successful probe also zeroes the planned time, and a zero time counts as stale, so the next
  // direct check is due at once.
  EXPECT_TRUE(p.DirectCheckNext.IsZero());
  EXPECT_TRUE(p.IsStale());
  // The getters do not change the record.
  p.DirectCheckFailed = 2;
  // The getters use the count as it stands, while the setters raise it first: with 2 failures this
  // is the second wait of the schedule.
  EXPECT_EQ(p.GetNextDirectCheck().Sub(clock.now()), 2min - 15s);
  // Below five failures the probe getter still answers with the shortest wait, although
  // SetDirectCheckProbe would leave the planned time untouched.
  EXPECT_EQ(p.GetNextDirectCheckProbe().Sub(clock.now()), 1min - 15s);
  EXPECT_EQ(p.DirectCheckFailed, 2);
}

TEST(ConnectionStateText, NamesLabelsAndPredicates) {
  struct Case {
    int v;
    const char* name;
    const char* label;
    bool alive_any, direct, local;
  };
  // The last two rows lie outside the named states and must give a numbered name and the "?"
  // label. Local counts as direct as well as local, while RHost counts as none of the three, not
  // even alive, in spite of its label.
  const Case cases[] = {
      {0, "Unknown", "?", false, false, false}, {1, "Direct", "ok", true, true, false},
      {2, "Local", "loc", true, true, true},    {3, "Relayed", "rly", true, false, false},
      {4, "RHost", "rh-ok", false, false, false}, {5, "Dead", "-", false, false, false},
      {6, "State(6)", "?", false, false, false}, {-1, "State(-1)", "?", false, false, false},
  };
  for (const auto& c : cases) {
    auto s = static_cast<ConnectionState>(c.v);
    EXPECT_EQ(String(s), c.name);
    EXPECT_EQ(Label(s), c.label);
    EXPECT_EQ(fmt::format("{}", s), c.name);
    PeerState p;
    p.ConnectMethod = s;
    EXPECT_EQ(p.IsAliveAny(), c.alive_any) << c.v;
    EXPECT_EQ(p.IsDirect(), c.direct) << c.v;
    EXPECT_EQ(p.IsLocal(), c.local) << c.v;
  }
}

class PeerStoreTest : public ::testing::Test {
 protected:
  // Must stay above path, whose initializer calls it: members are initialized in the order they
  // are declared.
  testutil::TempDir dir;
  std::string path = dir.file("peer-state.json");
};

TEST_F(PeerStoreTest, UpdateSetsNodeIdAndGetCopies) {
  PeerStateManager m(path);
  PeerState p;
  // A wrong id on purpose: the key passed to UpdatePeerState has to replace it.
  p.NodeID = "x";
  p.IsAlive = true;
  m.UpdatePeerState("a.b", p);
  auto [got, ok] = m.GetPeerState("a.b");
  ASSERT_TRUE(ok);
  EXPECT_EQ(got.NodeID, "a.b");
  EXPECT_TRUE(got.IsAlive);

  // An unknown id gives false and a default record whose times are all zero, so a caller that
  // ignores the flag reads no stray values.
  auto [missing, found] = m.GetPeerState("nope");
  EXPECT_FALSE(found);
  EXPECT_TRUE(missing.FirstSync.IsZero());
  EXPECT_TRUE(missing.LastContact.IsZero());
  EXPECT_TRUE(missing.DirectCheckNext.IsZero());
  EXPECT_TRUE(missing.SessionStart.IsZero());

  // The map is a copy. Writing to it must not reach the store, which the next lookup proves.
  auto map = m.GetPeersStateMap();
  map["a.b"].IsAlive = false;
  EXPECT_TRUE(m.GetPeerState("a.b").first.IsAlive);
  m.Clear();
  EXPECT_TRUE(m.GetPeers().empty());
}

TEST_F(PeerStoreTest, FileHasSortedKeysAndFinalNewline) {
  PeerStateManager m(path);
  // Added before "a.b", so the order found in the file comes from sorting and not from insertion.
  m.UpdatePeerState("b.c", PeerState{});
  PeerState a;
  a.RelayHost = "relay1";
  a.TestMode = ConnTestState{"a.b", "direct", true, "guid-1", Time::FromUnix(100), Time::FromUnix(130), 30};
  m.UpdatePeerState("a.b", a);
  m.Save();
  m.Flush();
  std::string text = testutil::ReadFile(path);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  auto pa = text.find("\"a.b\": {");
  auto pb = text.find("\"b.c\": {");
  ASSERT_NE(pa, std::string::npos);
  ASSERT_NE(pb, std::string::npos);
  EXPECT_LT(pa, pb);
  // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
  // test of the layout, the two-space indent and NodeID as the first field.
  EXPECT_EQ(text.rfind("{\n  \"Peers\": {\n    \"a.b\": {\n      \"NodeID\": \"a.b\",", 0), 0u) << text;
  // Absent test mode and empty relay host are left out for b.c only.
  EXPECT_EQ(text.find("RelayHost"), text.rfind("RelayHost"));
  EXPECT_EQ(text.find("TestMode"), text.rfind("TestMode"));
}

TEST_F(PeerStoreTest, FlushPutsLastChangeOnDiskAndLoadReadsIt) {
  {
    PeerStateManager m(path);
    // The saver may fold these hundred requests into a few writes. What counts is that the record
    // with i = 99 is on disk once Flush returns.
    for (int i = 0; i < 100; ++i) {
      PeerState p;
      p.DirectCheckFailed = i;
      p.LastContact = Time::FromUnix(1700000000, 123456789, 3600);
      p.ConnectMethod = ConnectionState::Relayed;
      m.UpdatePeerState("n1.net", p);
      m.Save();
    }
    m.Flush();
  }
  PeerStateManager back(path);
  back.Load();
  auto [p, ok] = back.GetPeerState("n1.net");
  ASSERT_TRUE(ok);
  EXPECT_EQ(p.DirectCheckFailed, 99);
  EXPECT_EQ(p.ConnectMethod, ConnectionState::Relayed);
  EXPECT_EQ(p.LastContact, Time::FromUnix(1700000000, 123456789));
  // The zone offset is checked apart from the instant, so a round trip that kept the moment but
  // lost the zone would fail here.
  EXPECT_EQ(p.LastContact.Offset(), 3600);
}

// The file is written whole before Load returns, by the caller's thread: a
// process that reads and ends at once leaves no half-written file and runs
// no saver task.
TEST_F(PeerStoreTest, MissingFileIsCreatedEmpty) {
  const bool counting = testutil::ThreadCountingWorks();  // starts a thread of its own
  // Read after the probe above, whose own thread would otherwise be counted against Load.
  const uint64_t threads = testutil::ThreadCreations();
  PeerStateManager m(path);
  m.Load();
  EXPECT_EQ(testutil::ReadFile(path), "{\n  \"Peers\": {}\n}\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1)
      << "only the file itself, no temporary";
  // Where thread creations cannot be counted, the comparison would prove nothing and is left out.
  if (counting) {
    EXPECT_EQ(testutil::ThreadCreations(), threads);
  }
  // Later saves still go through the saver and are written in order.
  m.UpdatePeerState("a.b", PeerState{});
  m.Save();
  m.Flush();
  EXPECT_NE(testutil::ReadFile(path).find("\"a.b\""), std::string::npos);
}

TEST_F(PeerStoreTest, MissingDirectoryIsLoggedNotCreated) {
  testing::LogCapture log;
  PeerStateManager m(dir.file("gone/peer-state.json"));
  m.Save();
  m.Flush();
  // The failure reaches the log and not the caller, and Flush still returns, since a failed save
  // also counts as done for those who wait.
  EXPECT_TRUE(log.Has("Cannot save peer state: "));
  EXPECT_FALSE(std::filesystem::exists(dir.file("gone")));
}

// A store without a file keeps its records in memory: loads and saves
// neither write nor complain.
TEST_F(PeerStoreTest, StoreWithoutAFileWritesNothing) {
  testing::LogCapture log;
  PeerStateManager m("");
  m.Load();
  m.UpdatePeerState("a.b", PeerState{.ConnectMethod = ConnectionState::Direct});
  m.Save();
  m.Flush();
  EXPECT_TRUE(m.GetPeerState("a.b").second);
  // This text is part of both save failure messages that the other tests look for, so either one
  // would be caught.
  EXPECT_FALSE(log.Has("peer state")) << "no save was tried";
}

TEST_F(PeerStoreTest, UnusableFileGivesEmptyStore) {
  // In turn: text that does not parse, a "Peers" value of the wrong type, a top level that is no
  // object, and an object without "Peers". Load has to take each one without throwing.
  const char* docs[] = {"not json", "{\"Peers\": 5}", "[]", "{}"};
  for (const char* d : docs) {
    testutil::WriteFile(path, d);
    PeerStateManager m(path);
    m.Load();
    EXPECT_TRUE(m.GetPeers().empty()) << d;
  }
}

// The identity of a file: a rewrite (atomic replace) gives a new inode.
struct FileId {
  ino_t ino = 0;
  timespec mtime{};
  // The modification time is compared too, because a file system may hand the inode number of a
  // deleted file to the next one.
  bool operator==(const FileId& o) const {
    return ino == o.ino && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

FileId IdOf(const std::string& path) {
  struct stat sb {};
  // EXPECT and not ASSERT, since ASSERT can only be used in functions that return void. If stat
  // fails, the test is marked as failed and a zero id is returned.
  EXPECT_EQ(::stat(path.c_str(), &sb), 0) << path;
  return FileId{sb.st_ino, sb.st_mtim};
}

// The records a file holds, read by a store of its own.
PeerStateMap OnDisk(const std::string& path) {
  PeerStateManager back(path);
  // Load creates a missing file, so a test that cares whether the file exists must look before it
  // calls this.
  back.Load();
  return back.GetPeersStateMap();
}

// Equal arguments give equal records, which lets a test store the same record again. Different
// arguments change the GUID, the failure count and the contact time, while TestMode is the same in
// all of them.
PeerState Sample(int n) {
  PeerState p;
  p.GUID = fmt::format("guid-{}", n);
  p.ConnectMethod = ConnectionState::Relayed;
  p.DirectCheckFailed = n;
  p.LastContact = Time::FromUnix(1700000000 + n, 5, 3600);
  p.TestMode = ConnTestState{"a.b", "direct", true, "guid-1", Time::FromUnix(100), Time::FromUnix(130), 30};
  return p;
}

// Save is called after every change, real or not, so whether the file is replaced depends on the
// records and not on the call.
TEST_F(PeerStoreTest, SaveWritesOnlyWhenARecordChanged) {
  struct Case {
    const char* name;
    std::function<void(PeerStateManager&)> change;
    bool written;
  };
  const Case cases[] = {
      {"nothing", [](PeerStateManager&) {}, false},
      {"the same record again", [](PeerStateManager& m) { m.UpdatePeerState("a.b", Sample(1)); }, false},
      {"a transaction that reads only",
       [](PeerStateManager& m) { m.Update([](PeerStateMap& peers) { return peers.size(); }); }, false},
      {"a transaction that sets the same value",
       [](PeerStateManager& m) { m.Update([](PeerStateMap& peers) { peers["a.b"].DirectCheckFailed = 1; }); },
       false},
      {"a load of the file written", [](PeerStateManager& m) { m.Load(); }, false},
      {"a changed record",
       [](PeerStateManager& m) {
         // Starts from the stored record, so ConnectStr is the only difference.
         PeerState p = Sample(1);
         p.ConnectStr = "direct 1.2.3.4";
         m.UpdatePeerState("a.b", p);
       },
       true},
      {"a new record", [](PeerStateManager& m) { m.UpdatePeerState("c.d", Sample(3)); }, true},
      {"the same instant in another zone",
       [](PeerStateManager& m) {
         PeerState p = Sample(1);
         // The instant stays the same but the offset goes from 3600 to 0. The file holds the
         // offset, so this has to count as a change.
         p.LastContact = p.LastContact.UTC();
         m.UpdatePeerState("a.b", p);
       },
       true},
      {"a transaction that changes a field",
       [](PeerStateManager& m) { m.Update([](PeerStateMap& peers) { peers["b.c"].IsAliveWGHub = true; }); },
       true},
      {"a transaction that adds a record",
       [](PeerStateManager& m) { m.Update([](PeerStateMap& peers) { peers["e.f"].NodeID = "e.f"; }); }, true},
      {"a cleared store", [](PeerStateManager& m) { m.Clear(); }, true},
  };
  for (const auto& c : cases) {
    // Each case starts without a file and with a new store, so no case depends on the one before
    // it.
    std::filesystem::remove(path);
    PeerStateManager m(path);
    m.UpdatePeerState("a.b", Sample(1));
    m.UpdatePeerState("b.c", Sample(2));
    m.Save();
    m.Flush();
    // Taken after Flush, when the first write is finished. Taken earlier, that write could pass
    // for one caused by the case.
    const FileId before = IdOf(path);

    c.change(m);
    m.Save();
    m.Flush();
    EXPECT_EQ(!(IdOf(path) == before), c.written) << c.name;
    // Checked for unwritten cases as well: skipping a write is right only if the file already
    // holds what the store holds.
    EXPECT_EQ(OnDisk(path), m.GetPeersStateMap()) << c.name;
    if (c.written) {
      const FileId rewritten = IdOf(path);
      // A written change must be remembered as written, or each later save would replace the file
      // again.
      m.Save();
      m.Flush();
      EXPECT_EQ(IdOf(path), rewritten) << c.name << ": written once only";
    }
  }
}

// The file's text as a dump of the whole document gives it.
std::string WholeDump(const PeerStateMap& peers) {
  // Builds the document in one piece from the records alone, as a reference for the text the saver
  // produces. Tests compare it byte for byte, so the indent of 2 and the final newline are part of
  // what is checked.
  Json list = Json::object();
  for (const auto& [id, p] : peers) list[id] = ToJson(p);
  Json doc = Json::object();
  doc["Peers"] = std::move(list);
  return DumpJson(doc, 2) + "\n";
}

// Change moves the store only when its function says it changed a record:
// a pass that finds every record as it was costs the next save no look at
// the records, while a real change is written as before.
TEST_F(PeerStoreTest, ChangeThatChangesNothingIsNotExamined) {
  struct Case {
    const char* name;
    std::function<bool(PeerStateMap&)> fn;
    bool changed;
  };
  const Case cases[] = {
      {"the same liveness again",
       [](PeerStateMap& peers) { return std::exchange(peers["b.c"].IsAliveWGHub, false) != false; }, false},
      {"a liveness that flips",
       [](PeerStateMap& peers) { return std::exchange(peers["b.c"].IsAliveWGHub, true) != true; }, true},
      {"a new record",
       [](PeerStateMap& peers) {
         peers["e.f"].NodeID = "e.f";
         return true;
       },
       true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path);
    PeerStateManager m(path);
    m.UpdatePeerState("a.b", Sample(1));
    m.UpdatePeerState("b.c", Sample(2));
    m.Save();
    m.Flush();
    const FileId before = IdOf(path);
    // The counter runs on from the first save, so only its growth after this point says something
    // about the case.
    const uint64_t examined = m.examined();

    EXPECT_EQ(m.Change(c.fn), c.changed) << c.name;
    m.Save();
    m.Flush();
    // A real change adds one, though the store holds two or three records by then. A pass without
    // change adds nothing.
    EXPECT_EQ(m.examined() - examined, c.changed ? 1u : 0u) << c.name;
    EXPECT_EQ(!(IdOf(path) == before), c.changed) << c.name;
    EXPECT_EQ(OnDisk(path), m.GetPeersStateMap()) << c.name;
    EXPECT_EQ(testutil::ReadFile(path), WholeDump(m.GetPeersStateMap())) << c.name;
  }
}

// A live peer's contact time moves on every pass: the file is written for
// it only once the time moved by kContactFileStep, or with another change,
// while readers of the store always see the exact time.
TEST_F(PeerStoreTest, ContactTimeAloneIsWrittenInSteps) {
  PeerStateManager m(path);
  PeerState rec = Sample(1);
  // The base for every step below, and the contact time the file holds after the first save.
  const Time t0 = rec.LastContact;
  m.UpdatePeerState("a.b", rec);
  m.Save();
  m.Flush();
  struct Step {
    const char* name;
    Duration contact_after_t0;
    bool other_change;
    bool written;
  };
  // The distance is measured from the time last written, not from the last one seen. The second
  // step is 290 s past t0 and still waits, the third is a full step past t0 and is written, and
  // the fourth is only 30 s past that. The last goes back from kContactFileStep + 35 s to 10 s
  // after t0 and is written.
  const Step steps[] = {
      {"30 s later", std::chrono::seconds(30), false, false},
      {"a pass later still", std::chrono::seconds(290), false, false},
      {"a step after the written time", kContactFileStep, false, true},
      {"30 s after that", kContactFileStep + std::chrono::seconds(30), false, false},
      {"with another change", kContactFileStep + std::chrono::seconds(35), true, true},
      {"an earlier time", std::chrono::seconds(10), false, true},
  };
  for (const auto& st : steps) {
    const FileId before = IdOf(path);
    rec.LastContact = t0.Add(st.contact_after_t0);
    // rec lives across the steps, so the raised count stays and the step after it differs in the
    // contact time alone.
    if (st.other_change) ++rec.DirectCheckFailed;
    m.UpdatePeerState("a.b", rec);
    m.Save();
    m.Flush();
    EXPECT_EQ(!(IdOf(path) == before), st.written) << st.name;
    EXPECT_EQ(m.GetPeerState("a.b").first.LastContact, rec.LastContact) << st.name << ": the store keeps the exact time";
    // Looked at only after a write, because between writes the file rightly holds an older time
    // than the store.
    if (st.written) EXPECT_EQ(OnDisk(path).at("a.b").LastContact, rec.LastContact) << st.name;
  }
}

TEST_F(PeerStoreTest, FileTextIsTheWholeDocumentsDumpAfterEachChange) {
  PeerStateManager m(path);
  PeerState plain;
  // A fraction of a second and a negative offset, five hours behind UTC, to cover time forms that
  // Sample does not produce.
  plain.LastContact = Time::FromUnix(1700000000, 120000000, -18000);
  // The steps run in order on one store, so each starts from the file and records the one before
  // left behind.
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"empty", [] {}},
      {"one record", [&] { m.UpdatePeerState("b.c", Sample(2)); }},
      {"keys that need escapes",
       [&] {
         // The quote and the backslash have to be escaped in the key.
         m.UpdatePeerState("a\"q\\.x", plain);
         // A valid two-byte UTF-8 character, while the next key holds the byte 0xff, which never
         // occurs in UTF-8. The saver must treat both as the full dump does.
         m.UpdatePeerState("\xc3\xbcml.aut", Sample(4));
         m.UpdatePeerState("bad\xff.utf", plain);
       }},
      {"one record changed", [&] { m.Update([](PeerStateMap& peers) { peers["b.c"].TestMode.reset(); }); }},
      {"a record with text to escape",
       [&] {
         PeerState p = Sample(5);
         // A newline, quotes and a control byte, each of which JSON allows in a string only in
         // escaped form.
         p.ConnectStr = "line\nbreak \"quoted\" \x01";
         m.UpdatePeerState("c.d", p);
       }},
      {"one record removed", [&] { m.Update([](PeerStateMap& peers) { peers.erase("b.c"); }); }},
      {"cleared", [&] { m.Clear(); }},
  };
  for (const auto& [name, step] : steps) {
    step();
    // In the first step nothing was changed, yet no file exists, so the save must still write the
    // empty document.
    m.Save();
    m.Flush();
    EXPECT_EQ(testutil::ReadFile(path), WholeDump(m.GetPeersStateMap())) << name;
  }
}

TEST_F(PeerStoreTest, FileRemovedOrReplacedIsWrittenAgain) {
  PeerStateManager m(path);
  m.UpdatePeerState("a.b", Sample(1));
  m.Save();
  m.Flush();
  const std::string text = testutil::ReadFile(path);

  // No record changes here, so the save can notice the loss only by looking at the file itself.
  std::filesystem::remove(path);
  m.Save();
  m.Flush();
  EXPECT_EQ(testutil::ReadFile(path), text);

  // Another writer's file, even one of the same size, is replaced.
  std::string other = text;
  // The replacement has the same length, which keeps the file size equal and leaves size useless
  // as a sign of change.
  other.replace(other.find("guid-1"), 6, "guid-9");
  testutil::WriteFile(path + ".other", other);
  // The rename puts a file with another inode in place, unlike a write into the existing file.
  std::filesystem::rename(path + ".other", path);
  m.Save();
  m.Flush();
  EXPECT_EQ(testutil::ReadFile(path), text);
}

// A file edited in place by someone else, to the same size and with its
// modification time put back, still counts as changed: the records that did
// not change are not copied from it, the whole file is written anew.
TEST_F(PeerStoreTest, FileEditedInPlaceIsNotCopiedFrom) {
  PeerStateManager m(path);
  m.UpdatePeerState("a.b", Sample(1));
  m.UpdatePeerState("c.d", Sample(3));
  m.Save();
  m.Flush();
  std::string text = testutil::ReadFile(path);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // "a.b" sorts first, so the first match lies in its record, the one that is not changed later.
  const size_t at = text.find("guid-1");
  ASSERT_NE(at, std::string::npos);
  {
    // Opening for reading and writing keeps the contents and the inode, while opening for output
    // alone would empty the file.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.write("guid-9", 6);
  }
  const timespec times[2] = {before.st_atim, before.st_mtim};
  // Comes after the stream's scope has ended, since its closing write would move the modification
  // time again. utimensat cannot put the change time back, so that one still shows the edit.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

  // Changes the other record, so a save that took over the old text of "a.b" would carry "guid-9"
  // into the new file.
  m.UpdatePeerState("c.d", Sample(4));
  m.Save();
  m.Flush();
  EXPECT_EQ(testutil::ReadFile(path), WholeDump(m.GetPeersStateMap()));
  EXPECT_EQ(OnDisk(path).at("a.b").GUID, "guid-1");
}

// What the saver keeps between saves of a thousand records is less than the
// file it wrote: the records' text is not held a second time in memory.
// Saves after a change of a few records still write the whole document.
TEST_F(PeerStoreTest, SaverKeepsNoCopyOfTheFileText) {
  PeerStateManager m(path);
  // The number is padded to four digits, so the sorted order of the keys is also their numeric
  // order.
  for (int i = 0; i < 1000; ++i) m.UpdatePeerState(fmt::format("n{:04}.net", i), Sample(i));
  // Measured with all the records already in the store, so the growth up to the second reading
  // comes from saving and not from the records.
  const size_t before = testutil::HeapInUse();
  m.Save();
  m.Flush();
  const size_t held = testutil::HeapInUse() - before;
  const size_t file = testutil::ReadFile(path).size();
  EXPECT_LT(held, file) << "the saver keeps " << held << " bytes after writing a file of " << file;
  EXPECT_EQ(testutil::ReadFile(path), WholeDump(m.GetPeersStateMap()));

  for (int step = 0; step < 3; ++step) {
    // Touches n0010, n0410 and n0810 in turn, so the changed record lies in a different part of
    // the file each time.
    m.Update([&](PeerStateMap& peers) { peers[fmt::format("n{:04}.net", 10 + step * 400)].DirectCheckFailed += 7; });
    // "n0000.new" sorts right after "n0000.net", so the new record goes in among the old ones and
    // not at the end.
    m.UpdatePeerState(fmt::format("n{:04}.new", step), Sample(step));
    m.Save();
    m.Flush();
    EXPECT_EQ(testutil::ReadFile(path), WholeDump(m.GetPeersStateMap())) << "step " << step;
  }
}

TEST_F(PeerStoreTest, FailedWriteIsRetriedAtTheNextSave) {
  testing::LogCapture log;
  PeerStateManager m(path);
  m.UpdatePeerState("a.b", Sample(1));
  m.Save();
  m.Flush();
  const std::string text = testutil::ReadFile(path);

  // A directory in the file's place makes the replace fail.
  m.UpdatePeerState("c.d", Sample(3));
  std::filesystem::remove(path);
  // A file cannot be renamed over a directory, so the new text cannot take its place.
  std::filesystem::create_directory(path);
  m.Save();
  m.Flush();
  EXPECT_TRUE(log.Has("Failed to write peer state file: "));
  EXPECT_TRUE(std::filesystem::is_directory(path));

  // Nothing changed since, and yet the next save writes everything.
  std::filesystem::remove(path);
  m.Save();
  m.Flush();
  EXPECT_EQ(OnDisk(path), m.GetPeersStateMap());
  EXPECT_EQ(OnDisk(path).size(), 2u);
  EXPECT_NE(testutil::ReadFile(path), text);
}

}  // namespace
}  // namespace palvenor::stores
