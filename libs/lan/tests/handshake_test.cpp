/*
 * Checks the LAN handshake over loopback TCP: three Noise messages that set up an encrypted
 * channel, then an exchange of certificates in which either side may refuse the other. The tests
 * run the library on both ends, or on one end against a scripted peer or raw bytes that break the
 * expected sequence. Both ends are coroutines queued on the fixture's io_context before io.run()
 * drives them on the test's own thread, so shared state needs no locks. Results land in slots that
 * are read once run() has returned, and failures are compared by their exact display text.
 */
#include "parlaneo/lan/handshake.h"

#include <gtest/gtest.h>

#include "lan_fixture.h"

namespace parlaneo::lan {
namespace {

using namespace testing;
using common::testing::TestCa;

constexpr char kAlice[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kBob[] = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
// Must differ from kAccount, which make_identity puts into a certificate by default.
constexpr char kOtherAccount[] = "00000000-0000-4000-8000-000000000001";

// Alice and Bob share kAccount and the authority, so a handshake between them succeeds unless a
// test changes one of its inputs. GoogleTest builds a new instance for each test.
class HandshakeTest : public ::testing::Test {
 protected:
  asio::io_context io;
  TestCa ca;
  // Has to stay below ca: members are initialised in declaration order, and ca issues this
  // certificate. The seed selects the key pair, so a scripted peer that presents Bob's certificate
  // must also use seed 22.
  DirectIdentity alice = make_identity(ca, 21, kAlice, "Alice PC");
  DirectIdentity bob = make_identity(ca, 22, kBob, "Bob 的笔记本");

  struct Both {
    LanResult<HandshakeOutcome> initiator;
    LanResult<HandshakeOutcome> responder;
  };

  // Spawns both sides before running, since each waits for messages from the other. Everything is
  // taken by value and moved into the coroutines, so callers can reuse their identities for the
  // next case.
  Both run_both(DirectIdentity init_id, std::string init_ca, Uuid init_account,
                DirectIdentity resp_id, std::string resp_ca, Uuid resp_account) {
    auto [client, server] = socket_pair(io);
    auto i = spawn(io, initiator_handshake(std::move(client), std::move(init_id),
                                           std::move(init_ca), init_account));
    auto r = spawn(io, responder_handshake(std::move(server), std::move(resp_id),
                                           std::move(resp_ca), resp_account));
    // An io_context that ran out of work stays stopped, and run() would return at once. Tests that
    // loop over cases come through here repeatedly.
    io.restart();
    io.run();
    return {std::move(i->value()), std::move(r->value())};
  }
};

TEST_F(HandshakeTest, BothSidesLearnTheOtherDevice) {
  auto [i, r] = run_both(alice, ca.pub_hex(), uuid(kAccount), bob, ca.pub_hex(), uuid(kAccount));
  ASSERT_TRUE(i) << i.error().display();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(i->peer, (PeerIdentity{uuid(kBob), uuid(kAccount), "Bob 的笔记本"}));
  EXPECT_EQ(r->peer, (PeerIdentity{uuid(kAlice), uuid(kAccount), "Alice PC"}));

  // The channel works after the exchange, in both directions.
  auto echoed = run(io, [](HandshakeOutcome& a, HandshakeOutcome& b) -> asio::awaitable<LanResult<LanMsg>> {
    const LanMsg done = Done{};
    (void)co_await write_msg(b.channel, done);
    co_return co_await read_msg(a.channel);
  }(*i, *r));
  EXPECT_EQ(echoed.value(), LanMsg(Done{}));
}

TEST_F(HandshakeTest, CertificateFailuresOnEachSide) {
  TestCa other_ca(8);
  struct Case {
    const char* what;
    DirectIdentity bob_id;
    std::string bob_ca;
    Uuid bob_account;
    const char* initiator_error;  // nullptr: succeeds
    // nullptr means that the responder succeeds. The loop tests for it on this side alone, because
    // the initiator must fail in each case.
    const char* responder_error;
  };
  // Bob's certificate names his key, but he runs the handshake with another one.
  DirectIdentity bob_wrong_key = bob;
  // The certificate still names the public key of seed 22, while the handshake proves possession
  // of the key of seed 77.
  bob_wrong_key.key = common::testing::device_static_key(77);
  // In the first two cases Bob's own expectations match his certificate, so the refusal is mutual:
  // each side rejects the other's authority or account. In the third only Alice sees a mismatch;
  // her certificate is in order, so Bob's side succeeds.
  const Case cases[] = {
      {"other authority", make_identity(other_ca, 22, kBob, "Bob"), other_ca.pub_hex(),
       uuid(kAccount), "证书校验失败: 证书签名无效", "证书校验失败: 证书签名无效"},
      {"other account", make_identity(ca, 22, kBob, "Bob", kOtherAccount), ca.pub_hex(),
       uuid(kOtherAccount), "证书校验失败: 对端账号不匹配", "证书校验失败: 对端账号不匹配"},
      {"static key differs from certificate", bob_wrong_key, ca.pub_hex(), uuid(kAccount),
       "证书校验失败: 证书公钥与握手身份不一致", nullptr},
  };
  for (const auto& c : cases) {
    auto [i, r] = run_both(alice, ca.pub_hex(), uuid(kAccount), c.bob_id, c.bob_ca, c.bob_account);
    ASSERT_FALSE(i) << c.what;
    EXPECT_EQ(i.error().display(), c.initiator_error) << c.what;
    if (c.responder_error == nullptr) {
      EXPECT_TRUE(r) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().display(), c.responder_error) << c.what;
    }
  }
}

// A peer scripted on raw Noise, to send what the library itself never would.
struct ScriptedPeer {
  tcp::socket socket;
  // Optional so that the constructor body can fill it from create()'s result. into_channel() moves
  // the state out, after which no further handshake message can be sent or read.
  std::optional<noise::HandshakeState> hs;
  // Sizes of the Noise messages read by this peer, in order of arrival; messages it writes are not
  // recorded.
  std::vector<std::size_t> received_lengths;

