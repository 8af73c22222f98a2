// Test support: a private network namespace with multicast on loopback, and
// child processes talked to over pipes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace parlaneo::mdns::test {

// Moves the calling thread, and every thread and process it starts afterwards,
// into a new network namespace whose loopback is up, multicast-capable and
// routes 224.0.0.0/4. Returns why not when that is impossible; nothing has been
// changed then.
std::optional<std::string> enter_private_netns();

// A child process with its standard input and output on pipes.
class Child {
 public:
  static std::optional<Child> spawn(const std::vector<std::string>& argv);
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();  // kills the child if it still runs

  // One line of output without its newline; empty when none came in time or the pipe closed.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  bool write_line(const std::string& line);
  // The exit status, or none if the child did not end in time.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  Child(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
};

}  // namespace parlaneo::mdns::test
