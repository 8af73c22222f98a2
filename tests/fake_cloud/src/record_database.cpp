/*
 * Keeps the server's records in one SQLite file: load reads all tables into a single Loaded value,
 * and the save and delete methods write one change at a time. They work through Statement, which
 * prepares the SQL, binds values by position and steps through the result, turning SQLite errors
 * into exceptions. A single statement commits by itself, while removing a share and saving a
 * transfer touch two tables and so run in explicit transactions. The column order in each SQL text
 * must agree with the bind calls or column numbers beside it.
 */
#include "record_database.h"

#include <sqlite3.h>

#include <charconv>
#include <stdexcept>

namespace parlaneo::fake_cloud {

using Account = FakeCloud::Account;
using Device = FakeCloud::Device;
using StoredFile = FakeCloud::StoredFile;
using StoredFolder = FakeCloud::StoredFolder;
using StoredShare = FakeCloud::StoredShare;
using StoredTransfer = FakeCloud::StoredTransfer;

namespace {

// Runs at each opening. IF NOT EXISTS leaves a table that is already there untouched, so a column
// added here does not reach an existing database file. Flags are stored as 0 or 1, and optional
// fields are the columns that may be NULL. No foreign keys link the tables: deleting a row removes
// nothing from another one.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts(
  id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE, password_hash TEXT NOT NULL,
  display_name TEXT, verified INTEGER NOT NULL, created_at TEXT NOT NULL,
  ca_secret TEXT NOT NULL, ca_pub TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS tokens(
  key TEXT PRIMARY KEY, access INTEGER NOT NULL, session_id TEXT NOT NULL,
  account_id TEXT NOT NULL, device_id TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS devices(
  account_id TEXT NOT NULL, id TEXT NOT NULL, name TEXT NOT NULL, platform TEXT NOT NULL,
  pub_key TEXT, last_seen_at TEXT, created_at TEXT NOT NULL, PRIMARY KEY(account_id, id));
CREATE TABLE IF NOT EXISTS folders(
  id TEXT PRIMARY KEY, account_id TEXT NOT NULL, name TEXT NOT NULL, parent_id TEXT,
  created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS files(
  id TEXT PRIMARY KEY, account_id TEXT NOT NULL, name TEXT NOT NULL, folder_id TEXT,
  size INTEGER NOT NULL, sha256 TEXT NOT NULL, received TEXT NOT NULL,
  complete INTEGER NOT NULL, created_at TEXT NOT NULL, trashed_at TEXT);
CREATE TABLE IF NOT EXISTS shares(
  id TEXT PRIMARY KEY, account_id TEXT NOT NULL, file_id TEXT NOT NULL, code TEXT NOT NULL,
  expires_hours INTEGER, created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS transfers(
  id TEXT PRIMARY KEY, seq INTEGER NOT NULL, account_id TEXT NOT NULL, file_id TEXT NOT NULL,
  path_kind TEXT NOT NULL, created_at TEXT NOT NULL, acks INTEGER NOT NULL,
  sender_device_id TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS deliveries(
  transfer_id TEXT NOT NULL, position INTEGER NOT NULL, device_id TEXT NOT NULL,
  state TEXT NOT NULL, PRIMARY KEY(transfer_id, position));
CREATE TABLE IF NOT EXISTS quotas(account_id TEXT PRIMARY KEY, bytes INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS revoked_shares(code TEXT PRIMARY KEY);
)sql";

// sqlite3_errmsg describes the latest call on the connection, so this has to come before any
// further call on `db`.
[[noreturn]] void fail(sqlite3* db, const std::string& what) {
  throw std::runtime_error("fake_cloud: " + what + ": " + sqlite3_errmsg(db));
}

// One prepared statement: bind the values in order, then run it.
class Statement {
 public:
  // The length -1 makes SQLite read the text up to its terminating zero. Only the first statement
  // of a text is prepared, which is why the schema goes through exec instead.
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) fail(db, sql);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  // A copy would finalize the same statement twice.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // SQLite numbers parameters from 1, so bound_ is raised before use: the first call binds 1, the
  // second 2. SQLITE_TRANSIENT has SQLite copy the bytes, so the string need not outlive this
  // call.
  Statement& text(const std::string& value) {
    check(sqlite3_bind_text(stmt_, ++bound_, value.data(), static_cast<int>(value.size()),
                            SQLITE_TRANSIENT));
    return *this;
  }
  // An absent value still takes up a position as NULL, which keeps the later values on their own
  // parameters.
  Statement& text(const std::optional<std::string>& value) {
    return value ? text(*value) : null();
  }
  Statement& integer(std::int64_t value) {
    check(sqlite3_bind_int64(stmt_, ++bound_, value));
    return *this;
  }
  Statement& null() {
    check(sqlite3_bind_null(stmt_, ++bound_));
    return *this;
  }
  // Runs a statement that answers no rows.
  void run() {
    // A returned row counts as a failure here too, since anything but SQLITE_DONE throws.
    if (sqlite3_step(stmt_) != SQLITE_DONE) fail(db_, "write");
  }
  // The next row; false after the last.
  bool next() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) fail(db_, "read");
    return false;
  }
  // Returns a copy, because SQLite's pointer lasts no longer than the next step. NULL comes back
  // as an empty string; use maybe where the two must differ. The text is fetched before its byte
  // count, as fetching may convert the value and change its length.
  std::string column(int i) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)))
                : std::string();
  }
  // The type is asked for first, since reading a column as text may convert it. NULL gives
  // nothing, while a stored empty string stays an empty string.
  std::optional<std::string> maybe(int i) const {
    if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
    return column(i);
  }
  std::int64_t number(int i) const { return sqlite3_column_int64(stmt_, i); }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) fail(db_, "bind");
  }

  // Borrowed from the RecordDatabase, which closes it.
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  // Never goes back to 0, so a Statement serves for one round of values.
  int bound_ = 0;
};

