// The test-facing side of the fake server: accounts, tokens, devices,
// certificates, sign-in hooks, failure injection and custom routes.
#include <boost/beast/core/string.hpp>
#include <boost/url/parse_query.hpp>
#include <stdexcept>

#include "crypto.h"
#include "impl.h"
#include "record_database.h"
#include "terminal_lines.h"

namespace parlaneo::fake_cloud {

using namespace detail;

// ---- Reply, RecordedRequest, DeviceCert

Reply Reply::json(unsigned status, std::string body) {
  return Reply{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

// The message is dumped through the JSON library, so quotes and backslashes in it come out escaped
// and the body stays valid JSON.
Reply Reply::error(unsigned status, std::string_view message) {
  return json(status, Json{{"error", message}}.dump());
}

// Header names are compared without regard to letter case, as HTTP requires. The first match wins
// when a header is repeated.
std::optional<std::string> FakeCloud::RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (boost::beast::iequals(n, name)) return v;
  return std::nullopt;
}

// An exact match that returns the value as stored; percent-encoding is not undone here, which is
// what decoded_param in the drive routes is for.
std::optional<std::string> FakeCloud::RecordedRequest::param(std::string_view name) const {
  for (const auto& [n, v] : params)
    if (n == name) return v;
  return std::nullopt;
}

// Parses the query string again on every call. A malformed query looks the same to the caller as a
// missing key, while a key without a value counts as present: for "a&b=1", asking for "a" gives an
// empty string and asking for "c" gives nothing.
std::optional<std::string> FakeCloud::RecordedRequest::query_param(std::string_view name) const {
  auto parsed = boost::urls::parse_query(query);
  if (!parsed) return std::nullopt;
  for (auto param : *parsed)
    if (param.key.decode() == name)
      return param.has_value ? param.value.decode() : std::string();
  return std::nullopt;
}

// These are the exact bytes that sign_cert signs, so key order, the lack of spaces and the
// escaping are part of the format. Any change here makes existing signatures fail to verify. The
// signature itself is not in the text.
std::string DeviceCert::body_json() const {
  return "{\"device_id\":" + cert_json_string(device_id) +
         ",\"user_id\":" + cert_json_string(user_id) + ",\"name\":" + cert_json_string(name) +
         ",\"pub_key\":" + cert_json_string(pub_key) +
         ",\"issued_at\":" + std::to_string(issued_at) + "}";
}

// Drops the closing brace and appends the signature, so all that stands before ,"sig" is byte for
// byte the signed text: {...,"issued_at":5} becomes {...,"issued_at":5,"sig":"ab"}.
std::string DeviceCert::to_json() const {
  std::string body = body_json();
  body.pop_back();
  return body + ",\"sig\":" + cert_json_string(sig) + "}";
}

// ---- helpers for handlers

OrderedJson user_json(const FakeCloud::Account& account) {
  // This object goes to clients, so the account's password hash and CA secret are left out of it.
  OrderedJson user;
  user["id"] = account.id;
  user["email"] = account.email;
  user["display_name"] = account.display_name ? OrderedJson(*account.display_name) : nullptr;
  user["verified"] = account.verified;
  user["created_at"] = account.created_at;
  return user;
}

// The same members in the same order as to_json, but as an object that can be nested in a reply.
// The signature covers the text of body_json, not the dump of this object.
OrderedJson cert_json(const DeviceCert& cert) {
  OrderedJson out;
  out["device_id"] = cert.device_id;
  out["user_id"] = cert.user_id;
  out["name"] = cert.name;
  out["pub_key"] = cert.pub_key;
  out["issued_at"] = cert.issued_at;
  out["sig"] = cert.sig;
  return out;
}

std::optional<Json> json_object_body(const Request& request) {
  // With exceptions switched off, broken JSON gives a discarded value instead of a throw. Arrays,
  // strings and numbers are refused too, so callers can look up members without checking the type
  // first.
  Json body = Json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  return body;
}

DeviceCert sign_cert(const FakeCloud::Account& account, std::string device_id, std::string name,
                     std::string pub_key_hex, std::int64_t issued_at) {
  // The fields are given by position and must follow the order of the struct. The signature starts
  // empty and is filled in last, because it is computed over the finished fields.
  DeviceCert cert{std::move(device_id), account.id,  std::move(name),
                  std::move(pub_key_hex), issued_at, {}};
  // The key that checks this signature is the account's ca_pub_hex, which sign_in_locked hands out
  // as "ca_pub".
  cert.sig = ed25519_sign_hex(account.ca_secret_hex, cert.body_json());
  return cert;
}

Reply unauthorized() { return Reply::error(401, "未授权"); }

void log_request(std::string_view method, std::string_view target, std::string_view outcome) {
  if (auto logger = spdlog_logger())
    logger->info("{} {} {}", method, loggable_target(target), outcome);
}

// ---- Impl state helpers

FakeCloud::Account* FakeCloud::Impl::find_account_locked(std::string_view email) {
  for (auto& account : accounts)
    if (account->email == email) return account.get();
  return nullptr;
}

FakeCloud::Account* FakeCloud::Impl::account_by_id_locked(std::string_view id) {
  for (auto& account : accounts)
    if (account->id == id) return account.get();
  return nullptr;
}

// Throws when the address is taken, so request handlers look it up first under the same lock. The
// account is saved here once; a caller that changes it afterwards has to save it again.
FakeCloud::Account& FakeCloud::Impl::add_account_locked(std::string email, std::string password) {
  if (find_account_locked(email))
    throw std::invalid_argument("fake_cloud: account exists: " + email);
  auto account = std::make_unique<Account>();
  account->id = new_uuid();
  account->email = std::move(email);
  account->password_hash = hash_password(password);
  account->created_at = now_rfc3339();
  // Every account gets its own certificate authority, so a certificate of one account does not
  // verify against the key of another.
  auto ca = ed25519_generate();
  account->ca_secret_hex = ca.seed_hex;
  account->ca_pub_hex = ca.pub_hex;
  accounts.push_back(std::move(account));
  // The local pointer is empty after the move, so the account is reached through the list from
  // here on.
  save_account_locked(*accounts.back());
  return *accounts.back();
}

// The plain token exists only in the return value. The map and the records hold its hash, so a
// lost token cannot be looked up again, just replaced by a new one.
std::string FakeCloud::Impl::issue_access_locked(const SessionRef& session) {
  auto token = random_token();
  const auto key = token_key(token);
  access_tokens[key] = session;
  if (records) records->save_token(key, true, session);
  return token;
}

// Works like issue_access_locked on the other map; the false flag marks the record as a refresh
// token. Passing the same session to both ties the two tokens together for sign-out.
std::string FakeCloud::Impl::issue_refresh_locked(const SessionRef& session) {
  auto token = random_token();
  const auto key = token_key(token);
  refresh_tokens[key] = session;
  if (records) records->save_token(key, false, session);
  return token;
}

// Replaces the whole record of a known id in place, or appends a new one. Apart from created_at
// nothing of the old record survives, so a caller that wants to keep a field, such as online in
// sign_in_locked, must copy it over first.
void FakeCloud::Impl::upsert_device_locked(const std::string& account_id, Device device) {
  auto& list = devices[account_id];
  for (auto& existing : list) {
    if (existing.id == device.id) {
      // An empty created_at means that the date of the first registration is kept. It has to be
      // read before the assignment below overwrites it.
      if (device.created_at.empty()) device.created_at = existing.created_at;
      existing = std::move(device);
      save_device_locked(account_id, existing);
      return;
    }
  }
  if (device.created_at.empty()) device.created_at = now_rfc3339();
  list.push_back(std::move(device));
  save_device_locked(account_id, list.back());
}

FakeCloud::Device* FakeCloud::Impl::device_locked(const std::string& account_id,
                                                  std::string_view device_id) {
  // Uses find so that a lookup does not create an empty list for the account. The result points
  // into a vector, so it must not be kept across upsert_device_locked, which may append and move
  // the elements.
  auto it = devices.find(account_id);
  if (it == devices.end()) return nullptr;
  for (auto& device : it->second)
    if (device.id == device_id) return &device;
  return nullptr;
}

// Takes the lock itself, so it is called before the caller locks. It returns a copy of the
// session, which stays usable after the lock is released even if the token is revoked meanwhile.
std::optional<SessionRef> FakeCloud::Impl::session_of_token(std::string_view token) const {
  const auto key = token_key(token);
  std::lock_guard lock(mu);
  auto it = access_tokens.find(key);
  if (it == access_tokens.end()) return std::nullopt;
  return it->second;
}

std::optional<SessionRef> FakeCloud::Impl::authorize(const Request& request) const {
  auto header = request.header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // The scheme is matched exactly, with its capital B and one space: "bearer abc" is refused even
  // though the header's name may be in any case.
  if (!header || !header->starts_with(kBearer)) return std::nullopt;
  return session_of_token(std::string_view(*header).substr(kBearer.size()));
}

// ---- write-through

void FakeCloud::Impl::save_account_locked(const Account& account) {
  // Without records the state lives in memory alone; the other save and forget helpers make the
  // same check.
  if (records) records->save_account(account);
}

void FakeCloud::Impl::save_device_locked(const std::string& account_id, const Device& device) {
  if (records) records->save_device(account_id, device);
}

// The deletion time is looked up in the trash and saved along with the file. Callers must
// therefore change the trash before they call this, or the record keeps the old state.
void FakeCloud::Impl::save_file_locked(const StoredFile& file) {
  if (!records) return;
  auto trashed = trash.find(file.id);
  records->save_file(file, trashed == trash.end() ? std::nullopt
                                                : std::optional<std::string>(trashed->second));
}

void FakeCloud::Impl::save_folder_locked(const StoredFolder& folder) {
  if (records) records->save_folder(folder);
}

void FakeCloud::Impl::save_share_locked(const StoredShare& share) {
  if (records) records->save_share(share);
}

void FakeCloud::Impl::save_transfer_locked(const StoredTransfer& transfer) {
  if (records) records->save_transfer(transfer);
}

// Takes the hash made by token_key, not the token. The key is read again after the erase, so it
// must be the caller's own copy and not a reference to the key inside the map.
void FakeCloud::Impl::forget_token_locked(bool access, const std::string& key) {
  (access ? access_tokens : refresh_tokens).erase(key);
  if (records) records->delete_token(key);
}

// As with tokens, the id is used after the erase and must not refer into the map; subtree_locked
// returns copies for this.
void FakeCloud::Impl::forget_folder_locked(const std::string& id) {
  folders.erase(id);
  if (records) records->delete_folder(id);
}

// Remembers the code as revoked before the share disappears, so the code can still be told from
// one that was never given out. The erase comes last because the id may be the map's own key, as
// in the share route, and the code is read from the entry.
void FakeCloud::Impl::forget_share_locked(const std::string& id) {
  auto it = shares.find(id);
  if (it == shares.end()) return;
  revoked_share_codes.insert(it->second.code);
  if (records) records->delete_share(id, it->second.code);
  shares.erase(it);
}

// Removes a file with all that hangs on it: trash entry, snapshots, thumbnail, share links, record
// and content. An unknown id is ignored.
void FakeCloud::Impl::forget_file_locked(const std::string& id) {
  auto it = files.find(id);
  if (it == files.end()) return;
  // Moved out before the erase because the hash is needed below. With the entry gone, the search
  // for other files of the same content cannot find this one.
  const StoredFile file = std::move(it->second);
  files.erase(it);
  trash.erase(id);
  content_snapshots.erase(id);
  thumbnails.erase(id);
  // The ids are gathered first because forget_share_locked erases from the map this loop walks
  // over.
  std::vector<std::string> links;
  for (const auto& [share_id, share] : shares)
    if (share.file_id == id) links.push_back(share_id);
  for (const auto& share_id : links) forget_share_locked(share_id);
  // Tells the content store whether another complete file has the same hash. With two files of
  // equal content, removing the first passes true and removing the second passes false.
  bool shared = false;
  for (const auto& [other_id, other] : files)
    shared = shared || (other.complete && other.sha256 == file.sha256);
  if (records) records->delete_file(id);
  content.drop(file, shared);
}

// ---- FakeCloud

FakeCloud::FakeCloud(const Options& options) : impl_(std::make_unique<Impl>(options)) {}
FakeCloud::FakeCloud(std::uint16_t port, std::string_view address)
    : FakeCloud(Options{port, std::string(address), {}}) {}
FakeCloud::~FakeCloud() = default;

std::string FakeCloud::base_url() const { return impl_->base_url; }
std::uint16_t FakeCloud::port() const { return impl_->port; }

// Returns a copy, so the caller can read it while further requests are being recorded.
std::vector<FakeCloud::RecordedRequest> FakeCloud::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::optional<FakeCloud::RecordedRequest> FakeCloud::wait_for_request(
    std::string_view method, std::string_view path, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  std::optional<RecordedRequest> found;
  // The condition is tested before waiting, so a request that arrived earlier is found at once.
  // The oldest match wins, which means repeated calls return the same request until
  // clear_requests. On timeout the result is empty.
  impl_->request_arrived.wait_for(lock, timeout, [&] {
    for (const auto& request : impl_->requests) {
      if (request.method == method && request.path == path) {
        found = request;
        return true;
      }
    }
    return false;
  });
  return found;
}

void FakeCloud::record_bodies(bool keep) {
  std::lock_guard lock(impl_->mu);
  impl_->keep_bodies = keep;
}

void FakeCloud::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

FakeCloud::Account& FakeCloud::add_account(std::string email, std::string password) {
  std::lock_guard lock(impl_->mu);
  return impl_->add_account_locked(std::move(email), std::move(password));
}

FakeCloud::Account* FakeCloud::find_account(std::string_view email) {
  std::lock_guard lock(impl_->mu);
  return impl_->find_account_locked(email);
}

FakeCloud::Account* FakeCloud::account_by_id(std::string_view account_id) {
  std::lock_guard lock(impl_->mu);
  return impl_->account_by_id_locked(account_id);
}

std::string FakeCloud::issue_access_token(const std::string& account_id) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->account_by_id_locked(account_id))
    throw std::invalid_argument("fake_cloud: unknown account " + account_id);
  // The session is new and has no device, so the device list marks nothing as current and the
  // "received" history is empty. It shares no session with a token from issue_refresh_token, so
  // signing out with that one leaves this one working.
  return impl_->issue_access_locked({new_uuid(), account_id, {}});
}

