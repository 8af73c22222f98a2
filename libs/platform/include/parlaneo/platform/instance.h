// One running program per data folder. The first start takes the folder's
// lock and listens on a socket beside it; a later start on the same folder
// finds the lock taken, asks the first through that socket to show its
// window, and ends. Starts on different folders run side by side. The lock
// ends with the process that holds it, however it ends, so a crashed
// program never blocks the next start, nor one that is waiting for it.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace parlaneo::platform {

// The lock's waits and its queue. None is a data path's size: they bound how
// long one start waits for another, and were not measured.
struct InstanceTuning {
  // How long a later start tries to reach the running program, which may
  // itself still be starting. Meanwhile it also tries the lock again, and
  // takes it once that program has ended.
  std::chrono::milliseconds hand_over_wait{30'000};
  // The pause between two tries of a later start.
  std::chrono::milliseconds retry_pause{50};
  // How long the running program waits for a later start's request and for
  // its answer to be taken; a start that connects and says nothing holds the
  // serving thread no longer than this.
  std::chrono::milliseconds request_timeout{5'000};
  // Later starts that may wait at once to be answered (the listen backlog).
  int backlog = 16;
};

class InstanceLock {
 public:
  // Takes the lock of the folder (made owner-only when missing). The first
  // holder listens on the folder's socket from here on; a later start holds
  // nothing but the means to ask. The error says why the lock could not be
  // asked for at all (a link in place of the lock file is refused).
  static std::expected<InstanceLock, std::string> claim(const std::filesystem::path& folder,
                                                        InstanceTuning tuning = {});

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  // True for the first start, which holds the lock.
  bool first() const { return locked_; }

  // First start: why later starts cannot reach it, when its socket could not
  // be set up (empty when they can). It holds the lock all the same; later
  // starts then wait for it in vain and end with an error.
  const std::string& hand_over_error() const { return hand_over_error_; }

  // Starts a thread that runs `body` (the caller's thread facility), or
  // throws when none can be had.
  using StartThread = std::function<void(std::function<void()> body)>;

  // First start: answers every later start, on a thread that `start_thread`
  // gives, for as long as the process runs, handing its request to `show`:
  // the later start's startup-notification id (empty when it had none). Call
  // once; it throws what `start_thread` throws.
  void serve(std::function<void(std::string startup_id)> show, const StartThread& start_thread);

  // Later start: asks the first to show its window, for at most the tuning's
  // hand_over_wait (the first may still be starting). When the first has
  // ended meanwhile, this start takes the lock in its place and is the first
  // from here on. The error says why the first could not be reached.
  enum class HandOver { shown, first_now };
  std::expected<HandOver, std::string> hand_over(std::string_view startup_id);

 private:
  InstanceLock() = default;
  // Takes the lock if it is free; then listens beside it.
  bool take_lock();
  void listen_beside_lock();

  InstanceTuning tuning_;
  int folder_fd_ = -1;  // the folder, reached through /proc/self/fd
  int lock_fd_ = -1;    // the lock file: held by the first start, tried again by a later one
  bool locked_ = false;
  int listen_fd_ = -1;  // the first start's socket
  std::string hand_over_error_;
};

}  // namespace parlaneo::platform
