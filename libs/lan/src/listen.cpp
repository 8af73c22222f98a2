#include "parlaneo/lan/listen.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <optional>

#include "async_util.h"
#include "connection_bounds.h"
#include "handshake_on_strand.h"
#include "inbound.h"
#include "parlaneo/common/log.h"
#include "parlaneo/common/uuid_text.h"
#include "reception.h"
#include "texts.h"

namespace parlaneo::lan {

namespace {

constexpr std::string_view kLogTarget = "parlaneo_lan::listen";
// Why a connection whose peer had not authenticated yet was closed.
constexpr const char* kDisplaced = "未认证的连接过多，最早的已关闭";

// Closes a connection that is not served with a reset: nothing of it lingers here.
void close_at_once(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

}  // namespace

bool accept_all_offers(const PeerIdentity&, const Offer&) { return true; }

std::string reject_reason_text() { return "对端拒绝接收"; }

// Until its peer has authenticated a connection is one more task on the caller's executor
// (the shared I/O threads); after that it gets a thread of its own.
asio::awaitable<LanResult<void>> detail::inbound_connection(
    tcp::socket stream, LanListenConfig config, std::shared_ptr<detail::ConnectionBounds> bounds,
    std::shared_ptr<detail::Strangers::Entry> stranger) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code no_delay_ignored;
  stream.set_option(tcp::no_delay(true), no_delay_ignored);
  // Told to go, unless the handshake ended first; a handshake cut short closes its socket.
  // The handshake runs on this connection's strand, where the timer that tells it to go
  // completes, so that the race never crosses executors.
  LanResult<HandshakeOutcome> secured = std::unexpected(LanError::protocol(kDisplaced));
  detail::StrangerPlace as_stranger(bounds->strangers, stranger);
  if (stranger) {
    auto handshake = detail::responder_handshake_on_strand(
        std::move(stream), config.identity, config.ca_pub, config.account, config.limits);
    auto told_to_go = stranger->told_to_go.async_wait(asio::as_tuple(asio::use_awaitable));
    auto raced = co_await (std::move(handshake) || std::move(told_to_go));
    as_stranger.leave();
    if (raced.index() == 0) secured = std::move(std::get<0>(raced));
  } else {
    secured = co_await responder_handshake(std::move(stream), config.identity, config.ca_pub,
                                           config.account, config.limits);
  }
  if (!secured) co_return std::unexpected(secured.error());

  const auto& device = secured->peer.device_id;
  detail::DevicePlace place = bounds->devices.take(device);
  if (!place) {
    bounds->refusals.note(detail::Refusal::DeviceBusy, common::uuid_to_text(device));
    co_return std::unexpected(
        co_await detail::refuse_offer(secured->channel, config.limits, detail::kDeviceBusy));
  }
  std::optional<detail::OwnThread> thread;
  if (!detail::emplace_with_threads(thread)) {
    bounds->refusals.note(detail::Refusal::NoThread);
    place.reset();
    co_return std::unexpected(
        co_await detail::refuse_offer(secured->channel, config.limits, detail::kNoThread));
  }
  tcp::socket& socket = secured->channel.stream();
  socket = detail::rehome(std::move(socket), thread->executor());
  co_return co_await thread->run(detail::receive_offered_file(
      std::move(*secured), std::move(config), std::move(place), bounds->refusals));
}

namespace {

asio::awaitable<void> log_end(asio::awaitable<LanResult<void>> connection) {
  auto result = co_await std::move(connection);
  if (!result) common::logger_for(kLogTarget).debug("直连处理结束: {}", result.error().display());
}

}  // namespace

asio::awaitable<void> accept_loop(tcp::acceptor listener, LanListenConfig config) {
  const auto bounds = std::make_shared<detail::ConnectionBounds>(config.limits);
  for (;;) {
    tcp::socket socket(asio::make_strand(listener.get_executor()));
    auto [ec] = co_await listener.async_accept(socket, asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      boost::system::error_code gone;
      const auto peer = socket.remote_endpoint(gone);
      if (gone) continue;  // closed by its peer already
      auto ex = socket.get_executor();
      auto admitted = bounds->strangers.admit(ex, peer.address());
      if (!admitted.entry) {
        bounds->refusals.note(detail::Refusal::AddressBusy, peer.address().to_string());
        close_at_once(socket);
        continue;
      }
      if (admitted.displaced) bounds->refusals.note(detail::Refusal::Displaced);
      asio::co_spawn(
          ex,
          log_end(detail::inbound_connection(std::move(socket), config, bounds,
                                             std::move(admitted.entry))),
          asio::detached);
      continue;
    }
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    common::logger_for(kLogTarget).debug("直连 accept 失败: {}", io_error(ec).detail);
    asio::steady_timer pause(listener.get_executor(), config.limits.accept_retry_pause);
    auto [wait_ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    if (wait_ec) co_return;
  }
}

}  // namespace parlaneo::lan
