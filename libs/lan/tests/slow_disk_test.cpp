// Direct transfers onto a disk slower than the network: an ext4 on a loop device
// whose writes are throttled to 30 MB/s (the blkio controller).
// The receiver hands its data to the disk while it comes, so the sender's data phase
// slows down instead and "done" follows the last frame within the sender's limit; a
// burst of large files waits for its turns while the receptions wait for the disk.
// Runs as root on a system with loop devices and the cgroup v1 blkio controller;
// skipped elsewhere.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "transfer_fixture.h"

namespace parlaneo::lan {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kFileBytes = std::uint64_t{1} << 30;
constexpr std::uint64_t kWriteBytesPerSecond = 30'000'000;
const fs::path kBlkio = "/sys/fs/cgroup/blkio";

// The first line a command prints, or none when it fails.
std::optional<std::string> command_line(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  char buffer[256] = {};
  const bool read = std::fgets(buffer, sizeof buffer, pipe) != nullptr;
  if (::pclose(pipe) != 0) return std::nullopt;
  std::string line = read ? buffer : "";
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

bool write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// This process's blkio cgroup, as /proc/self/cgroup names it.
fs::path blkio_group() {
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(":blkio:");
    if (at != std::string::npos) return kBlkio / fs::path(line.substr(at + 7)).relative_path();
  }
  return kBlkio;
}

// An ext4 mounted from a loop device on a file in a temporary folder, every write to the
// device throttled. The throttle is set in the root blkio cgroup, with this process in it:
// the kernel's writeback of dirty pages is made there too, and a rule in a group of this
// process's own would let the writeback pass at full speed, unlike a slow disk's. The
// device is this test's alone. Each step is undone, in reverse order, when it goes.
class ThrottledDisk {
 public:
  ThrottledDisk() { why_not_ = set_up(); }
  ~ThrottledDisk() {
    if (!throttle_.empty())
      write_text(kBlkio / "blkio.throttle.write_bps_device", throttle_ + " 0");
    if (home_group_ != kBlkio) write_text(home_group_ / "cgroup.procs", std::to_string(::getpid()));
    if (mounted_) ::umount2(mount_point().c_str(), 0);
    if (!device_.empty()) (void)command_line("losetup -d " + device_);
  }
  ThrottledDisk(const ThrottledDisk&) = delete;
  ThrottledDisk& operator=(const ThrottledDisk&) = delete;

  // Why the machine cannot make one; empty when it is made.
  const std::string& why_not() const { return why_not_; }
  fs::path mount_point() const { return dir_.path() / "disk"; }

 private:
  std::string set_up() {
    if (::geteuid() != 0) return "needs root (a loop device, a mount, the blkio controller)";
    if (!fs::exists(kBlkio / "blkio.throttle.write_bps_device"))
      return "no cgroup v1 blkio controller at " + kBlkio.string();
    const fs::path image = dir_.path() / "disk.img";
    std::error_code ec;
    fs::create_directories(mount_point(), ec);
    if (!std::ofstream(image) || ::truncate(image.c_str(), 2 * kFileBytes) != 0)
      return "cannot make the disk's image";
    auto device = command_line("losetup --find --show " + image.string());
    if (!device || device->empty()) return "no loop device (losetup --find failed)";
    device_ = *device;
    if (!command_line("mkfs.ext4 -q -F " + device_)) return "mkfs.ext4 failed on " + device_;
    if (::mount(device_.c_str(), mount_point().c_str(), "ext4", 0, nullptr) != 0)
      return "cannot mount " + device_;
    mounted_ = true;
    struct stat meta {};
    if (::stat(device_.c_str(), &meta) != 0) return "cannot stat " + device_;
    home_group_ = blkio_group();
    if (home_group_ != kBlkio && !write_text(kBlkio / "cgroup.procs", std::to_string(::getpid())))
      return "cannot join the root blkio cgroup";
    const std::string numbers =
        std::to_string(major(meta.st_rdev)) + ":" + std::to_string(minor(meta.st_rdev));
    if (!write_text(kBlkio / "blkio.throttle.write_bps_device",
                    numbers + " " + std::to_string(kWriteBytesPerSecond)))
      return "cannot throttle " + device_;
    throttle_ = numbers;
    return {};
  }

