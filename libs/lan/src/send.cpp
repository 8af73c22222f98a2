#include "parlaneo/lan/send.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <vector>

#include "async_util.h"
#include "file_stages.h"
#include "parlaneo/common/hand_over.h"
#include "progress_pace.h"
#include "texts.h"

namespace parlaneo::lan {

namespace {

constexpr const char* kConnectTimeout = "连接超时";
constexpr const char* kOfferReplyTimeout = "等待对端答复超时";
constexpr const char* kSendTimeout = "发送超时";
constexpr const char* kConfirmTimeout = "等待接收确认超时";

// Whether a delivery ended because the receiver took no data, or gave no confirmation,
// within the limits of the data phase: the device has stopped taking part.
bool gave_up_on_device(const LanResult<PeerIdentity>& outcome) {
  return !outcome && (outcome.error() == LanError::protocol(kSendTimeout) ||
                      outcome.error() == LanError::protocol(kConfirmTimeout));
}

// The progress of a send in a turn to `device`: its turns hear that it moves bytes.
SendProgress telling_turns(SendTurns& turns, std::string device, SendProgress on_progress) {
  return [&turns, device = std::move(device), on_progress = std::move(on_progress)](
             std::uint64_t sent, std::uint64_t total) {
    turns.moved(device);
    if (on_progress) on_progress(sent, total);
  };
}

// Connect and secure channel, on the connection's own thread.
asio::awaitable<LanResult<HandshakeOutcome>> connect_steps(tcp::endpoint peer,
                                                           DirectIdentity identity,
                                                           std::string ca_pub, Uuid account,
                                                           LanLimits limits) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto connected = co_await detail::within(
      socket.async_connect(peer, asio::as_tuple(asio::use_awaitable)), limits.connect_timeout);
  if (!connected) co_return std::unexpected(LanError::protocol(kConnectTimeout));
  if (auto [ec] = *connected; ec) co_return std::unexpected(io_error(ec));
  // Small messages (the handshake's last, the certificate, the offer) leave at once
  // instead of waiting for the peer's delayed acknowledgement.
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return co_await initiator_handshake(std::move(socket), std::move(identity),
                                         std::move(ca_pub), account, limits);
}

// A data frame that could not be written: a receiver whose reception failed says why
// before it closes, and its reason, already here, stands for the write's own error.
asio::awaitable<LanError> reason_of_failed_write(SecureChannel& channel, const LanLimits& limits,
                                                 LanError write_error) {
  auto said = co_await detail::within(read_msg(channel), limits.confirm_timeout);
  if (said && *said) {
    if (auto* e = std::get_if<Error>(&**said)) co_return LanError::peer_error(e->reason);
  }
  co_return write_error;
}

// Offer, data and confirmation on a secured connection, on its own thread.
asio::awaitable<LanResult<void>> offer_steps(SecureChannel& channel, std::string own_name,
                                             OutgoingFile file, SendProgress on_progress,
                                             LanLimits limits, LanTuning tuning) {
  const LanMsg offer = Offer{file.name, file.size, file.sha256, std::move(own_name)};
  if (auto w = co_await write_msg(channel, offer); !w) co_return std::unexpected(w.error());

  // A larger file's first blocks are read and sealed on the reader's thread while the
  // answer is on its way; a small file's frames are read as they are sent (read ahead on
  // this thread, they made the send slower: bench/README.md). Until the last frame is
  // sealed nothing else is sent on the channel, so frames sealed for an offer that is
  // declined are never sent. A failure to open the file is reported once the answer is in.
  const auto strand = co_await asio::this_coro::executor;
  auto opened = detail::open_file_to_send(file.path);
  std::optional<detail::ReadAhead> ahead;
  bool no_thread = false;
  if (opened) {
    no_thread = !detail::emplace_with_threads(ahead, strand, std::move(*opened), file.size,
                                              channel.transport(), tuning);
  }

  auto answered = co_await detail::within(read_msg(channel), limits.offer_reply_timeout);
  if (!answered) co_return std::unexpected(LanError::protocol(kOfferReplyTimeout));
  auto& reply = *answered;
  if (!reply) co_return std::unexpected(reply.error());
  if (auto* r = std::get_if<Reject>(&*reply)) co_return std::unexpected(LanError::rejected(r->reason));
  if (auto* e = std::get_if<Error>(&*reply)) co_return std::unexpected(LanError::peer_error(e->reason));
  if (!std::holds_alternative<Accept>(*reply))
    co_return std::unexpected(LanError::protocol("期望 Accept，得到 " + render_msg(*reply)));

  if (!opened) co_return std::unexpected(std::move(opened.error()));
  if (no_thread) co_return std::unexpected(LanError::io(detail::kNoThread));
  detail::ReadAhead& source = *ahead;
  detail::SocketDeadline frame_deadline(strand, channel.stream(), limits.send_frame_timeout);
  detail::ProgressPace pace;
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
      if (!written) co_return std::unexpected(LanError::protocol(kSendTimeout));
      if (!*written) {
        co_return std::unexpected(
            co_await reason_of_failed_write(channel, limits, written->error()));
      }
      at += frame.size();
      sent += chunk;
      if (on_progress && pace.due(sent, file.size)) on_progress(sent, file.size);
    }
    source.recycle(block);
  }

  auto confirm = co_await detail::within(read_msg(channel), limits.confirm_timeout);
  if (!confirm) co_return std::unexpected(LanError::protocol(kConfirmTimeout));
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
  // What a delivery made afresh needs: the connection's own steps took theirs.
  struct Afresh {
    tcp::endpoint peer;
    DirectIdentity identity;
    std::string ca_pub;
    Uuid account;
    LanLimits limits;
    LanTuning tuning;
  };
  State(const asio::any_io_executor& home, std::optional<SendTurns::Turn> given, Afresh afresh)
      : turn(std::move(given)), afresh(std::move(afresh)), orders(home, 1), outcome(home, 1) {
    if (turn) {
      turns = &turn->owner();
      device = turn->key();
      preparing.emplace(turns->preparing(device));
    }
  }

  // Gives the turn back, and drops the mark of a file still being prepared.
  void let_go() {
    std::optional<SendTurns::Turn> ending;
    std::optional<SendTurns::Preparing> mark;
    {
      std::lock_guard lock(held);
      if (turn) ending.emplace(std::move(*turn));
      turn.reset();
      if (preparing) mark.emplace(std::move(*preparing));
      preparing.reset();
    }
  }
  // The file is known: the turn counts from here as any other.
  void prepared() {
    std::optional<SendTurns::Preparing> mark;
    std::lock_guard lock(held);
    if (preparing) mark.emplace(std::move(*preparing));
    preparing.reset();
  }

  SendTurns* turns = nullptr;  // whose turn the send was given, if any
  std::string device;          // and to which device
  std::mutex held;
  std::optional<SendTurns::Turn> turn;  // given back once the connection has closed
  std::optional<SendTurns::Preparing> preparing;
  const Afresh afresh;
  std::atomic<bool> file_handed{false};
  // The file, or none when the delivery is dropped.
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<Order>)>
      orders;
  // The delivery's outcome, or the exception that ended its steps; no outcome when the
  // set-up failed before the file came and nothing was offered.
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::exception_ptr,
                                              std::optional<LanResult<PeerIdentity>>)>
      outcome;
  detail::OwnThread thread;
};

