/*
 * Checks IsExternalLink, which decides what may be handed to the desktop, with a table of accepted
 * and refused addresses.
 */
#include "cmd/palvenor-ui/window/web_window.h"

#include <gtest/gtest.h>

namespace palvenor::window {
namespace {

TEST(WebWindowTest, OnlyWebAndMailLinksLeaveForTheDesktop) {
  struct Case {
    std::string uri;
    bool external;
  };
  // The upper-case row needs the lower-casing; "http:" is refused because the prefix includes both
  // slashes.
  const Case cases[] = {
      {"https://example.com/", true},  {"http://example.com/", true},   {"HTTPS://EXAMPLE.COM", true},
      {"mailto:a@example.com", true},  {"palvenor://app/x", false},     {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},  {"data:text/html,x", false},     {"ftp://example.com/", false},
      {"smb://host/share", false},     {"http:", false},                {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsExternalLink(c.uri), c.external) << c.uri;
}

}  // namespace
}  // namespace palvenor::window
