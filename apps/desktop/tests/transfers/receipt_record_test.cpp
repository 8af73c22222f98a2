// The record of files received directly on disk: the JSON read as it always
// was, the journal over it, its fold once it has outgrown the JSON, a line cut
// short, and damaged files kept aside instead of being written over.
#include "transfers/receipt_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/logging.h"
#include "parlaneo/common/escaped_json.h"
#include "parlaneo/platform/file_io.h"
#include "parlaneo/platform/folder_sync_failure.h"
#include "test_support.h"

extern char** environ;

namespace parlaneo::desktop {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string kA(64, 'a'), kB(64, 'b'), kC(64, 'c'), kD(64, 'd');

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_all(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string line(const std::string& sha256, const std::string& path) {
  return direct_received_json({{sha256, path}}) + "\n";
}

TEST(DirectReceivedFile, OnlyAnObjectOfStringsIsRead) {
  struct Case {
    const char* text;
    std::optional<Receipts> want;
  };
  const Case cases[] = {
      {R"({"aa":"/x/a","bb":"C:\\d\\b"})", Receipts{{"aa", "/x/a"}, {"bb", "C:\\d\\b"}}},
      {" \n{}\t ", Receipts{}},
      {R"({"aa":"/1","aa":"/2"})", Receipts{{"aa", "/2"}}},
      {"", std::nullopt},
      {R"(["aa"])", std::nullopt},
      {R"({"aa":1})", std::nullopt},
      {R"({"aa":null})", std::nullopt},
      {R"({"aa":"/x/a","bb":{"path":"/x/b","size":3}})", std::nullopt},
      {R"({"aa":"/x"} x)", std::nullopt},
      {R"({"aa":"/x"}{})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_direct_received(c.text), c.want) << c.text;
}

// The record read through a tree, as parse_escaped_json reads any JSON: what
// the record's own reader must give for every text.
std::optional<Receipts> read_through_tree(std::string_view text) {
  nlohmann::json value = common::parse_escaped_json(text);
  if (!value.is_object()) return std::nullopt;
  Receipts out;
  for (const auto& [key, path] : value.items()) {
    if (!path.is_string()) return std::nullopt;
    out.insert_or_assign(key, path.get<std::string>());
  }
  return out;
}

TEST(DirectReceivedFile, StringsAreReadAsAnyJsonOfTheProgramIs) {
  const std::string_view texts[] = {
      R"({"aa":"\u00e9","bb":"\u00E9"})",
      R"({"aa":"\udce9\udcff\udc80"})",
      R"({"a\udce9":"x"})",
      R"({"aa":"\ud83d\ude00"})",
      R"({"aa":"\ud83d\udce9"})",
      R"({"aa":"\ud83d"})",
      R"({"aa":"\ud83dx"})",
      R"({"aa":"\ud83d\u0041"})",
      R"({"aa":"\ude00"})",
      R"({"aa":"\udc7f"})",
      R"({"aa":"\udd00"})",
      R"({"aa":"a\u0000b"})",
      R"({"aa":"\"\\\/\b\f\n\r\t"})",
      "{\"aa\":\"tab\there\"}",
      "{\"aa\":\"\xff\"}",
      "{\"aa\":\"\xc3\"}",
      "{\"aa\":\"T\xc3\xa9l\xc3\xa9" "chargements\"}",
      "{\"aa\":\"\xed\xa0\x80\"}",
      R"({"aa":"\x"})",
      R"({"aa":"\u12"})",
      R"({"aa":"\u12G4"})",
      R"({"aa" "b"})",
      R"({"aa":"b",})",
      R"({,})",
      R"({"aa":"b")",
      R"({"aa":"b)",
      R"({"aa":"b"}})",
      R"({ "aa" : "b" , "cc" : "d" })",
      "\r\n{\"aa\":\"b\"}\r\n",
      R"({aa:"b"})",
      R"({"aa":'b'})",
      R"({"aa":["b"]})",
      R"("aa")",
      "",
  };
  for (const std::string_view text : texts) {
    EXPECT_EQ(parse_direct_received(text), read_through_tree(text)) << text;
  }
}

class ReceiptRecordTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_.path() / "direct_received.json"; }
  fs::path journal() const { return dir_.path() / "direct_received.journal"; }
  fs::path aside(const fs::path& of, int n) const {
    return fs::path(of.string() + ".bad-" + std::to_string(n));
  }
  TempDir dir_;
};

