#include "platform/software_key_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include "common/files.hpp"

namespace qv::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t key_file_limit = 4096;
constexpr std::size_t point_size = 65;
constexpr std::size_t half_size = 32;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};

// A buffer of private key bytes, wiped when it goes.
struct SecretBytes {
  Bytes bytes;
  ~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

AppError system_text(int code) {
  return AppError::key_store(std::error_code(code, std::system_category()).message());
}

// The key store's text for a failed OpenSSL call: the most recent error of
// this thread's queue, trailing white space removed.
AppError openssl_text(const char* fallback) {
  unsigned long code = 0;
  while (unsigned long next = ERR_get_error()) code = next;
  if (code == 0) return AppError::key_store(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  std::string text(buf);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return AppError::key_store(text);
}

AppError missing() { return AppError::key_store(key_missing_text); }

// One DER element: its tag and contents; `in` moves past it.
struct Tlv {
  std::uint8_t tag = 0;
  ByteView value;
};
std::optional<Tlv> read_tlv(ByteView& in) {
  if (in.size() < 2) return std::nullopt;
  std::size_t len = in[1], off = 2;
  if (len & 0x80) {
    const std::size_t n = len & 0x7f;
    if (n == 0 || n > 2 || in.size() < 2 + n) return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | in[2 + i];
    off += n;
  }
  if (in.size() - off < len) return std::nullopt;
  Tlv t{in[0], in.subspan(off, len)};
  in = in.subspan(off + len);
  return t;
}

struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct BnClearFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};

// The P-256 key of a PKCS#8 file as the store writes it (named curve in the
// algorithm, the public point inside the ECPrivateKey), read without
// OpenSSL's generic decoders: those cost over a millisecond, and every
// signed request loads the key. Nothing for any other layout.
PkeyPtr parse_p256_directly(const PKCS8_PRIV_KEY_INFO* info) {
  const ASN1_OBJECT* algorithm = nullptr;
  const unsigned char* inner = nullptr;
  int inner_len = 0;
  const X509_ALGOR* alg = nullptr;
  if (PKCS8_pkey_get0(&algorithm, &inner, &inner_len, &alg, info) != 1) return nullptr;
  int param_type = 0;
  const void* param = nullptr;
  X509_ALGOR_get0(nullptr, &param_type, &param, alg);
  if (OBJ_obj2nid(algorithm) != NID_X9_62_id_ecPublicKey || param_type != V_ASN1_OBJECT ||
      OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(param)) != NID_X9_62_prime256v1)
    return nullptr;
  ByteView rest(inner, static_cast<std::size_t>(inner_len));
  auto seq = read_tlv(rest);
  if (!seq || seq->tag != 0x30 || !rest.empty()) return nullptr;
  ByteView body = seq->value;
  auto version = read_tlv(body);
  auto scalar = read_tlv(body);
  if (!version || version->tag != 0x02 || version->value.size() != 1 || version->value[0] != 1) return nullptr;
  if (!scalar || scalar->tag != 0x04 || scalar->value.size() != 32) return nullptr;
  // Exactly the public point after the scalar: parameters, a second point
  // or anything else is left to the generic decoders, which judge them.
  auto public_field = read_tlv(body);
  if (!public_field || public_field->tag != 0xa1 || !body.empty()) return nullptr;
  ByteView bits_view = public_field->value;
  auto bits = read_tlv(bits_view);
  if (!bits || bits->tag != 0x03 || !bits_view.empty() || bits->value.size() != point_size + 1 ||
      bits->value[0] != 0)
    return nullptr;
  const ByteView point = bits->value.subspan(1);
  if (point[0] != 0x04) return nullptr;

  std::unique_ptr<BIGNUM, BnClearFree> d(BN_bin2bn(scalar->value.data(), 32, nullptr));
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> build(OSSL_PARAM_BLD_new());
  if (!d || !build || OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
    return nullptr;
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(build.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return PkeyPtr(key);
}

AppResult<PkeyPtr> parse_key(ByteView der) {
  const unsigned char* p = der.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info || p != der.data() + der.size()) return err(openssl_text("the device key is damaged"));
  if (auto key = parse_p256_directly(info.get())) return key;
  PkeyPtr key(EVP_PKCS82PKEY(info.get()));
  if (!key) return err(openssl_text("the device key is damaged"));
  char group[64] = {};
  std::size_t len = 0;
  if (!EVP_PKEY_is_a(key.get(), "EC") ||
      EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     &len) != 1 ||
      std::string_view(group, len) != "prime256v1") {
    ERR_clear_error();
    return err(AppError::key_store("the device key is not a P-256 key"));
  }
  return key;
}

