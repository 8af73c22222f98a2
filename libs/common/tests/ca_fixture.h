// A certificate authority with a fixed Ed25519 key that signs test certificates.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <string>

#include "parlaneo/common/cert.h"
#include "parlaneo/common/hex.h"
#include "parlaneo/noise/static_key.h"

namespace parlaneo::common::testing {

// Equal seeds give equal keys, so a test can rebuild an authority at will; another seed gives one
// whose signatures this public key does not verify.
class TestCa {
 public:
  explicit TestCa(std::uint8_t seed = 7) {
    std::array<std::uint8_t, 32> raw{};
    // Each byte is cut to 8 bits: seed 7 starts at 217, seed 9 at 279 - 256 = 23.
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(seed * 31 + i);
    key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
    std::array<std::uint8_t, 32> pub{};
    std::size_t len = pub.size();
    EVP_PKEY_get_raw_public_key(key_.get(), pub.data(), &len);
    pub_hex_ = to_hex(pub);
  }

  const std::string& pub_hex() const { return pub_hex_; }

  std::string sign_hex(const std::string& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest stays null because Ed25519 hashes the message itself; OpenSSL then takes the
    // whole message in one EVP_DigestSign call, without updates.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    std::array<std::uint8_t, 64> sig{};
    std::size_t len = sig.size();
    EVP_DigestSign(ctx.get(), sig.data(), &len,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return to_hex(sig);
  }

  DeviceCert issue(DeviceCertBody body) const {
    DeviceCert cert{std::move(body), {}};
    // The signature covers the text of cert_body_json, so changing a body field afterwards
    // invalidates it. It reads cert.body because body has been moved from.
    cert.sig = sign_hex(cert_body_json(cert.body));
    return cert;
  }

 private:
  struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
  std::string pub_hex_;
};

// An X25519 device key and its public key text.
inline DeviceKey device_key(std::uint8_t seed) {
  DeviceKey k{};
  // Seed 11 gives 11, 14, 17 and so on up to 104.
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + 3 * i);
  return k;
}

// The device key of `seed` made ready for handshakes.
inline noise::StaticKey device_static_key(std::uint8_t seed) {
  return noise::StaticKey::from_private(device_key(seed)).value();
}

// Derives the public half with OpenSSL directly, which gives tests a value to hold against the key
// from check_local_identity.
inline std::array<std::uint8_t, 32> device_pub(const DeviceKey& key) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, key.data(), key.size()),
      EVP_PKEY_free);
  std::array<std::uint8_t, 32> pub{};
  std::size_t len = pub.size();
  EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len);
  return pub;
}

}  // namespace parlaneo::common::testing
