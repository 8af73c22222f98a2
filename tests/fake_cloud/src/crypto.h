// Small helpers of the fake server: random ids and tokens, timestamps, hex,
// and the Ed25519 key pairs and signatures of the accounts' certificate
// authorities.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace parlaneo::fake_cloud::detail {

std::string to_hex(std::string_view bytes);
// Empty optional-like failure: returns false when `hex` is not valid hex.
bool from_hex(std::string_view hex, std::string& out);
bool is_lower_hex(std::string_view text, std::size_t length);

std::string random_bytes(std::size_t count);
std::string random_token();   // 64 lowercase hex digits
std::string new_uuid();       // lowercase hyphenated
std::string random_digits(std::size_t count);
bool is_lower_uuid(std::string_view text);

std::int64_t now_unix();
std::string now_rfc3339();    // "2024-05-01T12:34:56Z"
// Seconds since 1970 of a timestamp in the form now_rfc3339 writes; 0 when malformed.
std::int64_t unix_of_rfc3339(std::string_view text);

std::string sha256_hex(std::string_view bytes);  // 64 lowercase hex digits
// What the server keeps of a token: its SHA-256, so that a copy of the
// records hands no one a working token.
std::string token_key(std::string_view token);

// A salted, slow hash of a password ("pbkdf2-sha256$ROUNDS$SALT$HASH"), and
// the check of a password against one.
std::string hash_password(std::string_view password);
bool password_matches(std::string_view stored, std::string_view password);

struct Ed25519Pair {
  std::string seed_hex;
  std::string pub_hex;
};
Ed25519Pair ed25519_generate();
// Signs `message` with the key of the 32-byte seed; 128 hex digits.
std::string ed25519_sign_hex(std::string_view seed_hex, std::string_view message);

// A JSON string literal in the certificate's byte-exact form: quotes and
// backslashes escaped, \b \t \n \f \r short forms, other control characters
// as \u00xx in lowercase, everything else (UTF-8 included) unchanged.
std::string cert_json_string(std::string_view text);

}  // namespace parlaneo::fake_cloud::detail
