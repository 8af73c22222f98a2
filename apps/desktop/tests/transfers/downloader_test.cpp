// Cloud downloads against the fake cloud server: fresh and resumed downloads,
// servers that ignore or misstate the range, bodies cut short, checksums, the
// final name, the partial file each reception owns, and the receive events.
#include "transfers/downloader.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <functional>

#include "parlaneo/platform/file_faults.h"
#include "parlaneo/platform/file_io.h"
#include "transfers_fixture.h"

namespace parlaneo::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TransfersTest;
using Fault = fake_cloud::FakeCloud::Fault;
using Quirk = fake_cloud::FakeCloud::DownloadQuirk;
using platform::testing::FileStep;

// Declared ahead because the callbacks in DownloadCase take a DownloadTest&, while DownloadTest
// needs the complete DownloadCase as its parameter type.
class DownloadTest;

// One row of the table. The defaults describe a fresh transfer of 300,000 bytes that succeeds with
// a single GET without Range, so a row names just what differs. Rows use designated initializers,
// which must follow the order of the fields here; moving a field can stop existing rows from
// compiling.
struct DownloadCase {
  std::string name;
  std::size_t size = 300'000;
  std::string file_name = "report.pdf";
  std::string kind = "transfer";
  // Server quirks, leftovers in the download folder and faults.
  std::function<void(DownloadTest&)> arrange;
  // Changes the job after it was built from what the server really holds, so the client's record
  // can disagree with the body it receives.
  std::function<void(DownloadJob&)> adjust;

  // Unset means the download must succeed; that choice decides which events, acknowledgements and
  // saved file are checked.
  std::optional<std::string> error;  // exact, or its beginning with `error_is_prefix`
  bool error_is_prefix = false;
  // The whole list is compared in order. {"bytes=100-", nullopt} stands for a resume attempt
  // followed by a fresh one, and an empty list means that no download request may be sent.
  std::vector<std::optional<std::string>> ranges = {std::nullopt};  // Range of each GET
  // Byte count of the first progress event. A resumed download starts at the length of its partial
  // file, such as 100, and not at zero. It is not compared when no progress was reported.
  std::uint64_t first_progress = 0;
  std::string saved_name = "report.pdf";  // success only
  // What is left of the job's partial file: nothing, or this many bytes.
  std::optional<std::uint64_t> part_left;
  // Runs last, when the file faults are gone and the key is free, so it can start a second
  // reception with receive().
  std::function<void(DownloadTest&)> extra;
  // Every folder sync fails with this while the download runs (none: they sync).
  std::error_code folder_sync_failure;
  // What each step on the partial file fails with while the download runs.
  std::function<std::error_code(FileStep)> part_fault;
};

// Whether the descriptor is open on a partial file.
bool on_part(int fd) {
  // With an error code, a descriptor whose link cannot be read counts as no partial file instead
  // of throwing inside the fault hook.
  std::error_code ec;
  // The /proc link gives the path the descriptor has now. Once the file is renamed to its final
  // name, or removed, the link no longer ends in ".part" and the faults stop applying to it.
  const fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return !ec && target.extension() == ".part";
}

// Fixture for the table. The test body fills content_ and job_ before it runs a case's callbacks,
// and these live outside the class, so what they use has to be public.
class DownloadTest : public TransfersTest, public ::testing::WithParamInterface<DownloadCase> {
 public:
  using TransfersTest::account_;
  using TransfersTest::cloud_;
  using TransfersTest::requests_to;

  // Worked out from job_ at each call, since kind, id and name all go into the path. Call it only
  // after the job has its final values.
  fs::path part() const { return download_part_path(downloads(), job_); }
  // Every download of a transfer answers this body, whatever the record says.
  void serve_body(std::string body) {
    // The handler does not look at the request, so a Range gets the full body too. It owns the
    // body and copies it into each reply, which lets repeated requests get the same answer. The
    // route covers transfers, not files of the drive.
    cloud_.route("GET", "/api/v1/transfers/{id}/download",
                 [body = std::move(body)](const testing::Recorded&) {
                   fake_cloud::Reply reply;
                   reply.headers.emplace_back("Content-Type", "application/octet-stream");
                   reply.body = body;
                   return reply;
                 });
  }
  void leave_part(std::string_view bytes) { testing::write_bytes(part(), bytes); }