// A key file opened and checked: a regular file of this user, private.
struct KeyFile {
  int fd = -1;
  struct stat st {};
  KeyFile() = default;
  KeyFile(const KeyFile&) = delete;
  KeyFile& operator=(const KeyFile&) = delete;
  KeyFile(KeyFile&& other) noexcept : fd(std::exchange(other.fd, -1)), st(other.st) {}
  ~KeyFile() {
    if (fd >= 0) ::close(fd);
  }
};

AppResult<KeyFile> open_key_file(const fs::path& path) {
  KeyFile file;
  // O_NONBLOCK: a FIFO in a key's place must not block the signer.
  // O_NOFOLLOW: a link is not one of our keys, and what it names must not
  // be made private.
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (file.fd < 0) return err(errno == ENOENT || errno == ELOOP ? missing() : system_text(errno));
  if (::fstat(file.fd, &file.st) != 0) return err(system_text(errno));
  if (!S_ISREG(file.st.st_mode)) return err(missing());
  if (file.st.st_uid != ::geteuid()) return err(AppError::key_store("the device key belongs to another user"));
  if ((file.st.st_mode & 077) != 0) {
    if (::fchmod(file.fd, 0600) != 0)
      return err(AppError::key_store("the device key is open to other users and cannot be made private"));
    // The change time moved with the mode: the identity is the file's now.
    if (::fstat(file.fd, &file.st) != 0) return err(system_text(errno));
  }
  return file;
}

// The whole of an opened key file, in one read for a file of the usual size.
AppResult<Bytes> read_key_bytes(int fd) {
  Bytes der(key_file_limit + 1);
  std::size_t got = 0;
  while (got < der.size()) {
    const ssize_t n = ::read(fd, der.data() + got, der.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      OPENSSL_cleanse(der.data(), der.size());
      return err(system_text(code));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > key_file_limit) {
    OPENSSL_cleanse(der.data(), der.size());
    return err(AppError::key_store("the device key is damaged"));
  }
  der.resize(got);
  return der;
}


}  // namespace

// The decoded key and the identity of the file it was read from.
struct SoftwareKeyStore::WarmKey {
  std::string name;
  files::FileStamp stamp;
  PkeyPtr key;

  bool is(std::string_view other_name, const struct stat& st) const {
    return name == other_name && stamp == files::stamp_of(st);
  }
};

SoftwareKeyStore::SoftwareKeyStore(FolderSource app_data_dir, std::string app_identifier)
    : app_data_dir_(std::move(app_data_dir)), app_identifier_(std::move(app_identifier)) {}

