// The sizes on the data paths of cloud transfers and file hashes, together in
// one place. The defaults are the values the program runs with, chosen with
// the benchmarks of bench/ (figures in bench/README.md): `bench/run-cloud` for
// the download batches and the upload ranges, `bench/run-hash` (bench_hash)
// for the hash blocks. Tests may pass others (UploadOptions::tuning and the
// last argument of download_file and sha256_file); every value is at least 1.
#pragma once

#include <cstddef>
#include <cstdint>

namespace parlaneo::desktop {

struct TransferTuning {
  // ---- cloud download ----
  // Body bytes gathered before they go to the file together, so that one
  // trip to the blocking work serves many pieces (each batch is one writev).
  std::size_t download_batch_bytes = 1024 * 1024;
  // Batches the digest may fall behind the writing before reading waits for
  // it; the download holds two batches more (one read, one written), six in
  // all.
  std::size_t download_hash_ahead_batches = 4;
  // A download's data goes to the disk while it comes, a window of this many
  // bytes at a time, the window before waited for (platform::WriteBehind), so
  // the sync before its rename has at most two windows left: the direct
  // reception's window (LanTuning::write_behind_bytes), whose benchmarks
  // found no better one. 0 turns it off.
  std::uint64_t download_write_behind_bytes = 8 * 1024 * 1024;
  // Bytes per read when a partial file is hashed before it is continued.
  std::size_t resume_hash_read_bytes = 512 * 1024;

  // ---- cloud upload ----
  // Bytes of one byte-range request; two range buffers are held, one sent
  // while the next is read.
  std::size_t upload_chunk_bytes = 8 * 1024 * 1024;

  // ---- a local file's SHA-256 ----
  // Bytes per read, and the blocks read ahead of the hashing.
  std::size_t hash_block_bytes = 512 * 1024;
  std::size_t hash_blocks = 4;
  // Files up to this size are read and hashed on one thread, a block at a
  // time, without the hashing stage's thread and its blocks' large pages:
  // `bench/run-lan-program` (the 1 MiB send) and `bench/run-lan-folder`.
  std::uint64_t hash_inline_bytes = 8 * 1024 * 1024;
};

}  // namespace parlaneo::desktop
