// The cloud drive, share and transfer commands through the dispatcher against
// the fake cloud server: the request each one sends, the answer it hands
// back, the error texts it passes on and the downloads and send jobs it starts.
#include "cloud/cloud_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <regex>
#include <set>

#include "cloud/url_path.h"
#include "cloud_fixture.h"
#include "parlaneo/platform/gcc_warnings.h"

namespace parlaneo::desktop {
namespace {

using nlohmann::json;
using testing::CloudTest;
using Answer = std::expected<std::string, std::string>;
using Fault = fake_cloud::FakeCloud::Fault;

}  // namespace
}  // namespace parlaneo::desktop

namespace std {
// Readable answers in failure messages.
inline void PrintTo(const expected<string, string>& answer, ostream* os) {
  *os << (answer ? "ok " + *answer : "err " + answer.error());
}
}  // namespace std

namespace parlaneo::desktop {
namespace {

// A host that lets a test wait for an event instead of sleeping.
class WaitingHost final : public AppHost {
 public:
  explicit WaitingHost(std::filesystem::path data) : data_(std::move(data)) {}

  // Events may come from worker threads while the test thread waits or counts, so the list is
  // changed under the lock.
  std::expected<void, std::string> deliver_event(std::string_view name, std::string payload,
                                                 std::string) override {
    {
      std::lock_guard lock(mutex_);
      // Parsing with exceptions off turns a bad payload into a discarded value. It still counts in
      // size(), but matches() passes over it because it is not an object.
      events_.emplace_back(std::string(name), json::parse(payload, nullptr, false));
    }
    // The lock is already released here, so a woken waiter can take it at once.
    arrived_.notify_all();
    return {};
  }
  std::expected<std::filesystem::path, std::string> app_data_dir() override { return data_; }

  // The first event named in `names` (any name when empty) whose payload has
  // `key` equal to `value`; nothing after 10 s.
  std::optional<std::pair<std::string, json>> wait_for(const std::set<std::string>& names,
                                                       const std::string& key,
                                                       const std::string& value) {
    std::unique_lock lock(mutex_);
    std::optional<std::pair<std::string, json>> found;
    // The condition is tested before the first sleep, so an event that came before the call is
    // found too. Each wake-up scans from the start, and since events are never removed, the oldest
    // match wins.
    arrived_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& e : events_) {
        if (matches(e, names, key, value)) {
          // The event is copied while the lock is held, because a later emplace_back may move the
          // vector's elements and leave a reference dangling.
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Counts what has arrived so far and does not wait. To prove that something happened exactly
  // once, wait for it first and count afterwards.
  std::size_t count(const std::set<std::string>& names, const std::string& key,
                    const std::string& value) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : events_)
      if (matches(e, names, key, value)) ++n;
    return n;
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

 private:
  static bool matches(const std::pair<std::string, json>& e, const std::set<std::string>& names,
                      const std::string& key, const std::string& value) {
    // The is_object test must come before value(), which throws on anything but an object. A
    // missing key yields null, which equals no string, so such an event does not match.
    return (names.empty() || names.contains(e.first)) && e.second.is_object() &&
           e.second.value(key, json()) == value;
  }

  std::filesystem::path data_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  // Filled by deliver_event() and read by the waiting and counting methods, in each case under
  // mutex_.
  std::vector<std::pair<std::string, json>> events_;
};

// The events that end a download.
const std::set<std::string> kDownloadEnd = {"receive-complete", "receive-failed"};

class CloudCommandsTest : public CloudTest {
 protected:
  // The base sets up the server, account and device id first. Then st_ is replaced by a state that
  // reports to waiting_, so the tests here look for events there and not in the base's host.
  void SetUp() override {
    CloudTest::SetUp();
    auto http = create_http_client();
    ASSERT_TRUE(http);
    st_ = std::make_shared<AppState>(waiting_, *http,
                                     ClientConfig{cloud_.base_url(), device_id_, "desk"});
  }

  // Tests call this themselves, because several of them first check how a command behaves while
  // signed out.
  void sign_in() { block_on(st_->set_session(session_of(*account_))); }

  // The one REST request the last call sent.
  testing::Recorded only_request() {
    // EXPECT is used because ASSERT cannot stand in a function that returns a value. With no
    // request at all, an empty record is returned, so the caller's comparisons fail instead of
    // back() being called on an empty list.
    auto list = api_requests();
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? testing::Recorded{} : list.back();
  }

