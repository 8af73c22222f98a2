// The sizes on the data path of a direct transfer, together in one place. The defaults
// are what the program runs with, chosen with the benchmarks of bench/ (figures in
// bench/README.md): `bench/run-lan` (bench_lan_transfer: one file of 0 bytes, 1 MiB and
// 1 GiB) and `bench/run-lan-program` for the blocks and the channel's buffer,
// `bench/run-lan-folder` for the files that need no threads, `bench/run-lan-program`
// with WORK_PARENT on a disk for the write-behind window. Tests pass others
// (LanListenConfig::tuning, the last argument of send_file_to_peer); every value is at
// least 1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "parlaneo/lan/proto.h"

namespace parlaneo::lan {

struct LanTuning {
  // Files up to this size are read, or written and hashed, by the connection's own
  // thread, a frame at a time: a small file costs no thread and no large buffer. Larger
  // files go through the stages below, on threads of their own beside the socket. The
  // stages' fixed cost (their blocks' first touch, above all) is what a file of this size
  // gains from them (`bench_lan_transfer` of 4, 8 and 32 MiB both ways).
  std::uint64_t inline_file_bytes = 8 * 1024 * 1024;

  // ---- receiving a larger file ----
  // Room for bytes read ahead from the socket while the file's data comes: a read takes
  // up to this much at once. Until then a channel reads into a small buffer of its own.
  std::size_t receive_read_bytes = (std::size_t{2} << 20) - 65'536;
  // Blocks of decrypted data; each is written and hashed on two threads of their own
  // while the next ones are filled. A block holds at least one whole frame.
  std::size_t receive_block_bytes = 1024 * 1024;
  std::size_t receive_blocks = 8;
  // A received file's data goes to the disk while it comes, a window of this many bytes
  // at a time, the window before waited for (platform::WriteBehind): a disk slower than
  // the network slows the sender through the socket instead of filling memory, and the
  // sync before the file's rename has at most two windows left (`lan_slow_disk_test`).
  // Windows of 1 to 32 MiB came out alike on ext4 (`bench_lan_transfer 512` with TMPDIR
  // on a disk and LAN_WRITE_BEHIND_BYTES); at this size a file that needs no stage
  // threads never waits for one. 0 turns it off.
  std::uint64_t write_behind_bytes = 8 * 1024 * 1024;

  // ---- sending a larger file ----
  // Frames read from the file and sealed at once into one block, and the blocks read
  // ahead.
  std::size_t send_block_frames = 16;
  std::size_t send_blocks = 4;
};

}  // namespace parlaneo::lan
