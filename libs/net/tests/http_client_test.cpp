/*
 * Exercises HttpClient against small servers in the same process, from sending a request and
 * following redirects to streaming bodies, time-outs, TLS and use from several threads. A typical
 * test gives TestServer a coroutine that plays the server's part on a connection, then runs the
 * client's part as a second coroutine on the same io_context. What the server saw comes back in
 * echoed response fields or captured variables. The number of accepted connections is the usual
 * evidence for whether a connection was reused, retried or dropped, so it is checked after the
 * client's part has ended.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <future>
#include <thread>

#include "parlaneo/net/http.h"
#include "test_support.h"

namespace parlaneo::net {
namespace {

using namespace std::chrono_literals;
using namespace test;
using asio::awaitable;

// Answers every request on the connection with its method, target and body,
// and echoes a few request fields back as response fields.
awaitable<void> echo(ServerConn& conn) {
  // The loop serves one kept-alive connection and ends when read_request yields nothing.
  while (auto request = co_await conn.read_request()) {
    auto response = make_response(200, std::string(request->method_string()) + " " +
                                           std::string(request->target()) + "\n" + request->body());
    for (auto name : {"Content-Type", "Authorization", "Host"}) {
      // A field is echoed only if the request had it, so a test can tell a field that was not sent
      // from one sent with an empty value.
      if (auto it = request->find(name); it != request->end()) {
        response.set(std::string("X-Got-") + name, it->value());
      }
    }
    // Follows the client's wish: a request that asks to close gets an answer that says so, and the
    // loop ends after it.
    if (!request->keep_alive()) response.keep_alive(false);
    co_await conn.write(std::move(response));
    if (!request->keep_alive()) break;
  }
}

ClientOptions short_timeouts() {
  ClientOptions options;
  options.connect_timeout = 300ms;
  options.idle_timeout = 300ms;
  return options;
}

// Sends five method and body combinations, each once with an owned body and once with a view of
// it. The ten requests run one after another and must fit on a single connection, which also shows
// that each answer was read to its end.
TEST(HttpClientTest, SendsMethodTargetHeadersAndBody) {
  struct Case {
    Method method;
    std::string path;
    std::optional<std::string> body;
    std::string content_type;
  };
  // The PUT body is built with an explicit length of six, because it starts with a zero byte that
  // would otherwise end the string at once. The cases without a body have no content type either,
  // so the server must not see that field.
  const Case cases[] = {
      {Method::get, "/api/v1/devices?direction=received", std::nullopt, ""},
      {Method::post, "/api/v1/auth/login", R"({"a":1})", "application/json"},
      {Method::put, "/api/v1/files/7/data?offset=0", std::string("\0\x01\xFF raw", 6),
       "application/octet-stream"},
      {Method::patch, "/api/v1/files/7", R"({"name":"b"})", "application/json"},
      {Method::delete_, "/api/v1/shares/3", std::nullopt, ""},
  };
  asio::io_context io;
  TestServer server(io.get_executor(), echo);
  HttpClient client(io.get_executor());
  // The lambda is called in place, and the coroutine reaches its captures through the closure
  // object. That temporary lives until the end of the full expression, so it is still there while
  // run drives the coroutine.
  run(io, [&]() -> awaitable<void> {
    for (const auto& c : cases) for (const bool view : {false, true}) {
      SCOPED_TRACE(view ? "body as a view" : "body as a string");
      Request request{c.method, server.url(c.path)};
      request.headers.add("Authorization", "Bearer tok");
      if (!c.content_type.empty()) request.headers.add("Content-Type", c.content_type);
      if (view) {
        // The view refers to the string inside cases and owns nothing, so the table must outlive
        // the request.
        if (c.body) request.body_view = std::span<const char>(*c.body);
      } else {
        request.body = c.body;
      }
      auto response = co_await client.request(request);
      CO_ASSERT_TRUE(response) << describe(response.error());
      EXPECT_EQ(response->status, 200u);
      EXPECT_EQ(response->body,
                std::string(method_name(c.method)) + " " + c.path + "\n" + c.body.value_or(""));
      // The lookups here use other letter cases than the server's X-Got- names, so they also check
      // that header names are compared without regard to case.
      EXPECT_EQ(response->headers.get("x-got-authorization"), "Bearer tok");
      EXPECT_EQ(response->headers.get("X-GOT-HOST"), "127.0.0.1:" + std::to_string(server.port()));
      if (c.content_type.empty()) {
        EXPECT_FALSE(response->headers.get("X-Got-Content-Type"));
      } else {
        EXPECT_EQ(response->headers.get("X-Got-Content-Type"), c.content_type);
      }
    }
  }());
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClientTest, CopiesShareOneKeptAliveConnection) {
  asio::io_context io;
  TestServer server(io.get_executor(), echo);
  HttpClient client(io.get_executor());
  // The copy is made before the first request, so the connection it reuses can only come from a
  // pool that both objects share, not from one copied along with its contents.
  HttpClient copy = client;
  run(io, [&]() -> awaitable<void> {
    auto first = co_await client.request({Method::get, server.url("/one")});
    CO_ASSERT_TRUE(first);
    auto second = co_await copy.request({Method::get, server.url("/two")});
    CO_ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "GET /two\n");
  }());
  EXPECT_EQ(server.connections(), 1);
}

// The first answer does not announce the close, so the client may keep the connection and finds it
// dead on the second request. That request must then go out again on a new connection, even though
// it is a POST.
TEST(HttpClientTest, ReusedConnectionClosedByServerIsRetriedOnce) {
  asio::io_context io;
  int requests = 0;
  std::vector<std::string> bodies;
  // Answers one request per connection as if it would keep the connection,
  // then closes it.
  TestServer server(io.get_executor(), [&](ServerConn& conn) -> awaitable<void> {
    if (auto request = co_await conn.read_request()) {
      ++requests;
      bodies.push_back(request->body());
      co_await conn.write(make_response(200, "ok"));
    }
    // Closes without a "Connection: close" field in the answer, which is what makes the kept
    // connection stale.
    conn.close();
  });
  HttpClient client(io.get_executor());
  run(io, [&]() -> awaitable<void> {
    auto first = co_await client.request({Method::post, server.url("/a"), {}, "first"});
    CO_ASSERT_TRUE(first);
    auto second = co_await client.request({Method::post, server.url("/a"), {}, "second"});
    CO_ASSERT_TRUE(second) << describe(second.error());
    EXPECT_EQ(second->body, "ok");
  }());
  EXPECT_EQ(server.connections(), 2);
  // Two requests on two connections, with the bodies "first" and "second", show that the retry
  // delivered the second body whole and exactly once.
  EXPECT_EQ(requests, 2);
  EXPECT_EQ(bodies, (std::vector<std::string>{"first", "second"}));
}

// The counterpart of the retry test: here the connection is new and the server has read the
// request before closing. Sending it again could carry out a POST twice, so the client must report
// the failure, and the count of one connection proves that it made no second attempt.
TEST(HttpClientTest, FailureOnFreshConnectionIsNotRetried) {
  asio::io_context io;
  TestServer server(io.get_executor(), [&](ServerConn& conn) -> awaitable<void> {
    co_await conn.read_request();
    conn.close();
  });
  HttpClient client(io.get_executor());
  run(io, [&]() -> awaitable<void> {
    const std::string url = server.url("/api/v1/auth/refresh");
    auto response = co_await client.request({Method::post, url, {}, "{}"});
    CO_ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, ErrorKind::request);
    EXPECT_EQ(describe(response.error()), "error sending request for url (" + url + ")");
  }());
  EXPECT_EQ(server.connections(), 1);
}

// Answers "/to/<status>/<location>" with that redirect and echoes every
// other request.
awaitable<void> redirector(ServerConn& conn) {
  while (auto request = co_await conn.read_request()) {
    const std::string target(request->target());
    if (!target.starts_with("/to/")) {
      auto response = make_response(200, std::string(request->method_string()) + " " + target +
                                             "\n" + request->body());
      for (auto name : {"Authorization", "Cookie", "Content-Type"}) {
        if (auto it = request->find(name); it != request->end()) {
          response.set(std::string("X-Got-") + name, it->value());
        }
      }
      co_await conn.write(std::move(response));
      continue;
    }
    // The status starts at index 4, after "/to/". In "/to/302//to/307//echo" the slash is found at
    // 7, giving status 302 and the location "/to/307//echo", which on the next request leads to
    // "/echo".
    const auto slash = target.find('/', 4);
    // For "/to/302" no slash is found. The length passed to substr is then huge and is clamped to
    // the end of the string, so the status is still read as 302, and no Location is set.
    auto response = make_response(std::stoul(target.substr(4, slash - 4)), "moved");
    if (slash != std::string::npos) response.set("Location", target.substr(slash + 1));
    co_await conn.write(std::move(response));
  }
}

// Every request carries a body and credentials, even the GET ones, so the echoed answer shows what
// each status code and each change of origin leaves of them.
TEST(HttpClientTest, RedirectsAreFollowedAsHttpClientsDo) {
  asio::io_context io;
  int requests = 0;
  TestServer server(io.get_executor(), [&](ServerConn& conn) -> awaitable<void> {
    // The handler runs once per connection and loops over its requests inside redirector, so this
    // counts connections.
    ++requests;
    co_await redirector(conn);
  });
  const std::string same = "http://127.0.0.1:" + std::to_string(server.port());
  // The same server under another host name. To the client this is a different origin, although
  // the port is the same, which is enough to make it drop the credentials.
  const std::string other = "http://localhost:" + std::to_string(server.port());
  struct Case {
    const char* name;
    Method method;
    std::string path;
    std::string body;  // of the final answer
    bool credentials_kept = true;
  };
  // In the chain, 302 has already removed the body, so the 307 that follows has none to keep. In
  // the last case the path "/to/307///localhost:..." yields a location starting with "//", which
  // takes its scheme from the redirected request; 307 keeps the GET's body while the credentials
  // go.
  const Case cases[] = {
      {"301 keeps GET, without body", Method::get, "/to/301//echo", "GET /echo\n"},
      {"302 turns POST into GET without body", Method::post, "/to/302//echo", "GET /echo\n"},
      {"303 turns PUT into GET", Method::put, "/to/303//echo", "GET /echo\n"},
      {"307 keeps method and body", Method::post, "/to/307//echo", "POST /echo\npayload"},
      {"308 keeps method and body", Method::put, "/to/308//echo", "PUT /echo\npayload"},
      {"location without scheme and host", Method::get, "/to/302//echo?q=1", "GET /echo?q=1\n"},
      {"chain of redirects", Method::get, "/to/302//to/307//echo", "GET /echo\n"},
      {"redirect without location is the answer", Method::get, "/to/302", "moved"},
      {"other origin drops credentials", Method::get, "/to/302/" + other + "/echo", "GET /echo\n",
       false},
      {"other origin without scheme", Method::get,
       "/to/307///localhost:" + std::to_string(server.port()) + "/echo", "GET /echo\npayload",
       false},
  };
  HttpClient client(io.get_executor());
  const std::string payload = "payload";
  for (const auto& c : cases) for (const bool view : {false, true}) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(view ? "body as a view" : "body as a string");
    run(io, [&]() -> awaitable<void> {
      Request request(c.method, same + c.path);
      request.headers.add("Authorization", "Bearer secret");
      request.headers.add("Cookie", "c=1");
      request.headers.add("Content-Type", "text/plain");
      if (view) {
        // The view points at payload, which is declared outside the loop and so outlives the
        // request and any resending of the body after a redirect.
        request.body_view = std::span<const char>(payload);
      } else {
        request.body = payload;
      }
      auto response = co_await client.request(std::move(request));
      CO_ASSERT_TRUE(response) << describe(response.error()) << ": " << response.error().cause;
      EXPECT_EQ(response->body, c.body);
      // A redirect without a location is returned as it is, with status 302 and no X-Got- fields,
      // so there is nothing to check about credentials.
      if (response->status == 200) {
        EXPECT_EQ(response->headers.get("X-Got-Authorization").has_value(), c.credentials_kept);
        EXPECT_EQ(response->headers.get("X-Got-Cookie").has_value(), c.credentials_kept);
      }
    }());
    // The io_context is stopped after it has run out of work, and it would return at once from the
    // next run without this call.
    io.restart();
  }
  EXPECT_GT(requests, 0);
}

// Two servers share the io_context. The plain one redirects to itself without end; the TLS one
// redirects to the plain one, which the client must refuse to follow.
TEST(HttpClientTest, RedirectLoopsAndDowngradesAreRedirectErrors) {
  asio::io_context io;
  int requests = 0;
  TestServer plain(io.get_executor(), [&](ServerConn& conn) -> awaitable<void> {
    while (auto request = co_await conn.read_request()) {
      ++requests;
      auto response = make_response(302, "moved");
      response.set("Location", "/again");
      co_await conn.write(std::move(response));
    }
  });
  // The certificate names the address that the client dials, and its authority is trusted below,
  // so the TLS connection succeeds and the redirect is the only reason left for failing.
  TestPki pki = make_pki("IP:127.0.0.1");
  TestServer secure(
      io.get_executor(),
      [&](ServerConn& conn) -> awaitable<void> {
        while (auto request = co_await conn.read_request()) {
          auto response = make_response(302, "moved");
          response.set("Location", plain.url("/plain"));
          co_await conn.write(std::move(response));
        }
      },
      server_tls(pki));
  ClientOptions options;
  options.extra_ca_pem = pki.ca_pem;
  HttpClient client(io.get_executor(), options);
  run(io, [&]() -> awaitable<void> {
    const std::string looping = plain.url("/start");
    auto loop = co_await client.request({Method::get, looping});
    CO_ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().kind, ErrorKind::redirect);
    // The error names the URL whose answer was the redirect too many, "/again", and not the
    // "/start" that the caller asked for.
    EXPECT_EQ(describe(loop.error()),
              "error following redirect for url (" + plain.url("/again") + ")");
    EXPECT_EQ(requests, 11) << "the first request and ten redirects";

    // The counter belongs to the plain server, so after this reset it shows whether the redirect
    // from https reached it.
    requests = 0;
    const std::string https = secure.url("/secure", "https");
    auto downgrade = co_await client.request({Method::get, https});
    CO_ASSERT_FALSE(downgrade);
    EXPECT_EQ(downgrade.error().kind, ErrorKind::redirect);
    EXPECT_EQ(describe(downgrade.error()), "error following redirect for url (" + https + ")");
    EXPECT_EQ(requests, 0) << "nothing is sent over plain http";
  }());
}

TEST(HttpClientTest, ConnectionRefusedGivesSendingErrorWithUrl) {
  asio::io_context io;
  HttpClient client(io.get_executor());
  const std::string url =
      "http://127.0.0.1:" + std::to_string(closed_port()) + "/api/v1/auth/qr/wait?qr_id=abc";
  run(io, [&]() -> awaitable<void> {
    auto response = co_await client.request({Method::get, url});
    CO_ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, ErrorKind::request);
    EXPECT_EQ(describe(response.error()), "error sending request for url (" + url + ")");
    // The cause is only required not to be empty, as its wording comes from the system and differs
    // between platforms.
    EXPECT_FALSE(response.error().cause.empty());
  }());
}

TEST(HttpClientTest, UnbuildableRequestsFailWithoutSending) {
  asio::io_context io;
  TestServer server(io.get_executor(), echo);
  HttpClient client(io.get_executor());
  // The URLs fail for different reasons: no scheme, empty text, a scheme that is not HTTP, no
  // host, and a port above 65535.
  std::vector<Request> requests = {
      {Method::post, "/api/v1/auth/login"},  // empty base URL followed by a path
      {Method::get, ""},
      {Method::get, "ftp://127.0.0.1/x"},
      {Method::get, "http://"},
      {Method::get, "http://127.0.0.1:99999/"},
  };
  // These two requests use the server's valid URL, so only the header can be at fault. A line
  // break in the value would start a field of its own, and a space is not allowed in a field name.
  Request bad_value{Method::get, server.url("/x")};
  bad_value.headers.add("X-Injected", "a\r\nEvil: 1");
  requests.push_back(bad_value);
  Request bad_name{Method::get, server.url("/x")};
  bad_name.headers.add("Bad Name", "v");
  requests.push_back(bad_name);
  run(io, [&]() -> awaitable<void> {
    for (const auto& request : requests) {
      auto response = co_await client.request(request);
      CO_ASSERT_FALSE(response) << request.url;
      EXPECT_EQ(response.error().kind, ErrorKind::builder) << request.url;
      EXPECT_EQ(describe(response.error()), "builder error") << request.url;
    }
  }());
  // No connection at all shows that the checks come before connecting, not merely before sending.
  EXPECT_EQ(server.connections(), 0);
}

// Sends the head and the first part of the body, waits until the client has
// seen that part, then sends the rest.
awaitable<void> two_part_body(ServerConn& conn, bool chunked, Event& client_saw_first_part) {
  auto request = co_await conn.read_request();
  if (!request) co_return;
  if (chunked) {
    // Chunk sizes are hexadecimal: 5 for "first", later 7 for "-second", and the chunk of size 0
    // ends the body.
    co_await conn.write_raw(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nfirst\r\n");
    co_await client_saw_first_part.wait();
    co_await conn.write_raw("7\r\n-second\r\n0\r\n\r\n");
  } else {
    // The length of 12 covers both parts, 5 bytes of "first" and 7 of "-second", so the client
    // knows that more is to come.
    co_await conn.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nfirst");
    // The rest is held back until the client reports the first part. A client that gathered the
    // whole body first would never report it, and both sides would wait until the client's idle
    // limit.
    co_await client_saw_first_part.wait();
    co_await conn.write_raw("-second");
  }
  // The connection stays usable for a second request.
  while (auto next = co_await conn.read_request()) {
    co_await conn.write(make_response(200, "again"));
  }
}

TEST(HttpClientTest, StreamsBodyPiecesAsTheyArrive) {
  for (bool chunked : {true, false}) {
    SCOPED_TRACE(chunked ? "chunked" : "content-length");
    asio::io_context io;
    // Declared before the server, whose handler refers to it, so that it is destroyed after the
    // server.
    Event saw_first(io.get_executor());
    TestServer server(io.get_executor(), [&](ServerConn& conn) {
      return two_part_body(conn, chunked, saw_first);
    });
    ClientOptions options;
    options.idle_timeout = 5s;  // a client that waited for the whole body would fail here
    HttpClient client(io.get_executor(), options);
    run(io, [&]() -> awaitable<void> {
      auto response = co_await client.request_stream({Method::get, server.url("/download")});
      CO_ASSERT_TRUE(response) << describe(response.error());
      EXPECT_EQ(response->status(), 200u);
      std::string body;
      for (;;) {
        auto piece = co_await response->next_chunk();
        CO_ASSERT_TRUE(piece) << describe(piece.error());
        // A result without a piece marks the end of the body, which is different from a failed
        // result. Pieces themselves are never empty, as the next check requires.
        if (!*piece) break;
        EXPECT_FALSE((*piece)->empty());
        body += **piece;
        // Compares what has been gathered so far, not the single piece, so the event is also set
        // if "first" arrives in several pieces.
        if (body == "first") saw_first.set();
      }
      EXPECT_TRUE(saw_first.is_set());
      EXPECT_EQ(body, "first-second");
      // Asking again after the end must give the end once more, not an error or the bytes of a
      // later answer.
      auto again = co_await response->next_chunk();
      CO_ASSERT_TRUE(again);
      EXPECT_FALSE(*again);

      // Reading the body to its end frees the connection, so this request must go over the same
      // one, as the count below confirms.
      auto second = co_await client.request({Method::get, server.url("/next")});
      CO_ASSERT_TRUE(second);
      EXPECT_EQ(second->body, "again");
    }());
    EXPECT_EQ(server.connections(), 1);
  }
}

TEST(HttpClientTest, LargeBodyArrivesInBoundedPieces) {
  std::string content(1 << 20, '\0');
  // The added i / 251 keeps the bytes from simply repeating every 256 positions, so a piece that
  // is lost, doubled or out of place shows up in the comparison.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  asio::io_context io;
  TestServer server(io.get_executor(), [&](ServerConn& conn) -> awaitable<void> {
    while (auto request = co_await conn.read_request()) {
      co_await conn.write(make_response(200, content));
    }
  });
  ClientOptions options;
  options.limits.chunk_bytes = 16 * 1024;
  HttpClient client(io.get_executor(), options);
  run(io, [&]() -> awaitable<void> {
    auto response = co_await client.request_stream({Method::get, server.url("/big")});
    CO_ASSERT_TRUE(response);
    EXPECT_EQ(response->headers().get("content-length"), std::to_string(content.size()));
    std::string body;
    int pieces = 0;
    for (;;) {
      auto piece = co_await response->next_chunk();
      CO_ASSERT_TRUE(piece);
      if (!*piece) break;
      EXPECT_LE((*piece)->size(), options.limits.chunk_bytes);
      body += **piece;
      ++pieces;
    }
    EXPECT_EQ(body, content);
    // 1 MiB in pieces of at most 16 KiB takes at least 1048576 / 16384 = 64 of them. There may be
    // more, since a piece can be shorter than the limit.
    EXPECT_GE(pieces, 64);
  }());
}

// Bodies read straight into the caller's buffer, whatever their size, coding and
// the buffer's size: whole, in pieces no larger than the buffer, none empty
// before the end (read: every piece but the last fills the buffer); the
// connection is kept for the next request.
TEST(HttpClientTest, BodyIsReadIntoTheCallersBuffer) {
  // The sizes lie just below, at and above the buffer sizes of 16 bytes, 64 KiB and 1 MiB, where a
  // mistake of one byte would show. Size 0 checks a body that ends before it has begun.
  const std::size_t sizes[] = {0, 1, 15, 16, 17, 4096, 65536, 65537, (1 << 20) + 1};
  const std::size_t buffers[] = {1, 16, 64 * 1024, 1 << 20};
  std::string content((1 << 20) + 1, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  asio::io_context io;
  TestServer server(io.get_executor(), [&](ServerConn& conn) -> awaitable<void> {
    while (auto request = co_await conn.read_request()) {
      const std::string target(request->target());
      const bool chunked = target.starts_with("/chunked/");
      // The target holds the coding and the size: "/chunked/4096" gives a chunked body with the
      // first 4096 bytes of content.
      const std::size_t size = std::stoul(target.substr(target.rfind('/') + 1));
      const std::string body = content.substr(0, size);
      if (!chunked) {
        co_await conn.write(make_response(200, body));
        continue;
      }
      std::string raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
      // Pieces of at most 5000 bytes, so that a body spans several chunks.
      for (std::size_t at = 0; at < size; at += 5000) {
        // For 65537 bytes this makes 13 chunks of 5000 and a last one of 537, written as "219" in
        // hexadecimal. The loop does not run for size 0, where the closing chunk alone forms the
        // body.
        const std::size_t n = std::min<std::size_t>(5000, size - at);
        char head[32];
        std::snprintf(head, sizeof head, "%zx\r\n", n);
        raw += head + body.substr(at, n) + "\r\n";
      }
      raw += "0\r\n\r\n";
      co_await conn.write_raw(raw);
    }
  });
  HttpClient client(io.get_executor());
  run(io, [&]() -> awaitable<void> {
    for (const bool whole : {false, true})
    for (const char* coding : {"length", "chunked"}) {
      for (const std::size_t size : sizes) {
        // Of all the combinations only the largest body with the one-byte buffer is left out; with
        // the 16-byte buffer that body comes to 1048577 / 16 = 65536 and still runs.
        for (const std::size_t room : buffers) {
          // A body of 1 MiB a byte at a time is a million trips through the
          // connection's strand and tells no more than one of 64 KiB + 1
          // (past the connection's piece) does; on a busy machine it alone
          // took minutes.
          if (size / room > 65537) continue;
          SCOPED_TRACE(std::string(whole ? "read " : "read_some ") + coding + " body of " +
                       std::to_string(size) + " bytes into " + std::to_string(room));
          auto response = co_await client.request_stream(
              {Method::get, server.url("/" + std::string(coding) + "/" + std::to_string(size))});
          CO_ASSERT_TRUE(response) << describe(response.error());
          std::vector<char> buffer(room);
          std::string body;
          std::vector<std::size_t> pieces;
          for (;;) {
            auto got = whole ? co_await response->read(buffer) : co_await response->read_some(buffer);
            CO_ASSERT_TRUE(got) << describe(got.error());
            // Zero bytes mean the end of the body, so a read that returned zero earlier would cut
            // the body short and fail the size check below.
            if (*got == 0) break;
            EXPECT_LE(*got, room);
            pieces.push_back(*got);
            body.append(buffer.data(), *got);
          }
          EXPECT_EQ(body.size(), size);
          // Compared as a plain condition, so that a mismatch does not print up to a megabyte of
          // binary text.
          EXPECT_TRUE(body == content.substr(0, size));
          if (whole) {
            // Writing i + 1 on the left keeps the unsigned arithmetic from wrapping when there are
            // no pieces. A body of 17 bytes read into 16 gives pieces of 16 and 1, and only the
            // first must fill the buffer.
            for (std::size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_EQ(pieces[i], room);
          }
          auto after = whole ? co_await response->read(buffer) : co_await response->read_some(buffer);
          CO_ASSERT_TRUE(after);
          EXPECT_EQ(*after, 0u);
        }
      }
    }
  }());
  // Every body, whatever its coding, must be consumed exactly to its end for the next request to
  // find the connection usable; a single leftover byte would spoil the next answer.
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClientTest, BodiesWithoutLengthOrWithoutContent) {
  asio::io_context io;
  TestServer server(io.get_executor(), [&](ServerConn& conn) -> awaitable<void> {
    while (auto request = co_await conn.read_request()) {
      std::string target(request->target());
      if (target == "/until-close") {
        // With neither a length nor chunks, the end of the connection is the end of the body, so
        // the client must take the close as success here.
        co_await conn.write_raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it");
        conn.close();
        co_return;
      }
      if (target == "/no-content") {
        co_await conn.write_raw("HTTP/1.1 204 No Content\r\n\r\n");
      } else if (target == "/interim") {
        // The 100 is an interim answer that the client has to skip; the 201 sent in the same write
        // is the real one.
        co_await conn.write_raw(
            "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\nmade");
      } else {  // HEAD: the length of a body that is not sent
        co_await conn.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
      }
    }
  });
  HttpClient client(io.get_executor());
  run(io, [&]() -> awaitable<void> {
    struct Case {
      Method method;
      std::string path;
      unsigned status;
      std::string body;
    };
    // The case that ends with the connection closed has to stay last, since the count of one
    // connection below relies on the earlier ones reusing it.
    const Case cases[] = {
        {Method::get, "/no-content", 204, ""},
        {Method::head, "/head", 200, ""},
        {Method::post, "/interim", 201, "made"},
        {Method::get, "/until-close", 200, "all of it"},
    };
    for (const auto& c : cases) {
      auto response = co_await client.request({c.method, server.url(c.path)});
      CO_ASSERT_TRUE(response) << c.path << ": " << describe(response.error());
      EXPECT_EQ(response->status, c.status) << c.path;
      EXPECT_EQ(response->body, c.body) << c.path;
    }
  }());
  // Everything before the closing answer went over the first connection.
  EXPECT_EQ(server.connections(), 1);
}

// One body stops after 10 of 100 announced bytes, the other has a whole chunk of 4 bytes followed
// by "ZZ", which is no chunk size. In both the head is valid, so the request itself succeeds and
// the error appears only while reading the body.
TEST(HttpClientTest, BrokenBodyIsBodyError) {
  asio::io_context io;
  TestServer server(io.get_executor(), [&](ServerConn& conn) -> awaitable<void> {
    while (auto request = co_await conn.read_request()) {
      if (request->target() == "/chunked") {
        co_await conn.write_raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\nZZ");
      } else {
        co_await conn.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
      }
      conn.close();
      // The server serves one request per connection, so each of the three requests for a path
      // needs a new one.
      co_return;
    }
  });
  HttpClient client(io.get_executor());
  run(io, [&]() -> awaitable<void> {
    for (std::string path : {"/length", "/chunked"}) {
      auto response = co_await client.request_stream({Method::get, server.url(path)});
      CO_ASSERT_TRUE(response) << path;
      std::string body;
      std::optional<TransportError> error;
      for (;;) {
        auto piece = co_await response->next_chunk();
        if (!piece) {
          error = piece.error();
          break;
        }
        if (!*piece) break;
        body += **piece;
      }
      CO_ASSERT_TRUE(error) << path;
      EXPECT_EQ(error->kind, ErrorKind::body);
      EXPECT_EQ(describe(*error), "request or response body error");
      // How much of the body is handed out before the error is left open, so any leading part of
      // the ten digits is accepted, including none.
      EXPECT_TRUE(std::string("0123456789").starts_with(body) || body == "abcd") << body;

      // When the whole body is asked for, the same break fails the request, and the part that did
      // arrive is not returned.
      auto whole = co_await client.request({Method::get, server.url(path)});
      CO_ASSERT_FALSE(whole);
      EXPECT_EQ(describe(whole.error()), "request or response body error");

      // read hands over what came before the failure, which the next call reports.
      auto again = co_await client.request_stream({Method::get, server.url(path)});
      CO_ASSERT_TRUE(again) << path;
      std::vector<char> buffer(1000);
      auto first = co_await again->read(buffer);
      CO_ASSERT_TRUE(first) << describe(first.error());
      EXPECT_EQ(std::string(buffer.data(), *first), path == "/length" ? "0123456789" : "abcd");
      auto failed = co_await again->read(buffer);
      CO_ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().kind, ErrorKind::body);
    }
  }());
}

// The limit is inclusive. The echoed "GET /0123456789" with its line feed is 4 + 11 + 1 = 16 bytes
// and fits, while one more character in the path makes 17 and fails, although the server answered
// with status 200.
TEST(HttpClientTest, WholeBodyOverTheLimitIsBodyError) {
  asio::io_context io;
  TestServer server(io.get_executor(), echo);
  ClientOptions options;
  options.limits.buffered_body_bytes = 16;
  HttpClient client(io.get_executor(), options);
  run(io, [&]() -> awaitable<void> {
    auto fits = co_await client.request({Method::get, server.url("/0123456789")});  // 16 bytes
    CO_ASSERT_TRUE(fits);
    EXPECT_EQ(fits->body, "GET /0123456789\n");
    auto too_long = co_await client.request({Method::get, server.url("/0123456789a")});
    CO_ASSERT_FALSE(too_long);
    EXPECT_EQ(describe(too_long.error()), "request or response body error");
  }());
}

// An error answer is read for its message only: the client stops at the cap
// and closes the connection instead of reading a body of any length.
TEST(HttpClientTest, ErrorBodyIsCutAtItsLimit) {
  asio::io_context io;
  Event closed(io.get_executor());
  TestServer server(io.get_executor(), [&](ServerConn& conn) -> awaitable<void> {
    if (!co_await conn.read_request()) co_return;
    // Announces 256 MiB but sends only 102400 bytes, which is more than the cap of 1000 and far
    // less than the announced length.
    co_await conn.write_raw("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 268435456\r\n\r\n" +
                            std::string(100 * 1024, 'e'));
    // Nothing more comes; the client must not wait for the rest.
    while (co_await conn.read_request()) {
    }
    closed.set();
  });
  ClientOptions options;
  options.limits.error_body_bytes = 1000;
  HttpClient client(io.get_executor(), options);
  run(io, [&]() -> awaitable<void> {
    auto response = co_await client.request_stream({Method::get, server.url("/x")});
    CO_ASSERT_TRUE(response);
    EXPECT_EQ(response->status(), 500u);
    auto body = co_await response->read_error_body();
    CO_ASSERT_TRUE(body);
    EXPECT_EQ(*body, std::string(1000, 'e'));
    // The response is still in scope here, so its destructor cannot be what closes the connection:
    // read_error_body itself must have done it. The server sets the event once its read finds the
    // connection closed.
    co_await closed.wait();
  }());
}

// With no room in the pool the first connection cannot be kept after its answer, so two requests,
// even one after the other, take two connections.
TEST(HttpClientTest, PoolWithoutRoomKeepsNoConnection) {
  asio::io_context io;
  TestServer server(io.get_executor(), echo);
  ClientOptions options;
  options.pool_max_idle_per_host = 0;
  HttpClient client(io.get_executor(), options);
  run(io, [&]() -> awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      auto response = co_await client.request({Method::get, server.url("/x")});
      CO_ASSERT_TRUE(response);
    }
  }());
  EXPECT_EQ(server.connections(), 2);
}

TEST(HttpClientTest, DroppedStreamClosesItsConnection) {
  asio::io_context io;
  TestServer server(io.get_executor(), echo);
  HttpClient client(io.get_executor());
  run(io, [&]() -> awaitable<void> {
    {
      // The response goes out of scope at the end of this block with its body unread. The
      // connection cannot be used again, since the remaining bytes would be taken for the start of
      // the next answer, so the second request must open another.
      auto response = co_await client.request_stream({Method::get, server.url("/unread")});
      CO_ASSERT_TRUE(response);
    }
    auto next = co_await client.request({Method::get, server.url("/next")});
    CO_ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "GET /next\n");
  }());
  EXPECT_EQ(server.connections(), 2);
}

// The same idle limit gives different errors depending on where the silence falls: before the head
// it is a sending error with the URL, within the body a body error. The cause is the same text in
// both.
TEST(HttpClientTest, SilentServerEndsInIdleTimeout) {
  asio::io_context io;
  Event never(io.get_executor());
  TestServer server(io.get_executor(), [&](ServerConn& conn) -> awaitable<void> {
    auto request = co_await conn.read_request();
    if (request && request->target() == "/stalls-in-body") {
      co_await conn.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234");
    }
    // Nothing sets this event, so the server keeps the connection open and silent, and only the
    // client's time-out can end the wait.
    co_await never.wait();
  });
  HttpClient client(io.get_executor(), short_timeouts());
  run(io, [&]() -> awaitable<void> {
    const std::string url = server.url("/no-answer");
    auto response = co_await client.request({Method::get, url});
    CO_ASSERT_FALSE(response);
    EXPECT_EQ(describe(response.error()), "error sending request for url (" + url + ")");
    EXPECT_EQ(response.error().cause, "operation timed out");

    // The server sends 5 of the announced 10 bytes. The first piece must still be delivered, and
    // the time-out belongs to the read after it.
    auto streamed = co_await client.request_stream({Method::get, server.url("/stalls-in-body")});
    CO_ASSERT_TRUE(streamed);
    auto first = co_await streamed->next_chunk();
    CO_ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, "01234");
    auto stalled = co_await streamed->next_chunk();
    CO_ASSERT_FALSE(stalled);
    EXPECT_EQ(describe(stalled.error()), "request or response body error");
    EXPECT_EQ(stalled.error().cause, "operation timed out");
  }());
}

TEST(HttpClientTest, TlsHandshakeThatNeverAnswersEndsInConnectTimeout) {
  asio::io_context io;
  Event never(io.get_executor());
  // A plain server that accepts and then says nothing: the client's TLS
  // handshake waits for an answer.
  TestServer server(io.get_executor(), [&](ServerConn&) -> awaitable<void> { co_await never.wait(); });
  ClientOptions options;
  // The two limits are far apart on purpose of the check: an end after 300 ms can only come from
  // the connect limit, which shows that it covers the TLS handshake as well as the TCP connect.
  options.connect_timeout = 300ms;
  options.idle_timeout = 60s;
  HttpClient client(io.get_executor(), options);
  run(io, [&]() -> awaitable<void> {
    const std::string url = server.url("/", "https");
    auto response = co_await client.request({Method::get, url});
    CO_ASSERT_FALSE(response);
    EXPECT_EQ(describe(response.error()), "error sending request for url (" + url + ")");
    EXPECT_EQ(response.error().cause, "operation timed out");
  }());
}

TEST(HttpClientTest, VerifiesServerCertificates) {
  struct Case {
    const char* name;
    std::string subject_alt_names;
    bool trust_test_ca;
    std::string host;
    bool accepted;
  };
  const Case cases[] = {
      {"unknown authority", "IP:127.0.0.1", false, "127.0.0.1", false},
      {"trusted authority, address", "IP:127.0.0.1", true, "127.0.0.1", true},
      {"trusted authority, other name", "DNS:other.example", true, "127.0.0.1", false},
      {"trusted authority, host name", "DNS:localhost", true, "localhost", true},
      {"trusted authority, name for another address", "IP:127.0.0.2", true, "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh authority and a server certificate with the names under test, so no
    // trust carries over from one case to the next.
    TestPki pki = make_pki(c.subject_alt_names);
    asio::io_context io;
    std::string server_name;
    TestServer server(
        io.get_executor(),
        [&](ServerConn& conn) -> awaitable<void> {
          // Taken from the connection before any request is served, and compared below only for
          // the accepted cases.
          server_name = conn.server_name;
          co_await echo(conn);
        },
        server_tls(pki));
    ClientOptions options;
    if (c.trust_test_ca) options.extra_ca_pem = pki.ca_pem;
    HttpClient client(io.get_executor(), options);
    const std::string url = "https://" + c.host + ":" + std::to_string(server.port()) + "/secure";
    run(io, [&]() -> awaitable<void> {
      auto response = co_await client.request({Method::get, url});
      if (c.accepted) {
        CO_ASSERT_TRUE(response) << describe(response.error()) << ": " << response.error().cause;
        EXPECT_EQ(response->body, "GET /secure\n");
      } else {
        CO_ASSERT_FALSE(response);
        EXPECT_EQ(describe(response.error()), "error sending request for url (" + url + ")");
        // The sending error has the same text for every reason, so the cause is searched to make
        // sure that the certificate check failed and not something else.
        EXPECT_NE(response.error().cause.find("certificate verify failed"), std::string::npos)
            << response.error().cause;
      }
    }());
    // Server name indication carries host names, never addresses.
    if (c.accepted) {
      EXPECT_EQ(server_name, c.host == "localhost" ? "localhost" : "");
    }
  }
}

// The TLS configuration is set up at the first https request, not with the client: a
// client whose extra authority cannot be read still serves plain http, and its https
// requests fail with the reason.
TEST(HttpClientTest, TlsIsSetUpAtTheFirstHttpsRequest) {
  asio::io_context io;
  TestServer server(io.get_executor(), echo);
  ClientOptions options;
  options.extra_ca_pem = "-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n";
  // An optional lets the construction stand inside the assertion while the client stays in scope
  // for the requests that follow.
  std::optional<HttpClient> client;
  ASSERT_NO_THROW(client.emplace(io.get_executor(), options));
  const std::string port = std::to_string(server.port());
  run(io, [&]() -> awaitable<void> {
    auto plain = co_await client->request({Method::get, "http://127.0.0.1:" + port + "/plain"});
    CO_ASSERT_TRUE(plain) << plain.error().cause;
    EXPECT_EQ(plain->body, "GET /plain\n");
    // This goes to the same port, where a plain server listens. The prefix of the cause shows that
    // the request failed while setting up TLS and not in a handshake with that server.
    auto secure = co_await client->request({Method::get, "https://127.0.0.1:" + port + "/s"});
    CO_ASSERT_FALSE(secure);
    EXPECT_TRUE(secure.error().cause.starts_with("TLS setup failed: ")) << secure.error().cause;
  }());
}

// The client is used from a pool of four threads, while the server runs alone on a thread with its
// own io_context. The inner block ends the client and the pool before the server is stopped.
TEST(HttpClientTest, ConcurrentRequestsFromManyThreads) {
  asio::io_context server_io;
  TestServer server(server_io.get_executor(), echo);
  std::thread server_thread([&] {
    // The guard keeps run from returning while the server has nothing to do, which is why the
    // thread is ended with stop below.
    auto guard = asio::make_work_guard(server_io);
    server_io.run();
  });
  {
    asio::thread_pool pool(4);
    HttpClient client(pool.get_executor());
    std::vector<std::future<std::string>> results;
    for (int i = 0; i < 32; ++i) {
      results.push_back(asio::co_spawn(
          pool,
          [client, url = server.url("/n/" + std::to_string(i))]() -> awaitable<std::string> {
            auto response = co_await client.request({Method::get, url});
            co_return response ? response->body : describe(response.error());
          },
          asio::use_future));
    }
    for (int i = 0; i < 32; ++i) {
      // Each future is matched with its own number, so an answer delivered to the wrong request
      // would show. get also waits, so every request has finished before the pool is destroyed.
      EXPECT_EQ(results[i].get(), "GET /n/" + std::to_string(i) + "\n");
    }
  }
  server_io.stop();
  server_thread.join();
  // One connection per request is the upper bound; the actual number depends on timing, because a
  // request that starts after another has finished may reuse its connection.
  EXPECT_LE(server.connections(), 32);
}

}  // namespace
}  // namespace parlaneo::net