// "START-END,START-END" of the merged ranges a file has received.
std::string ranges_text(const std::map<std::uint64_t, std::uint64_t>& ranges) {
  // The ranges {0: 100, 200: 300} become "0-100,200-300"; an empty map becomes an empty string.
  std::string out;
  for (const auto& [start, end] : ranges) {
    if (!out.empty()) out += ',';
    out += std::to_string(start) + '-' + std::to_string(end);
  }
  return out;
}

// The reverse of ranges_text. In "0-100,200-300" the comma is at 5, so the first item is "0-100"
// with its dash at 1; cutting 6 characters leaves "200-300" for the next turn. An item without a
// dash is skipped.
std::map<std::uint64_t, std::uint64_t> ranges_of(std::string_view text) {
  std::map<std::uint64_t, std::uint64_t> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    // Without a comma the count is npos, and substr then takes all that is left.
    const std::string_view item = text.substr(0, comma);
    const auto dash = item.find('-');
    std::uint64_t start = 0, end = 0;
    if (dash != std::string_view::npos) {
      std::from_chars(item.data(), item.data() + dash, start);
      std::from_chars(item.data() + dash + 1, item.data() + item.size(), end);
      // Drops empty or reversed ranges such as "5-5". A number that cannot be parsed stays 0.
      if (end > start) out.emplace(start, end);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

RecordDatabase::RecordDatabase(const std::filesystem::path& file) {
  if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails. Its message is copied before the
    // handle is closed, and the closing is done here because a constructor that throws gets no
    // destructor call.
    const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw std::runtime_error("fake_cloud: cannot open " + file.string() + ": " + message);
  }
  // Waits up to 5000 ms for another connection's lock instead of failing at once. It is set first
  // so that the statements below profit from it too.
  sqlite3_busy_timeout(db_, 5000);
  exec("PRAGMA journal_mode=WAL");
  // Every commit reaches the disk before the answer that reports it goes out.
  exec("PRAGMA synchronous=FULL");
  exec(kSchema);
}

// sqlite3_close refuses while statements are open. Each Statement here lives within one method
// call, so none is left by now.
RecordDatabase::~RecordDatabase() { sqlite3_close(db_); }

void RecordDatabase::exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    // The message belongs to SQLite: it is copied into a string first, then released with
    // sqlite3_free.
    const std::string message = error ? error : "unknown error";
    sqlite3_free(error);
    throw std::runtime_error(std::string("fake_cloud: ") + message);
  }
}

