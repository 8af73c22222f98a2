// A program that tells which descriptors it was started with: it writes their
// numbers, one a line and in order, to the file that LIST_DESCRIPTORS_TO
// names (the descriptors of its listing and of that file are not counted).
// Tests exec it in place of a program to see what the exec carried over.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

int main() {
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
  std::string text;
  for (int fd : held) text += std::to_string(fd) + "\n";
  const int out = ::open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return 4;
  const bool written = ::write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(out);
  return written ? 0 : 5;
}
