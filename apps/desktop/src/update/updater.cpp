// The update check and the installation of updates.
#include "update/updater.h"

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
#include <nlohmann/json.hpp>
#include <vector>

#include "core/logging.h"
#include "core/services.h"
#include "core/strict_json.h"
#include "parlaneo/net/http.h"
#include "parlaneo/platform/file_io.h"
#include "parlaneo/platform/platform.h"

#ifndef PARLANEO_UPDATER_PUBKEY
// A build can define the public key and the version on the compiler's command line; these
// fallbacks apply only when it does not.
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

// ---- transport ----------------------------------------------------------------------

std::expected<void, std::string> check_scheme(std::string_view url, const UpdaterOptions& options) {
  // parse_absolute_uri demands a scheme, so a relative reference such as "/updates/latest.json"
  // already fails here. The scheme is then compared exactly: "https" passes, "http" only with the
  // test option, everything else is refused.
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::unexpected("invalid URL: " + parsed.error().message());
  const std::string scheme(parsed->scheme());
  if (scheme == "https") return {};
  if (scheme == "http" && options.allow_insecure_transport) return {};
  return std::unexpected(
      std::string("insecure transport protocol is not allowed: an https URL is required"));
}

std::expected<fs::path, std::string> running_executable() {
  std::error_code ec;
  // On Linux this link leads to the executable of the calling process, however the program was
  // started.
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot locate the running program: " + ec.message());
  return path;
}

// Replaces this process by the program at `path` with the same arguments;
// the new program holds none of this one's descriptors.
std::expected<void, std::string> exec_again(const fs::path& path) {
  auto all = platform::read_file("/proc/self/cmdline");
  if (!all) return std::unexpected("cannot restart the program: " + all.error().message());
  std::vector<std::string> args;
  // Each argument in cmdline ends with a NUL byte. For "app\0-x\0" (7 bytes) the loop yields
  // "app", "-x" and, because begin == size is still allowed, one empty string.
  for (std::size_t begin = 0; begin <= all->size();) {
    const std::size_t end = std::min(all->find('\0', begin), all->size());
    args.emplace_back(all->substr(begin, end - begin));
    begin = end + 1;
  }
  // Drops only the empty piece behind the last NUL, so a real empty last argument survives. An
  // empty cmdline leaves no arguments, and the path then serves as argv[0].
  if (!args.empty() && args.back().empty()) args.pop_back();
  if (args.empty()) args.push_back(path.string());
  // A successful replacement never comes back, so reaching the next line already means failure.
  const std::error_code failed = platform::replace_program(path, args);
  return std::unexpected("cannot restart the program: " + failed.message());
}

}  // namespace

// ---- public functions -------------------------------------------------------------------

UpdaterOptions default_updater_options() {
  UpdaterOptions options;
  options.pubkey = PARLANEO_UPDATER_PUBKEY;
  options.current_version = std::string(app_version());
  // Stored as a function, not as a path: the executable is looked up when an installation asks for
  // it, and a failed lookup becomes that installation's error.
  options.target = running_executable;
  options.restart = exec_again;
  return options;
}

std::string_view app_version() { return PARLANEO_APP_VERSION; }

// Strips every trailing slash, so "host//" gives "host/updates/latest.json". An empty server URL
// gives a text without a scheme, which check_scheme refuses.
std::string update_endpoint(std::string_view server_url) {
  while (!server_url.empty() && server_url.back() == '/') server_url.remove_suffix(1);
  return std::string(server_url) + "/updates/latest.json";
}

// The parameters are taken by value because the coroutine suspends during the request; its frame
// must own them until the answer has been evaluated.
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
  // The HTTP status is not judged here: evaluate_release gets it with the body, since 204 is a
  // regular answer meaning no update.
  co_return evaluate_release(response->status, response->body, options);
}

