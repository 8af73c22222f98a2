// A fake cloud server for tests: plain HTTP on 127.0.0.1 (or another local
// address given to the constructor), its own io_context thread, every request
// recorded, and failures injected on demand. Tests construct one FakeCloud per
// case and point the client at base_url(). Its state (accounts, sessions,
// devices, the drive, shares, transfers) is held in memory, or, with a data
// folder, kept across restarts: records in an SQLite database ("cloud.db"),
// content in files ("uploads/ID" while an upload is under way, "blobs/SHA256"
// once complete). Passwords are kept as salted hashes and tokens as their
// SHA-256.
//
// Endpoints served (JSON bodies; errors are {"error": text}):
//   POST /api/v1/auth/register    {email,password} -> {"user":{...}}; 409 when taken
//   POST /api/v1/auth/login       {device,email,password} -> token pair; 401 bad credentials
//   POST /api/v1/auth/email-code  {email} -> {"ok":true}; the code: last_email_code
//   POST /api/v1/auth/login-code  {code,device,email,remember_me} -> token pair; the code
//                                 works once; an unknown address gets a new account
//   POST /api/v1/auth/qr/code     {device,remember_me} -> {"qr_id","url"}
//   GET  /api/v1/auth/qr/wait?qr_id=ID -> {"status":"pending"} until confirm_qr, then
//                                 the token pair plus "status":"ok" once; 410 when
//                                 expired or used, 404 when unknown
//   POST /api/v1/auth/refresh     {refresh_token} -> {access_token,refresh_token,user}
//                                 (no ca_pub, no device_cert); the old token is used up
//   POST /api/v1/auth/logout      {refresh_token} -> {"ok":true}; ends that sign-in
//   GET  /api/v1/devices          bearer -> [{id,name,platform,online,is_current,
//                                 last_seen_at,created_at}]; a device is online while a
//                                 notification channel of its sign-in is open
// Uploads, transfers and downloads (all with a bearer token; files and transfers
// belong to the account that made them):
//   POST /api/v1/files/init       {folder_id,original_name,sha256,size_bytes} -> upload
//                                 status {file_id,uploaded_bytes,quick,missing:[{start,end}]};
//                                 quick (and complete at once) when the account already
//                                 holds complete content with that SHA-256 and size
//   GET  /api/v1/files/{id}/upload-status -> upload status
//   PUT  /api/v1/files/{id}/data?offset=N  raw bytes -> upload status; 400 when the body
//                                 reaches past the file's end, 409 once the file is complete
//   POST /api/v1/files/{id}/complete -> {id,name,folder_id,size_bytes,sha256,created_at};
//                                 409 while ranges are missing or when the SHA-256 of the
//                                 whole content differs from the registered one
//   POST /api/v1/transfers        {file_id,path_kind} -> {id,file_name,size_bytes,sha256,
//                                 file_status,path_kind,created_at}; 409 for incomplete files.
//                                 The transfer gets one delivery ("pending") for every other
//                                 device of the account; each is pushed "new_transfer"
//                                 on its open channels, and again whenever a channel of it
//                                 opens while the delivery is still "pending"
//   GET  /api/v1/transfers/{id}   -> the same record
//   POST /api/v1/transfers/{id}/ack -> {"ok":true}; the caller's delivery is "delivered"
//   GET  /api/v1/files/{id}/download, GET /api/v1/transfers/{id}/download -> the content;
//                                 "Range: bytes=N-" answers 206 with "Content-Range:
//                                 bytes N-LAST/SIZE" (416 when N >= SIZE); a transfer's
//                                 download makes the caller's delivery "downloading"
//   GET  /api/v1/files/{id}/thumb?token=ACCESS (or a bearer token) -> a PNG of at most
//                                 256 x 256 made from a PNG, JPEG, GIF or WebP picture;
//                                 404 for anything that does not decode as one
// A delivery only moves forward (pending, notified, downloading, delivered); every
// move is pushed as "transfer_updated" to the open channels of the sending device.
// The drive (bearer token; ids in paths may be percent-encoded; a file in the trash
// is left out of listings and cannot be changed until restored):
//   GET    /api/v1/cloud[?folder_id=ID][&q=TEXT] -> {folders:[{id,name,parent_id,created_at}],
//                                 files:[{id,name,folder_id,size_bytes,sha256,created_at}],
//                                 breadcrumbs:[{id,name}] from the top}; with q the names
//                                 below the folder that hold TEXT (letter case aside)
//   POST   /api/v1/cloud/folders  {name,parent_id} -> the folder; 400 blank name, 404 parent,
//                                 409 when the parent holds a folder of that name
//   DELETE /api/v1/cloud/folders/{id} -> {"ok":true}; sub-folders go, their files to the trash
//   GET    /api/v1/files/{id}     -> the file record
//   PATCH  /api/v1/files/{id}     {folder_id,name} (null = unchanged) -> the file record;
//                                 400 blank name or one with "/", 409 when another file
//                                 there has that name (the trash aside)
//   DELETE /api/v1/files/{id}     -> {"ok":true}; into the trash
//   POST   /api/v1/files/{id}/restore, /purge -> {"ok":true}; 409 when not in the trash;
//                                 a restore (to the top when its folder is gone) 409
//                                 when another file there has its name
//   GET    /api/v1/cloud/trash    -> [file record + deleted_at]
//   GET    /api/v1/usage          -> {used, quota}: bytes of complete files, trash included
//   POST   /api/v1/shares         {expires_hours,file_id} -> {id,code,file_id,expires_hours,
//                                 created_at}; 400 when expires_hours is not null or positive
//   DELETE /api/v1/shares/{id}    -> {"ok":true}; the link answers 410 from then on
// Share links (no token; what a browser opens):
//   GET, HEAD /s/{code}           -> the file's bytes, "Content-Disposition: attachment"
//                                 with an ASCII filename and the UTF-8 filename*,
//                                 "Accept-Ranges: bytes"; one "Range: bytes=..." range
//                                 answers 206 with Content-Range, several are answered
//                                 with the whole file, none satisfiable 416; a Range
//                                 that does not parse (or comes with If-Range) is ignored.
//                                 404 unknown code or file in the trash; 410 expired or
//                                 revoked
//   GET    /api/v1/transfers?direction=received|sent -> [transfer record + sender_device_name,
//                                 deliveries:[{device_id,device_name,state}]], newest first;
//                                 "received": the transfers with a delivery to the caller's
//                                 device, "sent": those the caller's device made (a token
//                                 from issue_access_token stands for no device)
// A token pair is {access_token, refresh_token, user{id,email,display_name,verified,
// created_at}, ca_pub, device_cert}; device_cert is null when the device object's
// "pub_key" is null. Every sign-in adds or updates the device in the account's list.
// Malformed bodies answer 400, missing or unknown bearer tokens 401, unknown
// paths 404, other methods on a known path 405.
//
// Thread safety: every public member may be called from any thread while the
// server runs. References returned by add_account stay valid for the
// server's lifetime; change their fields only while no request for that
// account is in flight.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace parlaneo::fake_cloud {

