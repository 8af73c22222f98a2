/*
 * Drives the framing layer over real loopback sockets: what one SecureChannel seals, prefixes with
 * a length and writes, the other must read back whole, however the bytes are cut up on the way.
 * Some tests send through the channel's own write functions, others put hand-built bytes on the
 * socket beneath it to reach cases a correct writer never produces. The two ends share only the
 * session's nonce order, so several tests check the counters as well as the data. Tests that loop
 * over cases build a new pair each time, because a broken or closed channel cannot serve the next
 * case.
 */
#include "parlaneo/lan/channel.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

#include "lan_fixture.h"

namespace parlaneo::lan {
namespace {

using namespace testing;

// Two SecureChannels over a loopback pair, holding the halves of one Noise session.
struct ChannelPair {
  // Declared first so that it is destroyed last: the sockets inside both channels are bound to it.
  asio::io_context io;
  std::optional<SecureChannel> a;
  std::optional<SecureChannel> b;

  ChannelPair() {
    auto [client, server] = socket_pair(io);
    auto [ta, tb] = transport_pair();
    a.emplace(std::move(client), std::move(ta));
    b.emplace(std::move(server), std::move(tb));
  }

  // Bypasses the cipher and the length prefix, so the send nonce does not move. The write blocks
  // the test's only thread, so the bytes must fit in the socket buffers when nobody is reading
  // yet.
  void raw_write(SecureChannel& ch, std::span<const std::uint8_t> bytes) {
    asio::write(ch.stream(), asio::buffer(bytes.data(), bytes.size()));
  }
};

struct ChannelTest : ::testing::Test, ChannelPair {};

TEST_F(ChannelTest, MessagesAndDataFramesBothWays) {
  auto sent = run(io, [](ChannelPair& t) -> asio::awaitable<LanResult<LanMsg>> {
    const LanMsg offer = Offer{"a", 1, "s", "d"};
    // The write finishes before the read begins, in one coroutine, so the whole frame has to fit
    // in the socket buffers.
    auto w = co_await write_msg(*t.a, offer);
    if (!w) co_return std::unexpected(w.error());
    co_return co_await read_msg(*t.b);
  }(static_cast<ChannelPair&>(*this)));
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, LanMsg(Offer{"a", 1, "s", "d"}));

  const std::vector<std::uint8_t> data(LanLimits::kDataChunk, 0x5a);
  auto echoed = run(io, [](ChannelPair& t, const std::vector<std::uint8_t>& data)
                            -> asio::awaitable<LanResult<std::vector<std::uint8_t>>> {
    if (auto w = co_await write_frame(*t.b, data); !w) co_return std::unexpected(w.error());
    co_return co_await read_frame(*t.a);
  }(static_cast<ChannelPair&>(*this), data));
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, data);
  // Each direction counts on its own: the offer moved a's send counter to 1, and the data frame
  // coming back moved its receive counter to 1.
  EXPECT_EQ(a->transport().send_cipher().nonce(), 1u);
  EXPECT_EQ(a->transport().receive_cipher().nonce(), 1u);
}

TEST_F(ChannelTest, FramesSharingOneReadAndFramesSplitAcrossReads) {
  // The first two frames and two bytes of the third's prefix arrive together; the rest of
  // the third arrives later, in two pieces.
  const std::vector<std::vector<std::uint8_t>> plain = {
      {1, 2, 3}, std::vector<std::uint8_t>(LanLimits::kDataChunk, 7), {9, 8}};
  std::vector<std::uint8_t> wire;
  std::size_t third = 0;
  for (const auto& p : plain) {
    // Overwritten on each pass, so it ends as the offset where the last frame starts.
    third = wire.size();
    // Sealing takes the next send nonce, so frames must be sealed in the order they go on the
    // wire.
    auto sealed = a->transport().write_message(p);
    ASSERT_TRUE(sealed);
    const auto prefix = length_prefix(static_cast<std::uint32_t>(sealed->size()));
    wire.insert(wire.end(), prefix.begin(), prefix.end());
    wire.insert(wire.end(), sealed->begin(), sealed->end());
  }
  const std::size_t cut = third + 2;
  raw_write(*a, std::span(wire).first(cut));
  const std::vector<std::uint8_t> rest(wire.begin() + static_cast<std::ptrdiff_t>(cut), wire.end());

  auto got = run(io, [](ChannelPair& t, const std::vector<std::uint8_t>& rest)
                         -> asio::awaitable<std::vector<LanResult<std::vector<std::uint8_t>>>> {
    std::vector<LanResult<std::vector<std::uint8_t>>> frames;
    // Bytes of the third frame that come in with the second must be kept for the next call, or the
    // third loses the start of its prefix.
    for (int i = 0; i < 2; ++i) frames.push_back(co_await read_frame(*t.b));
    auto late_writer = [](ChannelPair& t, const std::vector<std::uint8_t>& rest)
        -> asio::awaitable<void> {
      asio::steady_timer pause(t.io);
      // The rest is 20 bytes: 2 of the prefix, then 2 of plaintext sealed with a 16-byte tag. The
      // first piece completes the prefix and carries 3 bytes of ciphertext; the second brings the
      // other 15.
      const std::array<std::span<const std::uint8_t>, 2> pieces{std::span(rest).first(5),
                                                                std::span(rest).subspan(5)};
      for (const auto piece : pieces) {
        // The pause lets the reader run dry and suspend in mid-frame before the next piece is
        // sent.
        pause.expires_after(std::chrono::milliseconds(20));
        co_await pause.async_wait(asio::use_awaitable);
        co_await asio::async_write(t.a->stream(), asio::buffer(piece.data(), piece.size()),
                                   asio::use_awaitable);
      }
    };
    // Runs beside the read below on the same context. Awaiting it here instead would put the whole
    // frame in the socket before the read started.
    asio::co_spawn(t.io, late_writer(t, rest), asio::detached);
    frames.push_back(co_await read_frame(*t.b));
    co_return frames;
  }(static_cast<ChannelPair&>(*this), rest));

  ASSERT_EQ(got.size(), plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    ASSERT_TRUE(got[i]) << "frame " << i << ": " << got[i].error().display();
    EXPECT_EQ(*got[i], plain[i]) << "frame " << i;
  }
  EXPECT_EQ(b->transport().receive_cipher().nonce(), 3u);
}

