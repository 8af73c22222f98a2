// Threads for the stages of a transfer (a connection's own thread, read-ahead,
// writing, hashing) taken from a process-wide set of spare threads instead of
// started anew: on virtual machines starting a thread costs about a
// millisecond, several of which a short transfer would otherwise pay. A spare
// thread that finds no new work within a minute ends.
#pragma once

#include <functional>
#include <memory>

namespace parlaneo::common {

class SpareThread {
 public:
  // Runs `work` on an idle spare thread, or on a new one when none is idle.
  explicit SpareThread(std::function<void()> work);
  // Waits for the work to end, as joining a thread would.
  ~SpareThread();
  SpareThread(const SpareThread&) = delete;
  SpareThread& operator=(const SpareThread&) = delete;

  // Waits for the work to end; at most once.
  void join();

  struct Done;

 private:
  std::shared_ptr<Done> done_;
};

}  // namespace parlaneo::common