  // Runs one receive task the way spawn_download_once starts it.
  void receive(const DownloadJob& job) {
    // Claims the key "kind:id", which the task gives back when it ends. If an earlier run still
    // held it, this assertion would leave the helper without downloading, and the caller would go
    // on to its own checks.
    ASSERT_TRUE(st_->begin_download(job.kind + ":" + job.id));
    block_on(receive_task(st_, job));
  }

  std::string content_;
  DownloadJob job_;
};

// The body first gives the server a real file, then lets the case bend the job and the
// surroundings, runs one reception under the file faults, and compares requests, events,
// acknowledgement and what is left on disk. A failed ASSERT ends it early, so the case's extra
// step is skipped then.
TEST_P(DownloadTest, Download) {
  const DownloadCase& c = GetParam();
  // The fixed seed gives the same bytes on each run, so a case can foresee both digest and
  // content.
  content_ = testing::pseudo_random_bytes(c.size, 11);
  const std::string file_id = cloud_.add_file(account_->id, c.file_name, content_);
  const std::string transfer_id = cloud_.add_transfer(account_->id, file_id);
  // A transfer is addressed by its transfer id and acknowledged; other kinds take the file id and
  // are not. The name stays uncleaned here, as the events must carry it unchanged.
  job_ = DownloadJob{c.kind,
                     c.kind == "transfer" ? transfer_id : file_id,
                     c.file_name,
                     content_.size(),
                     testing::sha256_hex(content_),
                     c.kind == "transfer"};
  // The job is adjusted before the surroundings are arranged, because arrange callbacks build the
  // partial file's path and some routes from job_. In the other order a changed id would leave
  // them pointing at the old one.
  if (c.adjust) c.adjust(job_);
  if (c.arrange) c.arrange(*this);

  {
    // The faults last for this block alone, so files written by arrange and downloads started by
    // extra are not hit. An empty error code lets a step proceed, and the case's partial-file
    // fault is asked only for descriptors open on a ".part" file.
    platform::testing::ScopedFileFault failing([&c](FileStep step, int fd) {
      if (step == FileStep::folder_sync) return c.folder_sync_failure;
      if (c.part_fault && on_part(fd)) return c.part_fault(step);
      return std::error_code{};
    });
    receive(job_);
  }

  // The key is free again once the task has reported.
  EXPECT_TRUE(st_->begin_download(job_.kind + ":" + job_.id));
  // Gives back the key claimed by the check above; otherwise a second receive() from the extra
  // step would fail at its own begin_download.
  st_->finish_download(job_.kind + ":" + job_.id);

  // Kinds other than "transfer" use the files path, so the made-up kind "cloud" ends up there as
  // well.
  const char* seg = job_.kind == "transfer" ? "transfers" : "files";
  auto gets = requests_to("GET", "/download");
  std::vector<std::optional<std::string>> ranges;
  for (auto& g : gets) {
    EXPECT_EQ(g.path, std::string("/api/v1/") + seg + "/" + job_.id + "/download");
    ranges.push_back(g.header("Range"));
  }
  // Comparing the full list catches a needless retry as well as a wrong offset.
  EXPECT_EQ(ranges, c.ranges);

  auto progress = events_named("receive-progress");
  // Having no progress is allowed here because some failures come before the first piece, as when
  // the download folder cannot be made. The success branch does require progress.
  if (!progress.empty()) {
    EXPECT_EQ(progress.front()["bytes"], c.first_progress);
    for (auto& p : progress) {
      // A job size of zero sets no upper bound: some cases put zero in the record while the server
      // sends 300,000 bytes.
      if (job_.size > 0) {
        EXPECT_LE(p["bytes"].get<std::uint64_t>(), job_.size) << "written past the size";
      }
      EXPECT_EQ(p["total"], job_.size);
      EXPECT_EQ(p["transfer_id"], job_.id);
      EXPECT_EQ(p["name"], job_.name);
    }
  }

  auto acks = requests_to("POST", "/ack");
  if (c.error) {
    auto failed = payloads_named("receive-failed");
    ASSERT_EQ(failed.size(), 1u);
    auto payload = json::parse(failed[0]);
    const std::string message = payload["error"];
    if (c.error_is_prefix) {
      EXPECT_TRUE(message.starts_with(*c.error)) << message;
    } else {
      EXPECT_EQ(message, *c.error);
    }
    // The raw text is compared, not the parsed object, so key order and formatting count too. The
    // message is taken from the payload itself, which makes this check work for prefix cases as
    // well.
    EXPECT_EQ(failed[0],
              json_text(json{{"error", message}, {"name", job_.name}, {"transfer_id", job_.id}}));
    EXPECT_TRUE(payloads_named("receive-complete").empty());
    EXPECT_TRUE(acks.empty()) << "a failed download is never acknowledged";
  } else {
    auto complete = payloads_named("receive-complete");
    ASSERT_EQ(complete.size(), 1u)
        << (events_named("receive-failed").empty() ? "" : events_named("receive-failed")[0].dump());
    const fs::path saved = downloads() / c.saved_name;
    // The event's name is the job's original one while the path holds the cleaned or numbered one:
    // "a/b:c\d" followed by a control character and ".txt" is saved as "abcd.txt".
    EXPECT_EQ(
        complete[0],
        json_text(json{{"name", job_.name}, {"path", saved.string()}, {"transfer_id", job_.id}}));
    EXPECT_EQ(testing::read_bytes(saved), content_);
    // Even an empty file must report progress, with a byte count of zero, as the last event has to
    // equal the content's size.
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back()["bytes"], content_.size());
    if (job_.ack) {
      ASSERT_EQ(acks.size(), 1u);
      EXPECT_EQ(acks[0].path, "/api/v1/transfers/" + job_.id + "/ack");
      // Requests are kept in arrival order, so the acknowledgement being the very last one shows
      // that nothing was fetched after it.
      auto all = cloud_.requests();
      EXPECT_EQ(all.back().path, acks[0].path) << "acknowledged after the download";
      EXPECT_EQ(cloud_.transfer(job_.id)->acks, 1);
    } else {
      EXPECT_TRUE(acks.empty());
    }
  }
  if (c.part_left) {
    // Asserted first because file_size throws when the file is missing.
    ASSERT_TRUE(fs::is_regular_file(part()));
    EXPECT_EQ(fs::file_size(part()), *c.part_left);
  } else {
    // symlink_status looks at the link itself, so a dangling link left at the partial path would
    // still count as a leftover.
    EXPECT_FALSE(fs::exists(fs::symlink_status(part())));
  }
  if (c.extra) c.extra(*this);
}

