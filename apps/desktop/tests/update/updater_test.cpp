// The update check against the fake cloud server, the minisign signature check
// with keys made for this test run, and the installation of a signed package
// over a temporary copy of a program.
#include "cloud/update_commands.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fstream>
#include <iterator>

#include "core/logging.h"
#include "parlaneo/platform/folder_sync_failure.h"
#include "parlaneo/platform/instance.h"
#include "parlaneo/platform/testing.h"
#include "transfers/lan_reception.h"
#include "ws_support.h"

namespace parlaneo::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Tests the updater from signature to restart: verification and version order on plain values,
// checks and installations against the fake server, and last a real restart in a child process.
// TestSigner builds keys and signatures with OpenSSL in the layout verify_minisign reads, and the
// fixture puts its public key into the options. A check stores a newer release in the app state's
// pending slot before announcing it; an installation takes it from there and puts it back on
// failure. The fixture replaces target and restart, so installations write over a copied program
// and merely record the restart.
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Returns the 64 raw bytes, not hex text, because a prehashed minisign signature signs exactly
// these bytes in place of the data.
std::string blake2b512(std::string_view data) {
  std::string out(64, '\0');
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &size,
             EVP_blake2b512(), nullptr);
  return out;
}

// A minisign key pair made for this test; the secret half never leaves it.
class TestSigner {
 public:
  // Minisign key ids are eight bytes long. None of these is zero, since a string built from a C
  // literal would end there. Two signers with the default id still get different keys, which
  // separates the check of the id from that of the key.
  explicit TestSigner(std::string key_id = "\x01\x02\x03\x04\x05\x06\x07\x08")
      : key_id_(std::move(key_id)) {
    // The key is generated anew for each signer, so no expected signature can be written into the
    // tests as a constant.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  ~TestSigner() { EVP_PKEY_free(key_); }
  // A copy would free the same key a second time.
  TestSigner(const TestSigner&) = delete;
  TestSigner& operator=(const TestSigner&) = delete;

  // The build setting's form: base64 of the public-key file.
  std::string public_key() const {
    // The inner line encodes "Ed", the eight-byte id and the 32-byte key, 42 bytes that become 56
    // characters without padding. The finished two-line file is then encoded once more.
    std::string raw(32, '\0');
    std::size_t size = 32;
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(raw.data()), &size);
    return base64("untrusted comment: minisign public key 0807060504030201\n" +
                  base64("Ed" + key_id_ + raw) + "\n");
  }