namespace {

// The connection of an early send, on its own thread: set up, then the file when it comes.
asio::awaitable<void> early_steps(EarlySend::State* state, tcp::endpoint peer,
                                  DirectIdentity identity, std::string ca_pub, Uuid account,
                                  LanLimits limits, LanTuning tuning) {
  auto secured = co_await connect_steps(peer, identity, ca_pub, account, limits);
  const bool failed_before_file = !secured && !state->file_handed.load();
  // A device that could not be reached holds no turn while the file is hashed.
  if (!secured) state->let_go();
  const auto ready_at = detail::Clock::now();
  auto [ec, order] = co_await state->orders.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec || !order) co_return;  // dropped: the connection closes unused
  if (failed_before_file) {
    state->outcome.try_send(boost::system::error_code{}, nullptr, std::nullopt);
    co_return;
  }
  if (secured && detail::Clock::now() - ready_at > limits.offer_timeout / 3) {
    // The receiver may give up on it before the offer arrives. It closes before the new
    // one opens: the device never sees both, which would be one more than its turns.
    boost::system::error_code ignored;
    secured->channel.stream().close(ignored);
    secured = co_await connect_steps(peer, identity, std::move(ca_pub), account, limits);
  }
  SendProgress on_progress = std::move(order->on_progress);
  if (state->turns != nullptr) {
    on_progress = telling_turns(*state->turns, state->device, std::move(on_progress));
  }
  LanResult<PeerIdentity> outcome = std::unexpected(LanError::io(""));
  if (!secured) {
    outcome = std::unexpected(secured.error());
  } else if (auto sent = co_await offer_steps(secured->channel, identity.cert.body.name,
                                              std::move(order->file), std::move(on_progress),
                                              limits, tuning);
             !sent) {
    outcome = std::unexpected(sent.error());
  } else {
    outcome = std::move(secured->peer);
  }
  if (gave_up_on_device(outcome)) {
    std::lock_guard lock(state->held);
    if (state->turn) state->turns->gave_up(*state->turn);
  }
  state->outcome.try_send(boost::system::error_code{}, nullptr, std::move(outcome));
}

}  // namespace