// Defined before the table because the rows call its message() while they are initialized, and
// objects of one source file are initialized in order of definition.
const std::error_code kIoError(EIO, std::system_category());

// Where a row names no part_left, the partial file must be gone afterwards, on failure too.
// MoreBatchesThanBuffers has 8 MiB and one byte, which makes nine batches for six buffers, so
// buffers must be reused within the download.
const DownloadCase kDownloadCases[] = {
    {.name = "FreshTransfer"},
    // Sizes around the boundaries of the pieces, of the batches of 1 MiB and of
    // the ring of batch buffers (six).
    {.name = "EmptyFile", .size = 0},
    {.name = "OneByte", .size = 1},
    {.name = "FifteenBytes", .size = 15},
    {.name = "SixteenBytes", .size = 16},
    {.name = "SeventeenBytes", .size = 17},
    {.name = "FourKiB", .size = 4096},
    {.name = "SixtyFourKiB", .size = 65536},
    {.name = "SixtyFourKiBAndOne", .size = 65537},
    {.name = "OneByteUnderABatch", .size = (1 << 20) - 1},
    {.name = "ExactlyABatch", .size = 1 << 20},
    {.name = "OneByteOverABatch", .size = (1 << 20) + 1},
    {.name = "MoreBatchesThanBuffers", .size = (8 << 20) + 1},
    {.name = "FreshFileOfTheDrive", .kind = "file"},
    {.name = "OtherKindsUseTheFilesPath",
     .kind = "file",
     .adjust = [](DownloadJob& job) { job.kind = "cloud"; }},
    {.name = "ResumesAfterThePartialFile",
     .arrange = [](DownloadTest& t) { t.leave_part(t.content_.substr(0, 100)); },
     .ranges = {"bytes=100-"},
     .first_progress = 100},
    {.name = "ServerIgnoringRangeStartsAfresh",
     .arrange =
         [](DownloadTest& t) {
           // The 100 bytes are a true beginning of the content. The first GET asks for the rest,
           // the quirk makes the server disregard that, and the client must ask again without a
           // Range.
           t.leave_part(t.content_.substr(0, 100));
           t.cloud_.download_quirk(Quirk::ignore_range);
         },
     .ranges = {"bytes=100-", std::nullopt}},
    {.name = "WrongContentRangeDeletesThePartialFile",
     .arrange =
         [](DownloadTest& t) {
           // One GET and no retry is expected: with a wrong start position the attempt fails and
           // the partial file goes, so a later attempt has nothing to resume from.
           t.leave_part(t.content_.substr(0, 100));
           t.cloud_.download_quirk(Quirk::wrong_content_range);
         },
     .error = "断点位置不一致，请重试",
     .ranges = {"bytes=100-"}},
    {.name = "MissingContentRangeDeletesThePartialFile",
     .arrange =
         [](DownloadTest& t) {
           t.leave_part(t.content_.substr(0, 100));
           t.cloud_.download_quirk(Quirk::no_content_range);
         },
     .error = "断点位置不一致，请重试",
     .ranges = {"bytes=100-"}},
    {.name = "PartialFileAsLongAsTheFileIsDownloadedAgain",
     .arrange = [](DownloadTest& t) { t.leave_part(std::string(t.content_.size(), 'z')); }},
    {.name = "BodyCutShortKeepsWhatArrivedAndTheNextAttemptResumes",
     .arrange = [](DownloadTest& t) { t.cloud_.download_quirk(Quirk::cut_short); },
     .error = "下载中断：",
     .error_is_prefix = true,
     .part_left = 150'000,
     .extra =
         [](DownloadTest& t) {
           // The partial file is the user's alone, whatever the umask.
           EXPECT_EQ(fs::status(t.part()).permissions(),
                     fs::perms::owner_read | fs::perms::owner_write);
           // Forgets the first attempt's requests, so that the count below covers just the second
           // one. The server cut the first body at half of 300,000 bytes, hence the resume from
           // 150,000.
           t.cloud_.clear_requests();
           t.receive(t.job_);
           auto gets = t.requests_to("GET", "/download");
           ASSERT_EQ(gets.size(), 1u);
           EXPECT_EQ(gets[0].header("Range"), "bytes=150000-");
           EXPECT_EQ(testing::read_bytes(t.downloads() / "report.pdf"), t.content_);
           EXPECT_FALSE(fs::exists(t.part()));
         }},
    {.name = "ChecksumMismatchDeletesTheFile",
     .adjust = [](DownloadJob& job) { job.sha256 = testing::sha256_hex("other"); },
     .error = "sha256 校验失败，已删除损坏文件",
     .extra = [](DownloadTest& t) { EXPECT_FALSE(fs::exists(t.downloads() / "report.pdf")); }},
    {.name = "EmptyDigestWithKnownSizeIsSavedUnchecked",
     .adjust = [](DownloadJob& job) { job.sha256.clear(); }},
    // A server that sends more than the record's size: nothing past the size
    // is written, whether or not a digest would catch it afterwards.
    {.name = "LongerBodyThanTheSizeFailsBeforeWritingMore",
     .size = 1000,
     .arrange = [](DownloadTest& t) { t.serve_body(std::string(4 << 20, 'x')); },
     .error = "sha256 校验失败，已删除损坏文件"},
    {.name = "LongerBodyThanTheSizeWithoutDigestFailsToo",
     .size = 1000,
     .arrange = [](DownloadTest& t) { t.serve_body(t.content_ + std::string(4 << 20, 'x')); },
     .adjust = [](DownloadJob& job) { job.sha256.clear(); },
     .error = "sha256 校验失败，已删除损坏文件"},
    {.name = "DigestIsCheckedForSizeZeroToo",
     .adjust =
         [](DownloadJob& job) {
           // The content is still 300,000 bytes. A size of zero lifts the limit on the length but
           // does not switch off the digest.
           job.size = 0;
           job.sha256 = testing::sha256_hex("other");
         },
     .error = "sha256 校验失败，已删除损坏文件"},
    {.name = "UppercaseDigestMatches",
     .adjust =
         [](DownloadJob& job) {
           // toupper leaves the digits alone, so the value is unchanged and only the letters a to
           // f differ in case.
           for (char& ch : job.sha256) ch = static_cast<char>(std::toupper(ch));
         }},
    {.name = "UnknownSizeWithoutDigestIsSavedAsItCame",
     .adjust =
         [](DownloadJob& job) {
           job.size = 0;
           job.sha256.clear();
         }},
    {.name = "CleanedNameOnDiskOriginalNameInEvents",
     .file_name = "a/b:c\\d\x01.txt",
     .saved_name = "abcd.txt"},
    {.name = "TakenNameGetsANumber",
     .arrange = [](DownloadTest& t) { testing::write_bytes(t.downloads() / "report.pdf", "old"); },
     .saved_name = "report (1).pdf",
     .extra =
         [](DownloadTest& t) {
           EXPECT_EQ(testing::read_bytes(t.downloads() / "report.pdf"), "old");
         }},
    {.name = "ServerErrorTextIsTheMessage",
     .adjust = [](DownloadJob& job) { job.id = "00000000-0000-4000-8000-000000000000"; },
     .error = "传输不存在",
     .ranges = {std::nullopt}},
    {.name = "ErrorWithoutTextIsDownloadFailed",
     .arrange =
         [](DownloadTest& t) {
           // The body is not JSON with an error text, so the client falls back to its general
           // message and shows none of the HTML.
           Fault fault;
           fault.kind = Fault::status_plain;
           fault.status = 500;
           fault.body = "<html>oops</html>";
           t.cloud_.inject("GET", "/api/v1/transfers/*", fault);
         },
     .error = "下载失败"},
    {.name = "RedirectToStorageIsFollowed",
     .arrange =
         [](DownloadTest& t) {
           // The route needs the real transfer id, which exists by now because arrange runs after
           // the job is built. The request for "/storage/blob" does not contain "/download", so
           // the expected list still has one entry.
           t.cloud_.route("GET", "/api/v1/transfers/" + t.job_.id + "/download", [](const auto&) {
             fake_cloud::Reply moved;
             moved.status = 302;
             moved.headers.emplace_back("Location", "/storage/blob");
             return moved;
           });
           t.cloud_.route("GET", "/storage/blob", [content = t.content_](const auto&) {
             fake_cloud::Reply blob;
             blob.body = content;
             return blob;
           });
         }},
    {.name = "ErrorBodyIsReadOnlyUpTo64KiB",
     .arrange =
         [](DownloadTest& t) {
           Fault fault;
           fault.kind = Fault::status_plain;
           fault.status = 500;
           // The whole body would be valid JSON with a usable error text. Cut at 64 KiB it ends
           // inside the padding and no longer parses, so the general message must appear instead
           // of the one in the body.
           fault.body = R"({"error":"磁盘已满","pad":")" + std::string(1 << 20, 'x') + "\"}";
           t.cloud_.inject("GET", "/api/v1/transfers/*", fault);
         },
     .error = "下载失败"},
    {.name = "LinkAtThePartialFileIsNotFollowed",
     .arrange =
         [](DownloadTest& t) {
           // The link's target has content, so a write through the link would show. The expected
           // request carries no Range: the target's 8 bytes must not be taken for a partial
           // download either, which would ask for "bytes=8-".
           testing::write_bytes(t.local_dir() / "victim", "precious");
           fs::create_directories(t.downloads());
           fs::create_symlink(t.local_dir() / "victim", t.part());
         },
     .extra =
         [](DownloadTest& t) {
           EXPECT_EQ(testing::read_bytes(t.local_dir() / "victim"), "precious");
         }},
    // A name that may not last is not handed out: the download fails as a failed
    // save does, and neither the file nor its partial file stays.
    {.name = "FailedSyncOfTheFolderAfterTheRenameLeavesNothing",
     .arrange = [](DownloadTest& t) { fs::create_directories(t.downloads()); },
     .error = "保存文件失败：" + kIoError.message(),
     .extra = [](DownloadTest& t) { EXPECT_TRUE(fs::is_empty(t.downloads())); },
     .folder_sync_failure = kIoError},
    {.name = "FailedSyncOfANewDownloadFolder",
     .error = "创建下载目录失败：" + kIoError.message(),
     .ranges = {},
     .folder_sync_failure = kIoError},
    // After an I/O error the partial file's pages may read back bytes that never
    // reached the disk: it is removed, and the next attempt starts afresh
    // instead of hashing them. A full disk keeps what was written for a resume.
    {.name = "IoErrorOfAWriteRemovesThePartialFile",
     .error = "写入失败：" + kIoError.message(),
     .extra =
         [](DownloadTest& t) {
           // The fault is gone by now, so this attempt can succeed. The missing Range shows that
           // it began from nothing.
           t.cloud_.clear_requests();
           t.receive(t.job_);
           auto gets = t.requests_to("GET", "/download");
           ASSERT_EQ(gets.size(), 1u);
           EXPECT_EQ(gets[0].header("Range"), std::nullopt);
           EXPECT_EQ(testing::read_bytes(t.downloads() / "report.pdf"), t.content_);
         },
     .part_fault = [](FileStep step) {
       return step == FileStep::write ? kIoError : std::error_code{};
     }},
    {.name = "IoErrorWritingDataOutRemovesThePartialFile",
     .size = (8 << 20) + 1,  // past the first window of the write-behind
     .error = "写入失败：" + kIoError.message(),
     .part_fault = [](FileStep step) {
       return step == FileStep::write_out ? kIoError : std::error_code{};
     }},
    {.name = "IoErrorOfTheFinalSyncRemovesThePartialFile",
     .error = kIoError.message(),
     .part_fault = [](FileStep step) {
       return step == FileStep::data_sync ? kIoError : std::error_code{};
     }},
    {.name = "FullDiskKeepsThePartialFile",
     .error = "写入失败：" + std::error_code(ENOSPC, std::system_category()).message(),
     .part_left = 0,
     .part_fault = [](FileStep step) {
       // The very first write fails, so the partial file that stays is empty: the case expects it
       // to exist with a length of zero.
       return step == FileStep::write ? std::error_code(ENOSPC, std::system_category())
                                      : std::error_code{};
     }},
};

