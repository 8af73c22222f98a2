// Archiving a send job's file on the cloud server.
#include "transfers/uploader.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "core/events.h"
#include "core/file_io.h"
#include "core/logging.h"
#include "core/strict_json.h"
#include "parlaneo/common/byte_region.h"
#include "transfers/send_job.h"

namespace parlaneo::desktop {

namespace {

using nlohmann::json;
using namespace boost::asio::experimental::awaitable_operators;

ApiError decode_failure() { return network_error(net::TransportError::decode()); }

// The file id of a status answer as lowercase hyphenated text.
std::optional<std::string> canonical_uuid(const std::string& text) {
  auto id = Uuid::parse(text);
  if (!id) return std::nullopt;
  return id->to_string();
}

// The `id` of a completion answer: a UUID; other members are not looked at.
std::optional<std::string> file_info_id(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto id = value.find("id");
  if (id == value.end() || !id->is_string()) return std::nullopt;
  return canonical_uuid(id->get<std::string>());
}

// The `id` of a transfer record, which has to carry all five of its fields.
std::optional<std::string> transfer_info_id(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto id = value.find("id");
  auto name = value.find("file_name");
  auto size = value.find("size_bytes");
  auto sha = value.find("sha256");
  auto status = value.find("file_status");
  if (id == value.end() || !id->is_string()) return std::nullopt;
  if (name == value.end() || !name->is_string()) return std::nullopt;
  if (size == value.end() || !size->is_number_integer()) return std::nullopt;
  if (size->is_number_unsigned() &&
      size->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return std::nullopt;
  if (sha == value.end() || !sha->is_string()) return std::nullopt;
  if (status == value.end() || !status->is_string()) return std::nullopt;
  return canonical_uuid(id->get<std::string>());
}

// One byte-range request of a pass: where it starts and how many bytes it carries.
struct Chunk {
  std::uint64_t offset = 0;
  std::size_t size = 0;
};

// The requests of one pass in the order of the status answer's ranges, each at
// most `chunk_bytes` long; a range whose end is not past its start gives none.
// Made one at a time: a server may claim ranges of any length.
class ChunkWalk {
 public:
  ChunkWalk(const std::vector<RangeC>& ranges, std::size_t chunk_bytes)
      : ranges_(ranges), chunk_bytes_(chunk_bytes) {}

  std::optional<Chunk> next() {
    for (; index_ < ranges_.size(); ++index_, started_ = false) {
      const RangeC& range = ranges_[index_];
      if (!started_) {
        offset_ = range.start;
        started_ = true;
      }
      if (offset_ < range.end) {
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(range.end - offset_, chunk_bytes_));
        const Chunk chunk{offset_, n};
        offset_ += n;
        return chunk;
      }
    }
    return std::nullopt;
  }

 private:
  const std::vector<RangeC>& ranges_;
  const std::size_t chunk_bytes_;
  std::size_t index_ = 0;
  std::uint64_t offset_ = 0;
  bool started_ = false;
};

// Reads one chunk of the file into `buffer` (on the blocking pool). This is
// where a range's body gets its length: read_exact_at reads all of the
// chunk's bytes or fails (a file that ends first is an error of its own), and
// only then is the body made, of exactly that many bytes.
ApiResult<std::span<const char>> read_chunk(int fd, char* buffer, Chunk chunk) {
  if (auto read = platform::read_exact_at(fd, std::span<char>(buffer, chunk.size), chunk.offset);
      !read)
    return std::unexpected(
        ApiError{"读取失败：" + error_text(read.error()), 0, ApiError::Kind::local_file});
  return std::span<const char>(buffer, chunk.size);
}

awaitable<void> timer_pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

void report_upload(const AppStatePtr& st, const SendJob& job, std::uint64_t bytes) {
  if (job.report_upload_progress)
    emit_send_progress(st->app, job.job_id, job.name, bytes, job.size, "upload");
}

}  // namespace

// ---- Upload -----------------------------------------------------------------

std::string upload_stalled_text(std::uint32_t passes) {
  return "上传停滞：连续 " + std::to_string(passes) + " 轮上传后服务器仍缺少数据";
}

awaitable<ApiResult<UploadStatusC>> api_request_bytes(AppStatePtr st, Method method,
                                                      std::string path, std::string bytes) {
  // The bytes stay in memory: the repeat after a refresh sends them again.
  const std::span<const char> body(bytes);
  const std::function<ApiResult<std::span<const char>>()> same = [body] {
    return ApiResult<std::span<const char>>(body);
  };
  co_return co_await request_with_body(std::move(st), method, std::move(path), body, same);
}

awaitable<ApiResult<UploadStatusC>> request_with_body(
    AppStatePtr st, Method method, std::string path, std::span<const char> body,
    const std::function<ApiResult<std::span<const char>>()>& reread) {
  auto session = co_await st->get_session_snapshot();
  if (!session) co_return std::unexpected(ApiError{"未登录", 401});
  auto answer = co_await send_bytes_request(st, method, path, session->access_token, body);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (answer->status() == 401) {
    { net::StreamedResponse dropped = std::move(*answer); }
    auto renewed = co_await refresh_tokens(st);
    if (!renewed) co_return std::unexpected(ApiError{"登录已过期，请重新登录", 401});
    const auto* maker = &reread;
    auto again = co_await run_blocking([maker] { return (*maker)(); });
    if (!again) co_return std::unexpected(std::move(again.error()));
    answer = co_await send_bytes_request(st, method, path, renewed->access_token, *again);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
  }
  const unsigned status = answer->status();
  if (status < 200 || status > 299) {
    co_return std::unexpected(co_await error_from_response(std::move(*answer)));
  }
  auto decoded = co_await decode_upload_status(std::move(*answer));
  if (!decoded) co_return std::unexpected(network_error(decoded.error()));
  co_return std::move(*decoded);
}

awaitable<ApiResult<void>> upload_missing_ranges(AppStatePtr st, std::string file_id, SendJob job,
                                                 UploadOptions options) {
  // Only references are captured: a closure that owns objects must not be a
  // temporary of a co_await expression (g++ 12 may destroy it twice).
  auto opened = co_await run_blocking(
      [&job] { return platform::open_regular_file(std::filesystem::path(job.path)); });
  if (!opened)
    co_return std::unexpected(
        ApiError{"打开文件失败：" + error_text(opened.error()), 0, ApiError::Kind::local_file});
  UniqueFd file = std::move(*opened);
  const int fd = file.get();
  // Two chunk buffers: the next chunk is read into one while the current one is
  // sent from the other. A file smaller than a chunk needs no more than its
  // size: a range the server claims beyond it fails at its read all the same.
  const auto chunk_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(
      options.tuning.upload_chunk_bytes, std::max<std::uint64_t>(job.size, 1)));
  common::ByteRegion region(2 * chunk_bytes);
  char* const buffers[2] = {region.chars(), region.chars() + chunk_bytes};
  std::uint32_t failures = 0;
  std::uint32_t stalled_passes = 0;
  std::uint32_t passes = 0;
  // The fewest missing bytes any status reported so far. Only the missing
  // ranges count as progress: `uploaded_bytes` is whatever the server says.
  std::optional<std::uint64_t> fewest_missing;
  bool after_failure = false;  // the last pass ended with a failed request
  // Bytes the server took; more than a few times the file means it keeps
  // asking for what it already has.
  std::uint64_t accepted = 0;
  const std::uint64_t accepted_limit = kUploadResendFactor * job.size;
  const std::string status_path = "/api/v1/files/" + file_id + "/upload-status";

