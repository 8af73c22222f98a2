/*
 * Checks that a device certificate carries the authority's signature and belongs to the key it is
 * presented with, a peer's or this device's own. For a peer, the parsed body is written out again
 * by cert_body_json and verified before its expiry, key, account and ids are looked at. Refusals
 * come back as false, an error text or an empty optional, while a failed public key derivation
 * throws.
 */
#include "parlaneo/common/cert.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <limits>
#include <memory>
#include <stdexcept>

#include "parlaneo/common/hex.h"
#include "parlaneo/common/wire_json.h"

namespace parlaneo::common {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

}  // namespace

// The signature covers exactly these bytes, so changing the member order, spacing or escaping
// makes existing certificates fail to verify.
std::string cert_body_json(const DeviceCertBody& cert) {
  std::string out;
  out.reserve(160 + cert.name.size());
  out += "{\"device_id\":";
  wire_json::append_string(out, cert.device_id);
  out += ",\"user_id\":";
  wire_json::append_string(out, cert.user_id);
  out += ",\"name\":";
  wire_json::append_string(out, cert.name);
  out += ",\"pub_key\":";
  wire_json::append_string(out, cert.pub_key);
  out += ",\"issued_at\":";
  out += std::to_string(cert.issued_at);
  out += '}';
  return out;
}

bool verify_device_cert(const DeviceCert& cert, std::string_view ca_pub_hex) {
  const auto ca = from_hex(ca_pub_hex);
  if (!ca || ca->size() != 32) return false;
  const auto sig = from_hex(cert.sig);
  // An Ed25519 signature is 64 bytes, 128 digits in hexadecimal; malformed text counts as an
  // invalid signature, not as an error of its own.
  if (!sig || sig->size() != 64) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, ca->data(), ca->size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 hashes the message itself, which is also why the whole body
  // goes into one verify call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  const std::string body = cert_body_json(cert.body);
  // OpenSSL decodes the point, refuses S >= L and compares the recomputed R byte for byte.
  return EVP_DigestVerify(ctx.get(), sig->data(), sig->size(),
                          reinterpret_cast<const unsigned char*>(body.data()), body.size()) == 1;
}

std::int64_t cert_valid_until(std::int64_t issued_at) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Compared by subtraction, as the sum could overflow; an issue time too late for the sum
  // saturates at the maximum.
  if (issued_at > kMax - kCertValiditySecs) return kMax;
  return issued_at + kCertValiditySecs;
}

std::expected<PeerIdentity, std::string> check_peer_cert(
    std::string_view cert_json, std::optional<std::span<const std::uint8_t>> peer_static,
    std::string_view ca_pub_hex, const std::optional<Uuid>& expected_account,
    std::int64_t now) {
  auto cert = parse_device_cert_json(cert_json);
  if (!cert) return std::unexpected("证书解析失败: " + cert.error());
  if (!verify_device_cert(*cert, ca_pub_hex)) return std::unexpected("证书签名无效");
  // The last valid second still passes.
  if (now > cert_valid_until(cert->body.issued_at)) return std::unexpected("证书已过期");
  if (!peer_static) return std::unexpected("缺少远端静态密钥");
  // to_hex writes lowercase, so a certificate whose key has capital digits is refused here.
  if (to_hex(*peer_static) != cert->body.pub_key) return std::unexpected("证书公钥与握手身份不一致");
  // Without an expected account, a certificate of any account passes this step. The comparison is
  // textual, against the lowercase hyphenated form.
  if (expected_account && uuid_to_text(*expected_account) != cert->body.user_id)
    return std::unexpected("对端账号不匹配");
  const auto device_id = parse_uuid(cert->body.device_id);
  if (!device_id) return std::unexpected("证书设备 ID 无效");
  const auto user_id = parse_uuid(cert->body.user_id);
  if (!user_id) return std::unexpected("证书用户 ID 无效");
  return PeerIdentity{*device_id, *user_id, std::move(cert->body.name)};
}

std::int64_t unix_secs(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // Times before the epoch become 0.
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

std::int64_t now_unix_secs() { return unix_secs(std::chrono::system_clock::now()); }

std::string x25519_public_key_hex(const DeviceKey& device_key) {
  DeviceKey work = device_key;
  // X25519 clamping: clears the low three bits, clears the top bit and sets the one below it, so a
  // first byte 0xFF becomes 0xF8 and a last byte 0x00 becomes 0x40.
  work[0] &= 248;
  work[31] = static_cast<std::uint8_t>((work[31] & 127) | 64);
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, work.data(), work.size()));
  // OpenSSL holds its own copy by now; wiping before the checks leaves no clamped key on the stack
  // when they throw.
  OPENSSL_cleanse(work.data(), work.size());
  std::array<std::uint8_t, 32> pub{};
  std::size_t len = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
    throw std::runtime_error("X25519 public key derivation failed");
  }
  return to_hex(pub);
}

std::optional<DirectIdentity> check_local_identity(noise::StaticKey key, DeviceCert cert) {
  // An empty key is tested first, before its public half is read.
  if (!key || to_hex(key.public_key()) != cert.body.pub_key) return std::nullopt;
  return DirectIdentity{std::move(cert), std::move(key)};
}

std::optional<DirectIdentity> check_local_identity(const DeviceKey& device_key, DeviceCert cert) {
  auto key = noise::StaticKey::from_private(device_key);
  if (!key) return std::nullopt;
  return check_local_identity(std::move(*key), std::move(cert));
}

}  // namespace parlaneo::common
