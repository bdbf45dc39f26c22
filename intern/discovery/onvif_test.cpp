/*
 * Checks the text side of discovery on literal strings, without opening a socket: the probe body,
 * the cutting out of addresses and the reduction of an address to its host. An element that is
 * never closed, or a text that is no absolute URL, must give an empty result.
 */
#include "intern/discovery/onvif.h"

#include <gtest/gtest.h>

namespace palvenor::discovery {
namespace {

TEST(ONVIF, ProbeAsksForVideoTransmitters) {
  std::string p = buildONVIFProbe("1234");
  EXPECT_NE(p.find("<a:MessageID>uuid:1234</a:MessageID>"), std::string::npos);
  EXPECT_NE(p.find("<d:Types>dn:NetworkVideoTransmitter</d:Types>"), std::string::npos);
  EXPECT_NE(p.find("http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe"), std::string::npos);
}

TEST(ONVIF, ExtractXAddrs) {
  // One element with two addresses; the Types element and the closing tags must add nothing.
  const char* match =
      R"(<?xml version="1.0"?><SOAP-ENV:Envelope><SOAP-ENV:Body><d:ProbeMatches><d:ProbeMatch>)"
      R"(<d:Types>dn:NetworkVideoTransmitter</d:Types>)"
      R"(<d:XAddrs>http://192.168.1.64/onvif/device_service http://[fe80::1]:8080/onvif/device_service</d:XAddrs>)"
      R"(</d:ProbeMatch></d:ProbeMatches></SOAP-ENV:Body></SOAP-ENV:Envelope>)";
  EXPECT_EQ(extractXAddrs(match), (std::vector<std::string>{"http://192.168.1.64/onvif/device_service",
                                                             "http://[fe80::1]:8080/onvif/device_service"}));
  EXPECT_EQ(extractXAddrs("<XAddrs>\n  http://10.0.0.5:80/x\n</XAddrs>"),
            std::vector<std::string>{"http://10.0.0.5:80/x"});
  // The first has '/' right after the word, the second has empty text, and in the third the word
  // follows "<a>", so the supposed prefix "a>" does not end in ':'.
  EXPECT_TRUE(extractXAddrs("<d:XAddrs/><d:XAddrs></d:XAddrs><a>XAddrs</a>").empty());
  EXPECT_TRUE(extractXAddrs("<d:XAddrs>http://10.0.0.5/").empty());  // never closed
  // Entities are not expanded: a DTD cannot make the reader fetch anything.
  const char* dtd = R"(<!DOCTYPE d [<!ENTITY e SYSTEM "http://198.51.100.7/x">]><d:XAddrs>&e;</d:XAddrs>)";
  EXPECT_EQ(extractXAddrs(dtd), std::vector<std::string>{"&e;"});
  EXPECT_EQ(urlHost("&e;"), "");
  // At most 16 addresses per answer.
  std::string many = "<XAddrs>";
  // Forty addresses in one element, so the limit has to stop the loop inside the element, not just
  // the search for further ones.
  for (int i = 0; i < 40; ++i) many += "http://10.0.0." + std::to_string(i) + "/ ";
  many += "</XAddrs>";
  EXPECT_EQ(extractXAddrs(many).size(), 16u);
}

TEST(ONVIF, URLHost) {
  // Between them the cases cover a port, user information, brackets, a missing path, a missing
  // scheme and an unclosed bracket.
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://192.168.1.64/onvif/device_service", "192.168.1.64"},
      {"http://192.168.1.64:8000/onvif", "192.168.1.64"},
      {"https://user:pw@cam.lan:443/x", "cam.lan"},
      {"http://[fe80::1]:8080/x", "fe80::1"},
      {"http://10.0.0.9", "10.0.0.9"},
      {"10.0.0.9/onvif", ""},
      {"://10.0.0.9/", ""},
      {"http://[fe80::1/x", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(urlHost(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace palvenor::discovery
