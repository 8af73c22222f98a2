// Small clients of the fake cloud for its own tests, apart from the program's
// HTTP client: blocking HTTP requests, signed-in devices, and a notification
// channel whose messages are read on a thread of its own and awaited.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "parlaneo/fake_cloud/fake_cloud.h"
#include "parlaneo/platform/testing.h"

namespace parlaneo::fake_cloud::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Json = nlohmann::json;
using namespace std::chrono_literals;

struct Answer {
  unsigned status = 0;
  std::string body;
  std::string content_type;
  Json json() const { return Json::parse(body); }
};

struct Call {
  http::verb method = http::verb::get;
  std::string target;
  std::optional<std::string> body;  // sent as JSON unless `octets`
  std::string bearer;               // none when empty
  bool octets = false;
  std::string range;                // a "Range" header when not empty
};

// One request on its own connection.
inline Answer request(const FakeCloud& cloud, const Call& c) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), cloud.port()));
  http::request<http::string_body> req{c.method, c.target, 11};
  req.set(http::field::host, "127.0.0.1");
  if (!c.bearer.empty()) req.set(http::field::authorization, "Bearer " + c.bearer);
  if (!c.range.empty()) req.set(http::field::range, c.range);
  if (c.body) {
    req.set(http::field::content_type, c.octets ? "application/octet-stream" : "application/json");
    req.body() = *c.body;
  }
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(std::uint64_t{1} << 32);
  http::read(stream, buffer, parser);
  auto res = parser.release();
  return {res.result_int(), res.body(), std::string(res[http::field::content_type])};
}

inline Answer get(const FakeCloud& cloud, std::string target, std::string bearer = {}) {
  return request(cloud, {http::verb::get, std::move(target), std::nullopt, std::move(bearer)});
}

inline Answer post(const FakeCloud& cloud, std::string target, const Json& body,
                   std::string bearer = {}) {
  return request(cloud, {http::verb::post, std::move(target), body.dump(), std::move(bearer)});
}

// One sign-in of a device: its id and tokens.
struct SignedIn {
  std::string device_id;
  std::string name;
  std::string access;
  std::string refresh;
  Json pair;  // the whole answer
};

inline SignedIn sign_in(const FakeCloud& cloud, const std::string& email,
                        const std::string& password, const std::string& device_id,
                        const std::string& name) {
  Json body = {{"email", email},
               {"password", password},
               {"device",
                {{"id", device_id}, {"name", name}, {"platform", "linux"}, {"pub_key", nullptr}}}};
  auto answer = post(cloud, "/api/v1/auth/login", body);
  EXPECT_EQ(answer.status, 200u) << answer.body;
  auto pair = answer.json();
  return {device_id, name, pair.value("access_token", ""), pair.value("refresh_token", ""), pair};
}

// Uploads `content` as a new file in the given number of ranges; the upload
// status of the registration.
inline Json upload(const FakeCloud& cloud, const std::string& bearer, const std::string& name,
                   const std::string& content, const std::string& sha256, int ranges = 1,
                   bool complete = true) {
  auto init = post(cloud, "/api/v1/files/init",
                   {{"folder_id", nullptr},
                    {"original_name", name},
                    {"sha256", sha256},
                    {"size_bytes", content.size()}},
                   bearer);
  EXPECT_EQ(init.status, 200u) << init.body;
  const std::string id = init.json()["file_id"];
  const std::size_t step = ranges > 0 ? (content.size() + ranges - 1) / ranges : 0;
  for (std::size_t at = 0; step > 0 && at < content.size(); at += step) {
    auto put = request(cloud, {http::verb::put,
                               "/api/v1/files/" + id + "/data?offset=" + std::to_string(at),
                               content.substr(at, step), bearer, true});
    EXPECT_EQ(put.status, 200u) << put.body;
  }
  if (complete) {
    auto done = post(cloud, "/api/v1/files/" + id + "/complete", Json::object(), bearer);
    EXPECT_EQ(done.status, 200u) << done.body;
  }
  return init.json();
}

using platform::testing::TempDir;

// A notification channel opened with an access token. Messages are read on a
// thread of its own; next() waits for the next one.
class Channel {
 public:
  Channel(const FakeCloud& cloud, const std::string& token)
      : ws_(ioc_), work_(asio::make_work_guard(ioc_)) {
    beast::get_lowest_layer(ws_).connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), cloud.port()));
    ws_.handshake("127.0.0.1", "/ws?token=" + token);
    read_next();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Channel() { close(); }

  // The next message, parsed; nothing when none comes in time or the channel ended.
  std::optional<Json> next(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, timeout, [&] { return !inbox_.empty() || ended_; }))
      return std::nullopt;
    if (inbox_.empty()) return std::nullopt;
    Json msg = Json::parse(inbox_.front());
    inbox_.pop_front();
    return msg;
  }

  void send(const std::string& text) {
    std::promise<void> sent;
    asio::post(ioc_, [&] {
      ws_.text(true);
      ws_.async_write(asio::buffer(text), [&](beast::error_code, std::size_t) { sent.set_value(); });
    });
    sent.get_future().wait();
  }

  // Ends the channel with a close frame.
  void close() {
    if (!thread_.joinable()) return;
    asio::post(ioc_, [this] {
      ws_.async_close(websocket::close_code::normal, [](beast::error_code) {});
    });
    work_.reset();
    thread_.join();
  }

 private:
  void read_next() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      {
        std::lock_guard lock(mutex_);
        if (ec) {
          ended_ = true;
        } else {
          inbox_.push_back(beast::buffers_to_string(buffer_.data()));
        }
      }
      arrived_.notify_all();
      buffer_.consume(buffer_.size());
      if (!ec) read_next();
    });
  }

  asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  beast::flat_buffer buffer_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::string> inbox_;
  bool ended_ = false;
};

}  // namespace parlaneo::fake_cloud::testing
