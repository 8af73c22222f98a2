// The configuration file: its exact bytes, creation when missing, the strict
// reading of an existing file and the failures that stop start-up.
#include "core/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "parlaneo/platform/testing.h"

namespace parlaneo::desktop {
namespace {

namespace fs = std::filesystem;

// A fixed id instead of a random one, as whole texts and error columns are compared. Its 36
// characters enter into the column numbers further down.
constexpr const char* kId = "6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

// No value means the variable is removed, which is not the same as setting it to an empty text.
// TearDown depends on this to restore variables that were not set before.
void set_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// Each test gets a fresh folder; home and data folders point into it.
class ConfigFile : public ::testing::Test {
 protected:
  // Nothing a test does may reach the real home of the user, so the three variables are redirected
  // into the new folder. The old values are saved first.
  void SetUp() override {
    // mkdtemp replaces the six X in place, so the text must be writable and holds the real path
    // only after the call.
    std::string templ = (fs::temp_directory_path() / "tessaro-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ;
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      const char* old = ::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    set_env("HOME", (root_ / "home").string());
    set_env("XDG_DATA_HOME", (root_ / "home/.local/share").string());
    set_env("XDG_CONFIG_HOME", (root_ / "home/.config").string());
    // Only the path is set; the folder itself is not created. A test that calls neither write()
    // nor create_directories thus begins without folder and file.
    folder_ = root_ / "data" / "com.quirn.tessaro";
  }
  // The environment is restored before the files are removed. Owner rights are added to the root
  // again so that it can be deleted, and the error code keeps a failed clean-up from throwing.
  void TearDown() override {
    for (const auto& [name, value] : saved_) set_env(name.c_str(), value);
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  fs::path file() const { return folder_ / "config.json"; }

  void write(const std::string& bytes) {
    fs::create_directories(folder_);
    std::ofstream(file(), std::ios::binary) << bytes;
  }
  std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // A file that was read but not understood is reported with this sentence. A file that could not
  // be read at all has its bare path as context, so the tests can tell the two apart.
  std::string parse_context() const { return "解析 " + file().string() + " 失败"; }

  fs::path root_;
  fs::path folder_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ConfigFile, WritesTwoSpaceIndentedJsonWithoutFinalLineBreak) {
  // The name mixes non-ASCII text, quotes and a backslash: the first stays as UTF-8, the others
  // are escaped.
  const ClientConfig config{"https://x.example/a", *Uuid::parse(kId), "我的 \"PC\"\\"};
  EXPECT_EQ(serialize_config(config),
            "{\n"
            "  \"server_url\": \"https://x.example/a\",\n"
            "  \"device_id\": \"6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9\",\n"
            "  \"device_name\": \"我的 \\\"PC\\\"\\\\\"\n"
            "}");
  EXPECT_EQ(default_server_url(), "https://cloud.tessaro.app");
}

TEST_F(ConfigFile, CreatesAMissingFileWithDefaults) {
  auto config = load_or_create_config(folder_);
  ASSERT_TRUE(config) << config.error().context << ": " << config.error().error;
  EXPECT_EQ(config->server_url, "http://127.0.0.1:8080");
  EXPECT_EQ(config->device_name, default_device_name());
  // The upper half of byte 6 is the UUID version, so 4 stands for a random id.
  EXPECT_EQ(config->device_id.bytes[6] >> 4, 4);
  const std::string bytes = read();
  EXPECT_EQ(bytes, serialize_config(*config));
  EXPECT_EQ(bytes.substr(0, 4), "{\n  ");
  EXPECT_EQ(bytes.back(), '}');
  EXPECT_NE(bytes.find("\"device_id\": \"" + config->device_id.to_string() + "\""),
            std::string::npos);
  // Written through a temporary file that is gone afterwards.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);

  // The second load has to read the file just made. Creating it anew would give the device another
  // id.
  auto again = load_or_create_config(folder_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *config);
  EXPECT_EQ(read(), bytes);
}

TEST_F(ConfigFile, MissingServerUrlTakesTheBuildDefaultWithoutRewriting) {
  const std::string text = std::string(R"({"device_id":")") + kId + R"(","device_name":"PC"})";
  write(text);
  auto config = load_or_create_config(folder_);
  ASSERT_TRUE(config) << config.error().error;
  EXPECT_EQ(config->server_url, "https://cloud.tessaro.app");
  EXPECT_EQ(config->device_id.to_string(), kId);
  EXPECT_EQ(config->device_name, "PC");
  // The missing address is filled in for the caller only; the file keeps its bytes.
  EXPECT_EQ(read(), text);
}

TEST_F(ConfigFile, BlankDeviceNameIsReplacedInMemoryOnly) {
  // The last entry consists of U+3000, U+00A0, a plain space, U+2003 and U+0085, so a test for
  // ASCII white space alone would take it for a name.
  const char* blanks[] = {"", "   ", "\t\r\n", "\xE3\x80\x80\xC2\xA0 \xE2\x80\x83\xC2\x85"};
  for (const char* blank : blanks) {
    const std::string text = std::string("{\"server_url\":\"http://h\",\"device_id\":\"") + kId +
                             "\",\"device_name\":" + json_string(blank) + "}";
    write(text);
    auto config = load_or_create_config(folder_);
    ASSERT_TRUE(config) << config.error().error;
    EXPECT_EQ(config->device_name, default_device_name()) << json_string(blank);
    EXPECT_EQ(read(), text);
  }
  // Trimming only decides whether the name is blank. A name with other characters keeps its
  // surrounding white space.
  write(std::string("{\"device_id\":\"") + kId + "\",\"device_name\":\" PC\xE3\x80\x80\"}");
  auto padded = load_or_create_config(folder_);
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->device_name, " PC\xE3\x80\x80");
}

TEST_F(ConfigFile, UnknownKeysAreSkippedAndDroppedByTheNextSave) {
  // One unknown key holds nested values and comes first, the other comes last, so a whole value
  // must be skipped without losing the known keys after it.
  write(std::string("{\"theme\":{\"dark\":[true,null]},\"device_id\":\"") + kId +
        "\",\"server_url\":\"http://s\",\"device_name\":\"PC\",\"zoom\":1.5}");
  auto config = load_or_create_config(folder_);
  ASSERT_TRUE(config) << config.error().error;
  EXPECT_EQ(config->server_url, "http://s");
  config->server_url = "https://other.example";
  // Loading leaves unknown keys in the file; they vanish here, since saving writes only the known
  // fields.
  ASSERT_TRUE(save_config(folder_, *config));
  EXPECT_EQ(read(), serialize_config(*config));
  EXPECT_EQ(read().find("theme"), std::string::npos);
}

TEST_F(ConfigFile, InvalidFilesStopWithTheParseError) {
  const std::string id = kId;
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"server_url":null,"device_id":")" + id + R"(","device_name":"n"})",
       "invalid type: null, expected a string at line 1 column 18"},
      {R"({"device_id":"abc","device_name":"n"})",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 3 at line "
       "1 column 18"},
      {R"({"device_id":7,"device_name":"n"})",
       "invalid type: integer `7`, expected a UUID string at line 1 column 14"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n", "EOF while parsing a value at line 2 column 0"},
      {"{\n  \"device_id\": \"" + id +
           "\",\n  \"device_name\": \"a\",\n  \"device_name\": \"b\"\n}",
       "duplicate field `device_name` at line 4 column 15"},
      {serialize_config(ClientConfig{"u", *Uuid::parse(kId), "n"}) + "\nx",
       "trailing characters at line 6 column 1"},
      {serialize_config(ClientConfig{"u", *Uuid::parse(kId), "n"}) + "{}",
       "trailing characters at line 5 column 2"},
      {R"({"device_id":")" + id + R"("})", "missing field `device_name` at line 1 column 52"},
      {R"({"device_name":"n"})", "missing field `device_id` at line 1 column 19"},
      {R"({"device_id":")" + id + R"(","device_name":5})",
       "invalid type: integer `5`, expected a string at line 1 column 67"},
      {R"(["u",")" + id + R"(","n"])",
       "invalid type: sequence, expected struct ClientConfig at line 1 column 0"},
      {R"({"device_id":")" + id + R"(","device_name":"n",})", "trailing comma at line 1 column 71"},
  };
  for (const Case& c : cases) {
    write(c.text);
    auto config = load_or_create_config(folder_);
    ASSERT_FALSE(config) << c.text;
    EXPECT_EQ(config.error().context, parse_context()) << c.text;
    EXPECT_EQ(config.error().error, c.error) << c.text;
    // A file that cannot be parsed stays as it is. Replacing it with defaults would lose the
    // device id.
    EXPECT_EQ(read(), c.text);
  }
}

TEST_F(ConfigFile, UnreadableFilesStopWithThePathAsContext) {
  // The byte FF cannot occur in UTF-8. This is found while reading, before any parsing, so the
  // context is the bare path.
  write("{\"device_id\":\"\xFF\",\"device_name\":\"n\"}");
  auto not_utf8 = load_or_create_config(folder_);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().context, file().string());
  EXPECT_EQ(not_utf8.error().error, "stream did not contain valid UTF-8");

