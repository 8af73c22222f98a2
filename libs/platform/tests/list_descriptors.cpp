// A program that tells what it was started with: it writes the numbers of its
// descriptors, one a line and in order, to the file that LIST_DESCRIPTORS_TO
// names (the descriptors of its listing and of that file are not counted), and
// the numbers of the signals it started with blocked, the same way, to the
// file that BLOCKED_SIGNALS_TO names. Tests exec it in place of a program to
// see what the exec carried over.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Writes `numbers`, one a line, to the file `to`; false when it cannot.
bool write_numbers(const char* to, const std::vector<int>& numbers) {
  std::string text;
  for (int n : numbers) text += std::to_string(n) + "\n";
  const int out = ::open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return false;
  const bool written = ::write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(out);
  return written;
}

}  // namespace

int main() {
  // Read before anything else is opened or changed.
  sigset_t blocked;
  if (::sigprocmask(SIG_BLOCK, nullptr, &blocked) != 0) return 6;
  const char* to = std::getenv("LIST_DESCRIPTORS_TO");
  if (to == nullptr) return 2;
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return 3;
  std::vector<int> held;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != ::dirfd(listing)) held.push_back(fd);
  }
  ::closedir(listing);
  std::sort(held.begin(), held.end());
  if (!write_numbers(to, held)) return 4;
  if (const char* signals_to = std::getenv("BLOCKED_SIGNALS_TO")) {
    std::vector<int> signals;
    for (int sig = 1; sig < NSIG; ++sig)
      if (::sigismember(&blocked, sig) == 1) signals.push_back(sig);
    if (!write_numbers(signals_to, signals)) return 5;
  }
  return 0;
}