awaitable<void> check_for_update_with(AppStatePtr st, UpdaterOptions options) {
  // A build without a usable key could never install what it found: it offers
  // nothing instead of a banner whose button always fails.
  if (auto key = check_public_key(options.pubkey); !key) {
    // An empty or blank key is logged as not configured, any other unusable key with the reason
    // check_public_key gave. Both end the check before the wait and before any request.
    if (options.pubkey.find_first_not_of(" \t\r\n") == std::string::npos) {
      updater_log().info("此版本未配置更新公钥，更新已关闭");
    } else {
      updater_log().info("此版本的更新公钥无效，更新已关闭: {}", key.error());
    }
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, options.first_check_delay);
  co_await timer.async_wait(asio::use_awaitable);

  // Read after the wait, so a server URL changed during the delay is the one that gets asked.
  std::string endpoint = update_endpoint(st->server_url_snapshot());
  auto fetch = fetch_release(st->http, std::move(endpoint), options);
  auto found = co_await std::move(fetch);
  if (!found) {
    updater_log().info("更新检查未完成: {}", found.error());
    co_return;
  }
  // Two layers: the expected carries a failure, the optional inside it is empty when there is
  // nothing newer to offer.
  if (!*found) {
    updater_log().info("已是最新版本");
    co_return;
  }
  UpdateRelease release = std::move(**found);
  updater_log().info("发现新版本: {} (当前 {})", release.version, release.current_version);
  // Built before the release is moved into the pending slot below, because its strings are gone
  // from this variable afterwards. Missing notes become a JSON null, so the key is present either
  // way. The slot's lock ends with the inner block, before the event goes out.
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

std::expected<void, std::string> install_executable(const fs::path& target,
                                                    std::string_view package) {
  // Reads errno at the moment of the call. Code that gets its failure as an error_code must
  // therefore put the value into errno first.
  auto fail = [](std::string what) {
    return std::unexpected("cannot install the update: " + what + ": " + std::strerror(errno));
  };
  struct stat info {};
  // Used when the target cannot be examined, for instance because it does not exist. Otherwise the
  // mask strips the file type: 0100755 & 07777 is 0755.
  mode_t mode = 0755;
  if (::stat(target.c_str(), &info) == 0) mode = info.st_mode & 07777;

  // The new file must be in the target's own folder, since rename cannot cross file systems. It
  // stays private to its owner until the content is complete.
  auto created = platform::create_file_beside(target, 0600);
  if (!created) {
    errno = created.error().value();
    return fail("creating the new file");
  }
  platform::FileBeside& file = *created;
  auto abandon = [&](std::string what) {
    // The message is made first: closing and unlinking may overwrite errno and would hide the real
    // cause.
    auto error = fail(std::move(what));
    file.fd.reset();
    ::unlink(file.path.c_str());
    return error;
  };
  if (auto written = platform::write_all(file.fd.get(), package); !written) {
    errno = written.error.value();
    return abandon("writing the new file");
  }
  if (::fchmod(file.fd.get(), mode) != 0) return abandon("setting its permissions");
  // Flushed before the rename; otherwise a crash could leave the program's name pointing to a file
  // whose data never reached the disk.
  if (::fsync(file.fd.get()) != 0) return abandon("flushing it");
  if (std::error_code ec = file.fd.close()) {
    // Does not go through abandon, which would release the descriptor that close has just dealt
    // with; only the file is left to remove.
    errno = ec.value();
    ::unlink(file.path.c_str());
    return fail("closing it");
  }
  // The rename swaps the name in one step, so the path leads either to the old program or to the
  // complete new one. The running process keeps its old file open, whereas Linux refuses to write
  // into an executable that is being run.
  if (::rename(file.path.c_str(), target.c_str()) != 0) {
    auto error = fail("replacing the program");
    ::unlink(file.path.c_str());
    return error;
  }
  // The new program is in place from the rename on: the old one is gone from
  // the folder whatever its sync says, so the update counts as installed.
  if (std::error_code ec = platform::sync_folder(target.parent_path())) {
    updater_log().warn("新程序已就位，但同步其所在目录失败: {}", ec.message());
  }
  return {};
}

awaitable<std::expected<void, std::string>> download_and_install(
    std::shared_ptr<net::HttpClient> http, UpdateRelease release, UpdaterOptions options,
    std::function<void(std::size_t, std::optional<std::uint64_t>)> on_chunk,
    std::function<void()> on_downloaded) {
  // Without a trusted key nothing is fetched.
  if (auto pk = check_public_key(options.pubkey); !pk) co_return std::unexpected(pk.error());
  if (auto allowed = check_scheme(release.url, options); !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  net::Headers headers;
  headers.add("Accept", "application/octet-stream");
  // The URL is copied rather than moved, and the release stays whole, because its signature is
  // needed after the download.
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
    // The length counts only if the whole header value is a number that fits 64 bits: "1024" sets
    // the total, "12x" or an overflowing value leaves it empty. The total is only passed on to
    // on_chunk.
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
    if (ec == std::errc() && end == length->data() + length->size()) total = value;
  }
  std::string package;
  for (;;) {
    // Three outcomes: an error ends the installation, an empty optional marks the end of the body,
    // and anything else is data. on_chunk receives the size of this chunk, not the running sum.
    auto chunk = co_await response->next_chunk();
    if (!chunk) co_return std::unexpected(net::describe(chunk.error()));
    if (!*chunk) break;
    package += **chunk;
    if (on_chunk) on_chunk((*chunk)->size(), total);
  }
  // Reported before the signature is checked, so an error can still follow this callback.
  if (on_downloaded) on_downloaded();

  // The package is verified in memory and the same bytes are handed to install_executable, so
  // nothing is written to disk before the signature has passed.
  if (auto verified = verify_minisign(package, release.signature, options.pubkey); !verified) {
    co_return std::unexpected(std::move(verified.error()));
  }
  if (!options.target) co_return std::unexpected(std::string("no program to update"));
  auto target = options.target();
  if (!target) co_return std::unexpected(std::move(target.error()));
  co_return install_executable(*target, package);
}

}  // namespace parlaneo::desktop
