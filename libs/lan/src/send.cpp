#include "parlaneo/lan/send.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <system_error>

#include "async_util.h"
#include "file_stages.h"

namespace parlaneo::lan {

namespace {

constexpr const char* kOfferReplyTimeout = "等待对端答复超时";

// Connect and secure channel, on the connection's own thread.
asio::awaitable<LanResult<HandshakeOutcome>> connect_steps(tcp::endpoint peer,
                                                           DirectIdentity identity,
                                                           std::string ca_pub, Uuid account,
                                                           LanLimits limits) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto connected = co_await detail::within(
      socket.async_connect(peer, asio::as_tuple(asio::use_awaitable)), limits.connect_timeout);
  if (!connected) co_return std::unexpected(LanError::protocol("连接超时"));
  if (auto [ec] = *connected; ec) co_return std::unexpected(io_error(ec));
  // Small messages (the handshake's last, the certificate, the offer) leave at once
  // instead of waiting for the peer's delayed acknowledgement.
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return co_await initiator_handshake(std::move(socket), std::move(identity),
                                         std::move(ca_pub), account, limits);
}

// Offer, data and confirmation on a secured connection, on its own thread.
asio::awaitable<LanResult<void>> offer_steps(SecureChannel& channel, std::string own_name,
                                             OutgoingFile file, SendProgress on_progress,
                                             LanLimits limits, LanTuning tuning) {
  const LanMsg offer = Offer{file.name, file.size, file.sha256, std::move(own_name)};
  if (auto w = co_await write_msg(channel, offer); !w) co_return std::unexpected(w.error());
  auto answered = co_await detail::within(read_msg(channel), limits.offer_reply_timeout);
  if (!answered) co_return std::unexpected(LanError::protocol(kOfferReplyTimeout));
  auto& reply = *answered;
  if (!reply) co_return std::unexpected(reply.error());
  if (auto* r = std::get_if<Reject>(&*reply)) co_return std::unexpected(LanError::rejected(r->reason));
  if (auto* e = std::get_if<Error>(&*reply)) co_return std::unexpected(LanError::peer_error(e->reason));
  if (!std::holds_alternative<Accept>(*reply))
    co_return std::unexpected(LanError::protocol("期望 Accept，得到 " + render_msg(*reply)));

  auto opened = detail::open_file_to_send(file.path);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const auto strand = co_await asio::this_coro::executor;
  // A thread reads and seals the file's frames ahead while this task sends them; until
  // the last is sealed nothing else is sent on the channel.
  std::optional<detail::ReadAhead> ahead;
  try {
    ahead.emplace(strand, std::move(*opened), file.size, channel.transport(), tuning);
  } catch (const std::system_error&) {
    co_return std::unexpected(LanError::io(detail::kNoThread));
  }
  detail::ReadAhead& source = *ahead;
  detail::SocketDeadline frame_deadline(strand, channel.stream(), limits.send_frame_timeout);
  std::uint64_t sent = 0;
  while (sent < file.size) {
    detail::FileBlock* block = co_await source.next();
    if (block->failure) co_return std::unexpected(*block->failure);
    const auto frames = block->data();
    for (std::size_t at = 0; at < frames.size();) {
      const auto chunk =
          static_cast<std::size_t>(std::min<std::uint64_t>(LanLimits::kDataChunk, file.size - sent));
      const auto frame = frames.subspan(at, 4 + chunk + noise::kTagLen);
      auto write = write_sealed_frame(channel, frame);
      auto written = co_await frame_deadline.run(std::move(write));
      if (!written) co_return std::unexpected(LanError::protocol("发送超时"));
      if (!*written) co_return std::unexpected(written->error());
      at += frame.size();
      sent += chunk;
      if (on_progress) on_progress(sent, file.size);
    }
    source.recycle(block);
  }

  auto confirm = co_await detail::within(read_msg(channel), limits.confirm_timeout);
  if (!confirm) co_return std::unexpected(LanError::protocol("等待接收确认超时"));
  if (!*confirm) co_return std::unexpected(confirm->error());
  const LanMsg& last = **confirm;
  if (auto* e = std::get_if<Error>(&last)) co_return std::unexpected(LanError::peer_error(e->reason));
  if (!std::holds_alternative<Done>(last))
    co_return std::unexpected(LanError::protocol("期望 Done，得到 " + render_msg(last)));
  co_return LanResult<void>{};
}

}  // namespace

struct EarlySend::State {
  struct Order {
    OutgoingFile file;
    SendProgress on_progress;
  };
  explicit State(const asio::any_io_executor& home) : orders(home, 1), outcome(home, 1) {}
  // The file, or none when the delivery is dropped.
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<Order>)>
      orders;
  asio::experimental::concurrent_channel<void(boost::system::error_code,
                                              LanResult<PeerIdentity>)>
      outcome;
  detail::OwnThread thread;
};

