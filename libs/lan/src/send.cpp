#include "parlaneo/lan/send.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>

#include "async_util.h"
#include "file_stages.h"
#include "texts.h"

namespace parlaneo::lan {

namespace {

constexpr const char* kConnectTimeout = "连接超时";
constexpr const char* kOfferReplyTimeout = "等待对端答复超时";

asio::awaitable<LanResult<PeerIdentity>> send_steps(tcp::endpoint peer, DirectIdentity identity,
                                                    std::string ca_pub, Uuid account,
                                                    OutgoingFile file, SendProgress on_progress,
                                                    LanLimits limits, LanTuning tuning) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto connected = co_await detail::within(
      socket.async_connect(peer, asio::as_tuple(asio::use_awaitable)), limits.connect_timeout);
  if (!connected) co_return std::unexpected(LanError::protocol(kConnectTimeout));
  if (auto [ec] = *connected; ec) co_return std::unexpected(io_error(ec));
  // Small messages (the handshake's last, the certificate, the offer) leave at once
  // instead of waiting for the peer's delayed acknowledgement.
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  const std::string own_name = identity.cert.body.name;
  auto secured = co_await initiator_handshake(std::move(socket), std::move(identity),
                                              std::move(ca_pub), account, limits);
  if (!secured) co_return std::unexpected(secured.error());
  SecureChannel& channel = secured->channel;

  const LanMsg offer = Offer{file.name, file.size, file.sha256, own_name};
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
  // A thread reads the file ahead while this task encrypts and sends.
  std::optional<detail::ReadAhead> ahead;
  if (!detail::emplace_with_threads(ahead, strand, std::move(*opened), file.size, tuning))
    co_return std::unexpected(LanError::io(detail::kNoThread));
  detail::ReadAhead& source = *ahead;
  detail::SocketDeadline frame_deadline(strand, channel.stream(), limits.send_frame_timeout);
  std::uint64_t sent = 0;
  while (sent < file.size) {
    detail::FileBlock* block = co_await source.next();
    if (block->failure) co_return std::unexpected(*block->failure);
    const auto data = block->data();
    for (std::size_t at = 0; at < data.size(); at += LanLimits::kDataChunk) {
      const auto chunk = data.subspan(at, std::min(LanLimits::kDataChunk, data.size() - at));
      auto write = write_frame(channel, chunk);
      auto written = co_await frame_deadline.run(std::move(write));
      if (!written) co_return std::unexpected(LanError::protocol("发送超时"));
      if (!*written) co_return std::unexpected(written->error());
      sent += chunk.size();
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
  co_return std::move(secured->peer);
}

}  // namespace

asio::awaitable<LanResult<PeerIdentity>> send_file_to_peer(
    tcp::endpoint peer, DirectIdentity identity, std::string ca_pub, Uuid expected_account,
    OutgoingFile file, SendProgress on_progress, LanLimits limits, LanTuning tuning) {
  std::optional<detail::OwnThread> thread;
  if (!detail::emplace_with_threads(thread))
    co_return std::unexpected(LanError::io(detail::kNoThread));
  co_return co_await thread->run(send_steps(peer, std::move(identity), std::move(ca_pub),
                                            expected_account, std::move(file),
                                            std::move(on_progress), limits, tuning));
}

// A send waiting for a turn to a device: resumed once, with the turn handed to it or
// when its time runs out, whichever comes first.
struct SendTurns::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;  // its time; used by the taker only
  // Resumes the taker, told whether it has its turn; under the mutex, emptied when used.
  std::move_only_function<void(bool)> resume;
};

asio::awaitable<LanResult<SendTurns::Turn>> SendTurns::take(std::string device,
                                                           std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(mutex_);
    Device& d = devices_[device];
    if (d.running < most_) {
      ++d.running;
      co_return Turn(*this, std::move(device));
    }
  }
  // The turn that ends hands itself over: it resumes this taker on its own executor.
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  const bool turn = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [this, &device, &waiter, limit](auto handler) {
        auto resume = [h = std::move(handler)](bool turn) mutable {
          const auto ex = asio::get_associated_executor(h);
          asio::post(ex, [h = std::move(h), turn]() mutable { std::move(h)(turn); });
        };
        std::unique_lock lock(mutex_);
        Device& d = devices_[device];
        if (d.running < most_) {
          ++d.running;
          lock.unlock();
          resume(true);
          return;
        }
        waiter->resume = std::move(resume);
        d.waiting.push_back(waiter);
        waiter->timer.expires_after(limit);
        waiter->timer.async_wait([this, device, waiter](const boost::system::error_code& ec) {
          if (!ec) give_up(device, *waiter);
        });
      },
      asio::use_awaitable);
  waiter->timer.cancel();
  if (!turn) co_return std::unexpected(LanError::protocol(kConnectTimeout));
  co_return Turn(*this, std::move(device));
}

void SendTurns::give_back(const std::string& device) {
  std::move_only_function<void(bool)> next;
  {
    std::lock_guard lock(mutex_);
    auto found = devices_.find(device);
    if (found == devices_.end()) return;
    Device& d = found->second;
    if (d.waiting.empty()) {
      if (--d.running == 0) devices_.erase(found);
      return;
    }
    next = std::exchange(d.waiting.front()->resume, nullptr);
    d.waiting.pop_front();
  }
  next(true);
}

void SendTurns::give_up(const std::string& device, Waiter& waiter) {
  std::move_only_function<void(bool)> resume;
  {
    std::lock_guard lock(mutex_);
    if (!waiter.resume) return;  // a turn came to it first
    resume = std::exchange(waiter.resume, nullptr);
    auto found = devices_.find(device);
    if (found != devices_.end()) {
      std::erase_if(found->second.waiting,
                    [&](const std::shared_ptr<Waiter>& w) { return w.get() == &waiter; });
    }
  }
  resume(false);
}

}  // namespace parlaneo::lan