  ScriptedPeer(tcp::socket s, noise::Role role, std::uint8_t seed) : socket(std::move(s)) {
    hs.emplace(noise::HandshakeState::create(
                   {.role = role, .static_key = common::testing::device_static_key(seed)})
                   .value());
  }

  // The Noise state decides which message comes next, so calls must alternate in role order: an
  // initiator sends, receives, sends; a responder receives, sends, receives. An error makes
  // value() throw, which leaves io.run() and fails the test.
  asio::awaitable<void> send_next() {
    auto m = hs->write_message({}).value();
    (void)co_await write_handshake_frame(socket, m);
  }
  asio::awaitable<void> receive_next() {
    auto m = (co_await read_handshake_frame(socket)).value();
    received_lengths.push_back(m.size());
    hs->read_message(m).value();
  }
  // Call once, after the third message. It moves the socket too, so the returned channel then owns
  // the connection.
  SecureChannel into_channel() {
    auto transport = std::move(*hs).into_transport().value();
    return SecureChannel(std::move(socket), std::move(transport));
  }
};

TEST_F(HandshakeTest, HandshakeFramesCarry32And96And64Bytes) {
  auto [client, server] = socket_pair(io);
  auto i = spawn(io, initiator_handshake(std::move(client), alice, ca.pub_hex(), uuid(kAccount)));
  auto peer = std::make_shared<ScriptedPeer>(std::move(server), noise::Role::Responder, 22);
  // The coroutine takes its data as parameters, which are kept in its frame. Captures would
  // dangle, because the lambda object is gone before io.run() starts the body.
  auto script = spawn(io, [](std::shared_ptr<ScriptedPeer> p, DirectIdentity bob)
                              -> asio::awaitable<LanResult<LanMsg>> {
    co_await p->receive_next();
    co_await p->send_next();
    co_await p->receive_next();
    SecureChannel ch = p->into_channel();
    // Reading before writing proves the order: an initiator that waited for the peer's certificate
    // first would leave both sides waiting, and its handshake would fail.
    auto first = co_await read_msg(ch);
    const LanMsg own = cert_to_json(bob.cert);
    (void)co_await write_msg(ch, own);
    co_return first;
  }(peer, bob));
  io.run();
  // The peer receives messages 1 and 3, hence two entries; message 2 is its own.
  EXPECT_EQ(peer->received_lengths, (std::vector<std::size_t>{32, 64}));
  ASSERT_TRUE(i->value()) << i->value().error().display();
  const auto& first = script->value();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, cert_to_json(alice.cert)) << "the initiator sends its certificate first";
}

TEST_F(HandshakeTest, ResponderSendsItsCertificateEvenToAPeerThatFails) {
  TestCa other_ca(8);
  const DirectIdentity stranger = make_identity(other_ca, 23, kBob, "stranger");
  auto [client, server] = socket_pair(io);
  auto r = spawn(io, responder_handshake(std::move(server), alice, ca.pub_hex(), uuid(kAccount)));
  auto peer = std::make_shared<ScriptedPeer>(std::move(client), noise::Role::Initiator, 23);
  auto script = spawn(io, [](std::shared_ptr<ScriptedPeer> p, DirectIdentity me)
                              -> asio::awaitable<LanResult<LanMsg>> {
    co_await p->send_next();
    co_await p->receive_next();
    co_await p->send_next();
    SecureChannel ch = p->into_channel();
    const LanMsg own = cert_to_json(me.cert);
    (void)co_await write_msg(ch, own);
    co_return co_await read_msg(ch);
  }(peer, stranger));
  io.run();
  ASSERT_FALSE(r->value());
  EXPECT_EQ(r->value().error().display(), "证书校验失败: 证书签名无效");
  ASSERT_TRUE(script->value());
  // The responder's certificate arrives although its handshake ended in a refusal.
  EXPECT_EQ(script->value().value(), cert_to_json(alice.cert));
}

TEST_F(HandshakeTest, ResponderRefusesAnOfferInPlaceOfACertificate) {
  auto [client, server] = socket_pair(io);
  auto r = spawn(io, responder_handshake(std::move(server), alice, ca.pub_hex(), uuid(kAccount)));
  auto peer = std::make_shared<ScriptedPeer>(std::move(client), noise::Role::Initiator, 23);
  auto script = spawn(io, [](std::shared_ptr<ScriptedPeer> p) -> asio::awaitable<LanResult<LanMsg>> {
    co_await p->send_next();
    co_await p->receive_next();
    co_await p->send_next();
    SecureChannel ch = p->into_channel();
    // A well-formed message on a working channel, but of the wrong kind for this step.
    const LanMsg offer = Offer{"a.txt", 5, "ab", "PC"};
    (void)co_await write_msg(ch, offer);
    co_return co_await read_msg(ch);
  }(peer));
  io.run();
  ASSERT_FALSE(r->value());
  EXPECT_EQ(r->value().error().display(),
            R"(协议错误: 期望证书，得到 Offer(Offer { file_name: "a.txt", size: 5, sha256: "ab", from_device: "PC" }))");
  ASSERT_FALSE(script->value()) << "nothing is answered";
  // Had the responder sent its certificate before refusing, this read would have succeeded instead
  // of meeting the end of the stream.
  EXPECT_EQ(script->value().error().display(), "IO 错误: early eof");
}

TEST_F(HandshakeTest, BrokenHandshakeMessages) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> reply;  // raw bytes sent in place of message 2
    bool close;
    const char* error;
  };
  // Announced length and actual body size are independent, so a prefix can promise more than
  // follows.
  auto frame = [](std::uint32_t len, std::size_t body) {
    auto p = length_prefix(len);
    std::vector<std::uint8_t> v(p.begin(), p.end());
    v.resize(v.size() + body, 0x11);
    return v;
  };
  // The 5000 case sends a prefix without a body, so it must be refused on the length alone. With
  // 96 bytes the message gets as far as decryption; 40 bytes are rejected as input before that.
  const Case cases[] = {
      {"too long", frame(5000, 0), false, "协议错误: 握手帧超长: 5000"},
      {"garbage", frame(96, 96), false, "加密错误: decrypt error"},
      {"too short", frame(40, 40), false, "加密错误: input error"},
      {"closed", {}, true, "IO 错误: early eof"},
  };
  for (const auto& c : cases) {
    auto [client, server] = socket_pair(io);
    auto i = spawn(io, initiator_handshake(std::move(client), alice, ca.pub_hex(), uuid(kAccount)));
    spawn_void(io, [](tcp::socket s, std::vector<std::uint8_t> reply, bool close) -> asio::awaitable<void> {
      (void)co_await read_handshake_frame(s);
      if (!reply.empty()) co_await asio::async_write(s, asio::buffer(reply), asio::use_awaitable);
      // Message 1 has been read by now; closing with unread data can reset the connection instead
      // of ending the stream cleanly.
      if (close) s.close();
      else (void)co_await read_handshake_frame(s);  // hold the connection until the peer gives up
    }(std::move(server), c.reply, c.close));
    io.restart();
    io.run();
    ASSERT_FALSE(i->value()) << c.what;
    EXPECT_EQ(i->value().error().display(), c.error) << c.what;
  }
}