// Appends go to the journal, over the JSON, until the journal holds more than
// the JSON (and the floor); the fold then writes everything as the JSON, in
// its old form, and the journal starts empty.
TEST_F(ReceiptRecordTest, JournalGrowsUntilItOutgrowsTheFileThenIsFolded) {
  const std::string a = "/d/" + std::string(100, 'a'), b = "/d/" + std::string(100, 'b');
  const std::string seeded = direct_received_json({{kA, a}, {kB, b}});
  write_all(file(), seeded);
  ReceiptRecord record(dir_.path(), ReceiptTuning{.fold_floor_bytes = 1});
  Receipts memory = record.load();
  EXPECT_EQ(memory, (Receipts{{kA, a}, {kB, b}}));
  EXPECT_FALSE(record.fold_due());

  // A newer path for a and a new c: one write of two lines, the JSON untouched.
  ASSERT_TRUE(record.append({{kA, "/d/a (1)"}, {kC, "/d/c"}}));
  EXPECT_EQ(read_all(journal()), line(kA, "/d/a (1)") + line(kC, "/d/c"));
  EXPECT_EQ(read_all(file()), seeded);
  EXPECT_FALSE(record.fold_due()) << "the journal is still smaller than the JSON";
  EXPECT_EQ(ReceiptRecord(dir_.path()).load(), (Receipts{{kA, "/d/a (1)"}, {kB, b}, {kC, "/d/c"}}));

  const std::string d = "/d/" + std::string(200, 'd');
  ASSERT_TRUE(record.append({{kD, d}}));
  ASSERT_TRUE(record.fold_due());
  memory = {{kA, "/d/a (1)"}, {kB, b}, {kC, "/d/c"}, {kD, d}};
  ASSERT_TRUE(record.fold());
  EXPECT_EQ(read_all(file()), direct_received_json(memory));
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_FALSE(record.fold_due());

  ASSERT_TRUE(record.append({{kB, "/d/b (1)"}}));
  EXPECT_EQ(read_all(journal()), line(kB, "/d/b (1)"));
  memory[kB] = "/d/b (1)";
  EXPECT_EQ(ReceiptRecord(dir_.path()).load(), memory);
}

// Below the floor the journal is not folded, however small the JSON.
TEST_F(ReceiptRecordTest, SmallJournalIsNotFolded) {
  ReceiptRecord record(dir_.path());
  EXPECT_TRUE(record.load().empty());
  ASSERT_TRUE(record.append({{kA, "/d/a"}, {kB, "/d/b"}}));
  EXPECT_FALSE(record.fold_due());
  EXPECT_FALSE(fs::exists(file()));
}

// A crash in the middle of an append leaves a last line without its end: it
// is passed over, and the next append starts on a line of its own.
TEST_F(ReceiptRecordTest, LineCutShortIsPassedOverAndCutOff) {
  const std::string whole = line(kA, "/d/a") + line(kB, "/d/b");
  const std::string torn = line(kC, "/d/c");
  for (std::size_t cut = 0; cut < torn.size(); ++cut) {
    SCOPED_TRACE(cut);
    write_all(journal(), whole + torn.substr(0, cut));
    ReceiptRecord record(dir_.path());
    EXPECT_EQ(record.load(), (Receipts{{kA, "/d/a"}, {kB, "/d/b"}}));
    EXPECT_FALSE(record.fold_due());
    ASSERT_TRUE(record.append({{kD, "/d/d"}}));
    EXPECT_EQ(read_all(journal()), whole + line(kD, "/d/d"));
    EXPECT_FALSE(fs::exists(aside(journal(), 1)));
  }
}