  // dir_ belongs to the base class and is therefore built before this member, so its path can be
  // used here.
  std::shared_ptr<WaitingHost> waiting_ = std::make_shared<WaitingHost>(dir_.path());
};

// A request as the server received it.
struct Sent {
  std::string method;
  std::string target;
  std::optional<std::string> body;  // the exact bytes; none: no body, no Content-Type
};

// Compares the exact bytes of target and body, so a change in escaping or key order shows up. The
// Authorization header is always required, which makes this unfit for public requests.
void expect_sent(const testing::Recorded& r, const Sent& want, const std::string& label) {
  EXPECT_EQ(r.method, want.method) << label;
  EXPECT_EQ(r.target, want.target) << label;
  if (want.body) {
    EXPECT_EQ(r.body, *want.body) << label;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << label;
  } else {
    EXPECT_EQ(r.body, "") << label;
    EXPECT_EQ(r.header("Content-Type"), std::nullopt) << label;
  }
  EXPECT_TRUE(r.header("Authorization").has_value()) << label;
}

// ---- Paths and encoding ----------------------------------------------------

TEST(UrlPathTest, IdsStayInsideOneSegment) {
  // "/", "?" and "#" must be escaped, or an id holding them would begin a new segment, a query or
  // a fragment. The same table checks api_path, which puts the encoded id between a fixed prefix
  // and suffix.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0191d1e2-aaaa-4bbb-8ccc-0123456789ab", "0191d1e2-aaaa-4bbb-8ccc-0123456789ab"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a/b", "a%2Fb"},
      {"..", ".."},
      {"../x", "..%2Fx"},
      {"?q=1#f", "%3Fq%3D1%23f"},
      {"a b+c&d%", "a%20b%2Bc%26d%25"},
      {"中", "%E4%B8%AD"},
      {"", ""},
  };
  for (const auto& [id, encoded] : cases) {
    EXPECT_EQ(encode_segment(id), encoded) << id;
    EXPECT_EQ(api_path("/api/v1/transfers/", id, "/ack"), "/api/v1/transfers/" + encoded + "/ack");
  }
  // This encoder escapes even letters and digits: "a" is byte 61, "Z" is 5A, "9" is 39 and "-" is
  // 2D. The search text in the list path is encoded this way.
  EXPECT_EQ(encode_all_bytes("aZ9-"), "%61%5A%39%2D");
}

TEST(CloudListPathTest, QueryOfFolderAndSearchText) {
  using O = std::optional<std::string>;
  struct Case {
    O folder, q;
    std::string path;
  };
  // The two values are treated differently. A folder id is dropped only when empty and is never
  // trimmed, so three spaces become %20%20%20. The search text loses surrounding white space,
  // including Unicode spaces such as U+3000, and is dropped if nothing remains; spaces inside it
  // stay. The folder comes first when both are present.
  const std::vector<Case> cases = {
      {{}, {}, "/api/v1/cloud"},
      {"", {}, "/api/v1/cloud"},
      {"   ", {}, "/api/v1/cloud?folder_id=%20%20%20"},
      {{}, "", "/api/v1/cloud"},
      {{}, " \t\n\u3000\u00a0\u2009\u205f ", "/api/v1/cloud"},
      {{}, " ab ", "/api/v1/cloud?q=%61%62"},
      {{}, "中", "/api/v1/cloud?q=%E4%B8%AD"},
      {{}, "\u3000a b\u2028", "/api/v1/cloud?q=%61%20%62"},
      {"f/1", "x", "/api/v1/cloud?folder_id=f%2F1&q=%78"},
      {"a&q=b#", {}, "/api/v1/cloud?folder_id=a%26q%3Db%23"},
      {"", "x", "/api/v1/cloud?q=%78"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cloud_list_path(c.folder, c.q), c.path)
        << c.folder.value_or("<none>") << " / " << c.q.value_or("<none>");
  }
}

TEST(DownloadRecordTest, NameSizeAndChecksum) {
  struct Case {
    std::string record;
    const char* name_key;
    std::string name;
    std::uint64_t size;
    std::string sha256;
  };
  // The caller picks the key that holds the name, and the other key is ignored. Fallbacks are
  // "file" for the name, an empty checksum and size 0. The largest accepted size is
  // 9223372036854775807, and one more counts as unknown. An unknown size and a real size of 0
  // therefore look the same to the caller.
  const std::vector<Case> cases = {
      {R"({"name":"a.txt","size_bytes":1024,"sha256":"ab"})", "name", "a.txt", 1024, "ab"},
      {R"({"file_name":"b.bin","size_bytes":0,"sha256":"cd"})", "file_name", "b.bin", 0, "cd"},
      {R"({"file_name":"b.bin","name":"other"})", "name", "other", 0, ""},
      {R"({"size_bytes":9223372036854775807})", "name", "file", 9223372036854775807ULL, ""},
      // Not a whole number of bytes: unknown size.
      {R"({"size_bytes":1024.0})", "name", "file", 0, ""},
      {R"({"size_bytes":1e3})", "name", "file", 0, ""},
      {R"({"size_bytes":"1024"})", "name", "file", 0, ""},
      {R"({"size_bytes":null})", "name", "file", 0, ""},
      {R"({"size_bytes":9223372036854775808})", "name", "file", 0, ""},
      {R"({"size_bytes":18446744073709551615})", "name", "file", 0, ""},
      // A negative size is unknown too, never a huge unsigned one.
      {R"({"size_bytes":-1})", "name", "file", 0, ""},
      {R"({"size_bytes":-9223372036854775808})", "name", "file", 0, ""},
      // Wrong types count as absent; a record that is not an object has nothing.
      {R"({"name":5,"sha256":false})", "name", "file", 0, ""},
      {R"([{"name":"x","size_bytes":5}])", "name", "file", 0, ""},
      {R"("x")", "name", "file", 0, ""},
      {R"(null)", "file_name", "file", 0, ""},
  };
  for (const auto& c : cases) {
    auto record = read_download_record(json::parse(c.record), c.name_key);
    EXPECT_EQ(record.name, c.name) << c.record;
    EXPECT_EQ(record.size, c.size) << c.record;
    EXPECT_EQ(record.sha256, c.sha256) << c.record;
  }
}

// ---- Requests and answers --------------------------------------------------

TEST_F(CloudCommandsTest, EachCommandSendsItsRequestAndHandsBackItsAnswer) {
  sign_in();
  const std::string folder = cloud_.add_folder(account_->id, "Docs");
  const std::string file = cloud_.add_file(account_->id, "a.txt", "hello", folder);
  const std::string in_trash = cloud_.add_file(account_->id, "old.txt", "0123456789");
  // Deleted before the table runs, so that trash_list has one entry and the top-level listing
  // shows no file.
  ASSERT_EQ(call("file_delete", {{"fileId", in_trash}}), Answer("null"));
  const std::string transfer = cloud_.add_transfer(account_->id, file);

  struct Case {
    std::string cmd;
    json args;
    Sent sent;
    std::optional<Answer> answer;  // none: a server JSON checked by `check`
    std::function<void(const json&)> check = {};
  };
  // The rows run in order against one server state, and later rows depend on earlier ones, so they
  // can't be moved freely. The redownload and download rows name records that don't exist: the
  // lookup fails, no download starts and one request is all that is sent.
  const std::vector<Case> cases = {
      {"cloud_list",
       json::object(),
       {"GET", "/api/v1/cloud", {}},
       {},
       [&](const json& v) {
         EXPECT_EQ(v["folders"].size(), 1u);
         EXPECT_EQ(v["folders"][0]["id"], folder);
         // The top level has no files of its own: a.txt lies in Docs and old.txt is in the trash.
         EXPECT_EQ(v["files"], json::array());
         EXPECT_EQ(v["breadcrumbs"], json::array());
       }},
      {"cloud_list", {{"folderId", nullptr}, {"q", nullptr}}, {"GET", "/api/v1/cloud", {}}, {}},
      {"cloud_list", {{"folderId", ""}, {"q", " \u3000 "}}, {"GET", "/api/v1/cloud", {}}, {}},
      {"cloud_list",
       {{"folderId", folder}},
       {"GET", "/api/v1/cloud?folder_id=" + folder, {}},
       {},
       [&](const json& v) {
         ASSERT_EQ(v["files"].size(), 1u);
         EXPECT_EQ(v["files"][0]["id"], file);
         EXPECT_EQ(v["files"][0]["size_bytes"], 5);
         // The breadcrumbs include the opened folder itself, whereas the top level above has none.
         EXPECT_EQ(v["breadcrumbs"], json::parse(R"([{"id":")" + folder + R"(","name":"Docs"}])"));
       }},
      {"cloud_list",
       {{"q", " A.T "}},
       {"GET", "/api/v1/cloud?q=%41%2E%54", {}},
       {},
       [&](const json& v) {
         // The text is trimmed to "A.T" and sent as the bytes 41 2E 54. It matches "a.txt" in
         // spite of the upper case, and it finds the file inside Docs although no folder was
         // given.
         ASSERT_EQ(v["files"].size(), 1u);
         EXPECT_EQ(v["files"][0]["name"], "a.txt");
       }},
      {"cloud_list",
       {{"folderId", "a/b?c#d"}, {"q", "中"}},
       {"GET", "/api/v1/cloud?folder_id=a%2Fb%3Fc%23d&q=%E4%B8%AD", {}},
       Answer(std::unexpected("文件夹不存在"))},
      {"folder_create",
       {{"name", "New"}},
       {"POST", "/api/v1/cloud/folders", R"({"name":"New","parent_id":null})"},
       {},
       [&](const json& v) {
         EXPECT_EQ(v["name"], "New");
         EXPECT_EQ(v["parent_id"], nullptr);
       }},
      {"folder_create",
       {{"parentId", folder}, {"name", ""}},
       {"POST", "/api/v1/cloud/folders", R"({"name":"","parent_id":")" + folder + R"("})"},
       Answer(std::unexpected("文件夹名称不能为空"))},
      {"folder_delete",
       {{"folderId", "../x"}},
       {"DELETE", "/api/v1/cloud/folders/..%2Fx", {}},
       Answer(std::unexpected("文件夹不存在"))},
      {"file_update",
       {{"fileId", file}, {"name", "b.txt"}, {"folderId", nullptr}},
       {"PATCH", "/api/v1/files/" + file, R"({"folder_id":null,"name":"b.txt"})"},
       Answer("null")},
      {"file_update",
       {{"fileId", file}},
       {"PATCH", "/api/v1/files/" + file, R"({"folder_id":null,"name":null})"},
       Answer("null")},
      {"file_update",
       {{"fileId", file}, {"folderId", "nowhere"}},
       {"PATCH", "/api/v1/files/" + file, R"({"folder_id":"nowhere","name":null})"},
       Answer(std::unexpected("文件夹不存在"))},
      {"file_delete",
       {{"fileId", "x y"}},
       {"DELETE", "/api/v1/files/x%20y", {}},
       Answer(std::unexpected("文件不存在"))},
      {"file_restore",
       {{"fileId", file}},
       {"POST", "/api/v1/files/" + file + "/restore", {}},
       Answer(std::unexpected("文件不在回收站中"))},
      {"file_purge",
       {{"fileId", file}},
       {"POST", "/api/v1/files/" + file + "/purge", {}},
       Answer(std::unexpected("文件不在回收站中"))},
      {"trash_list",
       json::object(),
       {"GET", "/api/v1/cloud/trash", {}},
       {},
       [&](const json& v) {
         ASSERT_EQ(v.size(), 1u);
         EXPECT_EQ(v[0]["id"], in_trash);
         // Ten is the length of the content given to old.txt. The usage row that follows expects
         // 15, these 10 bytes plus the 5 of a.txt, so files in the trash still count.
         EXPECT_EQ(v[0]["size_bytes"], 10);
       }},
      {"usage",
       json::object(),
       {"GET", "/api/v1/usage", {}},
       Answer(R"({"quota":10737418240,"used":15})")},
      {"share_create",
       {{"fileId", file}},
       {"POST", "/api/v1/shares", R"({"expires_hours":null,"file_id":")" + file + R"("})"},
       {},
       [&](const json& v) {
         EXPECT_EQ(v["file_id"], file);
         EXPECT_TRUE(v["code"].is_string());
       }},
      {"share_create",
       {{"fileId", file}, {"expiresHours", nullptr}},
       {"POST", "/api/v1/shares", R"({"expires_hours":null,"file_id":")" + file + R"("})"},
       {}},
      {"share_create",
       {{"fileId", file}, {"expiresHours", 24}},
       {"POST", "/api/v1/shares", R"({"expires_hours":24,"file_id":")" + file + R"("})"},
       {},
       [&](const json& v) { EXPECT_EQ(v["expires_hours"], 24); }},
      {"share_create",
       {{"fileId", file}, {"expiresHours", 0}},
       {"POST", "/api/v1/shares", R"({"expires_hours":0,"file_id":")" + file + R"("})"},
       Answer(std::unexpected("有效期必须为正数"))},
      {"share_create",
       {{"fileId", "f"}, {"expiresHours", -5}},
       {"POST", "/api/v1/shares", R"({"expires_hours":-5,"file_id":"f"})"},
       Answer(std::unexpected("有效期必须为正数"))},
      {"share_revoke",
       {{"shareId", "a/b?"}},
       {"DELETE", "/api/v1/shares/a%2Fb%3F", {}},
       Answer(std::unexpected("分享不存在"))},
      // The transfer was made with no device, as this session's token stands for none.
      {"list_transfers",
       {{"direction", "sent"}},
       {"GET", "/api/v1/transfers?direction=sent", {}},
       {},
       [&](const json& v) {
         // One transfer is expected because the send_cloud_file row, which makes another, comes
         // later in the table. The name reads b.txt since an earlier file_update row renamed the
         // file.
         ASSERT_EQ(v.size(), 1u);
         EXPECT_EQ(v[0]["id"], transfer);
         EXPECT_EQ(v[0]["file_name"], "b.txt");
         EXPECT_EQ(v[0]["file_status"], "archived");
       }},
      {"list_transfers",
       {{"direction", "a&b"}},
       {"GET", "/api/v1/transfers?direction=a%26b", {}},
       Answer(std::unexpected("direction 必须是 received 或 sent"))},
      {"list_transfers",
       {{"direction", ""}},
       {"GET", "/api/v1/transfers?direction=", {}},
       Answer(std::unexpected("direction 必须是 received 或 sent"))},
      {"send_cloud_file",
       {{"fileId", file}},
       {"POST", "/api/v1/transfers", R"({"file_id":")" + file + R"(","path_kind":"relay"})"},
       {},
       [&](const json& v) {
         EXPECT_EQ(v["path_kind"], "relay");
         EXPECT_EQ(v["file_status"], "archived");
       }},
      {"redownload",
       {{"transferId", "t/../x"}},
       {"GET", "/api/v1/transfers/t%2F..%2Fx", {}},
       Answer(std::unexpected("传输不存在"))},
      {"download_cloud_file",
       {{"fileId", "?"}},
       {"GET", "/api/v1/files/%3F", {}},
       Answer(std::unexpected("文件不存在"))},
  };
  for (const auto& c : cases) {
    const std::string label = c.cmd + " " + c.args.dump();
    // Setup calls and earlier rows have left requests behind; only_request() accepts just one.
    cloud_.clear_requests();
    auto answer = call(c.cmd, c.args);
    expect_sent(only_request(), c.sent, label);
    if (c.answer) {
      EXPECT_EQ(answer, *c.answer) << label;
    } else {
      ASSERT_TRUE(answer) << label << ": " << answer.error();
      // With exceptions off, text that is not JSON gives a discarded value, so the failure is
      // reported with the row's label and no exception ends the test.
      json value = json::parse(*answer, nullptr, false);
      ASSERT_FALSE(value.is_discarded()) << label;
      if (c.check) c.check(value);
    }
  }
}

TEST_F(CloudCommandsTest, BrowseRenameTrashRestoreAndPurge) {
  sign_in();
  auto created = call("folder_create", {{"name", "Photos"}});
  ASSERT_TRUE(created) << created.error();
  const std::string photos = json::parse(*created)["id"];
  auto inner = call("folder_create", {{"parentId", photos}, {"name", "2026"}});
  ASSERT_TRUE(inner) << inner.error();
  const std::string year = json::parse(*inner)["id"];
  const std::string pic = cloud_.add_file(account_->id, "beach.jpg", "jpeg!", year);
  const std::string top = cloud_.add_file(account_->id, "notes.md", "# notes");

  // A failed call is reported and null is returned, since a lambda that returns a value can't use
  // ASSERT.
  auto list = [&](json args) {
    auto answer = call("cloud_list", std::move(args));
    EXPECT_TRUE(answer) << answer.error();
    return answer ? json::parse(*answer) : json();
  };
  // Collecting into a set makes the comparison independent of the server's order. That is why the
  // order of the breadcrumbs gets a check of its own further down.
  auto names = [](const json& items) {
    std::set<std::string> out;
    for (const auto& item : items) out.insert(item["name"].get<std::string>());
    return out;
  };

  json root = list(json::object());
  EXPECT_EQ(names(root["folders"]), std::set<std::string>{"Photos"});
  EXPECT_EQ(names(root["files"]), std::set<std::string>{"notes.md"});
  json deep = list({{"folderId", year}});
  EXPECT_EQ(names(deep["files"]), std::set<std::string>{"beach.jpg"});
  EXPECT_EQ(names(deep["breadcrumbs"]), (std::set<std::string>{"Photos", "2026"}));
  EXPECT_EQ(deep["breadcrumbs"][0]["name"], "Photos");
  // The search starts in Photos but finds a file of its sub-folder 2026, and the upper-case text
  // matches the lower-case name.
  json found = list({{"folderId", photos}, {"q", "BEACH"}});
  EXPECT_EQ(names(found["files"]), std::set<std::string>{"beach.jpg"});

  EXPECT_EQ(call("file_update", {{"fileId", pic}, {"name", "sea.jpg"}, {"folderId", nullptr}}),
            Answer("null"));
  // The null folder in the rename means "leave it where it is": the file is still listed in 2026,
  // under its new name.
  EXPECT_EQ(names(list({{"folderId", year}})["files"]), std::set<std::string>{"sea.jpg"});

  EXPECT_EQ(call("file_delete", {{"fileId", top}}), Answer("null"));
  EXPECT_TRUE(cloud_.in_trash(top));
  EXPECT_TRUE(list(json::object())["files"].empty());
  EXPECT_EQ(names(json::parse(*call("trash_list", json::object()))),
            std::set<std::string>{"notes.md"});
  EXPECT_EQ(call("file_restore", {{"fileId", top}}), Answer("null"));
  // Restoring puts the file back where it was, here the top level.
  EXPECT_EQ(names(list(json::object())["files"]), std::set<std::string>{"notes.md"});

  // Deleting a folder takes its sub-folders along and puts their files in the trash.
  EXPECT_EQ(call("folder_delete", {{"folderId", photos}}), Answer("null"));
  EXPECT_FALSE(cloud_.folder(year));
  EXPECT_TRUE(list(json::object())["folders"].empty());
  EXPECT_EQ(names(json::parse(*call("trash_list", json::object()))),
            std::set<std::string>{"sea.jpg"});
  // Five bytes of "jpeg!" and seven of "# notes" make 12. The picture is in the trash by now and
  // still takes up space.
  EXPECT_EQ(json::parse(*call("usage", json::object()))["used"], 12);

  EXPECT_EQ(call("file_purge", {{"fileId", pic}}), Answer("null"));
  EXPECT_EQ(call("trash_list", json::object()), Answer("[]"));
  EXPECT_FALSE(cloud_.file(pic));
  // Purging is what frees the space: 12 less the picture's 5 leaves the 7 bytes of notes.md.
  EXPECT_EQ(json::parse(*call("usage", json::object()))["used"], 7);
}

TEST_F(CloudCommandsTest, ShareCreatedAndRevoked) {
  sign_in();
  const std::string file = cloud_.add_file(account_->id, "a.txt", "hello");
  auto share = call("share_create", {{"fileId", file}, {"expiresHours", 48}});
  ASSERT_TRUE(share) << share.error();
  const std::string id = json::parse(*share)["id"];
  // An assertion, because the next line reads the first element.
  ASSERT_EQ(cloud_.shares().size(), 1u);
  EXPECT_EQ(cloud_.shares()[0].expires_hours, 48);
  // Drops the create request, so that the revoke request is the single one left for
  // only_request().
  cloud_.clear_requests();
  EXPECT_EQ(call("share_revoke", {{"shareId", id}}), Answer("null"));
  expect_sent(only_request(), {"DELETE", "/api/v1/shares/" + id, {}}, "share_revoke");
  EXPECT_TRUE(cloud_.shares().empty());
}

// ---- Arguments -------------------------------------------------------------

TEST_F(CloudCommandsTest, BadArgumentsFailBeforeAnythingIsSent) {
  // Signed in on purpose. Otherwise the missing session could be the reason why no request is
  // sent, and the check at the end would prove nothing about the arguments.
  sign_in();
  // Builds the outer text that all argument errors share; the two helpers below supply only the
  // reason. For the key fileId and the command file_purge the text begins with: invalid args
  // `fileId` for command `file_purge`.
  auto invalid = [](const std::string& key, const std::string& cmd, const std::string& reason) {
    return "invalid args `" + key + "` for command `" + cmd + "`: " + reason;
  };
  auto missing = [&](const std::string& key, const std::string& cmd) {
    return invalid(key, cmd, "command " + cmd + " missing required key " + key);
  };
  auto bytes = [&](const std::string& key, const std::string& cmd) {
    return invalid(key, cmd,
                   "command " + cmd + " expected a value for key " + key +
                       " but the IPC call used a bytes payload");
  };
  struct Case {
    std::string cmd;
    json args;
    std::string error;
    // When set, the call hands over a bytes payload in place of JSON arguments, and the error then
    // names the first key the command asks for.
    bool raw = false;
  };
  // Arguments are checked in a fixed order and the first bad one is reported: with both folderId
  // and q wrong, the text names folderId. Key names are case-sensitive, so shareID counts as
  // missing, and arguments that are not an object hold no keys at all. Null is refused for
  // direction, although the optional arguments accept it.
  const std::vector<Case> cases = {
      {"cloud_list",
       {{"folderId", 5}, {"q", 1}},
       invalid("folderId", "cloud_list", "invalid type: integer `5`, expected a string")},
      {"cloud_list",
       {{"q", json::array()}},
       invalid("q", "cloud_list", "invalid type: sequence, expected a string")},
      {"cloud_list", json::object(), bytes("folderId", "cloud_list"), true},
      {"folder_delete", json::object(), missing("folderId", "folder_delete")},
      {"file_update",
       {{"fileId", "f"}, {"name", "n"}, {"folderId", 3}},
       invalid("folderId", "file_update", "invalid type: integer `3`, expected a string")},
      {"file_restore",
       {{"fileId", json::object()}},
       invalid("fileId", "file_restore", "invalid type: map, expected a string")},
      {"file_purge", "f", missing("fileId", "file_purge")},
      {"thumb_url",
       {{"fileId", 1.0}},
       invalid("fileId", "thumb_url", "invalid type: floating point `1.0`, expected a string")},
      {"share_revoke", {{"shareID", "s"}}, missing("shareId", "share_revoke")},
      {"send_file", {{"folderId", "d"}, {"sendToDevices", true}}, missing("path", "send_file")},
      {"send_file",
       {{"path", "p"}, {"folderId", 7}},
       invalid("folderId", "send_file", "invalid type: integer `7`, expected a string")},
      {"send_file",
       {{"path", "p"}, {"sendToDevices", "yes"}},
       invalid("sendToDevices", "send_file", "invalid type: string \"yes\", expected a boolean")},
      {"list_transfers",
       {{"direction", nullptr}},
       invalid("direction", "list_transfers", "invalid type: null, expected a string")},
      {"redownload", json::object(), bytes("transferId", "redownload"), true},
      {"download_cloud_file",
       {{"fileId", false}},
       invalid("fileId", "download_cloud_file",
               "invalid type: boolean `false`, expected a string")},
      {"send_cloud_file", json::array(), missing("fileId", "send_cloud_file")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.cmd, c.args, c.raw), Answer(std::unexpected(c.error)))
        << c.cmd << " " << c.args.dump();
  }
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_EQ(waiting_->size(), 0u);
}

// ---- Error texts -----------------------------------------------------------

TEST_F(CloudCommandsTest, ServerAndNetworkErrorsArePassedOn) {
  struct Command {
    std::string cmd;
    json args;
    // The target keeps its query, because the text of a network failure quotes the full URL.
    std::string method, target;
  };
  const std::vector<Command> commands = {
      {"cloud_list", json::object(), "GET", "/api/v1/cloud"},
      {"folder_create", {{"name", "n"}}, "POST", "/api/v1/cloud/folders"},
      {"folder_delete", {{"folderId", "d"}}, "DELETE", "/api/v1/cloud/folders/d"},
      {"file_update", {{"fileId", "f"}}, "PATCH", "/api/v1/files/f"},
      {"file_delete", {{"fileId", "f"}}, "DELETE", "/api/v1/files/f"},
      {"file_restore", {{"fileId", "f"}}, "POST", "/api/v1/files/f/restore"},
      {"file_purge", {{"fileId", "f"}}, "POST", "/api/v1/files/f/purge"},
      {"trash_list", json::object(), "GET", "/api/v1/cloud/trash"},
      {"usage", json::object(), "GET", "/api/v1/usage"},
      {"share_create", {{"fileId", "f"}}, "POST", "/api/v1/shares"},
      {"share_revoke", {{"shareId", "s"}}, "DELETE", "/api/v1/shares/s"},
      {"list_transfers", {{"direction", "sent"}}, "GET", "/api/v1/transfers?direction=sent"},
      {"send_cloud_file", {{"fileId", "f"}}, "POST", "/api/v1/transfers"},
      {"redownload", {{"transferId", "t"}}, "GET", "/api/v1/transfers/t"},
      {"download_cloud_file", {{"fileId", "f"}}, "GET", "/api/v1/files/f"},
  };
  // The brackets balance, so this is well-formed JSON of 200000 bytes. If it is refused, the depth
  // is the reason and not the syntax.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Failure {
    std::string label;
    Fault fault;
    std::string text;  // empty: the network failure tied to the URL
  };
  // The same texts hold for all the commands above, even for those whose normal answer is a bare
  // null: an empty 204 is still a decoding error for them. In the last row the body does hold an
  // "error" string, but it can't be read as a whole, so the general text is used.
  const std::vector<Failure> failures = {
      {"server error text", Fault{Fault::status_with_error, 507, "存储空间不足"}, "存储空间不足"},
      {"empty error text", Fault{Fault::status_with_error, 400, ""}, ""},
      {"html error page", Fault{Fault::status_plain, 502, "<html>bad gateway</html>"}, "请求失败"},
      {"error without text", Fault{Fault::status_plain, 404, R"({"error":7})"}, "请求失败"},
      {"empty 204", Fault{Fault::empty_2xx, 204}, "网络错误：error decoding response body"},
      {"2xx not JSON", Fault{Fault::status_plain, 200, "ok"},
       "网络错误：error decoding response body"},
      {"dropped connection", Fault{Fault::drop, 0, {}, {}, 0}, "<url>"},
      // Deeper than any reader may go: a clear error, not a stack overflow.
      {"2xx nested 100000 deep", Fault{Fault::status_plain, 200, deep},
       "网络错误：error decoding response body"},
      {"2xx member nested 100000 deep",
       Fault{Fault::status_plain, 200, R"({"quota":1,"used":1,"n":)" + deep + "}"},
       "网络错误：error decoding response body"},
      {"error nested 100000 deep", Fault{Fault::status_plain, 500, R"({"error":"x","n":)" + deep + "}"},
       "请求失败"},
  };