  for (;;) {
    auto status = co_await api_request_upload_status(st, Method::get, status_path, std::nullopt);
    if (!status) co_return std::unexpected(std::move(status.error()));
    report_upload(st, job, status->uploaded_bytes);
    if (status->missing.empty()) co_return ApiResult<void>{};

    std::uint64_t missing_bytes = 0;
    for (const RangeC& range : status->missing)
      if (range.end > range.start) missing_bytes += range.end - range.start;
    if (fewest_missing && missing_bytes >= *fewest_missing) {
      if (!after_failure && ++stalled_passes >= options.stalled_pass_limit)
        co_return std::unexpected(ApiError{upload_stalled_text(stalled_passes), 0});
    } else {
      stalled_passes = 0;
      fewest_missing = missing_bytes;
    }
    ++passes;

    // The requests go out one after another in the order of the ranges; while
    // one is sent, the next chunk is read into the other buffer. A chunk read
    // ahead of a failed request is dropped unsent, and its read's failure with
    // it: the pass ends with the request's failure, as if it was never read.
    ChunkWalk walk(status->missing, chunk_bytes);
    std::optional<Chunk> current = walk.next();
    std::optional<ApiError> pending;
    ApiResult<std::span<const char>> body;
    int turn = 0;  // the buffer of the current chunk
    if (current) {
      const Chunk first = *current;
      char* const at = buffers[turn];
      body = co_await run_blocking([fd, at, first] { return read_chunk(fd, at, first); });
    }
    while (current) {
      const Chunk chunk = *current;
      if (!body) co_return std::unexpected(std::move(body.error()));
      char* const at = buffers[turn];
      const std::function<ApiResult<std::span<const char>>()> reread = [fd, at, chunk] {
        return read_chunk(fd, at, chunk);
      };
      std::string path =
          "/api/v1/files/" + file_id + "/data?offset=" + std::to_string(chunk.offset);
      auto send = request_with_body(st, Method::put, std::move(path), *body, reread);
      const std::optional<Chunk> following = walk.next();
      ApiResult<UploadStatusC> sent;
      if (following) {
        const Chunk next = *following;
        char* const next_at = buffers[1 - turn];
        auto ahead = run_blocking([fd, next_at, next] { return read_chunk(fd, next_at, next); });
        // When one throws, the other still runs to its end: the client's waits on
        // its connection's strand are never cancelled from here.
        auto both = std::move(send) && std::move(ahead);
        auto [answer, read] = co_await std::move(both);
        sent = std::move(answer);
        body = std::move(read);
      } else {
        sent = co_await std::move(send);
      }
      // A chunk that cannot be read again for the repeat after a refresh ends
      // the upload, as a failed first read does; it is no failed request.
      if (!sent && sent.error().kind == ApiError::Kind::local_file)
        co_return std::unexpected(std::move(sent.error()));
      if (!sent) {
        pending = std::move(sent.error());
        break;
      }
      accepted += chunk.size;
      report_upload(st, job, sent->uploaded_bytes);
      if (accepted > accepted_limit)
        co_return std::unexpected(ApiError{upload_stalled_text(passes), 0});
      current = following;
      turn = 1 - turn;
    }

    after_failure = pending.has_value();
    if (!pending) continue;
    if (++failures >= kUploadFailureLimit) co_return std::unexpected(std::move(*pending));
    if (options.pause) {
      co_await options.pause(options.retry_pause);
    } else {
      co_await timer_pause(options.retry_pause);
    }
  }
}