// The case name becomes the end of the test's name, so it must be unique in the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Download, DownloadTest, ::testing::ValuesIn(kDownloadCases),
                         [](const auto& info) { return info.param.name; });

TEST_F(TransfersTest, EveryNameTakenStillReplacesNothing) {
  const std::string content = "new content";
  const std::string file_id = cloud_.add_file(account_->id, "r.txt", content);
  // Each taken name gets its own number as content, from "0" here to "999", so an overwritten file
  // can be told from an untouched one.
  testing::write_bytes(downloads() / "r.txt", "0");
  for (int n = 1; n <= 999; ++n)
    testing::write_bytes(downloads() / ("r (" + std::to_string(n) + ").txt"), std::to_string(n));
  DownloadJob job{"file", file_id, "r.txt", content.size(), testing::sha256_hex(content), false};
  auto saved = block_on(download_file(st_, job));
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(testing::read_bytes(*saved), content);
  // The name chosen after 999 is left open; the test asks only for a file in the same folder with
  // the right content.
  EXPECT_EQ(saved->parent_path(), downloads());
  EXPECT_EQ(testing::read_bytes(downloads() / "r.txt"), "0");
  for (int n = 1; n <= 999; ++n)
    ASSERT_EQ(testing::read_bytes(downloads() / ("r (" + std::to_string(n) + ").txt")),
              std::to_string(n));
}

