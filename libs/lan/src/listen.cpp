#include "parlaneo/lan/listen.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "async_util.h"
#include "connection_bounds.h"
#include "file_stages.h"
#include "handshake_on_strand.h"
#include "parlaneo/common/file_names.h"
#include "parlaneo/common/hex.h"
#include "parlaneo/common/log.h"
#include "parlaneo/common/uuid_text.h"
#include "receive_file.h"

namespace parlaneo::lan {

namespace {

constexpr std::string_view kLogTarget = "parlaneo_lan::listen";
constexpr std::string_view kChecksumFailed = "sha256 校验失败";
// Why a connection whose peer had not authenticated yet was closed.
constexpr const char* kDisplaced = "未认证的连接过多，最早的已关闭";
// Why an authenticated device's connection is refused, as its peer hears it.
constexpr const char* kDeviceBusy = "同一设备的直连过多";
constexpr const char* kNoThread = "没有可用线程";

// Closes a connection that is not served with a reset: nothing of it lingers here.
void close_at_once(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

std::string ascii_lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// A device's place among its connections, given back before the connection's last
// answer: the sender takes its next turn only once it has that answer, so a sender that
// keeps within the device's bound never finds it taken.
using DevicePlace = std::optional<detail::DeviceHolds::Hold>;

// A reception that failed after "accept": the peer hears why, the user through
// on_failed.
asio::awaitable<LanError> fail_reception(SecureChannel& channel, const LanListenConfig& config,
                                         DevicePlace& place, const std::string& offered_name,
                                         LanError error, std::string reason) {
  place.reset();
  const LanMsg message = Error{reason};
  (void)co_await write_msg(channel, message);
  if (config.on_failed && *config.on_failed) (*config.on_failed)(offered_name, reason);
  co_return error;
}

// Answers a connection that will not be served with an error message, as far as it goes
// within a frame's time; the connection then ends with that reason.
asio::awaitable<LanError> refuse(SecureChannel& channel, const LanLimits& limits,
                                 std::string reason) {
  const LanMsg message = Error{reason};
  (void)co_await detail::within(write_msg(channel, message), limits.send_frame_timeout);
  co_return LanError::protocol(std::move(reason));
}

// The same as the answer to the peer's offer, read within its time first.
asio::awaitable<LanError> refuse_offer(SecureChannel& channel, const LanLimits& limits,
                                       std::string reason) {
  (void)co_await detail::within(read_msg(channel), limits.offer_timeout);
  co_return co_await refuse(channel, limits, std::move(reason));
}

// The connection after its peer has authenticated, on the connection's own thread.
asio::awaitable<LanResult<void>> authenticated_steps(HandshakeOutcome secured,
                                                     LanListenConfig config, DevicePlace place,
                                                     detail::RefusalLog& refusals) {
  SecureChannel& channel = secured.channel;
  const PeerIdentity& peer = secured.peer;

  std::optional<LanResult<LanMsg>> waited;
  {
    detail::SocketDeadline offer_deadline(co_await asio::this_coro::executor, channel.stream(),
                                          config.limits.offer_timeout);
    waited = co_await offer_deadline.run(read_msg(channel));
  }
  if (!waited) co_return std::unexpected(LanError::protocol("接收超时"));
  auto& first = *waited;
  if (!first) co_return std::unexpected(first.error());
  const auto* offer_ptr = std::get_if<Offer>(&*first);
  if (offer_ptr == nullptr)
    co_return std::unexpected(LanError::protocol("期望 Offer，得到 " + render_msg(*first)));
  const Offer offer = *offer_ptr;
  const std::string offered_name = offer.file_name;

  const bool accepted = config.accept && *config.accept && (*config.accept)(peer, offer);
  if (!accepted) {
    place.reset();
    const LanMsg reject = Reject{reject_reason_text()};
    (void)co_await write_msg(channel, reject);
    co_return LanResult<void>{};
  }

  // The socket task reads and decrypts into blocks; writing and hashing them run on
  // threads of their own, taken before the offer is accepted: without them the offer is
  // answered with an error. A failure of either ends the reception with the same texts
  // as when they ran here; the stages stop before the temporary file goes.
  const auto strand = co_await asio::this_coro::executor;
  std::optional<detail::TempFile> temp;
  std::optional<detail::ReceiveStages> stages;
  try {
    stages.emplace(strand,
                   [&temp](std::span<const std::uint8_t> data) { return temp->write(data); });
  } catch (const std::system_error&) {
  }
  if (!stages) {
    refusals.note(detail::Refusal::NoThread);
    place.reset();
    co_return std::unexpected(co_await refuse(channel, config.limits, kNoThread));
  }

  const LanMsg accept = Accept{};
  if (auto w = co_await write_msg(channel, accept); !w) co_return std::unexpected(w.error());

  const std::string name = common::fit_file_name(sanitize_file_name(offered_name));
  std::error_code ignored;
  std::filesystem::create_directories(config.receive_dir, ignored);
  auto created = detail::TempFile::create(config.receive_dir, name);
  if (!created) {
    const std::string reason = created.error().display();
    co_return std::unexpected(
        co_await fail_reception(channel, config, place, offered_name, created.error(), reason));
  }
  temp.emplace(std::move(*created));

  auto fail = [&](LanError error) -> asio::awaitable<LanError> {
    stages.reset();
    temp->remove();
    const std::string reason = error.display();
    co_return co_await fail_reception(channel, config, place, offered_name, std::move(error),
                                      reason);
  };

  detail::SocketDeadline frame_deadline(strand, channel.stream(),
                                        config.limits.receive_frame_timeout);
  constexpr std::size_t kLargestPlaintext = LanLimits::kMaxTransportFrame - noise::kTagLen;
  std::uint64_t received = 0;
  detail::FileBlock* block = nullptr;
  while (received < offer.size) {
    if (block == nullptr) block = co_await stages->acquire();
    auto next = read_frame_into(channel, block->room());
    auto frame = co_await frame_deadline.run(std::move(next));
    LanError error = LanError::protocol("接收超时");
    bool failed = true;
    if (frame && !*frame) {
      error = frame->error();
    } else if (frame) {
      const std::size_t n = **frame;
      if (n > offer.size - received) {
        error = LanError::protocol("数据超出声明大小");
      } else if (auto written = stages->write_failure()) {
        error = std::move(*written);
      } else {
        failed = false;
        received += n;
        block->size += n;
        if (block->capacity - block->size < kLargestPlaintext || received == offer.size) {
          stages->submit(block);
          block = nullptr;
        }
        if (config.on_progress && *config.on_progress)
          (*config.on_progress)(offered_name, received, offer.size);
      }
    }
    if (failed) co_return std::unexpected(co_await fail(std::move(error)));
  }
  if (block != nullptr) stages->submit(block);
  co_await stages->drain();
  if (auto written = stages->write_failure())
    co_return std::unexpected(co_await fail(std::move(*written)));
  const std::string received_sha = stages->hex();
  stages.reset();

  if (auto closed = temp->close(); !closed) {
    temp->remove();
    const std::string reason = closed.error().display();
    co_return std::unexpected(
        co_await fail_reception(channel, config, place, offered_name, closed.error(), reason));
  }

  const std::string offered_sha = ascii_lower(offer.sha256);
  if (received_sha != offered_sha) {
    temp->remove();
    LanError mismatch = LanError::protocol(std::string(kChecksumFailed));
    const std::string reason(kChecksumFailed);
    co_return std::unexpected(
        co_await fail_reception(channel, config, place, offered_name, std::move(mismatch), reason));
  }

  auto final_path = temp->move_to_free_name(config.receive_dir, name);
  if (!final_path) {
    temp->remove();
    const std::string reason = final_path.error().display();
    co_return std::unexpected(
        co_await fail_reception(channel, config, place, offered_name, final_path.error(), reason));
  }

  place.reset();
  const LanMsg done = Done{};
  if (auto w = co_await write_msg(channel, done); !w) co_return std::unexpected(w.error());

  if (config.on_complete && *config.on_complete) {
    (*config.on_complete)(LanReceived{offered_name, *final_path, offered_sha, offer.from_device,
                                      offer.size, peer.device_id});
  }
  co_return LanResult<void>{};
}

}  // namespace

bool accept_all_offers(const PeerIdentity&, const Offer&) { return true; }

std::string reject_reason_text() { return "对端拒绝接收"; }

std::string sanitize_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f || c == '/' || c == ':' || c == '\\') continue;
    // U+0080..U+009F are two bytes in UTF-8: C2 80..C2 9F.
    if (c == 0xc2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  // Never a name that points at the folder itself or its parent.
  if (out.empty() || out == "." || out == "..") return "file";
  return out;
}

std::optional<std::filesystem::path> unique_receive_path(const std::filesystem::path& folder,
                                                         std::string_view name) {
  namespace fs = std::filesystem;
  auto free = [](const fs::path& p) {
    std::error_code ec;
    (void)fs::symlink_status(p, ec);
    return ec.value() == ENOENT || ec == std::errc::no_such_file_or_directory;
  };
  const fs::path candidate = folder / std::string(name);
  if (free(candidate)) return candidate;

  const std::string last = candidate.filename().string();
  std::string stem = last;
  std::string ext;
  if (last.empty() || last == "." || last == "..") {
    stem = "file";
  } else if (auto dot = last.rfind('.'); dot != std::string::npos && dot != 0) {
    stem = last.substr(0, dot);
    ext = last.substr(dot + 1);
  }
  const fs::path parent = candidate.parent_path();
  for (int n = 1; n <= 999; ++n) {
    std::string file = stem + " (" + std::to_string(n) + ")";
    if (!ext.empty()) file += "." + ext;
    fs::path next = parent / file;
    if (free(next)) return next;
  }
  return std::nullopt;
}

namespace {

// One inbound connection. Until its peer has authenticated it is one more task on the
// caller's executor (the shared I/O threads), held among the strangers, when given, and
// ended when told to go; after that it gets a thread of its own, within its device's
// bound.
asio::awaitable<LanResult<void>> inbound_connection(
    tcp::socket stream, LanListenConfig config, std::shared_ptr<detail::ConnectionBounds> bounds,
    std::shared_ptr<detail::Strangers::Entry> stranger) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code no_delay_ignored;
  stream.set_option(tcp::no_delay(true), no_delay_ignored);
  // Told to go, unless the handshake ended first; a handshake cut short closes its socket.
  // The handshake runs on this connection's strand, where the timer that tells it to go
  // completes, so that the race never crosses executors.
  LanResult<HandshakeOutcome> secured = std::unexpected(LanError::protocol(kDisplaced));
  if (stranger) {
    auto handshake = detail::responder_handshake_on_strand(
        std::move(stream), config.identity, config.ca_pub, config.account, config.limits);
    auto told_to_go = stranger->told_to_go.async_wait(asio::as_tuple(asio::use_awaitable));
    auto raced = co_await (std::move(handshake) || std::move(told_to_go));
    bounds->strangers.leave(*stranger);
    if (raced.index() == 0) secured = std::move(std::get<0>(raced));
  } else {
    secured = co_await responder_handshake(std::move(stream), config.identity, config.ca_pub,
                                           config.account, config.limits);
  }
  if (!secured) co_return std::unexpected(secured.error());