using Headers = std::vector<std::pair<std::string, std::string>>;

// What a handler answers. Header names are sent as given; a "Content-Type"
// of application/json is added when the handler sets none and the body is
// not empty.
struct Reply {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // When set, the head announces the whole body but only this many bytes of it
  // are sent before the connection is closed.
  std::optional<std::size_t> cut_after;
  // When set, the body is these bytes from `shared_offset` on, sent without
  // a copy (`body` is then ignored).
  std::shared_ptr<const std::string> shared_body;
  std::size_t shared_offset = 0;
  // When set with `shared_body` or `body_file`, at most this many bytes from
  // `shared_offset` on are sent (one byte range of the content).
  std::optional<std::uint64_t> shared_length;

  // status + JSON body.
  static Reply json(unsigned status, std::string body);
  // When not empty, the body is this file's bytes from `shared_offset` on, read
  // as they are sent (`body` and `shared_body` are then ignored).
  std::string body_file;

  // status + {"error": message}.
  static Reply error(unsigned status, std::string_view message);
};

// A device certificate signed by an account's certificate authority.
struct DeviceCert {
  std::string device_id;  // UUID text
  std::string user_id;    // UUID text
  std::string name;
  std::string pub_key;    // X25519 public key, 64 lowercase hex digits
  std::int64_t issued_at = 0;
  std::string sig;        // Ed25519 signature over the body, 128 hex digits