  // Signed out: nothing is sent.
  for (const auto& c : commands) EXPECT_EQ(call(c.cmd, c.args), Answer(std::unexpected("未登录")));
  EXPECT_TRUE(cloud_.requests().empty());
  // thumb_url and send_file are checked apart from the table. The file named for send_file does
  // not exist, yet the answer is about the session, so the sign-in check comes first and no job
  // starts.
  EXPECT_EQ(call("thumb_url", {{"fileId", "f"}}), Answer(std::unexpected("未登录")));
  EXPECT_EQ(call("send_file", {{"path", "/nonexistent"}, {"sendToDevices", true}}),
            Answer(std::unexpected("未登录")));
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_EQ(waiting_->size(), 0u);

  sign_in();
  // Runs every command against every failure, 15 times 10 calls, so a command that handles an
  // answer in its own way stands out by its label.
  for (const auto& c : commands) {
    for (const auto& f : failures) {
      cloud_.clear_faults();
      // Faults are matched on the path alone, so the query is cut off:
      // "/api/v1/transfers?direction=sent" becomes "/api/v1/transfers". Without a "?", find()
      // returns npos and substr() keeps the whole text.
      cloud_.inject(c.method, c.target.substr(0, c.target.find('?')), f.fault);
      // The mark "<url>" is replaced by the send error for this command's address, which is not
      // known when the table is written. Any other text, the empty one included, is compared as it
      // stands.
      const std::string expected = f.text == "<url>" ? "网络错误：error sending request for url (" +
                                                           cloud_.base_url() + c.target + ")"
                                                     : f.text;
      EXPECT_EQ(call(c.cmd, c.args), Answer(std::unexpected(expected))) << c.cmd << ": " << f.label;
    }
  }
  cloud_.clear_faults();

