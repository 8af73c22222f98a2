// Internals of the fake cloud server shared by its source files: the state
// behind FakeCloud, the route table, and helpers for handlers. Each group of
// endpoints lives in its own file and adds its routes through a
// register_*_routes function listed in server.cpp.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include "file_contents.h"
#include "parlaneo/fake_cloud/fake_cloud.h"

namespace parlaneo::fake_cloud {

class RecordDatabase;

// A copy of the entry stored under `id`, or nothing.
template <class Map>
std::optional<typename Map::mapped_type> find_copy(const Map& map, std::string_view id) {
  auto it = map.find(std::string(id));
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// Copies of every stored entry, in key order.
template <class Map>
std::vector<typename Map::mapped_type> values_of(const Map& map) {
  std::vector<typename Map::mapped_type> out;
  out.reserve(map.size());
  for (const auto& [key, value] : map) out.push_back(value);
  return out;
}

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using Request = FakeCloud::RecordedRequest;

// Routes by method and path pattern; "{name}" binds one path segment.
class Router {
 public:
  void add(std::string method, std::string_view pattern, FakeCloud::Handler handler);

  struct Match {
    FakeCloud::Handler handler;  // empty when nothing matched
    std::vector<std::pair<std::string, std::string>> params;
    bool path_known = false;  // some route has this path, maybe another method
  };
  // Later additions win over earlier ones.
  Match match(std::string_view method, std::string_view path) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    FakeCloud::Handler handler;
  };
  std::vector<Route> routes_;
};

// One signed-in device: what an access or refresh token stands for.
struct SessionRef {
  std::string id;  // shared by the access and refresh tokens of one sign-in
  std::string account_id;
  std::string device_id;  // empty for tokens issued by issue_access_token
};

struct QrTicket {
  enum class State { pending, confirmed, expired, used } state = State::pending;
  Json device;
  std::string account_id;  // set when confirmed
};

struct FakeCloud::Impl {
  explicit Impl(const Options& options);
  ~Impl();

  // ---- network (server.cpp)
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor;
  std::thread thread;
  std::string base_url;
  // The notification channels (fake_cloud_ws.cpp); made on first use under mu.
  std::shared_ptr<struct WsHub> ws_hub;

  // ---- state, guarded by mu; handlers lock it themselves
  std::uint16_t port = 0;

  // The records on disk (none without a data folder) and the content's home.
  std::unique_ptr<RecordDatabase> records;
  FileContents content;

  mutable std::mutex mu;
  mutable std::condition_variable request_arrived;
  std::vector<Request> requests;
  bool keep_bodies = true;
  // Frozen copies of complete files' content, handed to downloads without a
  // copy each; dropped when the content changes.
  std::map<std::string, std::shared_ptr<const std::string>> content_snapshots;
  std::deque<std::unique_ptr<Account>> accounts;
  std::map<std::string, SessionRef> access_tokens;   // by token_key of the token
  std::map<std::string, SessionRef> refresh_tokens;  // by token_key of the token
  std::map<std::string, std::vector<Device>> devices;  // by account id, in registration order
  std::map<std::string, std::string, std::less<>> email_codes;  // by e-mail
  std::map<std::string, QrTicket> qr_tickets;
  std::optional<std::string> last_qr_id;
  struct FaultRule {
    std::string method, path;
    Fault fault;
  };
  std::vector<FaultRule> faults;

  // Files, transfers and download quirks (fake_cloud_transfers.cpp).
  std::map<std::string, StoredFile> files;
  std::map<std::string, StoredTransfer> transfers;
  std::uint64_t next_transfer_seq = 1;
  std::vector<std::pair<DownloadQuirk, int>> download_quirks;
  // Thumbnails made so far (an empty string: the file is no picture), by file id.
  std::map<std::string, std::shared_ptr<const std::string>> thumbnails;

  // Folders, the trash, share links and quotas (fake_cloud_drive.cpp).
  std::map<std::string, StoredFolder> folders;
  std::map<std::string, std::string> trash;  // file id -> when it went to the trash
  std::map<std::string, StoredShare> shares;
  // Codes of shares that were revoked or lost their file for good: their links
  // answer 410 (fake_cloud_links.cpp).
  std::set<std::string, std::less<>> revoked_share_codes;
  std::map<std::string, std::uint64_t> quotas;  // by account id

  Router builtin;  // filled once before the server starts
  Router custom;   // guarded by mu

  // Takes the first fault that matches, counting one use; locks mu.
  std::optional<Fault> take_fault(std::string_view method, std::string_view path);
  // Runs the matching handler (custom first); never holds mu while doing so.
  Reply dispatch(Request& request);