  // The exact bytes the authority signs (compact JSON of the first five fields).
  std::string body_json() const;
  // The certificate as compact JSON: the body's members followed by "sig".
  std::string to_json() const;
};

class FakeCloud {
 public:
  struct Options {
    std::uint16_t port = 0;  // 0 = any free port
    // Tests that run the server inside a network namespace of their own give
    // the address of an interface there; everything else keeps loopback.
    std::string address = "127.0.0.1";
    // Where the state is kept across restarts (made when missing); in memory
    // only when empty.
    std::filesystem::path data_dir;
  };
  // Loads the state of `data_dir`, if any, then starts listening on its own thread.
  explicit FakeCloud(const Options& options);
  // Starts listening on `address` (port 0 = any free port) on its own thread,
  // with the state in memory.
  explicit FakeCloud(std::uint16_t port = 0, std::string_view address = "127.0.0.1");
  // Stops the server and joins its thread; open connections are closed.
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  std::string base_url() const;  // "http://ADDRESS:PORT"
  std::uint16_t port() const;

  // ---- Recorded requests -------------------------------------------------
  struct RecordedRequest {
    std::string method;  // "GET", "POST", ...
    std::string target;  // path?query exactly as sent
    std::string path;    // target before '?', percent-encoding kept
    std::string query;   // target after '?', empty when none
    Headers headers;     // in arrival order, names as sent
    std::string body;
    // First header with this name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
    // Path parameters bound by a route pattern such as "{id}"; filled in
    // when the request reaches a handler.
    std::vector<std::pair<std::string, std::string>> params;
    std::optional<std::string> param(std::string_view name) const;
    // First query parameter of this name, percent-decoded.
    std::optional<std::string> query_param(std::string_view name) const;
  };
  std::vector<RecordedRequest> requests() const;  // every request, in arrival order
  void clear_requests();
  // Whether recorded requests keep their bodies (the default). A server
  // that takes large uploads for long runs turns it off.
  void record_bodies(bool keep);
  // Waits until a request with this method and path (exact) has been
  // recorded since the last clear_requests, and returns the first such one;
  // nothing when the time runs out.
  std::optional<RecordedRequest> wait_for_request(
      std::string_view method, std::string_view path,
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // ---- Accounts and sessions ---------------------------------------------
  struct Account {
    std::string id;  // UUID, lowercase hyphenated
    std::string email;
    std::string password_hash;  // "pbkdf2-sha256$ROUNDS$SALT$HASH"
    std::optional<std::string> display_name;
    bool verified = true;
    std::string created_at;      // RFC 3339 UTC
    std::string ca_secret_hex;   // Ed25519 seed of the account's CA, 64 hex digits
    std::string ca_pub_hex;      // raw Ed25519 public key, 64 lowercase hex digits
  };
  // Creates an account with a fresh CA key pair. The e-mail must be new.
  Account& add_account(std::string email, std::string password);
  // nullptr when unknown.
  Account* find_account(std::string_view email);
  Account* account_by_id(std::string_view account_id);

  // A new valid access token for the account.
  std::string issue_access_token(const std::string& account_id);
  // A new valid refresh token for the account.
  std::string issue_refresh_token(const std::string& account_id);
  // Every access token issued so far now answers 401; refresh tokens stay valid.
  void expire_access_tokens();
  // Every refresh token issued so far is no longer accepted by refresh.
  void revoke_refresh_tokens();

  // ---- Devices ------------------------------------------------------------
  struct Device {
    std::string id;  // UUID
    std::string name;
    std::string platform;
    std::optional<std::string> pub_key;  // 64 hex digits, when the device sent one
    bool online = false;                 // connected to the server now
    std::optional<std::string> last_seen_at;  // RFC 3339 UTC; null in the list when none
    std::string created_at;                   // RFC 3339 UTC; filled in when empty
  };
  // Adds or replaces (same id) a device of the account.
  void add_device(const std::string& account_id, Device device);
  std::vector<Device> devices(const std::string& account_id) const;

  // A certificate for the device, signed with the account's CA key.
  DeviceCert issue_cert(const Account& account, std::string device_id, std::string name,
                        std::string pub_key_hex, std::int64_t issued_at) const;

  // ---- Sign-in hooks ------------------------------------------------------
  // The last code sent to this e-mail address by the e-mail code endpoint.
  std::optional<std::string> last_email_code(std::string_view email) const;
  // Id of the most recently created QR sign-in, if any.
  std::optional<std::string> last_qr_id() const;
  // Id of the most recently created QR sign-in while it still waits to be
  // confirmed (not confirmed, expired or used yet).
  std::optional<std::string> waiting_qr_id() const;
  // Confirms the QR sign-in for the account: the next poll answers the tokens.
  void confirm_qr(const std::string& qr_id, const std::string& account_id);
  // Makes the QR sign-in expired.
  void expire_qr(const std::string& qr_id);

  // ---- Failure injection --------------------------------------------------
  // Matched by method and path (exact, or a prefix when the path ends with
  // '*'), checked before any route; "*" as method matches every method.
  struct Fault {
    enum Kind {
      status_with_error,  // status + {"error": body}
      status_plain,       // status, body exactly as given
      empty_2xx,          // status (default 200 when status is not 2xx) and an empty body
      slow,               // wait `delay`, then answer normally
      drop,               // close the connection without answering
    } kind = status_with_error;
    unsigned status = 500;
    std::string body;
    std::chrono::milliseconds delay{0};
    int times = 1;  // how many requests it hits; zero or negative = every request
    int skip = 0;   // matching requests answered normally before it starts to hit
  };
  void inject(std::string method, std::string path, Fault fault);
  void clear_faults();

  // ---- Files and transfers ----------------------------------------------
  struct StoredFile {
    std::string id;  // UUID
    std::string account_id;
    std::string name;
    std::optional<std::string> folder_id;
    std::uint64_t size = 0;
    std::string sha256;   // as registered
    std::string content;  // `size` bytes; zero where nothing arrived yet
    std::map<std::uint64_t, std::uint64_t> received;  // merged ranges: start -> end
    bool complete = false;
    std::string created_at;
    std::uint64_t uploaded_bytes() const;
  };
  struct Delivery {
    std::string device_id;
    std::string state;  // "pending", "notified", "downloading" or "delivered"
  };
  struct StoredTransfer {
    std::string id;  // UUID
    std::string account_id;
    std::string file_id;
    std::string path_kind;
    std::string created_at;
    int acks = 0;
    std::string sender_device_id;       // empty when made without a device
    std::vector<Delivery> deliveries;   // one per receiving device, in device order
    std::uint64_t seq = 0;              // order of creation
  };
  // A complete file of the account with this content; returns its id.
  std::string add_file(const std::string& account_id, std::string name, std::string content,
                       std::optional<std::string> folder_id = std::nullopt);
  // A transfer record of the account for a stored file, sent by no device and
  // to none; returns its id.
  std::string add_transfer(const std::string& account_id, const std::string& file_id,
                           std::string path_kind = "relay");
  std::optional<StoredFile> file(std::string_view id) const;
  std::vector<StoredFile> files() const;
  std::optional<StoredTransfer> transfer(std::string_view id) const;
  std::vector<StoredTransfer> transfers() const;

  // How the next downloads misbehave (each quirk hits `times` downloads of
  // either kind; zero or negative = every download).
  enum class DownloadQuirk {
    ignore_range,         // a ranged request gets 200 and the whole content
    wrong_content_range,  // a ranged request gets 206 with "bytes 0-LAST/SIZE"
    no_content_range,     // a ranged request gets 206 without Content-Range
    cut_short,            // the body stops half way and the connection closes
  };
  void download_quirk(DownloadQuirk quirk, int times = 1);

  // ---- Folders, trash, shares -------------------------------------------
  struct StoredFolder {
    std::string id;  // UUID
    std::string account_id;
    std::string name;
    std::optional<std::string> parent_id;  // none at the top of the drive
    std::string created_at;
  };
  // A share link: GET (or HEAD) "/s/" + code answers the file's bytes to anyone,
  // as a download under the file's name, whole or one byte range; 404 for a
  // code never made or a file in the trash, 410 once the share has expired or
  // was revoked (deleted, or its file deleted for good).
  struct StoredShare {
    std::string id;  // UUID
    std::string account_id;
    std::string file_id;
    std::string code;  // the link is the server URL + "/s/" + code
    std::optional<std::int64_t> expires_hours;
    std::string created_at;
  };
  // A folder of the account; returns its id.
  std::string add_folder(const std::string& account_id, std::string name,
                         std::optional<std::string> parent_id = std::nullopt);
  std::optional<StoredFolder> folder(std::string_view id) const;
  bool in_trash(std::string_view file_id) const;
  std::vector<StoredShare> shares() const;  // the live ones, revoked shares aside
  // Makes the share's time run out: its creation moves back past its expiry (a
  // share without one gets one hour). False when no live share has this code.
  bool expire_share(std::string_view code);
  // The account's quota in bytes (10 GiB unless set).
  void set_quota(const std::string& account_id, std::uint64_t bytes);

  // ---- Custom routes -----------------------------------------------------
  // A handler added here takes precedence over the built-in routes with the
  // same method and pattern. Patterns match path segments; "{name}" binds one
  // segment (see RecordedRequest::param). Handlers run on the server thread.
  using Handler = std::function<Reply(const RecordedRequest&)>;
  void route(std::string method, std::string path_pattern, Handler handler);

  // ---- Notification channel ----------------------------------------------
  // GET /ws?token=ACCESS upgrades to a WebSocket for the token's account (401
  // without a valid access token; injected faults on "/ws" apply first).
  // Everything after "token=" is the token. The server records every text
  // message the client sends, answers {"type":"ping"} with {"type":"pong"},
  // takes {"type":"ack","transfer_id":ID} as the device's word that it was told
  // (its delivery becomes "notified"), and sends what tests push and what the
  // account's devices and transfers give rise to: "device_online" when the
  // first channel of a device opens and "device_offline" (with the device's
  // last_seen_at set) when its last one ends, both to the account's channels of
  // other devices; "new_transfer" and "transfer_updated" (see the transfers).
  struct WsChannel {
    std::string account_id;
    std::string device_id;  // of the sign-in whose token opened it; empty for issued tokens
    std::vector<std::string> received;  // client text messages, in order
    bool open = true;
    bool client_close_frame = false;  // the client ended it with a close frame
  };
  // Every channel accepted so far, in order of acceptance.
  std::vector<WsChannel> ws_channels() const;
  // Sends the text to every open channel of the account; returns how many.
  std::size_t push(const std::string& account_id, std::string text);
  // Sends the text to the open channels of one device only; returns how many.
  std::size_t push_to_device(const std::string& device_id, std::string text);
  // Ends every open channel of the account with a close frame.
  void close_ws(const std::string& account_id);
  // Waits until `ready` holds for ws_channels(); false when the time runs out.
  bool wait_for_ws(const std::function<bool(const std::vector<WsChannel>&)>& ready,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace parlaneo::fake_cloud