// The partial path must differ by kind, id and name, yet be the same for equal jobs, since a later
// attempt finds its partial file by computing the path again.
TEST_F(TransfersTest, SameNameDifferentReceptionsOwnTheirPartialFiles) {
  const DownloadJob a{"transfer", "t-1", "same.bin", 10, "", true};
  const DownloadJob b{"transfer", "t-2", "same.bin", 10, "", true};
  const DownloadJob a_file{"file", "t-1", "same.bin", 10, "", false};
  const DownloadJob a_renamed{"transfer", "t-1", "other.bin", 10, "", true};
  EXPECT_NE(download_part_path(downloads(), a), download_part_path(downloads(), b));
  EXPECT_NE(download_part_path(downloads(), a), download_part_path(downloads(), a_file));
  EXPECT_EQ(download_part_path(downloads(), a), download_part_path(downloads(), DownloadJob(a)));
  EXPECT_NE(download_part_path(downloads(), a), download_part_path(downloads(), a_renamed));
  EXPECT_EQ(download_part_path(downloads(), a).parent_path(), downloads());

  // Two receptions of one name at the same time both arrive whole.
  const std::string one = testing::pseudo_random_bytes(2'000'000, 1);
  const std::string two = testing::pseudo_random_bytes(2'000'000, 2);
  const std::string t1 = cloud_.add_transfer(account_->id, cloud_.add_file(account_->id, "s", one));
  const std::string t2 = cloud_.add_transfer(account_->id, cloud_.add_file(account_->id, "s", two));
  DownloadJob j1{"transfer", t1, "same.bin", one.size(), testing::sha256_hex(one), true};
  DownloadJob j2{"transfer", t2, "same.bin", two.size(), testing::sha256_hex(two), true};
  using namespace asio::experimental::awaitable_operators;
  // The jobs are taken by value so that they live in the coroutine's frame until both receptions
  // have ended.
  auto both = [](AppStatePtr st, DownloadJob x, DownloadJob y) -> awaitable<void> {
    auto first = receive_task(st, x);
    auto second = receive_task(st, y);
    // The && operator runs both at once and finishes when both are done. Awaiting them one after
    // the other would never have two partial files open together.
    auto together = std::move(first) && std::move(second);
    co_await std::move(together);
  };
  block_on(both(st_, j1, j2));
  auto complete = events_named("receive-complete");
  ASSERT_EQ(complete.size(), 2u);
  for (auto& event : complete) {
    // The two may finish in either order, so each event is matched to its content by transfer id.
    const std::string& expected = event["transfer_id"] == t1 ? one : two;
    EXPECT_EQ(testing::read_bytes(event["path"].get<std::string>()), expected);
  }
  EXPECT_NE(complete[0]["path"], complete[1]["path"]);
}