  std::string sign_raw(std::string_view message) const {
    std::string sig(64, '\0');
    std::size_t size = 64;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // No digest is named because Ed25519 does its own hashing; OpenSSL requires a null digest for
    // it and the one-shot call below.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &size,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }

  // The signature file as minisign writes it.
  std::string signature_file(std::string_view data, bool prehashed,
                             std::string comment = "timestamp:1700000000\tfile:tessaro") const {
    // The two letters written in front of the key id must match this choice: "ED" when the digest
    // was signed, "Ed" when the data itself was.
    const std::string sig = prehashed ? sign_raw(blake2b512(data)) : sign_raw(data);
    // The second signature covers the first one and the comment text without its "trusted comment:
    // " label. This is what makes a changed comment detectable although the package signature
    // still fits.
    const std::string global = sign_raw(sig + comment);
    return "untrusted comment: signature from minisign secret key\n" +
           base64((prehashed ? "ED" : "Ed") + key_id_ + sig) + "\ntrusted comment: " + comment +
           "\n" + base64(global) + "\n";
  }
  // The release document's form: base64 of the file.
  std::string signature(std::string_view data, bool prehashed = true) const {
    // Adds the outer encoding; verify_minisign is expected to accept the file with it and without
    // it.
    return base64(signature_file(data, prehashed));
  }

 private:
  std::string key_id_;
  EVP_PKEY* key_ = nullptr;
};

// Changes the first occurrence, or nothing if the text is absent. A tampering case whose text was
// not found would therefore still verify and fail its test.
std::string replace(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(Minisign, VerifiesOnlyWhatTheKeySigned) {
  const TestSigner signer;
  const TestSigner other;  // same key id, other key
  // Differs in its key as well as in its id.
  const TestSigner other_id("\x09\x09\x09\x09\x09\x09\x09\x09");
  const std::string package = "new program bytes";
  const std::string key = signer.public_key();

  // The first three rows must verify. Each other row starts from the same package and spoils the
  // signer, the data, the signature file or the key, so accepting any of them would mean that one
  // of the checks is not made.
  const struct {
    const char* name;
    std::string data;
    std::string signature;
    std::string key;
    bool ok;
  } cases[] = {
      {"legacy", package, signer.signature(package, false), key, true},
      {"prehashed", package, signer.signature(package, true), key, true},
      {"signature file as text", package, signer.signature_file(package, true), key, true},
      {"another key", package, other.signature(package), key, false},
      {"another key id", package, other_id.signature(package), key, false},
      {"tampered package", package + "!", signer.signature(package), key, false},
      {"tampered legacy package", "New program bytes", signer.signature(package, false), key,
       false},
      {"tampered trusted comment", package,
       base64(replace(signer.signature_file(package, true), "file:tessaro", "file:evil")), key,
       false},
      {"prehashed signature marked legacy", package,
       base64(replace(signer.signature_file(package, true), "\nRUQ", "\nRWQ")), key, false},
      {"no build key", package, signer.signature(package), "", false},
      {"garbage signature", package, "bm90IGEgc2lnbmF0dXJl", key, false},
      {"garbage key", package, signer.signature(package), "AAAA", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = verify_minisign(c.data, c.signature, c.key);
    // The error text is attached to the failure so that a valid signature that was refused shows
    // the reason.
    EXPECT_EQ(verified.has_value(), c.ok) << (verified ? "" : verified.error());
  }

  // The key may also be given as the key file's second line alone.
  std::string file;
  {
    // Removes just the outer encoding. EVP_DecodeBlock counts padding as data: the 113 bytes of
    // the key file come back as 114, the last one zero. That byte lies behind the final line break
    // and is cut off below.
    const std::string decoded = [&] {
      std::string out(key.size(), '\0');
      int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                              reinterpret_cast<const unsigned char*>(key.data()),
                              static_cast<int>(key.size()));
      out.resize(static_cast<std::size_t>(n));
      return out;
    }();
    // Drops the comment line, then everything from the next line break on, which leaves the
    // encoded key alone.
    file = decoded.substr(decoded.find('\n') + 1);
    file = file.substr(0, file.find('\n'));
  }
  EXPECT_TRUE(verify_minisign(package, signer.signature(package), file));

  // The table shows that an empty key is refused; this shows that the refusal names the missing
  // key as its reason.
  auto refused = verify_minisign(package, signer.signature(package), "");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("no updater public key"), std::string::npos);
}

TEST(UpdateVersions, Order) {
  // The rows follow semantic versioning: numbers compare as numbers, so rc.2 comes before rc.10; a
  // pre-release comes before its release; build data does not count; and a numeric part ranks
  // below a word. A leading "v" is accepted, while two-part versions and leading zeros give no
  // order at all.
  const struct {
    const char* a;
    const char* b;
    std::optional<int> order;
  } cases[] = {
      {"0.5.0", "0.4.0", 1},
      {"0.4.0", "0.4.0", 0},
      {"0.3.9", "0.4.0", -1},
      {"0.10.0", "0.9.0", 1},
      {"v0.4.1", "0.4.0", 1},
      {"0.4.0-beta", "0.4.0", -1},
      {"1.0.0+build.5", "1.0.0", 0},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-rc.2", "1.0.0-rc.10", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0", "0.4.0", std::nullopt},
      {"x.y.z", "0.4.0", std::nullopt},
      {"01.0.0", "0.4.0", std::nullopt},
  };
  for (const auto& c : cases) {
    auto order = compare_versions(c.a, c.b);
    // The sign alone is compared, so any positive or negative result will do: -5 becomes 0 - 1 =
    // -1. An empty result stays empty and matches the nullopt rows.
    if (order) *order = (*order > 0) - (*order < 0);
    EXPECT_EQ(order, c.order) << c.a << " vs " << c.b;
  }
}

