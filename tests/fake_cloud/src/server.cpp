// The HTTP side of the fake server: listener, one coroutine per connection,
// recording, failure injection and dispatch to the route table.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "fake_cloud_ws.h"
#include "impl.h"
#include "parlaneo/platform/gcc_warnings.h"
#include "record_database.h"

namespace parlaneo::fake_cloud {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Completions yield a tuple whose first element is the error code, instead of throwing, so the
// coroutines below unpack it with structured bindings and test it themselves.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// 2^32 bytes, or 4 GiB. The 64-bit operand matters: shifting a 32-bit int by 32 would be
// undefined.
constexpr std::uint64_t kBodyLimit = std::uint64_t{1} << 32;
// Bodies from this size on are read without the parser.
constexpr std::uint64_t kDirectBodyBytes = 64 * 1024;
// Bodies served from a file go out in blocks of this size.
constexpr std::size_t kFileBlockBytes = 1 << 20;

// Splits at '/' after dropping one leading slash, and keeps empty segments. "/a/b" gives "a" and
// "b", "/a/" gives "a" and "", and both "/" and "" give a single empty segment. A trailing slash
// therefore changes the segment count, which Router::match compares first.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  if (!path.empty() && path.front() == '/') start = 1;
  while (true) {
    std::size_t end = path.find('/', start);
    segments.emplace_back(path.substr(start, end == std::string_view::npos ? path.npos
                                                                           : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return segments;
}

bool fault_matches(const FakeCloud::Impl::FaultRule& rule, std::string_view method,
                   std::string_view path) {
  if (rule.method != "*" && rule.method != method) return false;
  if (!rule.path.empty() && rule.path.back() == '*')
    return path.starts_with(std::string_view(rule.path).substr(0, rule.path.size() - 1));
  return rule.path == path;
}

// Splits the target at its first '?': "/a?b=1" gives the path "/a" and the query "b=1", and
// without a '?' the query stays empty. Repeated header fields are kept as separate entries. The
// body is moved out, so `req` afterwards serves just for its head: method, version and keep-alive.
Request record_of(http::request<http::string_body>& req) {
  Request rec;
  rec.method = std::string(req.method_string());
  rec.target = std::string(req.target());
  auto q = rec.target.find('?');
  rec.path = rec.target.substr(0, q);
  if (q != std::string::npos) rec.query = rec.target.substr(q + 1);
  for (const auto& field : req)
    rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  rec.body = std::move(req.body());
  return rec;
}

// Covers the kinds that are answered with a reply. `drop` and `slow` are handled in
// serve_connection before this is called. For empty_2xx a status outside 200 to 299 becomes 200,
// so 204 stays 204 and 500 turns into 200.
Reply fault_reply(const FakeCloud::Fault& fault) {
  switch (fault.kind) {
    case FakeCloud::Fault::status_with_error:
      return Reply::error(fault.status, fault.body);
    case FakeCloud::Fault::status_plain:
      return Reply{fault.status, {}, fault.body};
    case FakeCloud::Fault::empty_2xx:
      return Reply{fault.status >= 200 && fault.status < 300 ? fault.status : 200u, {}, {}};
    default:
      return {};
  }
}

// Builds the response for replies whose body is a string. A body without a Content-Type, compared
// without regard to case, is labelled as JSON; an empty body gets no type.
http::response<http::string_body> response_of(Reply reply, unsigned version, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
  bool has_type = false;
  for (auto& [name, value] : reply.headers) {
    if (beast::iequals(name, "Content-Type")) has_type = true;
    // insert, unlike set, keeps earlier fields of the same name, so a reply can carry a header
    // more than once.
    res.insert(name, value);
  }
  if (!has_type && !reply.body.empty()) res.set(http::field::content_type, "application/json");
  res.body() = std::move(reply.body);
  res.keep_alive(keep_alive);
  // Derives Content-Length from the body, so it has to come after the body is in place.
  res.prepare_payload();
  return res;
}

// Serves requests one after another until an error or a request without keep-alive ends the loop.
// Each turn reads head and body, records the request, applies an injected fault, lets the
// websocket side take over if asked, and otherwise dispatches and writes the reply in one of four
// ways: cut short, from a file, from shared bytes, or from its string.
asio::awaitable<void> serve_connection(FakeCloud::Impl& impl, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Lives outside the loop because a read can fetch bytes beyond the current request; those belong
  // to the next one. The parser is made anew for each message.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    auto [head_ec, head_n] = co_await http::async_read_header(stream, buffer, parser, kNoThrow);
    if (head_ec) break;
    // Such a client holds its body back until it sees this interim answer, so it has to go out
    // before the body is read.
    if (parser.get()[http::field::expect] == "100-continue") {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinue), kNoThrow);
      if (ec) break;
    }
    http::request<http::string_body> req;
    const auto length = parser.content_length();
    if (length && *length >= kDirectBodyBytes && !parser.chunked()) {
      // Large bodies go straight from the socket into their string instead of through
      // the parser's small reads.
      if (*length > kBodyLimit) break;
      req = parser.release();
      std::string body;
      // Left unfilled: every byte is read into before it is looked at. The operation
      // returns the length, never its argument, which some libraries pass as the capacity.
      const auto body_bytes = static_cast<std::size_t>(*length);
      body.resize_and_overwrite(body_bytes, [body_bytes](char*, std::size_t) { return body_bytes; });
      // Reading the head may already have pulled in the start of the body. With a 70,000-byte body
      // and 3,000 bytes buffered, 3,000 are copied and 67,000 are read from the socket. The
      // minimum keeps bytes of a following request in the buffer.
      const std::size_t early = std::min(buffer.size(), body.size());
      asio::buffer_copy(asio::buffer(body.data(), early), buffer.data());
      buffer.consume(early);
      auto [body_ec, body_n] = co_await asio::async_read(
          stream, asio::buffer(body.data() + early, body.size() - early), kNoThrow);
      if (body_ec) break;
      req.body() = std::move(body);
    } else {
      auto [read_ec, read_n] = co_await http::async_read(stream, buffer, parser, kNoThrow);
      if (read_ec) break;
      req = parser.release();
    }
    Request rec = record_of(req);
    {
      std::lock_guard lock(impl.mu);
      // Without keep_bodies the body is moved aside while the record is copied, so the list holds
      // an empty body and a large upload is not duplicated. It is put back afterwards because the
      // handler still needs it.
      if (impl.keep_bodies) {
        impl.requests.push_back(rec);
      } else {
        std::string body = std::move(rec.body);
        impl.requests.push_back(rec);
        rec.body = std::move(body);
      }
    }
    // Notified after the lock is released, so a woken thread does not at once block on it. The
    // request is recorded before any fault applies, so dropped requests are in the list too.
    impl.request_arrived.notify_all();

    std::optional<Reply> reply;
    if (auto fault = impl.take_fault(rec.method, rec.path)) {
      if (fault->kind == FakeCloud::Fault::drop) {
        log_request(rec.method, rec.target, "(dropped without an answer)");
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream.socket().close(ignored);
        co_return;
      }
      // A slow fault leaves `reply` empty, so after the wait the request goes on to its normal
      // handling. The wait suspends this coroutine alone; the thread keeps serving other
      // connections.
      if (fault->kind == FakeCloud::Fault::slow) {
        log_request(rec.method, rec.target,
                    "(held " + std::to_string(fault->delay.count()) + " ms before its answer)");
        asio::steady_timer timer(stream.get_executor(), fault->delay);
        co_await timer.async_wait(kNoThrow);
      } else {
        reply = fault_reply(*fault);
      }
    }
    // Comes after the faults, so an injected status also answers an upgrade request. The stream is
    // moved away here, which is why the coroutine must return instead of looping.
    if (!reply && is_websocket_request(req)) {
      co_await serve_websocket(impl, std::move(stream), std::move(req));
      co_return;
    }
    // A reply made by a fault skips dispatch, so the handler does not run and has no side effects.
    if (!reply) reply = impl.dispatch(rec);
    log_request(rec.method, rec.target, std::to_string(reply->status));

    bool keep_alive = req.keep_alive();
    // A HEAD request gets the head a GET would, with the body's length, and no body.
    const bool head_only = req.method() == http::verb::head;
    // With a body of 1,000 bytes and a cut_after of 100, the client is told 1,000 and receives
    // 100. The minimum caps a cut beyond the body's end.
    if (reply->cut_after && !head_only) {
      // The head promises the whole body; the connection ends part way.
      const std::size_t cut = std::min(*reply->cut_after, reply->body.size());
      // Copied before response_of moves the body out of the reply.
      std::string sent = reply->body.substr(0, cut);
      auto res = response_of(std::move(*reply), req.version(), false);
      http::response_serializer<http::string_body> serializer(res);
      auto [head_ec, head_n] = co_await http::async_write_header(stream, serializer, kNoThrow);
      if (!head_ec) co_await asio::async_write(stream, asio::buffer(sent), kNoThrow);
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream.socket().close(ignored);
      co_return;
    }
    if (!reply->body_file.empty()) {
      // The head, then the file's bytes block by block; a file that cannot be
      // read ends the connection.
      const int fd = ::open(reply->body_file.c_str(), O_RDONLY | O_CLOEXEC);
      const off_t size = fd < 0 ? -1 : ::lseek(fd, 0, SEEK_END);
      if (size < 0) {
        if (fd >= 0) ::close(fd);
        break;
      }
      // Clamps the asked range to the file. With 1,000 bytes, an offset of 900 and a length of
      // 500, the range is 900 to 1,000; an offset of 2,000 gives an empty range at the end.
      // Without a length it runs to the end of the file.
      const std::uint64_t offset =
          std::min<std::uint64_t>(reply->shared_offset, static_cast<std::uint64_t>(size));
      const std::uint64_t end =
          offset + std::min(static_cast<std::uint64_t>(size) - offset,
                            reply->shared_length.value_or(static_cast<std::uint64_t>(size)));
      http::response<http::empty_body> head{static_cast<http::status>(reply->status),
                                            req.version()};
      // The reply's own headers go out as they are; the JSON default of response_of does not apply
      // to files or shared bytes.
      for (auto& [name, value] : reply->headers) head.insert(name, value);
      head.content_length(end - offset);
      head.keep_alive(keep_alive);
      http::response_serializer<http::empty_body> serializer(head);
      auto [head_write_ec, head_write_n] =
          co_await http::async_write_header(stream, serializer, kNoThrow);
      bool sent = !head_write_ec;
      std::vector<char> block(kFileBlockBytes);
      for (std::uint64_t at = offset; sent && !head_only && at < end;) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), end - at));
        const ssize_t n = ::pread(fd, block.data(), want, static_cast<off_t>(at));
        // The file became shorter or failed to read after its size was taken. The head has already
        // promised the full length, so the connection has to end rather than carry another
        // response.
        if (n <= 0) {
          sent = false;
          break;
        }
        auto [body_ec, body_n] = co_await asio::async_write(
            stream, asio::buffer(block.data(), static_cast<std::size_t>(n)), kNoThrow);
        sent = !body_ec;
        at += static_cast<std::uint64_t>(n);
      }
      ::close(fd);
      if (!sent || !keep_alive) break;
      continue;
    }
    if (reply->shared_body) {
      // The head, then the shared bytes as they are.
      auto content = std::move(reply->shared_body);
      // The same clamping as for a file: an offset past the end gives length 0, and a length that
      // is too long is shortened to what remains.
      const std::size_t offset = std::min(reply->shared_offset, content->size());
      const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(
          content->size() - offset, reply->shared_length.value_or(content->size())));
      http::response<http::empty_body> head{static_cast<http::status>(reply->status),
                                            req.version()};
      for (auto& [name, value] : reply->headers) head.insert(name, value);
      head.content_length(length);
      head.keep_alive(keep_alive);
      http::response_serializer<http::empty_body> serializer(head);
      auto [head_write_ec, head_write_n] =
          co_await http::async_write_header(stream, serializer, kNoThrow);
      if (head_write_ec) break;
      if (head_only) {
        if (!keep_alive) break;
        continue;
      }
      auto [body_ec, body_n] = co_await asio::async_write(
          stream, asio::buffer(content->data() + offset, length), kNoThrow);
      if (body_ec || !keep_alive) break;
      continue;
    }
    auto res = response_of(std::move(*reply), req.version(), keep_alive);
    // The full response is still built, so Content-Length states the size of the body that is left
    // out.
    if (head_only) {
      http::response_serializer<http::string_body> serializer(res);
      auto [head_write_ec, head_write_n] =
          co_await http::async_write_header(stream, serializer, kNoThrow);
      if (head_write_ec || !keep_alive) break;
      continue;
    }
    auto [write_ec, write_n] = co_await http::async_write(stream, res, kNoThrow);
    if (write_ec || !keep_alive) break;
  }
  beast::error_code ignored;
  // Closes just the sending side, so the client sees the end of the stream after the bytes already
  // written. The socket itself closes when the stream is destroyed on return.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(FakeCloud::Impl& impl) {
  for (;;) {
    auto [ec, socket] = co_await impl.acceptor.async_accept(kNoThrow);
    if (ec) {
      // Ends the loop once the acceptor is cancelled or closed. Other errors concern a single
      // attempt, and accepting goes on.
      if (ec == asio::error::operation_aborted || !impl.acceptor.is_open()) co_return;
      continue;
    }
    // Asio's operator new of a coroutine's frame takes the memory from the C
    // allocator, and its operator delete gives it back with free; GCC 12 pairs
    // the free with operator new and reports a mismatch that is none.
    PARLANEO_GCC_WARNING_OFF("-Wmismatched-new-delete")
    asio::co_spawn(impl.ioc, serve_connection(impl, std::move(socket)), asio::detached);
    PARLANEO_GCC_WARNING_ON
  }
}

