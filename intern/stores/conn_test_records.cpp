/*
 * Turns the three connection-test records into JSON and back, and works out from the clock whether
 * an active test has run out. The state and the response are encoded through static field tables,
 * while the request is built key by key because two of its keys depend on their values. The
 * readers share one path: null returns early, another non-object is reported as a mismatch, and
 * otherwise the fields are read one by one into the caller's record and the reader's status is
 * returned.
 */
#include "intern/stores/conn_test_records.h"

#include "intern/common/clock.h"
#include "pkg/jsonfields/jsonfields.h"

namespace palvenor::stores {

bool ConnTestState::IsExpired() const { return Now().After(ExpiresAt); }

// One clock reading serves both the check and the subtraction, so time passing between them cannot
// make the result negative. At exactly ExpiresAt the result is zero although IsExpired is still
// false.
palvenor::Duration ConnTestState::TimeRemaining() const {
  Time now = Now();
  if (now.After(ExpiresAt)) return palvenor::Duration::zero();
  return ExpiresAt.Sub(now);
}

// The encoders' field tables; decoding stays with the readers below, whose
// error texts callers see.
static const jsonfields::Table<ConnTestState>& JsonFields(const ConnTestState*) {
  static const jsonfields::FieldDesc<ConnTestState> f[] = {
      jsonfields::Field<&ConnTestState::NodeID>("NodeID"),
      jsonfields::Field<&ConnTestState::TestType>("TestType"),
      jsonfields::Field<&ConnTestState::IsActive>("IsActive"),
      jsonfields::Field<&ConnTestState::RequestedBy>("RequestedBy"),
      jsonfields::Field<&ConnTestState::StartTime>("StartTime"),
      jsonfields::Field<&ConnTestState::ExpiresAt>("ExpiresAt"),
      jsonfields::Field<&ConnTestState::Duration>("Duration"),
  };
  static const jsonfields::Table<ConnTestState> t{"ConnTestState", f};
  return t;
}

// The unnamed pointer carries no value; its type alone selects this overload over the one for
// ConnTestState.
static const jsonfields::Table<ConnTestResponse>& JsonFields(const ConnTestResponse*) {
  static const jsonfields::FieldDesc<ConnTestResponse> f[] = {
      jsonfields::Field<&ConnTestResponse::GUID>("GUID"),
      jsonfields::Field<&ConnTestResponse::Status>("Status"),
      jsonfields::Field<&ConnTestResponse::Message>("Message"),
      jsonfields::Field<&ConnTestResponse::Error, jsonfields::Omit::Empty>("Error"),
  };
  static const jsonfields::Table<ConnTestResponse> t{"ConnTestResponse", f};
  return t;
}

Json ToJson(const ConnTestState& s) { return jsonfields::ToJson(s); }

Status FromJson(const Json& j, ConnTestState& s) {
  JsonReader r("ConnTestState");
  // Null leaves s as the caller passed it, so a reused record keeps its old values.
  if (j.is_null()) return {};
  if (!j.is_object()) {
    r.Mismatch("", j);
    return r.status();
  }
  r.Text(j, "NodeID", s.NodeID);
  r.Text(j, "TestType", s.TestType);
  r.Bool(j, "IsActive", s.IsActive);
  r.Text(j, "RequestedBy", s.RequestedBy);
  r.TimeAt(j, "StartTime", s.StartTime);
  // ExpiresAt is taken as sent and not recomputed from StartTime and Duration.
  r.TimeAt(j, "ExpiresAt", s.ExpiresAt);
  r.Int(j, "Duration", s.Duration);
  return r.status();
}

Json ToJson(const ConnTestRequest& q) {
  Json j = Json::object();
  j["NodeID"] = q.NodeID;
  j["GUID"] = q.GUID;
  j["TestType"] = q.TestType;
  j["Enable"] = q.Enable;
  if (q.Duration != 0) j["Duration"] = q.Duration;
  if (q.Params.is_object() && !q.Params.empty()) j["Params"] = q.Params;
  return j;
}

Status FromJson(const Json& j, ConnTestRequest& q) {
  JsonReader r("ConnTestRequest");
  if (j.is_null()) return {};
  if (!j.is_object()) {
    r.Mismatch("", j);
    return r.status();
  }
  r.Text(j, "NodeID", q.NodeID);
  r.Text(j, "GUID", q.GUID);
  r.Text(j, "TestType", q.TestType);
  r.Bool(j, "Enable", q.Enable);
  r.Int(j, "Duration", q.Duration);
  // An absent or null "Params" keeps what q already holds. Another non-object, such as an array,
  // is reported and also leaves q.Params alone, but the fields read above stay filled in.
  if (auto it = j.find("Params"); it != j.end() && !it->is_null()) {
    if (it->is_object()) {
      q.Params = *it;
    } else {
      r.Mismatch("Params", *it);
    }
  }
  return r.status();
}

Json ToJson(const ConnTestResponse& q) { return jsonfields::ToJson(q); }

palvenor::Status FromJson(const Json& j, ConnTestResponse& q) {
  JsonReader r("ConnTestResponse");
  if (j.is_null()) return {};
  if (!j.is_object()) {
    r.Mismatch("", j);
    return r.status();
  }
  r.Text(j, "GUID", q.GUID);
  r.Text(j, "Status", q.Status);
  r.Text(j, "Message", q.Message);
  r.Text(j, "Error", q.Error);
  return r.status();
}

}  // namespace palvenor::stores