std::string FakeCloud::issue_refresh_token(const std::string& account_id) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->account_by_id_locked(account_id))
    throw std::invalid_argument("fake_cloud: unknown account " + account_id);
  return impl_->issue_refresh_locked({new_uuid(), account_id, {}});
}

// Drops the access tokens of all accounts but leaves refresh tokens alone, so a client can still
// recover through the refresh route.
void FakeCloud::expire_access_tokens() {
  std::lock_guard lock(impl_->mu);
  impl_->access_tokens.clear();
  if (impl_->records) impl_->records->delete_tokens(true);
}

// The counterpart of expire_access_tokens: access tokens already issued go on working, but none
// can be renewed.
void FakeCloud::revoke_refresh_tokens() {
  std::lock_guard lock(impl_->mu);
  impl_->refresh_tokens.clear();
  if (impl_->records) impl_->records->delete_tokens(false);
}

void FakeCloud::add_device(const std::string& account_id, Device device) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->account_by_id_locked(account_id))
    throw std::invalid_argument("fake_cloud: unknown account " + account_id);
  impl_->upsert_device_locked(account_id, std::move(device));
}

std::vector<FakeCloud::Device> FakeCloud::devices(const std::string& account_id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->devices.find(account_id);
  return it == impl_->devices.end() ? std::vector<Device>{} : it->second;
}

