// The command line's method table against the daemon's served catalogue
// (agentrpc::Serves: a row of the catalogue with its handler):
// every name the command line sends is one the daemon answers, and every
// name the table marks as not served is really absent (so the mark is
// dropped, and the call made, once the daemon serves it).
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "intern/agentrpc/rpc_catalogue.h"
#include "intern/client/methods.h"

namespace palvenor {
namespace {

TEST(MethodTableTest, EveryNameSentIsServedAndEveryUnservedNameIsAbsent) {
  std::set<std::string_view> seen;
  for (const client::MethodInfo& m : client::CommandLineMethods()) {
    SCOPED_TRACE(std::string(m.name));
    EXPECT_TRUE(seen.insert(m.name).second) << "listed twice";
    ASSERT_TRUE(m.name.starts_with("Daemon."));
    const bool served = agentrpc::Serves(m.name);
    EXPECT_EQ(served, client::Served(m.id)) << (served ? "served by the daemon but marked as not served"
                                                       : "sent by the command line but served by nobody");
    EXPECT_GT(m.timeout.count(), 0);
  }
}

// A method marked as not served never reaches the socket: the caller gets
// the table's text as the method's own failure.
TEST(MethodTableTest, UnservedMethodAnswersItsTextWithoutACall) {
  struct Recorder final : rpcclient::ClientInterface {
    int calls = 0;
    rpcclient::CallResult Any() {
      ++calls;
      return {};
    }
    rpcclient::CallResult ElevateCall(const std::string&, const rpc::Map&, const std::string&) override { return Any(); }
    rpcclient::CallResult ElevateCallAgent(const std::string&, const rpc::Map&) override { return Any(); }
    rpcclient::CallResult ElevateCallAgentWithTimeout(const std::string&, const rpc::Map&, Duration) override {
      return Any();
    }
    rpcclient::CallResult ElevateCallApp(const std::string&, const rpc::Map&) override { return Any(); }
    rpcclient::CallResult ElevateCallWithTimeout(const std::string&, const rpc::Map&, const std::string&,
                                                 Duration) override {
      return Any();
    }
  } rec;
  auto r = client::Call(rec, client::Method::VDevConvert);
  EXPECT_EQ(rec.calls, 0);
  EXPECT_EQ(r.kind, rpcclient::CallErrorKind::Remote);
  EXPECT_EQ(r.text(), "this agent does not support converting virtual devices");
  EXPECT_TRUE(client::Call(rec, client::Method::Version));
  EXPECT_EQ(rec.calls, 1);
}

}  // namespace
}  // namespace palvenor
