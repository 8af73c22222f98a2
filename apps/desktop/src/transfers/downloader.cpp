// Cloud downloads of files and transfers, and the receive task around each.
#include "transfers/downloader.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>
#include <vector>

#include "cloud/url_path.h"
#include "core/events.h"
#include "core/file_io.h"
#include "core/save_names.h"
#include "core/strict_json.h"
#include "parlaneo/common/byte_region.h"
#include "parlaneo/common/file_names.h"
#include "parlaneo/common/hex.h"
#include "parlaneo/common/threads.h"
#include "parlaneo/lan/received_names.h"
#include "transfers/file_hash.h"
#include "transfers/tuning.h"

namespace parlaneo::desktop {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Longest cleaned name kept in a partial file's name, in bytes.
constexpr std::size_t kPartNameBytes = 200;
constexpr const char* kDigestFailed = "sha256 校验失败，已删除损坏文件";

ApiError plain(std::string message) { return ApiError{std::move(message), 0}; }

// The length of a regular partial file; 0 when there is none or the name holds
// something else (a link, a folder), which a fresh start then replaces.
std::uint64_t partial_length(const fs::path& part) {
  struct stat meta;
  if (::lstat(part.c_str(), &meta) != 0 || !S_ISREG(meta.st_mode)) return 0;
  return static_cast<std::uint64_t>(meta.st_size);
}

// Feeds the whole partial file to the digest, `read_bytes` at a time.
std::expected<void, std::string> hash_partial(const fs::path& part, Sha256* digest,
                                              std::size_t read_bytes) {
  auto file = platform::open_file(part, platform::OpenFor::read);
  if (!file) return std::unexpected("读取断点文件失败：" + error_text(file.error()));
  std::vector<char> buffer(read_bytes);
  for (;;) {
    auto n = platform::read_full(file->get(), buffer);
    if (!n) return std::unexpected(error_text(n.error()));
    if (*n == 0) return {};
    digest->update(buffer.data(), *n);
  }
}

// Opens the partial file for the body: appended to when resuming, else made
// anew. Neither follows a link; a new file is created exclusively.
std::expected<UniqueFd, std::error_code> open_part(const fs::path& part, bool resume) {
  if (resume) {
    auto file = platform::open_file(part, platform::OpenFor::append);
    if (!file) return file;
    struct stat meta;
    if (::fstat(file->get(), &meta) != 0) return std::unexpected(platform::last_error());
    if (!S_ISREG(meta.st_mode))
      return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    return file;
  }
  if (::unlink(part.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(platform::last_error());
  return platform::open_file(part, platform::OpenFor::create_new);
}

void remove_part(const fs::path& part) { ::unlink(part.c_str()); }

// Whether a failed write, write-out or flush of the partial file leaves it
// unfit to resume: after an I/O error the pages that failed to reach the disk
// may read back as they were written, until they leave the cache, so a resume
// would hash bytes the file no longer holds. Such a partial file is removed.
bool part_unfit_to_resume(const std::error_code& failure) {
  return failure == std::errc::io_error;
}

// The message of a non-2xx answer: the body's "error" string, else "下载失败".
awaitable<std::string> failure_message(net::StreamedResponse& response) {
  auto text = co_await response.read_error_body();
  if (text) {
    json value = parse_outside_json(*text);
    if (value.is_object()) {
      auto it = value.find("error");
      if (it != value.end() && it->is_string()) co_return it->get<std::string>();
    }
  }
  co_return std::string("下载失败");
}

// Whether a resumed answer continues at `offset`: a "Content-Range" of visible
// ASCII (tabs allowed) that begins with "bytes {offset}-".
bool content_range_continues(const net::Headers& headers, std::uint64_t offset) {
  auto value = headers.get("Content-Range");
  if (!value) return false;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return value->starts_with("bytes " + std::to_string(offset) + "-");
}

// The announced body length of an answer, when it has a valid one.
std::optional<std::uint64_t> content_length(const net::Headers& headers) {
  auto value = headers.get("Content-Length");
  if (!value || value->empty() || value->size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// One batch of the body: pieces read one after another into one buffer, and
// what ended the reading: the end of the body, a failure (after the pieces
// before it), or more bytes than the file can have (the pieces then end at its
// size).
struct Batch {
  char* data = nullptr;
  std::size_t capacity = 0;  // bytes of room at `data`
  std::size_t size = 0;
  std::vector<std::size_t> pieces;  // the length of each piece, in order
  bool end = false;
  bool overflow = false;
  std::optional<net::TransportError> failure;

  void reset(char* room, std::size_t room_bytes) {
    data = room;
    capacity = room_bytes;
    size = 0;
    pieces.clear();
    end = overflow = false;
    failure.reset();
  }
};

// Reads pieces straight into the batch's buffer until it is full or the body
// ends or fails, or until `room` bytes were taken and more arrive. A piece is
// what one read of the client hands over: the whole batch while the body
// flows.
awaitable<void> read_batch(net::StreamedResponse& response, std::uint64_t room, Batch* batch) {
  while (batch->size < batch->capacity) {
    const std::size_t space = batch->capacity - batch->size;
    const std::uint64_t left = room - batch->size;
    // One byte more than the file can take shows a body that is too long.
    const std::size_t ask = left >= space ? space : static_cast<std::size_t>(left) + 1;
    auto got = co_await response.read(std::span<char>(batch->data + batch->size, ask));
    if (!got) {
      batch->failure = std::move(got.error());
      break;
    }
    if (*got == 0) {
      batch->end = true;
      break;
    }
    std::size_t n = *got;
    if (n > left) {
      n = static_cast<std::size_t>(left);
      batch->overflow = true;
    }
    batch->size += n;
    if (n > 0) batch->pieces.push_back(n);
    if (batch->overflow) break;
  }
}

// What writing a batch did: how many of its pieces reached the file, and the
// failure that stopped the rest.
struct BatchWrite {
  std::size_t written = 0;
  std::error_code failure;
};

// Writes the batch's bytes and hands those of each window they finish to the
// disk; pieces count as written once all their bytes are.
BatchWrite write_batch(int fd, const Batch& batch, platform::WriteBehind& behind) {
  const platform::WriteResult write =
      platform::write_all(fd, std::span<const char>(batch.data, batch.size));
  BatchWrite result;
  result.failure = write.error;
  if (!result.failure) result.failure = behind.wrote(fd, write.written);
  for (std::size_t end = 0; result.written < batch.pieces.size(); ++result.written) {
    end += batch.pieces[result.written];
    if (end > write.written) break;
  }
  return result;
}

// The digest of a download on a stage thread, fed batch by batch while the
// next batches are read and written. The digest of a download whose write
// fails is never finished, so it may take in bytes that did not reach the file.
using HashStage = common::StageQueue<std::span<const char>>;

}  // namespace

std::string download_path(const DownloadJob& job) {
  const char* prefix = job.kind == "transfer" ? "/api/v1/transfers/" : "/api/v1/files/";
  return api_path(prefix, job.id, "/download");
}

fs::path download_part_path(const fs::path& folder, const DownloadJob& job) {
  const std::string key = job.kind + ":" + job.id;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(key.data(), key.size(), digest, &length, EVP_sha256(), nullptr);
  const std::string tag = common::to_hex(std::span<const std::uint8_t>(digest, 8));
  const std::string clean(common::utf8_cut(lan::sanitize_file_name(job.name), kPartNameBytes));
  return folder / (clean + "." + tag + ".part");
}

void emit_download_progress(const AppStatePtr& st, const std::string& id, const std::string& name,
                            std::uint64_t total, std::uint64_t bytes) {
  emit_receive_progress(st->app, id, name, bytes, total);
}

awaitable<ApiResult<fs::path>> download_file(AppStatePtr st, DownloadJob job,
                                             TransferTuning tuning) {
  const std::string path = download_path(job);
  const fs::path folder = default_download_dir();
  if (auto made = platform::create_folders_durably(folder); !made)
    co_return std::unexpected(plain("创建下载目录失败：" + error_text(made.error().error)));
  const std::string clean = lan::sanitize_file_name(job.name);
  const fs::path part = download_part_path(folder, job);
  const std::uint64_t partial = co_await run_blocking([&part] { return partial_length(part); });
  Sha256 digest;

  std::optional<net::StreamedResponse> answer;
  std::uint64_t count = 0;
  bool resumed = false;
  if (partial > 0 && partial < job.size) {
    net::Headers range;
    range.add("Range", "bytes=" + std::to_string(partial) + "-");
    auto ranged = co_await authed_request(st, Method::get, path, std::nullopt, std::move(range));
    if (!ranged) co_return std::unexpected(std::move(ranged.error()));
    if (ranged->status() == 206) {
      auto hashed =
          co_await run_blocking([&part, ctx = &digest, read_bytes = tuning.resume_hash_read_bytes] {
            return hash_partial(part, ctx, read_bytes);
          });
      if (!hashed) co_return std::unexpected(plain(std::move(hashed.error())));
      answer = std::move(*ranged);
      count = partial;
      resumed = true;
    } else {
      net::StreamedResponse dropped = std::move(*ranged);
    }
  }
  if (!resumed) {
    auto fresh = co_await authed_request(st, Method::get, path, std::nullopt);
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    answer = std::move(*fresh);
  }

  const unsigned status = answer->status();
  if (status < 200 || status > 299) {
    std::string message = co_await failure_message(*answer);
    co_return std::unexpected(ApiError{std::move(message), static_cast<std::uint16_t>(status)});
  }
  if (resumed && !content_range_continues(answer->headers(), partial)) {
    co_await run_blocking([&part] { remove_part(part); });
    co_return std::unexpected(plain("断点位置不一致，请重试"));
  }

  // A file of known size never takes more than that size: an answer that
  // announces more fails before its body is read, one that sends more fails
  // once the size is reached. Size 0 stands for a size nobody knows.
  const std::uint64_t room = job.size > 0 ? job.size - std::min(job.size, count)
                                          : std::numeric_limits<std::uint64_t>::max();
  if (auto announced = content_length(answer->headers());
      job.size > 0 && announced && *announced > room) {
    answer.reset();
    co_await run_blocking([&part] { remove_part(part); });
    co_return std::unexpected(plain(kDigestFailed));
  }

  auto opened = co_await run_blocking([&part, resumed] { return open_part(part, resumed); });
  if (!opened) co_return std::unexpected(plain("创建文件失败：" + error_text(opened.error())));
  UniqueFd file = std::move(*opened);

  emit_download_progress(st, job.id, job.name, job.size, count);
  // The body is read straight into batch buffers that go round. Each batch is
  // written with one write on the blocking pool while the next batch is read;
  // the digest is taken on a thread of its own a few batches behind, so a
  // buffer comes round again only after its bytes were written and hashed.
  // Each written piece is reported on its own.
  const std::size_t batch_bytes = tuning.download_batch_bytes;
  const std::size_t hash_ahead = tuning.download_hash_ahead_batches;
  const std::size_t batches = hash_ahead + 2;
  common::ByteRegion region(batches * batch_bytes);
  HashStage hasher(Runtime::get().threads(), "dl-hash", [&digest](std::span<const char>& bytes) {
    digest.update(bytes.data(), bytes.size());
  });
  // The file's data goes to the disk while it comes, so that a large download
  // neither fills memory with it nor leaves all of it to the sync at the end.
  platform::WriteBehind behind(tuning.download_write_behind_bytes, count);
  std::size_t turn = 0;     // batches read so far
  std::uint64_t taken = 0;  // body bytes handed to the file so far
  Batch batch;
  batch.reset(region.chars(), batch_bytes);
  co_await read_batch(*answer, room, &batch);
  Batch following;
  for (;;) {
    ++turn;
    taken += batch.size;
    if (batch.size > 0) hasher.push(std::span<const char>(batch.data, batch.size));
    if (hasher.pending() > hash_ahead)
      co_await run_blocking([h = &hasher, hash_ahead] { h->wait_below(hash_ahead); });
    auto write = run_blocking(
        [fd = file.get(), b = &batch, w = &behind] { return write_batch(fd, *b, *w); });
    BatchWrite written;
    if (batch.end || batch.failure || batch.overflow) {
      written = co_await std::move(write);
    } else {
      following.reset(region.chars() + (turn % batches) * batch_bytes, batch_bytes);
      auto next = read_batch(*answer, room - taken, &following);
      // When one throws, the other still runs to its end: the client's waits on
      // its connection's strand are never cancelled from here.
      auto both = std::move(write) && std::move(next);
      written = co_await std::move(both);
    }
    for (std::size_t i = 0; i < written.written; ++i) {
      count += batch.pieces[i];
      emit_download_progress(st, job.id, job.name, job.size, count);
    }
    if (written.failure) {
      if (part_unfit_to_resume(written.failure)) {
        file.reset();
        co_await run_blocking([&part] { remove_part(part); });
      }
      co_return std::unexpected(plain("写入失败：" + error_text(written.failure)));
    }
    if (batch.failure)
      co_return std::unexpected(plain("下载中断：" + net::describe(*batch.failure)));
    if (batch.overflow) {
      answer.reset();
      file.reset();
      co_await run_blocking([&part] { remove_part(part); });
      co_return std::unexpected(plain(kDigestFailed));
    }
    if (batch.end) break;
    std::swap(batch, following);
  }
  co_await run_blocking([h = &hasher] { h->wait_below(1); });
  answer.reset();

  // The data reaches the disk before the file takes its final name.
  auto flushed = co_await run_blocking([&file] {
    if (auto synced = platform::sync_data(file.get())) return synced;
    return file.close();
  });
  if (flushed) {
    if (part_unfit_to_resume(flushed)) {
      file.reset();
      co_await run_blocking([&part] { remove_part(part); });
    }
    co_return std::unexpected(plain(error_text(flushed)));
  }

  const std::string actual = digest.finish_hex();
  // Checked exactly when a digest is given; a record without one is saved as
  // it came, bounded by its size above.
  if (!job.sha256.empty() && actual != common::ascii_lower(job.sha256)) {
    co_await run_blocking([&part] { remove_part(part); });
    co_return std::unexpected(plain(kDigestFailed));
  }

  auto saved = co_await run_blocking(
      [&part, &folder, &clean] { return move_into_place(part, folder, clean); });
  if (!saved) co_return std::unexpected(plain("保存文件失败：" + error_text(saved.error())));

  if (job.ack) {
    std::string ack_path = api_path("/api/v1/transfers/", job.id, "/ack");
    auto ignored = co_await api_request_json(st, Method::post, std::move(ack_path), std::nullopt);
    (void)ignored;
  }
  co_return std::move(*saved);
}

awaitable<void> receive_task(AppStatePtr st, DownloadJob job) {
  auto result = co_await download_file(st, job);
  st->finish_download(job.kind + ":" + job.id);
  json payload;
  if (result) {
    payload = {{"name", job.name}, {"path", result->string()}, {"transfer_id", job.id}};
    (void)emit_event(st->app, "receive-complete", json_text(payload));
  } else {
    payload = {{"error", result.error().message}, {"name", job.name}, {"transfer_id", job.id}};
    (void)emit_event(st->app, "receive-failed", json_text(payload));
  }
}

}  // namespace parlaneo::desktop
