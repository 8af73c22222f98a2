#include "reception.h"

#include <boost/asio/this_coro.hpp>
#include <optional>
#include <system_error>
#include <vector>

#include "async_util.h"
#include "file_stages.h"
#include "parlaneo/common/file_names.h"
#include "parlaneo/common/hex.h"
#include "parlaneo/lan/received_names.h"
#include "progress_pace.h"
#include "receive_file.h"
#include "texts.h"

namespace parlaneo::lan::detail {

namespace {

constexpr std::string_view kChecksumFailed = "sha256 校验失败";

// Reads and drops what the peer sends until the connection ends: true when the peer
// closed it.
asio::awaitable<bool> drop_until_closed(tcp::socket& socket) {
  std::vector<std::uint8_t> sink(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink),
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec == asio::error::eof;
  }
}

// The end of a connection whose peer may still be sending data after the reception
// said why it failed: the sending side is shut after that message and what still comes
// is read and dropped, for at most `limit` or until the peer closes. Closed with data
// unread, the connection would be reset, and the reset can make the peer's next write
// fail before it reads the message.
asio::awaitable<void> linger(tcp::socket& socket, std::chrono::milliseconds limit) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  (void)co_await within(drop_until_closed(socket), limit);
}

class Reception {
 public:
  Reception(HandshakeOutcome secured, LanListenConfig config, DevicePlace place,
            RefusalLog& refusals)
      : secured_(std::move(secured)),
        config_(std::move(config)),
        place_(std::move(place)),
        refusals_(refusals) {}

  asio::awaitable<LanResult<void>> run();

 private:
  SecureChannel& channel() { return secured_.channel; }

  // The peer's one offer, within its time.
  asio::awaitable<LanResult<Offer>> read_offer();
  // The offered bytes into the temporary file; their SHA-256 in hexadecimal, or why the
  // data phase ended.
  asio::awaitable<LanResult<std::string>> receive_data();
  // One data frame decrypted into `block`: its length, or why the data phase ends.
  asio::awaitable<LanResult<std::size_t>> next_frame(SocketDeadline& deadline, FileBlock& block,
                                                     std::uint64_t left);
  // Sends the last answer, the device's place given back first.
  asio::awaitable<LanResult<void>> answer(const LanMsg& message);
  // A reception that failed after "accept": its stages stop and its temporary file goes,
  // the peer hears `reason`, the user through on_failed, and the connection lingers
  // while the peer may still send data; ends with `error`.
  asio::awaitable<LanError> fail(LanError error, std::string reason);
  asio::awaitable<LanError> fail(LanError error) {
    std::string reason = error.display();
    return fail(std::move(error), std::move(reason));
  }

  HandshakeOutcome secured_;
  LanListenConfig config_;
  DevicePlace place_;
  RefusalLog& refusals_;
  Offer offer_;
  // Declared in this order: the stages write into the temporary file and stop first.
  std::optional<TempFile> temp_;
  std::optional<ReceiveStages> stages_;
};

asio::awaitable<LanResult<void>> Reception::run() {
  auto offer = co_await read_offer();
  if (!offer) co_return std::unexpected(offer.error());
  offer_ = std::move(*offer);

  const bool accepted =
      config_.accept && *config_.accept && (*config_.accept)(secured_.peer, offer_);
  if (!accepted) {
    const LanMsg reject = Reject{reject_reason_text()};
    (void)co_await answer(reject);
    co_return LanResult<void>{};
  }

  // The socket task reads and decrypts into blocks; a large file's are written and hashed
  // on threads of their own, taken before the offer is accepted: without them the offer
  // is answered with an error.
  const auto executor = co_await asio::this_coro::executor;
  if (!emplace_with_threads(
          stages_, executor,
          [this](std::span<const std::uint8_t> data) { return temp_->write(data); }, offer_.size,
          config_.tuning)) {
    refusals_.note(Refusal::NoThread);
    place_.reset();
    co_return std::unexpected(co_await refuse(channel(), config_.limits, kNoThread));
  }

  const LanMsg accept = Accept{};
  if (auto w = co_await write_msg(channel(), accept); !w) co_return std::unexpected(w.error());
  // A large file's frames come faster when a read takes many of them at once.
  if (offer_.size > config_.tuning.inline_file_bytes)
    channel().grow_inbox(config_.tuning.receive_read_bytes);

  const std::string name = common::fit_file_name(sanitize_file_name(offer_.file_name));
  // A folder that cannot be made shows when the temporary file cannot be; one made
  // whose entry may not last fails the reception.
  if (auto made = platform::create_folders_durably(config_.receive_dir);
      !made && made.error().step == platform::FolderFailure::Step::sync)
    co_return std::unexpected(co_await fail(file_error(made.error().error)));
  auto created = TempFile::create(config_.receive_dir, name, config_.tuning.write_behind_bytes);
  if (!created) co_return std::unexpected(co_await fail(created.error()));
  temp_.emplace(std::move(*created));

  auto received_sha = co_await receive_data();
  if (!received_sha) co_return std::unexpected(co_await fail(received_sha.error()));
  if (auto closed = temp_->close(); !closed)
    co_return std::unexpected(co_await fail(closed.error()));
  const std::string offered_sha = common::ascii_lower(offer_.sha256);
  if (*received_sha != offered_sha) {
    LanError mismatch = LanError::protocol(std::string(kChecksumFailed));
    // The peer and the user hear the text alone, without the kind's prefix.
    std::string reason(kChecksumFailed);
    co_return std::unexpected(co_await fail(std::move(mismatch), std::move(reason)));
  }
  auto final_path = temp_->move_to_free_name(config_.receive_dir, name);
  if (!final_path) co_return std::unexpected(co_await fail(final_path.error()));

  // The file is whole and lasts: it counts as received whatever becomes of the answer,
  // even when the peer has gone meanwhile.
  if (config_.on_complete && *config_.on_complete) {
    (*config_.on_complete)(LanReceived{offer_.file_name, *final_path, offered_sha,
                                       offer_.from_device, offer_.size, secured_.peer.device_id});
  }
  const LanMsg done = Done{};
  if (auto w = co_await answer(done); !w) co_return std::unexpected(w.error());
  co_return LanResult<void>{};
}

