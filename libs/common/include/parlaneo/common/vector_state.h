// The vector registers' state before a long run of SSE code.
#pragma once

namespace parlaneo::common {

// Clears the upper halves of the AVX registers where the processor has them; does
// nothing elsewhere. SHA-256 on the SHA extensions is SSE code, and SSE code can run
// markedly slower while those halves hold values (the receiver's hash thread of a
// transfer hashed at 1.38 GB/s, and at 1.6 GB/s after one clear, on an AMD EPYC guest).
// A thread starts with the registers of the thread that started it, and a thread that
// only hashes never clears them itself, so each block of a file's hash is preceded by
// this: one instruction.
void clear_upper_vector_state();

}  // namespace parlaneo::common
