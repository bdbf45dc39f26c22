/*
 * Runs the online decision against real stores in a temporary directory, with a fake clock, a
 * captured log and a send function that keeps each alert. A test writes peer records, sets hub
 * times or moves the clock, makes a pass and then compares the record's two flags, the stored
 * alerts and the sent ones. The store's examined() count, read after Save and Flush, shows whether
 * a pass left anything for the saver. A separate test fixes the exact bytes of the webhook body.
 */
#include "intern/alerts/online.h"

#include <functional>
#include <mutex>

#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "intern/common/clock.h"
#include "intern/logging/logging.h"
#include "intern/alerts/webhooks.h"
#include "intern/testutil/testutil.h"

namespace palvenor::alerts {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

const Time kNow = Time::FromCivil(2026, 3, 4, 12, 0, 0);

// Replaces the shared clock and log sink for one test, so both are reset in the destructor. The
// home node has one peer, alpha, and one hub, which sits in Servers and so must stay out of the
// decision.
class OnlineStateTest : public ::testing::Test {
 protected:
  OnlineStateTest()
      : clock_(std::make_shared<FakeClock>(kNow)),
        states_(tmp_.path() + "/peer-state.json"),
        alerts_(tmp_.path() + "/alerts.json") {
    SetClock(clock_);
    logging::SetSink([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    });
    cfg_.NodeID = "home.grp.acct";
    cfg_.NodeName = "home";
    models::Peer p;
    p.NodeID = "alpha.grp.acct";
    p.NodeType = "Server";
    cfg_.Wireguard.Peers = std::vector<models::Peer>{p};
    models::Peer hub;
    hub.NodeID = "hub1.palvenor";
    hub.NodeType = "Server";
    cfg_.Wireguard.Servers = std::vector<models::Peer>{hub};
    deps_.states = &states_;
    deps_.alerts = &alerts_;
    // The pass calls send directly, so sent_ is complete when the pass returns.
    deps_.send = [this](const std::string& type, const stores::Alert& a) {
      std::lock_guard lock(mu_);
      sent_.emplace_back(type, a);
    };
  }
  ~OnlineStateTest() override {
    states_.Flush();
    alerts_.Flush();
    // The sink holds this and uses mu_ and lines_, so it is taken out before those members are
    // destroyed.
    logging::SetSink(nullptr);
    SetClock(nullptr);
  }

