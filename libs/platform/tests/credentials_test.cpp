// The credential store against a real Secret Service (gnome-keyring on a
// private D-Bus session that the test starts) and without any.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "parlaneo/platform/platform.h"
#include "parlaneo/platform/testing.h"

// Exercises credential write, read and delete twice: against a keyring daemon on a private bus,
// and with no service reachable. For the first, a helper object starts the bus, then the keyring
// on it, and keeps a start-up failure as text for the test to assert on. The test then runs its
// own binary again with the helper's environment, where a normally disabled test makes the store
// calls, and the parent judges the exit status and the log. The second runs in the test process
// itself and only changes environment variables.
extern char** environ;

namespace parlaneo::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::read_text;
using testing::wait_exit;
namespace fs = std::filesystem;

// Set only in the environment of the child process that talks to the private
// Secret Service, so the child's test never reaches the user's real keyring.
constexpr const char* kPrivateServiceMarker = "PARLANEO_TEST_PRIVATE_SECRET_SERVICE";

// Walks PATH in order as a shell does, so the first executable match wins: with "/a:/b" it tries
// /a/name, then /b/name. Nothing found gives nullopt, which the caller turns into a skipped test.
std::optional<fs::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const fs::path candidate = fs::path(dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// A private session bus plus gnome-keyring with an unlocked, password-less
// login keyring in a temporary home. Everything it starts it stops by pid.
class PrivateSecretService {
 public:
  PrivateSecretService(const fs::path& root, const fs::path& dbus_daemon, const fs::path& keyring)
      : root_(root) {
    const fs::path home = root / "home";
    const fs::path keyrings = home / ".local/share/keyrings";
    fs::create_directories(keyrings);
    // The temporary stream closes at the end of the statement, so the keyring file is complete on
    // disk before the daemon starts.
    std::ofstream(keyrings / "login.keyring") << "[keyring]\ndisplay-name=login\nctime=0\n"
                                                 "mtime=0\nlock-on-idle=false\nlock-after=false\n";
    std::ofstream(keyrings / "default") << "login";
    const fs::path runtime = root / "run";
    fs::create_directory(runtime);
    // The runtime directory is meant to be its owner's alone (mode 0700), whatever the umask left
    // on the new folder.
    fs::permissions(runtime, fs::perms::owner_all);
    address_ = "unix:path=" + (root / "bus").string();

    const char* path = std::getenv("PATH");
    // Built from nothing rather than copied from this process, so no DISPLAY or real session bus
    // address reaches the daemons or the child test.
    env_ = {"PATH=" + std::string(path != nullptr ? path : "/usr/bin:/bin"),
            "HOME=" + home.string(),
            "XDG_DATA_HOME=" + (home / ".local/share").string(),
            "XDG_CONFIG_HOME=" + (home / ".config").string(),
            "XDG_RUNTIME_DIR=" + runtime.string(),
            "DBUS_SESSION_BUS_ADDRESS=" + address_,
            "LANG=C.UTF-8"};

    // The bus prints its address once it listens; waiting for that line is
    // waiting for it to be ready.
    int ready[2];
    // Both ends close on exec; only the copy that the spawn actions place on descriptor 3 survives
    // into the daemon.
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    const int log = open((root / "dbus.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // With --nofork the daemon stays the direct child, so bus_pid_ is the process to signal and
    // reap. The 3 in --print-address is the descriptor set up below.
    std::vector<std::string> dbus_args = {
        dbus_daemon.string(),    "--session",        "--nofork", "--nopidfile",
        "--address=" + address_, "--print-address=3"};
    {
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      // The log is copied to 1 and 2 before descriptor 3 is replaced, because the log may itself
      // have been opened as 3.
      posix_spawn_file_actions_adddup2(&actions, log, 1);
      posix_spawn_file_actions_adddup2(&actions, log, 2);
      posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
      // These arrays point into dbus_args and env_, so neither may change until posix_spawn has
      // returned.
      std::vector<char*> argv;
      for (auto& a : dbus_args) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e : env_) envp.push_back(e.data());
      envp.push_back(nullptr);
      // posix_spawn returns an error number, and on failure the pid it stored is unspecified,
      // hence the reset to -1 that the read loop and the destructor test for.
      if (posix_spawn(&bus_pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        bus_pid_ = -1;
      }
      posix_spawn_file_actions_destroy(&actions);
    }
    // The parent's write end has to go before the read: while it is open, a daemon that dies early
    // would never produce end of file and the loop below would hang.
    close(ready[1]);
    close(log);
    std::string line;
    char c = 0;
    while (bus_pid_ > 0 && read(ready[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(ready[0]);
    // Only the arrival of the line counts, as address_ is already known. A failed spawn and a
    // daemon that exits silently both end here. Returning instead of throwing leaves the object
    // constructed, so its destructor still cleans up.
    if (line.empty()) {
      error_ = "dbus-daemon did not start: " + read_text(root / "dbus.log");
      return;
    }

    // With --daemonize the starter returns once the daemon serves the bus.
    const int keyring_log =
        open((root / "keyring.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const pid_t starter = testing::spawn_program(
        {keyring.string(), "--start", "--components=secrets", "--daemonize"}, env_, keyring_log);
    close(keyring_log);
    if (starter < 0 || wait_exit(starter) != 0) {
      error_ = "gnome-keyring-daemon did not start: " + read_text(root / "keyring.log");
      return;
    }
    // The starter's pid is of no use for stopping the daemon, which has detached from it, so the
    // bus is asked who owns the service name.
    keyring_pid_ = owner_pid("org.freedesktop.secrets");
    if (keyring_pid_ <= 0) error_ = "no Secret Service on the private bus";
  }

  ~PrivateSecretService() {
    // The keyring goes first, while its bus still runs. It is not waited for because, once
    // daemonized, it is not a child of this process. The checks for a positive pid matter:
    // kill(-1, SIGTERM) would signal every process the user may signal.
    if (keyring_pid_ > 0) kill(keyring_pid_, SIGTERM);
    if (bus_pid_ > 0) {
      kill(bus_pid_, SIGTERM);
      wait_exit(bus_pid_);
    }
  }

  const std::string& error() const { return error_; }
  const std::vector<std::string>& env() const { return env_; }

 private:
  // The process that owns a bus name, once it has one (waiting at most 10 s),
  // asked over a private connection so this process keeps no shared bus
  // connection.
  pid_t owner_pid(const char* name) {
    GMainContext* context = g_main_context_new();
    // GDBus delivers name-watch callbacks to the context that is the thread's default when the
    // watch is made, so this comes first; the loop below iterates that same context.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    // Stays -1 when the connection fails, the wait times out or the pid query fails; the
    // constructor reports all three alike.
    pid_t pid = -1;
    if (bus == nullptr) {
      g_error_free(error);
    } else {
      // The daemon may claim its name only after its starter has returned.
      struct Wait {
        bool appeared = false;
        bool timed_out = false;
      } wait;
      // The appeared callback also fires for a name that is already owned, so a daemon that
      // claimed it before this call is not missed. Callbacks run only inside the iterations below,
      // on this thread, so the flags need no lock.
      const guint watch = g_bus_watch_name_on_connection(
          bus, name, G_BUS_NAME_WATCHER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
            static_cast<Wait*>(data)->appeared = true;
          },
          nullptr, &wait, nullptr);
      GSource* timer = g_timeout_source_new_seconds(10);
      g_source_set_callback(
          timer,
          [](gpointer data) -> gboolean {
            static_cast<Wait*>(data)->timed_out = true;
            return G_SOURCE_REMOVE;
          },
          &wait, nullptr);
      // Attached to the private context by hand, since g_timeout_add would use the global default
      // context, which nothing iterates here.
      g_source_attach(timer, context);
      while (!wait.appeared && !wait.timed_out) g_main_context_iteration(context, TRUE);
      g_source_destroy(timer);
      g_source_unref(timer);
      // Must happen before the flags leave scope, because the watch holds a pointer to them.
      g_bus_unwatch_name(watch);

      if (wait.appeared) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (reply != nullptr) {
          guint32 value = 0;
          g_variant_get(reply, "(u)", &value);
          pid = static_cast<pid_t>(value);
          g_variant_unref(reply);
        } else {
          g_error_free(error);
        }
      }
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    // Dispatches what closing the connection and dropping the watch left queued, without blocking,
    // before the context is released.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return pid;
  }

  fs::path root_;
  std::string address_;
  std::vector<std::string> env_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  std::string error_;
};

TEST(CredentialStore, WorksAgainstARealSecretService) {
  const auto dbus_daemon = find_program("dbus-daemon");
  const auto keyring = find_program("gnome-keyring-daemon");
  if (!dbus_daemon || !keyring) {
    GTEST_SKIP() << "dbus-daemon and gnome-keyring-daemon are needed for a private Secret Service";
  }
  // Declared before the service, so it is destroyed after it and the daemons are signalled while
  // their files still exist.
  TempDir tmp;
  PrivateSecretService service(tmp.path(), *dbus_daemon, *keyring);
  ASSERT_EQ(service.error(), "");

  // The store is exercised in a child process, which connects to the private
  // bus as its session bus.
  auto env = service.env();
  env.push_back(std::string(kPrivateServiceMarker) + "=1");
  const int output = open((tmp.path() / "child.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // The same binary runs again, limited to the one disabled test; the filter alone would select it
  // but not run it.
  const pid_t child = testing::spawn_program(
      {fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
       "--gtest_filter=SecretServiceChild.DISABLED_*"},
      env, output);
  close(output);
  ASSERT_GT(child, 0);
  const int status = wait_exit(child);
  const std::string log = read_text(tmp.path() / "child.log");
  EXPECT_EQ(status, 0) << log;
  // A filter that matches nothing also exits with 0, so the count in the log proves the child's
  // test really ran, for example after a rename.
  EXPECT_NE(log.find("[  PASSED  ] 1 test"), std::string::npos) << log;
}

// How many items of the service and user the store holds.
int stored_items(const char* service, const char* user) {
  // No free functions are given, so the table only borrows the caller's strings.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service));
  g_hash_table_insert(attributes, const_cast<char*>("user"), const_cast<char*>(user));
  GError* error = nullptr;
  // SECRET_SEARCH_ALL is what makes duplicates visible; without it the search returns at most one
  // item.
  GList* items =
      secret_password_searchv_sync(nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attributes);
  if (error != nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return -1;
  }
  const int count = static_cast<int>(g_list_length(items));
  g_list_free_full(items, g_object_unref);
  return count;
}

// Runs only inside the child started above (disabled for ordinary runs).
TEST(SecretServiceChild, DISABLED_StoreReadOverwriteDelete) {
  // Fails before the first store call if someone runs disabled tests by hand, so nothing is
  // written to or deleted from their own keyring.
  ASSERT_NE(std::getenv(kPrivateServiceMarker), nullptr)
      << "runs only on the private Secret Service of "
         "CredentialStore.WorksAgainstARealSecretService";

  // The keyring was created empty for this run, so the first read and delete must both fail.
  auto missing = credential_read("Parlaneo", "session");
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().empty());
  EXPECT_FALSE(credential_delete("Parlaneo", "session").has_value());

  ASSERT_TRUE(credential_write("Parlaneo", "session", "{\"access_token\":\"a\"}").has_value());
  EXPECT_EQ(credential_read("Parlaneo", "session").value(), "{\"access_token\":\"a\"}");

  // Overwriting keeps one entry; long and non-ASCII secrets come back whole.
  const std::string long_secret = "会话" + std::string(10'000, 'x');
  auto written = credential_write("Parlaneo", "session", long_secret);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(credential_read("Parlaneo", "session").value(), long_secret);
  // Reading back cannot tell a replaced item from a second one beside it, so the items are
  // counted.
  EXPECT_EQ(stored_items("Parlaneo", "session"), 1);

  // Other users and services are other entries.
  ASSERT_TRUE(credential_write("Parlaneo", "other", "second").has_value());
  ASSERT_TRUE(credential_write("Elsewhere", "session", "third").has_value());
  EXPECT_EQ(credential_read("Parlaneo", "session").value(), long_secret);
  EXPECT_EQ(credential_read("Parlaneo", "other").value(), "second");

  // Text that is not UTF-8 is refused before it reaches the store.
  EXPECT_FALSE(credential_write("Parlaneo", "session", "\xff\xfe").has_value());
  // The refused write must also leave the earlier secret untouched.
  EXPECT_EQ(credential_read("Parlaneo", "session").value(), long_secret);

  ASSERT_TRUE(credential_delete("Parlaneo", "session").has_value());
  EXPECT_FALSE(credential_read("Parlaneo", "session").has_value());
  // Each survivor shares one attribute with the deleted entry, so a delete matching on service or
  // user alone would show up here.
  EXPECT_EQ(credential_read("Parlaneo", "other").value(), "second");
  EXPECT_EQ(credential_read("Elsewhere", "session").value(), "third");
}

struct NoServiceCase {
  const char* name;
  bool bus_address;  // DBUS_SESSION_BUS_ADDRESS names a socket that does not exist
};

TEST(CredentialStore, FailsWithAnErrorWhenNoSecretServiceAnswers) {
  const NoServiceCase cases[] = {
      {"bus address of a missing socket", true},
      {"no session bus announced at all", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // With no bus address set, GLib looks for a socket named bus in XDG_RUNTIME_DIR and may start
    // a bus through DISPLAY. An empty folder and an unset display close both ways to a real
    // session.
    ScopedEnv home("HOME", tmp.path().string());
    ScopedEnv runtime("XDG_RUNTIME_DIR", tmp.path().string());
    ScopedEnv display("DISPLAY", std::nullopt);
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS",
                  c.bus_address ? std::optional("unix:path=" + (tmp.path() / "absent").string())
                                : std::nullopt);

    auto written = credential_write("Parlaneo", "session", "secret");
    ASSERT_FALSE(written.has_value());
    EXPECT_FALSE(written.error().empty());
    auto read = credential_read("Parlaneo", "session");
    ASSERT_FALSE(read.has_value());
    EXPECT_FALSE(read.error().empty());
    EXPECT_FALSE(credential_delete("Parlaneo", "session").has_value());
  }
}

}  // namespace
}  // namespace parlaneo::platform
