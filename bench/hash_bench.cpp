// The hash phase of a send job: SHA-256 of a whole file, read ahead while the
// previous block is hashed, against one thread that reads and hashes in turn
// and against `openssl dgst -sha256` on the same file. The file lives in the
// temporary folder and is read once before timing so that every run reads it
// from the page cache. Usage:
//   bench_hash [--benchmark_...] (size from PARLANEO_BENCH_HASH_MIB, default 2048)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "transfers/file_hash.h"

namespace {

namespace fs = std::filesystem;
using namespace parlaneo::desktop;

std::uint64_t file_bytes() {
  const char* mib = std::getenv("PARLANEO_BENCH_HASH_MIB");
  return (mib ? std::strtoull(mib, nullptr, 10) : 2048) << 20;
}

const fs::path& bench_file() {
  static const fs::path path = [] {
    fs::path p = fs::temp_directory_path() / "tessaro-bench-hash.bin";
    const std::uint64_t size = file_bytes();
    std::error_code ec;
    if (fs::file_size(p, ec) != size) {
      std::ofstream out(p, std::ios::binary | std::ios::trunc);
      std::mt19937_64 gen(42);
      std::vector<std::uint64_t> block(1 << 17);
      for (std::uint64_t done = 0; done < size; done += block.size() * 8) {
        for (auto& v : block) v = gen();
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(std::min<std::uint64_t>(block.size() * 8, size - done)));
      }
    }
    return p;
  }();
  return path;
}

void warm_cache() {
  std::ifstream in(bench_file(), std::ios::binary);
  std::vector<char> buffer(1 << 20);
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
  }
}

void BM_SendJobHash(benchmark::State& state) {
  warm_cache();
  for (auto _ : state) {
    auto digest = block_on(sha256_file(bench_file()));
    if (!digest) state.SkipWithError("hash failed");
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes()));
}

void BM_OneThreadReadThenHash(benchmark::State& state) {
  warm_cache();
  std::vector<char> buffer(TransferTuning{}.hash_block_bytes);
  for (auto _ : state) {
    int fd = ::open(bench_file().c_str(), O_RDONLY);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) EVP_DigestUpdate(ctx, buffer.data(), n);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    ::close(fd);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes()));
}

void BM_OpensslDgst(benchmark::State& state) {
  warm_cache();
  const std::string command = "openssl dgst -sha256 '" + bench_file().string() + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("openssl dgst failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes()));
}

}  // namespace

BENCHMARK(BM_SendJobHash)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_OneThreadReadThenHash)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_OpensslDgst)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

BENCHMARK_MAIN();
