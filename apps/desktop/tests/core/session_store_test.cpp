/*
 * Checks saving, restoring and clearing a session when it can live only in a file. The fixture
 * points the session bus at a socket that does not exist and gives each test a new folder. Tests
 * then either go through a save and a restore, or put something at the file's path by hand and
 * check that restoring copes with it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/session_store.h"
#include "parlaneo/platform/platform.h"
#include "test_support.h"

namespace parlaneo::desktop {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Everything but the token is fixed, so two sessions made with the same token compare equal as a
// whole.
Session make_session(std::string token) {
  Session s;
  s.access_token = std::move(token);
  s.refresh_token = "refresh";
  s.user.id = *Uuid::parse("0191d1e2-aaaa-4bbb-8ccc-0123456789ab");
  s.user.email = "me@example.com";
  s.user.created_at = "2026-01-01T00:00:00Z";
  return s;
}

// Without a Secret Service on the bus every store call fails, so the session
// store works on "session.json" alone.
class SessionFileFallbackTest : public ::testing::Test {
 protected:
  ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tessaro-test-bus"};
  TempDir dir_;
};

TEST_F(SessionFileFallbackTest, SavedSessionIsRestoredFromAnOwnerOnlyFile) {
  // The folder does not exist yet, so saving has to create it.
  const fs::path folder = dir_.path() / "not-yet-created";
  ASSERT_TRUE(save_session(folder, make_session("a1")));
  struct stat st {};
  ASSERT_EQ(::stat((folder / "session.json").c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type. A file created in the ordinary way
  // under umask 022 would show 0644 here.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto restored = restore_session(folder);
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored, make_session("a1"));
}

TEST_F(SessionFileFallbackTest, PlainSessionTextIsRestored) {
  const auto session = make_session("plain");
  // Written without save_session, and with a newline at the end that restoring must accept.
  std::ofstream(dir_.path() / "session.json") << serialize_session(session) << "\n";
  auto restored = restore_session(dir_.path());
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->access_token, "plain");
}

TEST_F(SessionFileFallbackTest, UndecodableFileMeansNoSessionAndStaysAsItIs) {
  // Valid JSON, but the token is a number instead of a string. Restoring fails and must not delete
  // the file.
  std::ofstream(dir_.path() / "session.json") << "{\"access_token\":1}";
  EXPECT_FALSE(restore_session(dir_.path()));
  EXPECT_TRUE(fs::exists(dir_.path() / "session.json"));
}

TEST_F(SessionFileFallbackTest, ClearRemovesTheFileAndToleratesNothingStored) {
  ASSERT_TRUE(save_session(dir_.path(), make_session("x")));
  clear_session(dir_.path());
  EXPECT_FALSE(fs::exists(dir_.path() / "session.json"));
  // Nothing is left to remove now, and the next call has no folder at all; both must simply
  // return.
  clear_session(dir_.path());
  clear_session(std::nullopt);
  EXPECT_FALSE(restore_session(dir_.path()));
}

// A session.json that is a FIFO or an endless device restores nothing at once.
TEST_F(SessionFileFallbackTest, FileThatIsNotRegularRestoresNothing) {
  const fs::path file = dir_.path() / "session.json";
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
  // plain open would hang the test.
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  EXPECT_FALSE(restore_session(dir_.path()));
  fs::remove(file);
  // Reads from this device never reach an end, so reading the whole file would not finish.
  fs::create_symlink("/dev/zero", file);
  EXPECT_FALSE(restore_session(dir_.path()));
}

TEST_F(SessionFileFallbackTest, UnwritableFolderIsReported) {
  const fs::path ro = dir_.path() / "ro";
  fs::create_directories(ro);
  // The owner's permission bits set below bind only the folder's owner, and root passes over them.
  // So the folder changes hands first and the save runs without privileges.
  testing::hand_to_unprivileged(ro);
  fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
  const int saved = testing::run_unprivileged(
      [&] { return save_session(ro, make_session("x")) ? 1 : 0; });
  EXPECT_EQ(saved, 0) << "1: saved into a read-only folder, -1: the step did not run";
  // A failed save must not leave a partial or temporary file behind either.
  EXPECT_TRUE(fs::is_empty(ro));
}

}  // namespace
}  // namespace parlaneo::desktop
