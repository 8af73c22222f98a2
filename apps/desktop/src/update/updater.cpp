// The update check and the installation of updates.
#include "update/updater.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/logging.h"
#include "core/services.h"
#include "core/strict_json.h"
#include "parlaneo/net/http.h"

#ifndef PARLANEO_UPDATER_PUBKEY
#define PARLANEO_UPDATER_PUBKEY ""
#endif
#ifndef PARLANEO_APP_VERSION
#define PARLANEO_APP_VERSION "0.4.0"
#endif

namespace parlaneo::desktop {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

spdlog::logger& updater_log() { return log_target("parlaneo_desktop::updater"); }

// ---- base64 -------------------------------------------------------------------

std::optional<std::string> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) |
                            (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::strchr(" \t\r\n", text.front())) text.remove_prefix(1);
  while (!text.empty() && std::strchr(" \t\r\n", text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A minisign file given as its text or as the base64 of its text.
std::string file_text(std::string_view given) {
  std::string_view text = trim(given);
  if (text.starts_with("untrusted comment:")) return std::string(text);
  if (auto decoded = base64_decode(text)) return *decoded;
  return std::string(text);
}

// ---- minisign -------------------------------------------------------------------

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

std::expected<PublicKey, std::string> parse_public_key(std::string_view given) {
  const std::string_view bare = trim(given);
  if (bare.empty()) {
    return std::unexpected(
        std::string("this build has no updater public key, so no update can be installed"));
  }
  std::optional<std::string> raw;
  if (auto decoded = base64_decode(bare); decoded && decoded->size() == 42) {
    raw = decoded;  // the key line alone
  } else {
    const std::string text = file_text(bare);
    const auto lines = lines_of(text);
    if (lines.size() >= 2 && lines[0].starts_with("untrusted comment:")) {
      raw = base64_decode(trim(lines[1]));
    }
  }
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) {
    return std::unexpected(std::string("the updater public key is not a minisign public key"));
  }
  PublicKey out;
  std::memcpy(out.key_id.data(), raw->data() + 2, 8);
  std::memcpy(out.key.data(), raw->data() + 10, 32);
  return out;
}

bool ed25519_verify(const PublicKey& pk, std::string_view signature, std::string_view message) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk.key.data(), 32);
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(
                ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

std::optional<std::string> blake2b512(std::string_view data) {
  std::string out(64, '\0');
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &size,
                 EVP_blake2b512(), nullptr) != 1 ||
      size != 64) {
    return std::nullopt;
  }
  return out;
}

// ---- versions -----------------------------------------------------------------------

struct Version {
  std::array<std::uint64_t, 3> core{};
  std::vector<std::string_view> pre;
};

std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::optional<Version> parse_version(std::string_view text) {
  text = trim(text);
  if (text.starts_with('v')) text.remove_prefix(1);
  text = text.substr(0, text.find('+'));  // build metadata has no precedence
  Version out;
  const auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    out.pre = split(text.substr(dash + 1), '.');
    for (auto id : out.pre) {
      if (id.empty()) return std::nullopt;
      for (char c : id) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return std::nullopt;
      }
    }
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  for (std::size_t k = 0; k < 3; ++k) {
    auto n = number(core[k]);
    if (!n) return std::nullopt;
    out.core[k] = *n;
  }
  return out;
}

// ---- transport ----------------------------------------------------------------------

std::expected<void, std::string> check_scheme(std::string_view url, const UpdaterOptions& options) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::unexpected("invalid URL: " + parsed.error().message());
  const std::string scheme(parsed->scheme());
  if (scheme == "https") return {};
  if (scheme == "http" && options.allow_insecure_transport) return {};
  return std::unexpected(
      std::string("insecure transport protocol is not allowed: an https URL is required"));
}

std::string status_text(unsigned status) {
  namespace http = boost::beast::http;
  return std::to_string(status) + " " +
         std::string(http::obsolete_reason(static_cast<http::status>(status)));
}

std::expected<fs::path, std::string> running_executable() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot locate the running program: " + ec.message());
  return path;
}

// Replaces this process by the program at `path` with the same arguments.
std::expected<void, std::string> exec_again(const fs::path& path) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (auto arg : split(all, '\0')) args.emplace_back(arg);
  if (!args.empty() && args.back().empty()) args.pop_back();
  if (args.empty()) args.push_back(path.string());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execv(path.c_str(), argv.data());
  return std::unexpected(std::string("cannot restart the program: ") + std::strerror(errno));
}

}  // namespace

// ---- public functions -------------------------------------------------------------------

UpdaterOptions default_updater_options() {
  UpdaterOptions options;
  options.pubkey = PARLANEO_UPDATER_PUBKEY;
  options.current_version = std::string(app_version());
  options.target = running_executable;
  options.restart = exec_again;
  return options;
}