// Each block ends its query before the next one starts. Transfers have to be read before
// deliveries, which are attached to them.
RecordDatabase::Loaded RecordDatabase::load() {
  Loaded out;
  {
    // The rowid order is the order in which accounts were first saved, because save_account
    // updates an existing row in place.
    Statement q(db_,
                "SELECT id, email, password_hash, display_name, verified, created_at, ca_secret, "
                "ca_pub FROM accounts ORDER BY rowid");
    while (q.next()) {
      Account a;
      a.id = q.column(0);
      a.email = q.column(1);
      a.password_hash = q.column(2);
      a.display_name = q.maybe(3);
      a.verified = q.number(4) != 0;
      a.created_at = q.column(5);
      a.ca_secret_hex = q.column(6);
      a.ca_pub_hex = q.column(7);
      out.accounts.push_back(std::move(a));
    }
  }
  {
    Statement q(db_, "SELECT key, access, session_id, account_id, device_id FROM tokens");
    while (q.next()) {
      // The fields are filled in declaration order: id, account_id, device_id. The access flag
      // then picks the map, 1 for access tokens and 0 for refresh tokens.
      SessionRef session{q.column(2), q.column(3), q.column(4)};
      (q.number(1) != 0 ? out.access_tokens : out.refresh_tokens)[q.column(0)] = session;
    }
  }
  {
    Statement q(db_,
                "SELECT account_id, id, name, platform, pub_key, last_seen_at, created_at "
                "FROM devices ORDER BY rowid");
    while (q.next()) {
      Device d;
      d.id = q.column(1);
      d.name = q.column(2);
      d.platform = q.column(3);
      d.pub_key = q.maybe(4);
      d.last_seen_at = q.maybe(5);
      d.created_at = q.column(6);
      // Rows arrive in rowid order, so each account's list keeps the order in which its devices
      // were first saved.
      out.devices[q.column(0)].push_back(std::move(d));
    }
  }
  {
    Statement q(db_, "SELECT id, account_id, name, parent_id, created_at FROM folders");
    while (q.next()) {
      StoredFolder f{q.column(0), q.column(1), q.column(2), q.maybe(3), q.column(4)};
      // The map's key is copied from f.id before f is moved into the value, since a pair builds
      // its first member first.
      out.folders.emplace(f.id, std::move(f));
    }
  }
  {
    Statement q(db_,
                "SELECT id, account_id, name, folder_id, size, sha256, received, complete, "
                "created_at, trashed_at FROM files");
    while (q.next()) {
      StoredFile f;
      f.id = q.column(0);
      f.account_id = q.column(1);
      f.name = q.column(2);
      f.folder_id = q.maybe(3);
      f.size = static_cast<std::uint64_t>(q.number(4));
      f.sha256 = q.column(5);
      f.received = ranges_of(q.column(6));
      f.complete = q.number(7) != 0;
      f.created_at = q.column(8);
      // The time of trashing is a column of the file's row but lives in a map of its own in
      // memory. This has to happen before the next line moves f and its id away.
      if (auto trashed = q.maybe(9)) out.trash.emplace(f.id, *trashed);
      out.files.emplace(f.id, std::move(f));
    }
  }
  {
    Statement q(db_,
                "SELECT id, account_id, file_id, code, expires_hours, created_at FROM shares");
    while (q.next()) {
      StoredShare s{q.column(0), q.column(1), q.column(2), q.column(3), std::nullopt,
                    q.column(5)};
      // NULL means that no expiry was set; a stored 0 would come back as 0.
      if (q.maybe(4)) s.expires_hours = q.number(4);
      out.shares.emplace(s.id, std::move(s));
    }
  }
  {
    Statement q(db_, "SELECT code FROM revoked_shares");
    while (q.next()) out.revoked_share_codes.insert(q.column(0));
  }
  {
    Statement q(db_,
                "SELECT id, seq, account_id, file_id, path_kind, created_at, acks, "
                "sender_device_id FROM transfers");
    while (q.next()) {
      StoredTransfer t;
      t.id = q.column(0);
      t.seq = static_cast<std::uint64_t>(q.number(1));
      t.account_id = q.column(2);
      t.file_id = q.column(3);
      t.path_kind = q.column(4);
      t.created_at = q.column(5);
      t.acks = static_cast<int>(q.number(6));
      t.sender_device_id = q.column(7);
      out.transfers.emplace(t.id, std::move(t));
    }
  }
  {
    // Sorting by position restores the order the deliveries had in the transfer's list.
    Statement q(db_, "SELECT transfer_id, device_id, state FROM deliveries ORDER BY transfer_id, position");
    while (q.next()) {
      auto it = out.transfers.find(q.column(0));
      // A delivery whose transfer has no row is skipped.
      if (it != out.transfers.end()) it->second.deliveries.push_back({q.column(1), q.column(2)});
    }
  }
  {
    Statement q(db_, "SELECT account_id, bytes FROM quotas");
    while (q.next()) out.quotas[q.column(0)] = static_cast<std::uint64_t>(q.number(1));
  }
  return out;
}

