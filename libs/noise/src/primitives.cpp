/*
 * Wraps OpenSSL for hashing, key derivation, X25519 and ChaCha20-Poly1305. HMAC is built on the
 * hash and the key derivation on HMAC, while the seal and open functions share a context that
 * keeps its key loaded between messages. Failures that input or the random source can cause come
 * back as errors or false; other library failures in the hash and cipher code abort the process.
 * Buffers that held derived secrets are wiped before they go out of scope in the HMAC and key
 * derivation steps.
 */
#include "primitives.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <memory>
#include <utility>

namespace parlaneo::noise::detail {
namespace {

// These deleters let unique_ptr free the OpenSSL objects on every return path.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

constexpr std::size_t kBlockLen = 64;

// Ends the process because the hash functions and the seal have no way to report a failure, and
// going on would hand out a wrong digest or an unsealed message.
[[noreturn]] void crypto_failure() { std::abort(); }

}  // namespace

// OPENSSL_cleanse is not optimized away, as a plain memset on a buffer about to die may be.
void wipe(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }

Digest blake2s(std::initializer_list<ByteView> parts) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2s256(), nullptr) != 1) crypto_failure();
  for (ByteView part : parts) {
    // An empty view may have a null pointer and adds nothing to the hash, so it is skipped.
    if (!part.empty() && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1)
      crypto_failure();
  }
  Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) crypto_failure();
  return out;
}

Digest hmac_blake2s(ByteView key, std::initializer_list<ByteView> parts) {
  // The zero fill is the padding HMAC asks for: a 32-byte key is followed by 32 zero bytes, and a
  // key over 64 bytes is replaced by its 32-byte hash first.
  std::array<std::uint8_t, kBlockLen> block{};
  if (key.size() > kBlockLen) {
    Digest hashed = blake2s({key});
    std::copy(hashed.begin(), hashed.end(), block.begin());
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  std::array<std::uint8_t, kBlockLen> ipad{};
  std::array<std::uint8_t, kBlockLen> opad{};
  for (std::size_t i = 0; i < kBlockLen; ++i) {
    ipad[i] = block[i] ^ 0x36;
    opad[i] = block[i] ^ 0x5c;
  }
  // The inner hash is fed piece by piece here because blake2s takes a fixed list and the number of
  // parts is the caller's.
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2s256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), ipad.data(), ipad.size()) != 1)
    crypto_failure();
  for (ByteView part : parts) {
    if (!part.empty() && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1)
      crypto_failure();
  }
  Digest inner{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), inner.data(), &len) != 1) crypto_failure();
  Digest out = blake2s({opad, inner});
  // The pads are the key XORed with a constant, so they reveal it as surely as the block does.
  wipe(block.data(), block.size());
  wipe(ipad.data(), ipad.size());
  wipe(opad.data(), opad.size());
  wipe(inner.data(), inner.size());
  return out;
}

void hkdf(ByteView chaining_key, ByteView ikm, Digest& out1, Digest& out2, Digest* out3) {
  // The chaining key and the input are read only in this step; what follows depends on temp alone.
  // Each later output covers the one before it and a counter byte, so out1 must be complete before
  // out2 is computed, and out2 before out3.
  Digest temp = hmac_blake2s(chaining_key, {ikm});
  const std::uint8_t one = 0x01, two = 0x02, three = 0x03;
  out1 = hmac_blake2s(temp, {ByteView(&one, 1)});
  out2 = hmac_blake2s(temp, {out1, ByteView(&two, 1)});
  if (out3 != nullptr) *out3 = hmac_blake2s(temp, {out2, ByteView(&three, 1)});
  wipe(temp.data(), temp.size());
}

void DhKey::Free::operator()(evp_pkey_st* p) const { EVP_PKEY_free(p); }

Result<DhKey> DhKey::from_private(ByteView priv) {
  DhKey key;
  key.pkey_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  if (!key.pkey_) return std::unexpected(Error{ErrorKind::Initialization, "InvalidKey"});
  // On entry the length is the room in the buffer, on return the bytes written, hence the
  // comparison after the call.
  std::size_t len = key.pub_.size();
  if (EVP_PKEY_get_raw_public_key(key.pkey_.get(), key.pub_.data(), &len) != 1 ||
      len != key.pub_.size())
    return std::unexpected(Error{ErrorKind::Initialization, "InvalidKey"});
  return key;
}

Result<Key> DhKey::exchange(const Key& peer_pub) const {
  const Error dh_error{ErrorKind::DiffieHellman, {}};
  std::unique_ptr<EVP_PKEY, PkeyFree> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_pub.data(), peer_pub.size()));
  // The private key is null in an object that has been moved from.
  if (!pkey_ || !peer) return std::unexpected(dh_error);
  // The derivation state belongs to this one call, which lets handshakes on several threads share
  // one prepared key.
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(pkey_.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
    return std::unexpected(dh_error);
  Key shared{};
  std::size_t len = shared.size();
  // OpenSSL refuses an all-zero result (a low-order peer key).
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size())
    return std::unexpected(dh_error);
  return shared;
}

Result<Key> x25519_public(const Key& priv) {
  auto key = DhKey::from_private(priv);
  if (!key) return std::unexpected(key.error());
  return key->public_key();
}

Result<Key> random_key() {
  Key k{};
  if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1)
    return std::unexpected(Error{ErrorKind::Rng, {}});
  return k;
}

namespace {

// For example, 0x0102030405060708 becomes 00 00 00 00 08 07 06 05 04 03 02 01.
std::array<std::uint8_t, 12> nonce_bytes(std::uint64_t n) {
  std::array<std::uint8_t, 12> iv{};
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return iv;
}

}  // namespace

