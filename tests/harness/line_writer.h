// The output of headless-host: whole lines on one descriptor, in the order
// they were written. Lines that may wait (progress events, of which a fast
// transfer emits thousands a second) are gathered and written together within
// `delay`; any other line is written at once, together with every line before
// it, so answers and final events are never held back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "parlaneo/common/threads.h"

namespace parlaneo::harness {

class LineWriter {
 public:
  LineWriter(int fd, std::chrono::milliseconds delay);
  // Writes what is still gathered.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void write(std::string_view line, bool may_wait);
  // Writes every line gathered so far.
  void flush();

 private:
  void run();

  const int fd_;
  const std::chrono::milliseconds delay_;
  // Held while a batch is written, so that batches reach the descriptor in order.
  std::mutex write_mutex_;
  std::string batch_;  // under write_mutex_
  std::mutex mutex_;
  std::condition_variable due_;
  std::string pending_;
  bool waiting_ = false;  // pending_ holds lines that may wait, to be written by deadline_
  std::chrono::steady_clock::time_point deadline_;
  bool stopping_ = false;
  common::JoinHandle flusher_;  // last: started once everything it uses is there
};

}  // namespace parlaneo::harness
