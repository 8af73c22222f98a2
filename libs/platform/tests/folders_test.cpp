// Known folders, the per-user temporary folder and random bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>

#include "internal.h"
#include "parlaneo/platform/platform.h"
#include "parlaneo/platform/testing.h"

namespace parlaneo::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

// Checks how the data, download and temporary folders are found, and that random bytes fill a
// buffer. Precedence rules are tested on the detail functions with an environment made here, so
// cases such as a missing passwd entry need no change to the process. The public functions are
// then run with real variables, set by ScopedEnv for one block at a time, and with real files in a
// temporary folder. The lambdas hold copies of the arguments, so the returned Environment stays
// usable after the caller's temporaries are gone.
detail::Environment fake_env(std::map<std::string, std::string> vars,
                             std::optional<std::string> passwd_home) {
  return detail::Environment{
      .variable = [vars](const char* name) -> std::optional<std::string> {
        if (auto it = vars.find(name); it != vars.end()) return it->second;
        return std::nullopt;
      },
      .passwd_home = [passwd_home] { return passwd_home; },
  };
}

struct AppDataCase {
  const char* name;
  std::map<std::string, std::string> vars;
  // Nothing stands for a user without a home in the passwd database.
  std::optional<std::string> passwd_home;
  std::optional<std::string> expected;  // nothing: "cannot be resolved"
};