  // Declared first, hence built before the stores that take their paths from it and destroyed
  // after them.
  testutil::TempDir tmp_;
  std::shared_ptr<FakeClock> clock_;
  stores::PeerStateManager states_;
  stores::AlertStatus alerts_;
  models::Config cfg_;
  OnlineDeps deps_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::pair<std::string, stores::Alert>> sent_;
};

struct Case {
  const char* name;
  std::optional<stores::PeerState> state;  // nullopt: no record
  Duration hub_age{-1};                    // negative: no hub time
  int event;                               // 0: no transition
};

// Ages are counted back from kNow, not from the current clock, so a record means the same wherever
// the clock stands: a contact_ago of 301 s gives a contact at 11:54:59.
stores::PeerState State(bool alive, bool prev, Duration contact_ago, Duration first_ago) {
  stores::PeerState s;
  s.IsAlive = alive;
  s.IsAlivePrev = prev;
  s.LastContact = kNow.Add(-contact_ago);
  s.FirstSync = kNow.Add(-first_ago);
  return s;
}

TEST_F(OnlineStateTest, Transitions) {
  // Both sides of each limit are tried. The comparisons are strict: with a contact 300 s ago,
  // contact plus grace equals now and nothing happens, while 301 s gives event 2; the first-sync
  // limit turns in the same way between 120 s and 121 s. The hub's sight counts up to 300 s, so at
  // 301 s even a record marked alive is not online.
  std::vector<Case> cases = {
      {"no state", std::nullopt, Duration(-1), 0},
      {"alive, no hub time, not reported", State(true, false, 1s, 1h), Duration(-1), 1},
      {"alive, hub saw it 300 s ago", State(true, false, 1s, 1h), 300s, 1},
      {"alive, hub saw it 301 s ago", State(true, false, 1s, 1h), 301s, 0},
      {"alive and already reported", State(true, true, 1s, 1h), Duration(-1), 0},
      {"gone, contact exactly 300 s ago", State(false, true, 300s, 1h), Duration(-1), 0},
      {"gone, contact 301 s ago", State(false, true, 301s, 1h), Duration(-1), 2},
      {"gone by the hub, contact 301 s ago", State(true, true, 301s, 1h), 400s, 2},
      {"gone, first seen 60 s ago", State(false, true, 1h, 60s), Duration(-1), 0},
      {"gone, first seen exactly 120 s ago", State(false, true, 1h, 120s), Duration(-1), 0},
      {"gone, never contacted, first seen 121 s ago", State(false, true, 0s, 121s), Duration(-1), 2},
      {"gone but never reported", State(false, false, 1h, 1h), Duration(-1), 0},
  };
  // The row that was never reported gets the zero time too: however old the contact, a peer whose
  // IsAlivePrev is false raises no disconnect.
  cases.back().state->LastContact = Time();
  cases[10].state->LastContact = Time();  // the zero time: long ago
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    states_.Clear();
    alerts_.Clear();
    sent_.clear();
    cfg_.Wireguard.Peers->at(0).ConnectedHub = c.hub_age.count() < 0 ? Time() : kNow.Add(-c.hub_age);
    if (c.state) states_.UpdatePeerState("alpha.grp.acct", *c.state);
    CalcPeersOnlineState(cfg_, deps_);
    auto [after, found] = states_.GetPeerState("alpha.grp.acct");
    EXPECT_EQ(found, c.state.has_value());
    EXPECT_EQ(alerts_.Copy().size(), c.event ? 1u : 0u);
    ASSERT_EQ(sent_.size(), c.event ? 1u : 0u);
    if (c.event == 1) {
      EXPECT_TRUE(after.IsAlive);
      EXPECT_TRUE(after.IsAlivePrev);
    } else if (c.event == 2) {
      EXPECT_FALSE(after.IsAlive);
      EXPECT_FALSE(after.IsAlivePrev);
    } else if (c.state) {
      // Without a transition the record stays as it was; NodeID is set in the expectation because
      // the store fills it from the key.
      EXPECT_EQ(after, [&] {
        auto s = *c.state;
        s.NodeID = "alpha.grp.acct";
        return s;
      }());
    }
    if (c.event) {
      EXPECT_EQ(sent_[0].first, "Server");
      EXPECT_EQ(sent_[0].second, alerts_.Copy()[0]);
      EXPECT_EQ(sent_[0].second.Event, c.event);
    }
  }
  // The hub server was never looked at, although it has a record.
  states_.Clear();
  // This record would raise a connect if the pass took it up, so a flag still false shows that
  // Servers are not walked.
  states_.UpdatePeerState("hub1.palvenor", State(true, false, 1s, 1h));
  CalcPeersOnlineState(cfg_, deps_);
  EXPECT_FALSE(states_.GetPeerState("hub1.palvenor").first.IsAlivePrev);
}

// Many peers, one record each, looked at once per pass: only a transition
// counts as a change of the store, and a node id listed twice is decided
// once, by its first record.
TEST_F(OnlineStateTest, OnePassOverManyPeers) {
  // A copy, since push_back below may move the vector's elements and leave a reference dangling.
  const models::Peer first = cfg_.Wireguard.Peers->at(0);
  for (int i = 0; i < 50; ++i) {
    models::Peer p = first;
    p.NodeID = fmt::format("p{}.grp.acct", i);
    cfg_.Wireguard.Peers->push_back(p);
    states_.UpdatePeerState(p.NodeID, State(true, true, 1s, 1h));  // online and reported: no change
  }
  // The second alpha sits at index 51 and sorts next to index 0, which comes first and is the one
  // decided.
  cfg_.Wireguard.Peers->push_back(cfg_.Wireguard.Peers->at(0));  // alpha listed twice
  states_.UpdatePeerState("alpha.grp.acct", State(true, false, 1s, 1h));
  CalcPeersOnlineState(cfg_, deps_);
  EXPECT_EQ(sent_.size(), 1u) << "alpha went online once";
  EXPECT_TRUE(states_.GetPeerState("alpha.grp.acct").first.IsAlivePrev);
  states_.Flush();
  // The baseline is read once the first pass's save is done. The second pass finds alpha already
  // reported, so the Save after it must have no record to look at.
  const uint64_t examined = states_.examined();
  CalcPeersOnlineState(cfg_, deps_);
  states_.Save();
  states_.Flush();
  EXPECT_EQ(sent_.size(), 1u);
  EXPECT_EQ(states_.examined(), examined) << "a pass without a transition leaves the store as it was";
}

