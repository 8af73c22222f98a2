// One running program per data folder (instance.h): an flock on
// "instance.lock" and a Unix socket "instance.sock" in the folder. A later
// start writes "show ID\n" and the first answers "shown\n" once it has
// taken the request.
#include "parlaneo/platform/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "parlaneo/platform/platform.h"

namespace parlaneo::platform {

namespace {

constexpr char kLockName[] = "instance.lock";
constexpr char kSocketName[] = "instance.sock";
// A request is one short line; anything longer is not one.
constexpr std::size_t kLineMax = 512;
constexpr std::size_t kStartupIdMax = 256;

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The socket's address, through the process's handle of the folder: a
// folder path of any length fits in it.
sockaddr_un socket_address(int folder_fd) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = "/proc/self/fd/" + std::to_string(folder_fd) + "/" + kSocketName;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// A startup-notification id is printable ASCII without spaces; anything else
// is dropped.
std::string clean_startup_id(std::string_view id) {
  if (id.size() > kStartupIdMax) return {};
  for (char c : id) {
    if (c <= ' ' || c > '~') return {};
  }
  return std::string(id);
}

// Reads up to the first line feed (not kept); false on an error, a time-out
// or a line that is too long.
bool read_line(int fd, std::string& line) {
  line.clear();
  char c;
  while (line.size() <= kLineMax) {
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    line.push_back(c);
  }
  return false;
}

// Both sides write with send(MSG_NOSIGNAL): a peer that has gone already is
// an error here, never a SIGPIPE that ends the process.
bool send_line(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void set_timeout(int fd, int option, std::chrono::milliseconds wait) {
  if (wait < std::chrono::milliseconds(1)) wait = std::chrono::milliseconds(1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(wait.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// One later start: its request, from the same user only.
void answer(int connection, const std::function<void(std::string)>& show,
            std::chrono::milliseconds wait) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
      peer.uid != ::geteuid()) {
    return;
  }
  set_timeout(connection, SO_RCVTIMEO, wait);
  set_timeout(connection, SO_SNDTIMEO, wait);
  std::string line;
  if (!read_line(connection, line)) return;
  std::string_view request = line;
  if (request == "show") {
    request = {};
  } else if (request.starts_with("show ")) {
    request.remove_prefix(5);
  } else {
    return;
  }
  show(clean_startup_id(request));
  send_line(connection, "shown\n");
}

}  // namespace

std::expected<InstanceLock, std::string> InstanceLock::claim(const std::filesystem::path& folder,
                                                             InstanceTuning tuning) {
  if (auto made = create_folders_durably(folder, FileProtection::owner_only); !made) {
    return std::unexpected("cannot make " + folder.string() + ": " + made.error().error.message());
  }
  InstanceLock lock;
  lock.tuning_ = tuning;
  lock.folder_fd_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (lock.folder_fd_ < 0) return std::unexpected(errno_text("cannot open the data folder"));
  lock.lock_fd_ =
      ::openat(lock.folder_fd_, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock.lock_fd_ < 0) return std::unexpected(errno_text("cannot open the lock file"));
  if (!lock.take_lock() && errno != EWOULDBLOCK) {
    return std::unexpected(errno_text("cannot lock the data folder"));
  }
  return lock;  // the first start, or a later one that keeps the file to try again
}

bool InstanceLock::take_lock() {
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) return false;
  locked_ = true;
  listen_beside_lock();
  return true;
}

void InstanceLock::listen_beside_lock() {
  // Holding the lock, any socket left in the folder is a dead program's.
  ::unlinkat(folder_fd_, kSocketName, 0);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    hand_over_error_ = errno_text("cannot make the socket");
    return;
  }
  const sockaddr_un address = socket_address(folder_fd_);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (!bound || ::fchmodat(folder_fd_, kSocketName, 0600, 0) != 0 ||
      ::listen(fd, tuning_.backlog) != 0) {
    // The lock stays: the program runs, only later starts cannot reach it.
    hand_over_error_ = errno_text("cannot listen on the data folder's socket");
    ::close(fd);
    if (bound) ::unlinkat(folder_fd_, kSocketName, 0);
    return;
  }
  listen_fd_ = fd;
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : tuning_(other.tuning_),
      folder_fd_(std::exchange(other.folder_fd_, -1)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      locked_(std::exchange(other.locked_, false)),
      listen_fd_(std::exchange(other.listen_fd_, -1)),
      hand_over_error_(std::move(other.hand_over_error_)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    InstanceLock gone(std::move(*this));
    tuning_ = other.tuning_;
    folder_fd_ = std::exchange(other.folder_fd_, -1);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
    locked_ = std::exchange(other.locked_, false);
    listen_fd_ = std::exchange(other.listen_fd_, -1);
    hand_over_error_ = std::move(other.hand_over_error_);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (listen_fd_ >= 0) {
    // Wakes the serving thread, which then closes its own handle.
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    ::unlinkat(folder_fd_, kSocketName, 0);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
  if (folder_fd_ >= 0) ::close(folder_fd_);
}

void InstanceLock::serve(std::function<void(std::string startup_id)> show,
                         const StartThread& start_thread) {
  if (listen_fd_ < 0) return;
  const int fd = ::fcntl(listen_fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return;
  auto body = [fd, wait = tuning_.request_timeout, show = std::move(show)] {
    for (;;) {
      const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE ||
            errno == ENOBUFS || errno == ENOMEM) {
          continue;
        }
        break;  // the socket was shut down
      }
      answer(connection, show, wait);
      ::close(connection);
    }
    ::close(fd);
  };
  try {
    start_thread(std::move(body));
  } catch (...) {
    ::close(fd);
    throw;
  }
}

std::expected<InstanceLock::HandOver, std::string> InstanceLock::hand_over(
    std::string_view startup_id) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + tuning_.hand_over_wait;
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  };
  const std::string request = "show " + clean_startup_id(startup_id) + "\n";
  std::string error = "no answer";
  for (;;) {
    // The first may have ended since (a crash, or an exit just after it was
    // asked): then this start takes its place.
    if (locked_ || take_lock()) return HandOver::first_now;
    if (left().count() <= 0) return std::unexpected(error);
    // The first may not listen yet: it took the lock a moment ago.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno_text("cannot make a socket"));
    const sockaddr_un address = socket_address(folder_fd_);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      error = errno_text("cannot reach the running program");
    } else {
      set_timeout(fd, SO_SNDTIMEO, left());
      set_timeout(fd, SO_RCVTIMEO, left());
      std::string reply;
      if (send_line(fd, request) && read_line(fd, reply) && reply == "shown") {
        ::close(fd);
        return HandOver::shown;
      }
      error = "the running program did not answer";
    }
    ::close(fd);
    std::this_thread::sleep_for(std::min(left(), tuning_.retry_pause));
  }
}

}  // namespace parlaneo::platform