// Copies nothing from the other side. The context is only a cache of a loaded key, and the owner's
// key may change with the assignment, so the old one is dropped and the next start builds a new
// one.
AeadContext& AeadContext::operator=(const AeadContext& other) noexcept {
  if (this != &other) reset();
  return *this;
}

// The source is left without a context, so its destructor frees nothing and a later start can set
// it up again.
AeadContext::AeadContext(AeadContext&& other) noexcept : ctx_(other.ctx_), mode_(other.mode_) {
  other.ctx_ = nullptr;
  other.mode_ = Mode::None;
}

AeadContext& AeadContext::operator=(AeadContext&& other) noexcept {
  // Without this test a self-move would free the context and then keep the dangling pointer.
  if (this != &other) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
    mode_ = std::exchange(other.mode_, Mode::None);
  }
  return *this;
}

AeadContext::~AeadContext() { EVP_CIPHER_CTX_free(ctx_); }

void AeadContext::reset() noexcept {
  EVP_CIPHER_CTX_free(ctx_);
  ctx_ = nullptr;
  mode_ = Mode::None;
}

// While the direction stays the same the key argument is ignored, so the owner must call reset
// whenever its key changes. Using one context for both directions works, but each switch loads the
// key again.
EVP_CIPHER_CTX* AeadContext::start(const Key& key, const std::uint8_t* iv, bool encrypt) {
  const Mode wanted = encrypt ? Mode::Encrypt : Mode::Decrypt;
  if (ctx_ == nullptr) ctx_ = EVP_CIPHER_CTX_new();
  if (ctx_ == nullptr) crypto_failure();
  // The key is set up once per direction; later messages only change the nonce.
  const bool keyed = mode_ == wanted;
  // Null for cipher and key tells OpenSSL to keep those already set and take only the new nonce.
  const EVP_CIPHER* cipher = keyed ? nullptr : EVP_chacha20_poly1305();
  const std::uint8_t* key_bytes = keyed ? nullptr : key.data();
  if (EVP_CipherInit_ex(ctx_, cipher, nullptr, key_bytes, iv, encrypt ? 1 : 0) != 1)
    crypto_failure();
  mode_ = wanted;
  return ctx_;
}

void aead_seal_to(AeadContext& context, const Key& key, std::uint64_t n, ByteView ad,
                  ByteView plaintext, std::uint8_t* dst) {
  const auto iv = nonce_bytes(n);
  EVP_CIPHER_CTX* ctx = context.start(key, iv.data(), true);
  int len = 0;
  // A null output pointer marks the input as associated data: it is authenticated but not written.
  // It has to be fed before the plaintext.
  if (!ad.empty() &&
      EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
    crypto_failure();
  if (!plaintext.empty() && EVP_EncryptUpdate(ctx, dst, &len, plaintext.data(),
                                              static_cast<int>(plaintext.size())) != 1)
    crypto_failure();
  // The ciphertext is as long as the plaintext and the final call adds no bytes, so the tag
  // follows directly: 3 bytes of plaintext fill 19 bytes of dst. The tag can be fetched only after
  // the final call.
  if (EVP_EncryptFinal_ex(ctx, dst + plaintext.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLen),
                          dst + plaintext.size()) != 1)
    crypto_failure();
}

Result<void> aead_seal(AeadContext& context, const Key& key, std::uint64_t n, ByteView ad,
                       ByteView plaintext, Bytes& out) {
  const std::size_t start = out.size();
  // The output pointer is taken after this resize, which may move the buffer; for the same reason
  // the plaintext and associated data must not point into out.
  out.resize(start + plaintext.size() + kTagLen);
  aead_seal_to(context, key, n, ad, plaintext, out.data() + start);
  return {};
}

bool aead_open_to(AeadContext& context, const Key& key, std::uint64_t n, ByteView ad,
                  ByteView ciphertext, std::uint8_t* dst) {
  // Needs at least kTagLen bytes, or the subtraction wraps around; both callers check this first.
  const std::size_t body = ciphertext.size() - kTagLen;
  const auto iv = nonce_bytes(n);
  EVP_CIPHER_CTX* ctx = context.start(key, iv.data(), false);
  int len = 0;
  if (!ad.empty() &&
      EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
    crypto_failure();
  if (body > 0 &&
      EVP_DecryptUpdate(ctx, dst, &len, ciphertext.data(), static_cast<int>(body)) != 1)
    crypto_failure();
  // Copied because the control call takes a pointer to non-const data.
  std::array<std::uint8_t, kTagLen> tag{};
  std::copy(ciphertext.begin() + static_cast<std::ptrdiff_t>(body), ciphertext.end(),
            tag.begin());
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLen),
                          tag.data()) != 1)
    crypto_failure();
  // The body has been decrypted into dst before the tag is verified here, so on a mismatch the
  // unverified plaintext must not stay behind.
  if (EVP_DecryptFinal_ex(ctx, dst + body, &len) != 1) {
    wipe(dst, body);
    return false;
  }
  return true;
}

Result<void> aead_open(AeadContext& context, const Key& key, std::uint64_t n, ByteView ad,
                       ByteView ciphertext, Bytes& out) {
  if (ciphertext.size() < kTagLen) return std::unexpected(decrypt_error());
  const std::size_t start = out.size();
  out.resize(start + ciphertext.size() - kTagLen);
  if (!aead_open_to(context, key, n, ad, ciphertext, out.data() + start)) {
    // Gives the caller's buffer its old length back, with its earlier contents untouched.
    out.resize(start);
    return std::unexpected(decrypt_error());
  }
  return {};
}

}  // namespace parlaneo::noise::detail
