/*
 * Pins the texts that describe gives for the listed error kinds and what redact_url leaves of a
 * URL, each with a table of cases.
 */
#include <gtest/gtest.h>

#include "parlaneo/net/error.h"

namespace parlaneo::net {
namespace {

TEST(DescribeTest, GivesTheTextOfEachKind) {
  struct Case {
    TransportError error;
    std::string text;
  };
  // The builder and body texts leave out both URL and cause. The request text keeps the query, as
  // qr_id=7 shows, while ws_connect cuts it, so token=secret does not appear.
  const Case cases[] = {
      {{ErrorKind::builder, "", "invalid URL"}, "builder error"},
      {{ErrorKind::request, "http://h:1/api/v1/auth/qr/wait?qr_id=7", "Connection refused"},
       "error sending request for url (http://h:1/api/v1/auth/qr/wait?qr_id=7)"},
      {{ErrorKind::redirect, "http://h/x", ""}, "error following redirect for url (http://h/x)"},
      {{ErrorKind::body, "", "partial message"}, "request or response body error"},
      {TransportError::decode(), "error decoding response body"},
      {{ErrorKind::ws_connect, "wss://h/ws?token=secret", "Connection refused"},
       "error connecting websocket for url (wss://h/ws): Connection refused"},
      {{ErrorKind::ws_transport, "wss://h/ws", "End of file"}, "websocket error: End of file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(c.error), c.text);
  }
}

TEST(RedactUrlTest, DropsQueryFragmentAndUserInfo) {
  struct Case {
    std::string url;
    std::string redacted;
  };
  // The cut does not depend on a valid URL: "not a url?token=1" still loses what follows the
  // question mark, and an empty string stays empty.
  const Case cases[] = {
      {"wss://example.com/ws?token=a&b=c", "wss://example.com/ws"},
      {"ws://127.0.0.1:9/ws?token=x#frag", "ws://127.0.0.1:9/ws"},
      {"https://user:pw@example.com:8443/p?q", "https://example.com:8443/p"},
      {"http://example.com#top", "http://example.com"},
      {"http://example.com/a/b", "http://example.com/a/b"},
      {"not a url?token=1", "not a url"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_url(c.url), c.redacted) << c.url;
  }
}

}  // namespace
}  // namespace parlaneo::net