class UpdaterTest : public testing::SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    // Both loggers write into one buffer, which keeps their lines in the order they were logged.
    for (auto name : {"parlaneo_desktop::updater", "parlaneo_desktop::commands"}) {
      auto& logger = log_target(name);
      logger.sinks().push_back(log_);
    }
    // The program that an update replaces: a copy of a real one.
    fs::copy_file("/bin/true", program_);
    ::chmod(program_.c_str(), 0751);
  }
  void TearDown() override {
    // The loggers outlive the test. A sink left behind would go on collecting the lines of later
    // tests.
    for (auto name : {"parlaneo_desktop::updater", "parlaneo_desktop::commands"}) {
      auto& sinks = log_target(name).sinks();
      std::erase(sinks, log_);
    }
  }

  // The callbacks hold a pointer to the fixture, so the options must not be used after the test.
  // Tests change single fields of the returned copy.
  UpdaterOptions options() {
    UpdaterOptions o;
    o.first_check_delay = 0ms;
    // The fake server speaks plain HTTP, which the updater refuses without this.
    o.allow_insecure_transport = true;
    o.pubkey = signer_.public_key();
    o.current_version = "0.4.0";
    o.target = [this]() -> std::expected<fs::path, std::string> { return program_; };
    // Records the path and reports success where the real restart would replace this process.
    o.restart = [this](const fs::path& path) -> std::expected<void, std::string> {
      restarted_with_ = path;
      return {};
    };
    return o;
  }

  // Status and body are copied into the handler, so the caller's strings may go away. Loops over
  // cases call this again each round and count on the latest answer being served.
  void serve_document(unsigned status, std::string body) {
    cloud_.route("GET", "/updates/latest.json", [status, body](auto&) {
      return fake_cloud::Reply{status, {}, body};
    });
  }

  // The entry is signed with the fixture's key over package_, so a release offered from it passes
  // verification. Naming another platform leaves the document valid but without an entry for this
  // one.
  std::string release_document(const std::string& version, const char* platform = "linux-x86_64",
                               bool notes = true) {
    json doc{{"version", version}, {"pub_date", "2026-12-01T00:00:00Z"}};
    if (notes) doc["notes"] = "Faster uploads";
    doc["platforms"][platform] = {{"url", cloud_.base_url() + "/pkg/tessaro"},
                                  {"signature", signer_.signature(package_)}};
    return doc.dump();
  }

  // The lambda captures nothing and gets all it needs as parameters: a coroutine keeps parameters
  // in its frame, but captures stay in the lambda object. The result comes back through the
  // pointer.
  CommandResult install(UpdaterOptions o) {
    std::optional<CommandResult> out;
    block_on(
        [](AppStatePtr st, UpdaterOptions o, std::optional<CommandResult>* out) -> awaitable<void> {
          auto task = install_update_with(std::move(st), std::move(o));
          out->emplace(co_await std::move(task));
        }(st_, std::move(o), &out));
    return std::move(*out);
  }

  void check(UpdaterOptions o) { block_on(check_for_update_with(st_, std::move(o))); }

  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    // The formatter ends each line with a line break, which would defeat the ends_with
    // comparisons. A line of nothing but line breaks becomes empty, as npos + 1 is zero.
    for (auto& line : log_->last_formatted())
      out.push_back(line.substr(0, line.find_last_not_of("\r\n") + 1));
    return out;
  }
  // Matches the end of a line because the formatter puts its own fields before the message. It
  // looks through all lines kept since the test began.
  bool logged(std::string_view text) {
    for (auto& line : log_lines()) {
      if (line.ends_with(text)) return true;
    }
    return false;
  }

  // Returns a copy, so the slot's lock is held just while it is made.
  std::optional<UpdateRelease> pending() {
    return block_on([](AppStatePtr st) -> awaitable<std::optional<UpdateRelease>> {
      auto slot = co_await st->lock_pending_update();
      co_return *slot;
    }(st_));
  }
  // Lets the installation tests start from a known release without running a check first.
  void set_pending(UpdateRelease release) {
    block_on([](AppStatePtr st, UpdateRelease r) -> awaitable<void> {
      auto slot = co_await st->lock_pending_update();
      *slot = std::move(r);
    }(st_, std::move(release)));
  }

  UpdateRelease release(std::string url, std::string signature) {
    UpdateRelease r;
    r.version = "0.5.0";
    r.current_version = "0.4.0";
    r.url = std::move(url);
    r.signature = std::move(signature);
    return r;
  }

  std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Holds the last 64 lines. Tests that compare the number of lines before and after a call depend
  // on the buffer not being full.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log_ =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  TestSigner signer_;
  // Another program than the one copied to program_, so the content tells whether the file was
  // replaced.
  const std::string package_ = read("/bin/false");
  // dir_ belongs to the base class and is therefore ready when this initializer runs.
  fs::path program_ = dir_.path() / "tessaro";
  // Stays empty until the restart callback runs, which lets a test also show that no restart
  // happened.
  std::optional<fs::path> restarted_with_;
};