TEST_F(ChannelTest, WriterLimitAndReaderLimitDiffer) {
  // 65,519 bytes of plaintext make a 65,535-byte frame that every reader refuses.
  auto too_long = run(io, [](ChannelPair& t) -> asio::awaitable<LanResult<std::vector<std::uint8_t>>> {
    const std::vector<std::uint8_t> big(65'519, 1);
    if (auto w = co_await write_frame(*t.a, big); !w) co_return std::unexpected(w.error());
    co_return co_await read_frame(*t.b);
  }(static_cast<ChannelPair&>(*this)));
  ASSERT_FALSE(too_long);
  // A protocol error, not an encryption error, shows that the writer let the frame through and the
  // reader refused it.
  EXPECT_EQ(too_long.error().display(), "协议错误: 帧超长: 65535");
}

TEST_F(ChannelTest, OversizedPlaintextWritesNothing) {
  auto result = run(io, [](ChannelPair& t) -> asio::awaitable<std::pair<LanResult<void>, LanResult<LanMsg>>> {
    // With the 16-byte tag this makes 65,536 bytes, one more than a Noise message may have.
    const std::vector<std::uint8_t> big(65'520, 1);
    auto refused = co_await write_frame(*t.a, big);
    // A leftover prefix would be taken for the length of this message, and a spent nonce would
    // make it fail to decrypt.
    const LanMsg done = Done{};
    (void)co_await write_msg(*t.a, done);
    co_return std::pair{refused, co_await read_msg(*t.b)};
  }(static_cast<ChannelPair&>(*this)));
  ASSERT_FALSE(result.first);
  EXPECT_EQ(result.first.error().display(), "加密错误: input error");
  ASSERT_TRUE(result.second) << "the refused frame left no bytes and no nonce behind";
  EXPECT_EQ(*result.second, LanMsg(Done{}));
}

TEST_F(ChannelTest, LargestReadableFrameIsAccepted) {
  auto got = run(io, [](ChannelPair& t) -> asio::awaitable<LanResult<std::vector<std::uint8_t>>> {
    // The limit counts ciphertext, so the tag's 16 bytes come off the plaintext; the sealed frame
    // is then exactly at the limit.
    const std::vector<std::uint8_t> max(LanLimits::kMaxTransportFrame - 16, 3);
    if (auto w = co_await write_frame(*t.a, max); !w) co_return std::unexpected(w.error());
    co_return co_await read_frame(*t.b);
  }(static_cast<ChannelPair&>(*this)));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), LanLimits::kMaxTransportFrame - 16u);
}