TEST(AppDataDir, ResolvesFromXdgThenHomeThenPasswd) {
  // A value counts only if it is an absolute path; an empty or relative one is passed over as if
  // unset. With XDG_DATA_HOME "d" and HOME "" both are skipped, and without a passwd home nothing
  // is left to use.
  const AppDataCase cases[] = {
      {"xdg data home wins",
       {{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/h"}},
       "/pw",
       "/x/data/com.quirn.tessaro"},
      {"relative xdg is ignored",
       {{"XDG_DATA_HOME", "rel/data"}, {"HOME", "/h"}},
       "/pw",
       "/h/.local/share/com.quirn.tessaro"},
      {"empty xdg is ignored",
       {{"XDG_DATA_HOME", ""}, {"HOME", "/h"}},
       std::nullopt,
       "/h/.local/share/com.quirn.tessaro"},
      {"home without xdg", {{"HOME", "/h"}}, "/pw", "/h/.local/share/com.quirn.tessaro"},
      {"passwd entry without HOME", {}, "/pw", "/pw/.local/share/com.quirn.tessaro"},
      {"relative HOME falls to passwd",
       {{"HOME", "h"}},
       "/pw",
       "/pw/.local/share/com.quirn.tessaro"},
      {"xdg alone suffices", {{"XDG_DATA_HOME", "/x"}}, std::nullopt, "/x/com.quirn.tessaro"},
      {"nothing at all", {}, std::nullopt, std::nullopt},
      {"only unusable values", {{"XDG_DATA_HOME", "d"}, {"HOME", ""}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = detail::resolve_app_data_dir(fake_env(c.vars, c.passwd_home));
    if (c.expected) {
      ASSERT_TRUE(dir.has_value()) << dir.error();
      EXPECT_EQ(*dir, fs::path(*c.expected));
    } else {
      ASSERT_FALSE(dir.has_value());
      // The error is compared as whole text, so a change of wording has to be made here too.
      EXPECT_EQ(dir.error(), "cannot be resolved");
    }
  }
}

TEST(AppDataDir, ReadsTheProcessEnvironment) {
  TempDir tmp;
  {
    ScopedEnv home("HOME", (tmp.path() / "home").string());
    // Both variables are set and point to different folders, so the result shows which one was
    // used.
    ScopedEnv xdg("XDG_DATA_HOME", (tmp.path() / "data").string());
    EXPECT_EQ(app_data_dir().value(), tmp.path() / "data" / "com.quirn.tessaro");
  }
  {
    ScopedEnv home("HOME", (tmp.path() / "home").string());
    // Without a value for XDG_DATA_HOME the path is built from HOME, with .local/share in between.
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(app_data_dir().value(), tmp.path() / "home/.local/share/com.quirn.tessaro");
  }
}

struct UserDirsCase {
  const char* name;
  const char* content;
  std::optional<std::string> expected;  // relative to /home/u unless absolute
};

TEST(UserDirs, ParsesTheDownloadEntry) {
  // An entry counts only when its value is quoted and begins with $HOME or a slash. One that names
  // the home itself means the folder is disabled, however it is spelled. In the escape row the
  // file holds \" around Files, and the backslashes are gone from the result.
  const UserDirsCase cases[] = {
      {"home relative", "XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n", "/home/u/Dl"},
      {"absolute", "XDG_DOWNLOAD_DIR=\"/data/downloads\"\n", "/data/downloads"},
      {"among other entries with comments and CRLF",
       "# written by xdg-user-dirs-update\r\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\r\n"
       "  XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\r\nXDG_MUSIC_DIR=\"$HOME/Music\"\r\n",
       "/home/u/Téléchargements"},
      {"shell escapes", "XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Files\\\"\"\n", "/home/u/My \"Files\""},
      {"no final line end", "XDG_DOWNLOAD_DIR=\"$HOME/Dl\"", "/home/u/Dl"},
      {"last entry wins", "XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n",
       "/home/u/b"},
      {"disabled: the home itself", "XDG_DOWNLOAD_DIR=\"$HOME\"\n", std::nullopt},
      {"disabled: the home with a slash", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", std::nullopt},
      {"disabled: the home written out", "XDG_DOWNLOAD_DIR=\"/home/u\"\n", std::nullopt},
      {"commented out", "# XDG_DOWNLOAD_DIR=\"$HOME/x\"\n", std::nullopt},
      {"unquoted", "XDG_DOWNLOAD_DIR=$HOME/x\n", std::nullopt},
      {"relative", "XDG_DOWNLOAD_DIR=\"Downloads\"\n", std::nullopt},
      {"other keys only", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", std::nullopt},
      {"similar key", "XDG_DOWNLOAD_DIRS=\"$HOME/x\"\n", std::nullopt},
      {"empty file", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The home is passed in, so "$HOME/Dl" becomes "/home/u/Dl" whoever runs the test.
    auto dir = detail::parse_user_dirs_download(c.content, "/home/u");
    if (c.expected) {
      ASSERT_TRUE(dir.has_value());
      EXPECT_EQ(*dir, fs::path(*c.expected));
    } else {
      EXPECT_FALSE(dir.has_value()) << *dir;
    }
  }
}

TEST(DownloadsDir, UsesUserDirsFileElseHomeDownloads) {
  TempDir tmp;
  const fs::path home = tmp.path() / "home";
  fs::create_directories(home / ".config");
  fs::create_directories(tmp.path() / "cfg");
  // The two files name different folders, so each result tells which file was read. Neither folder
  // is created: the answer does not depend on its existing.
  std::ofstream(tmp.path() / "cfg" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/FromXdg\"\n";
  std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/FromHome\"\n";

  ScopedEnv home_var("HOME", home.string());
  {
    ScopedEnv config("XDG_CONFIG_HOME", (tmp.path() / "cfg").string());
    EXPECT_EQ(downloads_dir(), home / "FromXdg");
  }
  {
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(downloads_dir(), home / "FromHome");
  }
  {
    // This folder has no user-dirs.dirs. The result is the default and not FromHome, so a set
    // XDG_CONFIG_HOME is final and ~/.config is not tried after it.
    ScopedEnv config("XDG_CONFIG_HOME", (tmp.path() / "missing").string());
    EXPECT_EQ(downloads_dir(), home / "Downloads");
  }
}

TEST(DownloadsDir, NothingWithoutAHome) {
  // Without a home there is no default to build, and the caller gets nothing instead of a relative
  // path. A passwd home alone is enough.
  EXPECT_EQ(detail::resolve_downloads_dir(fake_env({}, std::nullopt)), std::nullopt);
  EXPECT_EQ(detail::resolve_downloads_dir(fake_env({}, "/pw")), fs::path("/pw/Downloads"));
}

// What sits at $TMPDIR/parlaneo-<uid> before the call.
enum class Planted {
  nothing,
  own_private_dir,
  own_open_dir,
  symlink_to_own_dir,
  regular_file,
  foreign_dir
};

struct TempCase {
  const char* name;
  Planted planted;
  bool usual_path;  // the usual name is used (else a fresh folder beside it)
};

TEST(UserTempDir, UsesOnlyAFolderThatIsOurs) {
  const TempCase cases[] = {
      {"created when missing", Planted::nothing, true},
      {"own private folder kept", Planted::own_private_dir, true},
      {"own folder narrowed to owner-only", Planted::own_open_dir, true},
      {"symlink refused", Planted::symlink_to_own_dir, false},
      {"file refused", Planted::regular_file, false},
      {"folder of another user refused", Planted::foreign_dir, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case, so nothing planted earlier is in the way. Declared before the variable
    // that points to it, it is destroyed after that variable is put back.
    TempDir tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    // For user 1000 this is "parlaneo-1000"; a folder made in its stead has a name starting
    // "parlaneo-1000-".
    const fs::path usual = tmp.path() / ("parlaneo-" + std::to_string(geteuid()));
    const fs::path elsewhere = tmp.path() / "elsewhere";
    switch (c.planted) {
      case Planted::nothing:
        break;
      case Planted::own_private_dir:
        ASSERT_EQ(mkdir(usual.c_str(), 0700), 0);
        break;
      case Planted::own_open_dir:
        ASSERT_EQ(mkdir(usual.c_str(), 0700), 0);
        // A separate chmod because the umask cuts the mode given to mkdir: under 022, 0777 would
        // become 0755.
        ASSERT_EQ(chmod(usual.c_str(), 0777), 0);
        break;
      case Planted::symlink_to_own_dir:
        // The link's target is the user's own and already 0700, so a check that followed the link
        // would find nothing wrong with it.
        ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
        fs::create_directory_symlink(elsewhere, usual);
        break;
      case Planted::regular_file:
        std::ofstream(usual) << "x";
        break;
      case Planted::foreign_dir:
        ASSERT_EQ(mkdir(usual.c_str(), 0700), 0);
        // The group is left alone by -1. Giving a folder away needs privileges, and the skip
        // returns from the whole test, so this case must stay last: rows after it would not run
        // for an ordinary user.
        if (chown(usual.c_str(), geteuid() + 4242, static_cast<gid_t>(-1)) != 0) {
          GTEST_SKIP() << "planting a folder of another user needs root";
        }
        break;
    }

    const fs::path dir = user_temp_dir();
    struct stat st {};
    // Looks at the returned path without following it, so a symlink to a good folder would fail
    // the next check.
    ASSERT_EQ(lstat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // A replacement must also lie directly in TMPDIR, not in some other temporary folder.
    EXPECT_EQ(dir.parent_path(), tmp.path());
    if (c.usual_path) {
      EXPECT_EQ(dir, usual);
    } else {
      EXPECT_NE(dir, usual);
      EXPECT_TRUE(dir.filename().string().starts_with(usual.filename().string() + "-"));
    }
    if (c.planted == Planted::symlink_to_own_dir) {
      // The refused link is left as it was, and nothing was created through it in the folder it
      // points to.
      EXPECT_TRUE(fs::is_symlink(usual));
      EXPECT_TRUE(fs::is_empty(elsewhere));
    }
  }
}

TEST(Random, FillsTheWholeBuffer) {
  std::array<std::byte, 64> a{};
  std::array<std::byte, 64> b{};
  fill_random(a);
  fill_random(b);
  // Two fills of 64 random bytes agree with a chance of 1 in 2^512, so equality means the buffers
  // were not filled or the output repeats.
  EXPECT_NE(a, b);
  // 32 zero bytes at the end would mean a short fill.
  EXPECT_FALSE(std::all_of(a.begin() + 32, a.end(), [](std::byte x) { return x == std::byte{0}; }));
  // An empty span must be accepted. There is nothing to compare, only that the call returns.
  fill_random(std::span<std::byte>{});
}

}  // namespace
}  // namespace parlaneo::platform