// Every group of built-in endpoints; later groups go here too.
constexpr void (*kRouteGroups[])(FakeCloud::Impl&) = {
    register_auth_routes,
    register_transfer_routes,
    register_drive_routes,
    register_thumbnail_routes,
    register_share_link_routes,
};

}  // namespace

// ---- Router

void Router::add(std::string method, std::string_view pattern, FakeCloud::Handler handler) {
  // The pattern is split by the same function as request paths, so both sides treat slashes alike.
  routes_.push_back({std::move(method), split_path(pattern), std::move(handler)});
}

// Searches from the newest route to the oldest, so a later route replaces an earlier one that fits
// the same request; a literal segment has no priority over a placeholder. The pattern "/a/{id}"
// against "/a/7" gives the parameter id = "7". If the path fits but no method does, path_known is
// set without a handler, which lets dispatch tell 405 from 404.
Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match result;
  auto segments = split_path(path);
  for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
    if (it->segments.size() != segments.size()) continue;
    std::vector<std::pair<std::string, std::string>> params;
    bool ok = true;
    for (std::size_t i = 0; i < segments.size() && ok; ++i) {
      const auto& pat = it->segments[i];
      if (pat.size() >= 2 && pat.front() == '{' && pat.back() == '}') {
        // A placeholder needs some text, so "/a/" does not match "/a/{id}" although the segment
        // counts agree.
        if (segments[i].empty()) ok = false;
        else params.emplace_back(pat.substr(1, pat.size() - 2), segments[i]);
      } else {
        ok = pat == segments[i];
      }
    }
    if (!ok) continue;
    result.path_known = true;
    if (it->method == method) {
      result.handler = it->handler;
      result.params = std::move(params);
      return result;
    }
  }
  return result;
}

