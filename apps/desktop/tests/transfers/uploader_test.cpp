// Archiving a file on the fake cloud server: registration, instant upload, the
// passes over missing ranges with their retries and bounds, the one token
// refresh of byte-range requests, completion and the transfer record.
#include "transfers/uploader.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "transfers/send_job.h"
#include "transfers_fixture.h"

namespace parlaneo::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TransfersTest;
using Fault = fake_cloud::FakeCloud::Fault;
using fake_cloud::Reply;

// Runs one table of upload scenarios through a single parameterized test body, then checks the
// registration body, the stored bytes at boundary sizes and a request without a session. A table
// entry is data plus callbacks: the body writes the file and builds the job, lets adjust change
// the job and then arrange prepare the server, runs upload_to_server, and compares the result, the
// request offsets, the pauses and the progress events. The fixture holds the content, the job and
// the pause count, so callbacks can use them while the upload runs. A counting coroutine stands in
// for the pauses, so retry cases end without waiting.
constexpr std::uint64_t kChunk = TransferTuning{}.upload_chunk_bytes;

// Declared ahead because the callbacks of UploadCase take an UploadTest, while UploadTest is
// itself parameterized by UploadCase.
class UploadTest;

// An entry names just what differs from the defaults: 1000 bytes, sent in chunks of the program's
// size, expected to succeed. The designated initializers of the table must follow the order of
// these fields, so moving a field means reordering the entries.
struct UploadCase {
  std::string name;
  std::uint64_t file_size = 1000;
  // Bytes of one range request; 0: the program's (kChunk).
  std::size_t chunk_bytes = 0;
  // Also selects which id the outcome must carry: the transfer's when true, the file's when false.
  bool send_to_devices = false;
  // Faults, routes and server content before the upload.
  std::function<void(UploadTest&)> arrange;
  // Called at every pause with its number (from 1).
  std::function<void(UploadTest&, int)> on_pause;
  // Changes to the job after it was measured and hashed.
  std::function<void(SendJob&)> adjust;

  // Expected: an error (exact, or its beginning when `error_is_prefix`), else success.
  std::optional<std::string> error;
  // For texts of which the table fixes just the beginning, such as the read failures.
  bool error_is_prefix = false;
  // A quick upload must also reach the server without a completion request.
  bool quick = false;
  // The offset of each PUT in order of arrival, repeats and failed ones included. This is compared
  // for every entry, so leaving it out asserts that no bytes were sent.
  std::vector<std::uint64_t> put_offsets;
  // Compared for every entry too; the default demands an upload that never paused.
  int pauses = 0;
  // Unlike the offsets, an unset list means that the events are not looked at, while an empty list
  // would demand that there are none.
  std::optional<std::vector<std::uint64_t>> progress;  // `bytes` of the "upload" events
  std::function<void(UploadTest&)> extra;
};

// The using declarations make these base members public, because the table's lambdas are not
// members of the class and could not reach them otherwise.
class UploadTest : public TransfersTest, public ::testing::WithParamInterface<UploadCase> {
 public:
  using TransfersTest::account_;
  using TransfersTest::cloud_;
  using TransfersTest::events_named;
  using TransfersTest::requests_to;

  // Status answers given before the server's own: each a "missing" list and
  // an "uploaded_bytes" value.
  void script_status(std::vector<std::pair<json, std::uint64_t>> answers) {
    // The route handler outlives this call, so it shares ownership of the queue and of the mutex
    // through its copies.
    auto script = std::make_shared<std::deque<std::pair<json, std::uint64_t>>>(answers.begin(),
                                                                               answers.end());
    auto mutex = std::make_shared<std::mutex>();
    auto* cloud = &cloud_;
    // A scripted answer ignores what has really arrived, which lets a case claim that stored bytes
    // are still missing. Once the script is used up, the answer is worked out from the stored
    // file.
    cloud_.route("GET", "/api/v1/files/{id}/upload-status", [=](const testing::Recorded& req) {
      const std::string id = *req.param("id");
      std::unique_lock lock(*mutex);
      if (!script->empty()) {
        auto [missing, uploaded] = script->front();
        script->pop_front();
        return Reply::json(
            200, json{{"file_id", id}, {"uploaded_bytes", uploaded}, {"missing", missing}}.dump());
      }
      // The mutex guards just the script, so it is released before the file is looked up.
      lock.unlock();
      auto file = cloud->file(id);
      json missing = json::array();
      std::uint64_t at = 0;
      // Walks the received ranges in order and reports the gaps between them. With [0,5) and
      // [8,10) received of 12 bytes, it lists 5 to 8 in the loop and 10 to 12 after it. The max
      // keeps the position from moving back when a range ends inside an earlier one.
      for (auto [start, end] : file->received) {
        if (start > at) missing.push_back({{"start", at}, {"end", start}});
        at = std::max(at, end);
      }
      if (at < file->size) missing.push_back({{"start", at}, {"end", file->size}});
      return Reply::json(
          200,
          json{{"file_id", id}, {"uploaded_bytes", file->uploaded_bytes()}, {"missing", missing}}
              .dump());
    });
  }