  const auto& device = secured->peer.device_id;
  DevicePlace place = bounds->devices.take(device);
  if (!place) {
    bounds->refusals.note(detail::Refusal::DeviceBusy, common::uuid_to_text(device));
    co_return std::unexpected(co_await refuse_offer(secured->channel, config.limits, kDeviceBusy));
  }
  std::optional<detail::OwnThread> thread;
  try {
    thread.emplace();
  } catch (const std::system_error&) {
  }
  if (!thread) {
    bounds->refusals.note(detail::Refusal::NoThread);
    place.reset();
    co_return std::unexpected(co_await refuse_offer(secured->channel, config.limits, kNoThread));
  }
  tcp::socket& socket = secured->channel.stream();
  socket = detail::rehome(std::move(socket), thread->executor());
  co_return co_await thread->run(authenticated_steps(std::move(*secured), std::move(config),
                                                     std::move(place), bounds->refusals));
}

asio::awaitable<void> log_end(asio::awaitable<LanResult<void>> connection) {
  auto result = co_await std::move(connection);
  if (!result) common::logger_for(kLogTarget).debug("直连处理结束: {}", result.error().display());
}

}  // namespace

asio::awaitable<LanResult<void>> handle_inbound_connection(tcp::socket stream,
                                                           LanListenConfig config) {
  auto bounds = std::make_shared<detail::ConnectionBounds>(config.limits);
  return inbound_connection(std::move(stream), std::move(config), std::move(bounds), nullptr);
}

asio::awaitable<void> lan_connection_task(tcp::socket stream, LanListenConfig config) {
  return log_end(handle_inbound_connection(std::move(stream), std::move(config)));
}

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
          log_end(inbound_connection(std::move(socket), config, bounds, std::move(admitted.entry))),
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
