/*
 * Checks parse_endpoint against two tables, one of URLs that must parse with the value expected in
 * each field of the result, and one of URLs that must yield nothing. Each row also gives the
 * UrlFamily asked for, because a scheme accepted for one family is refused for the other. The rows
 * do not depend on each other, and the URL is streamed into the checks so that a failure names its
 * row.
 */
#include <gtest/gtest.h>

#include "url.h"

namespace parlaneo::net::detail {
namespace {

TEST(ParseEndpointTest, AcceptedUrls) {
  struct Case {
    std::string url;
    UrlFamily family;
    bool tls;
    std::string host;
    bool host_is_ip;
    unsigned port;
    std::string host_field;
    std::string target;
    std::string pool_key;
  };
  const Case cases[] = {
      {"http://Example.COM/api/v1/x?y=1#frag", UrlFamily::http, false, "example.com", false, 80,
       "Example.COM", "/api/v1/x?y=1", "http://example.com:80"},
      {"https://example.com", UrlFamily::http, true, "example.com", false, 443, "example.com", "/",
       "https://example.com:443"},
      {"HTTPS://example.com:8443//api", UrlFamily::http, true, "example.com", false, 8443,
       "example.com:8443", "//api", "https://example.com:8443"},
      {"http://127.0.0.1:8080/a%20b", UrlFamily::http, false, "127.0.0.1", true, 8080,
       "127.0.0.1:8080", "/a%20b", "http://127.0.0.1:8080"},
      {"http://[::1]:81/", UrlFamily::http, false, "::1", true, 81, "[::1]:81", "/",
       "http://::1:81"},
      {"http://h:/x", UrlFamily::http, false, "h", false, 80, "h", "/x", "http://h:80"},
      // Characters no URI may hold are sent percent-encoded.
      {"http://h/a b?q=\xC3\xA9", UrlFamily::http, false, "h", false, 80, "h", "/a%20b?q=%C3%A9",
       "http://h:80"},
      {"ws://127.0.0.1:9000/ws?token=a&b+c=d", UrlFamily::ws, false, "127.0.0.1", true, 9000,
       "127.0.0.1:9000", "/ws?token=a&b+c=d", "ws://127.0.0.1:9000"},
      {"wss://example.com/ws?token=t", UrlFamily::ws, true, "example.com", false, 443,
       "example.com", "/ws?token=t", "wss://example.com:443"},
  };
  for (const auto& c : cases) {
    auto ep = parse_endpoint(c.url, c.family);
    // Fatal because the checks below dereference ep; a row that fails here also ends the test
    // before the later rows.
    ASSERT_TRUE(ep) << c.url;
    EXPECT_EQ(ep->tls, c.tls) << c.url;
    EXPECT_EQ(ep->host, c.host) << c.url;
    EXPECT_EQ(ep->host_is_ip, c.host_is_ip) << c.url;
    EXPECT_EQ(ep->port, c.port) << c.url;
    EXPECT_EQ(ep->host_field, c.host_field) << c.url;
    EXPECT_EQ(ep->target, c.target) << c.url;
    EXPECT_EQ(ep->pool_key, c.pool_key) << c.url;
  }
}

TEST(ParseEndpointTest, RejectedUrls) {
  struct Case {
    std::string url;
    UrlFamily family;
  };
  // The scheme must fit the family even in upper case, a host is required, and a port must be a
  // number from 1 to 65535, so 99999, 0 and 8a are refused.
  const Case cases[] = {
      {"", UrlFamily::http},
      {"/api/v1/auth/login", UrlFamily::http},
      {"example.com/api", UrlFamily::http},
      {"ftp://example.com/", UrlFamily::http},
      {"ws://example.com/", UrlFamily::http},
      {"http://example.com/ws", UrlFamily::ws},
      {"HTTPS://example.com/ws?token=t", UrlFamily::ws},
      {"http://", UrlFamily::http},
      {"http:///path", UrlFamily::http},
      {"http://h:99999/", UrlFamily::http},
      {"http://h:0/", UrlFamily::http},
      {"http://h:8a/", UrlFamily::http},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse_endpoint(c.url, c.family)) << c.url;
  }
}

}  // namespace
}  // namespace parlaneo::net::detail
