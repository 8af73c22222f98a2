#include <gtest/gtest.h>

#include <functional>

#include "core/events.h"
#include "test_support.h"

namespace parlaneo::desktop {
namespace {

using testing::RecordingHost;

TEST(EventsTest, SendProgressKeysAreInByteOrderAndIntegersStayExact) {
  auto host = std::make_shared<RecordingHost>("/nonexistent");
  emit_send_progress(host, "job", "a\"b.bin", 0, 0, "hash");
  emit_send_progress(host, "job", "big", (1ULL << 53) + 1, UINT64_MAX, "upload");
  auto events = host->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "send-progress");
  EXPECT_EQ(events[0].second,
            R"({"bytes":0,"job_id":"job","name":"a\"b.bin","phase":"hash","total":0})");
  EXPECT_EQ(events[1].second,
            R"({"bytes":9007199254740993,"job_id":"job","name":"big","phase":"upload",)"
            R"("total":18446744073709551615})");
}

// A byte outside UTF-8 is kept as the lone escape of that byte.
TEST(EventsTest, NameThatIsNotUtf8StillGivesJson) {
  auto host = std::make_shared<RecordingHost>("/nonexistent");
  emit_send_progress(host, "job", "\xff.bin", 1, 2, "direct");
  ASSERT_EQ(host->events().size(), 1u);
  EXPECT_EQ(host->events()[0].second,
            R"({"bytes":1,"job_id":"job","name":"\udcff.bin","phase":"direct","total":2})");
}

// The emitter hands over the key of the course, which decides which waiting
// progress event a later one replaces on its way to the page: each phase of a
// job and each transfer is a course of its own, two jobs of the same file
// name are kept apart, and a name that is not UTF-8 still gives its course
// (its payload cannot be read back as plain JSON). Other events are never
// superseded.
TEST(EventsTest, EmittersHandOverTheKeyOfTheirCourse) {
  struct Case {
    const char* what;
    std::function<void(const AppHandle&)> emit;
    std::string key;
  };
  const Case cases[] = {
      {"send, direct", [](const AppHandle& h) { emit_send_progress(h, "j1", "a", 5, 9, "direct"); },
       "send-progress\nj1\ndirect"},
      {"send, hash", [](const AppHandle& h) { emit_send_progress(h, "j1", "a", 0, 9, "hash"); },
       "send-progress\nj1\nhash"},
      {"send, same name",
       [](const AppHandle& h) { emit_send_progress(h, "j2", "a", 0, 9, "hash"); },
       "send-progress\nj2\nhash"},
      {"receive", [](const AppHandle& h) { emit_receive_progress(h, "lan:a.txt", "a.txt", 1, 2); },
       "receive-progress\nlan:a.txt"},
      {"receive, same name",
       [](const AppHandle& h) { emit_receive_progress(h, "t7", "a.txt", 1, 2); },
       "receive-progress\nt7"},
      {"receive, not UTF-8",
       [](const AppHandle& h) { emit_receive_progress(h, "lan:\xff.bin", "\xff.bin", 1, 2); },
       "receive-progress\nlan:\xff.bin"},
      {"send, not UTF-8",
       [](const AppHandle& h) { emit_send_progress(h, "j3", "\xff.bin", 1, 2, "upload"); },
       "send-progress\nj3\nupload"},
      {"other event", [](const AppHandle& h) { (void)emit_event(h, "send-complete", "{}"); }, ""},
  };
  for (const auto& c : cases) {
    auto host = std::make_shared<RecordingHost>("/nonexistent");
    c.emit(host);
    ASSERT_EQ(host->supersede_keys().size(), 1u) << c.what;
    EXPECT_EQ(host->supersede_keys()[0], c.key) << c.what;
  }
}

TEST(EventsTest, LoggedInCarriesTheAccountInDeclaredOrder) {
  auto host = std::make_shared<RecordingHost>("/nonexistent");
  UserInfo user;
  user.id = *Uuid::parse("{0191D1E2-AAAA-4BBB-8CCC-0123456789AB}");
  user.email = "me@example.com";
  user.created_at = "2026-01-01T00:00:00Z";
  ASSERT_TRUE(emit_logged_in(host, user));
  EXPECT_EQ(host->events().at(0).second,
            R"({"id":"0191d1e2-aaaa-4bbb-8ccc-0123456789ab","email":"me@example.com",)"
            R"("display_name":null,"verified":false,"created_at":"2026-01-01T00:00:00Z"})");
}

TEST(EventsTest, IllegalNamesAreRefusedAndNoHostIsNoError) {
  auto host = std::make_shared<RecordingHost>("/nonexistent");
  EXPECT_FALSE(emit_event(host, "bad name", "null"));
  EXPECT_FALSE(emit_event(host, "", "null"));
  EXPECT_TRUE(emit_event(host, "a-b/c:d_e9", "null"));
  EXPECT_TRUE(emit_event(nullptr, "logged-out", "null"));
  EXPECT_EQ(host->events().size(), 1u);
}

}  // namespace
}  // namespace parlaneo::desktop
