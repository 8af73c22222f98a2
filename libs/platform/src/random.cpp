// Cryptographic random bytes from OpenSSL's generator (seeded by the kernel).
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "parlaneo/platform/platform.h"

namespace parlaneo::platform {

void fill_random(std::span<std::byte> out) {
  while (!out.empty()) {
    const std::size_t chunk = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(chunk)) != 1) {
      std::fputs("the system random generator failed\n", stderr);
      std::abort();
    }
    out = out.subspan(chunk);
  }
}

}  // namespace parlaneo::platform