std::string_view app_version() { return PARLANEO_APP_VERSION; }

std::string update_endpoint(std::string_view server_url) {
  while (!server_url.empty() && server_url.back() == '/') server_url.remove_suffix(1);
  return std::string(server_url) + "/updates/latest.json";
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto x = parse_version(a);
  auto y = parse_version(b);
  if (!x || !y) return std::nullopt;
  for (std::size_t k = 0; k < 3; ++k) {
    if (x->core[k] != y->core[k]) return x->core[k] < y->core[k] ? -1 : 1;
  }
  if (x->pre.empty() || y->pre.empty()) {
    if (x->pre.empty() && y->pre.empty()) return 0;
    return x->pre.empty() ? 1 : -1;  // a pre-release comes before its release
  }
  for (std::size_t k = 0; k < std::min(x->pre.size(), y->pre.size()); ++k) {
    auto nx = number(x->pre[k]);
    auto ny = number(y->pre[k]);
    if (nx && ny) {
      if (*nx != *ny) return *nx < *ny ? -1 : 1;
    } else if (nx || ny) {
      return nx ? -1 : 1;  // numeric identifiers come first
    } else if (x->pre[k] != y->pre[k]) {
      return x->pre[k] < y->pre[k] ? -1 : 1;
    }
  }
  if (x->pre.size() == y->pre.size()) return 0;
  return x->pre.size() < y->pre.size() ? -1 : 1;
}

std::expected<std::optional<UpdateRelease>, std::string> evaluate_release(
    unsigned status, std::string_view body, const UpdaterOptions& options) {
  if (status == 204) return std::optional<UpdateRelease>();
  if (status < 200 || status > 299) {
    return std::unexpected("the update server answered with status: " + status_text(status));
  }
  const json doc = parse_outside_json(body);
  if (!doc.is_object()) {
    return std::unexpected(std::string("the release document is not a JSON object"));
  }
  auto text_field = [&](const json& object, const char* key) -> std::optional<std::string> {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto version = text_field(doc, "version");
  if (!version) return std::unexpected(std::string("the release document has no version"));
  auto order = compare_versions(*version, options.current_version);
  if (!order) return std::unexpected("the release version is not a version: " + *version);
  if (*order <= 0) return std::optional<UpdateRelease>();

  UpdateRelease release;
  release.version = *version;
  release.current_version = options.current_version;
  release.notes = text_field(doc, "notes");
  release.pub_date = text_field(doc, "pub_date");
  std::optional<std::string> url, signature;
  if (auto platforms = doc.find("platforms"); platforms != doc.end() && platforms->is_object()) {
    if (auto entry = platforms->find(options.platform);
        entry != platforms->end() && entry->is_object()) {
      url = text_field(*entry, "url");
      signature = text_field(*entry, "signature");
    }
  } else {
    url = text_field(doc, "url");
    signature = text_field(doc, "signature");
  }
  if (!url || !signature) {
    return std::unexpected("the release document has no package for the platform " +
                           options.platform);
  }
  release.url = std::move(*url);
  release.signature = std::move(*signature);
  return std::optional<UpdateRelease>(std::move(release));
}

awaitable<std::expected<std::optional<UpdateRelease>, std::string>> fetch_release(
    std::shared_ptr<net::HttpClient> http, std::string endpoint, UpdaterOptions options) {
  if (auto allowed = check_scheme(endpoint, options); !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  net::Headers headers;
  headers.add("Accept", "application/json");
  net::Request request(net::Method::get, std::move(endpoint), std::move(headers));
  auto response = co_await http->request(std::move(request));
  if (!response) co_return std::unexpected(net::describe(response.error()));
  co_return evaluate_release(response->status, response->body, options);
}

awaitable<void> check_for_update_with(AppStatePtr st, UpdaterOptions options) {
  asio::steady_timer timer(co_await asio::this_coro::executor, options.first_check_delay);
  co_await timer.async_wait(asio::use_awaitable);

  std::string endpoint = update_endpoint(st->server_url_snapshot());
  auto fetch = fetch_release(st->http, std::move(endpoint), options);
  auto found = co_await std::move(fetch);
  if (!found) {
    updater_log().info("更新检查未完成: {}", found.error());
    co_return;
  }
  if (!*found) {
    updater_log().info("已是最新版本");
    co_return;
  }
  UpdateRelease release = std::move(**found);
  updater_log().info("发现新版本: {} (当前 {})", release.version, release.current_version);
  const json payload{{"version", release.version},
                     {"notes", release.notes ? json(*release.notes) : json(nullptr)},
                     {"current_version", release.current_version}};
  {
    // Stored before the announcement, so that an install right after it finds it.
    auto slot = co_await st->lock_pending_update();
    *slot = std::move(release);
  }
  (void)emit_event(st->app, "update-available", json_text(payload));
}

awaitable<void> check_for_update(AppStatePtr st) {
  auto check = check_for_update_with(std::move(st), default_updater_options());
  co_await std::move(check);
}

std::expected<void, std::string> verify_minisign(std::string_view data, std::string_view signature,
                                                 std::string_view public_key) {
  auto pk = parse_public_key(public_key);
  if (!pk) return std::unexpected(std::move(pk.error()));

  const std::string text = file_text(signature);
  const auto lines = lines_of(text);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with(kTrusted)) {
    return std::unexpected(std::string("the update signature is not a minisign signature"));
  }
  auto sig = base64_decode(trim(lines[1]));
  auto global = base64_decode(trim(lines[3]));
  if (!sig || sig->size() != 74 || !global || global->size() != 64) {
    return std::unexpected(std::string("the update signature is not a minisign signature"));
  }
  const std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") {
    return std::unexpected(std::string("the update signature uses an unknown algorithm"));
  }
  if (std::memcmp(sig->data() + 2, pk->key_id.data(), 8) != 0) {
    return std::unexpected(std::string("the update was signed with another key"));
  }
  const std::string_view raw_sig = std::string_view(*sig).substr(10, 64);

  std::optional<std::string> digest;
  std::string_view message = data;
  if (algorithm == "ED") {
    digest = blake2b512(data);
    if (!digest) return std::unexpected(std::string("cannot hash the update package"));
    message = *digest;
  }
  if (!ed25519_verify(*pk, raw_sig, message)) {
    return std::unexpected(std::string("the update signature does not match the package"));
  }
  std::string signed_comment(raw_sig);
  signed_comment.append(lines[2].substr(kTrusted.size()));
  if (!ed25519_verify(*pk, *global, signed_comment)) {
    return std::unexpected(std::string("the trusted comment of the update signature is forged"));
  }
  return {};
}

