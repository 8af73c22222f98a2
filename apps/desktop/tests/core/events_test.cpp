#include <gtest/gtest.h>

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