// Batches and resume reads of a few bytes: the batch buffers go round many
// times, and a resumed download hashes its partial file in many reads; sizes
// around the batch's and the ring's boundaries arrive whole.
TEST_F(TransfersTest, SmallBatchesGoRoundAndArriveWhole) {
  TransferTuning tuning;
  // With batches of 10 bytes and three buffers the ring holds 30, so the sizes 9, 10, 11 and 29,
  // 30, 31 lie around both limits, and 1000 bytes fill a hundred batches.
  tuning.download_batch_bytes = 10;
  tuning.download_hash_ahead_batches = 1;  // three batch buffers
  tuning.resume_hash_read_bytes = 3;
  for (std::size_t size : {1, 9, 10, 11, 29, 30, 31, 1000}) {
    // For size 1 the half is zero as well, so the fresh download runs twice under one name. That
    // is why the checks read the path returned and not a fixed one.
    for (std::size_t partial : {std::size_t{0}, size / 2}) {
      const std::string where =
          std::to_string(size) + " bytes, " + std::to_string(partial) + " there";
      const std::string content = testing::pseudo_random_bytes(size, static_cast<unsigned>(size));
      const std::string name = "small-" + std::to_string(size) + "-" + std::to_string(partial);
      const std::string file_id = cloud_.add_file(account_->id, name, content);
      DownloadJob job{"file", file_id, name, size, testing::sha256_hex(content), false};
      if (partial > 0) {
        // Must be a true beginning of the content, as it goes into the digest. For 1000 bytes the
        // 500 present are hashed in 167 reads of up to 3 bytes.
        testing::write_bytes(download_part_path(downloads(), job), content.substr(0, partial));
      }
      auto saved = block_on(download_file(st_, job, tuning));
      ASSERT_TRUE(saved) << where << ": " << saved.error().message;
      EXPECT_EQ(testing::read_bytes(*saved), content) << where;
      EXPECT_FALSE(fs::exists(download_part_path(downloads(), job))) << where;
      // A partial file was continued, not fetched again.
      const auto gets = requests_to("GET", "/download");
      ASSERT_FALSE(gets.empty());
      // Requests pile up over the loop, so the last one belongs to this round.
      EXPECT_EQ(
          gets.back().header("Range"),
          partial > 0 ? std::optional("bytes=" + std::to_string(partial) + "-") : std::nullopt)
          << where;
    }
  }
}