  // HTTP 401 and a refresh that fails.
  cloud_.expire_access_tokens();
  // With both kinds of token refused, the first call ends in a failed refresh that clears the
  // session. The second call then finds no session, which is why the two texts differ.
  cloud_.revoke_refresh_tokens();
  EXPECT_EQ(call("usage", json::object()), Answer(std::unexpected("登录已过期，请重新登录")));
  EXPECT_EQ(call("redownload", {{"transferId", "t"}}), Answer(std::unexpected("未登录")));
  // Nothing started a download.
  EXPECT_EQ(waiting_->count({}, "transfer_id", "t"), 0u);
  // The empty name set matches events of any name, so a failed download would be noticed as well
  // as a finished one.
  EXPECT_EQ(waiting_->count({}, "transfer_id", "f"), 0u);
}

TEST_F(CloudCommandsTest, ThumbnailAddress) {
  EXPECT_EQ(call("thumb_url", {{"fileId", "f"}}), Answer(std::unexpected("未登录")));
  Session session = session_of(*account_);
  // The token is made of characters with a meaning in a query, so that missing escapes would show:
  // "+" becomes %2B, "/" %2F, "=" %3D, "?" %3F and "&" %26.
  session.access_token = "tok+/=?&";
  block_on(st_->set_session(session));
  const std::string base = cloud_.base_url();
  struct Case {
    std::string server_url, file_id, url;
  };
  // Trailing slashes of the server address are removed here, two as well as one, whereas the REST
  // client uses its base as written. An empty id is not refused and leaves two slashes in a row.
  const std::vector<Case> cases = {
      {base, "0191d1e2-aaaa-4bbb-8ccc-0123456789ab",
       base + "/api/v1/files/0191d1e2-aaaa-4bbb-8ccc-0123456789ab/thumb?token=tok%2B%2F%3D%3F%26"},
      {base + "//", "a/b#c", base + "/api/v1/files/a%2Fb%23c/thumb?token=tok%2B%2F%3D%3F%26"},
      {base + "/", "", base + "/api/v1/files//thumb?token=tok%2B%2F%3D%3F%26"},
  };
  for (const auto& c : cases) {
    st_->set_server_url(c.server_url);
    // The command answers with a JSON string, so the expected address goes through dump() to gain
    // its quotes.
    EXPECT_EQ(call("thumb_url", {{"fileId", c.file_id}}), Answer(json(c.url).dump()))
        << c.server_url << " " << c.file_id;
  }
  // Built from the session alone: nothing is sent.
  EXPECT_TRUE(cloud_.requests().empty());
}

