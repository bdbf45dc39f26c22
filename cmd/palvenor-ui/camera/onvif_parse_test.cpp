/*
 * Checks the answer readers and URL helpers on handwritten input, with no camera or network
 * involved. Each test calls the functions directly and shares no state with the others; DateAnswer
 * builds the clock answers, and the URL tests run over tables of cases. The last test feeds large
 * malformed texts to the four answer readers and expects them to find nothing.
 */
#include "cmd/palvenor-ui/camera/onvif_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace palvenor::camera {
namespace {

// Puts prefixes, line breaks and spaces around the tags, so each use also covers the skipping of
// white space. Time stands before Date because the reader accepts them in that order alone, and
// the numbers carry no leading zeros.
std::string DateAnswer(int year, int month, int day, int hour, int minute, int second) {
  return "<?xml version=\"1.0\"?><env:Envelope><env:Body><tds:GetSystemDateAndTimeResponse>"
         "<tds:SystemDateAndTime><tt:DateTimeType>NTP</tt:DateTimeType>"
         "<tt:UTCDateTime>\n  <tt:Time><tt:Hour>" +
         std::to_string(hour) + "</tt:Hour><tt:Minute>" + std::to_string(minute) + "</tt:Minute><tt:Second>" +
         std::to_string(second) + "</tt:Second></tt:Time>\n  <tt:Date><tt:Year>" + std::to_string(year) +
         "</tt:Year><tt:Month>" + std::to_string(month) + "</tt:Month><tt:Day>" + std::to_string(day) +
         "</tt:Day></tt:Date></tt:UTCDateTime></tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>"
         "</env:Body></env:Envelope>";
}

TEST(OnvifParse, UTCDateTime) {
  auto t = onvifParseUTC(DateAnswer(2025, 3, 4, 5, 6, 7));
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, Time::FromCivil(2025, 3, 4, 5, 6, 7));
  // 2000 is the last year refused, as the reader asks for a year greater than 2000. For such a
  // camera the probe keeps a skew of zero.
  EXPECT_FALSE(onvifParseUTC(DateAnswer(2000, 1, 1, 0, 0, 0)));
  EXPECT_FALSE(onvifParseUTC(DateAnswer(1970, 1, 1, 0, 0, 0)));
  // Fails at the number step, since "x" gives no digit to read.
  EXPECT_FALSE(onvifParseUTC("<UTCDateTime><Time><Hour>x</Hour></Time></UTCDateTime>"));
  EXPECT_FALSE(onvifParseUTC(""));
  // Without prefixes, and a first broken block followed by a good one.
  auto plain = onvifParseUTC(
      "<UTCDateTime><Time></Time></UTCDateTime>"
      "<UTCDateTime><Time><Hour>1</Hour><Minute>2</Minute><Second>3</Second></Time>"
      "<Date><Year>2030</Year><Month>12</Month><Day>31</Day></Date></UTCDateTime>");
  // The first block breaks off where Hour is expected, and a failed attempt lets the scan go on to
  // the next tag instead of ending it.
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, Time::FromCivil(2030, 12, 31, 1, 2, 3));
}

TEST(OnvifParse, MediaXAddr) {
  // The device's own XAddr comes first but follows a tag ending in "Device", so it is passed over.
  EXPECT_EQ(onvifMediaXAddr("<tt:Device><tt:XAddr>http://10.0.0.5/onvif/device_service</tt:XAddr></tt:Device>"
                            "<tt:Media>\n <tt:XAddr>http://10.0.0.5:8000/onvif/media?a=1&amp;b=2</tt:XAddr>"),
            "http://10.0.0.5:8000/onvif/media?a=1&b=2");
  // XAddr must be the very next tag after Media, so one element in between is enough to lose it.
  // The two cases below fail on the text: one is empty, the other has no "<" to end it.
  EXPECT_FALSE(onvifMediaXAddr("<tt:Media><tt:Other/><tt:XAddr>http://x/</tt:XAddr>"));
  EXPECT_FALSE(onvifMediaXAddr("<tt:Media><tt:XAddr></tt:XAddr>"));
  EXPECT_FALSE(onvifMediaXAddr("<tt:Media><tt:XAddr>http://x/"));
}