// An existing id is updated in place, which keeps its rowid and so its place in load's order;
// INSERT OR REPLACE would give it a new one. created_at and the two ca_ columns are left out of
// the update and keep their first values. The conflict rule covers the id alone, so an e-mail that
// belongs to another account breaks UNIQUE and throws.
void RecordDatabase::save_account(const Account& a) {
  Statement(db_,
            "INSERT INTO accounts(id, email, password_hash, display_name, verified, created_at, "
            "ca_secret, ca_pub) VALUES(?,?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET "
            "email=excluded.email, password_hash=excluded.password_hash, "
            "display_name=excluded.display_name, verified=excluded.verified")
      .text(a.id)
      .text(a.email)
      .text(a.password_hash)
      .text(a.display_name)
      .integer(a.verified ? 1 : 0)
      .text(a.created_at)
      .text(a.ca_secret_hex)
      .text(a.ca_pub_hex)
      .run();
}

// Both kinds of token share one table and one key space: saving a key again replaces its row,
// whichever kind it was.
void RecordDatabase::save_token(const std::string& key, bool access, const SessionRef& session) {
  Statement(db_,
            "INSERT OR REPLACE INTO tokens(key, access, session_id, account_id, device_id) "
            "VALUES(?,?,?,?,?)")
      .text(key)
      .integer(access ? 1 : 0)
      .text(session.id)
      .text(session.account_id)
      .text(session.device_id)
      .run();
}

void RecordDatabase::delete_token(const std::string& key) {
  Statement(db_, "DELETE FROM tokens WHERE key = ?").text(key).run();
}

// Clears one whole kind across all accounts: true removes the rows with access = 1, false those
// with 0.
void RecordDatabase::delete_tokens(bool access) {
  Statement(db_, "DELETE FROM tokens WHERE access = ?").integer(access ? 1 : 0).run();
}

// The conflict is on account and device together, so one device id can be kept under several
// accounts. An update leaves the rowid alone, which load's order depends on, but unlike for
// accounts it also overwrites created_at.
void RecordDatabase::save_device(const std::string& account_id, const Device& d) {
  Statement(db_,
            "INSERT INTO devices(account_id, id, name, platform, pub_key, last_seen_at, "
            "created_at) VALUES(?,?,?,?,?,?,?) ON CONFLICT(account_id, id) DO UPDATE SET "
            "name=excluded.name, platform=excluded.platform, pub_key=excluded.pub_key, "
            "last_seen_at=excluded.last_seen_at, created_at=excluded.created_at")
      .text(account_id)
      .text(d.id)
      .text(d.name)
      .text(d.platform)
      .text(d.pub_key)
      .text(d.last_seen_at)
      .text(d.created_at)
      .run();
}

void RecordDatabase::save_folder(const StoredFolder& f) {
  Statement(db_,
            "INSERT OR REPLACE INTO folders(id, account_id, name, parent_id, created_at) "
            "VALUES(?,?,?,?,?)")
      .text(f.id)
      .text(f.account_id)
      .text(f.name)
      .text(f.parent_id)
      .text(f.created_at)
      .run();
}

// Removes this row alone; folders and files that name it as their parent or folder keep that id.
void RecordDatabase::delete_folder(const std::string& id) {
  Statement(db_, "DELETE FROM folders WHERE id = ?").text(id).run();
}