  TempDir dir_;
  std::string why_not_;
  std::string device_;
  bool mounted_ = false;
  fs::path home_group_ = kBlkio;
  std::string throttle_;  // the device's "major:minor" once throttled
};

// A sparse file of `size` zero bytes (its reads cost the sender nothing) and its SHA-256.
OutgoingFile zero_file(const fs::path& folder, std::uint64_t size) {
  const fs::path path = folder / "large.bin";
  std::ofstream(path).close();
  EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
  std::vector<std::uint8_t> zeros(std::size_t{1} << 20);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
  for (std::uint64_t done = 0; done < size; done += zeros.size())
    EVP_DigestUpdate(sha.get(), zeros.data(), std::min<std::uint64_t>(zeros.size(), size - done));
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(sha.get(), digest.data(), &len);
  return {"large.bin", path, common::to_hex(digest), size};
}

class SlowDiskTest : public TransferTest {};

TEST_F(SlowDiskTest, OneGibibyteIsAnsweredDoneWithinTheSendersLimit) {
  ThrottledDisk disk;
  if (!disk.why_not().empty()) GTEST_SKIP() << "no throttled disk: " << disk.why_not();
  TempDir source;
  const OutgoingFile file = zero_file(source.path(), kFileBytes);

  auto config = listen_config();
  config.receive_dir = disk.mount_point() / "inbox";
  const auto endpoint = start_listener(config);
  // The send, timed: its first frame, its last, and its end.
  struct Times {
    std::optional<Clock::time_point> first_frame;
    Clock::time_point last_frame;
    Clock::time_point end;
  } times;
  auto sent = spawn(io,
                    [](TransferTest* t, tcp::endpoint to, OutgoingFile f,
                       Times* times) -> asio::awaitable<LanResult<PeerIdentity>> {
                      auto r = co_await send_file_to_peer(
                          to, t->sender, t->ca.pub_hex(), uuid(kAccount), std::move(f),
                          [times](std::uint64_t bytes, std::uint64_t total) {
                            if (!times->first_frame) times->first_frame = Clock::now();
                            if (bytes == total) times->last_frame = Clock::now();
                          },
                          LanLimits{}, t->tuning);
                      times->end = Clock::now();
                      t->stop_listener();
                      co_return r;
                    }(this, endpoint, file, &times));
  io.run();

  ASSERT_TRUE(times.first_frame.has_value()) << "no data frame went";
  const double data_phase =
      std::chrono::duration<double>(times.last_frame - *times.first_frame).count();
  const double to_end = std::chrono::duration<double>(times.end - times.last_frame).count();
  const auto& result = sent->value();
  std::printf(
      "1 GiB onto a disk of 30 MB/s: data phase %.1f s (%.0f MB/s), last frame to %s %.2f s\n",
      data_phase, static_cast<double>(kFileBytes) / 1e6 / data_phase,
      result ? "done" : "the sender's failure", to_end);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(events->complete.size(), 1u);
  EXPECT_TRUE(events->failed.empty());
  EXPECT_EQ(fs::file_size(config.receive_dir / "large.bin"), kFileBytes);
}

// A folder of large files dropped at once: every send begins together, each in a turn of
// the device's (as the application sends them). The running receptions fill the page
// cache at the link's speed, then each waits for its older window to reach the disk
// behind the others', seconds in which no frame moves; the sends that wait for a turn go
// on waiting while the running sends are within their own limits, and every file
// arrives directly and whole.
TEST_F(SlowDiskTest, ABurstOfLargeFilesArrivesDirectlyInTurns) {
  ThrottledDisk disk;
  if (!disk.why_not().empty()) GTEST_SKIP() << "no throttled disk: " << disk.why_not();
  constexpr int kFiles = 12;
  constexpr std::uint64_t kBurstFileBytes = std::uint64_t{48} << 20;
  TempDir source;
  const OutgoingFile content = zero_file(source.path(), kBurstFileBytes);

  auto config = listen_config();
  config.receive_dir = disk.mount_point() / "inbox";
  const auto endpoint = start_listener(config);
  SendTurns turns(LanLimits{}.sends_per_device);
  std::vector<std::shared_ptr<std::optional<LanResult<PeerIdentity>>>> sent;
  std::vector<double> seconds(kFiles);
  int running = kFiles;
  const auto began = Clock::now();
  // The longest time in which no send reported bytes moved, from the connections' threads.
  struct StandStill {
    std::mutex mutex;
    Clock::time_point last;
    Clock::duration longest{};
  };
  auto still = std::make_shared<StandStill>();
  still->last = began;
  const SendProgress moved = [still](std::uint64_t, std::uint64_t) {
    std::lock_guard lock(still->mutex);
    const auto now = Clock::now();
    still->longest = std::max(still->longest, now - still->last);
    still->last = now;
  };
  for (int i = 0; i < kFiles; ++i) {
    OutgoingFile file = content;
    file.name = "burst-" + std::to_string(i) + ".bin";
    sent.push_back(
        spawn(io,
              [](TransferTest* t, SendTurns& turns, tcp::endpoint to, OutgoingFile f,
                 SendProgress moved, double& took, int& running,
                 Clock::time_point began) -> asio::awaitable<LanResult<PeerIdentity>> {
                auto r = co_await send_in_turn(turns, kReceiverId, to, t->sender, t->ca.pub_hex(),
                                               uuid(kAccount), std::move(f), std::move(moved),
                                               LanLimits{}, t->tuning);
                took = std::chrono::duration<double>(Clock::now() - began).count();
                if (--running == 0) t->stop_listener();
                co_return r;
              }(this, turns, endpoint, std::move(file), moved, seconds[i], running, began)));
  }
  io.run();

  std::printf("longest time without bytes moved: %.1f s\n",
              std::chrono::duration<double>(still->longest).count());
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE("file " + std::to_string(i));
    ASSERT_TRUE(*sent[i]) << "the send never ended";
    const auto& result = **sent[i];
    std::printf("%d x 48 MiB onto a disk of 30 MB/s: file %d %s after %.1f s\n", kFiles, i,
                result ? "done" : "failed", seconds[i]);
    EXPECT_TRUE(result) << result.error().display();
  }
  EXPECT_TRUE(events->failed.empty());
  EXPECT_EQ(events->complete.size(), static_cast<std::size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i) {
    const auto path = config.receive_dir / ("burst-" + std::to_string(i) + ".bin");
    ASSERT_TRUE(fs::exists(path)) << path;
    EXPECT_EQ(fs::file_size(path), kBurstFileBytes) << path;
  }
}

}  // namespace
}  // namespace parlaneo::lan