// Pass after pass over many peers that stay as they are, while one peer's
// inputs change between passes: each pass raises exactly the transition of
// that peer, at once, and a pass after it changes nothing again.
TEST_F(OnlineStateTest, EachPassRaisesTheTransitionOfTheChangedPeerOnly) {
  const models::Peer first = cfg_.Wireguard.Peers->at(0);
  for (int i = 0; i < 40; ++i) {
    models::Peer p = first;
    p.NodeID = fmt::format("p{}.grp.acct", i);
    p.ConnectedHub = kNow;
    cfg_.Wireguard.Peers->push_back(p);
    states_.UpdatePeerState(p.NodeID, State(true, true, 1s, 1h));
  }
  // alpha: alive and reported.
  states_.UpdatePeerState("alpha.grp.acct", State(true, true, 1s, 1h));
  // The reference stays valid because the list no longer grows from here on.
  auto& alpha = cfg_.Wireguard.Peers->at(0);
  // Gives the peers other than alpha a fresh hub time and contact, so that moving the clock cannot
  // take them offline.
  auto keep_others_seen = [&] {
    for (auto& p : *cfg_.Wireguard.Peers) {
      if (&p != &alpha) p.ConnectedHub = Now();
    }
    states_.Update([&](stores::PeerStateMap& peers) {
      for (auto& [id, st] : peers) {
        if (id != "alpha.grp.acct") st.LastContact = Now();
      }
    });
  };

  struct Step {
    const char* name;
    std::function<void()> change;
    int event;  // alpha's transition on this pass; 0: none
  };
  // The steps build on one another. After 200 s alpha's hub time is still within 300 s; after 400
  // s it is not, and the last contact, 401 s ago, is past the grace too, so alpha goes. A new hub
  // time alone does not bring it back, as IsAlive is still false; setting IsAlive does.
  const std::vector<Step> steps = {
      {"unchanged", [] {}, 0},
      {"the hub's last sight ages, within its window",
       [&] {
         alpha.ConnectedHub = kNow;
         clock_->Advance(200s);
         keep_others_seen();
       },
       0},
      {"past the grace",
       [&] {
         clock_->Advance(200s);
         keep_others_seen();
       },
       stores::kAlertDisconnected},
      {"still gone", [&] { keep_others_seen(); }, 0},
      {"seen again, record not yet alive", [&] { alpha.ConnectedHub = Now(); }, 0},
      {"alive again",
       [&] {
         states_.Update([](stores::PeerStateMap& peers) {
           peers["alpha.grp.acct"].IsAlive = true;
           peers["alpha.grp.acct"].LastContact = Now();
         });
       },
       stores::kAlertConnected},
      {"unchanged after", [] {}, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    sent_.clear();
    // The step's own writes are saved (and looked at) before the pass.
    states_.Save();
    states_.Flush();
    const uint64_t examined = states_.examined();
    CalcPeersOnlineState(cfg_, deps_);
    states_.Save();
    states_.Flush();
    if (step.event == 0) {
      EXPECT_TRUE(sent_.empty());
      // Nothing changed for the saver to look at.
      EXPECT_EQ(states_.examined(), examined);
      continue;
    }
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].second.RemoteID, "alpha.grp.acct");
    EXPECT_EQ(sent_[0].second.Event, step.event);
    EXPECT_EQ(sent_[0].second.Created, Now());
    const auto after = states_.GetPeerState("alpha.grp.acct").first;
    EXPECT_EQ(after.IsAlive, step.event == stores::kAlertConnected);
    EXPECT_EQ(after.IsAlivePrev, step.event == stores::kAlertConnected);
  }
}

