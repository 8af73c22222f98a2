// The records of a fake cloud with a data folder, in an SQLite database: every
// change is written through as it happens (one transaction each, flushed to
// disk), and a server started on the same folder loads them all back.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "impl.h"

struct sqlite3;

namespace parlaneo::fake_cloud {

class RecordDatabase {
 public:
  // Opens (or makes) the database file and its tables.
  explicit RecordDatabase(const std::filesystem::path& file);
  ~RecordDatabase();
  RecordDatabase(const RecordDatabase&) = delete;
  RecordDatabase& operator=(const RecordDatabase&) = delete;

  // Everything kept, as the server holds it in memory.
  struct Loaded {
    std::vector<FakeCloud::Account> accounts;  // in order of creation
    std::map<std::string, SessionRef> access_tokens;   // by token key
    std::map<std::string, SessionRef> refresh_tokens;  // by token key
    std::map<std::string, std::vector<FakeCloud::Device>> devices;  // by account, in order
    std::map<std::string, FakeCloud::StoredFolder> folders;
    std::map<std::string, FakeCloud::StoredFile> files;  // without their content
    std::map<std::string, std::string> trash;            // file id -> when
    std::map<std::string, FakeCloud::StoredShare> shares;
    std::set<std::string, std::less<>> revoked_share_codes;
    std::map<std::string, FakeCloud::StoredTransfer> transfers;
    std::map<std::string, std::uint64_t> quotas;
  };
  Loaded load();

  void save_account(const FakeCloud::Account& account);
  void save_token(const std::string& key, bool access, const SessionRef& session);
  void delete_token(const std::string& key);
  void delete_tokens(bool access);  // every token of that kind
  void save_device(const std::string& account_id, const FakeCloud::Device& device);
  void save_folder(const FakeCloud::StoredFolder& folder);
  void delete_folder(const std::string& id);
  // The file's record with its received ranges; `trashed_at` when it is in the trash.
  void save_file(const FakeCloud::StoredFile& file, const std::optional<std::string>& trashed_at);
  void delete_file(const std::string& id);
  void save_share(const FakeCloud::StoredShare& share);
  // Removes the share and keeps its code as revoked.
  void delete_share(const std::string& id, const std::string& code);
  void save_transfer(const FakeCloud::StoredTransfer& transfer);
  void save_quota(const std::string& account_id, std::uint64_t bytes);

 private:
  void exec(const char* sql);

  sqlite3* db_ = nullptr;
};

}  // namespace parlaneo::fake_cloud