// ---- Downloads and send jobs -----------------------------------------------

TEST_F(CloudCommandsTest, DownloadsStartOncePerFileOrTransfer) {
  sign_in();
  const std::string file = cloud_.add_file(account_->id, "a.txt", "hello");
  const std::string transfer = cloud_.add_transfer(account_->id, file);
  // Counts the acknowledgements since the start of the test, as the request list is never cleared
  // here. The totals below therefore add up: 0 after the drive file, 1 after the transfer and
  // still 1 at the end.
  auto ack_requests = [&] {
    std::size_t n = 0;
    for (const auto& r : cloud_.requests())
      if (r.method == "POST" && r.path.ends_with("/ack")) ++n;
    return n;
  };

  // While a download of the file runs, another request starts nothing.
  ASSERT_TRUE(st_->begin_download("file:" + file));
  // The command answers null as usual, so the page can't tell from the answer that no new download
  // began.
  EXPECT_EQ(call("download_cloud_file", {{"fileId", file}}), Answer("null"));
  // The false result shows that the key is still taken, so the command did not release a download
  // that it had not started.
  EXPECT_FALSE(st_->begin_download("file:" + file));
  // Frees the key taken by the test; without this the next command would start nothing either and
  // the wait below would run out.
  st_->finish_download("file:" + file);

  // A file of the drive is saved under its name and acknowledged to nobody.
  EXPECT_EQ(call("download_cloud_file", {{"fileId", file}}), Answer("null"));
  // The event member is called transfer_id for drive files too and then holds the file's id.
  auto done = waiting_->wait_for(kDownloadEnd, "transfer_id", file);
  ASSERT_TRUE(done) << "no download of the file";
  EXPECT_EQ(done->first, "receive-complete") << done->second.dump();
  EXPECT_EQ(done->second["name"], "a.txt");
  // A count of one also shows that the command sent while the key was taken left no download
  // behind.
  EXPECT_EQ(waiting_->count(kDownloadEnd, "transfer_id", file), 1u);
  EXPECT_EQ(ack_requests(), 0u);

  // A transfer is saved under its file name and acknowledged.
  EXPECT_EQ(call("redownload", {{"transferId", transfer}}), Answer("null"));
  done = waiting_->wait_for(kDownloadEnd, "transfer_id", transfer);
  ASSERT_TRUE(done) << "no download of the transfer";
  EXPECT_EQ(done->first, "receive-complete") << done->second.dump();
  EXPECT_EQ(done->second["name"], "a.txt");
  // This is read right after the end event without further waiting, so the acknowledgement has to
  // reach the server before receive-complete is sent.
  EXPECT_EQ(cloud_.transfer(transfer)->acks, 1);

  // A record without a name still starts a download, named "file".
  const std::string other = cloud_.add_file(account_->id, "b.txt", "other");
  // Overrides the lookup for all file ids. An array is not an object, so the record falls back to
  // the name "file", size 0 and no checksum.
  cloud_.route("GET", "/api/v1/files/{id}",
               [](const auto&) { return fake_cloud::Reply::json(200, "[]"); });
  EXPECT_EQ(call("download_cloud_file", {{"fileId", other}}), Answer("null"));
  done = waiting_->wait_for(kDownloadEnd, "transfer_id", other);
  ASSERT_TRUE(done) << "no download of the nameless file";
  // The kind of end event is left open on purpose of this check: it is about the name and about a
  // download having been started.
  EXPECT_EQ(done->second["name"], "file");
  EXPECT_EQ(ack_requests(), 1u);
}

