// One running program per data folder. The first start takes the folder's
// lock and listens on a socket beside it; a later start on the same folder
// finds the lock taken, asks the first through that socket to show its
// window, and ends. Starts on different folders run side by side. The lock
// ends with the process that holds it, however it ends, so a crashed
// program never blocks the next start.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace parlaneo::platform {

class InstanceLock {
 public:
  // Takes the lock of the folder (made owner-only when missing). The first
  // holder listens on the folder's socket from here on; a later start holds
  // nothing. The error says why the lock could not be asked for at all.
  static std::expected<InstanceLock, std::string> claim(const std::filesystem::path& folder);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  // True for the first start, which holds the lock.
  bool first() const { return listen_fd_ >= 0; }

  // First start: answers every later start, on a thread of its own, for as
  // long as the process runs, handing its request to `show`: the later
  // start's startup-notification id (empty when it had none). Call once.
  void serve(std::function<void(std::string startup_id)> show);

  // Later start: asks the first to show its window, waiting at most `wait`
  // for it to answer (it may still be starting). The error says why it
  // could not be reached.
  std::expected<void, std::string> hand_over(std::string_view startup_id,
                                             std::chrono::milliseconds wait) const;

 private:
  InstanceLock() = default;

  int folder_fd_ = -1;  // the folder, reached through /proc/self/fd
  int lock_fd_ = -1;    // held by the first start only
  int listen_fd_ = -1;  // the first start's socket
};

}  // namespace parlaneo::platform
