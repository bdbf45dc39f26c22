// Readers of the answers an ONVIF camera gives. Camera answers are outside
// input of any size and shape, so every reader is a forward scanner over the
// text: no recursion, no backtracking engine, and work bounded by a small
// multiple of the text's length. Namespace prefixes are ignored throughout:
// a tag "ends in" a name when the text between "<" and the first ">" after
// it ends with that name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/time.h"

namespace palvenor::camera {

// One media profile of a GetProfiles answer.
struct onvifProfile {
  std::string Token;  // entity-decoded
  std::string Name;   // entity-decoded
  int Width = 0;
  int Height = 0;

  friend bool operator==(const onvifProfile&, const onvifProfile&) = default;
};

// The predefined XML entities and numeric character references as
// characters; anything else (an unknown entity, a lone "&") stays as it is.
std::string DecodeEntities(std::string_view text);

// The UTC date and time of a GetSystemDateAndTime answer: a tag ending in
// "UTCDateTime", then a "Time" tag holding Hour, Minute and Second, its
// closing tag, then a "Date" tag holding Year, Month and Day (white space
// allowed between tags). Only a year after 2000 counts.
std::optional<Time> onvifParseUTC(std::string_view text);

// The media service address of a GetCapabilities answer: the text of the
// first tag ending in "XAddr" that directly follows (white space allowed) a
// tag ending in "Media". Entity-decoded.
std::optional<std::string> onvifMediaXAddr(std::string_view text);

// The profiles of a GetProfiles answer, in document order: a tag containing
// "Profiles" with a non-empty token="..." attribute, directly followed by a
// tag ending in "Name" with text. The picture size is the first Width and
// then Height after the first tag containing "VideoEncoderConfiguration",
// searched up to the next profile.
std::vector<onvifProfile> onvifParseProfiles(std::string_view text);

// The text of the first element named Uri (with at most one namespace
// prefix of letters, digits, "_" or "-"), entity-decoded; empty when none.
std::string onvifParseURI(std::string_view text);

// The address with its host replaced by host (keeping the address's port,
// scheme, path and query); the address unchanged when it does not parse as
// a URL or names no host.
std::string rehost(std::string_view address, std::string_view host);

// The RTSP port (554 when the address names none) and the path with its
// query of an rtsp address; nothing when the address does not parse, is not
// rtsp, or its path fails the stream-path rule.
struct StreamPortPath {
  int port = 0;
  std::string path;
};
std::optional<StreamPortPath> streamPortPath(std::string_view address);

}  // namespace palvenor::camera