TEST_F(CloudCommandsTest, RedownloadNeedsAnArchivedFile) {
  sign_in();
  // The status must be exactly the string "archived" in an object. The answers miss that by a
  // capital letter, a trailing space, another word, another type, an absent member, and a body
  // that is an array or a bare string.
  const std::vector<std::string> answers = {
      R"({"file_status":"Archived","file_name":"a","size_bytes":1})",
      R"({"file_status":"archived ","file_name":"a"})",
      R"({"file_status":"pending"})",
      R"({"file_status":true})",
      R"({"file_name":"a"})",
      R"(["archived"])",
      R"("archived")",
  };
  // Each round uses its own id, t0 to t6, because the begin_download() at its end takes the key
  // and does not give it back.
  for (std::size_t i = 0; i < answers.size(); ++i) {
    cloud_.route("GET", "/api/v1/transfers/{id}",
                 [body = answers[i]](const auto&) { return fake_cloud::Reply::json(200, body); });
    // GCC 12 reports an overlapping copy inside std::string's operator+ that
    // cannot happen (a false -Wrestrict from its standard library).
    PARLANEO_GCC_WARNING_OFF("-Wrestrict")
    const std::string id = "t" + std::to_string(i);
    PARLANEO_GCC_WARNING_ON
    EXPECT_EQ(call("redownload", {{"transferId", id}}),
              Answer(std::unexpected("文件未归档，无法下载")))
        << answers[i];
    // No download was registered for it.
    EXPECT_TRUE(st_->begin_download("transfer:" + id)) << answers[i];
  }
  // A refused redownload is reported through the answer alone; no receive-failed event goes with
  // it.
  EXPECT_EQ(waiting_->size(), 0u);
}

