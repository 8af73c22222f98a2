// An HTTP response head (and the start of its body) from a server, through the
// parser and the limits the HTTP client uses, read the way the client reads
// it: status, every field, length, chunked coding, keep-alive.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace http = boost::beast::http;
  http::response_parser<http::buffer_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(boost::none);
  parser.eager(false);
  boost::system::error_code ec;
  std::size_t used = parser.put(boost::asio::buffer(data, size), ec);
  if (ec == http::error::need_more) ec = {};
  if (ec || !parser.is_header_done()) return 0;
  std::string all;
  (void)parser.get().result_int();
  for (const auto& field : parser.get()) {
    all.append(field.name_string());
    all.append(field.value());
  }
  (void)parser.chunked();
  (void)parser.keep_alive();
  (void)parser.content_length_remaining();
  char room[4096];
  while (used < size && !parser.is_done()) {
    auto& body = parser.get().body();
    body.data = room;
    body.size = sizeof room;
    const std::size_t n = parser.put(boost::asio::buffer(data + used, size - used), ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec || n == 0) break;
    used += n;
  }
  return 0;
}