asio::awaitable<LanResult<Offer>> Reception::read_offer() {
  std::optional<LanResult<LanMsg>> waited;
  {
    SocketDeadline deadline(co_await asio::this_coro::executor, channel().stream(),
                            config_.limits.offer_timeout);
    auto read = read_msg(channel());
    waited = co_await deadline.run(std::move(read));
  }
  if (!waited) co_return std::unexpected(LanError::protocol("接收超时"));
  if (!*waited) co_return std::unexpected(waited->error());
  auto* offer = std::get_if<Offer>(&**waited);
  if (offer == nullptr)
    co_return std::unexpected(LanError::protocol("期望 Offer，得到 " + render_msg(**waited)));
  co_return std::move(*offer);
}

asio::awaitable<LanResult<std::string>> Reception::receive_data() {
  SocketDeadline deadline(co_await asio::this_coro::executor, channel().stream(),
                          config_.limits.receive_frame_timeout);
  ProgressPace pace;
  std::uint64_t received = 0;
  FileBlock* block = nullptr;
  while (received < offer_.size) {
    if (block == nullptr) block = co_await stages_->acquire();
    auto frame = co_await next_frame(deadline, *block, offer_.size - received);
    if (!frame) co_return std::unexpected(frame.error());
    received += *frame;
    block->size += *frame;
    if (block->capacity - block->size < kFrameBytes || received == offer_.size) {
      stages_->submit(block);
      block = nullptr;
    }
    if (config_.on_progress && *config_.on_progress && pace.due(received, offer_.size))
      (*config_.on_progress)(offer_.file_name, received, offer_.size);
  }
  if (block != nullptr) stages_->submit(block);
  co_await stages_->drain();
  if (auto written = stages_->write_failure()) co_return std::unexpected(std::move(*written));
  std::string hex = stages_->hex();
  stages_.reset();
  co_return hex;
}

asio::awaitable<LanResult<std::size_t>> Reception::next_frame(SocketDeadline& deadline,
                                                              FileBlock& block,
                                                              std::uint64_t left) {
  auto read = read_frame_into(channel(), block.room());
  auto frame = co_await deadline.run(std::move(read));
  if (!frame) co_return std::unexpected(LanError::protocol("接收超时"));
  if (!*frame) co_return std::unexpected(frame->error());
  if (**frame > left) co_return std::unexpected(LanError::protocol("数据超出声明大小"));
  // A failed write is learnt at the next frame: the rest is not received.
  if (auto written = stages_->write_failure()) co_return std::unexpected(std::move(*written));
  co_return **frame;
}

asio::awaitable<LanResult<void>> Reception::answer(const LanMsg& message) {
  place_.reset();
  co_return co_await write_msg(channel(), message);
}

asio::awaitable<LanError> Reception::fail(LanError error, std::string reason) {
  stages_.reset();
  if (temp_) temp_->remove();
  const LanMsg message = Error{reason};
  const auto told = co_await answer(message);
  if (config_.on_failed && *config_.on_failed) (*config_.on_failed)(offer_.file_name, reason);
  if (told) co_await linger(channel().stream(), config_.limits.linger_after_error);
  co_return error;
}

}  // namespace

asio::awaitable<LanError> refuse(SecureChannel& channel, const LanLimits& limits,
                                 std::string reason) {
  const LanMsg message = Error{reason};
  (void)co_await within(write_msg(channel, message), limits.send_frame_timeout);
  co_return LanError::protocol(std::move(reason));
}

asio::awaitable<LanError> refuse_offer(SecureChannel& channel, const LanLimits& limits,
                                       std::string reason) {
  (void)co_await within(read_msg(channel), limits.offer_timeout);
  co_return co_await refuse(channel, limits, std::move(reason));
}

asio::awaitable<LanResult<void>> receive_offered_file(HandshakeOutcome secured,
                                                      LanListenConfig config, DevicePlace place,
                                                      RefusalLog& refusals) {
  Reception reception(std::move(secured), std::move(config), std::move(place), refusals);
  co_return co_await reception.run();
}

}  // namespace parlaneo::lan::detail
