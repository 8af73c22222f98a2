// What the fake cloud keeps: with a data folder, a server started again on it
// finds every account, sign-in, device, folder, file, share and transfer of
// the last one; uploads are checked as a real server checks them, whether the
// content lives in memory or in files; pictures get thumbnails.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <memory>

#include "clients.h"
#include "crypto.h"

namespace parlaneo::fake_cloud {
namespace {

using namespace testing;

// Device ids of the two sign-ins in the restart test. They are fixed so that the devices can be
// recognised in the second run, and so that signing in with `kA` again is the same device and not
// a third one.
const std::string kA = "0a000000-0000-4000-8000-00000000000a";
const std::string kB = "0b000000-0000-4000-8000-00000000000b";

using detail::sha256_hex;

// Repeatable content without a stored sample: with seed 1 the first bytes are 1, 132 and 12 (263 %
// 251). The pattern repeats every 251 bytes, which does not divide the round offsets used here, so
// a piece written or read at the wrong place shows up as different bytes. Two seeds below 251
// differ at every position.
std::string bytes_of(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed) % 251);
  return out;
}

// Options for a server that keeps its data under the test's folder. Two servers made from the same
// `dir` get the same data folder, which is what makes the second one a restart of the first.
FakeCloud::Options in(const TempDir& dir) { return {0, "127.0.0.1", dir.path() / "cloud"}; }

// ---- across a restart