EarlySend::EarlySend(const asio::any_io_executor& home, tcp::endpoint peer, DirectIdentity identity,
                     std::string ca_pub, Uuid expected_account, LanLimits limits, LanTuning tuning,
                     std::optional<SendTurns::Turn> turn) {
  try {
    state_ = std::make_shared<State>(
        home, std::move(turn),
        State::Afresh{peer, identity, ca_pub, expected_account, limits, tuning});
  } catch (const std::system_error&) {
    return;
  }
  // The task uses the state; its end, on `home`, gives the turn back, hands an exception
  // to the send that waits for the outcome, and lets go of its hold on the state (the
  // connection's thread is given back with the last).
  asio::co_spawn(state_->thread.executor(),
                 early_steps(state_.get(), peer, std::move(identity), std::move(ca_pub),
                             expected_account, limits, tuning),
                 asio::bind_executor(home, [state = state_](std::exception_ptr failure) {
                   if (failure) {
                     state->outcome.try_send(boost::system::error_code{}, failure,
                                             std::unexpected(LanError::io("")));
                   }
                   state->let_go();
                 }));
}

EarlySend::EarlySend(EarlySend&&) noexcept = default;

EarlySend::~EarlySend() {
  if (!state_) return;
  state_->prepared();
  state_->orders.try_send(boost::system::error_code{}, std::nullopt);
}

asio::awaitable<LanResult<PeerIdentity>> EarlySend::send(OutgoingFile file,
                                                         SendProgress on_progress) {
  if (!state_) co_return std::unexpected(LanError::io(detail::kNoThread));
  state_->prepared();
  state_->file_handed.store(true);
  // Kept for a connection made afresh.
  state_->orders.try_send(boost::system::error_code{}, State::Order{file, on_progress});
  auto [failure, outcome] = co_await state_->outcome.async_receive(asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
  if (outcome) co_return std::move(*outcome);
  // The set-up failed while the file was prepared, and gave its turn back then.
  const State::Afresh& a = state_->afresh;
  if (state_->turns != nullptr) {
    co_return co_await send_in_turn(*state_->turns, state_->device, a.peer, a.identity, a.ca_pub,
                                    a.account, std::move(file), std::move(on_progress), a.limits,
                                    a.tuning);
  }
  co_return co_await send_file_to_peer(a.peer, a.identity, a.ca_pub, a.account, std::move(file),
                                       std::move(on_progress), a.limits, a.tuning);
}

asio::awaitable<LanResult<PeerIdentity>> send_file_to_peer(
    tcp::endpoint peer, DirectIdentity identity, std::string ca_pub, Uuid expected_account,
    OutgoingFile file, SendProgress on_progress, LanLimits limits, LanTuning tuning) {
  std::optional<detail::OwnThread> thread;
  if (!detail::emplace_with_threads(thread))
    co_return std::unexpected(LanError::io(detail::kNoThread));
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

asio::awaitable<LanResult<PeerIdentity>> send_in_turn(SendTurns& turns, std::string device,
                                                      tcp::endpoint peer, DirectIdentity identity,
                                                      std::string ca_pub, Uuid expected_account,
                                                      OutgoingFile file, SendProgress on_progress,
                                                      LanLimits limits, LanTuning tuning) {
  auto taking = turns.take(device, limits.send_frame_timeout);
  auto turn = co_await std::move(taking);
  if (!turn) co_return std::unexpected(turn.error());
  auto sending = send_file_to_peer(
      peer, std::move(identity), std::move(ca_pub), expected_account, std::move(file),
      telling_turns(turns, device, std::move(on_progress)), limits, tuning);
  auto outcome = co_await std::move(sending);
  if (gave_up_on_device(outcome)) turns.gave_up(*turn);
  co_return outcome;
}

// A send waiting for a turn to a device: resumed once, with the turn handed to it or
// when its wait runs out, whichever comes first. Its timer is used on its own strand
// only, so the taker's end of the wait and the timer's handler never meet.
struct SendTurns::Waiter {
  explicit Waiter(const asio::any_io_executor& executor)
      : strand(asio::make_strand(executor)), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point since{};  // when the wait began; set before it
  bool over = false;  // the taker is done with the wait; on the strand only
  // Resumes the taker, told whether it has its turn; under the mutex, emptied when used.
  common::HandOver<bool> resume;
};

void SendTurns::arm_wait(std::string device, std::shared_ptr<Waiter> waiter,
                         std::chrono::milliseconds limit,
                         std::chrono::steady_clock::time_point when) {
  waiter->timer.expires_at(when);
  waiter->timer.async_wait(
      [this, device = std::move(device), waiter, limit](const boost::system::error_code& ec) {
        if (ec || waiter->over) return;
        if (auto again = look_again_or_give_up(device, *waiter, limit)) {
          arm_wait(device, waiter, limit, *again);
        }
      });
}

std::optional<SendTurns::Turn> SendTurns::try_take(const std::string& device) {
  std::lock_guard lock(mutex_);
  // While sends wait, every turn is out: an ending turn goes to a waiter, not back here.
  Device& d = devices_[device];
  if (d.running == most_) return std::nullopt;
  ++d.running;
  return Turn(*this, device);
}

asio::awaitable<LanResult<SendTurns::Turn>> SendTurns::take(std::string device,
                                                            std::chrono::milliseconds limit) {
  if (auto turn = try_take(device)) co_return std::move(*turn);
  // The turn that ends hands itself over: it resumes this taker on its own executor.
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  waiter->since = std::chrono::steady_clock::now();
  const bool turn = co_await common::await_handed<bool>(
      [this, &device, &waiter, limit](common::HandOver<bool> resume) {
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
        lock.unlock();
        asio::post(waiter->strand, [this, device, waiter, limit] {
          arm_wait(device, waiter, limit, waiter->since + limit);
        });
      });
  // Ends the wait on the strand: a handler of the timer that already went off and has yet
  // to run finds it over and leaves this object alone.
  co_await asio::post(asio::bind_executor(waiter->strand, asio::use_awaitable));
  waiter->over = true;
  waiter->timer.cancel();
  co_await asio::post(asio::use_awaitable);  // back on the taker's own executor
  if (!turn) co_return std::unexpected(LanError::protocol(kConnectTimeout));
  co_return Turn(*this, std::move(device));
}

void SendTurns::moved(const std::string& device) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  if (auto found = devices_.find(device); found != devices_.end()) found->second.headway = now;
}

void SendTurns::gave_up(const Turn& turn) {
  std::vector<common::HandOver<bool>> waiting;
  {
    std::lock_guard lock(mutex_);
    auto found = devices_.find(turn.key());
    if (found == devices_.end()) return;
    for (auto& waiter : found->second.waiting) {
      waiting.push_back(std::exchange(waiter->resume, nullptr));
    }
    found->second.waiting.clear();
  }
  for (auto& resume : waiting) resume(false);
}

SendTurns::Preparing SendTurns::preparing(const std::string& device) {
  std::lock_guard lock(mutex_);
  ++devices_[device].preparing;
  return Preparing(*this, device);
}

void SendTurns::prepared(const std::string& device) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  auto found = devices_.find(device);
  if (found == devices_.end()) return;
  --found->second.preparing;
  found->second.headway = now;
  forget_if_idle(found);
}

