/*
 * Derives the X25519 public key of a device key and accepts a certificate as the local identity
 * only if it carries that same key.
 */
#include "identity.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace parlaneo::desktop {

std::string device_pub_key_hex(const DeviceKey& key) {
  DeviceKey scalar = key;
  // X25519 clamping, done on a copy so that the caller's key keeps its stored bytes.
  scalar[0] &= 248;
  scalar[31] &= 127;
  scalar[31] |= 64;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()),
      &EVP_PKEY_free);
  OPENSSL_cleanse(scalar.data(), scalar.size());
  std::array<std::uint8_t, 32> pub{};
  std::size_t len = pub.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != 32) {
    throw std::runtime_error("X25519 public key derivation failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (auto b : pub) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::optional<DirectIdentity> check_local_identity(const DeviceKey& key, common::DeviceCert cert) {
  // The comparison is on lowercase hex text, so a certificate with uppercase digits does not
  // match.
  if (device_pub_key_hex(key) != cert.body.pub_key) return std::nullopt;
  return DirectIdentity{std::move(cert), key};
}

}  // namespace parlaneo::desktop