awaitable<ApiResult<UploadOutcome>> upload_to_server(AppStatePtr st, SendJob job,
                                                     UploadOptions options) {
  json registration = {
      {"folder_id", job.folder_id ? json(*job.folder_id) : json(nullptr)},
      {"original_name", job.name},
      {"sha256", job.sha256},
      {"size_bytes", job.size},
  };
  auto registered = co_await api_request_upload_status(st, Method::post, "/api/v1/files/init",
                                                       std::move(registration));
  if (!registered) co_return std::unexpected(std::move(registered.error()));
  auto file_id = canonical_uuid(registered->file_id);
  if (!file_id) co_return std::unexpected(decode_failure());
  const bool quick = registered->quick;

  if (quick) {
    report_upload(st, job, job.size);
    log_target("parlaneo_desktop::uploader").info("秒传完成 file={}", *file_id);
  } else {
    auto uploaded = co_await upload_missing_ranges(st, *file_id, job, options);
    if (!uploaded) co_return std::unexpected(std::move(uploaded.error()));
    auto completed = co_await api_request_json(
        st, Method::post, "/api/v1/files/" + *file_id + "/complete", std::nullopt);
    if (!completed) co_return std::unexpected(std::move(completed.error()));
    if (!file_info_id(*completed)) co_return std::unexpected(decode_failure());
  }

  if (!job.send_to_devices) co_return UploadOutcome{*file_id, quick};
  json record = {{"file_id", *file_id}, {"path_kind", job.path_kind}};
  auto transfer =
      co_await api_request_json(st, Method::post, "/api/v1/transfers", std::move(record));
  if (!transfer) co_return std::unexpected(std::move(transfer.error()));
  auto transfer_id = transfer_info_id(*transfer);
  if (!transfer_id) co_return std::unexpected(decode_failure());
  co_return UploadOutcome{*transfer_id, quick};
}

}  // namespace parlaneo::desktop