void SendTurns::forget_if_idle(std::map<std::string, Device>::iterator found) {
  const Device& d = found->second;
  if (d.running == 0 && d.preparing == 0 && d.waiting.empty()) devices_.erase(found);
}

void SendTurns::give_back(const std::string& device) {
  common::HandOver<bool> next;
  {
    std::lock_guard lock(mutex_);
    auto found = devices_.find(device);
    if (found == devices_.end()) return;
    Device& d = found->second;
    if (d.waiting.empty()) {
      --d.running;
      forget_if_idle(found);
      return;
    }
    next = std::exchange(d.waiting.front()->resume, nullptr);
    d.waiting.pop_front();
    d.headway = std::chrono::steady_clock::now();
  }
  next(true);
}

std::optional<std::chrono::steady_clock::time_point> SendTurns::look_again_or_give_up(
    const std::string& device, Waiter& waiter, std::chrono::milliseconds limit) {
  common::HandOver<bool> resume;
  {
    std::lock_guard lock(mutex_);
    if (!waiter.resume) return std::nullopt;  // a turn came to it first
    auto found = devices_.find(device);
    if (found != devices_.end()) {
      const auto now = std::chrono::steady_clock::now();
      if (found->second.preparing > 0) return now + limit;
      const auto due = std::max(waiter.since, found->second.headway) + limit;
      if (now < due) return due;
      std::erase_if(found->second.waiting,
                    [&](const std::shared_ptr<Waiter>& w) { return w.get() == &waiter; });
    }
    resume = std::exchange(waiter.resume, nullptr);
  }
  resume(false);
  return std::nullopt;
}

}  // namespace parlaneo::lan
