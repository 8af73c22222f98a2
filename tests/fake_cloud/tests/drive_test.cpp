// The fake cloud's drive refuses what a real one refuses, and every refusal a
// page can show is written in Chinese, as the program writes its own texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "clients.h"
#include "crypto.h"

namespace parlaneo::fake_cloud {
namespace {

using namespace testing;
using detail::sha256_hex;

// Each test drives a fresh in-process fake cloud over real HTTP, as one account signed in on one
// device, and checks the status and body of its answers. The helpers come in two kinds: those that
// set up state expect 200 and hand back an id, while those that may be refused hand back the raw
// answer for the test to judge. Most checks run through a table of steps or cases in a loop, and
// where steps share state, their order is part of the test. A name conflict must give the same 409
// body whether it comes from a rename, an upload or a restore, so one refusal serves as the
// reference for the others.
const std::string kDevice = "0c000000-0000-4000-8000-00000000000c";

// Whether the text holds a CJK ideograph (U+4E00 to U+9FFF, 3 bytes from 0xE4 to 0xE9).
bool has_chinese(std::string_view text) {
  // Adding to the index rather than subtracting from the size keeps texts shorter than three bytes
  // from wrapping the unsigned arithmetic; they simply give false.
  for (std::size_t at = 0; at + 2 < text.size(); ++at) {
    // Plain char may be signed, and a byte such as 0xE4 would then be negative and never reach the
    // lower bound. For example, U+4E2D is E4 B8 AD and matches, while the full-width comma U+FF0C
    // is EF BC 8C and does not, so punctuation alone is not enough.
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead >= 0xE4 && lead <= 0xE9 && (static_cast<unsigned char>(text[at + 1]) & 0xC0) == 0x80 &&
        (static_cast<unsigned char>(text[at + 2]) & 0xC0) == 0x80)
      return true;
  }
  return false;
}

// Changes a file's folder, name or both in one request, and returns the answer unchecked so that a
// test can expect a refusal. A null "name" leaves the name as it is; callers here pass a null
// "folder_id" only for files that are at the top.
Answer patch(const FakeCloud& cloud, const std::string& file_id, const Json& body,
             const std::string& bearer) {
  return request(cloud, {http::verb::patch, "/api/v1/files/" + file_id, body.dump(), bearer});
}

// GoogleTest builds a new fixture for each test, so no file, folder or held name carries over from
// one test to the next.
class DriveTest : public ::testing::Test {
 protected:
  // The account has to exist before the sign-in. If the sign-in failed, the token would be empty
  // and request() would send no Authorization header, so later calls would fail too.
  void SetUp() override {
    cloud_.add_account("dan@example.com", "pw");
    token_ = sign_in(cloud_, "dan@example.com", "pw", kDevice, "laptop").access;
  }

  // Makes a folder that the test needs, at the top when the parent is null. A function that
  // returns a value cannot use ASSERT, so a failure is recorded and the test goes on; an answer
  // without an id gives an empty string.
  std::string folder(const std::string& name, const Json& parent = nullptr) {
    auto answer =
        post(cloud_, "/api/v1/cloud/folders", {{"name", name}, {"parent_id", parent}}, token_);
    EXPECT_EQ(answer.status, 200u) << answer.body;
    return answer.json().value("id", "");
  }

  // The registration of an upload of `content`.
  Answer begin_upload(const std::string& name, const std::string& content,
                      const Json& folder = nullptr) {
    // The digest and size are computed from the content itself, so a refusal at this point can
    // only concern the name or the folder. The status is left to the caller.
    return post(cloud_, "/api/v1/files/init",
                {{"folder_id", folder},
                 {"original_name", name},
                 {"sha256", sha256_hex(content)},
                 {"size_bytes", content.size()}},
                token_);
  }

  // Sends the registered upload's content in one range; the answer to its end.
  Answer finish_upload(const std::string& id, const std::string& content) {
    // The bytes themselves must be accepted even when the name is already taken: a conflict at
    // this stage may show only in the answer to "complete", which is why that answer alone is
    // returned unchecked.
    auto put = request(cloud_, {http::verb::put, "/api/v1/files/" + id + "/data?offset=0",
                                content, token_, true});
    EXPECT_EQ(put.status, 200u) << put.body;
    return post(cloud_, "/api/v1/files/" + id + "/complete", Json::object(), token_);
  }

