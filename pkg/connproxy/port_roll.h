// The port roll: a process-wide back-off on moving the public socket to a new
// port, per peer GUID, and the rule that decides when a handshake stall
// warrants a move. Shared by every proxy of the process; survives restarts.
#pragma once

#include <string_view>

#include "intern/common/time.h"

namespace palvenor::connproxy {

// A registered entry's handshake stall: initiations seen since the last other
// inbound WireGuard message, and when the first of them was seen (the zero
// time when there is no stall).
struct HandshakeStallInfo {
  int inits = 0;
  Time since;
};

// The signalling channel to the hub as the owner knows it.
struct SignallingLink {
  bool connected = false;
  Time since;  // when it connected; the zero time when unknown
};

// True when the stall has at least 3 initiations, both times are known, the
// signalling channel is up and 90 s have passed since the later of the stall
// start and the connect.
bool ShouldRePort(const HandshakeStallInfo& stall, const SignallingLink& link);

struct PortRollDecision {
  bool allowed = true;
  Duration elapsed{0};
  Duration required{0};
};

// The GUID's peer is healthy again: count 0, no last roll.
void ResetPortRollBackoff(std::string_view guid);
// Forgets the GUID.
void DisarmPortRoll(std::string_view guid);
// Whether a re-port for the GUID may happen now: the required wait is 10 min
// doubled per roll since the peer was healthy, at most 1 h.
PortRollDecision PortRollAllowed(std::string_view guid);
// Records a re-port now; returns the rolls since the peer was healthy.
int RecordPortRoll(std::string_view guid);
// Forgets every GUID.
void ClearPortRollState();

}  // namespace palvenor::connproxy