TEST_F(UpdaterTest, NothingNewer) {
  const struct {
    const char* name;
    unsigned status;
    std::function<std::string()> body;
  } cases[] = {
      {"204", 204, [] { return std::string(); }},
      {"same version", 200, [this] { return release_document("0.4.0"); }},
      {"older version", 200, [this] { return release_document("0.3.2"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_document(c.status, c.body());
    // Makes sure that the request found below belongs to this round.
    cloud_.clear_requests();
    check(options());
    EXPECT_TRUE(logged("已是最新版本"));
    // No waiting is needed: check returns after the answer was handled, so the request is already
    // recorded.
    auto got = cloud_.wait_for_request("GET", "/updates/latest.json", 0ms);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->header("Accept"), "application/json");
  }
  EXPECT_TRUE(host_->events().empty());
  EXPECT_FALSE(pending());
}

TEST_F(UpdaterTest, NewerReleaseIsStoredThenAnnounced) {
  // The extra slashes must not reach the request; the target compared at the end of the test has a
  // single one.
  st_->set_server_url(cloud_.base_url() + "///");
  serve_document(200, release_document("0.5.0"));
  // At the moment of the announcement the update must already be installable.
  std::optional<bool> stored_when_announced;
  // pending() takes the slot's lock inside the announcement, so the updater must have released it
  // by then.
  host_->on_deliver = [&](std::string_view name) {
    if (name == "update-available") stored_when_announced = pending().has_value();
  };
  check(options());
  // The handler refers to a local variable and must not outlive it.
  host_->on_deliver = nullptr;

  ASSERT_EQ(host_->events().size(), 1u);
  EXPECT_EQ(host_->events()[0].name, "update-available");
  EXPECT_EQ(json_text(host_->events()[0].payload),
            R"({"current_version":"0.4.0","notes":"Faster uploads","version":"0.5.0"})");
  // Comparing the optional itself tells three cases apart: stored, not stored, and never
  // announced.
  EXPECT_EQ(stored_when_announced, true);
  EXPECT_TRUE(logged("发现新版本: 0.5.0 (当前 0.4.0)"));
  auto found = pending();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->url, cloud_.base_url() + "/pkg/tessaro");
  EXPECT_EQ(found->signature, signer_.signature(package_));
  EXPECT_EQ(cloud_.requests().back().target, "/updates/latest.json");
}

// Here url and signature stand at the top level of the document. The signature is not a usable
// one, yet the release is offered, because verification waits until the package has been
// downloaded.
TEST_F(UpdaterTest, ReleaseWithoutNotesOrPlatformsTable) {
  json doc{
      {"version", "1.0.0"}, {"url", cloud_.base_url() + "/pkg/tessaro"}, {"signature", "c2ln"}};
  serve_document(200, doc.dump());
  check(options());
  ASSERT_EQ(host_->events_named("update-available").size(), 1u);
  EXPECT_EQ(host_->events()[0].payload["notes"], nullptr);
  ASSERT_TRUE(pending());
  EXPECT_EQ(pending()->signature, "c2ln");
}

TEST_F(UpdaterTest, FailedChecksChangeNothing) {
  const struct {
    const char* name;
    bool allow_http;
    unsigned status;
    std::function<std::string()> body;
    // False where the refusal must come before anything is sent.
    bool requested;
  } cases[] = {
      {"http refused", false, 200, [this] { return release_document("0.5.0"); }, false},
      {"no entry for this platform", true, 200,
       [this] { return release_document("0.5.0", "windows-x86_64"); }, true},
      {"server error", true, 500, [] { return std::string("{}"); }, true},
      {"not JSON", true, 200, [] { return std::string("<html>"); }, true},
      {"no version", true, 200, [] { return std::string("{}"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_document(c.status, c.body());
    cloud_.clear_requests();
    UpdaterOptions o = options();
    o.allow_insecure_transport = c.allow_http;
    check(o);
    auto lines = log_lines();
    ASSERT_FALSE(lines.empty());
    // The reason follows this text and differs from case to case, so the line is searched and not
    // compared by its end.
    EXPECT_NE(lines.back().find("更新检查未完成: "), std::string::npos) << lines.back();
    EXPECT_EQ(cloud_.requests().empty(), !c.requested);
  }
  EXPECT_TRUE(host_->events().empty());
  EXPECT_FALSE(pending());
}

TEST_F(UpdaterTest, WithoutAUsableKeyNothingIsOffered) {
  // A newer release is there: only the key decides that it is not offered.
  serve_document(200, release_document("0.5.0"));
  const struct {
    const char* name;
    std::function<UpdaterOptions()> options;
    const char* logged;
    // Marks the row whose key comes from the build; it is skipped when the build has a usable one.
    bool builds_default = false;
  } cases[] = {
      {"empty key", [this] { auto o = options(); o.pubkey.clear(); return o; },
       "此版本未配置更新公钥，更新已关闭"},
      {"blank key", [this] { auto o = options(); o.pubkey = " \n"; return o; },
       "此版本未配置更新公钥，更新已关闭"},
      {"not a minisign key", [this] { auto o = options(); o.pubkey = "c2ln"; return o; },
       "此版本的更新公钥无效，更新已关闭: the updater public key is not a minisign public key"},
      // This build is made without a key, as every build is by default.
      {"the build's own options", [this] {
         auto o = default_updater_options();
         o.first_check_delay = 0ms;
         o.allow_insecure_transport = true;
         return o;
       },
       "此版本未配置更新公钥，更新已关闭", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A build made with a key checks as the other tests show.
    if (c.builds_default && check_public_key(default_updater_options().pubkey)) continue;
    const auto before = log_lines().size();
    cloud_.clear_requests();
    check(c.options());
    auto lines = log_lines();
    // Exactly one new line shows that the check stopped at the key and did not log a second
    // failure further on.
    ASSERT_EQ(lines.size(), before + 1) << "one line per check";
    EXPECT_TRUE(lines.back().ends_with(c.logged)) << lines.back();
    // The key is examined before the network is used, even though a newer release is being served.
    EXPECT_TRUE(cloud_.requests().empty());
  }
  EXPECT_TRUE(host_->events().empty());
  EXPECT_FALSE(pending());
  // The same release with the key is offered.
  check(options());
  // Shows that the cases above failed for their keys and not for the release document.
  EXPECT_EQ(host_->events_named("update-available").size(), 1u);
}

TEST_F(UpdaterTest, InstallsIntoACopyOfTheProgram) {
  cloud_.route("GET", "/pkg/tessaro", [this](auto&) {
    return fake_cloud::Reply{200, {{"Content-Type", "application/octet-stream"}}, package_};
  });
  set_pending(release(cloud_.base_url() + "/pkg/tessaro", signer_.signature(package_)));

  auto result = install(options());
  ASSERT_TRUE(result) << result.error();
  // The command has no value to return, which is null in JSON.
  EXPECT_EQ(result->text, "null");
  EXPECT_EQ(read(program_), package_);
  struct stat info {};
  ASSERT_EQ(::stat(program_.c_str(), &info), 0);
  // SetUp gave the old program this unusual mode, so a new file with default permissions would not
  // pass.
  EXPECT_EQ(info.st_mode & 07777, 0751u);
  EXPECT_EQ(restarted_with_, program_);
  std::size_t files = 0;
  // Counts what is left in the folder: a temporary download or a backup of the old program would
  // raise the number above one.
  for ([[maybe_unused]] auto& entry : fs::directory_iterator(dir_.path()))
    files += entry.is_regular_file();
  EXPECT_EQ(files, 1u);  // nothing left beside it
  auto lines = log_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[lines.size() - 2].ends_with("更新下载完成，安装中"));
  EXPECT_TRUE(lines.back().ends_with("更新安装完成，重启应用"));
  // Success empties the slot, so a second installation finds nothing to do.
  EXPECT_FALSE(pending());
  EXPECT_EQ(install(options()).error(), "当前没有可用更新");
}

TEST_F(UpdaterTest, FailedInstallationKeepsTheProgramAndTheUpdate) {
  cloud_.route("GET", "/pkg/tessaro", [this](auto&) {
    return fake_cloud::Reply{200, {}, package_};
  });
  const std::string original = read(program_);
  const struct {
    const char* name;
    std::string path;
    std::string signature;
    // Changes the options of one case; null leaves them as they are.
    std::function<void(UpdaterOptions&)> tweak;
    std::string error;  // whole text, or empty: any
    // Tells early refusals from late ones: a missing key or plain HTTP stops the installation
    // before the download, the other cases fail after a request was made.
    bool requested;
  } cases[] = {
      {"missing package", "/pkg/missing", signer_.signature(package_), nullptr,
       "`Download request failed with status: 404 Not Found`", true},
      {"bad signature", "/pkg/tessaro", signer_.signature(package_ + "x"), nullptr, "", true},
      {"no build key", "/pkg/tessaro", signer_.signature(package_),
       [](UpdaterOptions& o) { o.pubkey.clear(); }, "", false},
      {"plain http", "/pkg/tessaro", signer_.signature(package_),
       [](UpdaterOptions& o) { o.allow_insecure_transport = false; }, "", false},
      {"no room beside the program", "/pkg/tessaro", signer_.signature(package_),
       [this](UpdaterOptions& o) {
         // The folder does not exist, so the new file cannot be created next to its target
         // although the package itself is good.
         o.target = [this]() -> std::expected<fs::path, std::string> {
           return dir_.path() / "no-such-folder" / "tessaro";
         };
       },
       "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.clear_requests();
    auto r = release(cloud_.base_url() + c.path, c.signature);
    // Set again each round, so the release found afterwards is the one of this case and not of an
    // earlier one.
    set_pending(r);
    UpdaterOptions o = options();
    if (c.tweak) c.tweak(o);
    auto result = install(o);
    ASSERT_FALSE(result);
    if (!c.error.empty()) {
      EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_EQ(!cloud_.requests().empty(), c.requested);
    EXPECT_EQ(read(program_), original);
    // A failed installation must not restart either, as that would end the program for nothing.
    EXPECT_FALSE(restarted_with_);
    // Put back, so that the user can try again.
    auto kept = pending();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->url, r.url);
  }
  EXPECT_FALSE(logged("更新安装完成，重启应用"));
}

// Once renamed into place the new program is what the next start runs,
// whatever the sync of its folder says: the update is installed and the
// program restarts into it, and the failed sync is in the log.
TEST_F(UpdaterTest, AFailedSyncAfterTheRenameStillCountsAsInstalled) {
  cloud_.route("GET", "/pkg/tessaro", [this](auto&) {
    return fake_cloud::Reply{200, {}, package_};
  });
  set_pending(release(cloud_.base_url() + "/pkg/tessaro", signer_.signature(package_)));
  const std::error_code io_error(EIO, std::system_category());
  // Stays in scope to the end of the test and so covers the whole installation.
  platform::testing::ScopedFolderSyncFailure failing(io_error);
  auto result = install(options());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read(program_), package_);
  EXPECT_EQ(restarted_with_, program_);
  // The log must carry the system's own text for the error and not just the fact of a failure.
  EXPECT_TRUE(logged("新程序已就位，但同步其所在目录失败: " + io_error.message()));
  EXPECT_TRUE(logged("更新安装完成，重启应用"));
  EXPECT_FALSE(pending());
}

// The restart ends this process: receipts of direct receptions still waiting
// for their write are on disk before it.
TEST_F(UpdaterTest, TheRestartComesAfterTheWaitingReceiptsAreWritten) {
  cloud_.route("GET", "/pkg/tessaro", [this](auto&) {
    return fake_cloud::Reply{200, {}, package_};
  });
  set_pending(release(cloud_.base_url() + "/pkg/tessaro", signer_.signature(package_)));
  const fs::path data = dir_.path() / "data";
  fs::create_directories(data);
  // The digest is one digit repeated 64 times, which gives each reception its own key that is easy
  // to recognize in the record.
  auto reception = [&](const std::string& name, char digit) {
    lan::LanReceived r;
    r.name = name;
    r.path = dir_.path() / name;
    r.sha256 = std::string(64, digit);
    r.size = 1;
    on_lan_receive_complete(st_, std::move(r));
  };
  // The first receipt is written at once; the one right after it waits for
  // the gap between two writes of the record, which the restart cuts short.
  reception("first", '1');
  // Without this wait both receipts could end up in the same write, and none would be left waiting
  // when the restart comes.
  wait_for_direct_receipts();
  reception("second", '2');
  std::optional<Receipts> on_disk_at_restart;
  UpdaterOptions o = options();
  // Reads the record at the moment of the restart. A look after the installation would prove
  // nothing, because the waiting write could have happened in the meantime.
  o.restart = [&](const fs::path&) -> std::expected<void, std::string> {
    on_disk_at_restart = ReceiptRecord(data).load();
    return {};
  };
  auto result = install(std::move(o));
  ASSERT_TRUE(result) << result.error();
  // Empty if the restart was never called, so this has to hold before the content is compared.
  ASSERT_TRUE(on_disk_at_restart);
  EXPECT_EQ(*on_disk_at_restart, (Receipts{{std::string(64, '1'), (dir_.path() / "first").string()},
                                           {std::string(64, '2'), (dir_.path() / "second").string()}}));
}

TEST_F(UpdaterTest, CommandWithoutPendingUpdate) {
  std::promise<std::expected<std::string, std::string>> answer;
  // The result arrives through a callback. This assertion comes first because a command that was
  // not accepted would never fulfil the promise, and get() below would block forever.
  ASSERT_TRUE(invoke_handler(st_, host_, Invocation{"install_update", json::object()},
                             [&](auto result) { answer.set_value(std::move(result)); }));
  auto result = answer.get_future().get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "当前没有可用更新");
}

// Set only for the child that restarts.
constexpr char kRestartingMarker[] = "PARLANEO_TEST_RESTARTING";

TEST(Restart, TheRestartedProgramHoldsOnlyDescriptorsZeroToTwo) {
  platform::testing::TempDir tmp;
  const fs::path list = tmp.path() / "descriptors";
  const int output =
      ::open((tmp.path() / "child.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // The disabled test is skipped in a normal run and is started here by name in a process of its
  // own, since a restart replaces the process that calls it. The marker variable carries the data
  // folder, the other one the file the restarted program writes its list to.
  const pid_t child = platform::testing::spawn_disabled_test(
      "RestartingChild.DISABLED_HoldsConnectionsAndTheLockThenRestarts",
      {std::string(kRestartingMarker) + "=" + (tmp.path() / "data").string(),
       "LIST_DESCRIPTORS_TO=" + list.string()},
      output);
  ::close(output);
  ASSERT_GT(child, 0);
  // The exit status is the restarted program's (LIST_DESCRIPTORS_BIN).
  EXPECT_EQ(platform::testing::wait_exit(child), 0)
      << platform::testing::read_text(tmp.path() / "child.log");
  // Anything beyond the three standard descriptors would be a socket or the lock handed on to the
  // new program.
  EXPECT_EQ(platform::testing::read_text(list), "0\n1\n2\n");
}

// Runs only in the child started above: what the program holds when an update
// restarts it, Asio's sockets (made without close-on-exec) among them.
TEST(RestartingChild, DISABLED_HoldsConnectionsAndTheLockThenRestarts) {
  const char* data = std::getenv(kRestartingMarker);
  // Stops a run without the variable before it would restart the test program itself.
  ASSERT_NE(data, nullptr);
  asio::io_context io;
  const asio::ip::address loopback = asio::ip::make_address("127.0.0.1");
  // Port 0 lets the system pick a free one, so parallel runs do not collide.
  asio::ip::tcp::acceptor listener(io, {loopback, 0});
  asio::ip::tcp::socket client(io);
  // The system completes the connection while it waits in the listener's queue, so one thread can
  // connect first and accept afterwards.
  client.connect(listener.local_endpoint());
  asio::ip::tcp::socket accepted = listener.accept();
  asio::ip::udp::socket datagrams(io, {loopback, 0});
  auto lock = platform::InstanceLock::claim(data);
  // The lock has to be really held here, or its descriptor would be missing from what the restart
  // must close.
  ASSERT_TRUE(lock && lock->first());
  // On success this call does not return, because the process has become the other program.
  // Reaching the next line therefore means that the restart failed.
  const auto restarted = default_updater_options().restart(LIST_DESCRIPTORS_BIN);
  FAIL() << restarted.error();
}

}  // namespace
}  // namespace parlaneo::desktop
