#include "parlaneo/common/vector_state.h"

namespace parlaneo::common {

#if defined(__x86_64__) || defined(__i386__)
namespace {

__attribute__((target("avx"))) void zero_upper() { __builtin_ia32_vzeroupper(); }

// AVX on the processor, with the system saving its registers.
bool has_avx() {
  static const bool avx = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
  }();
  return avx;
}

}  // namespace

void clear_upper_vector_state() {
  if (has_avx()) zero_upper();
}
#else
void clear_upper_vector_state() {}
#endif

}  // namespace parlaneo::common
