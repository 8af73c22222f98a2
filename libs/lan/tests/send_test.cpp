#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>

#include "async_util.h"
#include "file_stages.h"
#include "transfer_fixture.h"

namespace parlaneo::lan {
namespace {

using namespace testing;

TEST_F(TransferTest, FileOfTwoFramesArrivesWithProgressOnBothSides) {
  const auto endpoint = start_listener(listen_config());
  const std::string content(61'441, 'q');
  auto file = write_file("report.pdf", content);
  for (auto& ch : file.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sent;
  auto result = send(endpoint, file, &sent);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->device_id, uuid(kReceiverId));

  using P = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_EQ(sent, (std::vector<P>{{61'440, 61'441}, {61'441, 61'441}}));
  using R = std::tuple<std::string, std::uint64_t, std::uint64_t>;
  EXPECT_EQ(events->progress,
            (std::vector<R>{{"report.pdf", 61'440, 61'441}, {"report.pdf", 61'441, 61'441}}));
  ASSERT_EQ(events->complete.size(), 1u);
  const LanReceived& got = events->complete[0];
  EXPECT_EQ(got.name, "report.pdf");
  EXPECT_EQ(got.path, receive_dir.path() / "inbox" / "report.pdf");
  EXPECT_EQ(got.sha256, sha256_hex(content)) << "lowercased";
  EXPECT_EQ(got.from_device, "Alice PC");
  EXPECT_EQ(got.size, content.size());
  EXPECT_EQ(got.peer_device_id, uuid(kSenderId));
  EXPECT_EQ(read_all(got.path), content);
  EXPECT_EQ(stored_files(), (std::vector<std::string>{"report.pdf"}));
  EXPECT_TRUE(events->failed.empty());
}

// What a receiver saw, one entry per connection, and a way to await the next entry; used
// on one io_context.
struct Seen {
  explicit Seen(asio::io_context& io) : changed(io, asio::steady_timer::time_point::max()) {}
  void add(std::string entry) {
    entries.push_back(std::move(entry));
    changed.cancel();
  }
  // Completes once `count` entries are in.
  asio::awaitable<void> until(std::size_t count) {
    while (entries.size() < count) {
      (void)co_await changed.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  std::vector<std::string> entries;
  asio::steady_timer changed;
};

// A receiver that serves one connection at a time, as a device that takes a single
// connection from this sender: each is secured, then ends without an offer or carries
// one, whose frames are taken and confirmed; the receiver ends after the first offer or
// when its acceptor closes. What each connection carried: the offered name and the
// bytes that came, "closed" when it ended without an offer, "silent" when it stayed
// open without one for longer than any sender here waits.
asio::awaitable<void> one_at_a_time_receiver(std::shared_ptr<tcp::acceptor> acceptor,
                                             DirectIdentity id, std::string ca,
                                             std::shared_ptr<Seen> seen) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto secured = co_await responder_handshake(std::move(socket), id, ca, uuid(kAccount));
    if (!secured) {
      seen->add("handshake: " + secured.error().display());
      continue;
    }
    auto& ch = secured->channel;
    auto first = co_await detail::within(read_msg(ch), std::chrono::seconds(20));
    const Offer* offer = first && *first ? std::get_if<Offer>(&**first) : nullptr;
    if (!offer) {
      seen->add(first ? "closed" : "silent");
      continue;
    }
    (void)co_await write_msg(ch, Accept{});
    std::uint64_t got = 0;
    while (got < offer->size) {
      auto frame = co_await read_frame(ch);
      if (!frame) break;
      got += frame->size();
    }
    seen->add(offer->file_name + " " + std::to_string(got));
    (void)co_await write_msg(ch, Done{});
    co_return;
  }
}

// A send begun before its file is known: one dropped without a file closes its connection
// without an offer, and one whose connection waited longer than a third of a receiver's
// wait for an offer (here any wait) closes it and offers on a new one. The receiver takes
// one connection at a time: a connection left open, or closed only after the new one is
// secured, holds up the next one's handshake. The dropped send's connection is awaited
// before the next send begins: the two run on threads of their own, and nothing orders
// their connections at the receiver.
TEST_F(TransferTest, EarlySendsOfferOnlyTheFileTheyAreGiven) {
  auto acceptor =
      std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto endpoint = acceptor->local_endpoint();
  auto seen = std::make_shared<Seen>(io);
  spawn_void(io, one_at_a_time_receiver(acceptor, receiver, ca.pub_hex(), seen));
  auto file = write_file("late.bin", std::string(70'000, 'e'));
  LanLimits stale;
  stale.offer_timeout = std::chrono::milliseconds(0);
  auto result = spawn(io,
                      [](TransferTest* t, tcp::endpoint to, OutgoingFile file, LanLimits stale,
                         std::shared_ptr<tcp::acceptor> acceptor,
                         std::shared_ptr<Seen> seen) -> asio::awaitable<LanResult<PeerIdentity>> {
                        const auto home = co_await asio::this_coro::executor;
                        { EarlySend dropped(home, to, t->sender, t->ca.pub_hex(), uuid(kAccount)); }
                        co_await seen->until(1);
                        EarlySend early(home, to, t->sender, t->ca.pub_hex(), uuid(kAccount), stale,
                                        t->tuning);
                        auto r = co_await early.send(std::move(file), {});
                        acceptor->close();
                        co_return r;
                      }(this, endpoint, std::move(file), stale, acceptor, seen));
  io.run_for(std::chrono::minutes(1));
  ASSERT_TRUE(*result) << "the send never ended";
  ASSERT_TRUE(result->value()) << result->value().error().display();
  EXPECT_EQ(result->value()->device_id, uuid(kReceiverId));
  EXPECT_EQ(seen->entries, (std::vector<std::string>{"closed", "closed", "late.bin 70000"}));
}

// An exception of a delivery's steps (here one its progress callback throws on the
// connection's thread) reaches the caller, for a send begun early too.
TEST_F(TransferTest, AnExceptionOfTheStepsReachesTheCaller) {
  const struct {
    const char* what;
    bool early;
  } ways[] = {{"sent at once", false}, {"begun early", true}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.what);
    events = std::make_shared<Recorded>();
    const auto endpoint = start_listener(listen_config());
    auto file = write_file("data.bin", std::string(200'000, 'x'));
    auto thrown =
        spawn(io,
              [](TransferTest* t, tcp::endpoint to, OutgoingFile file,
                 bool early) -> asio::awaitable<std::string> {
                const SendProgress throwing = [](std::uint64_t, std::uint64_t) {
                  throw std::runtime_error("progress failed");
                };
                std::string what = "nothing thrown";
                try {
                  if (early) {
                    EarlySend send(co_await asio::this_coro::executor, to, t->sender,
                                   t->ca.pub_hex(), uuid(kAccount));
                    (void)co_await send.send(std::move(file), throwing);
                  } else {
                    (void)co_await send_file_to_peer(to, t->sender, t->ca.pub_hex(), uuid(kAccount),
                                                     std::move(file), throwing);
                  }
                } catch (const std::runtime_error& e) {
                  what = e.what();
                }
                t->stop_listener();
                co_return what;
              }(this, endpoint, std::move(file), way.early));
    io.restart();
    io.run_for(std::chrono::minutes(1));
    ASSERT_TRUE(*thrown) << "the send never ended";
    EXPECT_EQ(**thrown, "progress failed");
    EXPECT_TRUE(events->complete.empty());
  }
}

// Sizes around the boundaries of a data frame (61,440 bytes), of the largest file that
// goes without stage threads, of the sender's read-ahead blocks, of the receiver's blocks
// and of their rings, with the program's sizes and with small ones that make a file go
// round its buffers many times: every byte arrives in its place, and the last progress
// on both sides is the size.
TEST_F(TransferTest, SizesAroundFrameAndBlockBoundariesArriveByteExact) {
  constexpr std::uint64_t kFrame = LanLimits::kDataChunk;
  constexpr std::uint64_t kMiB = 1 << 20;
  const LanTuning program;
  LanTuning small;
  small.inline_file_bytes = 2 * kFrame;
  small.receive_read_bytes = 3 * (4 + LanLimits::kMaxTransportFrame);
  small.receive_block_bytes = 1;  // one frame: a block never holds less
  small.receive_blocks = 2;
  small.send_block_frames = 1;
  small.send_blocks = 2;
  const std::uint64_t send_block = program.send_block_frames * kFrame;
  const struct {
    const char* what;
    LanTuning tuning;
    std::vector<std::uint64_t> sizes;
  } settings[] = {
      {"the program's sizes",
       program,
       {1, 15, 16, 17, 4096, 65536, kFrame - 1, kFrame + 1, kMiB - 1, kMiB, kMiB + 1,
        kMiB + send_block - 1, kMiB + send_block + 1, 8 * kMiB - 1, 8 * kMiB, 8 * kMiB + 1}},
      {"small sizes",
       small,
       {1, kFrame - 1, kFrame, kFrame + 1, 2 * kFrame - 1, 2 * kFrame, 2 * kFrame + 1,
        3 * kFrame + 1, 20 * kFrame + 1}},
  };
  for (const auto& setting : settings) {
    tuning = setting.tuning;
    for (const std::uint64_t size : setting.sizes) {
      SCOPED_TRACE(std::string(setting.what) + ", " + std::to_string(size) + " bytes");
      events = std::make_shared<Recorded>();
      const auto endpoint = start_listener(listen_config());
      std::string content(size, '\0');
      std::uint32_t x = static_cast<std::uint32_t>(size) * 2654435761u + 1;
      for (char& ch : content) {
        x = x * 1664525u + 1013904223u;
        ch = static_cast<char>(x >> 24);
      }
      std::vector<std::pair<std::uint64_t, std::uint64_t>> sent;
      auto result = send(endpoint, write_file("data.bin", content), &sent);
      ASSERT_TRUE(result) << result.error().display();
      ASSERT_FALSE(sent.empty());
      EXPECT_EQ(sent.back(), std::make_pair(size, size));
      ASSERT_FALSE(events->progress.empty());
      EXPECT_EQ(std::get<1>(events->progress.back()), size);
      ASSERT_EQ(events->complete.size(), 1u);
      EXPECT_EQ(events->complete[0].size, size);
      EXPECT_TRUE(read_all(events->complete[0].path) == content) << "content differs";
      EXPECT_TRUE(events->failed.empty());
    }
  }
}

TEST_F(TransferTest, EmptyFileSendsNoDataFrame) {
  const auto endpoint = start_listener(listen_config());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sent;
  auto result = send(endpoint, write_file("empty", ""), &sent);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(events->progress.empty());
  ASSERT_EQ(events->complete.size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(events->complete[0].path), 0u);
}

TEST_F(TransferTest, OutcomesSeenByTheSender) {
  struct Case {
    const char* what;
    bool accept;
    bool wrong_sha;
    std::size_t shrink;  // bytes removed from the file after it was measured
    const char* sender_error;
    const char* receiver_failure;  // nullptr: on_failed not called
  };
  const Case cases[] = {
      {"declined", false, false, 0, "对端拒绝: 对端拒绝接收", nullptr},
      {"checksum differs", true, true, 0, "对端错误: sha256 校验失败", "sha256 校验失败"},
      {"file became shorter", true, false, 10, "IO 错误: failed to fill whole buffer",
       "IO 错误: early eof"},
  };
  for (const auto& way : both_ways())
    for (const auto& c : cases) {
      SCOPED_TRACE(way.what);
      tuning = way.tuning;
      events = std::make_shared<Recorded>();
      accept_offers = c.accept;
      TempDir inbox_root;
      auto config = listen_config();
      config.receive_dir = inbox_root.path();
      const auto endpoint = start_listener(config);
      const std::string content(100'000, 'z');
      auto file = write_file("data.bin", content);
      if (c.wrong_sha) file.sha256[0] = file.sha256[0] == '0' ? '1' : '0';
      if (c.shrink) std::filesystem::resize_file(file.path, content.size() - c.shrink);
      auto result = send(endpoint, file);
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error().display(), c.sender_error) << c.what;
      EXPECT_TRUE(events->complete.empty()) << c.what;
      if (c.receiver_failure) {
        ASSERT_EQ(events->failed.size(), 1u) << c.what;
        EXPECT_EQ(events->failed[0],
                  (std::pair<std::string, std::string>{"data.bin", c.receiver_failure}));
      } else {
        EXPECT_TRUE(events->failed.empty()) << c.what;
      }
      EXPECT_TRUE(!std::filesystem::exists(inbox_root.path()) ||
                  std::filesystem::is_empty(inbox_root.path()))
          << c.what << ": nothing stored, no temporary left";
    }
}

// The file may have been replaced since it was hashed: the sender reads only a
// regular file and never waits in open() for a FIFO's writer.
TEST_F(TransferTest, WhatIsNoLongerARegularFileIsNotSent) {
  const struct {
    const char* what;
    std::function<void(const std::filesystem::path&)> replace;
    const char* sender_error;
  } cases[] = {
      {"a FIFO", [](const std::filesystem::path& p) { ::mkfifo(p.c_str(), 0600); },
       "IO 错误: 不是普通文件"},
      {"a folder", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); },
       "IO 错误: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    events = std::make_shared<Recorded>();
    const auto endpoint = start_listener(listen_config());
    auto file = write_file("data.bin", std::string(1000, 'z'));
    std::filesystem::remove(file.path);
    c.replace(file.path);
    auto result = send(endpoint, file);
    std::filesystem::remove(file.path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), c.sender_error);
    EXPECT_TRUE(events->complete.empty());
  }
}

// A device has at most its turns out; the other sends to it wait and get theirs in the
// order they asked, as turns end; another device is not held up by it.
TEST(SendTurns, ADeviceHasAtMostItsTurnsOutAndTheRestWaitInOrder) {
  asio::io_context io;
  SendTurns turns(2);
  std::vector<std::string> served;
  std::map<std::string, SendTurns::Turn> out;
  auto take = [&](std::string who, std::string device) {
    spawn_void(io,
               [](SendTurns& turns, std::vector<std::string>& served,
                  std::map<std::string, SendTurns::Turn>& out, std::string who,
                  std::string device) -> asio::awaitable<void> {
                 auto turn = co_await turns.take(device, std::chrono::hours(1));
                 served.push_back(who);
                 out.emplace(who, std::move(turn.value()));
               }(turns, served, out, who, device));
  };
  // Runs what is ready; the takers that wait keep the context busy.
  auto settle = [&] {
    io.restart();
    io.poll();
  };
  for (const char* who : {"a1", "a2", "a3", "a4"}) take(who, "device-a");
  take("b1", "device-b");
  settle();
  EXPECT_EQ(served, (std::vector<std::string>{"a1", "a2", "b1"}));
  EXPECT_FALSE(turns.try_take("device-a")) << "all out: nothing at once";
  EXPECT_TRUE(turns.try_take("device-c")) << "a free turn at once";

  out.erase("a2");
  settle();
  EXPECT_EQ(served, (std::vector<std::string>{"a1", "a2", "b1", "a3"}));
  EXPECT_FALSE(turns.try_take("device-a")) << "the turn went to the send that waited";
  out.erase("b1");  // another device's turn frees nothing here
  settle();
  EXPECT_EQ(served.size(), 4u);
  out.erase("a1");
  settle();
  EXPECT_EQ(served, (std::vector<std::string>{"a1", "a2", "b1", "a3", "a4"}));
  out.clear();
  take("a5", "device-a");
  settle();
  EXPECT_EQ(served.back(), "a5") << "all turns ended: the next is served at once";
  out.clear();
}

// A send that gets no turn within its time has not reached the device, as a connection
// that takes too long; it leaves its place in the queue, so the turn that ends next goes
// to the one behind it, and a later send finds the device's turns as they were.
TEST(SendTurns, AWaitThatRunsOutFailsAsAConnectionTimeAndLeavesTheQueue) {
  asio::io_context io;
  SendTurns turns(1);
  using Taken = std::shared_ptr<std::optional<LanResult<SendTurns::Turn>>>;
  auto take = [&](std::chrono::milliseconds limit) {
    return spawn(io, turns.take("device", limit));
  };
  // Runs the context until `taken` holds its outcome (its timer is awaited, not slept
  // on); false when nothing happens for longer than any step here takes.
  auto wait_for = [&](const Taken& taken) {
    io.restart();
    while (!*taken && io.run_one_for(std::chrono::seconds(30)) > 0) {
    }
    return taken->has_value();
  };
  const Taken holder = take(std::chrono::hours(1));
  ASSERT_TRUE(wait_for(holder));
  ASSERT_TRUE(**holder);

  const Taken short_wait = take(std::chrono::milliseconds(1));
  const Taken long_wait = take(std::chrono::hours(1));
  ASSERT_TRUE(wait_for(short_wait));
  ASSERT_FALSE(**short_wait);
  EXPECT_EQ((*short_wait)->error(), LanError::protocol("连接超时"));
  EXPECT_FALSE(*long_wait) << "still waiting behind the holder";

  holder->reset();  // the holder's turn ends: it goes to the wait still in the queue
  ASSERT_TRUE(wait_for(long_wait));
  EXPECT_TRUE(**long_wait);

  long_wait->reset();
  const Taken later = take(std::chrono::milliseconds(1));
  ASSERT_TRUE(wait_for(later));
  EXPECT_TRUE(**later) << "no turn was kept by the wait that ran out";
  later->reset();
  io.restart();
  io.run();  // nothing is left waiting: the context runs out of work
}

// A wait for a turn lasts while the device's sends make headway, however long that is in
// all: turns that pass on within the limit (a burst drains at its own pace), a running
// send that moves bytes (a large file holds its turn for longer than the limit), or a
// holder that still prepares its file (an early connection while a large file is hashed).
// The limit bounds a stand-still, never the length of the wait.
TEST(SendTurns, AWaitLastsWhileTheDevicesSendsMakeHeadway) {
  asio::io_context io;
  using Taken = std::shared_ptr<std::optional<LanResult<SendTurns::Turn>>>;
  auto wait_for = [&](const Taken& taken) {
    io.restart();
    while (!*taken && io.run_one_for(std::chrono::seconds(30)) > 0) {
    }
    return taken->has_value();
  };
  auto pause = [&](std::chrono::milliseconds length) {
    asio::steady_timer timer(io, length);
    bool over = false;
    timer.async_wait([&](const boost::system::error_code&) { over = true; });
    io.restart();
    while (!over && io.run_one() > 0) {
    }
  };
  constexpr std::chrono::milliseconds kLimit{2'000};
  constexpr std::chrono::milliseconds kGap{500};
  constexpr int kRounds = 5;
  enum class Headway { turns_pass_on, bytes_move, file_prepared };
  const struct {
    const char* what;
    Headway headway;
  } ways[] = {{"turns pass on", Headway::turns_pass_on},
              {"the running send moves bytes", Headway::bytes_move},
              {"the holder prepares its file", Headway::file_prepared}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.what);
    SendTurns turns(1);
    const auto began = std::chrono::steady_clock::now();
    Taken holder = spawn(io, turns.take("device", kLimit));
    ASSERT_TRUE(wait_for(holder));
    ASSERT_TRUE(**holder);
    std::optional<SendTurns::Preparing> preparing;
    if (way.headway == Headway::file_prepared) preparing.emplace(turns.preparing("device"));
    std::vector<Taken> queue;
    for (int i = 0; i < kRounds; ++i) queue.push_back(spawn(io, turns.take("device", kLimit)));
    for (int i = 0; i < kRounds; ++i) {
      pause(kGap);
      if (way.headway == Headway::bytes_move) turns.moved("device");
      if (way.headway != Headway::turns_pass_on) continue;
      holder->reset();  // the held turn ends and passes on to the next in the queue
      ASSERT_TRUE(wait_for(queue[i]));
      ASSERT_TRUE(**queue[i]) << "send " << i << " gave up while turns were passing on";
      holder = queue[i];
    }
    EXPECT_GT(std::chrono::steady_clock::now() - began, kLimit) << "the waits outlasted the limit";
    preparing.reset();
    if (way.headway != Headway::turns_pass_on) {
      for (const Taken& next : queue) {
        ASSERT_FALSE(*next) << "gave up while the holder made headway";
        holder->reset();
        ASSERT_TRUE(wait_for(next));
        ASSERT_TRUE(**next);
        holder = next;
      }
    }
    holder->reset();
    io.restart();
    io.run();
  }
}

// A running send that gives up on its device by the limits of its data ends the waits
// for the device's turns at once, as not reached; a later send asks anew.
TEST(SendTurns, AWaitEndsWhenARunningSendGivesUpOnTheDevice) {
  asio::io_context io;
  SendTurns turns(1);
  using Taken = std::shared_ptr<std::optional<LanResult<SendTurns::Turn>>>;
  auto wait_for = [&](const Taken& taken) {
    io.restart();
    while (!*taken && io.run_one_for(std::chrono::seconds(30)) > 0) {
    }
    return taken->has_value();
  };
  const Taken holder = spawn(io, turns.take("device", std::chrono::hours(1)));
  ASSERT_TRUE(wait_for(holder));
  ASSERT_TRUE(**holder);
  const Taken first = spawn(io, turns.take("device", std::chrono::hours(1)));
  const Taken second = spawn(io, turns.take("device", std::chrono::hours(1)));
  io.restart();
  io.poll();
  ASSERT_FALSE(*first);
  const Taken other_device = spawn(io, turns.take("other", std::chrono::hours(1)));

  turns.gave_up(***holder);
  for (const Taken& waiting : {first, second}) {
    ASSERT_TRUE(wait_for(waiting));
    ASSERT_FALSE(**waiting);
    EXPECT_EQ((*waiting)->error(), LanError::protocol("连接超时"));
  }
  ASSERT_TRUE(wait_for(other_device));
  EXPECT_TRUE(**other_device) << "another device's turns are its own";

  holder->reset();
  const Taken later = spawn(io, turns.take("device", std::chrono::hours(1)));
  ASSERT_TRUE(wait_for(later));
  EXPECT_TRUE(**later) << "the ended turn went to no send that gave up";
  later->reset();
  other_device->reset();
  io.restart();
  io.run();
}

// Answers the first connection by closing it, which fails the sender's handshake, and
// takes the file on the next one.
asio::awaitable<void> refuse_first_then_receive(std::shared_ptr<tcp::acceptor> acceptor,
                                                LanListenConfig config,
                                                std::shared_ptr<int> accepted) {
  auto first = co_await acceptor->async_accept(asio::use_awaitable);
  ++*accepted;
  first.close();
  auto second = co_await acceptor->async_accept(asio::use_awaitable);
  ++*accepted;
  (void)co_await handle_inbound_connection(std::move(second), std::move(config));
}

// An early send whose set-up fails while its file is prepared gives its turn back and
// drops its mark of preparing at once, so that the device's other sends neither wait
// for it nor take it for headway; when the file comes, it is offered on a connection
// made afresh, once, in a turn of its own.
TEST_F(TransferTest, AnEarlySendWhoseSetUpFailedLetsGoAndConnectsAfreshForItsFile) {
  auto acceptor =
      std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto endpoint = acceptor->local_endpoint();
  auto accepted = std::make_shared<int>(0);
  spawn_void(io, refuse_first_then_receive(acceptor, listen_config(), accepted));
  using Taken = std::shared_ptr<std::optional<LanResult<SendTurns::Turn>>>;
  // A wait that a standing mark would keep looking again is cut off, not run for ever.
  auto wait_for = [&](const auto& outcome) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    io.restart();
    while (!*outcome && io.run_one_until(deadline) > 0) {
    }
    return outcome->has_value();
  };

  SendTurns turns(1);
  auto turn = turns.try_take(kReceiverId);
  ASSERT_TRUE(turn);
  EarlySend early(io.get_executor(), endpoint, sender, ca.pub_hex(), uuid(kAccount), {}, tuning,
                  std::move(*turn));
  // The turn comes to the send that waits for it once the set-up has failed.
  const Taken next = spawn(io, turns.take(kReceiverId, std::chrono::hours(1)));
  ASSERT_TRUE(wait_for(next));
  ASSERT_TRUE(**next);
  EXPECT_EQ(*accepted, 1);
  // No mark of preparing stands: a wait without headway runs out.
  const Taken impatient = spawn(io, turns.take(kReceiverId, std::chrono::milliseconds(1)));
  ASSERT_TRUE(wait_for(impatient));
  EXPECT_FALSE(**impatient);

  auto sent = spawn(io, early.send(write_file("afresh.bin", std::string(70'000, 'a')), {}));
  io.restart();
  io.poll();
  EXPECT_FALSE(*sent) << "offered without a turn";
  next->reset();  // the turn passes to the send made afresh
  ASSERT_TRUE(wait_for(sent));
  ASSERT_TRUE(**sent) << (*sent)->error().display();
  EXPECT_EQ((*sent)->value().device_id, uuid(kReceiverId));
  // The receiver reports its file after it has confirmed it: its end is awaited.
  io.restart();
  io.run();
  EXPECT_EQ(*accepted, 2);
  ASSERT_EQ(events->complete.size(), 1u);
  EXPECT_EQ(events->complete[0].name, "afresh.bin");
}

// The sender's descriptor of a regular file blocks on reads: on FUSE and network file
// systems a non-blocking read may answer EAGAIN, which the read-ahead fails on.
TEST(OpenFileToSend, ReadsOfARegularFileBlock) {
  TempDir dir;
  const auto file = dir.path() / "data.bin";
  std::ofstream(file) << "payload";
  const auto link = dir.path() / "link";
  std::filesystem::create_symlink(file, link);
  for (const auto& path : {file, link}) {
    SCOPED_TRACE(path);
    auto fd = detail::open_file_to_send(path);
    ASSERT_TRUE(fd) << fd.error().display();
    EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
  }
}

TEST_F(TransferTest, ConnectionRefused) {
  tcp::endpoint closed;
  {
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    closed = probe.local_endpoint();
  }
  auto result = send(closed, write_file("a", "a"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, LanError::Kind::Io);
}

// A receiver scripted on the library's handshake, answering what the test says.
enum class OfferAnswer { done, reject, accept, silence, accept_then_stall };

// Answers the offer as told, then reads until the sender goes away and never confirms;
// counts in `frames_after` the frames that came after the offer.
asio::awaitable<void> scripted_receiver(tcp::acceptor acceptor, DirectIdentity id, std::string ca,
                                        OfferAnswer answer,
                                        std::shared_ptr<std::size_t> frames_after = nullptr) {
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  auto secured = co_await responder_handshake(std::move(socket), id, ca, uuid(kAccount));
  auto& ch = secured.value().channel;
  (void)co_await read_msg(ch);
  if (answer != OfferAnswer::silence) {
    const LanMsg reply = answer == OfferAnswer::done     ? LanMsg(Done{})
                         : answer == OfferAnswer::reject ? LanMsg(Reject{"no"})
                                                         : LanMsg(Accept{});
    (void)co_await write_msg(ch, reply);
  }
  if (answer == OfferAnswer::accept_then_stall) {
    // Read nothing for a while, so the sender's writes back up.
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::seconds(2));
    (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  while (co_await read_frame(ch)) {
    if (frames_after) ++*frames_after;
  }
}

// Each answer to an offer as the sender sees it, for a file of a few bytes and for one
// that goes through the stages. The sender reads and seals a larger file's first frames
// while it waits for the answer: none of them leaves unless the answer is Accept.
TEST_F(TransferTest, SenderProtocolErrors) {
  const struct {
    OfferAnswer answer;
    const char* error;
    bool frames_follow;  // whether data frames come after the offer
  } cases[] = {
      {OfferAnswer::done, "协议错误: 期望 Accept，得到 Done", false},
      {OfferAnswer::reject, "对端拒绝: no", false},
      {OfferAnswer::accept, "协议错误: 等待接收确认超时", true},
      {OfferAnswer::silence, "协议错误: 等待对端答复超时", false},
  };
  const struct {
    const char* what;
    LanTuning tuning;
    std::string content;
  } files[] = {
      {"three bytes", LanTuning{}, "abc"},
      {"through the stages", both_ways().back().tuning, std::string(300'000, 'a')},
  };
  for (const auto& f : files)
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(f.what) + ", " + c.error);
      tuning = f.tuning;
      tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      const auto endpoint = acceptor.local_endpoint();
      auto frames_after = std::make_shared<std::size_t>(0);
      spawn_void(io, scripted_receiver(std::move(acceptor), receiver, ca.pub_hex(), c.answer,
                                       frames_after));
      LanLimits quick;
      quick.confirm_timeout = std::chrono::milliseconds(200);
      quick.offer_reply_timeout = std::chrono::milliseconds(200);
      auto result = send(endpoint, write_file("a", f.content), nullptr, quick);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().display(), c.error);
      EXPECT_EQ(*frames_after > 0, c.frames_follow) << *frames_after << " frames";
    }
}

TEST_F(TransferTest, SenderGivesUpOnAFrameThePeerDoesNotTake) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto endpoint = acceptor.local_endpoint();
  spawn_void(io, scripted_receiver(std::move(acceptor), receiver, ca.pub_hex(),
                                   OfferAnswer::accept_then_stall));
  LanLimits quick;
  quick.send_frame_timeout = std::chrono::milliseconds(200);
  // Far more than the socket buffers of both ends hold.
  const std::string content(64 << 20, 'x');
  auto result = send(endpoint, write_file("big", content), nullptr, quick);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "协议错误: 发送超时");
}

}  // namespace
}  // namespace parlaneo::lan