// The whole row is replaced, so each save must pass the current trashed_at: giving nothing for a
// file in the trash clears its mark in the database.
void RecordDatabase::save_file(const StoredFile& f, const std::optional<std::string>& trashed_at) {
  Statement(db_,
            "INSERT OR REPLACE INTO files(id, account_id, name, folder_id, size, sha256, "
            "received, complete, created_at, trashed_at) VALUES(?,?,?,?,?,?,?,?,?,?)")
      .text(f.id)
      .text(f.account_id)
      .text(f.name)
      .text(f.folder_id)
      .integer(static_cast<std::int64_t>(f.size))
      .text(f.sha256)
      .text(ranges_text(f.received))
      .integer(f.complete ? 1 : 0)
      .text(f.created_at)
      .text(trashed_at)
      .run();
}

void RecordDatabase::delete_file(const std::string& id) {
  Statement(db_, "DELETE FROM files WHERE id = ?").text(id).run();
}

void RecordDatabase::save_share(const StoredShare& s) {
  // A named statement instead of one chain, because expires_hours needs either a number or NULL.
  // Both branches use up position 5, so created_at lands on 6 either way.
  Statement q(db_,
              "INSERT OR REPLACE INTO shares(id, account_id, file_id, code, expires_hours, "
              "created_at) VALUES(?,?,?,?,?,?)");
  q.text(s.id).text(s.account_id).text(s.file_id).text(s.code);
  if (s.expires_hours) q.integer(*s.expires_hours);
  else q.null();
  q.text(s.created_at).run();
}

void RecordDatabase::delete_share(const std::string& id, const std::string& code) {
  // One transaction keeps the two tables in step: a failure between the statements must not remove
  // the share without recording its code as revoked.
  exec("BEGIN");
  try {
    Statement(db_, "DELETE FROM shares WHERE id = ?").text(id).run();
    // OR IGNORE lets a code that is already listed pass without an error.
    Statement(db_, "INSERT OR IGNORE INTO revoked_shares(code) VALUES(?)").text(code).run();
  } catch (...) {
    exec("ROLLBACK");
    throw;
  }
  exec("COMMIT");
}

void RecordDatabase::save_transfer(const StoredTransfer& t) {
  // The transfer and its deliveries change together or not at all, so load cannot find a transfer
  // with half of its list.
  exec("BEGIN");
  try {
    Statement(db_,
              "INSERT OR REPLACE INTO transfers(id, seq, account_id, file_id, path_kind, "
              "created_at, acks, sender_device_id) VALUES(?,?,?,?,?,?,?,?)")
        .text(t.id)
        .integer(static_cast<std::int64_t>(t.seq))
        .text(t.account_id)
        .text(t.file_id)
        .text(t.path_kind)
        .text(t.created_at)
        .integer(t.acks)
        .text(t.sender_device_id)
        .run();
    // The old list is cleared before the new one is written. If a transfer goes from three
    // deliveries to two, positions 0 and 1 are inserted afresh and the old row at 2 is gone.
    Statement(db_, "DELETE FROM deliveries WHERE transfer_id = ?").text(t.id).run();
    for (std::size_t i = 0; i < t.deliveries.size(); ++i) {
      Statement(db_,
                "INSERT INTO deliveries(transfer_id, position, device_id, state) "
                "VALUES(?,?,?,?)")
          .text(t.id)
          .integer(static_cast<std::int64_t>(i))
          .text(t.deliveries[i].device_id)
          .text(t.deliveries[i].state)
          .run();
    }
    // Inside the try block, so that a failed commit is rolled back as well and the next BEGIN does
    // not meet an open transaction.
    exec("COMMIT");
  } catch (...) {
    // Calls SQLite directly and ignores the result: exec could throw here and hide the first
    // error, and SQLite may have rolled back on its own already.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// SQLite integers are signed, so a value from 2^63 up is stored as a negative number; the largest
// one becomes -1. The cast in load turns it back into the same value.
void RecordDatabase::save_quota(const std::string& account_id, std::uint64_t bytes) {
  Statement(db_, "INSERT OR REPLACE INTO quotas(account_id, bytes) VALUES(?,?)")
      .text(account_id)
      .integer(static_cast<std::int64_t>(bytes))
      .run();
}

}  // namespace parlaneo::fake_cloud