TEST_F(ChannelTest, BrokenFramesOnTheWire) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    // Where false, the connection stays open, so the reader must reach its error from the bytes
    // alone. The oversized case sends only a prefix: a reader that waited for the body before
    // checking the length would never answer.
    bool close_after;
    const char* error;
  };
  auto prefix = [](std::uint32_t n) {
    auto p = length_prefix(n);
    return std::vector<std::uint8_t>(p.begin(), p.end());
  };
  // `n` is the announced length and `body` the zero bytes really sent; 100 and 10 give a frame cut
  // short.
  auto with_body = [&](std::uint32_t n, std::size_t body) {
    auto v = prefix(n);
    v.resize(v.size() + body, 0);
    return v;
  };
  const Case cases[] = {
      {"empty frame", prefix(0), false, "加密错误: decrypt error"},
      {"shorter than a tag", with_body(15, 15), false, "加密错误: decrypt error"},
      {"garbage", with_body(40, 40), false, "加密错误: decrypt error"},
      {"announces too much", prefix(62'465), false, "协议错误: 帧超长: 62465"},
      {"ends inside the prefix", {0, 0}, true, "IO 错误: early eof"},
      {"ends inside the body", with_body(100, 10), true, "IO 错误: early eof"},
      {"ends before a frame", {}, true, "IO 错误: early eof"},
  };
  for (const auto& c : cases) {
    ChannelPair t;
    if (!c.bytes.empty()) t.raw_write(*t.a, c.bytes);
    if (c.close_after) t.a->stream().close();
    auto got = run(t.io, read_frame(*t.b));
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().display(), c.error) << c.what;
    // Neither a failed decryption nor a frame that never became whole uses up a receive nonce.
    EXPECT_EQ(t.b->transport().receive_cipher().nonce(), 0u) << c.what;
  }
}

TEST_F(ChannelTest, MessageFrameWithTrailingBytes) {
  struct Case {
    std::string plaintext;
    bool ok;
  };
  // Whitespace after the JSON value is accepted; any other trailing byte fails the whole message.
  const Case cases[] = {{"{\"type\":\"accept\"}\n", true},
                        {"{\"type\":\"accept\"}.", false},
                        {"not json", false}};
  for (const auto& c : cases) {
    ChannelPair t;
    auto got = run(t.io, [](ChannelPair& t, std::string p) -> asio::awaitable<LanResult<LanMsg>> {
      (void)co_await write_frame(*t.a, bytes_of(p));
      co_return co_await read_msg(*t.b);
    }(t, c.plaintext));
    EXPECT_EQ(got.has_value(), c.ok) << c.plaintext;
    if (!c.ok) {
      // Only the fixed start is compared, since the parser's own detail follows it.
      EXPECT_TRUE(got.error().display().starts_with("协议错误: 消息解析失败: "));
    }
  }
}

TEST_F(ChannelTest, MessageSplitAtEveryPointArrivesWhole) {
  // One message frame delivered in two writes, split at every byte position; the reader
  // consumes the first piece before the second is sent.
  const std::string text = encode_msg(Reject{"对端拒绝接收"});
  // The wire's size is known only after sealing, so the loop ends from inside. Both extremes are
  // covered: nothing in the first write, and everything in it.
  for (std::size_t split = 0;; ++split) {
    ChannelPair t;
    const auto cipher = t.a->transport().write_message(bytes_of(text)).value();
    const auto p = length_prefix(static_cast<std::uint32_t>(cipher.size()));
    std::vector<std::uint8_t> wire(p.begin(), p.end());
    wire.insert(wire.end(), cipher.begin(), cipher.end());
    if (split > wire.size()) break;

    t.raw_write(*t.a, std::span(wire).first(split));
    auto slot = spawn(t.io, read_msg(*t.b));
    // Runs handlers until none is ready, which leaves the reader suspended on the missing bytes.
    while (t.io.poll() > 0) {
    }
    // When the first write held the whole frame, the read may already be done.
    if (split < wire.size()) {
      ASSERT_FALSE(slot->has_value()) << split;
    }
    t.raw_write(*t.a, std::span(wire).subspan(split));
    // A poll that runs out of work stops the context, and run() would then return at once without
    // this.
    t.io.restart();
    t.io.run();
    // The first half says the coroutine finished, the second that it finished without an error.
    ASSERT_TRUE(slot->has_value() && slot->value()) << "split at " << split;
    EXPECT_EQ(slot->value().value(), LanMsg(Reject{"对端拒绝接收"}));
  }
}

TEST_F(ChannelTest, HandshakeFrames) {
  struct Case {
    std::uint32_t len;
    const char* error;
  };
  // The limit of 4096 is inclusive. An empty body passes here, unlike in a transport frame,
  // because handshake frames are read from the bare stream with no tag to check.
  for (const Case c : {Case{4096, nullptr}, Case{0, nullptr}, Case{4097, "协议错误: 握手帧超长: 4097"}}) {
    ChannelPair t;
    // A refused case sends its prefix alone, so the refusal must come before any of the body is
    // read.
    const std::vector<std::uint8_t> body(c.error ? 0 : c.len, 0x42);
    if (c.error) {
      auto p = length_prefix(c.len);
      t.raw_write(*t.a, p);
    } else {
      run(t.io, write_handshake_frame(t.a->stream(), body)).value();
    }
    auto got = run(t.io, read_handshake_frame(t.b->stream()));
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().display(), c.error);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, body);
    }
  }
}

}  // namespace
}  // namespace parlaneo::lan