TEST_F(CloudCommandsTest, SendFileReturnsANewJobIdAtOnce) {
  sign_in();
  // A version 4 UUID in lower case: the third group starts with 4, and the fourth with 8, 9, a or
  // b.
  const std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  // The file does not exist, yet both calls succeed: the id is handed out before the outcome of
  // the job is known, and trouble with the file is reported by event.
  const std::string missing = (data() / "does-not-exist.bin").string();
  auto first =
      call("send_file", {{"path", missing}, {"folderId", nullptr}, {"sendToDevices", false}});
  auto second = call("send_file", {{"path", missing}, {"sendToDevices", true}});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  // The answer is a JSON string, and the conversion to std::string throws if it is anything else.
  const std::string a = json::parse(*first);
  const std::string b = json::parse(*second);
  EXPECT_TRUE(std::regex_match(a, v4)) << a;
  EXPECT_TRUE(std::regex_match(b, v4)) << b;
  EXPECT_NE(a, b);
  // Each job reports under its own id.
  EXPECT_TRUE(waiting_->wait_for({}, "job_id", a)) << "no event of job " << a;
  // Events of any name are accepted, as long as they carry the right job_id. The two jobs may
  // finish in either order, since wait_for() also finds events that have already come in.
  EXPECT_TRUE(waiting_->wait_for({}, "job_id", b)) << "no event of job " << b;
}

}  // namespace
}  // namespace parlaneo::desktop
