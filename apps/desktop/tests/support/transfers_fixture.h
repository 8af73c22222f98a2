// A signed-in client against the fake cloud server, with its home, download
// and data folders in a temporary folder, for tests of sending and receiving.
#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cloud_fixture.h"

namespace parlaneo::desktop::testing {

namespace fs = std::filesystem;

inline std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

// Bytes that differ from test to test (seeded) and never repeat in a block.
inline std::string pseudo_random_bytes(std::size_t size, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t v = gen();
    for (std::size_t k = 0; k < 8 && i + k < size; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
  }
  return out;
}

inline void write_bytes(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TransfersTest : public CloudTest {
 public:
  using CloudTest::account_;
  using CloudTest::cloud_;
  using CloudTest::host_;
  using CloudTest::st_;

  void SetUp() override {
    CloudTest::SetUp();
    block_on(st_->set_session(session_of(*account_)));
  }

  fs::path local_dir() const { return home() / "local"; }
  fs::path downloads() const { return home() / "Downloads" / "Parlaneo"; }
  fs::path home() const { return dir_.path() / "home"; }

  // Events of one name, payloads parsed.
  std::vector<nlohmann::json> events_named(std::string_view name) {
    std::vector<nlohmann::json> out;
    for (auto& [n, payload] : host_->events())
      if (n == name) out.push_back(nlohmann::json::parse(payload));
    return out;
  }
  // Payload texts of one event name, as the web interface receives them.
  std::vector<std::string> payloads_named(std::string_view name) {
    std::vector<std::string> out;
    for (auto& [n, payload] : host_->events())
      if (n == name) out.push_back(payload);
    return out;
  }

  std::vector<Recorded> requests_to(std::string_view method, std::string_view path_part) const {
    std::vector<Recorded> out;
    for (auto& r : cloud_.requests())
      if (r.method == method && r.path.find(path_part) != std::string::npos) out.push_back(r);
    return out;
  }

  ScopedEnv data_env_{"XDG_DATA_HOME", (dir_.path() / "home" / ".local" / "share").string()};
  ScopedEnv tmp_env_{"TMPDIR", (dir_.path() / "home" / "tmp").string()};
};

}  // namespace parlaneo::desktop::testing
