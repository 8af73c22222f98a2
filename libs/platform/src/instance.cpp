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
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    line.push_back(c);
  }
  return false;
}

bool write_all(int fd, std::string_view text) {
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
void answer(int connection, const std::function<void(std::string)>& show) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
      peer.uid != ::geteuid()) {
    return;
  }
  set_timeout(connection, SO_RCVTIMEO, std::chrono::seconds(5));
  set_timeout(connection, SO_SNDTIMEO, std::chrono::seconds(5));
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
  write_all(connection, "shown\n");
}

}  // namespace

std::expected<InstanceLock, std::string> InstanceLock::claim(const std::filesystem::path& folder) {
  if (std::error_code ec = create_private_dirs(folder)) {
    return std::unexpected("cannot make " + folder.string() + ": " + ec.message());
  }
  InstanceLock lock;
  lock.folder_fd_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (lock.folder_fd_ < 0) return std::unexpected(errno_text("cannot open the data folder"));
  const int lock_fd = ::openat(lock.folder_fd_, kLockName, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return std::unexpected(errno_text("cannot open the lock file"));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(lock_fd);
    if (error == EWOULDBLOCK) return lock;  // a later start
    errno = error;
    return std::unexpected(errno_text("cannot lock the data folder"));
  }
  lock.lock_fd_ = lock_fd;

  // Holding the lock, any socket left in the folder is a dead program's.
  ::unlinkat(lock.folder_fd_, kSocketName, 0);
  const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd < 0) return std::unexpected(errno_text("cannot make the socket"));
  const sockaddr_un address = socket_address(lock.folder_fd_);
  if (::bind(listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::fchmodat(lock.folder_fd_, kSocketName, 0600, 0) != 0 || ::listen(listen_fd, 16) != 0) {
    const std::string error = errno_text("cannot listen on the data folder's socket");
    ::close(listen_fd);
    return std::unexpected(error);
  }
  lock.listen_fd_ = listen_fd;
  return lock;
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : folder_fd_(std::exchange(other.folder_fd_, -1)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      listen_fd_(std::exchange(other.listen_fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    InstanceLock gone(std::move(*this));
    folder_fd_ = std::exchange(other.folder_fd_, -1);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
    listen_fd_ = std::exchange(other.listen_fd_, -1);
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

void InstanceLock::serve(std::function<void(std::string startup_id)> show) {
  if (listen_fd_ < 0) return;
  const int fd = ::fcntl(listen_fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return;
  std::thread([fd, show = std::move(show)] {
    for (;;) {
      const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE ||
            errno == ENOBUFS || errno == ENOMEM) {
          continue;
        }
        break;  // the socket was shut down
      }
      answer(connection, show);
      ::close(connection);
    }
    ::close(fd);
  }).detach();
}

std::expected<void, std::string> InstanceLock::hand_over(std::string_view startup_id,
                                                         std::chrono::milliseconds wait) const {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + wait;
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  };
  const std::string request = "show " + clean_startup_id(startup_id) + "\n";
  std::string error = "no answer";
  // The first start may not listen yet: it took the lock a moment ago.
  while (left().count() > 0) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno_text("cannot make a socket"));
    const sockaddr_un address = socket_address(folder_fd_);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      error = errno_text("cannot reach the running program");
      ::close(fd);
      std::this_thread::sleep_for(std::min(left(), std::chrono::milliseconds(50)));
      continue;
    }
    set_timeout(fd, SO_SNDTIMEO, left());
    set_timeout(fd, SO_RCVTIMEO, left());
    std::string reply;
    const bool answered = write_all(fd, request) && read_line(fd, reply) && reply == "shown";
    ::close(fd);
    if (answered) return {};
    return std::unexpected(std::string("the running program did not answer"));
  }
  return std::unexpected(error);
}

}  // namespace parlaneo::platform