  // Lets the next `skip` matching requests through, then answers `times` of them with the error.
  // Calling it again during a pause arms a new fault that counts from that moment.
  void fail_put(std::string message, int skip, int times = 1, unsigned status = 500) {
    Fault fault;
    fault.status = status;
    fault.body = std::move(message);
    fault.skip = skip;
    fault.times = times;
    cloud_.inject("PUT", "/api/v1/files/*", fault);
  }

  // Taken from the requests the server recorded, so it shows what was really sent and not what the
  // client reports.
  std::vector<std::uint64_t> put_offsets() const {
    std::vector<std::uint64_t> out;
    for (auto& r : requests_to("PUT", "/data"))
      out.push_back(std::stoull(*r.query_param("offset")));
    return out;
  }

  std::string content_;
  // Kept in the fixture because a route handler may need the job's path in the middle of an
  // upload.
  SendJob job_;
  int pauses_ = 0;
};

// Takes its state as parameters, which a coroutine keeps in its own frame. The callback runs
// before the upload goes on, so a fault armed here meets the very next pass.
awaitable<void> count_pause(UploadTest* test, const UploadCase* c, std::chrono::milliseconds d) {
  EXPECT_EQ(d, std::chrono::milliseconds(2000));
  ++test->pauses_;
  if (c->on_pause) c->on_pause(*test, test->pauses_);
  co_return;
}

TEST_P(UploadTest, Passes) {
  const UploadCase& c = GetParam();
  // Set before arrange runs, since the instant-upload entry puts these same bytes on the server
  // beforehand.
  content_ = testing::pseudo_random_bytes(c.file_size, 7);
  const fs::path path = local_dir() / "data.bin";
  testing::write_bytes(path, content_);
  job_.job_id = Uuid::random_v4().to_string();
  job_.path = path.string();
  job_.name = "data.bin";
  job_.size = content_.size();
  job_.sha256 = testing::sha256_hex(content_);
  job_.send_to_devices = c.send_to_devices;
  // The file on disk stays as written. A case that raises job.size here therefore makes the file
  // look shorter than what is announced to the server.
  if (c.adjust) c.adjust(job_);
  if (c.arrange) c.arrange(*this);

  UploadOptions options;
  options.pause = [this, &c](std::chrono::milliseconds d) { return count_pause(this, &c, d); };
  // Zero must not reach the tuning: it stands for keeping the program's own chunk size.
  if (c.chunk_bytes != 0) options.tuning.upload_chunk_bytes = c.chunk_bytes;
  auto outcome = block_on(upload_to_server(st_, job_, options));

  // Both branches fall through to the offset and pause checks below, so a failing upload must also
  // have sent exactly the listed requests.
  if (c.error) {
    ASSERT_FALSE(outcome) << "uploaded as " << outcome->id;
    if (c.error_is_prefix) {
      EXPECT_TRUE(outcome.error().message.starts_with(*c.error)) << outcome.error().message;
    } else {
      EXPECT_EQ(outcome.error().message, *c.error);
    }
  } else {
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->quick, c.quick);
    // One registration even when requests failed and passes were repeated: a retry goes on with
    // the same file.
    const auto registered = requests_to("POST", "/api/v1/files/init");
    ASSERT_EQ(registered.size(), 1u);
    // Looked up by digest and not by the outcome's id, because with send_to_devices that id
    // belongs to the transfer. For an instant upload this finds the file that was there before.
    auto files = cloud_.files();
    const auto stored = std::find_if(
        files.begin(), files.end(), [&](auto& f) { return f.sha256 == job_.sha256 && f.complete; });
    ASSERT_NE(stored, files.end());
    EXPECT_EQ(stored->content, content_);
    if (c.send_to_devices) {
      auto transfers = cloud_.transfers();
      ASSERT_EQ(transfers.size(), 1u);
      EXPECT_EQ(outcome->id, transfers[0].id);
      EXPECT_EQ(transfers[0].path_kind, "relay");
    } else {
      EXPECT_TRUE(cloud_.file(outcome->id)) << "the result is the file id";
      EXPECT_TRUE(requests_to("POST", "/api/v1/transfers").empty());
    }
    EXPECT_EQ(requests_to("POST", "/complete").size(), c.quick ? 0u : 1u);
  }
  EXPECT_EQ(put_offsets(), c.put_offsets);
  EXPECT_EQ(pauses_, c.pauses);
  if (c.progress) {
    std::vector<std::uint64_t> bytes;
    for (auto& e : events_named("send-progress")) {
      EXPECT_EQ(e["phase"], "upload");
      EXPECT_EQ(e["total"], job_.size);
      EXPECT_EQ(e["job_id"], job_.job_id);
      bytes.push_back(e["bytes"].get<std::uint64_t>());
    }
    EXPECT_EQ(bytes, *c.progress);
  }
  if (c.extra) c.extra(*this);
}