// A file that cannot be read whole is moved aside, never written over: what
// could be read counts. A JSON of the wrong form or either file beyond the
// bound goes aside at once; a journal with damaged lines stays in place until
// the fold has written its good lines into the JSON, and goes aside then.
TEST_F(ReceiptRecordTest, DamagedFileIsKeptAsideAndTheRestIsRead) {
  struct Case {
    std::string what;
    std::string json;     // empty: no JSON
    std::string journal;  // empty: no journal
    bool json_damaged;    // else the journal is
    bool aside_at_load;   // else only once folded
    Receipts read;        // what load returns
  };
  const std::string good_json = direct_received_json({{kA, "/d/a"}});
  const std::string good_journal = line(kB, "/d/b");
  const Case cases[] = {
      {"JSON cut short",
       good_json.substr(0, good_json.size() - 3),
       good_journal,
       true,
       true,
       {{kB, "/d/b"}}},
      {"JSON followed by text", good_json + " x", good_journal, true, true, {{kB, "/d/b"}}},
      {"JSON an array", "[\"" + kA + "\"]", good_journal, true, true, {{kB, "/d/b"}}},
      {"JSON empty", " ", good_journal, true, true, {{kB, "/d/b"}}},
      {"JSON larger than the bound",
       direct_received_json({{kA, std::string(300, 'p')}}),
       good_journal,
       true,
       true,
       {{kB, "/d/b"}}},
      {"journal line not JSON",
       good_json,
       good_journal + "{\"" + kC + "\n" + line(kD, "/d/d"),
       false,
       false,
       {{kA, "/d/a"}, {kB, "/d/b"}, {kD, "/d/d"}}},
      {"journal line of a number",
       good_json,
       "{\"" + kC + "\":3}\n" + good_journal,
       false,
       false,
       {{kA, "/d/a"}, {kB, "/d/b"}}},
      {"journal larger than the bound",
       good_json,
       line(kC, std::string(300, 'p')),
       false,
       true,
       {{kA, "/d/a"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    if (!c.json.empty()) write_all(file(), c.json);
    if (!c.journal.empty()) write_all(journal(), c.journal);
    const fs::path damaged = c.json_damaged ? file() : journal();
    const std::string original = read_all(damaged);
    // A name taken by an earlier damaged copy is not taken again.
    write_all(aside(damaged, 1), "earlier");

    ReceiptRecord record(dir_.path(), ReceiptTuning{.max_read_bytes = 256});
    Receipts memory = record.load();
    EXPECT_EQ(memory, c.read);
    if (c.aside_at_load) {
      EXPECT_EQ(read_all(aside(damaged, 2)), original);
      EXPECT_FALSE(fs::exists(damaged));
    } else {
      EXPECT_EQ(read_all(damaged), original);
      EXPECT_FALSE(fs::exists(aside(damaged, 2)));
      EXPECT_EQ(ReceiptRecord(dir_.path()).load(), c.read) << "a next start reads it again";
    }

    // What was read of a damaged file is written anew; a journal moved aside
    // whole leaves the JSON as it was.
    const bool rewritten = c.json_damaged || !c.aside_at_load;
    ASSERT_EQ(record.fold_due(), rewritten);
    if (rewritten) {
      ASSERT_TRUE(record.fold());
    }
    EXPECT_EQ(parse_direct_received(read_all(file())), c.read);
    EXPECT_EQ(read_all(aside(damaged, 2)), original);
    EXPECT_EQ(read_all(aside(damaged, 1)), "earlier");
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_FALSE(record.fold_due());

    ASSERT_TRUE(record.append({{kD, "/d/d (1)"}}));
    memory[kD] = "/d/d (1)";
    EXPECT_EQ(ReceiptRecord(dir_.path()).load(), memory);
    EXPECT_FALSE(fs::exists(aside(damaged, 3)));
  }
}

// A record that cannot be read at all stays where it is, and nothing is
// folded over it however long the journal grows; receipts still reach the
// journal.
TEST_F(ReceiptRecordTest, UnreadableFileIsNeverFoldedOver) {
  ASSERT_EQ(mkfifo(file().c_str(), 0600), 0);
  ReceiptRecord record(dir_.path(), ReceiptTuning{.fold_floor_bytes = 1});
  EXPECT_TRUE(record.load().empty());
  ASSERT_TRUE(record.append({{kA, "/d/a"}, {kB, "/d/b"}}));
  EXPECT_FALSE(record.fold_due());
  EXPECT_FALSE(record.fold());
  EXPECT_TRUE(fs::is_fifo(file()));
  EXPECT_FALSE(fs::exists(aside(file(), 1)));
  EXPECT_EQ(read_all(journal()), line(kA, "/d/a") + line(kB, "/d/b"));
}

// Receipts whose append failed go with the next append.
TEST_F(ReceiptRecordTest, FailedAppendIsMadeGoodByTheNext) {
  ReceiptRecord record(dir_.path());
  (void)record.load();
  fs::create_directory(journal());
  EXPECT_FALSE(record.append({{kA, "/d/a"}}));
  fs::remove(journal());
  ASSERT_TRUE(record.append({{kB, "/d/b"}}));
  EXPECT_EQ(read_all(journal()), line(kA, "/d/a") + line(kB, "/d/b"));
}

// What a fold cut short left beside the record (its JSON written under a
// temporary name) is removed at the next start; other files stay.
TEST_F(ReceiptRecordTest, WhatACutFoldLeftIsRemovedAtStart) {
  write_all(file(), direct_received_json({{kA, "/d/a"}}));
  const std::string left[] = {".direct_received.json.tmp-0123456789ab",
                              ".direct_received.json.tmp-ffffffffffff"};
  const std::string kept[] = {".config.json.tmp-0123456789ab", "direct_received.json.bad-1",
                              "direct_received.json.tmp-0123456789ab"};
  for (const auto& name : left) write_all(dir_.path() / name, "{\"" + kB + "\":\"/d/b\"");
  for (const auto& name : kept) write_all(dir_.path() / name, "kept");
  ReceiptRecord record(dir_.path());
  EXPECT_EQ(record.load(), (Receipts{{kA, "/d/a"}}));
  for (const auto& name : left) EXPECT_FALSE(fs::exists(dir_.path() / name)) << name;
  for (const auto& name : kept) EXPECT_EQ(read_all(dir_.path() / name), "kept") << name;
}

// Two records of one folder with descriptors of their own, as two programs
// on one data folder have: a fold of one takes the journal the other still
// has open, and the other's next receipts must reach the journal in its place.
TEST_F(ReceiptRecordTest, TwoWritersKeepEachOthersReceiptsThroughFolds) {
  ReceiptRecord first(dir_.path()), second(dir_.path());
  (void)first.load();
  (void)second.load();
  ASSERT_TRUE(first.append({{kA, "/d/a"}}));
  ASSERT_TRUE(second.append({{kB, "/d/b"}}));
  ASSERT_TRUE(first.fold());
  EXPECT_EQ(parse_direct_received(read_all(file())), (Receipts{{kA, "/d/a"}, {kB, "/d/b"}}));
  ASSERT_TRUE(second.append({{kC, "/d/c"}}));
  EXPECT_EQ(read_all(journal()), line(kC, "/d/c"));
  ASSERT_TRUE(second.fold());
  ASSERT_TRUE(first.append({{kD, "/d/d"}}));
  EXPECT_EQ(ReceiptRecord(dir_.path()).load(),
            (Receipts{{kA, "/d/a"}, {kB, "/d/b"}, {kC, "/d/c"}, {kD, "/d/d"}}));
}

// Starts this test program again with `argv` before it and `env` added to
// its environment, running the tests that `filter` names; its exit status,
// its output left in `output`.
int run_this_program(std::vector<std::string> before, const std::string& filter,
                     const std::vector<std::string>& env, const fs::path& output) {
  std::vector<std::string> args = std::move(before);
  args.push_back(fs::read_symlink("/proc/self/exe").string());
  args.push_back("--gtest_filter=" + filter);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> vars(env);
  for (char** e = environ; *e; ++e) vars.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& var : vars) envp.push_back(var.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

const char* const kChildFolder = "PARLANEO_RECEIPTS_TEST_FOLDER";

std::string share_sha(int writer, int n) {
  std::string sha = kA;
  const std::string tag = std::to_string(writer) + "-" + std::to_string(n);
  sha.replace(0, tag.size(), tag);
  return sha;
}

// One program's share of the test below: receipts appended one by one, with
// a fold after every few.
void write_share(const fs::path& folder, int writer) {
  ReceiptRecord record(folder);
  (void)record.load();
  for (int n = 0; n < 200; ++n) {
    ASSERT_TRUE(record.append({{share_sha(writer, n), "/d/" + std::to_string(n)}}));
    if (n % 7 == 3) {
      ASSERT_TRUE(record.fold());
    }
  }
}

// Started by the test below as the second program.
TEST(ReceiptRecordSecondProgram, WritesItsShare) {
  const char* folder = std::getenv(kChildFolder);
  if (!folder) GTEST_SKIP() << "run by ReceiptRecordTest.TwoProgramsKeepEveryReceipt";
  write_share(folder, 2);
}

// Two programs on one data folder append and fold at the same time: the
// record keeps every receipt of both.
TEST_F(ReceiptRecordTest, TwoProgramsKeepEveryReceipt) {
  const fs::path output = dir_.path().parent_path() / (dir_.path().filename().string() + ".out");
  std::thread second([&] {
    const int status = run_this_program({}, "ReceiptRecordSecondProgram.WritesItsShare",
                                        {std::string(kChildFolder) + "=" + dir_.path().string()},
                                        output);
    EXPECT_EQ(status, 0) << read_all(output);
  });
  write_share(dir_.path(), 1);
  second.join();
  fs::remove(output);
  const Receipts all = ReceiptRecord(dir_.path()).load();
  for (int writer : {1, 2}) {
    for (int n = 0; n < 200; ++n) {
      EXPECT_TRUE(all.contains(share_sha(writer, n))) << writer << " " << n;
    }
  }
}

// Run inside a mount namespace of its own (below): a small tmpfs as the data
// folder, so full that a journal line fits but the fold's JSON does not.
TEST(ReceiptRecordOnAFullDisk, DamagedJournalKeepsItsGoodReceipts) {
  const char* folder_text = std::getenv(kChildFolder);
  if (!folder_text) GTEST_SKIP() << "run by ReceiptRecordTest.DamagedJournalOnAFullDisk";
  const fs::path folder(folder_text);
  ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  const fs::path json = folder / ReceiptRecord::kFileName;
  const fs::path journal = folder / ReceiptRecord::kJournalName;
  Receipts want = {{kA, "/d/in-the-json"}};
  write_all(json, direct_received_json(want));
  std::string lines;
  for (int n = 0; n < 1200; ++n) {
    const std::string sha = share_sha(n < 600 ? 1 : 2, n);
    const std::string path = "/home/user/Downloads/Parlaneo/file-" + std::to_string(n);
    lines += line(sha, path);
    want.emplace(sha, path);
    if (n == 599) lines += "{\"" + kB + "\":\n";
  }
  write_all(journal, lines);
  struct statvfs room {};
  ASSERT_EQ(::statvfs(folder.c_str(), &room), 0);
  const std::uint64_t free_bytes = std::uint64_t{room.f_bavail} * room.f_frsize;
  const std::uint64_t leave = 40 * 1024;
  ASSERT_GT(free_bytes, leave);
  ASSERT_LT(leave, lines.size() / 2) << "the JSON must not fit";
  write_all(folder / "filler", std::string(free_bytes - leave, 'f'));

  {
    ReceiptRecord full(folder);
    EXPECT_EQ(full.load(), want);
    ASSERT_TRUE(full.fold_due());
    EXPECT_FALSE(full.fold());
    ASSERT_TRUE(full.append({{kC, "/d/after"}})) << "a line still fits";
    want.emplace(kC, "/d/after");
    EXPECT_TRUE(fs::exists(journal));
    EXPECT_FALSE(fs::exists(journal.string() + ".bad-1"));
  }
  fs::remove(folder / "filler");
  {
    ReceiptRecord next_start(folder);
    EXPECT_EQ(next_start.load(), want);
    ASSERT_TRUE(next_start.fold());
    EXPECT_TRUE(fs::exists(journal.string() + ".bad-1"));
    EXPECT_FALSE(fs::exists(journal));
  }
  EXPECT_EQ(ReceiptRecord(folder).load(), want);
  EXPECT_EQ(::umount(folder.c_str()), 0);
}

TEST_F(ReceiptRecordTest, DamagedJournalOnAFullDisk) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts a tmpfs: root only";
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no unshare";
  const fs::path output = dir_.path().parent_path() / (dir_.path().filename().string() + ".out");
  const int status = run_this_program(
      {"/usr/bin/unshare", "--mount", "--propagation", "private"},
      "ReceiptRecordOnAFullDisk.DamagedJournalKeepsItsGoodReceipts",
      {std::string(kChildFolder) + "=" + dir_.path().string()}, output);
  EXPECT_EQ(status, 0) << read_all(output);
  fs::remove(output);
}

// The warnings of the record, as logged.
class RecordLog {
 public:
  RecordLog() { logger().sinks().push_back(sink_); }
  ~RecordLog() { std::erase(logger().sinks(), sink_); }
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : sink_->last_formatted()) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  static spdlog::logger& logger() { return log_target("parlaneo_desktop::receipt_record"); }
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
};

// A write that keeps failing is logged when it begins to fail and when it
// works again, not at every try; the receipts kept for the next try stay
// bounded, the newest kept.
TEST_F(ReceiptRecordTest, FailingAppendsAreLoggedOnceAndKeepTheNewestReceipts) {
  RecordLog log;
  ReceiptRecord record(dir_.path(), ReceiptTuning{.max_unwritten = 3});
  (void)record.load();
  fs::create_directory(journal());
  const std::string shas[] = {kA, kB, kC, kD, std::string(64, 'e')};
  for (const auto& sha : shas) EXPECT_FALSE(record.append({{sha, "/d/" + sha.substr(0, 1)}}));
  EXPECT_EQ(record.unwritten(), 3u);
  EXPECT_EQ(log.count("追加失败"), 1u);
  EXPECT_EQ(log.count("只留在内存中"), 1u);
  fs::remove(journal());
  ASSERT_TRUE(record.append({}));
  EXPECT_EQ(record.unwritten(), 0u);
  EXPECT_EQ(log.count("追加已恢复"), 1u);
  EXPECT_EQ(read_all(journal()), line(kC, "/d/c") + line(kD, "/d/d") + line(shas[4], "/d/e"));
}

// A folder sync that fails is a failed write: a new journal's receipts are
// kept for the next append, and a fold keeps the journal, whose receipts are
// otherwise only in a JSON that may not last.
TEST_F(ReceiptRecordTest, FailedFolderSyncsFailTheWrite) {
  RecordLog log;
  ReceiptRecord record(dir_.path(), ReceiptTuning{.fold_floor_bytes = 1});
  (void)record.load();
  const std::error_code eio(EIO, std::generic_category());
  {
    const platform::testing::ScopedFolderSyncFailure failing(eio);
    EXPECT_FALSE(record.append({{kA, "/d/a"}}));
    EXPECT_EQ(record.unwritten(), 1u);
  }
  ASSERT_TRUE(record.append({}));
  ASSERT_TRUE(record.fold_due());

  {
    const platform::testing::ScopedFolderSyncFailure failing(eio);
    EXPECT_FALSE(record.fold());
    EXPECT_FALSE(record.fold());
  }
  EXPECT_EQ(read_all(journal()), line(kA, "/d/a"));
  EXPECT_EQ(log.count("合并失败"), 1u);
  ASSERT_TRUE(record.fold_due()) << "tried again";
  ASSERT_TRUE(record.fold());
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_EQ(log.count("合并已恢复"), 1u);
  EXPECT_EQ(ReceiptRecord(dir_.path()).load(), (Receipts{{kA, "/d/a"}}));
}

}  // namespace
}  // namespace parlaneo::desktop
