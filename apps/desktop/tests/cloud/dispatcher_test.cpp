// The command table: every command name is taken, arguments are read in each
// command's order, and a bad argument ends the call before anything is sent.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "cloud_fixture.h"

namespace parlaneo::desktop {
namespace {

using nlohmann::json;
using testing::CloudTest;
using Answer = std::expected<std::string, std::string>;

using DispatcherTableTest = CloudTest;

std::string invalid(const std::string& key, const std::string& cmd, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + cmd + "`: " + reason;
}
// The reason repeats the command and key already in the prefix: for `name` of `folder_create` it
// ends in "command folder_create missing required key name".
std::string missing(const std::string& key, const std::string& cmd) {
  return invalid(key, cmd, "command " + cmd + " missing required key " + key);
}

// Checks dispatch and argument reading, not outcomes. The fixture starts without a session, so a
// command may well answer with an error; the two prefixes tested below are what counts as failure.
TEST_F(DispatcherTableTest, EveryCommandIsTakenWithValidArguments) {
  // Valid arguments for each of the 27 commands.
  const std::vector<std::pair<std::string, json>> commands = {
      {"get_session", json::object()},
      {"logout", json::object()},
      {"list_devices", json::object()},
      {"login", {{"serverUrl", ""}, {"email", ""}, {"password", ""}}},
      {"register", {{"serverUrl", ""}, {"email", ""}, {"password", ""}}},
      {"send_login_code", {{"serverUrl", ""}, {"email", ""}}},
      {"login_with_code", {{"email", ""}, {"code", ""}, {"remember", true}}},
      {"qr_login_start", {{"remember", true}}},
      {"qr_login_poll", {{"qrId", ""}, {"remember", false}}},
      {"install_update", json::object()},
      {"cloud_list", json::object()},
      {"folder_create", {{"parentId", nullptr}, {"name", "n"}}},
      {"folder_delete", {{"folderId", "f"}}},
      {"file_update", {{"fileId", "f"}, {"name", "n"}, {"folderId", nullptr}}},
      {"file_delete", {{"fileId", ""}}},
      {"file_restore", {{"fileId", "f"}}},
      {"file_purge", {{"fileId", "f"}}},
      {"trash_list", json::object()},
      {"usage", json::object()},
      {"thumb_url", {{"fileId", "f"}}},
      {"share_create", {{"fileId", "f"}, {"expiresHours", 48}}},
      {"share_revoke", {{"shareId", "s"}}},
      {"send_file", {{"path", "/tmp/x"}, {"sendToDevices", false}}},
      {"list_transfers", {{"direction", "sent"}}},
      {"redownload", {{"transferId", "t"}}},
      {"download_cloud_file", {{"fileId", "f"}}},
      {"send_cloud_file", {{"fileId", "f"}}},
  };
  ASSERT_EQ(commands.size(), 27u);
  // The rows share one fixture and run in table order, so state left by one command carries over
  // to the next.
  for (const auto& [cmd, args] : commands) {
    auto answer = call(cmd, args);
    // Taken and answered; whether it succeeded depends on the arguments.
    EXPECT_FALSE(!answer && answer.error().starts_with("not taken")) << cmd;
    EXPECT_FALSE(!answer && answer.error().starts_with("invalid args")) << cmd;
  }
}

// Arguments are read in a fixed order and the first bad one ends the call. With serverUrl "u",
// email 5 and no password, login complains about email alone.
TEST_F(DispatcherTableTest, ArgumentErrorsNameTheFirstBadArgument) {
  struct Case {
    std::string cmd;
    json args;
    std::string error;
    bool raw = false;
  };
  // A row needs arguments only up to the one that fails. folder_create with parentId 5 stops
  // there, although parentId may be null, and its absent name goes unmentioned. An array or a
  // plain string as payload counts as having no keys.
  const std::vector<Case> cases = {
      {"login", {{"email", "e"}, {"password", "p"}}, missing("serverUrl", "login")},
      {"login",
       {{"serverUrl", "u"}, {"email", 5}},
       invalid("email", "login", "invalid type: integer `5`, expected a string")},
      {"register", json::array(), missing("serverUrl", "register")},
      {"send_login_code", {{"serverUrl", "u"}}, missing("email", "send_login_code")},
      {"login_with_code",
       {{"email", "e"}, {"code", "c"}, {"remember", 1}},
       invalid("remember", "login_with_code", "invalid type: integer `1`, expected a boolean")},
      {"login_with_code",
       {{"email", "e"}, {"code", "c"}, {"remember", nullptr}},
       invalid("remember", "login_with_code", "invalid type: null, expected a boolean")},
      {"qr_login_start", json::object(), missing("remember", "qr_login_start")},
      {"qr_login_start", "x", missing("remember", "qr_login_start")},
      {"qr_login_poll", {{"remember", true}}, missing("qrId", "qr_login_poll")},
      {"qr_login_poll", json::object(),
       invalid("qrId", "qr_login_poll",
               "command qr_login_poll expected a value for key qrId but the IPC call used a bytes "
               "payload"),
       true},
      {"folder_create",
       {{"parentId", 5}},
       invalid("parentId", "folder_create", "invalid type: integer `5`, expected a string")},
      {"folder_create", {{"parentId", "p"}}, missing("name", "folder_create")},
      {"file_delete",
       {{"fileId", nullptr}},
       invalid("fileId", "file_delete", "invalid type: null, expected a string")},
      {"file_update",
       {{"fileId", "f"}, {"name", false}},
       invalid("name", "file_update", "invalid type: boolean `false`, expected a string")},
      {"share_create",
       {{"fileId", "f"}, {"expiresHours", 1.5}},
       invalid("expiresHours", "share_create", "invalid type: floating point `1.5`, expected i64")},
      {"share_create",
       {{"fileId", "f"}, {"expiresHours", 2.0}},
       invalid("expiresHours", "share_create", "invalid type: floating point `2.0`, expected i64")},
      {"share_create",
       {{"fileId", "f"}, {"expiresHours", "48"}},
       invalid("expiresHours", "share_create", "invalid type: string \"48\", expected i64")},
      {"share_create",
       {{"fileId", "f"}, {"expiresHours", 9223372036854775808ULL}},
       invalid("expiresHours", "share_create",
               "invalid value: integer `9223372036854775808`, expected i64")},
      {"send_file", {{"path", "p"}, {"folderId", nullptr}}, missing("sendToDevices", "send_file")},
      {"list_transfers", json::object(), missing("direction", "list_transfers")},
      {"send_cloud_file", json::object(), {}, true},
  };
  for (auto c : cases) {
    // An empty error in a raw row means the text is built here from fileId and the row's command,
    // which is why the loop copies each case. A new row relying on this must be for a command that
    // reads fileId first.
    if (c.raw && c.error.empty()) {
      c.error = invalid("fileId", c.cmd,
                        "command " + c.cmd +
                            " expected a value for key fileId but the IPC call "
                            "used a bytes payload");
    }
    auto answer = call(c.cmd, c.args, c.raw);
    ASSERT_FALSE(answer) << c.cmd << " " << c.args.dump();
    EXPECT_EQ(answer.error(), c.error) << c.cmd << " " << c.args.dump();
  }
  // No argument failure reached the server.
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_TRUE(host_->events().empty());
  // The login and send_login_code rows with serverUrl "u" got past that key before failing, so
  // this shows that the address is not stored until the remaining arguments have been read.
  EXPECT_EQ(st_->server_url_snapshot(), cloud_.base_url());
}

// A bytes payload makes an argument read fail, even an optional one, so an answer without that
// prefix means no argument was read. list_devices may still fail here for want of a session.
TEST_F(DispatcherTableTest, CommandsWithoutArgumentsIgnoreTheirPayload) {
  for (const char* cmd : {"get_session", "list_devices", "logout"}) {
    auto answer = call(cmd, json::object(), /*raw_bytes=*/true);
    EXPECT_FALSE(!answer && answer.error().starts_with("invalid args")) << cmd;
  }
}

TEST_F(DispatcherTableTest, DeviceListThroughTheCommand) {
  // Signed out, the command is taken but answers with the login error; after the session is set,
  // the same call gives an empty list.
  EXPECT_EQ(call("list_devices", json::object()), Answer(std::unexpected("未登录")));
  block_on(st_->set_session(session_of(*account_)));
  EXPECT_EQ(call("list_devices", json::object()), Answer("[]"));

  // The id goes in with capital letters and must come out in lower case, and the absent last-seen
  // time must appear as null.
  cloud_.add_device(account_->id, {"0191D1E2-AAAA-4BBB-8CCC-0123456789AB", "手机", "android",
                                   std::nullopt, true, std::nullopt, "2026-01-01T00:00:00Z"});
  // Two calls at once are both answered.
  auto a = std::async(std::launch::async, [&] { return call("list_devices", json::object()); });
  // Runs on the test thread while the other call has its own. launch::async rules out a deferred
  // start, which would run that call inside a.get(), after this one had finished.
  auto b = call("list_devices", json::object());
  // Compared as text, so key order matters: id comes first and created_at last, not
  // alphabetically.
  const std::string expected =
      R"([{"id":"0191d1e2-aaaa-4bbb-8ccc-0123456789ab","name":"手机","platform":"android",)"
      R"("online":true,"is_current":false,"last_seen_at":null,"created_at":"2026-01-01T00:00:00Z"}])";
  EXPECT_EQ(a.get(), Answer(expected));
  EXPECT_EQ(b, Answer(expected));
}

// Needs no fixture because the state passed in is null. The handler still takes the name and
// reports the absent state through the callback, as an invalid argument called `st`.
TEST(DispatcherStateTest, CommandsOtherThanRegisterNeedTheSharedState) {
  auto answer = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
  auto future = answer->get_future();
  // Must hold before the wait: if the name were not taken, the promise would never be set and
  // get() would block forever.
  ASSERT_TRUE(invoke_handler(nullptr, nullptr, Invocation{"list_devices", json::object()},
                             [answer](auto r) { answer->set_value(std::move(r)); }));
  auto result = future.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("invalid args `st` for command `list_devices`"));
}

}  // namespace
}  // namespace parlaneo::desktop