TEST_F(HandshakeTest, OneDeadlineCoversTheWholeStep) {
  LanLimits quick;
  quick.handshake_timeout = std::chrono::milliseconds(300);
  // Consulted only when the scripted peer initiates. As responder it always completes the three
  // messages and withholds its certificate.
  enum class Stall { AfterMessage1, BeforeCertificate };
  struct Case {
    const char* what;
    noise::Role library_role;
    Stall stall;
  };
  const Case cases[] = {
      {"responder, peer silent after message 1", noise::Role::Responder, Stall::AfterMessage1},
      {"responder, peer never sends its certificate", noise::Role::Responder,
       Stall::BeforeCertificate},
      {"initiator, peer never sends its certificate", noise::Role::Initiator,
       Stall::BeforeCertificate},
  };
  for (const auto& c : cases) {
    auto [client, server] = socket_pair(io);
    const bool library_initiates = c.library_role == noise::Role::Initiator;
    // Only the chosen branch moves its socket, which leaves the other end intact for the scripted
    // peer.
    auto result = library_initiates
                      ? spawn(io, initiator_handshake(std::move(client), alice, ca.pub_hex(),
                                                      uuid(kAccount), quick))
                      : spawn(io, responder_handshake(std::move(server), alice, ca.pub_hex(),
                                                      uuid(kAccount), quick));
    auto peer = std::make_shared<ScriptedPeer>(
        library_initiates ? std::move(server) : std::move(client),
        library_initiates ? noise::Role::Responder : noise::Role::Initiator, 22);
    spawn_void(io, [](std::shared_ptr<ScriptedPeer> p, bool responder, Stall stall,
                      std::shared_ptr<std::optional<LanResult<HandshakeOutcome>>> watched)
                       -> asio::awaitable<void> {
      if (responder) {
        co_await p->receive_next();
        co_await p->send_next();
        co_await p->receive_next();
      } else {
        co_await p->send_next();
        if (stall == Stall::BeforeCertificate) {
          co_await p->receive_next();
          co_await p->send_next();
        }
      }
      // Stay connected and silent until the library side has given up, then read to
      // the end of the stream.
      std::array<std::uint8_t, 512> sink{};
      for (;;) {
        auto [ec, n] = co_await p->socket.async_read_some(asio::buffer(sink),
                                                          asio::as_tuple(asio::use_awaitable));
        if (ec) break;
      }
      // watched is the library side's result slot: the stream may end only once that side has its
      // outcome.
      EXPECT_TRUE(watched->has_value());
    }(peer, library_initiates, c.stall, result));
    io.restart();
    io.run();
    ASSERT_FALSE(result->value()) << c.what;
    EXPECT_EQ(result->value().error().display(), "协议错误: 握手超时") << c.what;
  }
}

}  // namespace
}  // namespace parlaneo::lan