// One element of a "missing" list. The end is exclusive: range(0, 5) and range(5, 10) together
// cover ten bytes without overlap.
json range(std::uint64_t start, std::uint64_t end) { return {{"start", start}, {"end", end}}; }

// An upload without failures asks for the status before its pass and once more after it, until
// nothing is missing; an empty file needs one query. The progress lists follow the ranges: kChunk
// + 1 bytes give 0, kChunk, kChunk + 1, and the total once more at the end.
const UploadCase kUploadCases[] = {
    {.name = "InstantUploadSendsNoBytes",
     .file_size = 5000,
     .send_to_devices = true,
     .arrange = [](UploadTest& t) { t.cloud_.add_file(t.account_->id, "earlier.bin", t.content_); },
     .quick = true,
     .progress = std::vector<std::uint64_t>{5000},
     .extra = [](UploadTest& t) { EXPECT_TRUE(t.requests_to("GET", "/upload-status").empty()); }},
    {.name = "NothingMissingGoesStraightToCompletion",
     .file_size = 0,
     .progress = std::vector<std::uint64_t>{0},
     .extra = [](UploadTest& t) { EXPECT_EQ(t.requests_to("GET", "/upload-status").size(), 1u); }},
    {.name = "TwentyMillionBytesInThreeChunks",
     .file_size = 20'000'000,
     .send_to_devices = true,
     .put_offsets = {0, kChunk, 2 * kChunk},
     .progress = std::vector<std::uint64_t>{0, kChunk, 2 * kChunk, 20'000'000, 20'000'000},
     .extra =
         [](UploadTest& t) {
           // Two full chunks of 8,388,608 bytes make 16,777,216, which leaves 3,222,784 of the
           // 20,000,000 for the last request.
           auto puts = t.requests_to("PUT", "/data");
           ASSERT_EQ(puts.size(), 3u);
           EXPECT_EQ(puts[0].body.size(), 8'388'608u);
           EXPECT_EQ(puts[1].body.size(), 8'388'608u);
           EXPECT_EQ(puts[2].body.size(), 3'222'784u);
           EXPECT_EQ(puts[2].header("Content-Type"), "application/octet-stream");
           EXPECT_EQ(t.requests_to("GET", "/upload-status").size(), 2u);
         }},
    // Sizes around the boundaries of the chunks and of the read buffers.
    {.name = "OneByte", .file_size = 1, .put_offsets = {0}},
    {.name = "FifteenBytes", .file_size = 15, .put_offsets = {0}},
    {.name = "SixteenBytes", .file_size = 16, .put_offsets = {0}},
    {.name = "SeventeenBytes", .file_size = 17, .put_offsets = {0}},
    {.name = "FourKiB", .file_size = 4096, .put_offsets = {0}},
    {.name = "SixtyFourKiB", .file_size = 65536, .put_offsets = {0}},
    {.name = "OneByteUnderAChunk", .file_size = kChunk - 1, .put_offsets = {0}},
    {.name = "ExactlyAChunk", .file_size = kChunk, .put_offsets = {0}},
    {.name = "OneByteOverAChunk",
     .file_size = kChunk + 1,
     .put_offsets = {0, kChunk},
     .progress = std::vector<std::uint64_t>{0, kChunk, kChunk + 1, kChunk + 1}},
    // Chunks of another size: the two range buffers take turns many times.
    {.name = "SmallChunksOneByteOver",
     .file_size = 3001,
     .chunk_bytes = 1000,
     .put_offsets = {0, 1000, 2000, 3000},
     .progress = std::vector<std::uint64_t>{0, 1000, 2000, 3000, 3001, 3001},
     .extra =
         [](UploadTest& t) {
           // 3001 bytes make three requests of 1000 and one of a single byte. The contents are
           // compared, not just the sizes, because a range buffer refilled too early would send
           // another range's bytes under the right offset.
           auto puts = t.requests_to("PUT", "/data");
           ASSERT_EQ(puts.size(), 4u);
           for (std::size_t i = 0; i < 3; ++i)
             EXPECT_EQ(puts[i].body, t.content_.substr(i * 1000, 1000)) << i;
           EXPECT_EQ(puts[3].body, t.content_.substr(3000));
         }},
    {.name = "SmallChunksExactly",
     .file_size = 3000,
     .chunk_bytes = 1000,
     .put_offsets = {0, 1000, 2000}},
    {.name = "InvertedRangesAreSkipped",
     .arrange =
         [](UploadTest& t) {
           // One range is empty and the other ends before it starts, so this pass sends nothing.
           // The second query gets the server's own answer, the whole file, and the third finds it
           // stored: three queries for one PUT.
           t.script_status({{json::array({range(5, 5), range(900, 300)}), 0}});
         },
     .put_offsets = {0},
     .extra = [](UploadTest& t) { EXPECT_EQ(t.requests_to("GET", "/upload-status").size(), 3u); }},
    {.name = "ServerThatNeverTakesMoreIsGivenUp",
     .arrange =
         [](UploadTest& t) {
           // Twenty answers are more than the client asks for, so the server's own status never
           // takes over and ends the case with a success.
           std::vector<std::pair<json, std::uint64_t>> forever(
               20, {json::array({range(10, 10), range(700, 20)}), 0});
           t.script_status(forever);
         },
     .error = upload_stalled_text(3),
     .extra =
         [](UploadTest& t) {
           // The first answer sets the starting point and the next three bring no progress, which
           // makes four queries before the upload gives up.
           EXPECT_EQ(t.requests_to("GET", "/upload-status").size(), 4u);
           EXPECT_TRUE(t.requests_to("POST", "/complete").empty());
         }},
    {.name = "ServerThatKeepsAskingForTheSameRangeIsGivenUp",
     .arrange =
         [](UploadTest& t) {
           // Here each pass does send a range, but the answer stays the same. Sending alone is not
           // progress: after three requests at offset 0 the upload ends.
           std::vector<std::pair<json, std::uint64_t>> forever(20,
                                                               {json::array({range(0, 10)}), 0});
           t.script_status(forever);
         },
     .error = upload_stalled_text(3),
     .put_offsets = {0, 0, 0}},
    // The server's `uploaded_bytes` grows, its missing ranges do not shrink.
    {.name = "GrowingUploadedBytesWithoutFewerMissingIsGivenUp",
     .arrange =
         [](UploadTest& t) {
           // The claimed count reaches 2000 with the second answer, already more than the 1000
           // bytes of the file. The result matches the case before it, so a growing count does not
           // buy further passes.
           std::vector<std::pair<json, std::uint64_t>> forever;
           for (std::uint64_t n = 1; n <= 50; ++n)
             forever.push_back({json::array({range(0, 10)}), n * 1000});
           t.script_status(forever);
         },
     .error = upload_stalled_text(3),
     .put_offsets = {0, 0, 0}},
    // Missing ranges that shrink by a byte a pass while the whole rest is sent
    // again: the bytes the server took bound the upload.
    {.name = "ResendingMoreThanAFewTimesTheFileIsGivenUp",
     .arrange =
         [](UploadTest& t) {
           // Every answer is a little shorter than the last, so the limit on passes without
           // progress does not apply. Five passes send 999 + 998 + 997 + 996 + 995 = 4985 bytes
           // for a file of 1000, and there the upload stops.
           std::vector<std::pair<json, std::uint64_t>> shrinking;
           for (std::uint64_t n = 1; n <= 50; ++n)
             shrinking.push_back({json::array({range(n, 1000)}), n});
           t.script_status(shrinking);
         },
     .error = upload_stalled_text(5),
     .put_offsets = {1, 2, 3, 4, 5}},
    {.name = "FailureMidPassThenOnlyTheNewStatusIsSent",
     .file_size = 20'000'000,
     .arrange = [](UploadTest& t) { t.fail_put("磁盘错误", 1); },
     .put_offsets = {0, kChunk, kChunk, 2 * kChunk},
     .pauses = 1},
    {.name = "FifthFailedRequestEndsTheUploadAcrossPasses",
     .file_size = 10,
     .arrange =
         [](UploadTest& t) {
           // Each pass has two ranges, of which the first succeeds and the second fails. The
           // success at offset 0 does not reset the count of failures, so the fifth one ends the
           // upload: ten requests, but four pauses, as none follows the last failure.
           std::vector<std::pair<json, std::uint64_t>> passes(
               5, {json::array({range(0, 5), range(5, 10)}), 0});
           t.script_status(passes);
           // Skipping one request lets offset 0 through and hits offset 5. Each pause arms the
           // same fault with the next number, so the final text shows which failure was reported.
           t.fail_put("失败1", 1);
         },
     .on_pause = [](UploadTest& t, int n) { t.fail_put("失败" + std::to_string(n + 1), 1); },
     .error = "失败5",
     .put_offsets = {0, 5, 0, 5, 0, 5, 0, 5, 0, 5},
     .pauses = 4},
    // A server's error text that reads like the client's own read failure is
    // a failed request like any other: retried up to the limit.
    {.name = "ServerErrorWordedLikeAReadFailureIsRetried",
     .file_size = 10,
     .arrange = [](UploadTest& t) { t.fail_put("读取失败：x", 0, 5); },
     .error = "读取失败：x",
     .put_offsets = {0, 0, 0, 0, 0},
     .pauses = 4},
    {.name = "Http401RefreshesOnceAndSendsTheSameBytes",
     .arrange = [](UploadTest& t) { t.fail_put("expired", 0, 1, 401); },
     .put_offsets = {0, 0},
     .extra =
         [](UploadTest& t) {
           // The repeat follows the refresh directly: no pause is expected, so the first 401 does
           // not count as a failed request.
           auto puts = t.requests_to("PUT", "/data");
           ASSERT_EQ(puts.size(), 2u);
           EXPECT_EQ(puts[0].body, puts[1].body);
           EXPECT_NE(puts[0].header("Authorization"), puts[1].header("Authorization"));
           EXPECT_EQ(t.requests_to("POST", "/api/v1/auth/refresh").size(), 1u);
         }},
    // The next chunk is read while the first is sent; the first is read again
    // for its repeat.
    {.name = "Http401OnTheFirstOfTwoChunksSendsItsBytesAgain",
     .file_size = kChunk + 5,
     .arrange = [](UploadTest& t) { t.fail_put("expired", 0, 1, 401); },
     .put_offsets = {0, 0, kChunk},
     .extra =
         [](UploadTest& t) {
           // The second chunk is just five bytes long. The comparisons show that reading it ahead
           // neither replaced the first chunk in the repeat nor was lost itself.
           auto puts = t.requests_to("PUT", "/data");
           ASSERT_EQ(puts.size(), 3u);
           EXPECT_EQ(puts[0].body.size(), kChunk);
           EXPECT_EQ(puts[0].body, puts[1].body);
           EXPECT_EQ(puts[1].body, t.content_.substr(0, kChunk));
           EXPECT_EQ(puts[2].body, t.content_.substr(kChunk));
         }},
    {.name = "SecondHttp401IsACountedFailure",
     .arrange = [](UploadTest& t) { t.fail_put("still expired", 0, 2, 401); },
     .put_offsets = {0, 0, 0},
     .pauses = 1,
     .extra =
         [](UploadTest& t) {
           // The repeat is refused as well and that refusal counts: one pause, then a new pass
           // succeeds with the token already refreshed, without a second refresh.
           EXPECT_EQ(t.requests_to("POST", "/api/v1/auth/refresh").size(), 1u);
         }},
    {.name = "FailedRefreshEndsAtTheNextStatusQuery",
     .arrange =
         [](UploadTest& t) {
           // The 401 asks for a refresh that can no longer succeed. The request then counts as
           // failed and leads to one pause, after which the status query ends the upload.
           t.fail_put("expired", 0, 1, 401);
           t.cloud_.revoke_refresh_tokens();
         },
     .error = "未登录",
     .put_offsets = {0},
     .pauses = 1,
     .extra = [](UploadTest& t) { EXPECT_EQ(t.events_named("auth-expired").size(), 1u); }},
    {.name = "FileShorterThanTheServersRangeFailsAtOnce",
     .file_size = 10,
     .adjust =
         [](SendJob& job) {
           // Ten bytes are on disk but twenty are announced, so the first range cannot be filled
           // and no PUT goes out.
           job.size = 20;
           job.sha256 = testing::sha256_hex(std::string(20, 'x'));
         },
     .error = "读取失败：",
     .error_is_prefix = true},
    // The second chunk, read while the first is sent, cannot be read: the
    // first still goes out, then the upload ends.
    {.name = "FileShorterInItsSecondChunkFailsAfterTheFirst",
     .file_size = kChunk + 10,
     .adjust =
         [](SendJob& job) {
           // The second range asks for 20 bytes where the file has 10 left, while the first range
           // is complete.
           job.size = kChunk + 20;
           job.sha256 = testing::sha256_hex(std::string(kChunk + 20, 'x'));
         },
     .error = "读取失败：",
     .error_is_prefix = true,
     .put_offsets = {0}},
    // A failed request ends its pass before the chunk read ahead of it counts:
    // the failure is retried, and only the next pass finds the short file.
    {.name = "FailedRequestComesBeforeTheFailedReadAheadOfItsSuccessor",
     .file_size = kChunk + 10,
     .arrange = [](UploadTest& t) { t.fail_put("磁盘错误", 0); },
     .adjust =
         [](SendJob& job) {
           // Same lengths as in the case above, but the first request fails. The repeated offset 0
           // and the single pause show that the failed request was handled before the failed read.
           job.size = kChunk + 20;
           job.sha256 = testing::sha256_hex(std::string(kChunk + 20, 'x'));
         },
     .error = "读取失败：",
     .error_is_prefix = true,
     .put_offsets = {0, 0},
     .pauses = 1},
    // The file shrinks before the repeat after a refresh reads the chunk
    // again: the failed read ends the upload at once, not as a failed request
    // retried after a pause.
    {.name = "FailedReadForTheRepeatAfterARefreshEndsTheUpload",
     .arrange =
         [](UploadTest& t) {
           // Cuts the file from 1000 to 10 bytes while the first request is being answered, so the
           // bytes are gone when the repeat needs them.
           t.cloud_.route("PUT", "/api/v1/files/{id}/data", [&t](const auto&) {
             std::filesystem::resize_file(t.job_.path, 10);
             return Reply::error(401, "expired");
           });
         },
     .error = "读取失败：",
     .error_is_prefix = true,
     .put_offsets = {0},
     .extra =
         [](UploadTest& t) {
           EXPECT_EQ(t.requests_to("POST", "/api/v1/auth/refresh").size(), 1u);
         }},
    {.name = "FailedStatusQueryIsNotRetried",
     .arrange =
         [](UploadTest& t) {
           // The PUT failure accounts for the one pause and leads to a second status query. The
           // fault below skips the first query and hits that second one, which ends the upload
           // without another pause.
           t.fail_put("失败", 0);
           Fault fault;
           fault.body = "状态不可用";
           fault.skip = 1;
           t.cloud_.inject("GET", "/api/v1/files/*", fault);
         },
     .error = "状态不可用",
     .put_offsets = {0},
     .pauses = 1},
    {.name = "CompletionAnswerWithoutIdDoesNotDecode",
     .arrange =
         [](UploadTest& t) {
           // Status 200 is not enough: the body has to carry the id that becomes the result.
           t.cloud_.route("POST", "/api/v1/files/{id}/complete",
                          [](const auto&) { return Reply::json(200, R"({"ok":true})"); });
         },
     .error = "网络错误：error decoding response body",
     .put_offsets = {0}},
    {.name = "TransferRecordFailureIsReported",
     .send_to_devices = true,
     .arrange =
         [](UploadTest& t) {
           // The bytes are stored by then, yet the upload reports an error, because the devices
           // would not learn of the file without the record.
           Fault fault;
           fault.status = 503;
           fault.body = "稍后再试";
           t.cloud_.inject("POST", "/api/v1/transfers", fault);
         },
     .error = "稍后再试",
     .put_offsets = {0}},
};