namespace {

// The connection of an early send, on its own thread: set up, then the file when it comes.
asio::awaitable<void> early_steps(EarlySend::State* state, tcp::endpoint peer,
                                  DirectIdentity identity, std::string ca_pub, Uuid account,
                                  LanLimits limits, LanTuning tuning) {
  auto secured = co_await connect_steps(peer, identity, ca_pub, account, limits);
  const auto ready_at = detail::Clock::now();
  auto [ec, order] = co_await state->orders.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec || !order) co_return;  // dropped: the connection closes unused
  if (secured && detail::Clock::now() - ready_at > limits.offer_timeout / 3) {
    secured = co_await connect_steps(peer, identity, std::move(ca_pub), account, limits);
  }
  LanResult<PeerIdentity> outcome = std::unexpected(LanError::io(""));
  if (!secured) {
    outcome = std::unexpected(secured.error());
  } else if (auto sent = co_await offer_steps(secured->channel, identity.cert.body.name,
                                              std::move(order->file),
                                              std::move(order->on_progress), limits, tuning);
             !sent) {
    outcome = std::unexpected(sent.error());
  } else {
    outcome = std::move(secured->peer);
  }
  state->outcome.try_send(boost::system::error_code{}, std::move(outcome));
}

}  // namespace

EarlySend::EarlySend(const asio::any_io_executor& home, tcp::endpoint peer,
                     DirectIdentity identity, std::string ca_pub, Uuid expected_account,
                     LanLimits limits, LanTuning tuning) {
  try {
    state_ = std::make_shared<State>(home);
  } catch (const std::system_error&) {
    return;
  }
  // The task uses the state; its end hands the last hold on it to `home`, where the
  // connection's thread is given back.
  asio::co_spawn(state_->thread.executor(),
                 early_steps(state_.get(), peer, std::move(identity), std::move(ca_pub),
                             expected_account, limits, tuning),
                 asio::bind_executor(home, [state = state_](std::exception_ptr) {}));
}

EarlySend::EarlySend(EarlySend&&) noexcept = default;

EarlySend::~EarlySend() {
  if (state_) state_->orders.try_send(boost::system::error_code{}, std::nullopt);
}

asio::awaitable<LanResult<PeerIdentity>> EarlySend::send(OutgoingFile file,
                                                         SendProgress on_progress) {
  if (!state_) co_return std::unexpected(LanError::io(detail::kNoThread));
  state_->orders.try_send(boost::system::error_code{},
                          State::Order{std::move(file), std::move(on_progress)});
  co_return co_await state_->outcome.async_receive(asio::use_awaitable);
}

asio::awaitable<LanResult<PeerIdentity>> send_file_to_peer(
    tcp::endpoint peer, DirectIdentity identity, std::string ca_pub, Uuid expected_account,
    OutgoingFile file, SendProgress on_progress, LanLimits limits, LanTuning tuning) {
  std::optional<detail::OwnThread> thread;
  try {
    thread.emplace();
  } catch (const std::system_error&) {
    co_return std::unexpected(LanError::io(detail::kNoThread));
  }
  auto steps = [](tcp::endpoint peer, DirectIdentity identity, std::string ca_pub,
                  Uuid account, OutgoingFile file, SendProgress on_progress, LanLimits limits,
                  LanTuning tuning) -> asio::awaitable<LanResult<PeerIdentity>> {
    const std::string own_name = identity.cert.body.name;
    auto secured = co_await connect_steps(peer, std::move(identity), std::move(ca_pub), account,
                                          limits);
    if (!secured) co_return std::unexpected(secured.error());
    auto sent = co_await offer_steps(secured->channel, own_name, std::move(file),
                                     std::move(on_progress), limits, tuning);
    if (!sent) co_return std::unexpected(sent.error());
    co_return std::move(secured->peer);
  };
  co_return co_await thread->run(steps(peer, std::move(identity), std::move(ca_pub),
                                       expected_account, std::move(file), std::move(on_progress),
                                       limits, tuning));
}

asio::awaitable<SendTurns::Turn> SendTurns::take(std::string device) {
  {
    std::lock_guard lock(mutex_);
    Device& d = devices_[device];
    if (d.running < most_) {
      ++d.running;
      co_return Turn(*this, std::move(device));
    }
  }
  // The turn that ends hands itself over: it resumes this taker on its own executor.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, &device](auto handler) {
        auto resume = [h = std::move(handler)]() mutable {
          const auto ex = asio::get_associated_executor(h);
          asio::post(ex, std::move(h));
        };
        std::unique_lock lock(mutex_);
        Device& d = devices_[device];
        if (d.running < most_) {
          ++d.running;
          lock.unlock();
          resume();
          return;
        }
        d.waiting.push_back(std::move(resume));
      },
      asio::use_awaitable);
  co_return Turn(*this, std::move(device));
}

void SendTurns::end_turn(const std::string& device) {
  std::move_only_function<void()> next;
  {
    std::lock_guard lock(mutex_);
    auto found = devices_.find(device);
    if (found == devices_.end()) return;
    Device& d = found->second;
    if (d.waiting.empty()) {
      if (--d.running == 0) devices_.erase(found);
      return;
    }
    next = std::move(d.waiting.front());
    d.waiting.pop_front();
  }
  next();
}

}  // namespace parlaneo::lan