// ---- Impl

FakeCloud::Impl::Impl(const Options& options) : acceptor(ioc), content(options.data_dir) {
  ws_hub = make_ws_hub();
  if (!options.data_dir.empty()) {
    std::filesystem::create_directories(options.data_dir);
    records = std::make_unique<RecordDatabase>(options.data_dir / "cloud.db");
    auto loaded = records->load();
    for (auto& account : loaded.accounts)
      accounts.push_back(std::make_unique<Account>(std::move(account)));
    access_tokens = std::move(loaded.access_tokens);
    refresh_tokens = std::move(loaded.refresh_tokens);
    devices = std::move(loaded.devices);
    folders = std::move(loaded.folders);
    files = std::move(loaded.files);
    trash = std::move(loaded.trash);
    shares = std::move(loaded.shares);
    revoked_share_codes = std::move(loaded.revoked_share_codes);
    transfers = std::move(loaded.transfers);
    quotas = std::move(loaded.quotas);
    // Continues numbering after the highest loaded transfer: with loaded seq values 3 and 7 the
    // next is at least 8.
    for (const auto& [id, transfer] : transfers)
      next_transfer_seq = std::max(next_transfer_seq, transfer.seq + 1);
  }
  tcp::endpoint endpoint(asio::ip::make_address(options.address), options.port);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  // A taken port is told in plain words, without the library's error number
  // and source location.
  boost::system::error_code bind_error;
  acceptor.bind(endpoint, bind_error);
  if (bind_error)
    throw std::system_error(bind_error, "cannot listen on " + options.address + " port " +
                                            std::to_string(options.port));
  acceptor.listen();
  // Asked from the socket because a port option of 0 lets the system choose a free one.
  this->port = acceptor.local_endpoint().port();
  const auto host = endpoint.address();
  // An IPv6 address needs brackets in a URL to set its colons apart from the port's.
  base_url = "http://" + (host.is_v6() ? "[" + host.to_string() + "]" : host.to_string()) + ":" +
             std::to_string(this->port);
  // The route groups are registered before the thread starts; dispatch later reads `builtin`
  // without taking the lock.
  for (auto group : kRouteGroups) group(*this);
  // Spawned before run() is called, because run() returns at once when the context has no work.
  asio::co_spawn(ioc, accept_loop(*this), asio::detached);
  thread = std::thread([this] { ioc.run(); });
}

