/*
 * Supplies the fake server's hashes, random values, UUIDs, UTC times, Ed25519 signatures and JSON
 * string quoting. Raw bytes travel in std::string, and to_hex and from_hex convert them to and
 * from the text form that keys, salts and signatures take outside. Malformed text gives false or 0
 * from the checking and parsing functions, while failed key, signing, random and PBKDF2 calls
 * throw.
 */
#include "crypto.h"

#include <openssl/evp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <ctime>
#include <memory>
#include <stdexcept>

namespace parlaneo::fake_cloud::detail {

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";

// Accepts both letter cases; -1 marks any other character, which from_hex tests for.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The seed is the raw 32 bytes, not hex; OpenSSL returns null for another length, which becomes
// the exception.
PkeyPtr key_from_seed(std::string_view seed) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()),
      seed.size()));
  if (!key) throw std::runtime_error("fake_cloud: bad Ed25519 seed");
  return key;
}
}  // namespace

std::string to_hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes must be unsigned: 0xE6 gives indexes 14 and 6, so "e6", while a negative char would
  // index before the table.
  for (unsigned char c : bytes) {
    out.push_back(kHexDigits[c >> 4]);
    out.push_back(kHexDigits[c & 15]);
  }
  return out;
}

// Use `out` only after true: an odd length leaves it untouched, and a bad digit leaves the bytes
// decoded so far. Empty input succeeds with empty output.
bool from_hex(std::string_view hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  out.clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

// Stricter than from_hex, which also takes capitals.
bool is_lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
    throw std::runtime_error("fake_cloud: RAND_bytes failed");
  return out;
}

std::string random_token() { return to_hex(random_bytes(32)); }

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// No salt here, so the same token always gives the same key and can be looked up by it.
std::string token_key(std::string_view token) { return sha256_hex(token); }

namespace {
constexpr std::string_view kPasswordScheme = "pbkdf2-sha256";
// Few rounds: the accounts are test accounts, and tests make many of them.
constexpr int kPasswordRounds = 10'000;

std::string pbkdf2_hex(std::string_view password, std::string_view salt, int rounds) {
  unsigned char out[32];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), rounds, EVP_sha256(), sizeof out,
                        out) != 1)
    throw std::runtime_error("fake_cloud: PBKDF2 failed");
  return to_hex(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}
}  // namespace

// The salt goes into PBKDF2 as 16 raw bytes but is stored as 32 hex digits, so password_matches
// has to decode it first. A fresh salt makes equal passwords store differently.
std::string hash_password(std::string_view password) {
  const std::string salt = random_bytes(16);
  return std::string(kPasswordScheme) + "$" + std::to_string(kPasswordRounds) + "$" +
         to_hex(salt) + "$" + pbkdf2_hex(password, salt, kPasswordRounds);
}

// The round count comes from the stored text, so hashes made with another kPasswordRounds still
// verify.
bool password_matches(std::string_view stored, std::string_view password) {
  // scheme $ rounds $ salt $ hash
  std::string_view parts[4];
  for (int i = 0; i < 3; ++i) {
    const auto dollar = stored.find('$');
    if (dollar == std::string_view::npos) return false;
    parts[i] = stored.substr(0, dollar);
    stored.remove_prefix(dollar + 1);
  }
  parts[3] = stored;
  if (parts[0] != kPasswordScheme) return false;
  int rounds = 0;
  for (char c : parts[1]) {
    // The bound is tested before multiplying: rounds is at most 10,000,000 here, so the next value
    // is at most 100,000,009 and fits an int. An empty field leaves 0, which is refused below.
    if (c < '0' || c > '9' || rounds > 10'000'000) return false;
    rounds = rounds * 10 + (c - '0');
  }
  std::string salt;
  if (rounds <= 0 || !from_hex(parts[2], salt)) return false;
  const std::string computed = pbkdf2_hex(password, salt, rounds);
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides; its time does not depend on where they differ.
  return computed.size() == parts[3].size() &&
         CRYPTO_memcmp(computed.data(), parts[3].data(), computed.size()) == 0;
}

std::string new_uuid() {
  // One generator per thread, since a shared one would need a lock.
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

std::string random_digits(std::size_t count) {
  std::string out;
  // One random byte makes one digit, for example 207 gives '7'; leading zeros stay because the
  // result is text.
  for (unsigned char c : random_bytes(count)) out.push_back(static_cast<char>('0' + c % 10));
  return out;
}

bool is_lower_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Hyphens split the 32 digits into groups of 8, 4, 4, 4 and 12. The version and variant digits
    // are not checked.
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !is_lower_hex(text.substr(i, 1), 1)) return false;
  }
  return true;
}

std::int64_t now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string now_rfc3339() {
  std::time_t t = static_cast<std::time_t>(now_unix());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Takes the form now_rfc3339 writes. Text that does not parse gives 0, the same value as the start
// of 1970.
std::int64_t unix_of_rfc3339(std::string_view text) {
  std::tm tm{};
  const std::string copy(text);
  const char* end = strptime(copy.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  // strptime stops after the pattern, so anything left over has to be refused here.
  if (end == nullptr || *end != '\0') return 0;
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  return static_cast<std::int64_t>(timegm(&tm));
}

Ed25519Pair ed25519_generate() {
  std::string seed = random_bytes(32);
  auto key = key_from_seed(seed);
  std::string pub(32, '\0');
  // Holds the buffer size going in and the number of bytes written coming out.
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()),
                                  &len) != 1 ||
      len != 32)
    throw std::runtime_error("fake_cloud: Ed25519 public key");
  return {to_hex(seed), to_hex(pub)};
}

std::string ed25519_sign_hex(std::string_view seed_hex, std::string_view message) {
  std::string seed;
  if (!from_hex(seed_hex, seed) || seed.size() != 32)
    throw std::invalid_argument("fake_cloud: CA seed must be 64 hex digits");
  auto key = key_from_seed(seed);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  // The digest argument stays null because Ed25519 does its own hashing, and it signs the whole
  // message in one EVP_DigestSign call. The null check on ctx must come first in the chain.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      len != 64)
    throw std::runtime_error("fake_cloud: Ed25519 signing failed");
  return to_hex(sig);
}

// Bytes from 0x20 up, UTF-8 sequences included, are copied unchanged apart from the quote and
// backslash. Changing an escape changes the bytes of the text, and so any signature made over it.
std::string cert_json_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHexDigits[c >> 4]);
          out.push_back(kHexDigits[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace parlaneo::fake_cloud::detail
