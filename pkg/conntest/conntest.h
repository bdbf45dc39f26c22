// The record that carries a two-sided connection test over the signalling
// channel, and membership in comma-separated lists (capability words, test
// kinds).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/jsonfields/jsonfields.h"

namespace palvenor::conntest {

// The payload of every connection-test message.
struct Signal {
  std::string Type;      // "request", "accept", "reject", "confirm", "success" or "abort"
  std::string TestType;  // the kind of test
  std::string GUID;      // the sender's machine identity
  int64_t ListenPort = 0;
  std::string Endpoint;  // the sender's public endpoint "host:port"
  std::string Reason;    // why a request was rejected
  std::string VDevIPs;   // comma-separated tunnel addresses of the sender's virtual devices

  friend bool operator==(const Signal&, const Signal&) = default;
};

// Keys "type", "testType", "guid" always; "listenPort", "endpoint",
// "reason", "vdevIPs" only when set.
const jsonfields::Table<Signal>& JsonFields(const Signal*);

// True when the comma-separated list holds item exactly (after trimming
// white space around each list item; case matters). An empty item is found
// in an empty list.
bool Has(std::string_view list, std::string_view item);

}  // namespace palvenor::conntest