TEST(FakeCloudRestart, EverythingOfTheLastRunIsFoundAgain) {
  // Lives outside the inner block, so the folder outlasts the first server and is still there for
  // the second.
  TempDir dir;
  const std::string whole = bytes_of(300'000, 1), half = bytes_of(200'000, 2);
  std::string ca_pub, folder, file, partial, trashed, transfer, live_code, revoked_code,
      expired_code;
  SignedIn a, b;
  {
    // The first run. Leaving the block destroys this server, so what the second one knows must
    // come from the folder; the ids, codes and tokens needed for the checks are carried over in
    // the variables outside.
    FakeCloud cloud(in(dir));
    ASSERT_EQ(post(cloud, "/api/v1/auth/register", {{"email", "keep@example.com"}, {"password", "pw-1"}})
                  .status,
              200u);
    a = sign_in(cloud, "keep@example.com", "pw-1", kA, "Desk");
    b = sign_in(cloud, "keep@example.com", "pw-1", kB, "Laptop");
    ca_pub = a.pair["ca_pub"];
    folder = post(cloud, "/api/v1/cloud/folders", {{"name", "Docs"}, {"parent_id", nullptr}}, a.access)
                 .json()["id"];
    file = upload(cloud, a.access, "whole.bin", whole, sha256_hex(whole), 3)["file_id"];
    // Registered and half sent when the server stops.
    partial = upload(cloud, a.access, "half.bin", half, sha256_hex(half), 0, false)["file_id"];
    // Sends bytes 0 to 99'999 of 200'000, which leaves exactly the second half missing after the
    // restart.
    ASSERT_EQ(request(cloud, {http::verb::put, "/api/v1/files/" + partial + "/data?offset=0",
                              half.substr(0, 100'000), a.access, true})
                  .status,
              200u);
    // Put into the account directly, then deleted through the API. That delete moves the file to
    // the trash, where the second run looks for it.
    trashed = cloud.add_file(cloud.find_account("keep@example.com")->id, "old.txt", "old");
    ASSERT_EQ(request(cloud, {http::verb::delete_, "/api/v1/files/" + trashed, std::nullopt, a.access})
                  .status,
              200u);
    // Makes a new share of the same file at every call. The three calls below give one link that
    // stays live, one that is revoked and one that is expired.
    auto share = [&] {
      return post(cloud, "/api/v1/shares", {{"expires_hours", 5}, {"file_id", file}}, a.access)
          .json();
    };
    live_code = share()["code"];
    auto revoked = share();
    revoked_code = revoked["code"];
    ASSERT_EQ(request(cloud, {http::verb::delete_, "/api/v1/shares/" + revoked["id"].get<std::string>(),
                              std::nullopt, a.access})
                  .status,
              200u);
    expired_code = share()["code"];
    ASSERT_TRUE(cloud.expire_share(expired_code));
    cloud.set_quota(cloud.find_account("keep@example.com")->id, 123456789);
    transfer = post(cloud, "/api/v1/transfers", {{"file_id", file}, {"path_kind", "relay"}}, a.access)
                   .json()["id"];
    // The second device fetches the whole body, yet that alone does not finish the delivery: the
    // second run still finds it as "downloading".
    ASSERT_EQ(get(cloud, "/api/v1/transfers/" + transfer + "/download", b.access).body, whole);
  }

  // Opened on the same folder. The first checks use the old tokens before anyone signs in again,
  // so they cannot pass on the strength of a fresh sign-in.
  FakeCloud cloud(in(dir));
  // Sign-ins: the old tokens still work, and the password and the CA are the same.
  auto devices = get(cloud, "/api/v1/devices", a.access);
  ASSERT_EQ(devices.status, 200u) << devices.body;
  ASSERT_EQ(devices.json().size(), 2u);
  EXPECT_EQ(devices.json()[0]["id"], kA);
  EXPECT_EQ(devices.json()[1]["name"], "Laptop");
  EXPECT_FALSE(devices.json()[1]["online"].get<bool>());
  // Uses up the refresh token of the second device. Its old access token is used again near the
  // end of the test, so a refresh must leave that one valid.
  auto refreshed = post(cloud, "/api/v1/auth/refresh", {{"refresh_token", b.refresh}});
  EXPECT_EQ(refreshed.status, 200u) << refreshed.body;
  // A new sign-in on the first device. The checks after it go on with `a.access`, so the older
  // access token of the same device has to survive this.
  EXPECT_EQ(sign_in(cloud, "keep@example.com", "pw-1", kA, "Desk").pair["ca_pub"], ca_pub);
  EXPECT_EQ(post(cloud, "/api/v1/auth/login",
                 {{"email", "keep@example.com"},
                  {"password", "wrong"},
                  {"device", {{"id", kA}, {"name", "Desk"}, {"platform", "linux"}, {"pub_key", nullptr}}}})
                .status,
            401u);

  // The drive.
  auto top = get(cloud, "/api/v1/cloud", a.access).json();
  ASSERT_EQ(top["folders"].size(), 1u);
  EXPECT_EQ(top["folders"][0]["id"], folder);
  ASSERT_EQ(top["files"].size(), 1u) << "the half upload and the trashed file are not listed";
  EXPECT_EQ(top["files"][0]["id"], file);
  EXPECT_EQ(get(cloud, "/api/v1/files/" + file + "/download", a.access).body, whole);
  // An open range, from byte 299'990 to the end of 300'000 bytes: the last 10.
  auto tail = request(cloud, {http::verb::get, "/api/v1/files/" + file + "/download", std::nullopt,
                              a.access, false, "bytes=299990-"});
  EXPECT_EQ(tail.status, 206u);
  EXPECT_EQ(tail.body, whole.substr(299'990));
  EXPECT_EQ(get(cloud, "/api/v1/cloud/trash", a.access).json()[0]["id"], trashed);
  EXPECT_EQ(get(cloud, "/api/v1/usage", a.access).json()["quota"], 123456789);
  // Three shares were made and two are listed, while all three links still get their own answer
  // below: the content for the live one, 410 for the other two.
  ASSERT_EQ(cloud.shares().size(), 2u);
  for (const auto& share : cloud.shares())
    EXPECT_EQ(share.expires_hours, 5) << share.code;
  // The links: one range of the content straight from its file, and the
  // revoked and the expired one still refused.
  auto part = request(cloud, {http::verb::get, "/s/" + live_code, std::nullopt, {}, false,
                              "bytes=1000-1999"});
  EXPECT_EQ(part.status, 206u);
  EXPECT_EQ(part.body, whole.substr(1000, 1000));
  EXPECT_EQ(get(cloud, "/s/" + live_code).body, whole);
  EXPECT_EQ(get(cloud, "/s/" + revoked_code).status, 410u);
  EXPECT_EQ(get(cloud, "/s/" + expired_code).status, 410u);

  // The half upload goes on where it stopped.
  auto status = get(cloud, "/api/v1/files/" + partial + "/upload-status", a.access).json();
  // One missing piece, with `end` exclusive: it starts at the first byte not yet received and ends
  // at the file's size.
  EXPECT_EQ(status["missing"], Json::array({{{"start", 100'000}, {"end", 200'000}}}));
  ASSERT_EQ(request(cloud, {http::verb::put, "/api/v1/files/" + partial + "/data?offset=100000",
                            half.substr(100'000), a.access, true})
                .status,
            200u);
  EXPECT_EQ(post(cloud, "/api/v1/files/" + partial + "/complete", Json::object(), a.access).status,
            200u);
  // Read from the server object and not over HTTP, to see that the halves from the two runs were
  // joined in the right order.
  EXPECT_EQ(cloud.file(partial)->content, half);

  // The transfer, its delivery where it was, and order after it.
  auto sent = get(cloud, "/api/v1/transfers?direction=sent", a.access).json();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["id"], transfer);
  EXPECT_EQ(sent[0]["deliveries"][0]["state"], "downloading");
  // Made after the restart and expected ahead of the restored transfer in the list below, which
  // has the newest first. This fails if the order of new transfers does not carry on from the
  // stored ones.
  const std::string later =
      post(cloud, "/api/v1/transfers", {{"file_id", partial}, {"path_kind", "relay"}}, a.access)
          .json()["id"];
  // Neither transfer request named a receiver; both reach the account's other device.
  auto received = get(cloud, "/api/v1/transfers?direction=received", b.access).json();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0]["id"], later);
  EXPECT_EQ(received[1]["id"], transfer);
}

// Two files with the same digest and size share their content, so purging one must not take the
// bytes away from the other.
TEST(FakeCloudRestart, ContentSharedByTwoFilesOutlivesThePurgeOfOne) {
  TempDir dir;
  FakeCloud cloud(in(dir));
  auto& account = cloud.add_account("two@example.com", "pw");
  const std::string token = cloud.issue_access_token(account.id);
  const std::string content = bytes_of(5000, 3);
  const std::string first = upload(cloud, token, "a.bin", content, sha256_hex(content))["file_id"];
  // The same content under another name. The answer says `quick`: the server has these bytes
  // already and the file can be downloaded without sending them again.
  auto second = upload(cloud, token, "b.bin", content, sha256_hex(content), 0, false);
  EXPECT_TRUE(second["quick"].get<bool>());
  // First the trash, then the purge, in that order and on the same file. The empty step is a
  // DELETE on the file itself, the other a POST to its `/purge` path.
  for (const char* step : {"", "/purge"}) {
    const auto method = *step ? http::verb::post : http::verb::delete_;
    ASSERT_EQ(request(cloud, {method, "/api/v1/files/" + first + step, std::nullopt, token}).status,
              200u);
  }
  EXPECT_EQ(get(cloud, "/api/v1/files/" + second["file_id"].get<std::string>() + "/download", token)
                .body,
            content);
}

// ---- upload checks, content in memory and in files

class UploadChecks : public ::testing::TestWithParam<bool> {
 protected:
  // Every test of this fixture runs twice: with `false` the server keeps content in memory, with
  // `true` in files under `dir_`. The token is issued directly, without a sign-in.
  void SetUp() override {
    if (GetParam()) cloud_ = std::make_unique<FakeCloud>(in(dir_));
    else cloud_ = std::make_unique<FakeCloud>();
    token_ = cloud_->issue_access_token(cloud_->add_account("up@example.com", "pw").id);
  }

  // Registers an upload and returns its file id; no content is sent yet. The digest is whatever
  // the caller passes and is compared when the upload is completed, which lets a test register a
  // wrong one.
  std::string start(const std::string& sha256, std::size_t size) {
    return post(*cloud_, "/api/v1/files/init",
                {{"folder_id", nullptr}, {"original_name", "f"}, {"sha256", sha256}, {"size_bytes", size}},
                token_)
        .json()["file_id"];
  }
  // Sends one piece at a byte offset. Pieces may come in any order, and the upload stays open
  // until `complete` succeeds.
  Answer put(const std::string& id, std::uint64_t offset, std::string body) {
    return request(*cloud_, {http::verb::put, "/api/v1/files/" + id + "/data?offset=" + std::to_string(offset),
                             std::move(body), token_, true});
  }
  Answer complete(const std::string& id) {
    return post(*cloud_, "/api/v1/files/" + id + "/complete", Json::object(), token_);
  }

  // Declared before `cloud_` so that it is destroyed after it: the server must be gone before its
  // folder is.
  TempDir dir_;
  std::unique_ptr<FakeCloud> cloud_;
  std::string token_;
};

// A piece fits when offset plus length is at most the registered size, and an offset past the end
// is refused even with an empty body.
TEST_P(UploadChecks, ABodyThatReachesPastTheEndIsRefused) {
  struct Case {
    std::size_t size;
    std::uint64_t offset;
    std::size_t body;
    unsigned status;
  };
  // For a size of 16, 9 bytes at 8 would end at 17 and are refused. Nothing at 16 is accepted, as
  // it ends exactly at the size, but nothing at 17 is not. In the last case one byte at 65'535
  // ends at 65'536, which still fits.
  const Case cases[] = {
      {16, 0, 16, 200}, {16, 0, 30, 400}, {16, 8, 9, 400}, {16, 16, 0, 200},
      {16, 17, 0, 400}, {0, 0, 1, 400},   {0, 0, 0, 200},  {65536, 65535, 1, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, " + std::to_string(c.body) + " at " +
                 std::to_string(c.offset));
    // A digest of the right length that belongs to no content used here. No case completes its
    // upload, so it is not compared with anything.
    const std::string id = start(std::string(64, 'a'), c.size);
    auto answer = put(id, c.offset, std::string(c.body, 'x'));
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 400) {
      EXPECT_EQ(answer.json()["error"], "超出文件范围");
    }
  }
}

TEST_P(UploadChecks, CompletionChecksTheWholeContentAgainstItsDigest) {
  const std::string content = bytes_of(70'000, 4);
  // Registered with the digest of other bytes.
  const std::string wrong = start(sha256_hex(bytes_of(70'000, 5)), content.size());
  ASSERT_EQ(put(wrong, 0, content).status, 200u);
  auto refused = complete(wrong);
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(refused.json()["error"], "sha256 校验失败：上传的内容与登记的摘要不一致");
  // A failed check leaves the file incomplete, and an incomplete file answers a download with 404.
  EXPECT_FALSE(cloud_->file(wrong)->complete);
  EXPECT_EQ(get(*cloud_, "/api/v1/files/" + wrong + "/download", token_).status, 404u);

  const std::string right = start(sha256_hex(content), content.size());
  // The back part goes first: bytes 40'000 to 69'999. Completing then fails because the front is
  // missing, but the upload stays open, so sending the front and completing again succeeds.
  ASSERT_EQ(put(right, 40'000, content.substr(40'000)).status, 200u);
  EXPECT_EQ(complete(right).json()["error"], "上传未完成");
  ASSERT_EQ(put(right, 0, content.substr(0, 40'000)).status, 200u);
  EXPECT_EQ(complete(right).status, 200u);
  EXPECT_EQ(get(*cloud_, "/api/v1/files/" + right + "/download", token_).body, content);
  // Complete content is not written again.
  auto late = put(right, 0, "x");
  EXPECT_EQ(late.status, 409u);
  EXPECT_EQ(cloud_->file(right)->content, content);
}

INSTANTIATE_TEST_SUITE_P(ContentIn, UploadChecks, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Files" : "Memory"; });

// ---- thumbnails

struct Unref {
  // Releases any GObject, so one deleter serves both the pixbufs and the loader below.
  void operator()(gpointer object) const { g_object_unref(object); }
};

// A picture of the given size in one of the formats gdk-pixbuf writes.
std::string picture(const char* type, int width, int height) {
  std::unique_ptr<GdkPixbuf, Unref> pixbuf(
      gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height));
  // The colour is red, green, blue, alpha; the picture has no alpha channel, so the last byte has
  // no effect.
  gdk_pixbuf_fill(pixbuf.get(), 0x3366ccff);
  gchar* buffer = nullptr;
  gsize size = 0;
  // An EXPECT because ASSERT cannot be used in a function that returns a value. The buffer is
  // allocated by gdk-pixbuf and belongs to the caller, so it is copied into the string and then
  // freed.
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, type, nullptr, nullptr))
      << type;
  std::string out(buffer, size);
  g_free(buffer);
  return out;
}

// A 1 x 1 GIF (gdk-pixbuf reads GIF but does not write it).
const std::string kGif = std::string(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff"
    ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
    35);

// Width and height of a PNG answer.
std::pair<int, int> png_size(const std::string& bytes) {
  // Bound to PNG, so an answer in another format is not decoded and gives {0, 0}, like a broken
  // one.
  std::unique_ptr<GdkPixbufLoader, Unref> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()), bytes.size(),
                          nullptr);
  // A loader has to be closed before its last reference goes, also when the write failed.
  gdk_pixbuf_loader_close(loader.get(), nullptr);
  // Borrowed from the loader, which must outlive its use here; it is not released separately.
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!pixbuf) return {0, 0};
  return {gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf)};
}

TEST(FakeCloudThumbnails, PicturesGetASmallPngAndEverythingElseNone) {
  FakeCloud cloud;
  auto& account = cloud.add_account("pics@example.com", "pw");
  const std::string token = cloud.issue_access_token(account.id);
  const std::string png = picture("png", 600, 300);
  struct Case {
    std::string name;
    std::string content;
    unsigned status;
    std::pair<int, int> size = {0, 0};
  };
  // Thumbnails fit into 256 x 256, keep their proportions and are not enlarged. 600 x 300 becomes
  // 256 x 128; 300 x 900 is scaled by 256/900, giving a width of 85.3, taken as 85; 40 x 20 stays
  // as it is. The 404 cases include a PNG cut off after 60 bytes and a BMP, which is a valid
  // picture but gets no thumbnail.
  const Case cases[] = {
      {"photo.png", png, 200, {256, 128}},
      {"photo.jpg", picture("jpeg", 300, 900), 200, {85, 256}},
      {"photo.webp", picture("webp", 640, 480), 200, {256, 192}},
      {"tiny.gif", kGif, 200, {1, 1}},
      {"small.png", picture("png", 40, 20), 200, {40, 20}},
      {"notes.txt", "just some words", 404},
      {"cut.png", png.substr(0, 60), 404},
      {"empty.jpg", "", 404},
      {"drawing.bmp", picture("bmp", 10, 10), 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Added directly, so contents that are no picture at all get in under a picture's name.
    const std::string id = cloud.add_file(account.id, c.name, c.content);
    auto answer = get(cloud, "/api/v1/files/" + id + "/thumb?token=" + token);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // A refusal carries no picture to measure.
    if (c.status != 200) continue;
    EXPECT_EQ(answer.content_type, "image/png");
    EXPECT_EQ(png_size(answer.body), c.size);
  }
}

TEST(FakeCloudThumbnails, TheTokenComesInTheQueryOrAsBearer) {
  FakeCloud cloud;
  auto& owner = cloud.add_account("owner@example.com", "pw");
  // The first reference is still used after this second account is added, so adding accounts must
  // not move the ones already there.
  auto& other = cloud.add_account("other@example.com", "pw");
  const std::string id = cloud.add_file(owner.id, "p.png", picture("png", 8, 8));
  const std::string token = cloud.issue_access_token(owner.id);
  EXPECT_EQ(get(cloud, "/api/v1/files/" + id + "/thumb?token=" + token).status, 200u);
  EXPECT_EQ(get(cloud, "/api/v1/files/" + id + "/thumb", token).status, 200u);
  // No token and an unknown token are both 401. A valid token of another account gets 404, the
  // same as for a file that does not exist.
  EXPECT_EQ(get(cloud, "/api/v1/files/" + id + "/thumb").status, 401u);
  EXPECT_EQ(get(cloud, "/api/v1/files/" + id + "/thumb?token=nope").status, 401u);
  EXPECT_EQ(get(cloud, "/api/v1/files/" + id + "/thumb?token=" + cloud.issue_access_token(other.id))
                .status,
            404u);
}

}  // namespace
}  // namespace parlaneo::fake_cloud
