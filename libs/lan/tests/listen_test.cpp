#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <system_error>

#include "parlaneo/platform/file_io.h"
#include "parlaneo/platform/folder_sync_failure.h"
#include "parlaneo/platform/testing.h"
#include "transfer_fixture.h"

namespace parlaneo::lan {
namespace {

using namespace testing;

// Bytes that do not repeat within a frame.
std::string patterned(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 2654435761u) >> 13);
  return out;
}

TEST_F(TransferTest, ClashingNamesAreNumberedAndOfferedNamesReachCallbacks) {
  std::filesystem::create_directories(receive_dir.path() / "inbox");
  std::ofstream(receive_dir.path() / "inbox" / "abcd.txt") << "old";
  const auto endpoint = start_listener(listen_config());
  auto file = write_file("plain.txt", "new");
  file.name = "a/b:c\\d.txt";
  auto result = send(endpoint, file);
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_EQ(events->complete.size(), 1u);
  EXPECT_EQ(events->complete[0].name, "a/b:c\\d.txt");
  EXPECT_EQ(events->complete[0].path.filename(), "abcd (1).txt");
  EXPECT_EQ(read_all(receive_dir.path() / "inbox" / "abcd.txt"), "old");
  EXPECT_EQ(std::get<0>(events->progress.at(0)), "a/b:c\\d.txt");
}

// A peer may offer a name that is not UTF-8 (Linux file names are bytes): it
// is saved, and reported, with U+FFFD for each byte outside UTF-8.
TEST_F(TransferTest, OfferedNamesThatAreNotUtf8AreSavedAsTheyAreShown) {
  const std::pair<std::string, std::string> cases[] = {
      {"caf\xe9-latin1.txt", "caf\uFFFD-latin1.txt"},
      {"cut-\xe2\x82.txt", "cut-\uFFFD\uFFFD.txt"},
  };
  for (const auto& [offered, shown] : cases) {
    const auto endpoint = start_listener(listen_config());
    auto file = write_file("plain", "content");
    file.name = offered;
    auto result = send(endpoint, file);
    ASSERT_TRUE(result) << result.error().display();
  }
  ASSERT_EQ(events->complete.size(), 2u);
  EXPECT_TRUE(events->failed.empty());
  for (std::size_t k = 0; k < 2; ++k) {
    const auto& got = events->complete[k];
    EXPECT_EQ(got.name, cases[k].second);
    EXPECT_EQ(got.path.filename().string(), cases[k].second);
    EXPECT_EQ(read_all(got.path), "content");
    EXPECT_EQ(std::get<0>(events->progress.at(k)), cases[k].second);
  }
}

// A peer may offer a name longer than this file system takes: it is shortened
// at a character boundary, keeps its extension, and is numbered when taken.
TEST_F(TransferTest, OfferedNamesTooLongForTheFileSystemAreShortened) {
  std::string long_name;
  for (int k = 0; k < 86; ++k) long_name += "报";
  long_name += ".pdf";
  for (int round = 0; round < 2; ++round) {
    const auto endpoint = start_listener(listen_config());
    auto file = write_file("long", "content");
    file.name = long_name;
    auto result = send(endpoint, file);
    ASSERT_TRUE(result) << result.error().display();
  }
  ASSERT_EQ(events->complete.size(), 2u);
  EXPECT_TRUE(events->failed.empty());
  for (const auto& got : events->complete) {
    EXPECT_EQ(got.name, long_name);
    const std::string file = got.path.filename().string();
    EXPECT_LE(file.size(), 255u);
    EXPECT_TRUE(file.ends_with(".pdf")) << file;
    EXPECT_EQ(read_all(got.path), "content");
  }
  EXPECT_TRUE(events->complete[1].path.filename().string().ends_with(" (1).pdf"));
}