// The entry's name becomes part of the test's name, so it must be unique and may hold just
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Upload, UploadTest, ::testing::ValuesIn(kUploadCases),
                         [](const auto& info) { return info.param.name; });

TEST_F(TransfersTest, RegistrationCarriesNameSizeDigestAndFolder) {
  const std::string content = "hello";
  testing::write_bytes(local_dir() / "a.txt", content);
  // No folder must be sent as null and an empty one as an empty string; the two are not
  // interchangeable in the request.
  for (std::optional<std::string> folder :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("f-1")}) {
    // Clearing the record makes the count of one registration below hold for each round.
    cloud_.clear_requests();
    SendJob job;
    job.job_id = "j";
    job.path = (local_dir() / "a.txt").string();
    job.name = "a.txt";
    job.size = content.size();
    job.sha256 = testing::sha256_hex(content);
    job.folder_id = folder;
    job.report_upload_progress = false;
    ASSERT_TRUE(block_on(upload_to_server(st_, job, UploadOptions{})));
    auto init = requests_to("POST", "/api/v1/files/init");
    ASSERT_EQ(init.size(), 1u);
    const std::string folder_json = folder ? "\"" + *folder + "\"" : "null";
    // Compared as text, which also fixes the order of the keys and the absence of further ones.
    EXPECT_EQ(init[0].body, "{\"folder_id\":" + folder_json +
                                ",\"original_name\":\"a.txt\",\"sha256\":\"" + job.sha256 +
                                "\",\"size_bytes\":5}");
  }
  EXPECT_TRUE(events_named("send-progress").empty())
      << "progress is not reported after a direct delivery";
}