  // Puts a complete file in place by registration, data and completion, and expects each to
  // succeed, so it is only for names that are free or held by the same content.
  std::string file(const std::string& name, const std::string& content,
                   const Json& folder = nullptr) {
    auto init = begin_upload(name, content, folder);
    EXPECT_EQ(init.status, 200u) << init.body;
    const std::string id = init.json().value("file_id", "");
    // A "quick" answer means the server already has the content and the file is complete, so
    // sending data is skipped. A missing field counts as not quick.
    if (!init.json().value("quick", false)) {
      auto done = finish_upload(id, content);
      EXPECT_EQ(done.status, 200u) << done.body;
    }
    return id;
  }

  FakeCloud cloud_;
  std::string token_;
};

// Two files of one folder, or two folders of one parent, never share a name:
// a rename, a move or a new folder that would make them is refused with 409.
// The steps run in order, each on what the ones before left.
TEST_F(DriveTest, NamesAreUniqueWithinAFolder) {
  // The starting state is a.txt and b.txt at the top, another a.txt in A, and nothing in B. The
  // same name in two folders is allowed from the outset.
  const std::string a = folder("A");
  const std::string b = folder("B");
  const std::string top_a = file("a.txt", "first");
  const std::string top_b = file("b.txt", "second");
  const std::string in_a = file("a.txt", "third", a);

  // The requests are wrapped in functions so that none is sent while the table is being built;
  // each goes out only when the loop reaches it and meets the state left by the steps above it.
  struct Step {
    const char* what;
    std::function<Answer()> send;
    unsigned status;
  } steps[] = {
      {"rename to a name the folder holds",
       [&] {
         return patch(cloud_, top_b, {{"folder_id", nullptr}, {"name", "a.txt"}}, token_);
       },
       409},
      {"rename to its own name",
       [&] {
         // The file itself holds this name, so the conflict check must leave out the file being
         // changed.
         return patch(cloud_, top_b, {{"folder_id", nullptr}, {"name", "b.txt"}}, token_);
       },
       200},
      {"move into a folder that holds its name",
       [&] {
         // The name stays a.txt, which in_a already holds in A.
         return patch(cloud_, top_a, {{"folder_id", a}, {"name", nullptr}}, token_);
       },
       409},
      {"move and rename there to a name the folder holds",
       [&] {
         // A holds a.txt but not b.txt, so the check has to pair the new name with the new folder;
         // testing the old name there would let this through.
         return patch(cloud_, top_b, {{"folder_id", a}, {"name", "a.txt"}}, token_);
       },
       409},
      {"move into another folder, which does not hold it",
       [&] {
         // B is still empty, so this succeeds and takes a.txt away from the top, which the next
         // step depends on.
         return patch(cloud_, top_a, {{"folder_id", b}, {"name", nullptr}}, token_);
       },
       200},
      {"the name is free again where it left",
       [&] {
         // This is the very request that the first step saw refused; it passes now because top_a
         // has moved to B.
         return patch(cloud_, top_b, {{"folder_id", nullptr}, {"name", "a.txt"}}, token_);
       },
       200},
      {"a file in the trash holds no name",
       [&] {
         // in_a is the only holder of a.txt in A, so deleting it frees the name for top_b, which
         // has been called a.txt since the step before.
         EXPECT_EQ(
             request(cloud_, {http::verb::delete_, "/api/v1/files/" + in_a, std::nullopt, token_})
                 .status,
             200u);
         return patch(cloud_, top_b, {{"folder_id", a}, {"name", nullptr}}, token_);
       },
       200},
      {"a second folder of one name at the top",
       [&] {
         return post(cloud_, "/api/v1/cloud/folders", {{"name", "A"}, {"parent_id", nullptr}},
                     token_);
       },
       409},
      {"a second folder of one name in a folder",
       [&] {
         // The first C is made inside the step and must succeed; only the second, identical
         // request is the one under test.
         EXPECT_EQ(post(cloud_, "/api/v1/cloud/folders", {{"name", "C"}, {"parent_id", a}}, token_)
                       .status,
                   200u);
         return post(cloud_, "/api/v1/cloud/folders", {{"name", "C"}, {"parent_id", a}}, token_);
       },
       409},
      {"the same folder name under another parent",
       [&] {
         // A folder named A exists at the top, but the rule looks only at siblings, and B has no
         // folder of that name.
         return post(cloud_, "/api/v1/cloud/folders", {{"name", "A"}, {"parent_id", b}}, token_);
       },
       200},
  };
  for (auto& step : steps) {
    SCOPED_TRACE(step.what);
    // A wrong status does not stop the loop, so one failed step can make later ones fail too; the
    // first failure reported is the one to look at.
    const Answer answer = step.send();
    EXPECT_EQ(answer.status, step.status) << answer.body;
    if (step.status == 409) {
      // at() throws when the field is missing, which also fails the test.
      const Json error = answer.json().at("error");
      ASSERT_TRUE(error.is_string());
      EXPECT_TRUE(has_chinese(error.get<std::string>())) << error;
    }
  }

  // What the refusals left: folders A and B at the top, C in A and A in B;
  // one a.txt in each of A and B.
  auto names = [&](const std::string& folder_id, const char* kind) {
    auto listing = get(cloud_, "/api/v1/cloud?folder_id=" + folder_id, token_).json();
    std::vector<std::string> out;
    for (const auto& item : listing[kind]) out.push_back(item["name"]);
    std::ranges::sort(out);
    return out;
  };
  using Names = std::vector<std::string>;
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(names("", "folders"), (Names{"A", "B"}));
  // The top has no files left: top_a went to B, top_b went to A as a.txt, and in_a is in the
  // trash.
  EXPECT_EQ(names("", "files"), Names{});
  EXPECT_EQ(names(a, "folders"), Names{"C"});
  EXPECT_EQ(names(a, "files"), Names{"a.txt"});
  EXPECT_EQ(names(b, "folders"), Names{"A"});
  EXPECT_EQ(names(b, "files"), Names{"a.txt"});
}

// An upload of other content under a name its folder holds is refused as a
// rename onto that name is; the same content again under the name is an
// instant upload, and a name is held only once a file under it is complete.
TEST_F(DriveTest, AnUploadUnderAHeldNameIsRefusedUnlessItsContentIsTheSame) {
  const std::string docs = folder("Docs");
  file("a.txt", "first");
  const std::string b = file("b.txt", "second");
  // A refused rename supplies the exact body that the upload refusals below must match. It also
  // leaves b.txt under its own name, which the final listing confirms.
  const Answer refusal = patch(cloud_, b, {{"folder_id", nullptr}, {"name", "a.txt"}}, token_);
  ASSERT_EQ(refusal.status, 409u) << refusal.body;

  // "FIRST" has the same five bytes in length as "first", so only the digest tells them apart. The
  // cases run in order and leave their files behind: "other" is already stored in Docs by the time
  // c.txt is uploaded with it.
  struct Case {
    const char* what;
    const char* name;
    std::string content;
    Json folder;
    bool refused;
  } cases[] = {
      {"other content under a held name", "a.txt", "other", nullptr, true},
      {"other content of the same size", "a.txt", "FIRST", nullptr, true},
      {"the same content under the name", "a.txt", "first", nullptr, false},
      {"under the name in another folder", "a.txt", "other", docs, false},
      {"under a free name", "c.txt", "other", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer init = begin_upload(c.name, c.content, c.folder);
    // The refusal comes at registration, before any data is sent, and its body has no file id to
    // go on with.
    if (c.refused) {
      EXPECT_EQ(init.status, refusal.status);
      EXPECT_EQ(init.body, refusal.body);
      continue;
    }
    ASSERT_EQ(init.status, 200u) << init.body;
    // Either path is accepted here, since content stored earlier under another name may also make
    // an upload instant.
    if (!init.json()["quick"].get<bool>()) {
      EXPECT_EQ(finish_upload(init.json()["file_id"], c.content).status, 200u);
    }
  }

  // Uploads of one name begun before any of them ended, as a resumed upload
  // and another one beside it: the first to end takes the name, the same
  // content ends after it, other content is refused at its end.
  std::vector<std::string> ids;
  // All three registrations must succeed although their contents differ, because no d.txt is
  // complete yet and an unfinished upload does not hold its name.
  for (const char* content : {"one", "one", "two"}) {
    const Answer init = begin_upload("d.txt", content);
    ASSERT_EQ(init.status, 200u) << init.body;
    ids.push_back(init.json()["file_id"]);
  }
  EXPECT_EQ(finish_upload(ids[0], "one").status, 200u);
  EXPECT_EQ(finish_upload(ids[1], "one").status, 200u);
  // By now d.txt is complete with "one", so the data of "two" is taken but its completion is
  // refused with the same body as the rename.
  const Answer late = finish_upload(ids[2], "two");
  EXPECT_EQ(late.status, refusal.status);
  EXPECT_EQ(late.body, refusal.body);

  // Each name at the top holds one content only.
  std::map<std::string, std::set<std::string>> contents;
  // Without a folder id the listing covers the top only, so the a.txt in Docs, whose content is
  // "other", does not add a second digest to that name. Collecting digests in a set lets one name
  // appear several times as long as the content is the same.
  const Json listing = get(cloud_, "/api/v1/cloud", token_).json();
  for (const auto& f : listing["files"])
    contents[f["name"]].insert(f["sha256"].get<std::string>());
  const std::map<std::string, std::set<std::string>> expected = {
      {"a.txt", {sha256_hex("first")}},
      {"b.txt", {sha256_hex("second")}},
      {"c.txt", {sha256_hex("other")}},
      {"d.txt", {sha256_hex("one")}}};
  EXPECT_EQ(contents, expected);
}

// A file goes back from the trash to its folder, or to the top when the
// folder is gone, only when no file there has its name; a refused restore
// leaves it in the trash. The steps run in order, each on what the ones
// before left.
TEST_F(DriveTest, ARestoreOntoAHeldNameIsRefused) {
  const std::string docs = folder("Docs");
  // Moves a file to the trash and insists on success, since every later step relies on the name
  // having been freed.
  auto remove = [&](const std::string& id) {
    const auto answer =
        request(cloud_, {http::verb::delete_, "/api/v1/files/" + id, std::nullopt, token_});
    EXPECT_EQ(answer.status, 200u) << answer.body;
  };
  // Returns the answer unchecked, because most of the restores below are meant to be refused.
  auto restore = [&](const std::string& id) {
    return post(cloud_, "/api/v1/files/" + id + "/restore", Json::object(), token_);
  };
  // The order matters: each file goes to the trash before its namesake is uploaded, or the upload
  // would meet a held name. Afterwards old_a, in_docs and same are in the trash, while a.txt,
  // b.txt and c.txt at the top are held by other files.
  const std::string old_a = file("a.txt", "old");
  remove(old_a);
  const std::string new_a = file("a.txt", "new");
  const std::string in_docs = file("b.txt", "kept", docs);
  remove(in_docs);
  file("b.txt", "other");
  const std::string same = file("c.txt", "same");
  remove(same);
  const std::string held_c = file("c.txt", "same");
  // A rename onto a held name, refused as a restore onto one is.
  const Answer refusal = patch(cloud_, held_c, {{"folder_id", nullptr}, {"name", "a.txt"}}, token_);
  // The reference body must be a genuine conflict, or the comparisons with it below would mean
  // nothing. The refused rename leaves held_c as c.txt, still blocking the restore of its twin.
  ASSERT_EQ(refusal.status, 409u) << refusal.body;

  // "before" changes the cloud just ahead of the restore. Unlike an upload, a restore is refused
  // even when the holder of the name has the same content.
  struct Step {
    const char* what;
    std::function<void()> before;
    std::string restored;
    unsigned status;
  } steps[] = {
      {"onto a name its folder holds", [] {}, old_a, 409},
      {"onto a name held by the same content", [] {}, same, 409},
      {"once the name is free",
       [&] {
         // Renaming the holder to a2.txt frees a.txt, so the file refused in the first step can
         // now be restored; the earlier refusal did not use it up.
         EXPECT_EQ(patch(cloud_, new_a, {{"folder_id", nullptr}, {"name", "a2.txt"}}, token_).status,
                   200u);
       },
       old_a, 200},
      {"to the top, its folder gone, where the name is held",
       [&] {
         // Docs had no other b.txt, so the file could have gone back there. With Docs deleted its
         // destination is the top, where b.txt is held by the file with "other".
         EXPECT_EQ(request(cloud_, {http::verb::delete_, "/api/v1/cloud/folders/" + docs,
                                    std::nullopt, token_})
                       .status,
                   200u);
       },
       in_docs, 409},
  };
  for (auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.before();
    const Answer answer = restore(step.restored);
    EXPECT_EQ(answer.status, step.status) << answer.body;
    // The file must leave the trash exactly when the restore succeeds, which shows that a refusal
    // changes nothing.
    EXPECT_EQ(cloud_.in_trash(step.restored), step.status != 200);
    if (step.status == 409) {
      EXPECT_EQ(answer.body, refusal.body);
    }
  }

  // Each name at the top is held once: a.txt by the restored file.
  std::map<std::string, std::vector<std::string>> ids;
  const Json listing = get(cloud_, "/api/v1/cloud", token_).json();
  for (const auto& f : listing["files"]) ids[f["name"]].push_back(f["id"]);
  // Comparing the id, not just the count, proves that a.txt is the restored file and not the one
  // renamed away.
  EXPECT_EQ(ids["a.txt"], std::vector<std::string>{old_a});
  // Indexing a name that is not listed creates an empty vector, so a missing file fails as size 0
  // rather than throwing.
  EXPECT_EQ(ids["b.txt"].size(), 1u);
  EXPECT_EQ(ids["c.txt"].size(), 1u);
}

// Every refusal that reaches a page through the program (as the server's
// "error" text) is Chinese; the kind of refusal is its status.
TEST_F(DriveTest, RefusalsAreWrittenInChinese) {
  // A real file of this account, so that cases using its id are refused for their faulty field and
  // not for an unknown file.
  const std::string stored = file("kept.bin", "kept");
  const Json device = {
      {"id", kDevice}, {"name", "laptop"}, {"platform", "linux"}, {"pub_key", nullptr}};
  // Takes the body by value and completes it with a valid device and "remember_me", leaving the
  // wrong password or code as the only reason to refuse.
  auto with_device = [&](Json body) {
    body["device"] = device;
    body["remember_me"] = false;
    return body;
  };
  // Each of these copies spoils one field of the valid device. A null "pub_key" is accepted, as
  // the sign-in in SetUp shows, but leaving the field out is not.
  Json bad_device = device;
  bad_device["id"] = "NOT-A-UUID";
  Json keyless = device;
  keyless.erase("pub_key");
  Json short_key = device;
  short_key["pub_key"] = "abcd";
  // 64 hexadecimal digits have the form of a SHA-256 digest, so the upload cases fail on another
  // field. The parentheses matter: braces would make a string of two characters.
  const std::string sha(64, 'a');
  // A code is requested first so that the wrong-code case is tried against an address that has
  // been sent one.
  ASSERT_EQ(post(cloud_, "/api/v1/auth/email-code", {{"email", "dan@example.com"}}).status, 200u);

  struct Case {
    const char* what;
    Call call;
    unsigned status;
  };
  // Only builds the call; nothing is sent until the loop. Cases whose body must not be a JSON
  // object, or that use another method, spell out the call themselves.
  auto posted = [](std::string target, const Json& body, std::string bearer = {}) {
    return Call{http::verb::post, std::move(target), body.dump(), std::move(bearer)};
  };
  // Every call here is meant to be refused, so the cases do not build on each other and can be
  // reordered or extended. A new case should break one rule only, or another check may answer
  // first. The code sign-in demands "remember_me", whereas the password login works without it.
  // The range in the last case lies within the four bytes of the file, so it is not refused for
  // being out of bounds.
  const std::vector<Case> cases = {
      {"register: not an object", posted("/api/v1/auth/register", Json::array()), 400},
      {"register: no @", posted("/api/v1/auth/register", {{"email", "x"}, {"password", "p"}}), 400},
      {"register: no password", posted("/api/v1/auth/register", {{"email", "e@x.org"}}), 400},
      {"register: taken",
       posted("/api/v1/auth/register", {{"email", "dan@example.com"}, {"password", "p"}}), 409},
      {"login: wrong password",
       posted("/api/v1/auth/login",
              with_device({{"email", "dan@example.com"}, {"password", "no"}})),
       401},
      {"login: no password", posted("/api/v1/auth/login", {{"email", "dan@example.com"}}), 400},
      {"login: no device",
       posted("/api/v1/auth/login", {{"email", "dan@example.com"}, {"password", "pw"}}), 400},
      {"login: device id",
       posted("/api/v1/auth/login",
              {{"email", "dan@example.com"}, {"password", "pw"}, {"device", bad_device}}),
       400},
      {"login: no key",
       posted("/api/v1/auth/login",
              {{"email", "dan@example.com"}, {"password", "pw"}, {"device", keyless}}),
       400},
      {"login: short key",
       posted("/api/v1/auth/login",
              {{"email", "dan@example.com"}, {"password", "pw"}, {"device", short_key}}),
       400},
      {"e-mail code: no @", posted("/api/v1/auth/email-code", {{"email", "dan"}}), 400},
      {"code sign-in: wrong code",
       posted("/api/v1/auth/login-code",
              with_device({{"email", "dan@example.com"}, {"code", "000000x"}})),
       401},
      {"code sign-in: no code", posted("/api/v1/auth/login-code", {{"email", "dan@example.com"}}),
       400},
      {"code sign-in: remember_me",
       posted("/api/v1/auth/login-code",
              {{"email", "dan@example.com"}, {"code", "1"}, {"device", device}}),
       400},
      {"QR wait: no id", {http::verb::get, "/api/v1/auth/qr/wait"}, 400},
      {"QR wait: unknown id", {http::verb::get, "/api/v1/auth/qr/wait?qr_id=nothing"}, 404},
      {"refresh: no token", posted("/api/v1/auth/refresh", Json::object()), 400},
      {"refresh: unknown token", posted("/api/v1/auth/refresh", {{"refresh_token", "x"}}), 401},
      {"no access token", {http::verb::get, "/api/v1/cloud"}, 401},
      {"unknown path", {http::verb::get, "/api/v1/nothing", std::nullopt, token_}, 404},
      {"unknown method", {http::verb::put, "/api/v1/cloud", std::nullopt, token_}, 405},
      {"folder: not an object", {http::verb::post, "/api/v1/cloud/folders", "x", token_}, 400},
      {"folder: parent", posted("/api/v1/cloud/folders", {{"name", "n"}, {"parent_id", 1}}, token_),
       400},
      {"folder: a name with a slash",
       posted("/api/v1/cloud/folders", {{"name", "a/b"}, {"parent_id", nullptr}}, token_), 400},
      {"file: not an object", {http::verb::patch, "/api/v1/files/" + stored, "[]", token_}, 400},
      {"file: a name with a slash",
       {http::verb::patch, "/api/v1/files/" + stored, R"({"name":"a/b","folder_id":null})",
        token_},
       400},
      {"file: folder",
       {http::verb::patch, "/api/v1/files/" + stored, R"({"folder_id":1})", token_},
       400},
      {"share: not an object", {http::verb::post, "/api/v1/shares", "1", token_}, 400},
      {"share: no file", posted("/api/v1/shares", Json::object(), token_), 400},
      {"share: hours",
       posted("/api/v1/shares", {{"file_id", stored}, {"expires_hours", "1"}}, token_), 400},
      {"history: direction",
       {http::verb::get, "/api/v1/transfers?direction=both", std::nullopt, token_},
       400},
      {"upload: not an object", {http::verb::post, "/api/v1/files/init", "x", token_}, 400},
      {"upload: no name",
       posted("/api/v1/files/init", {{"folder_id", nullptr}, {"sha256", sha}, {"size_bytes", 1}},
              token_),
       400},
      {"upload: digest",
       posted("/api/v1/files/init",
              {{"folder_id", nullptr}, {"original_name", "n"}, {"sha256", "AB"}, {"size_bytes", 1}},
              token_),
       400},
      {"upload: size",
       posted("/api/v1/files/init",
              {{"folder_id", nullptr}, {"original_name", "n"}, {"sha256", sha}, {"size_bytes", -1}},
              token_),
       400},
      {"upload: folder",
       posted("/api/v1/files/init",
              {{"folder_id", 3}, {"original_name", "n"}, {"sha256", sha}, {"size_bytes", 1}},
              token_),
       400},
      {"upload: no offset",
       {http::verb::put, "/api/v1/files/" + stored + "/data", "x", token_, true},
       400},
      {"transfer: not an object", {http::verb::post, "/api/v1/transfers", "x", token_}, 400},
      {"transfer: no file", posted("/api/v1/transfers", {{"path_kind", "relay"}}, token_), 400},
      {"transfer: path kind",
       posted("/api/v1/transfers", {{"file_id", stored}, {"path_kind", "pigeon"}}, token_), 400},
      {"download: range",
       {http::verb::get, "/api/v1/files/" + stored + "/download", std::nullopt, token_, false,
        "bytes=0-3"},
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer answer = request(cloud_, c.call);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // With exceptions turned off, a body that is not JSON gives a discarded value, which is not an
    // object, so the assertion below fails and prints the body instead of the parser throwing.
    const Json body = Json::parse(answer.body, nullptr, false);
    // A body without a text under "error" ends the whole test here, as the check after it needs
    // that text.
    ASSERT_TRUE(body.is_object() && body.contains("error") && body["error"].is_string())
        << answer.body;
    EXPECT_TRUE(has_chinese(body["error"].get<std::string>())) << answer.body;
  }
}

}  // namespace
}  // namespace parlaneo::fake_cloud
