// The record of files received directly on disk: the JSON read as it always
// was, the journal over it, its fold once it has outgrown the JSON, a line cut
// short, and damaged files kept aside instead of being written over.
#include "transfers/receipt_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "parlaneo/common/escaped_json.h"
#include "test_support.h"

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
  ASSERT_TRUE(record.fold(memory));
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
// could be read counts, and the fold writes it anew with the receipts since.
TEST_F(ReceiptRecordTest, DamagedFileIsKeptAsideAndTheRestIsRead) {
  struct Case {
    std::string what;
    std::string json;     // empty: no JSON
    std::string journal;  // empty: no journal
    bool json_damaged;    // else the journal is
    Receipts read;        // what load returns
  };
  const std::string good_json = direct_received_json({{kA, "/d/a"}});
  const std::string good_journal = line(kB, "/d/b");
  const Case cases[] = {
      {"JSON cut short",
       good_json.substr(0, good_json.size() - 3),
       good_journal,
       true,
       {{kB, "/d/b"}}},
      {"JSON followed by text", good_json + " x", good_journal, true, {{kB, "/d/b"}}},
      {"JSON an array", "[\"" + kA + "\"]", good_journal, true, {{kB, "/d/b"}}},
      {"JSON empty", " ", good_journal, true, {{kB, "/d/b"}}},
      {"JSON larger than the bound",
       direct_received_json({{kA, std::string(300, 'p')}}),
       good_journal,
       true,
       {{kB, "/d/b"}}},
      {"journal line not JSON",
       good_json,
       good_journal + "{\"" + kC + "\n" + line(kD, "/d/d"),
       false,
       {{kA, "/d/a"}, {kB, "/d/b"}, {kD, "/d/d"}}},
      {"journal line of a number",
       good_json,
       "{\"" + kC + "\":3}\n" + good_journal,
       false,
       {{kA, "/d/a"}, {kB, "/d/b"}}},
      {"journal larger than the bound",
       good_json,
       line(kC, std::string(300, 'p')),
       false,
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
    EXPECT_EQ(read_all(aside(damaged, 2)), original);
    EXPECT_EQ(read_all(aside(damaged, 1)), "earlier");
    EXPECT_FALSE(fs::exists(damaged));

    ASSERT_TRUE(record.fold_due()) << "what was read is written anew";
    ASSERT_TRUE(record.append({{kD, "/d/d (1)"}}));
    memory[kD] = "/d/d (1)";
    ASSERT_TRUE(record.fold(memory));
    EXPECT_EQ(ReceiptRecord(dir_.path()).load(), memory);
    EXPECT_EQ(read_all(aside(damaged, 2)), original);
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
  EXPECT_FALSE(record.fold({{kA, "/d/a"}}));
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

}  // namespace
}  // namespace parlaneo::desktop