// Stopping the context makes run() return, and the join makes sure the serving thread has finished
// before the members it uses are destroyed.
FakeCloud::Impl::~Impl() {
  ioc.stop();
  if (thread.joinable()) thread.join();
}

// The first matching rule decides alone: while it still has skips left, the request passes
// untouched and later rules are not tried. With skip 1 and times 2, the first match passes, the
// next two get the fault, and the rule is then removed. A times of 0 is not counted down, so the
// rule stays.
std::optional<FakeCloud::Fault> FakeCloud::Impl::take_fault(std::string_view method,
                                                             std::string_view path) {
  std::lock_guard lock(mu);
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (!fault_matches(*it, method, path)) continue;
    if (it->fault.skip > 0) {
      --it->fault.skip;
      return std::nullopt;
    }
    Fault fault = it->fault;
    if (it->fault.times > 0 && --it->fault.times == 0) faults.erase(it);
    return fault;
  }
  return std::nullopt;
}

Reply FakeCloud::Impl::dispatch(Request& request) {
  Router::Match match;
  {
    // Custom routes are matched under the lock, but the handler is copied into the match and runs
    // after the lock is released, so a handler may take `mu` itself.
    std::lock_guard lock(mu);
    match = custom.match(request.method, request.path);
  }
  if (!match.handler) {
    auto builtin_match = builtin.match(request.method, request.path);
    // Remembers a path known to the custom routes alone, so a wrong method there gives 405 and not
    // 404.
    builtin_match.path_known = builtin_match.path_known || match.path_known;
    match = std::move(builtin_match);
  }
  if (!match.handler)
    return match.path_known ? Reply::error(405, "不支持此请求方法")
                            : Reply::error(404, "请求的地址不存在");
  request.params = std::move(match.params);
  // A handler that throws becomes a 500 reply, which keeps the exception from leaving the
  // connection's coroutine.
  try {
    return match.handler(request);
  } catch (const std::exception& e) {
    return Reply::error(500, std::string("服务器内部错误：") + e.what());
  }
}

}  // namespace parlaneo::fake_cloud
