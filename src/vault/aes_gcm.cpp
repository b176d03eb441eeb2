/*
 * Encrypts and decrypts byte buffers with AES-256-GCM through OpenSSL's EVP interface, keeping the
 * ciphertext and its tag together as one run of bytes. A key is imported once and then serves many
 * operations, while an operation makes a cipher context of its own, so no cipher state passes from
 * one call to the next. Within an operation the order is fixed: key and nonce, additional data,
 * text, tag. Both ways of opening share one helper, which reports success only after the tag has
 * verified.
 */
#include "vault/aes_gcm.hpp"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace qv::vault {

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// EVP lengths are ints; large files go through in pieces well below 2^31.
constexpr std::size_t chunk = std::size_t{1} << 30;

// An input of 2.5 GiB goes through as pieces of 1, 1 and 0.5 GiB. An empty one makes no call and
// succeeds.
bool update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t n,
            bool encrypt) {
  while (n > 0) {
    const int piece = static_cast<int>(std::min(n, chunk));
    int written = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &written, in, piece)
                           : EVP_DecryptUpdate(ctx, out, &written, in, piece);
    // GCM works as a stream cipher and gives back as many bytes as it takes. Any other count would
    // put `out` out of step with `in`.
    if (ok != 1 || written != piece) return false;
    in += piece;
    out += piece;
    n -= static_cast<std::size_t>(piece);
  }
  return true;
}

// A null output pointer tells EVP that the bytes are additional data: covered by the tag but not
// encrypted. This has to run after the init and before the text goes in.
bool add_aad(EVP_CIPHER_CTX* ctx, ByteView aad, bool encrypt) {
  std::size_t n = aad.size();
  const std::uint8_t* p = aad.data();
  while (n > 0) {
    const int piece = static_cast<int>(std::min(n, chunk));
    int ignored = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, nullptr, &ignored, p, piece)
                           : EVP_DecryptUpdate(ctx, nullptr, &ignored, p, piece);
    if (ok != 1) return false;
    p += piece;
    n -= static_cast<std::size_t>(piece);
  }
  return true;
}

}  // namespace

struct GcmKey::Impl {
  std::array<std::uint8_t, gcm_key_size> key{};
  EVP_CIPHER* cipher = nullptr;
  // OPENSSL_cleanse is used because a plain memset just before the memory is freed may be
  // optimized away. `cipher` is still null when the fetch failed, which EVP_CIPHER_free accepts.
  ~Impl() {
    OPENSSL_cleanse(key.data(), key.size());
    EVP_CIPHER_free(cipher);
  }
};

GcmKey::GcmKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, as unique_ptr needs that to destroy it. A moved-from key
// has a null `impl_` and must not seal or open.
GcmKey::GcmKey(GcmKey&&) noexcept = default;
GcmKey& GcmKey::operator=(GcmKey&&) noexcept = default;
GcmKey::~GcmKey() = default;

std::optional<GcmKey> GcmKey::import(ByteView key) {
  if (key.size() != gcm_key_size) return std::nullopt;
  auto impl = std::make_unique<Impl>();
  impl->cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (impl->cipher == nullptr) return std::nullopt;
  std::memcpy(impl->key.data(), key.data(), gcm_key_size);
  return GcmKey(std::move(impl));
}

// The caller must not use a nonce twice under one key, since GCM then protects neither secrecy nor
// the tag. On false, `out` may hold part of the ciphertext and is to be discarded.
bool GcmKey::seal_into(const GcmNonce& nonce, ByteView aad, ByteView plaintext,
                       std::uint8_t* out) const {
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  // The default GCM IV length is 12 bytes, the nonce's.
  if (EVP_EncryptInit_ex2(ctx.get(), impl_->cipher, impl_->key.data(), nonce.data(), nullptr) != 1)
    return false;
  if (!add_aad(ctx.get(), aad, true)) return false;
  if (!update(ctx.get(), out, plaintext.data(), plaintext.size(), true)) return false;
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out + plaintext.size(), &tail) != 1 || tail != 0) return false;
  // The tag exists only after the final call. It lands right behind the ciphertext.
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(gcm_tag_size),
                             out + plaintext.size()) == 1;
}

std::optional<Bytes> GcmKey::seal(const GcmNonce& nonce, ByteView aad, Bytes plaintext) const {
  const std::size_t n = plaintext.size();
  // The resize may move the buffer, so the view of the plaintext is built after it, with the old
  // length: 100 bytes become 116, of which the first 100 are encrypted.
  plaintext.resize(n + gcm_tag_size);
  if (!seal_into(nonce, aad, ByteView(plaintext.data(), n), plaintext.data())) return std::nullopt;
  return plaintext;
}

namespace {

// Decrypts the `n` bytes before the tag of `sealed` into `out` (which may be
// `sealed` itself) and checks the tag; false, with `out` wiped, when it does
// not verify.
bool open_to(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, const std::uint8_t* key, ByteView nonce, ByteView aad,
             const std::uint8_t* sealed, std::size_t n, std::uint8_t* out) {
  if (EVP_DecryptInit_ex2(ctx, cipher, key, nonce.data(), nullptr) != 1) return false;
  if (!add_aad(ctx, aad, false)) return false;
  // The tag is taken aside first: in place, the plaintext may grow over it.
  std::array<std::uint8_t, gcm_tag_size> tag{};
  std::memcpy(tag.data(), sealed + n, gcm_tag_size);
  // Decryption writes plaintext before the tag has been checked, so each failure from here on
  // wipes `out`.
  if (!update(ctx, out, sealed, n, false)) {
    OPENSSL_cleanse(out, n);
    return false;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(gcm_tag_size), tag.data()) != 1) {
    OPENSSL_cleanse(out, n);
    return false;
  }
  // GCM writes nothing at the end; the scratch block keeps the pointer valid
  // for an empty plaintext.
  std::array<std::uint8_t, gcm_tag_size> scratch{};
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx, scratch.data(), &tail) != 1 || tail != 0) {
    OPENSSL_cleanse(out, n);
    return false;
  }
  return true;
}

}  // namespace

std::optional<Bytes> GcmKey::open(ByteView nonce, ByteView aad, ByteView sealed) const {
  // EVP reads 12 bytes from the nonce's pointer whatever the view's length, and a `sealed` shorter
  // than 16 bytes would make the subtraction below wrap. Exactly 16 bytes is valid and opens as an
  // empty plaintext.
  if (nonce.size() != gcm_nonce_size || sealed.size() < gcm_tag_size) return std::nullopt;
  const std::size_t n = sealed.size() - gcm_tag_size;
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  Bytes plain(n);
  if (!open_to(ctx.get(), impl_->cipher, impl_->key.data(), nonce, aad, sealed.data(), n, plain.data()))
    return std::nullopt;
  return plain;
}

std::optional<Bytes> GcmKey::open_in_place(ByteView nonce, ByteView aad, Bytes&& sealed) const {
  if (nonce.size() != gcm_nonce_size || sealed.size() < gcm_tag_size) return std::nullopt;
  const std::size_t n = sealed.size() - gcm_tag_size;
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  // A failed decryption leaves the caller's buffer wiped up to the tag, so the same bytes cannot
  // be tried again.
  if (!open_to(ctx.get(), impl_->cipher, impl_->key.data(), nonce, aad, sealed.data(), n, sealed.data()))
    return std::nullopt;
  sealed.resize(n);
  return std::move(sealed);
}

}  // namespace qv::vault
