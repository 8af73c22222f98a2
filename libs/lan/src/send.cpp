#include "parlaneo/lan/send.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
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

struct PeerConnection::State {
  detail::OwnThread thread;
  std::string own_name;  // the offer's from_device
  std::optional<HandshakeOutcome> secured;  // after the thread: closed before it ends
};

PeerConnection::PeerConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}
PeerConnection::PeerConnection(PeerConnection&&) noexcept = default;
PeerConnection& PeerConnection::operator=(PeerConnection&&) noexcept = default;
PeerConnection::~PeerConnection() = default;

const PeerIdentity& PeerConnection::peer() const { return state_->secured->peer; }

namespace {

// A connection's own thread, or the error of a process that has none to give.
LanResult<std::unique_ptr<PeerConnection::State>> new_connection_state(std::string own_name) {
  try {
    auto state = std::make_unique<PeerConnection::State>();
    state->own_name = std::move(own_name);
    return state;
  } catch (const std::system_error&) {
    return std::unexpected(LanError::io(detail::kNoThread));
  }
}

}  // namespace

asio::awaitable<LanResult<PeerConnection>> connect_to_peer(tcp::endpoint peer,
                                                           DirectIdentity identity,
                                                           std::string ca_pub,
                                                           Uuid expected_account,
                                                           LanLimits limits) {
  auto state = new_connection_state(identity.cert.body.name);
  if (!state) co_return std::unexpected(state.error());
  auto secured = co_await (*state)->thread.run(
      connect_steps(peer, std::move(identity), std::move(ca_pub), expected_account, limits));
  if (!secured) co_return std::unexpected(secured.error());
  (*state)->secured.emplace(std::move(*secured));
  co_return PeerConnection(std::move(*state));
}

asio::awaitable<LanResult<PeerIdentity>> send_file_on(PeerConnection connection,
                                                      OutgoingFile file, SendProgress on_progress,
                                                      LanLimits limits, LanTuning tuning) {
  PeerConnection::State& state = *connection.state_;
  auto sent = co_await state.thread.run(offer_steps(state.secured->channel, state.own_name,
                                                    std::move(file), std::move(on_progress),
                                                    limits, tuning));
  if (!sent) co_return std::unexpected(sent.error());
  co_return state.secured->peer;
}

asio::awaitable<LanResult<PeerIdentity>> send_file_to_peer(
    tcp::endpoint peer, DirectIdentity identity, std::string ca_pub, Uuid expected_account,
    OutgoingFile file, SendProgress on_progress, LanLimits limits, LanTuning tuning) {
  auto state = new_connection_state(identity.cert.body.name);
  if (!state) co_return std::unexpected(state.error());
  // Both steps in one stay on the connection's thread.
  auto steps = [](tcp::endpoint peer, DirectIdentity identity, std::string ca_pub,
                  Uuid account, OutgoingFile file, SendProgress on_progress, LanLimits limits,
                  LanTuning tuning, std::string own_name) -> asio::awaitable<LanResult<PeerIdentity>> {
    auto secured = co_await connect_steps(peer, std::move(identity), std::move(ca_pub), account,
                                          limits);
    if (!secured) co_return std::unexpected(secured.error());
    auto sent = co_await offer_steps(secured->channel, std::move(own_name), std::move(file),
                                     std::move(on_progress), limits, tuning);
    if (!sent) co_return std::unexpected(sent.error());
    co_return std::move(secured->peer);
  };
  const std::string own_name = (*state)->own_name;
  co_return co_await (*state)->thread.run(steps(peer, std::move(identity), std::move(ca_pub),
                                                expected_account, std::move(file),
                                                std::move(on_progress), limits, tuning, own_name));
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
