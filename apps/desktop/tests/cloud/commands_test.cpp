/*
 * Checks command dispatch from the outside and argument reading on its own. The dispatcher tests
 * build a fresh state, send an invocation through invoke_handler and, if the name is taken, block
 * until the callback delivers the answer; successful answers are compared as exact JSON text. The
 * argument test skips the dispatcher and runs four ArgReader methods over each hand-made payload,
 * comparing whole error texts.
 */
#include <gtest/gtest.h>

#include <future>

#include "cloud/commands.h"
#include "test_support.h"

namespace parlaneo::desktop {
namespace {

using nlohmann::json;

AppStatePtr make_state() {
  ClientConfig config{"http://127.0.0.1:8080", Uuid::random_v4(), "desk"};
  return std::make_shared<AppState>(nullptr, nullptr, config);
}

// Invokes a command and waits for its one answer.
std::optional<std::expected<std::string, std::string>> call(const AppStatePtr& st,
                                                            Invocation inv) {
  // The callback holds a share of the promise, so the promise stays valid even if the answer comes
  // from another thread. A second answer would throw, since a promise can be set once.
  auto answer = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
  auto future = answer->get_future();
  if (!invoke_handler(st, nullptr, std::move(inv),
                      [answer](auto result) { answer->set_value(std::move(result)); })) {
    // Leave without waiting: with no answer coming for a name that was not taken, get() would
    // block forever.
    return std::nullopt;
  }
  return future.get();
}

TEST(DispatcherTest, UnknownNamesAreNotTaken) {
  auto st = make_state();
  // Wrong case, a trailing space, a missing last letter and an empty name: matching is exact, with
  // no trimming or prefix search.
  for (const char* name : {"Get_session", "get_session ", "get_sessio", ""}) {
    EXPECT_FALSE(call(st, {name, json::object()})) << name;
  }
}

TEST(DispatcherTest, GetSessionReportsSignedOutAndSignedIn) {
  auto st = make_state();
  auto answer = call(st, {"get_session", json::object()});
  // Both layers must hold before the double dereference: the command was taken, and its answer is
  // a value, not an error.
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer,
            R"({"device_name":"desk","logged_in":false,"server_url":"http://127.0.0.1:8080","user":null})");

  Session s;
  s.user.id = *Uuid::parse("0191d1e2-aaaa-4bbb-8ccc-0123456789ab");
  s.user.email = "me@example.com";
  s.user.created_at = "2026-01-01";
  block_on(st->set_session(s));
  answer = call(st, {"get_session", "raw payload is never read"});
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer,
            R"({"device_name":"desk","logged_in":true,"server_url":"http://127.0.0.1:8080",)"
            R"("user":{"created_at":"2026-01-01","display_name":null,"email":"me@example.com",)"
            R"("id":"0191d1e2-aaaa-4bbb-8ccc-0123456789ab","verified":false}})");
}

TEST(ArgReaderTest, KindsAndTheirErrorTexts) {
  const std::string prefix = "invalid args `k` for command `c`: ";
  struct Case {
    json args;
    bool raw;
    std::string string_err, bool_err, opt_string_err, opt_int_err;  // empty: accepted
  };
  const std::string missing = prefix + "command c missing required key k";
  const std::string bytes =
      prefix + "command c expected a value for key k but the IPC call used a bytes payload";
  // The optional readers accept an absent key and a null alike, while the required ones word the
  // two differently. 2.0 is refused as i64 although it is whole. 9223372036854775808 is 2^63, one
  // above the i64 maximum, so the integer reader reports a bad value where the others report a bad
  // type. In the last row the raw flag makes even the optional readers fail on an empty object.
  const std::vector<Case> cases = {
      {json::object(), false, missing, missing, "", ""},
      {json::array(), false, missing, missing, "", ""},
      {{{"k", nullptr}}, false, prefix + "invalid type: null, expected a string",
       prefix + "invalid type: null, expected a boolean", "", ""},
      {{{"k", ""}}, false, "", prefix + "invalid type: string \"\", expected a boolean", "",
       prefix + "invalid type: string \"\", expected i64"},
      {{{"k", true}}, false, prefix + "invalid type: boolean `true`, expected a string", "",
       prefix + "invalid type: boolean `true`, expected a string",
       prefix + "invalid type: boolean `true`, expected i64"},
      {{{"k", 48}}, false, prefix + "invalid type: integer `48`, expected a string",
       prefix + "invalid type: integer `48`, expected a boolean",
       prefix + "invalid type: integer `48`, expected a string", ""},
      {{{"k", 2.0}}, false, prefix + "invalid type: floating point `2.0`, expected a string",
       prefix + "invalid type: floating point `2.0`, expected a boolean",
       prefix + "invalid type: floating point `2.0`, expected a string",
       prefix + "invalid type: floating point `2.0`, expected i64"},
      {{{"k", 9223372036854775808ULL}}, false,
       prefix + "invalid type: integer `9223372036854775808`, expected a string",
       prefix + "invalid type: integer `9223372036854775808`, expected a boolean",
       prefix + "invalid type: integer `9223372036854775808`, expected a string",
       prefix + "invalid value: integer `9223372036854775808`, expected i64"},
      {json::object(), true, bytes, bytes, bytes, bytes},
  };
  for (const auto& c : cases) {
    Invocation inv{"c", c.args, c.raw};
    ArgReader r(inv);
    // Generic because the readers return different result types. A failed ASSERT leaves just the
    // lambda, so the remaining readers are still checked.
    auto check = [&](auto result, const std::string& expected) {
      if (expected.empty()) {
        EXPECT_TRUE(result) << c.args.dump() << ": " << (result ? "" : result.error());
      } else {
        ASSERT_FALSE(result) << c.args.dump();
        EXPECT_EQ(result.error(), expected);
      }
    };
    check(r.string("k"), c.string_err);
    check(r.boolean("k"), c.bool_err);
    check(r.optional_string("k"), c.opt_string_err);
    check(r.optional_int("k"), c.opt_int_err);
  }
}

}  // namespace
}  // namespace parlaneo::desktop
