/*
 * Callers append to pending_ under mutex_, and flush() swaps that text into batch_ and writes it
 * with mutex_ released, so appending goes on during a slow write. run() sleeps until the deadline
 * of the gathered lines, then flushes them. Where both locks are held, write_mutex_ is taken
 * first.
 */
#include "line_writer.h"

#include <utility>

#include "parlaneo/platform/file_io.h"

namespace parlaneo::harness {

LineWriter::LineWriter(int fd, std::chrono::milliseconds delay)
    : fd_(fd), delay_(delay), flusher_(common::Threads::process().start("lines", [this] { run(); })) {}

LineWriter::~LineWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  due_.notify_all();
  flusher_.join();
  flush();
}

void LineWriter::write(std::string_view line, bool may_wait) {
  {
    std::lock_guard lock(mutex_);
    pending_.append(line);
    pending_.push_back('\n');
    if (may_wait) {
      // Only the first gathered line sets the deadline, so a steady stream cannot keep pushing the
      // write back.
      if (!waiting_) {
        waiting_ = true;
        deadline_ = std::chrono::steady_clock::now() + delay_;
        due_.notify_one();
      }
      return;
    }
  }
  flush();
}

void LineWriter::flush() {
  std::lock_guard write_lock(write_mutex_);
  {
    std::lock_guard lock(mutex_);
    std::swap(batch_, pending_);
    waiting_ = false;
  }
  // A descriptor that takes no more loses the rest.
  (void)platform::write_all(fd_, batch_);
  batch_.clear();
}

void LineWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    due_.wait(lock, [&] { return stopping_ || waiting_; });
    if (stopping_) return;
    // A line that may not wait writes the gathered ones earlier.
    const auto deadline = deadline_;
    due_.wait_until(lock, deadline, [&] { return stopping_ || !waiting_; });
    if (stopping_) return;
    if (!waiting_) continue;
    // flush() locks mutex_ itself, and a std::mutex must not be locked twice by one thread.
    lock.unlock();
    flush();
    lock.lock();
  }
}

}  // namespace parlaneo::harness
