/*
 * Each operation takes one of two ways: without a data folder it works on the string inside the
 * StoredFile, with one it opens the file it needs for that call. On disk an upload goes through
 * begin, write for its ranges, digest and seal, while put makes the whole way in one call. Blobs
 * are named after file.sha256, so that field must be set before seal or put, and file.complete
 * tells digest and read whether to look for the blob or the upload. The object's one field is the
 * folder path; what is known about a file stays in its StoredFile.
 */
#include "file_contents.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "crypto.h"

namespace parlaneo::fake_cloud {

namespace fs = std::filesystem;
using StoredFile = FakeCloud::StoredFile;

namespace {

constexpr std::size_t kReadBlock = 1 << 20;

[[noreturn]] void fail(const std::string& what, const fs::path& path) {
  throw std::runtime_error("fake_cloud: " + what + " " + path.string() + ": " +
                           std::strerror(errno));
}

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  // A throw here means the destructor never runs, so close is not called with -1. The mode 0600
  // matters when O_CREAT is given: the new file is then open to its owner alone.
  Fd(const fs::path& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC, 0600)) {
    if (fd_ < 0) fail("cannot open", path);
  }
  ~Fd() { ::close(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// pwrite may take fewer bytes than asked. With 10 bytes for offset 100 and 4 written, the next
// turn writes the other 6 at 104.
void write_all_at(const Fd& fd, std::string_view bytes, std::uint64_t offset,
                  const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
}

void sync(const Fd& fd, const fs::path& path) {
  if (::fsync(fd.get()) != 0) fail("cannot flush", path);
}

// A file's new name is part of its folder, which an fsync of the file itself need not cover.
void sync_folder(const fs::path& folder) { sync(Fd(folder, O_RDONLY | O_DIRECTORY), folder); }

// Calls `take` with every block of the file, in order.
template <class Take>
void read_blocks(const fs::path& path, Take&& take) {
  Fd fd(path, O_RDONLY);
  // One buffer serves all blocks, so a view given to `take` is valid during that call alone. An
  // empty file gives no call.
  std::unique_ptr<char[]> block(new char[kReadBlock]);
  for (;;) {
    const ssize_t n = ::read(fd.get(), block.get(), kReadBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot read", path);
    }
    if (n == 0) return;
    take(std::string_view(block.get(), static_cast<std::size_t>(n)));
  }
}

// Moves `from` to `to` and makes both the content and the name durable.
void settle(const fs::path& from, const fs::path& to) {
  // The content is flushed before the rename; the other way round, a crash could leave a blob's
  // name on incomplete content.
  sync(Fd(from, O_RDONLY), from);
  std::error_code ec;
  if (fs::exists(to, ec)) {
    fs::remove(from, ec);  // the same content is already kept
    return;
  }
  if (::rename(from.c_str(), to.c_str()) != 0) fail("cannot rename", from);
  sync_folder(to.parent_path());
}

}  // namespace

FileContents::FileContents(fs::path dir) : dir_(std::move(dir)) {
  if (dir_.empty()) return;
  fs::create_directories(dir_ / "uploads");
  fs::create_directories(dir_ / "blobs");
}

fs::path FileContents::upload_path(const StoredFile& file) const {
  return dir_ / "uploads" / file.id;
}

fs::path FileContents::blob_path(std::string_view sha256) const {
  return dir_ / "blobs" / std::string(sha256);
}

void FileContents::begin(StoredFile& file) const {
  if (!on_disk()) {
    file.content.assign(file.size, '\0');
    return;
  }
  const fs::path path = upload_path(file);
  // O_TRUNC drops bytes left by an earlier upload with this id; growing the file from length 0
  // then makes it read as zeros.
  Fd fd(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (::ftruncate(fd.get(), static_cast<off_t>(file.size)) != 0) fail("cannot size", path);
}

void FileContents::write(StoredFile& file, std::uint64_t offset, std::string_view bytes) const {
  if (!on_disk()) {
    // Needs the string begin has already sized: the copy overwrites and never grows it.
    std::copy(bytes.begin(), bytes.end(), file.content.begin() + static_cast<std::ptrdiff_t>(offset));
    return;
  }
  const fs::path path = upload_path(file);
  write_all_at(Fd(path, O_WRONLY), bytes, offset, path);
}

std::string FileContents::digest(const StoredFile& file) const {
  if (!on_disk()) return detail::sha256_hex(file.content);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("fake_cloud: SHA-256 unavailable");
  read_blocks(file.complete ? blob_path(file.sha256) : upload_path(file),
              [&](std::string_view block) { EVP_DigestUpdate(ctx.get(), block.data(), block.size()); });
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), out, &length);
  return detail::to_hex(std::string_view(reinterpret_cast<const char*>(out), length));
}

void FileContents::seal(const StoredFile& file) const {
  if (on_disk()) settle(upload_path(file), blob_path(file.sha256));
}

// On disk nothing has to be copied, because equal digests already lead both records to the same
// blob.
void FileContents::adopt(StoredFile& file, const StoredFile& same) const {
  if (!on_disk()) file.content = same.content;
}

void FileContents::put(StoredFile& file, std::string content) const {
  if (!on_disk()) {
    file.content = std::move(content);
    return;
  }
  const fs::path path = upload_path(file);
  {
    // The inner scope closes the writing descriptor before settle reopens the file to flush and
    // rename it.
    Fd fd(path, O_WRONLY | O_CREAT | O_TRUNC);
    write_all_at(fd, content, 0, path);
  }
  settle(path, blob_path(file.sha256));
}

std::string FileContents::read(const StoredFile& file) const {
  if (!on_disk()) return file.content;
  std::string out;
  out.reserve(file.size);
  read_blocks(file.complete ? blob_path(file.sha256) : upload_path(file),
              [&](std::string_view block) { out.append(block); });
  return out;
}

fs::path FileContents::path_of(const StoredFile& file) const { return blob_path(file.sha256); }

// An unfinished upload has a file of its own, so `shared` counts for complete files alone. Removal
// errors are ignored.
void FileContents::drop(const StoredFile& file, bool shared) const {
  if (!on_disk()) return;
  std::error_code ec;
  if (!file.complete) {
    fs::remove(upload_path(file), ec);
  } else if (!shared) {
    fs::remove(blob_path(file.sha256), ec);
  }
}

}  // namespace parlaneo::fake_cloud
