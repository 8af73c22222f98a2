// The pure half of the updater: the release document, version order and the
// minisign signature check, without any I/O, so that they can be tested and
// fuzzed on their own.
#include <openssl/evp.h>

#include <array>
#include <boost/beast/http/status.hpp>
#include <cctype>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/strict_json.h"
#include "update/updater.h"

namespace parlaneo::desktop {

using nlohmann::json;

namespace {
// ---- base64 -------------------------------------------------------------------

std::optional<std::string> base64_decode(std::string_view text) {
  // Gives -1 for any character outside the alphabet, '=' included, so padding has to be handled
  // before the lookup.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Unpadded text is refused; empty text passes and decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding counts only in the last two places of the last group. "TQ==" gives 19, 16, 0, 0,
      // so n is 0x4D0000 and, with pad at 2, only the byte 0x4D ("M") is written.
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

// The result is a view into the given text, which has to outlive it.
std::string_view trim(std::string_view text) {
  while (!text.empty() && std::strchr(" \t\r\n", text.front())) text.remove_prefix(1);
  while (!text.empty() && std::strchr(" \t\r\n", text.back())) text.remove_suffix(1);
  return text;
}

// The lines are views into `text`. Empty lines inside are kept, but a final newline adds none:
// "a\r\n\nb\n" gives "a", "" and "b". The minisign checks go by line position, so dropping empty
// lines would shift them.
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
  // Neither form matched; the text goes back as it is and the caller's check of its lines decides.
  return std::string(text);
}

// ---- minisign -------------------------------------------------------------------

struct PublicKey {
  // Names the key pair; verify_minisign compares it with the id inside the signature.
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// Accepts the bare key line, the whole key file, or the base64 of that file. The decoded key line
// has 42 bytes: "Ed", 8 of key id and 32 of key.
std::expected<PublicKey, std::string> parse_public_key(std::string_view given) {
  const std::string_view bare = trim(given);
  // An empty key gets its own message, so that a build without one is told apart from a malformed
  // key.
  if (bare.empty()) {
    return std::unexpected(
        std::string("this build has no updater public key, so no update can be installed"));
  }
  std::optional<std::string> raw;
  // The length tells the forms apart: the base64 of a whole file decodes too, but its comment line
  // and 56-character key line make more than 42 bytes.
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

// False covers both a mismatch and a failure inside OpenSSL, so callers cannot tell them apart and
// refuse in either case.
bool ed25519_verify(const PublicKey& pk, std::string_view signature, std::string_view message) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk.key.data(), 32);
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // No digest is named because Ed25519 does its own hashing and takes the message in one call. The
  // comparison with 1 matters: errors can be negative, which would count as true.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(
                ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// Returns the 64 raw bytes, not hexadecimal text, because they are themselves the signed message.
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
  // Views into the text given to parse_version, which has to outlive the Version; empty for a full
  // release.
  std::vector<std::string_view> pre;
};

// The whole text has to be decimal digits that fit 64 bits, without a leading zero: "0" gives 0,
// while "01", "1a" and "" give none. For a pre-release identifier, none means that it is compared
// as text.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Keeps empty parts and gives at least one part, so "1..2" becomes "1", "", "2" and callers can
// refuse the gap.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// "v1.4.0-rc.1+b7" loses its "v" and "+b7", then splits into core 1, 4, 0 and pre "rc", "1".
// Exactly three core numbers are required, so "1.4" is no version.
std::optional<Version> parse_version(std::string_view text) {
  text = trim(text);
  if (text.starts_with('v')) text.remove_prefix(1);
  // Cut before the dash is looked for, since metadata may hold one: "1.0.0+a-b" is a full release.
  text = text.substr(0, text.find('+'));  // build metadata has no precedence
  Version out;
  // The first dash ends the core; later ones belong to the identifiers.
  const auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    out.pre = split(text.substr(dash + 1), '.');
    for (auto id : out.pre) {
      // Also refuses "1.0.0-", whose split is one empty part.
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

}  // namespace

std::string status_text(unsigned status) {
  namespace http = boost::beast::http;
  return std::to_string(status) + " " +
         std::string(http::obsolete_reason(static_cast<http::status>(status)));
}


// Runs the parse that verify_minisign starts with, so a key accepted here is not refused there for
// its form.
std::expected<void, std::string> check_public_key(std::string_view public_key) {
  auto pk = parse_public_key(public_key);
  if (!pk) return std::unexpected(std::move(pk.error()));
  return {};
}

// Negative when `a` is older, positive when it is newer, 0 when they rank the same, and none when
// either is not a version. Build metadata is gone by then, so "1.0.0+a" equals "1.0.0+b".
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
    // Compared as numbers, so beta.2 comes before beta.11; as text the order would be reversed.
    if (nx && ny) {
      if (*nx != *ny) return *nx < *ny ? -1 : 1;
    } else if (nx || ny) {
      return nx ? -1 : 1;  // numeric identifiers come first
    } else if (x->pre[k] != y->pre[k]) {
      return x->pre[k] < y->pre[k] ? -1 : 1;
    }
  }
  // All shared identifiers are equal, so the longer list is the later version: 1.0.0-alpha comes
  // before 1.0.0-alpha.1.
  if (x->pre.size() == y->pre.size()) return 0;
  return x->pre.size() < y->pre.size() ? -1 : 1;
}

// Three outcomes: an error for an unusable answer, an empty optional when there is nothing newer,
// and a release to offer. The signature is only carried along here; verify_minisign checks it once
// the package's bytes are there.
std::expected<std::optional<UpdateRelease>, std::string> evaluate_release(
    unsigned status, std::string_view body, const UpdaterOptions& options) {
  // Has to come before the body is parsed: 204 is within the accepted range but carries no
  // document.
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
  // Equal and older versions end here, before the package is looked for, so such a document needs
  // no entry for this platform and a downgrade is not offered.
  if (*order <= 0) return std::optional<UpdateRelease>();

  UpdateRelease release;
  release.version = *version;
  release.current_version = options.current_version;
  release.notes = text_field(doc, "notes");
  release.pub_date = text_field(doc, "pub_date");
  std::optional<std::string> url, signature;
  // Once `platforms` is an object, only its entry for this platform counts; the top-level url and
  // signature are not a fallback, as they could belong to another platform's package.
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

// Checks form, algorithm and key id first, then the signature over the package, then the one over
// the trusted comment. Success needs both signatures to verify with the same key.
std::expected<void, std::string> verify_minisign(std::string_view data, std::string_view signature,
                                                 std::string_view public_key) {
  auto pk = parse_public_key(public_key);
  if (!pk) return std::unexpected(std::move(pk.error()));

  const std::string text = file_text(signature);
  const auto lines = lines_of(text);
  // The trailing space is part of the prefix, so that the signed comment text starts right after
  // it.
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with(kTrusted)) {
    return std::unexpected(std::string("the update signature is not a minisign signature"));
  }
  auto sig = base64_decode(trim(lines[1]));
  auto global = base64_decode(trim(lines[3]));
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the second signature is 64 bare
  // bytes.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) {
    return std::unexpected(std::string("the update signature is not a minisign signature"));
  }
  const std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") {
    return std::unexpected(std::string("the update signature uses an unknown algorithm"));
  }
  // The id only gives a clearer message for a wrong key; it proves nothing, and the signatures
  // below decide.
  if (std::memcmp(sig->data() + 2, pk->key_id.data(), 8) != 0) {
    return std::unexpected(std::string("the update was signed with another key"));
  }
  const std::string_view raw_sig = std::string_view(*sig).substr(10, 64);

  // Declared outside the branch because `message` may view its bytes until the check below. "Ed"
  // signs the package itself, "ED" its BLAKE2b-512 digest.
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
  // The second signature covers the 64 raw signature bytes followed by the comment, which ties the
  // comment to this package's signature. The comment is used untrimmed, since a changed byte would
  // fail the check.
  std::string signed_comment(raw_sig);
  signed_comment.append(lines[2].substr(kTrusted.size()));
  if (!ed25519_verify(*pk, *global, signed_comment)) {
    return std::unexpected(std::string("the trusted comment of the update signature is forged"));
  }
  return {};
}

}  // namespace parlaneo::desktop
