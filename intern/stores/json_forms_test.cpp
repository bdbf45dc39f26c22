// The stored and carried JSON forms of the store records, byte for byte:
// key order, and which keys are left out when empty.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "intern/stores/alerts.h"
#include "intern/stores/conn_test_records.h"
#include "intern/stores/vdevices.h"

namespace palvenor::stores {
namespace {

// One minute apart, to agree with the Duration of 60 in the test-mode record below. Fixed instants
// keep the expected text the same on every run.
const Time kT1 = Time::FromCivil(2026, 3, 1, 12, 0, 0);
const Time kT2 = Time::FromCivil(2026, 3, 1, 12, 1, 0);

// One form to check: name labels a failure, got is the value ToJson built, and want is the exact
// compact text it must dump to.
struct Case {
  std::string name;
  Json got;
  std::string want;
};

// Compares dumped text rather than parsed values, so that key order and left-out keys count.
TEST(JsonFormsTest, RecordsWriteTheirKeysInOrderAndLeaveOutEmptyOptionalOnes) {
  Alert alert{.Event = kAlertConnected,
              .Short = "up",
              .Message = "bravo is online",
              .SourceID = "a.acme",
              .SourceName = "alpha",
              .RemoteID = "b.acme",
              .RemoteName = "bravo",
              .Created = kT1};
  // Copied so that the two alert cases differ in ID and CreatedAgo alone: an empty ID drops the
  // _id key, a set one puts it first, while CreatedAgo is written even when empty.
  Alert with_id = alert;
  with_id.ID = "3f0c";
  with_id.CreatedAgo = "1m";
  // CreatedAt is not set, yet its key must still appear, as 0001-01-01T00:00:00Z; the keys of the
  // other unset fields, Enabled among them, must be absent.
  VirtualDevice bare{.SecureIP = "10.77.0.50", .Name = "cam", .TargetIP = "192.168.1.50"};
  VirtualDevice full{.SecureIP = "10.77.0.51",
                     .Name = "nas",
                     .Description = "files",
                     .TargetIP = "192.168.1.51",
                     .MAC = "00:11:22:33:44:55",
                     .Vendor = "Acme",
                     .Ports = "80,443",
                     .DefaultPort = "443",
                     .DefaultService = "https",
                     .Enabled = true,
                     .CreatedAt = kT2};
  ConnTestState state{.NodeID = "b.acme",
                      .TestType = "direct",
                      .IsActive = true,
                      .RequestedBy = "9ee7",
                      .StartTime = kT1,
                      .ExpiresAt = kT2,
                      .Duration = 60};
  ConnTestResponse accepted{.GUID = "5e1f", .Status = "accepted", .Message = "Test mode enabled for 60 seconds"};
  // Keeps the accepted answer's GUID and Message, so the last case shows that Error is added after
  // Message and does not replace it.
  ConnTestResponse failed = accepted;
  failed.Status = "error";
  failed.Error = "unknown peer";

  const Case cases[] = {
      {"alert without id", ToJson(alert),
       R"({"Event":1,"Short":"up","Message":"bravo is online","SourceID":"a.acme","SourceName":"alpha",)"
       R"("RemoteID":"b.acme","RemoteName":"bravo","Created":"2026-03-01T12:00:00Z","CreatedAgo":""})"},
      {"alert with id", ToJson(with_id),
       R"({"_id":"3f0c","Event":1,"Short":"up","Message":"bravo is online","SourceID":"a.acme",)"
       R"("SourceName":"alpha","RemoteID":"b.acme","RemoteName":"bravo","Created":"2026-03-01T12:00:00Z",)"
       R"("CreatedAgo":"1m"})"},
      {"device with the required fields only", ToJson(bare),
       R"({"SecureIP":"10.77.0.50","Name":"cam","TargetIP":"192.168.1.50","CreatedAt":"0001-01-01T00:00:00Z"})"},
      {"device with every field", ToJson(full),
       R"({"SecureIP":"10.77.0.51","Name":"nas","Description":"files","TargetIP":"192.168.1.51",)"
       R"("MAC":"00:11:22:33:44:55","Vendor":"Acme","Ports":"80,443","DefaultPort":"443",)"
       R"("DefaultService":"https","Enabled":true,"CreatedAt":"2026-03-01T12:01:00Z"})"},
      {"test mode", ToJson(state),
       R"({"NodeID":"b.acme","TestType":"direct","IsActive":true,"RequestedBy":"9ee7",)"
       R"("StartTime":"2026-03-01T12:00:00Z","ExpiresAt":"2026-03-01T12:01:00Z","Duration":60})"},
      {"test answer without error", ToJson(accepted),
       R"({"GUID":"5e1f","Status":"accepted","Message":"Test mode enabled for 60 seconds"})"},
      {"test answer with error", ToJson(failed),
       R"({"GUID":"5e1f","Status":"error","Message":"Test mode enabled for 60 seconds","Error":"unknown peer"})"},
  };
  // dump() without arguments writes no blanks or line breaks between tokens, as in the raw strings
  // above. EXPECT_EQ lets the loop go on after a mismatch, so one run reports every differing
  // form.
  for (const auto& c : cases) EXPECT_EQ(c.got.dump(), c.want) << c.name;
}

}  // namespace
}  // namespace palvenor::stores