TEST_F(TransferTest, SimultaneousReceptionsOfOneNameKeepApart) {
  const auto endpoint = start_listener(listen_config());
  const std::string first(150'000, '1');
  const std::string second(90'000, '2');
  auto f1 = write_file("one", first);
  auto f2 = write_file("two", second);
  f1.name = f2.name = "same.bin";
  auto r1 = spawn(io, send_file_to_peer(endpoint, sender, ca.pub_hex(), uuid(kAccount), f1, {}));
  auto r2 = spawn(io, send_file_to_peer(endpoint, sender, ca.pub_hex(), uuid(kAccount), f2, {}));
  spawn_void(io, [](std::shared_ptr<std::optional<LanResult<PeerIdentity>>> a,
                    std::shared_ptr<std::optional<LanResult<PeerIdentity>>> b,
                    TransferTest* t) -> asio::awaitable<void> {
    while (!a->has_value() || !b->has_value())
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    t->stop_listener();
  }(r1, r2, this));
  io.run();
  ASSERT_TRUE(r1->value() && r2->value());
  EXPECT_EQ(stored_files(), (std::vector<std::string>{"same (1).bin", "same.bin"}));
  ASSERT_EQ(events->complete.size(), 2u);
  for (const auto& got : events->complete)
    EXPECT_EQ(read_all(got.path), got.size == first.size() ? first : second);
}

TEST_F(TransferTest, EveryNumberedNameTakenStillStoresUnderARandomOne) {
  const auto inbox = receive_dir.path() / "inbox";
  std::filesystem::create_directories(inbox);
  std::ofstream(inbox / "full.txt") << "";
  for (int n = 1; n <= 999; ++n)
    std::ofstream(inbox / ("full (" + std::to_string(n) + ").txt")) << "";
  const auto endpoint = start_listener(listen_config());
  auto result = send(endpoint, write_file("full.txt", "payload"));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_TRUE(events->failed.empty());
  ASSERT_EQ(events->complete.size(), 1u);
  const auto saved = events->complete[0].path;
  EXPECT_EQ(saved.parent_path(), inbox);
  EXPECT_TRUE(saved.filename().string().starts_with("full (")) << saved;
  EXPECT_EQ(saved.extension(), ".txt");
  EXPECT_EQ(read_all(saved), "payload");
  EXPECT_EQ(stored_files().size(), 1001u) << "nothing replaced, no temporary file left";
}

TEST_F(TransferTest, FailureToCreateTheTemporaryFileIsReported) {
  std::ofstream(receive_dir.path() / "inbox") << "a file where the folder should be";
  const auto endpoint = start_listener(listen_config());
  auto result = send(endpoint, write_file("a.txt", "payload"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "对端错误: IO 错误: Not a directory");
  ASSERT_EQ(events->failed.size(), 1u);
  EXPECT_EQ(events->failed[0], std::make_pair(std::string("a.txt"),
                                              std::string("IO 错误: Not a directory")));
}

// A large file's data reaches the disk while it comes: when its last frame is reported,
// all of it but the blocks still being written and the last two windows is written out.
TEST_F(TransferTest, ReceivedDataGoesToTheDiskWhileItComes) {
  constexpr std::uint64_t kMiB = 1 << 20;
  const std::string content = patterned(24 * kMiB);
  tuning.inline_file_bytes = 0;
  tuning.write_behind_bytes = kMiB;
  auto disk = std::make_shared<platform::testing::LoopDisk>(receive_dir.path() / "disk.img",
                                                            receive_dir.path() / "disk");
  if (!disk->why_not().empty())
    GTEST_SKIP() << "no disk that counts its writes: " << disk->why_not();
  auto config = listen_config();
  config.receive_dir = disk->mount_point() / "inbox";
  // Nothing waits for the disk beyond the blocks in flight and two windows.
  const std::uint64_t written_out =
      content.size() - tuning.receive_blocks * tuning.receive_block_bytes - 3 * kMiB;
  auto written = std::make_shared<std::optional<std::uint64_t>>();
  config.on_progress = std::make_shared<const ReceiveProgress>(
      [disk, written](const std::string&, std::uint64_t bytes, std::uint64_t total) {
        if (bytes == total) *written = disk->written_bytes();
      });
  const auto endpoint = start_listener(config);
  auto result = send(endpoint, write_file("big.bin", content));
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_TRUE(written->has_value()) << "the last frame was reported";
  EXPECT_GE(**written, written_out);
}

// A file synced and renamed counts as received before "done" goes out: a sender that
// has gone by then does not take it away.
TEST_F(TransferTest, AFileInPlaceCountsAsReceivedWhenTheSenderHasGone) {
  const std::string content = patterned(200'000);
  for (const auto& way : both_ways()) {
    SCOPED_TRACE(way.what);
    tuning = way.tuning;
    events = std::make_shared<Recorded>();
    auto config = listen_config();
    TempDir inbox;
    config.receive_dir = inbox.path();
    auto [client, server] = socket_pair(io);
    // The sender's socket, reset on the sender's thread when the receiver, on a thread
    // of its own, reports the last frame; the reception goes on once it is reset.
    auto sender_socket = std::make_shared<tcp::socket*>(nullptr);
    config.on_progress = std::make_shared<const ReceiveProgress>(
        [this, sender_socket](const std::string&, std::uint64_t bytes, std::uint64_t total) {
          if (bytes < total) return;
          std::promise<void> reset;
          asio::post(io, [&reset, sender_socket] {
            if (*sender_socket != nullptr) {
              (*sender_socket)->set_option(asio::socket_base::linger(true, 0));
              (*sender_socket)->close();
            }
            reset.set_value();
          });
          reset.get_future().wait();
        });
    auto received = spawn(io, handle_inbound_connection(std::move(server), config));
    const Offer offer{"gone.bin", content.size(), sha256_hex(content), "Alice PC"};
    spawn_void(io, [](tcp::socket stream, TransferTest* t, Offer offer, std::string content,
                      std::shared_ptr<tcp::socket*> socket) -> asio::awaitable<void> {
      auto secured = co_await initiator_handshake(std::move(stream), t->sender, t->ca.pub_hex(),
                                                  uuid(kAccount));
      auto& ch = secured.value().channel;
      *socket = &ch.stream();
      const LanMsg first = offer;
      (void)co_await write_msg(ch, first);
      (void)co_await read_msg(ch);
      const std::string_view data(content);
      for (std::size_t at = 0; at < data.size(); at += LanLimits::kDataChunk)
        (void)co_await write_frame(ch, bytes_of(data.substr(at, LanLimits::kDataChunk)));
      (void)co_await read_msg(ch);
      *socket = nullptr;
    }(std::move(client), this, offer, content, sender_socket));
    io.restart();
    io.run();
    ASSERT_TRUE(received->has_value());
    EXPECT_FALSE(received->value()) << "\"done\" found no sender";
    ASSERT_EQ(events->complete.size(), 1u);
    EXPECT_TRUE(events->failed.empty());
    EXPECT_EQ(events->complete[0].path, inbox.path() / "gone.bin");
    EXPECT_EQ(read_all(events->complete[0].path), content);
  }
}

// A folder sync that fails is the reception's failure, in the words of a failed write,
// and leaves nothing claimed: no file, no "done", no completion.
TEST_F(TransferTest, AFailedFolderSyncFailsTheReceptionAndLeavesNothing) {
  const std::error_code io_error(EIO, std::system_category());
  const std::string reason = "IO 错误: " + io_error.message();
  struct Case {
    const char* what;
    bool folder_there;
  };
  const Case cases[] = {
      {"the receive folder made for it", false},
      {"the receive folder after the rename", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    events = std::make_shared<Recorded>();
    auto config = listen_config();
    TempDir parent;
    config.receive_dir = parent.path() / "inbox";
    if (c.folder_there) std::filesystem::create_directories(config.receive_dir);
    const auto endpoint = start_listener(config);
    platform::testing::ScopedFolderSyncFailure failing(io_error);
    auto result = send(endpoint, write_file("a.txt", "payload"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "对端错误: " + reason);
    EXPECT_TRUE(events->complete.empty());
    ASSERT_EQ(events->failed.size(), 1u);
    EXPECT_EQ(events->failed[0], std::make_pair(std::string("a.txt"), reason));
    EXPECT_TRUE(!std::filesystem::exists(config.receive_dir) ||
                std::filesystem::is_empty(config.receive_dir));
  }
}

// A tmpfs of a given size mounted nowhere: a mount of its own, in no mount namespace of
// this process, reached through its descriptor (/proc/self/fd/N) from every thread alike,
// and gone with the descriptor. Making one needs root.
class DetachedTmpfs {
 public:
  explicit DetachedTmpfs(const char* size) {
    platform::UniqueFd context(::fsopen("tmpfs", FSOPEN_CLOEXEC));
    if (!context) {
      why_not_ = std::string("fsopen: ") + std::strerror(errno);
      return;
    }
    if (::fsconfig(context.get(), FSCONFIG_SET_STRING, "size", size, 0) != 0 ||
        ::fsconfig(context.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) {
      why_not_ = std::string("fsconfig: ") + std::strerror(errno);
      return;
    }
    root_ = platform::UniqueFd(::fsmount(context.get(), FSMOUNT_CLOEXEC, 0));
    if (!root_) why_not_ = std::string("fsmount: ") + std::strerror(errno);
  }

  // Why it could not be made; empty when it was.
  const std::string& why_not() const { return why_not_; }
  std::filesystem::path path() const {
    return std::filesystem::path("/proc/self/fd") / std::to_string(root_.get());
  }

 private:
  platform::UniqueFd root_;
  std::string why_not_;
};

// The receive folder on a full disk: a failed write is learnt at a later frame, while
// the sender still sends. The sender reads the receiver's reason whether it has written
// its last frame by then (the receiver reads on until it closes) or the receiver closes
// first (the sender's next write fails, and it reads the reason then).
TEST_F(TransferTest, ASenderReadsWhyAReceptionFailedOnAFullDisk) {
  DetachedTmpfs disk("1M");
  if (!disk.why_not().empty()) GTEST_SKIP() << "no tmpfs of its own here: " << disk.why_not();
  const std::string reason =
      "IO 错误: " + std::error_code(ENOSPC, std::system_category()).message();
  struct Case {
    const char* what;
    std::size_t bytes;
    std::chrono::milliseconds linger;
  };
  const Case cases[] = {
      {"2 MB, the receiver reads on after its error", 2'000'000, LanLimits{}.linger_after_error},
      {"32 MiB, the receiver closes at once after its error", 32 << 20,
       std::chrono::milliseconds(0)},
  };
  for (const auto& way : both_ways())
    for (const auto& c : cases) {
      SCOPED_TRACE(way.what);
      SCOPED_TRACE(c.what);
      tuning = way.tuning;
      events = std::make_shared<Recorded>();
      auto config = listen_config();
      config.receive_dir = disk.path() / "inbox";
      config.limits.linger_after_error = c.linger;
      const auto endpoint = start_listener(config);
      auto result = send(endpoint, write_file("big.bin", patterned(c.bytes)));
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().display(), "对端错误: " + reason);
      EXPECT_TRUE(events->complete.empty());
      ASSERT_EQ(events->failed.size(), 1u);
      EXPECT_EQ(events->failed[0], std::make_pair(std::string("big.bin"), reason));
      EXPECT_TRUE(std::filesystem::is_empty(config.receive_dir)) << "the temporary file stays";
    }
}

// A reception that fails while its sender still sends says why, shuts its side and reads
// what still comes until the sender closes: the sender's writes go on and it reads the
// reason and then the end of the stream, not a reset. A sender that never closes is let
// go once the reception has lingered for its limit.
TEST_F(TransferTest, AFailedReceptionReadsOnUntilItsSenderCloses) {
  struct Case {
    const char* what;
    std::size_t bytes_after;  // data the sender still sends after the failing frame
    bool sender_closes;
  };
  const Case cases[] = {
      {"the sender sends more than the buffers hold, then closes", std::size_t{32} << 20, true},
      {"the sender keeps the connection open", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    events = std::make_shared<Recorded>();
    auto config = listen_config();
    TempDir inbox;
    config.receive_dir = inbox.path();
    // For a sender that closes, a limit the test never reaches: its reception ends
    // because the sender closed.
    config.limits.linger_after_error =
        c.sender_closes ? std::chrono::milliseconds(std::chrono::hours(1))
                        : std::chrono::milliseconds(200);
    auto [client, server] = socket_pair(io);
    // Fires once the reception has ended; the sender that keeps its connection open
    // closes it then.
    auto ended = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
    auto received = spawn(io, [](tcp::socket stream, LanListenConfig config,
                                 std::shared_ptr<asio::steady_timer> ended)
                                  -> asio::awaitable<LanResult<void>> {
      auto result = co_await handle_inbound_connection(std::move(stream), std::move(config));
      ended->expires_at(asio::steady_timer::time_point::min());
      co_return result;
    }(std::move(server), config, ended));
    struct Heard {
      std::size_t failed_writes = 0;  // the first ends the writing
      std::string answer;  // rendering of the receiver's message, or the read's error
      std::string after;   // what the next read gives
    };
    auto heard = spawn(io, [](tcp::socket stream, TransferTest* t, Case c,
                              std::shared_ptr<asio::steady_timer> ended) -> asio::awaitable<Heard> {
      auto secured = co_await initiator_handshake(std::move(stream), t->sender, t->ca.pub_hex(),
                                                  uuid(kAccount));
      auto& ch = secured.value().channel;
      const LanMsg offer = Offer{"f.txt", 3, sha256_hex("abc"), "Alice PC"};
      (void)co_await write_msg(ch, offer);
      (void)co_await read_msg(ch);
      Heard out;
      // The second frame goes beyond the offered size. Like the library's sender, this
      // one writes no more once a write has failed.
      const std::string frames[] = {"ab", "cd"};
      for (const auto& frame : frames)
        out.failed_writes += !co_await write_frame(ch, bytes_of(frame));
      const std::string chunk(LanLimits::kDataChunk, 'x');
      for (std::size_t sent = 0; sent < c.bytes_after && out.failed_writes == 0;
           sent += chunk.size())
        out.failed_writes += !co_await write_frame(ch, bytes_of(chunk));
      auto answer = co_await read_msg(ch);
      out.answer = answer ? render_msg(*answer) : answer.error().display();
      auto after = co_await read_msg(ch);
      out.after = after ? render_msg(*after) : after.error().display();
      if (!c.sender_closes)
        co_await ended->async_wait(asio::as_tuple(asio::use_awaitable));
      co_return out;
    }(std::move(client), this, c, ended));
    io.restart();
    io.run();
    ASSERT_TRUE(received->has_value() && heard->has_value());
    ASSERT_FALSE(received->value());
    EXPECT_EQ(received->value().error().display(), "协议错误: 数据超出声明大小");
    EXPECT_EQ(heard->value().failed_writes, 0u);
    EXPECT_EQ(heard->value().answer, R"(Error { reason: "协议错误: 数据超出声明大小" })");
    EXPECT_EQ(heard->value().after, "IO 错误: early eof") << "no end of stream after the reason";
    EXPECT_EQ(events->failed.size(), 1u);
  }
}

// A sender scripted on the library's handshake: sends the given message and frames and
// returns what the receiver answered last.
asio::awaitable<LanResult<LanMsg>> scripted_sender(tcp::endpoint to, DirectIdentity id,
                                                   std::string ca, LanMsg first,
                                                   std::vector<std::vector<std::uint8_t>> frames) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(to, asio::use_awaitable);
  auto secured = co_await initiator_handshake(std::move(socket), id, ca, uuid(kAccount));
  auto& ch = secured.value().channel;
  (void)co_await write_msg(ch, first);
  if (std::holds_alternative<Offer>(first)) {
    auto reply = co_await read_msg(ch);
    if (!reply || !std::holds_alternative<Accept>(*reply)) co_return reply;
  }
  for (const auto& f : frames) (void)co_await write_frame(ch, f);
  co_return co_await read_msg(ch);
}

TEST_F(TransferTest, ReceiverSideOfTheDataPhase) {
  const std::string abc = "abc";
  const std::vector<std::uint8_t> abc_bytes(abc.begin(), abc.end());
  const Offer offer{"f.txt", 3, sha256_hex(abc), "Alice PC"};
  struct Case {
    const char* what;
    LanMsg first;
    std::vector<std::vector<std::uint8_t>> frames;
    const char* answer;  // rendering of the receiver's last message, or its read error
    std::size_t progress_calls;
    const char* failure;
  };
  const Case cases[] = {
      {"empty frame, then the data; done follows without waiting for more", offer,
       {{}, abc_bytes}, "Done", 2, nullptr},
      {"data beyond the offered size", offer, {{'a', 'b'}, {'c', 'd'}},
       R"(Error { reason: "协议错误: 数据超出声明大小" })", 1, "协议错误: 数据超出声明大小"},
      {"no data frame in time", offer, {}, R"(Error { reason: "协议错误: 接收超时" })", 0,
       "协议错误: 接收超时"},
      {"done in place of an offer", Done{}, {}, "IO 错误: early eof", 0, nullptr},
  };
  for (const auto& way : both_ways())
    for (const auto& c : cases) {
      SCOPED_TRACE(way.what);
      tuning = way.tuning;
      events = std::make_shared<Recorded>();
      TempDir inbox;
      auto config = listen_config();
      config.receive_dir = inbox.path();
      config.limits.receive_frame_timeout = std::chrono::milliseconds(200);
      const auto endpoint = start_listener(config);
      auto answer = spawn(
          io,
          [](TransferTest* t, tcp::endpoint to, LanMsg first,
             std::vector<std::vector<std::uint8_t>> frames) -> asio::awaitable<LanResult<LanMsg>> {
            auto r = co_await scripted_sender(to, t->sender, t->ca.pub_hex(), first, frames);
            t->stop_listener();
            co_return r;
          }(this, endpoint, c.first, c.frames));
      io.restart();
      io.run();
      const auto& got = answer->value();
      EXPECT_EQ(got ? render_msg(*got) : got.error().display(), c.answer) << c.what;
      EXPECT_EQ(events->progress.size(), c.progress_calls) << c.what;
      if (c.failure) {
        ASSERT_EQ(events->failed.size(), 1u) << c.what;
        EXPECT_EQ(events->failed[0].second, c.failure) << c.what;
        EXPECT_TRUE(std::filesystem::is_empty(inbox.path())) << c.what;
      } else {
        EXPECT_TRUE(events->failed.empty()) << c.what;
      }
    }
}

TEST_F(TransferTest, HandleInboundConnectionRefusesAFirstMessageOtherThanAnOffer) {
  auto [client, server] = socket_pair(io);
  auto result = spawn(io, handle_inbound_connection(std::move(server), listen_config()));
  spawn_void(io, [](tcp::socket s, DirectIdentity id, std::string ca) -> asio::awaitable<void> {
    auto secured = co_await initiator_handshake(std::move(s), id, ca, uuid(kAccount));
    const LanMsg done = Done{};
    (void)co_await write_msg(secured.value().channel, done);
    (void)co_await read_msg(secured.value().channel);
  }(std::move(client), sender, ca.pub_hex()));
  io.run();
  ASSERT_FALSE(result->value());
  EXPECT_EQ(result->value().error().display(), "协议错误: 期望 Offer，得到 Done");
  EXPECT_FALSE(std::filesystem::exists(receive_dir.path() / "inbox"));
}

TEST_F(TransferTest, PeerThatNeverOffersIsLetGo) {
  auto [client, server] = socket_pair(io);
  auto config = listen_config();
  config.limits.offer_timeout = std::chrono::milliseconds(200);
  auto result = spawn(io, handle_inbound_connection(std::move(server), config));
  auto peer = spawn(io, [](tcp::socket s, DirectIdentity id,
                           std::string ca) -> asio::awaitable<LanResult<LanMsg>> {
    auto secured = co_await initiator_handshake(std::move(s), id, ca, uuid(kAccount));
    co_return co_await read_msg(secured.value().channel);
  }(std::move(client), sender, ca.pub_hex()));
  io.run();
  ASSERT_FALSE(result->value());
  EXPECT_EQ(result->value().error().display(), "协议错误: 接收超时");
  EXPECT_FALSE(peer->value()) << "the connection was closed";
  EXPECT_TRUE(events->failed.empty());
}

TEST_F(TransferTest, StoppedListenerClosesItsPort) {
  const auto endpoint = start_listener(listen_config());
  stop_listener();
  io.run();
  tcp::socket probe(io);
  boost::system::error_code ec;
  probe.connect(endpoint, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

}  // namespace
}  // namespace parlaneo::lan
