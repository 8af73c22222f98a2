/*
 * Pins the bytes of a device certificate that get signed, and the checks made on a peer's
 * certificate and on a local key. The fixture's body() fills in the fields, cert_json() has the
 * test authority sign them and writes the result as JSON, and check() hands that text to
 * check_peer_cert with the fixture's peer key. A field edited before signing gets past the
 * signature and reaches a later check; edited afterwards, it breaks the signature. Errors are
 * compared by their text, so a change of wording in the checks fails here too.
 */
#include "parlaneo/common/cert.h"

#include <gtest/gtest.h>

#include <limits>

#include "ca_fixture.h"
#include "parlaneo/common/hex.h"

namespace parlaneo::common {
namespace {

using testing::TestCa;

constexpr char kDevice[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kUser[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// The JSON written by hand in the tests below repeats this number as 1700000000, so they must
// change together.
constexpr std::int64_t kIssued = 1'700'000'000;

class CertTest : public ::testing::Test {
 protected:
  DeviceCertBody body(std::string name = "laptop") const {
    return {kDevice, kUser, std::move(name), to_hex(peer_pub), kIssued};
  }
  std::string cert_json(const DeviceCertBody& b) const {
    return device_cert_to_json(ca.issue(b));
  }
  // The defaults are a moment and an account that a certificate from body() satisfies, so a test
  // passes only what it varies.
  std::expected<PeerIdentity, std::string> check(const std::string& json,
                                                 std::int64_t now = kIssued,
                                                 std::optional<Uuid> account = user()) const {
    return check_peer_cert(json, std::span<const std::uint8_t>(peer_pub), ca.pub_hex(), account,
                           now);
  }
  static Uuid user() { return *parse_uuid(kUser); }

  TestCa ca;
  DeviceKey peer_key = testing::device_key(11);
  // Computed from peer_key, so it must stay declared after it.
  std::array<std::uint8_t, 32> peer_pub = testing::device_pub(peer_key);
};

TEST_F(CertTest, SignedBodyBytes) {
  struct Case {
    DeviceCertBody body;
    std::string expected;
  };
  const Case cases[] = {
      {{"d", "u", "PC", "ab", 0}, R"({"device_id":"d","user_id":"u","name":"PC","pub_key":"ab","issued_at":0})"},
      {{"d", "u", "a\nb\"c\\d\te\rf\bg\fh", "k", -5},
       R"({"device_id":"d","user_id":"u","name":"a\nb\"c\\d\te\rf\bg\fh","pub_key":"k","issued_at":-5})"},
      {{"d", "u", std::string("\x01\x1f\x7f", 3) + std::string(1, '\0'), "k", 9},
       std::string(R"({"device_id":"d","user_id":"u","name":"\u0001\u001f)") + "\x7f" +
           R"(\u0000","pub_key":"k","issued_at":9})"},
      {{"d", "u", "办公室电脑 é", "k", std::numeric_limits<std::int64_t>::min()},
       R"({"device_id":"d","user_id":"u","name":"办公室电脑 é","pub_key":"k","issued_at":-9223372036854775808})"},
  };
  for (const auto& c : cases) EXPECT_EQ(cert_body_json(c.body), c.expected);
}

TEST_F(CertTest, CertificateJsonAppendsTheSignatureToTheBody) {
  DeviceCert cert{{"d", "u", "n", "k", 12}, "5151"};
  EXPECT_EQ(device_cert_to_json(cert),
            R"({"device_id":"d","user_id":"u","name":"n","pub_key":"k","issued_at":12,"sig":"5151"})");
}

TEST_F(CertTest, SignatureCheck) {
  const DeviceCert good = ca.issue(body("name with \"quote\"\nand line\x02"));
  EXPECT_TRUE(verify_device_cert(good, ca.pub_hex()));

  // The authority's key is accepted in either case of hex digits, unlike a certificate's pub_key,
  // which is refused in capitals further down.
  std::string upper_ca = ca.pub_hex();
  for (auto& ch : upper_ca) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(verify_device_cert(good, upper_ca));

  DeviceCert renamed = good;
  renamed.body.name += "x";
  EXPECT_FALSE(verify_device_cert(renamed, ca.pub_hex()));

  const std::string bad_keys[] = {"", ca.pub_hex().substr(0, 63), ca.pub_hex() + "00",
                                  ca.pub_hex().substr(0, 62) + "zz", TestCa(9).pub_hex()};
  for (const auto& key : bad_keys) EXPECT_FALSE(verify_device_cert(good, key)) << key;

  DeviceCert short_sig = good;
  short_sig.sig.pop_back();
  EXPECT_FALSE(verify_device_cert(short_sig, ca.pub_hex()));
}

TEST_F(CertTest, SignatureWithNonCanonicalSIsRefused) {
  DeviceCert cert = ca.issue(body());
  auto sig = *from_hex(cert.sig);
  // S + L still satisfies the verification equation but is not below the group order.
  static const std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                          0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                          0,    0,    0,    0,    0,    0,    0,    0,
                                          0,    0,    0,    0,    0,    0,    0,    0x10};
  // S is the second half of the signature, least significant byte first, so the addition runs
  // upwards from sig[32]. A byte 0x20 plus 0xed gives 0x10d: 0x0d is stored and 1 is carried.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = sig[32 + i] + kOrder[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // S is below L, and L is just above 2^252, so the sum stays under 2^254 and fits the 32 bytes. A
  // carry out would mean that S + L was cut short and the test proved nothing.
  ASSERT_EQ(carry, 0u);
  cert.sig = to_hex(sig);
  EXPECT_FALSE(verify_device_cert(cert, ca.pub_hex()));
}

TEST_F(CertTest, PeerCheckAcceptsAValidCertificate) {
  auto id = check(cert_json(body("办公室")));
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(uuid_to_text(id->device_id), kDevice);
  EXPECT_EQ(uuid_to_text(id->user_id), kUser);
  EXPECT_EQ(id->name, "办公室");
}

TEST_F(CertTest, PeerCheckValidityWindow) {
  const std::string json = cert_json(body());
  // The last second of validity is included: issued_at plus the validity still passes, one second
  // more does not.
  EXPECT_TRUE(check(json, kIssued + kCertValiditySecs));
  EXPECT_EQ(check(json, kIssued + kCertValiditySecs + 1).error(), "证书已过期");
  EXPECT_TRUE(check(json, kIssued - 1'000'000)) << "issued in the future is accepted";

  DeviceCertBody late = body();
  // Adding the validity to this value would pass the int64 maximum. As now is that maximum, the
  // check succeeds only if the end of validity is held exactly there.
  late.issued_at = std::numeric_limits<std::int64_t>::max() - 5;
  EXPECT_TRUE(check(cert_json(late), std::numeric_limits<std::int64_t>::max()))
      << "issued_at + one year saturates instead of overflowing";
  EXPECT_EQ(cert_valid_until(std::numeric_limits<std::int64_t>::max()),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(cert_valid_until(std::numeric_limits<std::int64_t>::min()),
            std::numeric_limits<std::int64_t>::min() + kCertValiditySecs);
}

TEST_F(CertTest, PeerCheckReadsJsonStrictly) {
  const DeviceCert cert = ca.issue(body());
  const std::string sig = "\"" + cert.sig + "\"";
  const std::string fields = R"("device_id":")" + std::string(kDevice) + R"(","user_id":")" +
                             kUser + R"(","name":"laptop","pub_key":")" + cert.body.pub_key + "\"";
  struct Case {
    std::string json;
    bool ok;
  };
  // Member order, white space around the tokens and an unknown member do no harm. A repeated or
  // missing field, text after the object and an issued_at that is not a plain integer are refused;
  // 9223372036854775808 is one above the int64 maximum.
  const Case cases[] = {
      {"{" + fields + R"(,"issued_at":1700000000,"sig":)" + sig + "}", true},
      {" {\n\"sig\" : " + sig + " , \"issued_at\":1700000000, " + fields + "}\r\n\t ", true},
      {"{" + fields + R"(,"issued_at":1700000000,"extra":[1,{"a":2}],"sig":)" + sig + "}", true},
      {"{" + fields + R"(,"issued_at":1700000000,"sig":)" + sig + ",\"sig\":" + sig + "}", false},
      {"{" + fields + R"(,"issued_at":"1700000000","sig":)" + sig + "}", false},
      {"{" + fields + R"(,"issued_at":1700000000.0,"sig":)" + sig + "}", false},
      {"{" + fields + R"(,"issued_at":1.7e9,"sig":)" + sig + "}", false},
      {"{" + fields + R"(,"issued_at":9223372036854775808,"sig":)" + sig + "}", false},
      {"{" + fields + R"(,"sig":)" + sig + "}", false},
      {"{" + fields + R"(,"issued_at":1700000000,"sig":)" + sig + "}x", false},
      {"[" + sig + "]", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = check(c.json);
    EXPECT_EQ(r.has_value(), c.ok) << c.json << " -> " << (r ? "ok" : r.error());
    // EXPECT_EQ does not stop the test, so r may hold a value here, and error() may only be read
    // without one. The prefix shows that the reader refused the text, not a later check.
    if (!c.ok && !r) {
      EXPECT_TRUE(r.error().starts_with("证书解析失败: ")) << r.error();
    }
  }
}

// Rows that break two rules expect the error of the earlier check. They pin the signature before
// expiry, expiry before a missing static key, a key mismatch before the account, and the device ID
// before the user ID.
TEST_F(CertTest, PeerCheckStepsInOrder) {
  const std::array<std::uint8_t, 32> other_pub = testing::device_pub(testing::device_key(99));
  auto upper = [](std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  };
  struct Case {
    const char* what;
    std::string json;
    std::int64_t now;
    // False passes std::nullopt as the static key; peer_static is then not read, so such rows
    // leave it as {}.
    bool with_static;
    // A view, so peer_pub and other_pub must outlive the table.
    std::span<const std::uint8_t> peer_static;
    std::optional<Uuid> account;
    std::string ca_key;
    const char* error;  // nullptr: passes
  };
  // Applies the edit before signing, so that the signature holds and the check under test is
  // reached.
  auto with = [&](auto edit) {
    DeviceCertBody b = body();
    edit(b);
    return cert_json(b);
  };
  const std::string good = cert_json(body());
  const Uuid other_account = *parse_uuid("00000000-0000-0000-0000-000000000001");
  // With an account given, capitals or braces around the same UUID count as a mismatch. Without
  // one, both forms are accepted, and only a user ID that does not parse is refused.
  const std::vector<Case> cases = {
      {"bad signature beats expiry", good, kIssued + kCertValiditySecs + 1, true, peer_pub, user(),
       TestCa(3).pub_hex(), "证书签名无效"},
      {"expiry beats missing key", good, kIssued + kCertValiditySecs + 1, false, {}, user(),
       ca.pub_hex(), "证书已过期"},
      {"missing static key", good, kIssued, false, {}, user(), ca.pub_hex(), "缺少远端静态密钥"},
      {"other static key", good, kIssued, true, other_pub, user(), ca.pub_hex(),
       "证书公钥与握手身份不一致"},
      {"pub_key in capitals", with([&](auto& b) { b.pub_key = upper(b.pub_key); }), kIssued, true,
       peer_pub, user(), ca.pub_hex(), "证书公钥与握手身份不一致"},
      {"key mismatch beats account", good, kIssued, true, other_pub, other_account, ca.pub_hex(),
       "证书公钥与握手身份不一致"},
      {"other account", good, kIssued, true, peer_pub, other_account, ca.pub_hex(),
       "对端账号不匹配"},
      {"user id in capitals with account", with([&](auto& b) { b.user_id = upper(b.user_id); }),
       kIssued, true, peer_pub, user(), ca.pub_hex(), "对端账号不匹配"},
      {"user id in braces with account",
       with([&](auto& b) { b.user_id = "{" + b.user_id + "}"; }), kIssued, true, peer_pub, user(),
       ca.pub_hex(), "对端账号不匹配"},
      {"user id in capitals without account",
       with([&](auto& b) { b.user_id = upper(b.user_id); }), kIssued, true, peer_pub, std::nullopt,
       ca.pub_hex(), nullptr},
      {"user id in braces without account",
       with([&](auto& b) { b.user_id = "{" + b.user_id + "}"; }), kIssued, true, peer_pub,
       std::nullopt, ca.pub_hex(), nullptr},
      {"bad device id", with([](auto& b) { b.device_id = "laptop-1"; }), kIssued, true, peer_pub,
       user(), ca.pub_hex(), "证书设备 ID 无效"},
      {"bad device and user id",
       with([](auto& b) {
         b.device_id = "x";
         b.user_id = "y";
       }),
       kIssued, true, peer_pub, std::nullopt, ca.pub_hex(), "证书设备 ID 无效"},
      {"bad user id", with([](auto& b) { b.user_id = "y"; }), kIssued, true, peer_pub,
       std::nullopt, ca.pub_hex(), "证书用户 ID 无效"},
  };
  for (const auto& c : cases) {
    auto r = check_peer_cert(c.json,
                             c.with_static ? std::optional(c.peer_static) : std::nullopt,
                             c.ca_key, c.account, c.now);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.what << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
}

// The authority signed the fields in another order and without these spaces, so this passes only
// if the body is written out again from the parsed fields before the signature is checked.
TEST_F(CertTest, ReencodedBodyIgnoresMemberOrderAndSpacing) {
  const DeviceCert cert = ca.issue(body("a\"b\n\x01"));
  const std::string json = R"({ "sig" : ")" + cert.sig + R"(", "name": "a\"b\n\u0001",)" +
                           R"( "issued_at": 1700000000, "pub_key": ")" + cert.body.pub_key +
                           R"(", "user_id": ")" + kUser + R"(", "device_id": ")" + kDevice +
                           "\"}";
  EXPECT_TRUE(check(json));
}

TEST_F(CertTest, UnixSecondsBefore1970AreZero) {
  using namespace std::chrono;
  // A time before the epoch gives 0, not -100, and 1500 ms is cut to 1 second.
  EXPECT_EQ(unix_secs(system_clock::time_point(seconds(-100))), 0);
  EXPECT_EQ(unix_secs(system_clock::time_point(milliseconds(1'500))), 1);
  EXPECT_GT(now_unix_secs(), 1'600'000'000);
}

TEST_F(CertTest, LocalIdentityMatchesKeyToCertificate) {
  // The signature is one byte long where Ed25519 has 64, yet the check passes: it compares the key
  // with the certificate and is given no authority key.
  DeviceCert cert{body(), "00"};
  auto id = check_local_identity(peer_key, cert);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->key.public_key(), testing::device_pub(peer_key));
  EXPECT_EQ(id->cert, cert);

  DeviceCert caps = cert;
  for (auto& ch : caps.body.pub_key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_FALSE(check_local_identity(peer_key, caps));
  EXPECT_FALSE(check_local_identity(testing::device_key(12), cert));
}

}  // namespace
}  // namespace parlaneo::common