  fs::remove(file());
  // A folder in place of the file exists and can be opened but not read, so it must not count as
  // missing.
  fs::create_directory(file());
  auto directory = load_or_create_config(folder_);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().context, file().string());
  EXPECT_EQ(directory.error().error, "Is a directory (os error 21)");
}

// A config.json that is a FIFO, a device or far too large stops the start at
// once instead of blocking or filling memory.
TEST_F(ConfigFile, StateThatIsNotARegularFileStopsAtOnce) {
  struct Case {
    const char* name;
    // Puts the object to be tested at the path of config.json.
    std::function<void(const fs::path&)> make;
    std::string error;
  };
  // Opening a FIFO for reading normally waits for a writer, and /dev/zero never ends. The link
  // also shows that the type of its target counts, not that of the link. 2 << 20 is 2097152 bytes
  // of blanks, which are refused for their size before they could be reported as an empty text.
  const Case cases[] = {
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "not a regular file"},
      {"2 MiB", [](const fs::path& p) { std::ofstream(p) << std::string(2 << 20, ' '); },
       "file too large to read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the object of the case before. remove_all deletes a link itself and does not touch
    // its target.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    c.make(file());
    auto config = load_or_create_config(folder_);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().context, file().string());
    EXPECT_EQ(config.error().error, c.error);
  }
}