TEST(OnvifParse, ProfilesWithSizesInTheirOwnRange) {
  std::string answer =
      "<trt:GetProfilesResponse>"
      "<trt:Profiles fixed=\"true\" token=\"Profile&lt;1\">\n<tt:Name>main &amp; high</tt:Name>"
      "<tt:VideoEncoderConfiguration token=\"v1\"><tt:Name>v</tt:Name><tt:Encoding>H264</tt:Encoding>"
      "<tt:Resolution><tt:Width>1920</tt:Width>\n<tt:Height>1080</tt:Height></tt:Resolution>"
      "</tt:VideoEncoderConfiguration></trt:Profiles>"
      "<trt:Profiles token=\"second\"><tt:Name>no encoder</tt:Name></trt:Profiles>"
      "<trt:Profiles token=\"\"><tt:Name>empty token</tt:Name></trt:Profiles>"
      "<trt:Profiles token=\"late\"><tt:Other/><tt:Name>name not first</tt:Name></trt:Profiles>"
      "<trt:Profiles token=\"third\"><tt:Name>sub</tt:Name>"
      "<tt:VideoEncoderConfiguration><tt:Width>640</tt:Width><tt:Height>x</tt:Height><tt:Height>360</tt:Height>"
      "</tt:VideoEncoderConfiguration></trt:Profiles></trt:GetProfilesResponse>";
  auto profiles = onvifParseProfiles(answer);
  // Five Profiles elements go in and three come out: one has an empty token, and in "late" another
  // element stands before the Name.
  ASSERT_EQ(profiles.size(), 3u);
  // The "fixed" attribute ahead of the token does not disturb the search, and the encoder's own
  // Name "v" is not taken, because the profile's name must directly follow its tag.
  EXPECT_EQ(profiles[0], (onvifProfile{"Profile<1", "main & high", 1920, 1080}));
  // The second profile's range ends where the third begins: the size that
  // follows belongs to the third.
  EXPECT_EQ(profiles[1], (onvifProfile{"second", "no encoder", 0, 0}));
  // The Height holding "x" has no digits and is passed over, so the next one supplies 360.
  EXPECT_EQ(profiles[2], (onvifProfile{"third", "sub", 640, 360}));
}

TEST(OnvifParse, StreamUri) {
  EXPECT_EQ(onvifParseURI("<trt:MediaUri><tt:Uri>rtsp://10.0.0.5/a?b=1&amp;c=2</tt:Uri></trt:MediaUri>"),
            "rtsp://10.0.0.5/a?b=1&c=2");
  EXPECT_EQ(onvifParseURI("<Uri>rtsp://h/x</Uri>"), "rtsp://h/x");
  // One prefix is skipped at most: after "a:" the reader sees "b:Uri>", which is no match. Hyphen,
  // underscore and digit are allowed in the prefix that does match.
  EXPECT_EQ(onvifParseURI("<a:b:Uri>rtsp://no/</a:b:Uri><x-y_1:Uri>rtsp://yes/</x-y_1:Uri>"), "rtsp://yes/");
  EXPECT_EQ(onvifParseURI("<tt:Uri></tt:Uri>"), "");
  // The whole name must be Uri here, unlike the readers that accept a tag by its ending.
  EXPECT_EQ(onvifParseURI("<tt:MediaUri>x</tt:MediaUri>"), "");
}

