// The QUIC-like framing: a 10-byte short header in front of cloaked transport
// messages and framed probes, and 1200-byte Initials that carry identity and
// probe blocks and cloaked WireGuard handshakes.
//
// Every builder writes into a buffer the caller owns; nothing here
// allocates. InitialScratch() gives a thread its own 1200-byte buffer for
// Initials built outside a packet buffer.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "pkg/connproxy/wire.h"

namespace palvenor::connproxy {

using InitialBuffer = std::span<uint8_t, kInitialSize>;

// Writes the short header into out: byte 0 is 0x40 | r (r uniform 0..63),
// bytes 1..8 cid (8 random bytes when cid is null), byte 9 random. Header
// bits come from the fast random source.
void fillQUICHeader(std::span<uint8_t, kShortHeaderSize> out, const ConnectionID* cid);

// Writes an Initial into out: the whole buffer from the cryptographic
// source, then the long header (0xC0, version 1, 8-byte ids, no token,
// length 1174, packet number 0). A null id is left random.
void makeQUICInitial(InitialBuffer out, const ConnectionID* dcid, const ConnectionID* scid);

// An Initial with this node's identity block ("PPRB" at 100, a type-0 probe
// block at 104 holding probe_guid without "-") when probe_guid is not empty,
// and the receiver's GUID without "-" from byte 156 when peer_guid is not
// empty (cut at the end of the packet).
void makeQUICInitialWithGUID(InitialBuffer out, std::string_view probe_guid, std::string_view peer_guid,
                             const ConnectionID* dcid, const ConnectionID* scid);

// An Initial with random ids carrying a probe packet ("PPRB" at 100, the
// probe from 104). An empty probe, or one that would run past byte 1199,
// leaves the Initial without marker.
void makeQUICInitialWithProbe(InitialBuffer out, std::span<const uint8_t> probe);

// The Initial of makeQUICInitialWithGUID carrying a cloaked WireGuard message
// ("PWGD" at 600, big-endian length at 604, data from 606). Data that is
// empty or longer than 594 bytes is left out.
void makeQUICInitialWithWGData(InitialBuffer out, std::span<const uint8_t> wg_data, std::string_view probe_guid,
                               std::string_view peer_guid, const ConnectionID* dcid, const ConnectionID* scid);

// A per-thread 1200-byte buffer (static thread storage) for building an
// Initial to send. Each call on one thread returns the same buffer.
InitialBuffer InitialScratch();

// --- Reading an accepted Initial (IsAcceptedInitial) ----------------------

// The 52-byte block at 104 when bytes 100..103 are "PPRB"; empty otherwise.
std::span<const uint8_t> InitialProbeBlock(std::span<const uint8_t> d);
// The cloaked WireGuard data when bytes 600..603 are "PWGD", the length L at
// 604 is not zero and the datagram holds 606 + L bytes; empty otherwise. The
// view is mutable so that the data can be uncloaked in place.
std::span<uint8_t> InitialWGData(std::span<uint8_t> d);
// The sender's connection id (bytes 15..22), which becomes the peer's
// connection id for this node's frames.
ConnectionID InitialSourceCID(std::span<const uint8_t> d);

}  // namespace palvenor::connproxy
