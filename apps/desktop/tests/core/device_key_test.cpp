/*
 * Exercises a 32-byte device key stored as 64 hex digits in "device.key", and the identity derived
 * from it. The storage tests prepare a fresh folder, call load_or_create_device_key and then look
 * at the path again, because what happens to the file matters as much as the result. A missing key
 * is created and malformed content is replaced, while a path that cannot be read as a regular file
 * gives an error and stays as it was. That difference matters because the public key follows from
 * the stored bytes, and a certificate naming the old one would not match a new key.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "core/device_key.h"
#include "parlaneo/platform/gcc_warnings.h"
#include "test_support.h"

namespace parlaneo::desktop {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_all(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// The bytes 0x00 to 0x1f in order, the same key that expected_key builds, so a swapped or skipped
// digit pair shows up in the comparison.
const std::string kHexKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

DeviceKey expected_key() {
  DeviceKey k{};
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

TEST(DeviceKeyTest, MissingKeyIsCreatedOnceAsLowercaseHexOwnerOnly) {
  TempDir dir;
  auto first = load_or_create_device_key(dir.path());
  ASSERT_TRUE(first);
  const std::string text = read_all(dir.path() / "device.key");
  ASSERT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "device.key").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto second = load_or_create_device_key(dir.path());
  ASSERT_TRUE(second);
  // Equal keys show that the second call read the file instead of making a new key.
  EXPECT_EQ(*first, *second);
}

TEST(DeviceKeyTest, AcceptedSpellingsAreReadAndLeftUnchanged) {
  // White space around the digits is ignored, including the ideographic space U+3000, and so is
  // the case of the letters.
  const std::vector<std::string> spellings = {
      kHexKey, kHexKey + "\n", "  " + kHexKey + " \r\n", "\u3000" + kHexKey,
      [] {
        std::string upper = kHexKey;
        for (auto& c : upper) c = static_cast<char>(std::toupper(c));
        return upper;
      }()};
  for (const auto& text : spellings) {
    TempDir dir;
    write_all(dir.path() / "device.key", text);
    auto key = load_or_create_device_key(dir.path());
    ASSERT_TRUE(key) << text;
    EXPECT_EQ(*key, expected_key()) << text;
    // A key that was accepted is not rewritten in the canonical form; its spaces and capitals stay
    // in the file.
    EXPECT_EQ(read_all(dir.path() / "device.key"), text);
  }
}

// GCC 12 reports an overlapping copy inside std::string's operator+ in the
// table below that cannot happen (a false -Wrestrict from its standard library,
// placed at the end of the test).
PARLANEO_GCC_WARNING_OFF("-Wrestrict")
TEST(DeviceKeyTest, ContentThatIsNoKeyIsReplaced) {
  // 31 bytes, 33 bytes, a letter that is no hex digit, a byte order mark (not skipped as white
  // space), an empty file and a byte outside UTF-8. The third and the last are still 64 bytes
  // long, so checking the length alone would let them through.
  const std::vector<std::string> broken = {
      kHexKey.substr(0, 62), kHexKey + "20", kHexKey.substr(0, 63) + "g",
      "\xEF\xBB\xBF" + kHexKey, "", std::string("\xff", 1) + kHexKey.substr(1)};
  for (const auto& text : broken) {
    TempDir dir;
    write_all(dir.path() / "device.key", text);
    auto key = load_or_create_device_key(dir.path());
    ASSERT_TRUE(key);
    const std::string now = read_all(dir.path() / "device.key");
    EXPECT_EQ(now.size(), 64u);
    EXPECT_NE(now, text);
  }
}
PARLANEO_GCC_WARNING_ON

TEST(DeviceKeyTest, UnreadableKeyIsAnErrorAndIsNotReplaced) {
  TempDir dir;
  const fs::path folder = dir.path() / "data";
  fs::create_directory(folder);
  write_all(folder / "device.key", kHexKey);
  // The load runs as an unprivileged user because root may read a file whatever its mode says.
  // That user must own the folder and the key for the permissions below to be what decides.
  testing::hand_to_unprivileged(folder);
  testing::hand_to_unprivileged(folder / "device.key");
  fs::permissions(folder / "device.key", fs::perms::none);
  // The folder stays writable: only the refusal keeps the key from being replaced.
  const int loaded =
      testing::run_unprivileged([&] { return load_or_create_device_key(folder) ? 1 : 0; });
  EXPECT_EQ(loaded, 0) << "1: a key was loaded or made, -1: the step did not run";
  // Gives the owner read access again so that the content can be compared.
  fs::permissions(folder / "device.key", fs::perms::owner_read);
  EXPECT_EQ(read_all(folder / "device.key"), kHexKey);
}

// A key file that is a FIFO or a device is an error, read without blocking and
// left in place.
TEST(DeviceKeyTest, KeyThatIsNotARegularFileIsAnErrorAndIsNotReplaced) {
  TempDir dir;
  const fs::path key = dir.path() / "device.key";
  // Nobody writes to this FIFO, so a blocking open would hang the test here.
  ASSERT_EQ(mkfifo(key.c_str(), 0600), 0);
  EXPECT_FALSE(load_or_create_device_key(dir.path()));
  EXPECT_TRUE(fs::is_fifo(key));
  fs::remove(key);
  // /dev/zero never reaches an end, so reading it until end of file would not finish.
  fs::create_symlink("/dev/zero", key);
  EXPECT_FALSE(load_or_create_device_key(dir.path()));
  EXPECT_TRUE(fs::is_symlink(key));
}

TEST(DeviceKeyTest, KeyThatIsAFolderIsAnErrorAndNothingIsCreated) {
  TempDir dir;
  fs::create_directories(dir.path() / "device.key");
  EXPECT_FALSE(load_or_create_device_key(dir.path()));
  EXPECT_TRUE(fs::is_directory(dir.path() / "device.key"));
}

TEST(DeviceKeyTest, ConcurrentFirstCallsAgreeOnOneKey) {
  TempDir dir;
  // Sized before the threads start: each thread writes its own element, so no lock is needed and
  // no element moves.
  std::vector<DeviceKey> keys(8);
  std::vector<std::thread> threads;
  for (auto& k : keys) {
    threads.emplace_back([&dir, &k] { k = load_or_create_device_key(dir.path()).value(); });
  }
  for (auto& t : threads) t.join();
  for (const auto& k : keys) EXPECT_EQ(k, keys.front());
  // A later call must find the same key on disk; agreement among the threads alone would not show
  // that the file holds it.
  EXPECT_EQ(*load_or_create_device_key(dir.path()), keys.front());
}

TEST(IdentityTest, PublicKeyFollowsX25519AndIgnoresClampingOfTheStoredBytes) {
  // RFC 7748 section 6.1: Alice's private key and public key.
  const std::string secret = "7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb";
  DeviceKey key{};
  // Two digits for each byte: i = 1 takes the characters at 2 and 3, "07", and stores 7.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(std::stoi(secret.substr(2 * i, 2), nullptr, 16));
  const std::string pub = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
  EXPECT_EQ(device_pub_key_hex(key), pub);
  DeviceKey clamped = key;
  // The clamping of X25519 clears the low three bits of the first byte (0x77 becomes 0x70), and
  // clears the top bit and sets the next one in the last byte (0x2a becomes 0x6a). The computation
  // does this itself, so both forms give one public key.
  clamped[0] &= 248;
  clamped[31] = (clamped[31] & 127) | 64;
  EXPECT_EQ(device_pub_key_hex(clamped), pub);
}

TEST(IdentityTest, CertificateMustNameTheKeyExactly) {
  DeviceKey key = expected_key();
  common::DeviceCert cert;
  cert.body.pub_key = device_pub_key_hex(key);
  EXPECT_TRUE(check_local_identity(key, cert));
  // The same key in capitals is refused: unlike the key file, the certificate is compared with
  // regard to case.
  std::string upper = cert.body.pub_key;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  cert.body.pub_key = upper;
  EXPECT_FALSE(check_local_identity(key, cert));
}

}  // namespace
}  // namespace parlaneo::desktop