TEST(OnvifParse, Entities) {
  EXPECT_EQ(DecodeEntities("a&lt;b&gt;c&amp;d&apos;e&quot;f"), "a<b>c&d'e\"f");
  // U+1F600 lies above U+FFFF and so takes four UTF-8 bytes: F0, then 80 | 1F = 9F, 80 | 18 = 98
  // and 80 | 0 = 80.
  EXPECT_EQ(DecodeEntities("&#65;&#x42;&#x1F600;"), "AB\xF0\x9F\x98\x80");
  // References that are unknown, have no digits or lack the semicolon are copied through
  // unchanged.
  EXPECT_EQ(DecodeEntities("&unknown; & &#; &#xZZ; &#65"), "&unknown; & &#; &#xZZ; &#65");
  // Zero and surrogate code points are well-formed references but not usable characters, so each
  // becomes U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(DecodeEntities("&#0;&#xD800;"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(OnvifParse, Rehost) {
  struct Case {
    std::string address, host, want;
  } cases[] = {
      {"http://192.168.1.20:8000/onvif/media", "100.90.1.7", "http://100.90.1.7:8000/onvif/media"},
      {"http://192.168.1.20/onvif/media?x=1", "cam.lan", "http://cam.lan/onvif/media?x=1"},
      {" http://192.168.1.20:81/m ", "cam.lan", "http://cam.lan:81/m"},
      {"http://admin:pw@192.168.1.20:81/m", "cam.lan", "http://admin:pw@cam.lan:81/m"},
      {"/onvif/media", "cam.lan", "/onvif/media"},
      {"not a url", "cam.lan", "not a url"},
  };
  // Port, user part and query must survive the change of host, and no port may appear where none
  // was given. Input that does not parse as a URL comes back untouched.
  for (const auto& c : cases) EXPECT_EQ(rehost(c.address, c.host), c.want) << c.address;
}

// The "/a/../b" row relies on the parser keeping dot segments: if they were folded, the path rule
// would see "/b" and never meet the dots.
TEST(OnvifParse, StreamPortPath) {
  struct Case {
    std::string address;
    bool ok;
    int port;
    std::string path;
  } cases[] = {
      {"rtsp://10.0.0.5/Streaming/Channels/101?transportmode=unicast", true, 554,
       "/Streaming/Channels/101?transportmode=unicast"},
      {"rtsp://10.0.0.5:8554", true, 8554, "/"},
      {"RTSP://user:pw@10.0.0.5:8554/live", true, 8554, "/live"},
      {"  rtsp://10.0.0.5/live  ", true, 554, "/live"},
      {"http://10.0.0.5/live", false, 0, ""},
      {"rtsp://10.0.0.5/a/../b", false, 0, ""},
      {"rtsp://10.0.0.5/a@b", false, 0, ""},
      {"rtsp://10.0.0.5/a:b", false, 0, ""},
      {"rtsp://10.0.0.5/a b", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto got = streamPortPath(c.address);
    ASSERT_EQ(got.has_value(), c.ok) << c.address;
    // Refused rows stop here, so their port 0 and empty path are fillers that are not compared.
    if (!got) continue;
    EXPECT_EQ(got->port, c.port) << c.address;
    EXPECT_EQ(got->path, c.path) << c.address;
  }
}

// Hostile answers: a megabyte of tag openers, of unclosed attribute quotes,
// and a deeply nested document. The scanners finish and find nothing.
TEST(OnvifParse, HostileAnswersFindNothing) {
  const size_t mib = 1 << 20;
  // Without any ">" the tag walk ends on its first step, while onvifParseURI still visits each "<"
  // and does a small fixed amount of work there.
  std::string openers(mib, '<');
  std::string quotes;
  while (quotes.size() < mib) quotes += "<Profiles token=\"";
  std::string nested;
  // Each tag is one that some reader looks for, but the wrong tag follows it: Media is followed by
  // Profiles instead of XAddr, and Profiles by UTCDateTime instead of Name.
  for (int i = 0; i < 60000; ++i) nested += "<tt:UTCDateTime><tt:Media><trt:Profiles token=\"x\">";
  // Every block gets as far as the minute before failing, which makes the date reader start over
  // many thousands of times.
  std::string near_miss;
  while (near_miss.size() < mib) near_miss += "<UTCDateTime><Time><Hour>1</Hour><Minute>x";
  for (const std::string* text : {&openers, &quotes, &nested, &near_miss}) {
    EXPECT_FALSE(onvifParseUTC(*text));
    EXPECT_FALSE(onvifMediaXAddr(*text));
    EXPECT_TRUE(onvifParseProfiles(*text).empty());
    EXPECT_EQ(onvifParseURI(*text), "");
  }
}

}  // namespace
}  // namespace palvenor::camera