bool SoftwareKeyStore::valid_key_name(std::string_view name) const {
  const std::string prefix = app_identifier_ + ".device.";
  if (name.size() != prefix.size() + 24 || name.substr(0, prefix.size()) != prefix) return false;
  for (char c : name.substr(prefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

AppResult<fs::path> SoftwareKeyStore::key_path(std::string_view name) const {
  if (!valid_key_name(name)) return err(missing());
  auto dir = app_data_dir_();
  if (!dir) return err(AppError::key_store(dir.error().detail()));
  return *dir / "device-keys" / (std::string(name) + ".p8");
}

AppResult<Bytes> SoftwareKeyStore::read_key_file(std::string_view name) const {
  const auto path = QV_TRY(key_path(name));
  const auto file = QV_TRY(open_key_file(path));
  return read_key_bytes(file.fd);
}

AppResult<Unit> SoftwareKeyStore::create_key(std::string_view name) {
  const auto path = QV_TRY(key_path(name));
  const auto dir = path.parent_path();
  if (auto made = files::create_private_dirs(dir); !made) return err(system_text(made.error().value()));
  std::error_code ec;
  if (fs::exists(path, ec)) return err(AppError::key_store("a device key of that name exists already"));

  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return err(openssl_text("the device key could not be made"));
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> info(EVP_PKEY2PKCS8(key.get()));
  if (!info) return err(openssl_text("the device key could not be encoded"));
  unsigned char* der = nullptr;
  const int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  if (len <= 0) return err(openssl_text("the device key could not be encoded"));
  SecretBytes secret{Bytes(der, der + len)};
  OPENSSL_clear_free(der, static_cast<std::size_t>(len));

  auto written = files::write_file_atomic(path, secret.bytes);
  if (!written) return err(system_text(written.error().value()));
  return ok_unit;
}

AppResult<Bytes> SoftwareKeyStore::export_public_point(std::string_view name) {
  SecretBytes der{QV_TRY(read_key_file(name))};
  auto key = QV_TRY(parse_key(der.bytes));
  Bytes point(point_size);
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                      &len) != 1)
    return err(openssl_text("the device key's public half could not be read"));
  if (len != point_size || point[0] != 0x04)
    return err(AppError::key_store("the device key's public half is not an uncompressed point"));
  return point;
}

bool SoftwareKeyStore::holds_key(std::string_view name) {
  auto der = read_key_file(name);
  if (der) OPENSSL_cleanse(der->data(), der->size());
  return der.has_value();
}

AppResult<std::shared_ptr<const SoftwareKeyStore::WarmKey>> SoftwareKeyStore::warm_key(std::string_view name) {
  const auto path = QV_TRY(key_path(name));
  auto file = open_key_file(path);
  {
    std::lock_guard lock(warm_mutex_);
    if (!file) {
      // Whatever went wrong, the key in memory is no longer known to be the
      // file's.
      if (warm_ && warm_->name == name) warm_.reset();
      // A file this store cannot use is a key it does not hold, so that the
      // next provider is asked.
      return err(missing());
    }
    if (warm_ && warm_->is(name, file->st)) return warm_;
  }
  // Read and decoded outside the lock: another thread's signature with the
  // key already in memory does not wait for this one.
  auto bytes = read_key_bytes(file->fd);
  if (!bytes) return err(missing());
  SecretBytes der{std::move(*bytes)};
  auto made = std::make_shared<WarmKey>();
  made->key = QV_TRY(parse_key(der.bytes));
  made->name = std::string(name);
  made->stamp = files::stamp_of(file->st);
  std::shared_ptr<const WarmKey> warm = std::move(made);
  std::lock_guard lock(warm_mutex_);
  // Only a key whose file is older than any tick of the clock is kept.
  if (files::stamp_settled(warm->stamp)) warm_ = warm;
  return warm;
}

AppResult<Bytes> SoftwareKeyStore::sign_digest(std::string_view name, ByteView digest) {
  if (digest.size() != half_size) return err(AppError::key_store("the digest is not SHA-256"));
  const auto warm = QV_TRY(warm_key(name));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, warm->key.get(), nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1)
    return err(openssl_text("the device key could not sign"));
  std::size_t len = 0;
  if (EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) != 1)
    return err(openssl_text("the device key could not sign"));
  Bytes sig(len);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()) != 1)
    return err(openssl_text("the device key could not sign"));
  const unsigned char* p = sig.data();
  std::unique_ptr<ECDSA_SIG, SigFree> parsed(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!parsed) return err(openssl_text("the device key could not sign"));
  Bytes raw(2 * half_size);
  if (BN_bn2binpad(ECDSA_SIG_get0_r(parsed.get()), raw.data(), half_size) != half_size ||
      BN_bn2binpad(ECDSA_SIG_get0_s(parsed.get()), raw.data() + half_size, half_size) != half_size)
    return err(openssl_text("the device key could not sign"));
  return raw;
}

AppResult<Unit> SoftwareKeyStore::delete_key(std::string_view name) {
  const auto path = QV_TRY(key_path(name));
  {
    std::lock_guard lock(warm_mutex_);
    if (warm_ && warm_->name == name) warm_.reset();
  }
  if (::unlink(path.c_str()) != 0) return err(errno == ENOENT ? missing() : system_text(errno));
  return ok_unit;
}

}  // namespace qv::platform