// Just signs. The device is not added to the account's list; add_device or a sign-in does that.
DeviceCert FakeCloud::issue_cert(const Account& account, std::string device_id, std::string name,
                                 std::string pub_key_hex, std::int64_t issued_at) const {
  return sign_cert(account, std::move(device_id), std::move(name), std::move(pub_key_hex),
                   issued_at);
}

// Empty once the code has been used, because a successful sign-in with it erases it.
std::optional<std::string> FakeCloud::last_email_code(std::string_view email) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->email_codes.find(email);
  if (it == impl_->email_codes.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> FakeCloud::last_qr_id() const {
  std::lock_guard lock(impl_->mu);
  return impl_->last_qr_id;
}

// Looks at the newest ticket alone; an older one that is still pending is not reported.
std::optional<std::string> FakeCloud::waiting_qr_id() const {
  std::lock_guard lock(impl_->mu);
  if (!impl_->last_qr_id) return std::nullopt;
  auto it = impl_->qr_tickets.find(*impl_->last_qr_id);
  if (it == impl_->qr_tickets.end() || it->second.state != QrTicket::State::pending)
    return std::nullopt;
  return impl_->last_qr_id;
}

// After this the next call of the wait route signs the account in. Both ids are checked before the
// ticket is touched, so a throw leaves it unchanged.
void FakeCloud::confirm_qr(const std::string& qr_id, const std::string& account_id) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->qr_tickets.find(qr_id);
  if (it == impl_->qr_tickets.end())
    throw std::invalid_argument("fake_cloud: unknown QR id " + qr_id);
  if (!impl_->account_by_id_locked(account_id))
    throw std::invalid_argument("fake_cloud: unknown account " + account_id);
  it->second.state = QrTicket::State::confirmed;
  it->second.account_id = account_id;
}

void FakeCloud::expire_qr(const std::string& qr_id) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->qr_tickets.find(qr_id);
  if (it == impl_->qr_tickets.end())
    throw std::invalid_argument("fake_cloud: unknown QR id " + qr_id);
  // The ticket is kept, not erased, so that the wait route answers 410 for it and not the 404 of
  // an unknown id.
  it->second.state = QrTicket::State::expired;
}

void FakeCloud::inject(std::string method, std::string path, Fault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back({std::move(method), std::move(path), std::move(fault)});
}

void FakeCloud::clear_faults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

// Test routes go into a router of their own, apart from the built-in one that the register
// functions fill.
void FakeCloud::route(std::string method, std::string path_pattern, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->custom.add(std::move(method), path_pattern, std::move(handler));
}

}  // namespace parlaneo::fake_cloud
