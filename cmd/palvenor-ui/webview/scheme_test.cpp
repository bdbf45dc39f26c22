/*
 * Checks the path rules, the answers' headers and the MIME types against the front end that is
 * really embedded in the test program, not a fake lookup. ServeAsset is run over a table of
 * request paths, then over the script address found in the shell itself, so the test also fails
 * when the shell and its assets no longer fit together.
 */
#include "cmd/palvenor-ui/webview/scheme.h"

#include <gtest/gtest.h>

namespace palvenor::webview {
namespace {

struct SchemeCase {
  std::string path;
  int status;
  std::string entry;  // the embedded file served, "" for 404
};

TEST(SchemeTest, ServesOnlyEmbeddedEntries) {
  // The 404 rows cover dot segments, plain and escaped in either case, a bad escape, an escaped
  // NUL and escaped backslashes. "/nope.js" passes the path check and fails in the lookup.
  const std::vector<SchemeCase> cases = {
      {"/", 200, "/index.html"},
      {"", 200, "/index.html"},
      {"/status?back=settings", 200, "/index.html"},
      {"/logs#top", 200, "/index.html"},
      {"/settings/alerts", 200, "/index.html"},
      {"/index.html", 200, "/index.html"},
      {"/../etc/passwd", 404, ""},
      {"/%2e%2e/x", 404, ""},
      {"/%2E%2e/index.html", 404, ""},
      {"/assets/../index.html", 404, ""},
      {"/./index.html", 404, ""},
      {"/..", 404, ""},
      {"/%2e", 404, ""},
      {"/nope.js", 404, ""},
      {"/%zz", 404, ""},
      {"/index.html%00", 404, ""},
      {"/a%5c..%5cindex.html", 404, ""},
  };
  const AssetLookup lookup = EmbeddedAssets();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    AssetResponse r = ServeAsset(c.path, lookup);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, *lookup(c.entry));
      EXPECT_EQ(r.content_type, "text/html");
    }
    // Every answer, 404 too, carries the policy and nosniff.
    bool csp = false, nosniff = false;
    for (const auto& [k, v] : r.headers) {
      if (k == "Content-Security-Policy" && v == kContentSecurityPolicy) csp = true;
      if (k == "X-Content-Type-Options" && v == "nosniff") nosniff = true;
    }
    EXPECT_TRUE(csp);
    EXPECT_TRUE(nosniff);
  }
}

TEST(SchemeTest, EmbeddedShellLoadsItsAssetsFromTheScheme) {
  const AssetLookup lookup = EmbeddedAssets();
  auto index = lookup("/index.html");
  ASSERT_TRUE(index.has_value());
  // The shell's script and style are embedded entries with absolute paths.
  auto pos = index->find("src=\"/assets/");
  ASSERT_NE(pos, std::string::npos) << *index;
  // Skips the 5 characters of src=" so that js starts at the slash and ends before the closing
  // quote.
  auto start = pos + 5;
  auto js = index->substr(start, index->find('"', start) - start);
  AssetResponse r = ServeAsset(js, lookup);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/javascript");
  // Status 200 alone would not prove that the body is the expected script.
  EXPECT_NE(r.body.find("__pvEmit"), std::string::npos);
  // The policy's script-src 'self' would keep an inline script from running.
  EXPECT_EQ(index->find("<script>"), std::string::npos) << "no inline script";
}

TEST(SchemeTest, ContentTypes) {
  EXPECT_EQ(ContentTypeFor("/a/b.css"), "text/css");
  EXPECT_EQ(ContentTypeFor("/x.svg"), "image/svg+xml");
  EXPECT_EQ(ContentTypeFor("/x.woff2"), "font/woff2");
  EXPECT_EQ(ContentTypeFor("/x.unknown"), "application/octet-stream");
  EXPECT_EQ(ContentTypeFor("/dir.d/file"), "application/octet-stream");
}

}  // namespace
}  // namespace palvenor::webview