// A large download's data reaches the disk while it comes: when its last piece
// is reported, all of it but the last two windows is written out.
TEST_F(TransfersTest, DownloadedDataGoesToTheDiskWhileItComes) {
  constexpr std::uint64_t kMiB = 1 << 20;
  // The disk is mounted where the download folder's parent lies, so its write counter sees the
  // partial file. It has to exist before the download creates anything there.
  platform::testing::LoopDisk disk(home() / "Downloads.img", home() / "Downloads");
  if (!disk.why_not().empty()) GTEST_SKIP() << "no disk that counts its writes: " << disk.why_not();
  const std::string content = testing::pseudo_random_bytes(24 * kMiB, 5);
  const std::string file_id = cloud_.add_file(account_->id, "big.bin", content);
  DownloadJob job{"file", file_id, "big.bin", content.size(), testing::sha256_hex(content), false};
  TransferTuning tuning;
  tuning.download_write_behind_bytes = kMiB;
  std::optional<std::uint64_t> written;
  // The callback runs inside the emission, so the counter is read at the moment the last piece is
  // reported and not after the final sync, which would make the check pass without any early
  // writing.
  host_->on_event = [&](std::string_view name, const std::string& payload) {
    if (name == "receive-progress" && json::parse(payload)["bytes"] == content.size())
      written = disk.written_bytes();
  };
  auto saved = block_on(download_file(st_, job, tuning));
  // Cleared before the assertions, which may return early, because the callback refers to local
  // variables of this test.
  host_->on_event = nullptr;
  ASSERT_TRUE(saved) << saved.error().message;
  ASSERT_TRUE(written.has_value()) << "the last piece was reported";
  // With windows of 1 MiB this asks for 21 of the 24 MiB, one window less than the rule above
  // promises, as slack.
  EXPECT_GE(*written, content.size() - 3 * kMiB);
}

TEST_F(TransfersTest, DownloadPathsEncodeTheIdAsOneSegment) {
  // The slashes and the question mark in the id are escaped, so it cannot add path segments or
  // start a query. The dots may stay, since without bare slashes they form no ".." segment.
  EXPECT_EQ(download_path({"transfer", "a/../b?c", "n", 0, "", true}),
            "/api/v1/transfers/a%2F..%2Fb%3Fc/download");
  EXPECT_EQ(download_path({"file", "0f8a-11", "n", 0, "", false}),
            "/api/v1/files/0f8a-11/download");
}

TEST_F(TransfersTest, DownloadWithoutSessionLeavesThePartialFile) {
  // SetUp signed the client in, so the session has to be taken away first.
  block_on(st_->set_session(std::nullopt));
  DownloadJob job{"transfer", "t", "keep.bin", 1000, "", true};
  testing::write_bytes(download_part_path(downloads(), job), "abc");
  auto saved = block_on(download_file(st_, job));
  ASSERT_FALSE(saved);
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(saved.error(), (ApiError{"未登录", 401}));
  EXPECT_EQ(testing::read_bytes(download_part_path(downloads(), job)), "abc");
}

}  // namespace
}  // namespace parlaneo::desktop
