// The queue between the daemon's thread and one browse's receiver.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <parlaneo/mdns/daemon.h>

namespace parlaneo::mdns::detail {

class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}

  // False when the channel is closed or full (the event is dropped).
  bool push(BrowseEvent ev);
  void close();
  std::expected<BrowseEvent, RecvError> pop(std::chrono::milliseconds timeout);
  std::expected<BrowseEvent, RecvError> try_pop();

  // Called once when the receiver goes away.
  void set_on_release(std::function<void()> f);
  void release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<BrowseEvent> queue_;
  std::size_t capacity_;
  bool closed_ = false;
  std::function<void()> on_release_;
};

}  // namespace parlaneo::mdns::detail