  // ---- helpers for handlers; the *_locked ones expect mu to be held
  Account* find_account_locked(std::string_view email);
  Account* account_by_id_locked(std::string_view id);
  Account& add_account_locked(std::string email, std::string password);
  std::string issue_access_locked(const SessionRef& session);
  std::string issue_refresh_locked(const SessionRef& session);
  void upsert_device_locked(const std::string& account_id, Device device);
  Device* device_locked(const std::string& account_id, std::string_view device_id);
  // The session behind an access token, or behind the request's
  // "Authorization: Bearer" token.
  std::optional<SessionRef> session_of_token(std::string_view token) const;
  std::optional<SessionRef> authorize(const Request& request) const;

  // Write-through of changed records when the server has a data folder; mu held.
  void save_account_locked(const Account& account);
  void save_device_locked(const std::string& account_id, const Device& device);
  void save_file_locked(const StoredFile& file);
  void save_folder_locked(const StoredFolder& folder);
  void save_share_locked(const StoredShare& share);
  void save_transfer_locked(const StoredTransfer& transfer);
  void forget_token_locked(bool access, const std::string& key);
  void forget_folder_locked(const std::string& id);
  // Removes a share; its code is kept as revoked.
  void forget_share_locked(const std::string& id);
  // Removes a file's record, its share links and, unless another complete file
  // shares it, its content.
  void forget_file_locked(const std::string& id);
  // The account's complete file outside the trash that lies in `folder_id`
  // under the name, other than `except_id`; nullptr when the name is free
  // (fake_cloud_drive.cpp).
  const StoredFile* file_named_locked(const std::string& account_id,
                                      const std::optional<std::string>& folder_id,
                                      std::string_view name, std::string_view except_id = {}) const;
};

// The refusal of a second file under a name its folder already holds.
Reply file_name_taken();

// Gives the reply a complete file's content as its body without copying it:
// the file on disk, or a frozen copy kept until the content changes
// (fake_cloud_transfers.cpp); mu held.
void attach_content_locked(FakeCloud::Impl& impl, const FakeCloud::StoredFile& file,
                           Reply& reply);

// The delivery side of transfers (fake_cloud_transfers.cpp); mu held.
// Pushes "new_transfer" to the open channels of every device whose delivery is
// still "pending" (only `device_id`'s when it is given).
void push_pending_locked(FakeCloud::Impl& impl, const FakeCloud::StoredTransfer& transfer,
                         std::string_view device_id = {});
// Moves the device's delivery forward to `state` (never back) and tells the
// sending device; false when the device has no delivery in this transfer.
bool advance_delivery_locked(FakeCloud::Impl& impl, FakeCloud::StoredTransfer& transfer,
                             std::string_view device_id, std::string_view state);

// The notification channels (fake_cloud_ws.cpp): sends `text` to the open
// channels of the account, of one device of it, or of every other device of it.
std::size_t push_to_account(FakeCloud::Impl& impl, const std::string& account_id, std::string text);
std::size_t push_to_device(FakeCloud::Impl& impl, const std::string& account_id,
                           const std::string& device_id, std::string text);
std::size_t push_to_others(FakeCloud::Impl& impl, const std::string& account_id,
                           const std::string& device_id, std::string text);

// Built-in route groups.
void register_auth_routes(FakeCloud::Impl& impl);
void register_transfer_routes(FakeCloud::Impl& impl);
void register_drive_routes(FakeCloud::Impl& impl);
void register_thumbnail_routes(FakeCloud::Impl& impl);
void register_share_link_routes(FakeCloud::Impl& impl);

// Helpers for handlers.
OrderedJson user_json(const FakeCloud::Account& account);
OrderedJson cert_json(const DeviceCert& cert);
DeviceCert sign_cert(const FakeCloud::Account& account, std::string device_id, std::string name,
                     std::string pub_key_hex, std::int64_t issued_at);
// The body as a JSON object, or nothing when it is not one.
std::optional<Json> json_object_body(const Request& request);
Reply unauthorized();
// The logger the fake-cloud program sets up; none in tests.
inline std::shared_ptr<spdlog::logger> spdlog_logger() { return spdlog::get("fake-cloud"); }
// Prints a request's line on that logger: the method, the target as a person
// reads it (terminal_lines.h) and its outcome, the answer's status or what
// became of the request instead.
void log_request(std::string_view method, std::string_view target, std::string_view outcome);

}  // namespace parlaneo::fake_cloud