// Only a config.json that is not there is created anew: a file whose state
// cannot be read is never replaced by a fresh identity.
TEST_F(ConfigFile, OnlyAMissingFileCountsAsMissing) {
  fs::create_directories(root_);
  const fs::path loop = root_ / "loop";
  // A link to itself can never be resolved, so looking up config.json below it fails with an error
  // other than "not found".
  fs::create_symlink(loop, loop);
  auto looped = load_or_create_config(loop);
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().context, (loop / "config.json").string());
  EXPECT_EQ(looped.error().error, "Too many levels of symbolic links (os error 40)");

  fs::create_directories(folder_);
  // Opening a dangling link gives the same error 2 as a missing file, yet the name itself is
  // taken. The load must report it, leave the link alone and not create its target.
  fs::create_symlink(root_ / "elsewhere.json", file());
  auto dangling = load_or_create_config(folder_);
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().context, file().string());
  EXPECT_EQ(dangling.error().error, "No such file or directory (os error 2)");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file())));
  EXPECT_FALSE(fs::exists(root_ / "elsewhere.json"));

  // A folder that may not be searched: run as a user that the modes bind.
  const fs::path locked = root_ / "locked";
  fs::create_directories(locked);
  // If this file were read after all, "{}" would fail to parse with a different context, and the
  // outcome would be 2 rather than 0.
  std::ofstream(locked / "config.json") << "{}";
  platform::testing::hand_to_unprivileged(locked);
  // Read and write without the execute right: the folder can be listed, but no name in it can be
  // looked up. Root is not held back by this, hence the run as another user.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_write);
  const int outcome = platform::testing::run_unprivileged([&] {
    auto denied = load_or_create_config(locked);
    if (denied) return 1;
    if (denied.error().context != (locked / "config.json").string()) return 2;
    if (denied.error().error != "Permission denied (os error 13)") return 3;
    return 0;
  });
  // The search right must come back before TearDown, which adds rights to the root folder only and
  // could not empty this one.
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_EQ(outcome, 0) << "1: loaded, 2: other context, 3: other error, -1: did not run";
}

TEST_F(ConfigFile, NewFileThatCannotBeWrittenFails) {
  fs::create_directories(root_);
  // A regular file stands where the folder should be, so neither the folder nor anything below it
  // can be created. The load reports path and system error separately, while save_config returns
  // the system error alone.
  const fs::path plain = root_ / "plain-file";
  std::ofstream(plain) << "x";
  auto config = load_or_create_config(plain);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().context, (plain / "config.json").string());
  EXPECT_EQ(config.error().error, "Not a directory (os error 20)");

  auto saved = save_config(plain, ClientConfig{"u", Uuid::random_v4(), "n"});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Not a directory (os error 20)");
}

TEST_F(ConfigFile, SaveReplacesTheWholeFile) {
  // The old content is longer than the new one. Writing over it without cutting it off would leave
  // blanks and "{}" behind the new text.
  write(std::string(5000, ' ') + "{}");
  const ClientConfig config{"http://a", Uuid::random_v4(), "n"};
  ASSERT_TRUE(save_config(folder_, config));
  EXPECT_EQ(read(), serialize_config(config));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

TEST(DeviceName, FallsBackWhenTheHostNameIsUnusable) {
  // Three unusable host names lead to the same fallback: none at all, an empty one and one that is
  // not valid UTF-8. The last could not be stored in the JSON file.
  EXPECT_EQ(device_name_or_fallback(std::nullopt), "我的设备");
  EXPECT_EQ(device_name_or_fallback(std::string()), "我的设备");
  EXPECT_EQ(device_name_or_fallback(std::string("bad\xFF")), "我的设备");
  EXPECT_EQ(device_name_or_fallback(std::string("desk-01")), "desk-01");
  EXPECT_FALSE(default_device_name().empty());
}

TEST(DeviceName, TrimsUnicodeWhiteSpace) {
  struct Case {
    const char* text;
    const char* trimmed;
  };
  // White space is removed at the two ends only, so "a b" keeps its inner space. Bytes that are
  // not valid UTF-8 count as text: FF stays, and so does E3 80, the beginning of an ideographic
  // space that lacks its third byte.
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\xE3\x80\x80name\xE3\x80\x80", "name"},      // ideographic space
      {"\xC2\xA0\xC2\x85 a b \xE2\x80\xA8", "a b"},  // no-break space, next line, line separator
      {"\xE2\x80\x8B"
       "a",
       "\xE2\x80\x8B"
       "a"},                   // zero-width space is no white space
      {"a\xE2\x80\xAF", "a"},  // narrow no-break space
      {"\xFF ", "\xFF"},
      {" \xE3\x80", "\xE3\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_unicode_white_space(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace parlaneo::desktop