std::expected<void, std::string> install_executable(const fs::path& target,
                                                    std::string_view package) {
  auto fail = [](std::string what) {
    return std::unexpected("cannot install the update: " + what + ": " + std::strerror(errno));
  };
  struct stat info {};
  mode_t mode = 0755;
  if (::stat(target.c_str(), &info) == 0) mode = info.st_mode & 07777;

  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::string temp = (dir / ("." + target.filename().string() + ".update-XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return fail("creating the new file");
  auto abandon = [&](std::string what) {
    auto error = fail(std::move(what));
    ::close(fd);
    ::unlink(temp.c_str());
    return error;
  };
  for (std::size_t done = 0; done < package.size();) {
    const ssize_t n = ::write(fd, package.data() + done, package.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("writing the new file");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) return abandon("setting its permissions");
  if (::fsync(fd) != 0) return abandon("flushing it");
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    return fail("closing it");
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    auto error = fail("replacing the program");
    ::unlink(temp.c_str());
    return error;
  }
  if (const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY); dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

awaitable<std::expected<void, std::string>> download_and_install(
    std::shared_ptr<net::HttpClient> http, UpdateRelease release, UpdaterOptions options,
    std::function<void(std::size_t, std::optional<std::uint64_t>)> on_chunk,
    std::function<void()> on_downloaded) {
  // Without a trusted key nothing is fetched.
  if (auto pk = parse_public_key(options.pubkey); !pk) co_return std::unexpected(pk.error());
  if (auto allowed = check_scheme(release.url, options); !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  net::Headers headers;
  headers.add("Accept", "application/octet-stream");
  net::Request request(net::Method::get, release.url, std::move(headers));
  auto response = co_await http->request_stream(std::move(request));
  if (!response) co_return std::unexpected(net::describe(response.error()));
  if (response->status() < 200 || response->status() > 299) {
    co_return std::unexpected(
        "`Download request failed with status: " + status_text(response->status()) + "`");
  }
  std::optional<std::uint64_t> total;
  if (auto length = response->headers().get("Content-Length")) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
    if (ec == std::errc() && end == length->data() + length->size()) total = value;
  }
  std::string package;
  for (;;) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) co_return std::unexpected(net::describe(chunk.error()));
    if (!*chunk) break;
    package += **chunk;
    if (on_chunk) on_chunk((*chunk)->size(), total);
  }
  if (on_downloaded) on_downloaded();

  if (auto verified = verify_minisign(package, release.signature, options.pubkey); !verified) {
    co_return std::unexpected(std::move(verified.error()));
  }
  if (!options.target) co_return std::unexpected(std::string("no program to update"));
  auto target = options.target();
  if (!target) co_return std::unexpected(std::move(target.error()));
  co_return install_executable(*target, package);
}

}  // namespace parlaneo::desktop