// Sizes around every boundary of the body and the chunk, each uploaded through
// the byte ranges into one server: what the server stores is the file.
TEST_F(TransfersTest, EverySizeAroundTheBoundariesIsStoredByteForByte) {
  std::vector<std::uint64_t> sizes;
  for (std::uint64_t n = 0; n <= 64; ++n) sizes.push_back(n);
  // Adds one size below, at and above each boundary, for example 4095, 4096 and 4097. With the 65
  // small sizes before them that makes 74 uploads.
  for (std::uint64_t around : {std::uint64_t{4096}, std::uint64_t{65536}, kChunk})
    for (std::uint64_t n = around - 1; n <= around + 1; ++n) sizes.push_back(n);
  // As long as the largest size in the list, so every file can be cut from its beginning.
  const std::string largest = testing::pseudo_random_bytes(kChunk + 1, 11);
  for (std::uint64_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    // A different prefix of the same bytes each time: no size is an instant upload.
    const std::string content = largest.substr(0, size);
    const fs::path path = local_dir() / ("size-" + std::to_string(size) + ".bin");
    testing::write_bytes(path, content);
    SendJob job;
    job.job_id = Uuid::random_v4().to_string();
    job.path = path.string();
    job.name = path.filename().string();
    job.size = size;
    job.sha256 = testing::sha256_hex(content);
    job.report_upload_progress = false;
    auto outcome = block_on(upload_to_server(st_, job, UploadOptions{}));
    ASSERT_TRUE(outcome) << outcome.error().message;
    auto stored = cloud_.file(outcome->id);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->complete);
    EXPECT_EQ(stored->content.size(), content.size());
    // A plain comparison keeps a failure from printing megabytes of content, as EXPECT_EQ would.
    EXPECT_TRUE(stored->content == content) << "the stored bytes differ from the file";
  }
}

TEST_F(TransfersTest, ByteRequestWithoutSessionIsNotSent) {
  // The fixture starts signed in, so the session has to be taken away first.
  block_on(st_->set_session(std::nullopt));
  auto answer =
      block_on(api_request_bytes(st_, Method::put, "/api/v1/files/x/data?offset=0", "ab"));
  ASSERT_FALSE(answer);
  // The client makes this error itself, with the code a server would use for a missing login. The
  // empty request record below shows that not even a refresh was tried.
  EXPECT_EQ(answer.error(), (ApiError{"未登录", 401}));
  EXPECT_TRUE(cloud_.requests().empty());
}

}  // namespace
}  // namespace parlaneo::desktop