TEST_F(OnlineStateTest, AlertsAndLogLines) {
  states_.UpdatePeerState("alpha.grp.acct", State(true, false, 1s, 1h));
  CalcPeerOnlineState("alpha.grp.acct", cfg_, deps_);
  clock_->Advance(10min);
  // Ten minutes on, the contact is 601 s old and the first sync 70 minutes, both past their
  // limits, so clearing IsAlive is enough for a disconnect.
  states_.Update([](stores::PeerStateMap& peers) { peers["alpha.grp.acct"].IsAlive = false; });
  CalcPeerOnlineState("alpha.grp.acct", cfg_, deps_);
  auto list = alerts_.Copy();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Event, 1);
  EXPECT_EQ(list[0].Short, "alpha connected");
  EXPECT_EQ(list[0].Message, "home connected to alpha");
  EXPECT_EQ(list[0].SourceID, "home.grp.acct");
  EXPECT_EQ(list[0].SourceName, "home");
  EXPECT_EQ(list[0].RemoteID, "alpha.grp.acct");
  EXPECT_EQ(list[0].RemoteName, "alpha");
  EXPECT_EQ(list[0].Created, kNow);
  EXPECT_EQ(list[0].CreatedAgo, "");
  EXPECT_EQ(list[0].ID.size(), 36u);
  EXPECT_EQ(list[1].Event, 2);
  EXPECT_EQ(list[1].Short, "alpha disconnected");
  EXPECT_EQ(list[1].Message, "home lost contact with alpha");
  EXPECT_EQ(list[1].Created, kNow.Add(10min));
  EXPECT_NE(list[0].ID, list[1].ID);
  std::lock_guard lock(mu_);
  EXPECT_THAT(lines_, Contains(HasSubstr("[I] conn - peerstate - alpha.grp.acct went online")));
  EXPECT_THAT(lines_, Contains(HasSubstr("[I] conn - peerstate - alpha.grp.acct went offline")));
  // The flags reached the store's file on its next save.
  states_.Flush();
  EXPECT_THAT(testutil::ReadFile(states_.path()), HasSubstr("\"IsAlivePrev\": false"));
}

// A node id from the central service with a line break in it stays on its
// log line.
TEST_F(OnlineStateTest, NodeIDWithLineBreakIsEscapedInTheLog) {
  const std::string id = "alpha.grp.acct\n2026-03-04 12:00:00 [I] conn - forged";
  (*cfg_.Wireguard.Peers)[0].NodeID = id;
  states_.UpdatePeerState(id, State(true, false, 1s, 1h));
  CalcPeerOnlineState(id, cfg_, deps_);
  std::lock_guard lock(mu_);
  EXPECT_THAT(lines_, Contains(HasSubstr("peerstate - alpha.grp.acct\\n2026-03-04 12:00:00 [I] conn - forged went online")));
  for (const auto& l : lines_) {
    // The sink gets each line with its closing newline; the first newline found must therefore be
    // the last character.
    EXPECT_EQ(l.find('\n'), l.size() - 1) << "one line per entry: " << l;
  }
}

TEST(AlertBodyTest, ByteExact) {
  stores::Alert a;
  a.ID = "0b5b7a3e-6c1d-4b1e-9f3a-2d8c4e5f6a7b";
  a.Event = 2;
  a.Short = "alpha disconnected";
  a.Message = "home lost contact with alpha";
  a.SourceID = "home.grp.acct";
  a.SourceName = "home";
  a.RemoteID = "alpha.grp.acct";
  a.RemoteName = "alpha";
  // The 45000000 ns are written as .045 and the offset of 3600 s as +01:00.
  a.Created = Time::FromCivil(2026, 1, 5, 9, 3, 7, 45000000, 3600);
  // Field order, the indent of one space and the lack of a final newline are all part of what is
  // compared.
  EXPECT_EQ(AlertBody(a),
            "{\n"
            " \"_id\": \"0b5b7a3e-6c1d-4b1e-9f3a-2d8c4e5f6a7b\",\n"
            " \"Event\": 2,\n"
            " \"Short\": \"alpha disconnected\",\n"
            " \"Message\": \"home lost contact with alpha\",\n"
            " \"SourceID\": \"home.grp.acct\",\n"
            " \"SourceName\": \"home\",\n"
            " \"RemoteID\": \"alpha.grp.acct\",\n"
            " \"RemoteName\": \"alpha\",\n"
            " \"Created\": \"2026-01-05T09:03:07.045+01:00\",\n"
            " \"CreatedAgo\": \"\"\n"
            "}");
}

}  // namespace
}  // namespace palvenor::alerts
